/*
 * Turns a played scenario, its facts or a sweep into text on a stream or into JSON. PrintPlayed
 * writes one result line per step and then calls PrintTrace, PrintContract and PrintState, which
 * also work alone; PrintSweep ends with the tally of outcomes. Results, sweep reports and trace
 * entries refer to steps and modules by index, so the Scenario passed in must be the one that was
 * played. Names and notes from the scenario are escaped before they reach the text.
 */
#include "show/run_text.h"

#include <sstream>
#include <string>

#include "machine/hex.h"
#include "play/run_json.h"
#include "play/verifier.h"
#include "show/escape.h"
#include "show/graph.h"
#include "show/start_report.h"

namespace quillor::show {

using bench::Action;
using bench::ActionKey;
using bench::ClientView;
using bench::ContractWarning;
using bench::FactFailure;
using bench::FactJson;
using bench::FactsChecked;
using bench::FarText;
using bench::FormatContractWarning;
using bench::FormatFact;
using bench::OrderName;
using bench::Outcome;
using bench::OutcomeName;
using bench::Party;
using bench::Played;
using bench::Scenario;
using bench::ScenarioStep;
using bench::SlotView;
using bench::StatusText;
using bench::StepResult;
using bench::SweepReport;
using bench::SweepRun;
using bench::SystemState;
using bench::TracedArg;
using bench::TracedCall;
using bench::TrapPlaceText;
using bench::VectorView;
using bench::WarningCount;



using platform::HexNumber;

namespace {

// A far argument is written as an address, or as the word null; any other is a number in
// hexadecimal with a width of 4, so a plain zero still reads as a number and not as a null
// pointer.
std::string Arg(const TracedArg& a) {
  if (a.far) return a.Far().IsNull() ? "null" : FarText(a.Far());
  return HexNumber(a.value, 4);
}

// Names and notes come from the scenario: shown escaped, as every text from outside.
std::string Name(const Played& p, std::optional<std::size_t> module) {
  // No module gives "?". An index beyond moduleNames makes at() throw std::out_of_range instead of
  // reading past the end.
  return module ? EscapedText(p.moduleNames.at(*module)) : std::string("?");
}
std::string PartyName(const Played& p, const Party& party) { return EscapedText(p.Name(party)); }

}  // namespace

// One line per call, in the order of the trace. The depth adds two spaces per level, so a call at
// depth 2 starts four spaces to the right of one at depth 0. A call without a result simply has no
// equals sign.
void PrintTrace(std::ostream& out, const Played& p) {
  out << "trace:\n";
  for (const TracedCall& c : p.trace) {
    out << "  [" << c.step << "] " << std::string(2 * c.depth, ' ') << PartyName(p, c.from) << " -> "
        << PartyName(p, c.to) << " " << c.entry;
    if (c.opcodeName) out << " " << *c.opcodeName;
    out << "(";
    for (std::size_t i = 0; i < c.args.size(); ++i)
      out << (i ? ", " : "") << c.args[i].name << " " << Arg(c.args[i]);
    out << ")";
    if (c.result) out << " = " << StatusText(*c.result);
    if (c.unwound) out << " unwound by a fault";
    if (c.handOver) out << ", handed over";
    if (!c.interruptsEnabled) out << ", interrupts disabled";
    // Written whenever the call has the value, 0xFF included; the sequence chart's CallLabel
    // leaves 0xFF out.
    if (c.indicateLeft) out << ", indicate left " << HexNumber(*c.indicateLeft, 2);
    out << "\n";
  }
}

// A run that was not verified writes nothing at all, so it cannot be taken for one whose contract
// was "kept".
void PrintContract(std::ostream& out, const Played& p) {
  if (!p.verified) return;
  const std::size_t warnings = WarningCount(p.warnings);
  // Unsigned subtraction: it relies on WarningCount counting entries of this same list. With 3
  // entries of which 1 is a warning, the line reads "1 warning, 2 notes".
  const std::size_t notes = p.warnings.size() - warnings;
  out << "contract: ";
  if (p.warnings.empty()) {
    out << "kept\n";
  } else {
    out << warnings << (warnings == 1 ? " warning" : " warnings") << ", " << notes
        << (notes == 1 ? " note" : " notes") << "\n";
  }
  for (const ContractWarning& w : p.warnings)
    out << "  " << EscapedText(FormatContractWarning(p, w)) << "\n";
}

// Reads p.state alone; states kept for single steps play no part here.
void PrintState(std::ostream& out, const Played& p) {
  const SystemState& st = p.state;
  out << "state:\n";
  out << "  registry: " << st.moduleCount << " modules, highest level " << st.highestLevel
      << (st.started ? ", bind-and-start has run" : ", bind-and-start has not run") << "\n";
  for (const SlotView& v : st.slots) {
    // The module's name is preferred; a slot matched to no module falls back on the name in its
    // table, and to "?" when that is missing too. The unsigned{} conversions matter because a
    // byte-sized integer would go to the stream as a character, not as digits.
    out << "    slot " << v.slot << ": " << (v.module ? Name(p, *v.module) : EscapedText(v.tableName.value_or("?")))
        << ", level " << unsigned{v.level} << ", binderCount " << unsigned{v.binderCount}
        << ", vectorIndex " << unsigned{v.vectorIndex};
    // Independent of the name above: a slot can still be matched to its module and yet have no
    // table name.
    if (!v.tableName) out << ", its table is gone";
    out << "\n";
  }
  out << "  vectors: " << st.vectorCount << "\n";
  for (const VectorView& v : st.vectors) {
    out << "    VECTOR#" << v.index << " in front of "
        << (v.macSlot ? Name(p, p.ModuleOfSlot(*v.macSlot)) : std::string("?"))
        << ": macBindStatus " << StatusText(v.macBindStatus) << ", indicationOffCount "
        << v.indicationOffCount << ", " << v.clientCount << " clients\n";
    // The rows come from the clients list, whereas the count in the line above is the vector's own
    // clientCount field.
    for (std::size_t k = 0; k < v.clients.size(); ++k) {
      const ClientView& c = v.clients[k];
      out << "      " << k << ": " << Name(p, c.module) << " (moduleId " << c.moduleId << ")";
      if (c.interfaceFlags) out << ", InterfaceFlags " << *c.interfaceFlags;
      out << ", packetFilter " << HexNumber(c.packetFilter, 4) << ", indicated " << unsigned{c.indicated}
          << ", interruptRequested " << unsigned{c.interruptRequested} << "\n";
    }
  }
}

void PrintPlayed(std::ostream& out, const Scenario& s, const Played& p) {
  if (!s.description.empty()) out << "scenario: " << EscapedText(s.description) << "\n";
  // Returns before every later section: without the manager there is no trace, contract or state
  // to print.
  if (!p.managerInstalled) {
    out << "the manager did not initialize; no step was played\n";
    return;
  }
  out << "steps:\n";
  for (const StepResult& r : p.results) {
    const ScenarioStep& st = s.steps.at(r.step);
    out << "  [" << r.step << "] " << ActionKey(r.action);
    // This action names a service instead of a module, so its line is finished here, before the
    // code below looks up r.module and the result fields.
    if (r.action == Action::FailNext) {
      out << " " << platform::ServiceName(st.service) << ": the next call of it fails";
      if (!st.note.empty()) out << " - " << EscapedText(st.note);
      out << "\n";
      continue;
    }
    // front() needs a nonempty list: an interrupt step must hold at least one inner step, the call
    // that arrives.
    if (r.action == Action::Interrupt)
      out << " " << ActionKey(st.inner.front().action);
    out << " " << Name(p, r.module);
    if (r.action == Action::Interrupt) {
      out << ", during [" << st.during << "] before its step " << st.beforeStep;
      // A result that does not say whether the interrupt was delivered counts as not arrived.
      out << (r.delivered.value_or(false) ? ": arrived" : ": did not arrive");
    }
    out << ":";
    if (r.NotRegistered()) out << " did not register";
    if (r.status) out << " status " << StatusText(*r.status);
    if (r.moduleId) out << ", moduleId " << *r.moduleId;
    // Three cases: no value says nothing, true says nothing, and only a present false is reported.
    // The interrupt flag on return is treated the same way below.
    if (r.installed && !*r.installed) out << ", discarded by the loader";
    // The names are written only for a failure.
    const bool failed = r.status && *r.status != 0;
    // A step without a status does not count as failed, so its names stay out as well.
    if (r.upperName && failed) out << ", upperName " << QuotedText(*r.upperName);
    if (r.lowerName && failed) out << ", lowerName " << QuotedText(*r.lowerName);
    if (r.pointer1Null) out << ", pointer1 " << (*r.pointer1Null ? "null" : "set");
    if (r.word1) out << ", word1 " << *r.word1;
    if (r.mac) out << " (" << Name(p, *r.mac) << ")";
    if (r.macIndicate) out << ", macIndicate " << HexNumber(*r.macIndicate, 2);
    if (r.interruptsOnReturn && !*r.interruptsOnReturn) out << ", interrupts disabled on return";
    if (r.error) out << " not played: " << EscapedText(*r.error);
    out << " (" << r.steps << " steps)";
    if (!st.note.empty()) out << " - " << EscapedText(st.note);
    out << "\n";
  }

  PrintTrace(out, p);
  PrintContract(out, p);
  PrintState(out, p);
  // The trap comes last, after the state it left behind. An empty place adds no text and no extra
  // space before the colon.
  if (p.trap) {
    const std::string place = TrapPlaceText(p);
    out << "the machine trapped" << (place.empty() ? "" : " " + EscapedText(place)) << ": " << *p.trap
        << "\n";
  }
}

// Silent only if nothing was checked and nothing failed. With every fact holding, the count is
// still printed, so a run with facts differs from one without.
void PrintFacts(std::ostream& out, const std::string& scenarioFile, const FactsChecked& facts) {
  if (facts.checked == 0 && facts.failed.empty()) return;
  out << "facts: " << facts.checked << " checked, "
      << (facts.failed.empty() ? std::string("all hold") : FactsNotHolding(facts)) << "\n";
  for (const FactFailure& f : facts.failed) out << EscapedText(FormatFact(scenarioFile, f)) << "\n";
}

// Starting from an explicit array makes a run without failures give [] rather than null, which is
// what a default json value would be.
nlohmann::json FactsJson(const FactsChecked& facts) {
  nlohmann::json list = nlohmann::json::array();
  for (const FactFailure& f : facts.failed) list.push_back(FactJson(f));
  return list;
}

// The noun follows the number checked and the verb the number failed, so one failure of one gives
// "1 of 1 fact does not hold".
std::string FactsNotHolding(const FactsChecked& facts) {
  const std::size_t n = facts.failed.size();
  return std::to_string(n) + " of " + std::to_string(facts.checked) + (facts.checked == 1 ? " fact " : " facts ") +
         (n == 1 ? "does not hold" : "do not hold");
}

void WriteRunReportJson(std::ostream& out, const Scenario& s, const Played& p, const std::string& scenarioFile,
                        const BootContext& context, const FactsChecked& facts, bool states) {
  // Each inner list is a pair that begins with a string, which is what makes the json library
  // build an object here; an entry of another shape would turn the whole into an array.
  // factsChecked lets a reader tell "none failed" from "none checked".
  const nlohmann::json extra{{"scenario", scenarioFile},
                             {"boot", BootJson(p.boot, context)},
                             {"factsChecked", facts.checked},
                             {"facts", FactsJson(facts)}};
  bench::WritePlayedJson(out, s, p, extra, states);
}

void PrintSweep(std::ostream& out, const Scenario& s, const SweepReport& r) {
  if (!s.description.empty()) out << "scenario: " << EscapedText(s.description) << "\n";
  // The indices come from the report, so at() throws if s has fewer steps than the swept scenario;
  // the interrupt step again needs an inner step.
  const ScenarioStep& is = s.steps.at(r.interrupt);
  out << "sweep of steps[" << r.step << "] (" << ActionKey(s.steps.at(r.step).action)
      << "), " << r.steps << " steps, with steps[" << r.interrupt << "] ("
      << ActionKey(is.inner.front().action) << ") arriving before each\n";
  // An empty list of broken rules means clean, here and for the serial orders.
  out << "  without the interrupt: " << (r.baseline.empty() ? "clean" : "broken") << "\n";
  for (const std::string& b : r.baseline) out << "    " << EscapedText(b) << "\n";
  out << "  the serial orders: " << (r.orders.empty() ? "clean" : "broken") << "\n";
  for (const std::string& b : r.orders) out << "    " << EscapedText(b) << "\n";
  for (const SweepRun& run : r.runs) {
    out << "  k = " << run.k << ": " << OutcomeName(run.outcome);
    if (run.order) out << " (the order " << OrderName(*run.order) << ")";
    // The reasons follow the outcome on the same line, each after a colon, while what the run
    // broke goes on indented lines below it.
    for (const std::string& w : run.why) out << ": " << EscapedText(w);
    out << "\n";
    for (const std::string& b : run.broken) out << "    " << EscapedText(b) << "\n";
  }
  PrintOutcomeCounts(out, r.runs);
}

// Counts the outcomes afresh from the runs given, so it serves any list of them and needs no sweep
// report.
void PrintOutcomeCounts(std::ostream& out, const std::vector<SweepRun>& runs) {
  bench::OutcomeCounts n;
  for (const SweepRun& run : runs) n.Add(run.outcome);
  out << runs.size() << (runs.size() == 1 ? " run: " : " runs: ") << n.Text() << "\n";
}

std::string PlayedText(const Scenario& s, const Played& p) {
  std::ostringstream out;
  PrintPlayed(out, s, p);
  return out.str();
}

std::string SweepText(const Scenario& s, const SweepReport& r) {
  std::ostringstream out;
  PrintSweep(out, s, r);
  return out.str();
}

// The order key is present in every run, null when the run matched none, so readers can rely on a
// fixed set of keys. The clean key is derived from the outcome and cannot disagree with it.
nlohmann::json SweepRunJson(const SweepRun& run) {
  return {{"k", run.k},
          {"delivered", run.delivered},
          {"outcome", OutcomeName(run.outcome)},
          {"clean", run.outcome == Outcome::Clean},
          {"order", run.order ? nlohmann::json(OrderName(*run.order)) : nlohmann::json(nullptr)},
          {"why", run.why},
          {"broken", run.broken}};
}

// The clean value is the report's own verdict from Clean(), not worked out here from the runs.
nlohmann::json SweepJson(const Scenario& s, const SweepReport& r) {
  nlohmann::json runs = nlohmann::json::array();
  for (const SweepRun& run : r.runs) runs.push_back(SweepRunJson(run));
  return nlohmann::json{{"description", s.description}, {"step", r.step},
                        {"interrupt", r.interrupt},     {"steps", r.steps},
                        {"baseline", r.baseline},       {"orders", r.orders},
                        {"runs", runs},                 {"clean", r.Clean()}};
}

}  // namespace quillor::show
