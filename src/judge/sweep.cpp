/*
 * Walks the trace of a played run to test its invariants, and plays an interrupting call at
 * successive points of a step to have those runs judged. CheckInvariants rebuilds from the traced
 * calls what a vector's count, offers and filters ought to be, and compares that with the final
 * state. Sweep first plays the scenario without the interrupt, which gives the length of the step.
 * CallSweep plays the two serial orders once, in its constructor; its Run then plays the call at
 * one value of k and hands the result, with those orders, to Judge, which calls CheckInvariants in
 * turn.
 */
#include "judge/sweep.h"

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <utility>

#include "interface/entry_kinds.h"
#include "interface/records.h"
#include "scenario/values.h"

namespace quillor::bench {

namespace {

using interface::EntryKind;

constexpr uint16_t kFrameNotRecognized = interface::Code(interface::Status::FrameNotRecognized);
constexpr uint16_t kForwardFrame = interface::Code(interface::Status::ForwardFrame);
constexpr uint16_t kGeneralFailure = interface::Code(interface::Status::GeneralFailure);

// Interrupt entries are shut out, so one is not counted as a request or an indication even where
// its kind matches.
bool IsKind(const TracedCall& c, EntryKind k) { return c.kind == k && !c.interrupt; }
bool Indication(const TracedCall& c) {
  return IsKind(c, EntryKind::ReceiveLookahead) || IsKind(c, EntryKind::ReceiveChain) ||
         IsKind(c, EntryKind::Status);
}
// Status is left out: it is offered to clients like a frame, but the rules on who took it and what
// the MAC got back are asked of frames alone.
bool Frame(const TracedCall& c) {
  return IsKind(c, EntryKind::ReceiveLookahead) || IsKind(c, EntryKind::ReceiveChain);
}

std::string At(std::size_t i) { return "trace[" + std::to_string(i) + "]"; }

std::string Values(const std::set<uint16_t>& v) {
  std::string out;
  for (uint16_t x : v) out += (out.empty() ? "" : " or ") + std::to_string(x);
  return out;
}

// The index of the last call made within call i (i itself when none was).
std::vector<std::size_t> Ends(const std::vector<TracedCall>& trace) {
  std::vector<std::size_t> end(trace.size());
  for (std::size_t i = 0; i < trace.size(); ++i) {
    end[i] = i;
    // Relies on a parent standing before its children in the trace. With parents none, 0, 1, none
    // the result is 2, 2, 2, 3: call 0 reaches to 2 through its grandchild.
    for (auto p = trace[i].parent; p; p = trace[*p].parent) end[*p] = std::max(end[*p], i);
  }
  return end;
}

// Keeps the run by reference, so the Played must outlive it. Run does not empty broken_ first, so
// a second Run would repeat the findings.
class Checker {
 public:
  explicit Checker(const Played& p) : p_(p), end_(Ends(p.trace)) {}

  std::vector<std::string> Run() {
    for (const StepResult& r : p_.results)
      if (r.error) broken_.push_back("steps[" + std::to_string(r.step) + "]: " + *r.error);
    if (p_.trap) {
      const std::string place = TrapPlaceText(p_);
      broken_.push_back("the machine trapped" + (place.empty() ? "" : " " + place) + ": " + *p_.trap);
    }
    for (const VectorView& v : p_.state.vectors) {
      Count(v);
      Offers(v);
      Filters(v);
    }
    return broken_;
  }

 private:
  static Party Vec(const VectorView& v) { return Party{Party::Kind::Vector, v.index}; }

