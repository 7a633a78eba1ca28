#include "judge/judge.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "interface/entry_kinds.h"
#include "interface/records.h"
#include "judge/sweep.h"
#include "play/run_json.h"

namespace quillor::bench {

namespace {

using nlohmann::json;

// What a run is judged by: each step's result but what counts the indivisible steps or
// says whether an interrupt arrived, the result of the interrupting call, and the state.
json Judged(const Scenario& s, const Played& p) {
  json results = ResultsJson(s, p);
  for (json& r : results) {
    r.erase("steps");
    r.erase("delivered");
  }
  json arrived = json::array();
  for (const StepResult& r : p.arrived) {
    json j;
    j["status"] = r.status ? json(*r.status) : json(nullptr);
    if (r.macIndicate) j["macIndicate"] = *r.macIndicate;
    if (r.error) j["error"] = *r.error;
    arrived.push_back(std::move(j));
  }
  return json{{"results", std::move(results)},
              {"call", std::move(arrived)},
              {"state", StateJson(p)},
              {"trap", p.trap ? json(*p.trap) : json(nullptr)}};
}

std::string Text(const json& j) { return j.is_null() ? "nothing" : j.dump(); }

// A JSON pointer's place as the reports write it: "state.vectors[0].clients[1].packetFilter".
std::string Place(const std::string& pointer) {
  std::string out;
  std::size_t at = 1;
  while (at <= pointer.size()) {
    const std::size_t next = std::min(pointer.find('/', at), pointer.size());
    const std::string part = pointer.substr(at, next - at);
    const bool index = !part.empty() && part.find_first_not_of("0123456789") == std::string::npos;
    out += index ? "[" + part + "]" : (out.empty() ? "" : ".") + part;
    at = next + 1;
  }
  return out;
}

// The interrupt entry of the run's interrupting call, and the call it arrived in.
std::optional<std::string> Window(const Played& p) {
  for (std::size_t i = 0; i < p.trace.size(); ++i) {
    if (!p.trace[i].interrupt) continue;
    for (auto a = p.trace[i].parent; a; a = p.trace[*a].parent) {
      const TracedCall& c = p.trace[*a];
      if ((c.entry == "ManagerRequest" || c.entry == "ManagerEntry") &&
          c.Word("opcode") == interface::opcode::kBindAndStart)
        return "the call arrived while the BindAndStart of " + p.Name(c.from) +
               " was binding: a vector bound to its MAC may be called while the binding pass still "
               "adds "
               "clients, and the call reaches the clients bound so far";
      if (c.kind == interface::EntryKind::IndicationComplete &&
          c.from.kind == Party::Kind::Module && c.to.kind == Party::Kind::Vector)
        return "the call arrived inside the IndicationComplete of " + p.Name(c.from) + " to " +
               p.Name(c.to) +
               ", which clears the clients' flags one at a time: the clients it had passed stay "
               "indicated, "
               "the others are completed";
      if (c.kind != interface::EntryKind::Request || c.from.kind != Party::Kind::Vector ||
          c.to.kind != Party::Kind::Module)
        continue;
      const auto opcode = c.Word("opcode");
      namespace rq = interface::request;
      if (opcode == rq::kSetPacketFilter)
        return "the call arrived while " + p.Name(c.to) +
               " had not yet answered the SetPacketFilter of " + p.Name(c.from) +
               ", which had stored the client's filter already and which the MAC may still refuse";
      if (opcode == rq::kResetMac)
        return "the call arrived while " + p.Name(c.to) + " had not yet answered the ResetMac of " +
               p.Name(c.from) + ", which had cleared its indication-off count already";
      if (opcode == rq::kRequestInterrupt)
        return "the call arrived while " + p.Name(c.to) +
               " had not yet answered the RequestInterrupt of " + p.Name(c.from) +
               ", which had marked the client already";
    }
  }
  return std::nullopt;
}

// "steps[N] call K" of trace call i, as the contract's warnings name calls.
std::string CallText(const Played& p, std::size_t i) {
  std::size_t number = 0;
  for (std::size_t j = i + 1; j-- > 0 && p.trace[j].step == p.trace[i].step;) ++number;
  return "steps[" + std::to_string(p.trace[i].step) + "] call " + std::to_string(number);
}

// The window of an indication-off request made inside the step: the call found the
// vector's indication-off count not 0, raised by a request of the step not yet cancelled
// (an IndicationOff, or an indicate byte a client left 0, before the IndicationOn that
// cancels it), where either serial order finds it 0. At the end of every offer the vector
// clears the MAC's indicate byte while the count is not 0, so the call leaves the MAC's byte
// 0, which no serial order can show: the count is not 0 only inside the step.
std::optional<std::string> OffCountWindow(const Played& run, const SerialOrders& orders) {
  // The n-th interrupt entry of the run is the handling of the n-th call.
  std::vector<std::size_t> entries;
  for (std::size_t i = 0; i < run.trace.size(); ++i)
    if (run.trace[i].interrupt) entries.push_back(i);
  for (std::size_t n = 0; n < run.arrived.size(); ++n) {
    const std::size_t interrupt = n < entries.size() ? entries[n] : run.trace.size();
    const auto count = run.arrived[n].vectorOffCount;
    if (!count || *count == 0) continue;
    bool zeroInOrders = false;
    for (const std::optional<Played>* order : {&orders.before, &orders.after}) {
      if (!*order) continue;
      const std::vector<StepResult>& a = (*order)->arrived;
      if (n >= a.size() || a[n].vectorOffCount.value_or(0) != 0) return std::nullopt;
      zeroInOrders = true;
    }
    if (!zeroInOrders) continue;
    // The request that keeps the count up: the last IndicationOff made to the vector, or
    // indicate byte left 0 there, in the step before the call arrived.
    std::string what = "a request";
    if (interrupt < run.trace.size()) {
      const std::size_t step = run.trace[interrupt].step;
      for (std::size_t j = interrupt; j-- > 0 && run.trace[j].step == step;) {
        const TracedCall& c = run.trace[j];
        if (c.handOver || c.interrupt) continue;
        if (c.kind == interface::EntryKind::IndicationOff && c.to.kind == Party::Kind::Vector &&
            c.from.kind == Party::Kind::Module) {
          what = run.Name(c.from) + "'s IndicationOff to " + run.Name(c.to) + " at " + CallText(run, j);
          break;
        }
        if (c.from.kind == Party::Kind::Vector && c.to.kind == Party::Kind::Module && c.indicateLeft == 0) {
          what = "the indicate byte " + run.Name(c.to) + " left 0 in its " + c.entry + " at " + CallText(run, j);
          break;
        }
      }
    }
    const std::string mac = run.Name(Party{Party::Kind::Module, static_cast<uint16_t>(run.arrived[n].module)});
    return "the call arrived while an indication-off request made inside the step was outstanding (" + what +
           "; the vector's count " + std::to_string(*count) +
           ", 0 in the serial orders): the vector clears " + mac +
           "'s indicate byte at the end of every offer made while its count is not 0, which no serial "
           "order shows, since the count is not 0 only inside the step";
  }
  return std::nullopt;
}

}  // namespace

std::optional<Outcome> OutcomeNamed(std::string_view name) {
  for (const Outcome o : kOutcomes)
    if (name == OutcomeName(o)) return o;
  return std::nullopt;
}

std::size_t OutcomeCounts::Total() const {
  std::size_t total = 0;
  for (const std::size_t n : n_) total += n;
  return total;
}

std::string OutcomeCounts::Text() const {
  std::string out;
  for (const Outcome o : kOutcomes) {
    if (o == Outcome::Lost && (*this)[o] == 0) continue;  // only explorations lose runs
    out += (out.empty() ? "" : ", ") + std::to_string((*this)[o]) + " " + OutcomeName(o);
  }
  return out;
}

const char* OrderName(Timing a) {
  switch (a) {
    case Timing::Before:
      return "before";
    case Timing::After:
      return "after";
    case Timing::During:
      break;
  }
  return "during";
}

std::vector<std::string> Differences(const Scenario& s, const Played& run, const Played& order) {
  const json a = Judged(s, run), b = Judged(s, order);
  std::vector<std::string> out;
  for (const json& op : json::diff(b, a)) {
    const std::string path = op["path"].get<std::string>();
    const json here =
        a.contains(json::json_pointer(path)) ? a.at(json::json_pointer(path)) : json(nullptr);
    const json there =
        b.contains(json::json_pointer(path)) ? b.at(json::json_pointer(path)) : json(nullptr);
    out.push_back(Place(path) + ": " + Text(here) + " here, " + Text(there) + " there");
  }
  return out;
}

Verdict Judge(const Scenario& s, const Played& run, const SerialOrders& orders) {
  Verdict v;
  for (const StepResult& r : run.arrived)
    if (r.skipped) {
      v.outcome = Outcome::Skipped;
      v.why.push_back(*r.skipped);
      return v;
    }
  if (run.arrived.empty() || !run.arrived.front().delivered.value_or(false)) {
    v.outcome = Outcome::Skipped;
    v.why.emplace_back(
        "the call did not arrive: interrupts stayed disabled to the end of the step");
    return v;
  }
  // Where the MAC cannot make the two calls one after the other in either order, it does not
  // make them one inside the other either.
  if (!orders.before && !orders.after && orders.unplayable) {
    v.outcome = Outcome::Skipped;
    v.why.push_back("neither serial order can be played: " + *orders.unplayable);
    return v;
  }
  std::vector<std::string> nearest;
  std::optional<Timing> nearer;
  for (const auto& [order, played] :
       {std::pair{Timing::Before, &orders.before}, std::pair{Timing::After, &orders.after}}) {
    if (!*played) continue;
    std::vector<std::string> d = Differences(s, run, **played);
    if (d.empty()) {
      v.order = order;
      break;
    }
    if (!nearer || d.size() < nearest.size()) {
      nearer = order;
      nearest = std::move(d);
    }
  }
  // What the run breaks that the run without the call does not.
  std::vector<std::string> broken = CheckInvariants(run);
  if (orders.without) {
    const std::vector<std::string> own = CheckInvariants(*orders.without);
    std::erase_if(broken, [&](const std::string& b) {
      return std::find(own.begin(), own.end(), b) != own.end();
    });
  }
  const uint16_t mac = run.arrived.empty() ? 0 : static_cast<uint16_t>(run.arrived.front().module);
  for (const ContractWarning& w : run.warnings) {
    if (w.severity() != Severity::Warning) continue;
    const bool own = orders.without &&
                     std::any_of(orders.without->warnings.begin(), orders.without->warnings.end(),
                                 [&](const ContractWarning& o) {
                                   return o.rule == w.rule && o.at.step == w.at.step;
                                 });
    if (own) continue;
    const TracedCall* at = w.at.call < run.trace.size() ? &run.trace[w.at.call] : nullptr;
    if (at && at->from == Party{Party::Kind::Module, mac}) {
      v.outcome = Outcome::Skipped;
      v.order.reset();
      v.why = {std::string(at->inInterrupt
                               ? "the MAC could not make the call then: "
                               : "the scenario's steps of the MAC cannot follow the call: ") +
               FormatContractWarning(run, w)};
      return v;
    }
    broken.push_back("the module contract: " + FormatContractWarning(run, w));
  }
  if (!v.order) {
    std::optional<std::string> window = Window(run);
    if (!window) window = OffCountWindow(run, orders);
    if (window && broken.empty()) {
      v.outcome = Outcome::Window;
      v.why.push_back(*window);
      return v;
    }
    if (nearer) {
      broken.insert(broken.begin(), std::string("equals neither serial order; against the order ") +
                                        OrderName(*nearer) + " (" + std::to_string(nearest.size()) +
                                        " differences), first: " + nearest.front());
    } else {
      broken.insert(broken.begin(), "no serial order could be played to judge it by");
    }
  }
  if (!broken.empty()) {
    v.outcome = Outcome::Broken;
    v.why = std::move(broken);
  }
  return v;
}

}  // namespace quillor::bench
