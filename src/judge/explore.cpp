#include "judge/explore.h"

#include <algorithm>
#include <utility>

#include "interface/entry_kinds.h"
#include "interface/records.h"
#include "interface/status.h"
#include "machine/hex.h"

namespace quillor::bench {

namespace {

using interface::EntryKind;

// The upward calls a MAC can make at any moment, with the scenario's defaults for the rest;
// inside another of its upward calls (`nested`) no IndicationComplete, which a MAC makes
// once its indications have returned.
std::vector<ScenarioStep> Indications(std::size_t mac, bool nested = false) {
  std::vector<ScenarioStep> out;
  for (const Action a : {Action::ReceiveLookahead, Action::ReceiveChain, Action::Status,
                         Action::Status, Action::IndicationComplete}) {
    ScenarioStep st;
    st.action = a;
    st.module = mac;
    out.push_back(st);
  }
  out[2].opcode = interface::status_indication::kInterruptStatus;
  out[3].opcode = 1;  // a status other than the interrupt status
  if (nested) out.pop_back();
  return out;
}

std::string CallName(const Scenario& s, const ScenarioStep& c) {
  std::string out = ActionKey(c.action);
  if (c.action == Action::Status)
    out += c.opcode == interface::status_indication::kInterruptStatus
               ? " (interrupt)"
               : " (" + std::to_string(c.opcode) + ")";
  if (c.action == Action::RequestConfirm || c.action == Action::TransmitConfirm)
    out += " of handle " + platform::HexNumber(c.handle, 4) +
           (c.protocol ? " to " + s.modules[*c.protocol].Key() : "");
  return out + " " + s.modules[c.module].Key();
}

// The confirmations MAC `mac` owes at the start of step `step`: the requests and transmits
// it answered RequestQueued before then and had not confirmed yet.
std::vector<ScenarioStep> Confirmations(const Played& p, std::size_t mac, std::size_t step) {
  constexpr uint16_t kQueued = interface::Code(interface::Status::RequestQueued);
  const Party me{Party::Kind::Module, static_cast<uint16_t>(mac)};
  std::vector<ScenarioStep> out;
  for (const TracedCall& c : p.trace) {
    if (c.step >= step) break;
    if (!c.kind) continue;  // a request to the manager, a Dos service: no module's entry
    const bool request = c.kind == EntryKind::Request,
               transmit = c.kind == EntryKind::TransmitChain;
    if (c.to == me && (request || transmit) && c.result == kQueued) {
      ScenarioStep st;
      st.action = request ? Action::RequestConfirm : Action::TransmitConfirm;
      st.module = mac;
      st.handle = c.Word("requestHandle").value_or(0);
      st.opcode = request ? c.Word("opcode").value_or(0) : 0;
      st.protocolId = c.Word("protocolId");
      if (st.protocolId) st.protocol = p.ModuleOfSlot(*st.protocolId);
      out.push_back(st);
    }
    if (c.from == me &&
        (c.kind == EntryKind::RequestConfirm || c.kind == EntryKind::TransmitConfirm) &&
        !c.handOver) {
      const auto handle = c.Word("requestHandle");
      std::erase_if(out, [&](const ScenarioStep& st) {
        return st.handle == handle &&
               (st.action == Action::RequestConfirm) == (c.kind == EntryKind::RequestConfirm);
      });
    }
  }
  return out;
}

}  // namespace

std::pair<std::size_t, uint64_t> ExplorePlan::RunAt(uint64_t n) const {
  const auto it = std::upper_bound(first.begin(), first.end(), n);
  const std::size_t cell = static_cast<std::size_t>(it - first.begin()) - 1;
  return {cell, n - first[cell] + 1};
}

ExplorePlan PlanExploration(const Scenario& s, const Played& asWritten) {
  ExplorePlan plan;
  plan.baseline = CheckInvariants(asWritten);
  for (const ContractWarning& w : asWritten.warnings)
    if (w.severity() == Severity::Warning)
      plan.baseline.push_back("the module contract: " + FormatContractWarning(asWritten, w));
  std::vector<std::size_t> macs;
  for (std::size_t m = 0; m < s.modules.size(); ++m)
    if (s.modules[m].IsMac()) macs.push_back(m);
  // The step in which something first bound to each MAC (an accepted Bind of it).
  std::vector<std::size_t> boundIn(s.modules.size(), s.steps.size());
  for (const TracedCall& c : asWritten.trace)
    if (c.kind == EntryKind::SystemRequest && c.to.kind == Party::Kind::Module &&
        c.to.index < boundIn.size() && c.Word("opcode") == interface::system_request::kBind &&
        c.result == 0)
      boundIn[c.to.index] = std::min(boundIn[c.to.index], c.step);
  auto add = [&](ExploreCell cell) {
    if (cell.steps == 0) return;
    const std::size_t mac = cell.at.arriving.call.module;
    if (cell.step < boundIn[mac])
      cell.unplayable = "nothing is bound to " + s.modules[mac].Key() + " yet";
    plan.first.push_back(plan.runs);
    plan.runs += cell.steps;
    plan.cells.push_back(std::move(cell));
  };
  for (std::size_t i = 0; i < s.steps.size() && i < asWritten.results.size(); ++i) {
    const ScenarioStep& st = s.steps[i];
    const StepResult& r = asWritten.results[i];
    PlayOptions base;
    uint64_t steps = r.steps;
    if (const auto in = s.InterruptDuring(i)) {
      // The scenario's own interrupt does not arrive where another call does.
      base.beforeStep[*in] = 0;
      const uint64_t handled = asWritten.results[*in].steps;
      steps = steps > handled ? steps - handled : 0;
    }
    if (IsManagerRequest(st.action) || IsProtocolCall(st.action)) {
      for (const std::size_t mac : macs) {
        std::vector<ScenarioStep> calls = Indications(mac);
        for (ScenarioStep& c : Confirmations(asWritten, mac, i)) calls.push_back(std::move(c));
        for (ScenarioStep& c : calls) {
          ExploreCell cell;
          cell.step = i;
          cell.call = CallName(s, c);
          cell.at.arriving.call = std::move(c);
          cell.at.during = i;
          cell.base = base;
          cell.steps = steps;
          add(std::move(cell));
        }
      }
    } else if (IsMacCall(st.action)) {
      // An upward step of a MAC's, with the same MAC's calls arriving inside it.
      for (ScenarioStep& c : Indications(st.module, true)) {
        ExploreCell cell;
        cell.step = i;
        cell.call = CallName(s, c);
        cell.nested = true;
        cell.at.arriving.call = std::move(c);
        cell.at.during = i;
        cell.base = base;
        cell.steps = steps;
        add(std::move(cell));
      }
    } else if (st.action == Action::Interrupt && r.delivered.value_or(false)) {
      // The interrupt's handling, with another call of the same MAC arriving inside it.
      for (ScenarioStep& c : Indications(st.module, true)) {
        ExploreCell cell;
        cell.step = i;
        cell.call = CallName(s, c);
        cell.nested = true;
        cell.at.arriving = ArrivingCall{st.inner.front(), st.beforeStep, i};
        cell.at.during = st.during;
        cell.at.nested = ArrivingCall{std::move(c), 1, std::nullopt};
        cell.base.beforeStep[i] = 0;
        cell.steps = r.steps;
        add(std::move(cell));
      }
    }
  }
  return plan;
}

Explorer::Explorer(const Scenario& s, const ExplorePlan& plan, PlayWith play)
    : s_(s), plan_(plan), play_(std::move(play)) {}

SweepRun Explorer::Run(uint64_t n) {
  const auto [cell, k] = plan_.RunAt(n);
  if (plan_.cells[cell].unplayable) {
    SweepRun r;
    r.k = k;
    r.outcome = Outcome::Skipped;
    r.why = {*plan_.cells[cell].unplayable};
    return r;
  }
  if (!sweep_ || cell_ != cell) {
    // The runs of a cell come one after the other: the cell before is done with, and its
    // kept system goes before the next one is made.
    sweep_.reset();
    const ExploreCell& c = plan_.cells[cell];
    sweep_ = std::make_unique<CallSweep>(s_, play_, c.at, c.base);
    cell_ = cell;
  }
  return sweep_->Run(k);
}

ExplorePlan PlanSweep(const Scenario& s, std::size_t step, const Played& without) {
  SweptCall swept = SweptCallOf(s, step);
  ExplorePlan plan;
  plan.baseline = CheckInvariants(without);
  ExploreCell cell;
  cell.step = step;
  cell.call = CallName(s, swept.at.arriving.call);
  cell.at = std::move(swept.at);
  cell.base = std::move(swept.without);
  cell.steps = step < without.results.size() ? without.results[step].steps : 0;
  if (cell.steps != 0) {
    plan.first.push_back(0);
    plan.runs = cell.steps;
    plan.cells.push_back(std::move(cell));
  }
  return plan;
}

}  // namespace quillor::bench