  // The final indicationOffCount against every order the calls allow.
  void Count(const VectorView& v) {
    const Party me = Vec(v);
    // A set, because the trace does not show at which moment a ResetMac clears the count. Example:
    // the count can be 2 when a ResetMac arrives, then an IndicationOff comes. possible becomes
    // {3} and reset {0, 1}: 1 if the clear came before the IndicationOff, 0 if after. The
    // hand-over leaves {0, 1}.
    std::set<uint16_t> possible{0};
    std::optional<std::set<uint16_t>> reset;  // open between a ResetMac's arrival and hand-over
    auto add = [&](int delta) {
      auto shift = [delta](const std::set<uint16_t>& in) {
        std::set<uint16_t> out;
        // Wraps as a 16-bit count does: an IndicationOn at 0 gives 65535, so an unmatched one
        // shows up in the comparison instead of being held at 0.
        for (uint16_t x : in) out.insert(static_cast<uint16_t>(x + delta));
        return out;
      };
      possible = shift(possible);
      if (reset) {
        *reset = shift(*reset);
        // The 0 stands for a clear made just after this change; the shifted values stand for
        // clears made earlier.
        reset->insert(0);
      }
    };
    for (const TracedCall& c : p_.trace) {
      if (c.to == me && !c.handOver && c.from.kind == Party::Kind::Module) {
        if (IsKind(c, EntryKind::IndicationOff)) add(1);
        if (IsKind(c, EntryKind::IndicationOn)) add(-1);
        if (IsKind(c, EntryKind::Request) && c.Word("opcode") == interface::request::kResetMac)
          reset = std::set<uint16_t>{0};
      }
      if (c.from == me && c.handOver && IsKind(c, EntryKind::Request) && reset &&
          c.Word("opcode") == interface::request::kResetMac) {
        // Once the request is handed over the clear has happened, so the counts without it are
        // dropped.
        possible = *reset;
        reset.reset();
      }
      // A client that leaves its indicate byte 0 asks for indications off just as an IndicationOff
      // would, and counts as one.
      if (c.from == me && !c.handOver && c.to.kind == Party::Kind::Module && Indication(c) &&
          c.indicateLeft == 0)
        add(1);
    }
    // A ResetMac not yet handed over when the trace ends may or may not have cleared the count, so
    // both sets stay allowed.
    if (reset) possible.insert(reset->begin(), reset->end());
    if (!possible.count(v.indicationOffCount))
      broken_.push_back("VECTOR#" + std::to_string(v.index) + ": indicationOffCount is " +
                        std::to_string(v.indicationOffCount) + "; the calls made give " +
                        Values(possible) + " (an indication-off request lost or counted twice)");
  }

  // Each indication from the MAC: whom the vector called for it, in which order, and what
  // it gave back.
  void Offers(const VectorView& v) {
    const Party me = Vec(v);
    std::map<uint16_t, std::size_t> position;  // module ID -> table position
    // If two clients share a module ID, emplace keeps the first position.
    for (std::size_t k = 0; k < v.clients.size(); ++k) position.emplace(v.clients[k].moduleId, k);
    for (std::size_t i = 0; i < p_.trace.size(); ++i) {
      const TracedCall& f = p_.trace[i];
      if (f.to != me || f.handOver || !Indication(f) || f.from.kind != Party::Kind::Module) continue;
      std::vector<std::size_t> offered;
      for (std::size_t j = i + 1; j <= end_[i]; ++j) {
        const TracedCall& c = p_.trace[j];
        // Direct children of the same kind are the offers. Calls nested deeper, or of another
        // kind, belong to what a client did in its turn.
        if (c.parent == i && c.from == me && !c.interrupt && c.kind == f.kind) offered.push_back(j);
      }
      const std::string what = At(i) + " (" + f.entry + " to VECTOR#" + std::to_string(v.index) + ")";
      std::vector<std::size_t> seen;
      std::optional<std::size_t> last;
      for (std::size_t j : offered) {
        const TracedCall& c = p_.trace[j];
        const std::string who = p_.Name(c.to);
        if (std::find(seen.begin(), seen.end(), c.to.index) != seen.end())
          broken_.push_back(what + ": " + who + " was called twice");
        seen.push_back(c.to.index);
        // A party that is not a module, or a module without an ID, ends up as no client of the
        // vector.
        const auto id = c.to.kind == Party::Kind::Module ? p_.state.modules.at(c.to.index).moduleId
                                                         : std::nullopt;
        const auto pos = id ? position.find(*id) : position.end();
        if (pos == position.end()) {
          broken_.push_back(what + ": " + who + " is no client of the vector");
        } else {
          // Gaps are allowed, since the vector may pass over a client; only going back is
          // reported. A known client called twice fails here too, giving two lines.
          if (last && pos->second <= *last)
            broken_.push_back(what + ": " + who + " was called out of table order");
          last = pos->second;
        }
      }
      if (!Frame(f)) continue;
      // Each client before the last must have declined the frame for the next offer to be right.
      // An offer without a result is not held against the vector.
      for (std::size_t n = 0; n + 1 < offered.size(); ++n) {
        const auto r = p_.trace[offered[n]].result;
        if (r && *r != kFrameNotRecognized && *r != kForwardFrame)
          broken_.push_back(what + ": offered to " + p_.Name(p_.trace[offered[n + 1]].to) + " after " +
                            p_.Name(p_.trace[offered[n]].to) + " took it with " + StatusText(*r));
      }
      // With nobody offered the frame the MAC must get GeneralFailure, otherwise the last client's
      // answer. Where either result is absent nothing is compared.
      const std::optional<uint16_t> expected =
          offered.empty() ? std::optional<uint16_t>(kGeneralFailure) : p_.trace[offered.back()].result;
      if (f.result && expected && *f.result != *expected)
        broken_.push_back(what + ": the MAC got " + StatusText(*f.result) + ", the last client offered it answered " +
                          StatusText(*expected));
    }
  }

