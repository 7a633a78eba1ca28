#include "judge/explore.h"

#include <algorithm>
#include <stdexcept>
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

// A call of the trace read into what each MAC owes: a request or transmit a MAC answered
// RequestQueued is owed its confirmation until the MAC confirms that handle.
void ReadOwed(const Played& p, const TracedCall& c, std::vector<std::vector<ScenarioStep>>& owed) {
  constexpr uint16_t kQueued = interface::Code(interface::Status::RequestQueued);
  if (!c.kind) return;  // a request to the manager, a Dos service: no module's entry
  const bool request = c.kind == EntryKind::Request, transmit = c.kind == EntryKind::TransmitChain;
  if (c.to.kind == Party::Kind::Module && c.to.index < owed.size() && (request || transmit) && c.result == kQueued) {
    ScenarioStep st;
    st.action = request ? Action::RequestConfirm : Action::TransmitConfirm;
    st.module = c.to.index;
    st.handle = c.Word("requestHandle").value_or(0);
    st.opcode = request ? c.Word("opcode").value_or(0) : 0;
    st.protocolId = c.Word("protocolId");
    if (st.protocolId) st.protocol = p.ModuleOfSlot(*st.protocolId);
    owed[c.to.index].push_back(st);
  }
  if (c.from.kind == Party::Kind::Module && c.from.index < owed.size() &&
      (c.kind == EntryKind::RequestConfirm || c.kind == EntryKind::TransmitConfirm) && !c.handOver) {
    const auto handle = c.Word("requestHandle");
    std::erase_if(owed[c.from.index], [&](const ScenarioStep& st) {
      return st.handle == handle && (st.action == Action::RequestConfirm) == (c.kind == EntryKind::RequestConfirm);
    });
  }
}

}  // namespace

ExplorePlan::Walk::Walk(const ExplorePlan& plan) : plan_(&plan) {
  if (plan.s_) owed_.resize(plan.s_->modules.size());
}

// The cells of step i, in the order of their runs; the confirmations owed are those of the
// trace before the step.
void ExplorePlan::Walk::StepCells(std::size_t i) {
  cells_.clear();
  const Scenario& s = *plan_->s_;
  const Played& asWritten = *plan_->asWritten_;
  while (traced_ < asWritten.trace.size() && asWritten.trace[traced_].step < i)
    ReadOwed(asWritten, asWritten.trace[traced_++], owed_);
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
  auto add = [&](ExploreCell cell) {
    if (cell.steps == 0) return;
    const std::size_t mac = cell.at.arriving.call.module;
    if (cell.step < plan_->boundIn_[mac]) cell.unplayable = "nothing is bound to " + s.modules[mac].Key() + " yet";
    cells_.push_back(std::move(cell));
  };
  if (IsManagerRequest(st.action) || IsProtocolCall(st.action)) {
    for (const std::size_t mac : plan_->macs_) {
      std::vector<ScenarioStep> calls = Indications(mac);
      for (const ScenarioStep& c : owed_[mac]) calls.push_back(c);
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

bool ExplorePlan::Walk::Next() {
  if (started_) {
    first_ += cell().steps;
    ++at_;
  }
  started_ = true;
  if (plan_->only_) {
    if (cells_.empty() && at_ == 0) cells_.push_back(*plan_->only_);
    return at_ < cells_.size();
  }
  if (!plan_->s_) return false;
  const std::size_t steps = std::min(plan_->s_->steps.size(), plan_->asWritten_->results.size());
  while (at_ >= cells_.size()) {
    if (step_ >= steps) return false;
    StepCells(step_++);
    at_ = 0;
  }
  return true;
}

bool ExplorePlan::Walk::To(uint64_t n) {
  if (!started_ && !Next()) return false;
  while (n >= first_ + cell().steps)
    if (!Next()) return false;
  return n >= first_;
}

std::pair<ExploreCell, uint64_t> ExplorePlan::RunAt(uint64_t n) const {
  Walk walk(*this);
  if (!walk.To(n)) throw std::out_of_range("run " + std::to_string(n) + " is not one of the plan's");
  return {walk.cell(), n - walk.first() + 1};
}

ExplorePlan PlanExploration(const Scenario& s, Played asWritten) {
  ExplorePlan plan;
  plan.baseline = CheckInvariants(asWritten);
  for (const ContractWarning& w : asWritten.warnings)
    if (w.severity() == Severity::Warning)
      plan.baseline.push_back("the module contract: " + FormatContractWarning(asWritten, w));
  plan.s_ = &s;
  for (std::size_t m = 0; m < s.modules.size(); ++m)
    if (s.modules[m].IsMac()) plan.macs_.push_back(m);
  // The step in which something first bound to each MAC (an accepted Bind of it).
  plan.boundIn_.assign(s.modules.size(), s.steps.size());
  for (const TracedCall& c : asWritten.trace)
    if (c.kind == EntryKind::SystemRequest && c.to.kind == Party::Kind::Module &&
        c.to.index < plan.boundIn_.size() && c.Word("opcode") == interface::system_request::kBind &&
        c.result == 0)
      plan.boundIn_[c.to.index] = std::min(plan.boundIn_[c.to.index], c.step);
  plan.asWritten_ = std::make_shared<const Played>(std::move(asWritten));
  // One walk counts the runs and the cells.
  for (ExplorePlan::Walk walk(plan); walk.Next();) {
    plan.runs += walk.cell().steps;
    ++plan.cellCount;
  }
  return plan;
}

Explorer::Explorer(const Scenario& s, const ExplorePlan& plan, PlayWith play)
    : s_(s), plan_(plan), play_(std::move(play)) {}

SweepRun Explorer::Run(uint64_t n) {
  if (!walk_ || n < walk_->first()) walk_.emplace(plan_);
  if (!walk_->To(n)) throw std::out_of_range("run " + std::to_string(n) + " is not one of the plan's");
  const ExploreCell& c = walk_->cell();
  const uint64_t k = n - walk_->first() + 1;
  if (c.unplayable) {
    SweepRun r;
    r.k = k;
    r.outcome = Outcome::Skipped;
    r.why = {*c.unplayable};
    return r;
  }
  if (!sweep_ || cellFirst_ != walk_->first()) {
    // The runs of a cell come one after the other: the cell before is done with, and its
    // kept system goes before the next one is made.
    sweep_.reset();
    sweep_ = std::make_unique<CallSweep>(s_, play_, c.at, c.base);
    cellFirst_ = walk_->first();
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
    plan.runs = cell.steps;
    plan.cellCount = 1;
    plan.only_ = std::move(cell);
  }
  return plan;
}

}  // namespace quillor::bench