  // The filters the clients asked for, against what the vector keeps and what it told the MAC.
  void Filters(const VectorView& v) {
    const Party me = Vec(v);
    std::set<uint16_t> clients;
    for (const ClientView& c : v.clients) clients.insert(c.moduleId);
    std::map<uint16_t, uint16_t> expected;  // module ID -> filter
    std::map<std::size_t, uint16_t> combinedAtArrival;  // request -> OR when it arrived
    // Keyed by the last trace index within the call: a refusal of request 4 whose calls end at 7
    // takes effect when the walk reaches 8. Until then the calls inside it still see the filter
    // asked for.
    std::multimap<std::size_t, std::function<void()>> later;  // done when a call has ended
    auto combined = [&] {
      uint16_t all = 0;
      for (const auto& [id, f] : expected) all = static_cast<uint16_t>(all | f);
      return all;
    };
    for (std::size_t i = 0; i < p_.trace.size(); ++i) {
      while (!later.empty() && later.begin()->first < i) {
        later.begin()->second();
        later.erase(later.begin());
      }
      const TracedCall& c = p_.trace[i];
      const auto opcode = c.Word("opcode");
      if (c.to == me && !c.handOver && c.from.kind == Party::Kind::Module &&
          IsKind(c, EntryKind::Request) && opcode == interface::request::kSetPacketFilter) {
        const uint16_t id = c.Word("protocolId").value_or(0);
        if (clients.count(id)) expected[id] = c.Word("param1").value_or(0);
        uint16_t all = combined();
        // A filter from a module that is no client is counted for this request alone and is not
        // kept in expected.
        if (!clients.count(id)) all = static_cast<uint16_t>(all | c.Word("param1").value_or(0));
        combinedAtArrival[i] = all;
        // RequestQueued is no refusal yet; a later RequestConfirm with a status other than 0
        // resets the filter below.
        if (clients.count(id) && c.result && *c.result != 0 &&
            *c.result != interface::Code(interface::Status::RequestQueued))
          later.emplace(end_[i], [&expected, id] { expected[id] = 0; });
      }
      if (c.from == me && !c.handOver && c.to.kind == Party::Kind::Module &&
          IsKind(c, EntryKind::Request) && opcode == interface::request::kSetPacketFilter) {
        const uint16_t sent = c.Word("param1").value_or(0);
        const auto arrival = c.parent ? combinedAtArrival.find(*c.parent) : combinedAtArrival.end();
        const uint16_t now = combined();
        // Two values pass: the OR of the filters now, and the OR when the enclosing request
        // arrived, since another client's request may have come in between. Filters 1 and 4 make
        // 5.
        if (sent != now && (arrival == combinedAtArrival.end() || sent != arrival->second))
          broken_.push_back(At(i) + ": VECTOR#" + std::to_string(v.index) + " gave the MAC filter " +
                            std::to_string(sent) + "; its clients' filters make " + std::to_string(now));
      }
      if (c.to == me && !c.handOver && IsKind(c, EntryKind::RequestConfirm) &&
          opcode == interface::request::kSetPacketFilter && c.Word("status").value_or(0) != 0) {
        const uint16_t id = c.Word("protocolId").value_or(0);
        if (clients.count(id)) expected[id] = 0;
      }
    }
    // Refused requests whose calls reach the end of the trace have no later entry to trigger them,
    // so they are settled before the final comparison.
    for (auto& [at, action] : later) action();
    for (const ClientView& c : v.clients) {
      const auto e = expected.find(c.moduleId);
      // A client that made no request must keep filter 0.
      const uint16_t want = e == expected.end() ? 0 : e->second;
      if (c.packetFilter != want)
        broken_.push_back("VECTOR#" + std::to_string(v.index) + ": client " +
                          (c.module ? p_.moduleNames.at(*c.module) : std::to_string(c.moduleId)) +
                          " keeps packetFilter " + std::to_string(c.packetFilter) +
                          "; the requests it made give " + std::to_string(want));
    }
  }

  const Played& p_;
  std::vector<std::size_t> end_;
  std::vector<std::string> broken_;
};

}  // namespace

std::vector<std::string> CheckInvariants(const Played& p) { return Checker(p).Run(); }

// Window and skipped runs do not count against the report; a broken run, a baseline finding or an
// order warning does.
bool SweepReport::Clean() const {
  if (!baseline.empty() || !orders.empty()) return false;
  for (const SweepRun& r : runs)
    if (r.outcome == Outcome::Broken) return false;
  return true;
}

namespace {
PlayOptions Unplayable(PlayOptions o) {
  o.skipUnplayable = true;
  return o;
}
}  // namespace

// Members are initialised in the order of their declaration, and session_ reads at_ and base_, so
// both must be declared before it.
CallSweep::CallSweep(const Scenario& s, const PlayWith& play, InterruptAt at, PlayOptions base)
    : s_(s), at_(std::move(at)), base_(Unplayable(std::move(base))), session_(s, play, at_.during, base_) {
  orders_.without = session_.PlayRest(base_);
  for (const Timing order : {Timing::Before, Timing::After}) {
    PlayOptions o = base_;
    o.interrupt = at_;
    // For a nested call the order is that of the nested call, and the timing of the outer one
    // stays as given.
    if (at_.nested) {
      o.interrupt->nestedTiming = order;
    } else {
      o.interrupt->timing = order;
    }
    Played p = session_.PlayRest(o);
    // An order counts as played only if at least one call arrived and none was skipped or
    // undelivered; otherwise it stays empty and Judge passes over it.
    const bool played = !p.arrived.empty() && std::all_of(p.arrived.begin(), p.arrived.end(), [](const StepResult& r) {
      return !r.skipped && r.delivered.value_or(false);
    });
    if (played) {
      (order == Timing::Before ? orders_.before : orders_.after) = std::move(p);
    } else {
      // The first reason found is kept. An order that failed merely because a call was not
      // delivered leaves no reason here.
      for (const StepResult& r : p.arrived)
        if (r.skipped && !orders_.unplayable) orders_.unplayable = *r.skipped;
    }
  }
}

std::vector<std::string> CallSweep::OrderWarnings() const {
  std::vector<std::string> out;
  for (const std::optional<Played>* p : {&orders_.before, &orders_.after}) {
    if (!*p) continue;
    for (const ContractWarning& w : (*p)->warnings) {
      if (w.severity() != Severity::Warning) continue;
      std::string text = "the module contract: " + FormatContractWarning(**p, w);
      // A warning with the same text in both orders is listed once.
      if (std::find(out.begin(), out.end(), text) == out.end()) out.push_back(std::move(text));
    }
  }
  return out;
}

SweepRun CallSweep::Run(uint64_t k) {
  PlayOptions o = base_;
  o.interrupt = at_;
  if (at_.nested) {
    o.interrupt->nested->k = k;
  } else {
    o.interrupt->arriving.k = k;
  }
  const Played run = session_.PlayRest(o);
  SweepRun r;
  r.k = k;
  // Taken from the last call that arrived, whereas Judge tests the first.
  r.delivered = !run.arrived.empty() && run.arrived.back().delivered.value_or(false);
  Verdict v = Judge(s_, run, orders_);
  r.outcome = v.outcome;
  r.order = v.order;
  if (v.outcome == Outcome::Broken) {
    r.broken = std::move(v.why);
  } else {
    r.why = std::move(v.why);
  }
  return r;
}

// Throws ScenarioError for a step out of range or without an interrupt. The interrupt step must
// have an inner call, as the first one is taken unchecked.
SweptCall SweptCallOf(const Scenario& s, std::size_t step) {
  const std::string place = "--sweep " + std::to_string(step);
  if (step >= s.steps.size())
    throw ScenarioError(place, "the scenario has steps 0 to " + std::to_string(s.steps.size() - 1));
  const auto interrupt = s.InterruptDuring(step);
  if (!interrupt)
    throw ScenarioError(place, "no interrupt step arrives during steps[" + std::to_string(step) +
                                   "] (give one with \"during\": " + std::to_string(step) + ")");
  SweptCall out;
  out.at.arriving.call = s.steps[*interrupt].inner.front();
  out.at.arriving.step = *interrupt;
  out.at.during = step;
  out.without.beforeStep[*interrupt] = 0;
  return out;
}

SweepReport Sweep(const Scenario& s, std::size_t step, const PlayWith& play) {
  const SweptCall swept = SweptCallOf(s, step);
  SweepReport out;
  out.step = step;
  // The dereference relies on SweptCallOf having thrown already where the step has no interrupt.
  out.interrupt = *s.InterruptDuring(step);
  const Played base = play(swept.without);
  // The run without the interrupt is not the scenario as written, whose steps may lean on the
  // interrupt (a protocol turning on the indications that the frame turned off): only the
  // invariants are asked of it.
  out.baseline = CheckInvariants(base);
  // A baseline that ended before the step has no result for it, which gives 0 steps and no runs.
  // With 40 steps, k goes from 1 to 40.
  out.steps = step < base.results.size() ? base.results[step].steps : 0;
  CallSweep sweep(s, play, swept.at, swept.without);
  out.orders = sweep.OrderWarnings();
  for (uint64_t k = 1; k <= out.steps; ++k) out.runs.push_back(sweep.Run(k));
  return out;
}

}  // namespace quillor::bench
