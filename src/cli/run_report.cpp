/*
 * Turns the records of a finished run into text on the caller's stream; nothing is played or
 * checked here. PrintPlayed goes from the steps through the trace and the contract to the final
 * state, and prints an optional field only when the record holds it, so an absent value leaves no
 * gap or placeholder. Indexes in the results lead back into the scenario's step list, so both must
 * come from the same run. PrintFacts and PrintSweep hand their summary wording to FactsNotHolding
 * and PrintOutcomeCounts, which work on their own too.
 */
#include "cli/run_report.h"

#include <string>

#include "inspect/escape.h"
#include "bench/graph.h"
#include "bench/verifier.h"
#include "machine/hex.h"

namespace quillor::cli {

using bench::Action;
using inspect::EscapedText;
using inspect::QuotedText;
using bench::Played;
using bench::Scenario;
using platform::Hex;

namespace {

// A far argument is shown as an address, or as "null" when both its parts say so; any other is a
// plain hex value.
std::string Arg(const bench::TracedArg& a) {
  if (a.far) return a.Far().IsNull() ? "null" : bench::FarText(a.Far());
  return "0x" + Hex(a.value, 4);
}

// Names and notes come from the scenario: shown escaped, as every text from outside.
std::string Name(const Played& p, std::optional<std::size_t> module) {
  // An absent module gives "?", while an index outside moduleNames throws from at() instead of
  // printing a wrong name.
  return module ? EscapedText(p.moduleNames.at(*module)) : std::string("?");
}
std::string PartyName(const Played& p, const bench::Party& party) { return EscapedText(p.Name(party)); }

}  // namespace

void PrintPlayed(std::ostream& out, const Scenario& s, const Played& p) {
  if (!s.description.empty()) out << "scenario: " << EscapedText(s.description) << "\n";
  // Without the manager there are no steps to show, so the trace, contract and state sections are
  // left out as well.
  if (!p.managerInstalled) {
    out << "the manager did not initialize; no step was played\n";
    return;
  }
  out << "steps:\n";
  for (const bench::StepResult& r : p.results) {
    // The result names its step by index; the service, the note and the interrupt's position are
    // read from the scenario, not from the result.
    const bench::ScenarioStep& st = s.steps.at(r.step);
    out << "  [" << r.step << "] " << bench::ActionKey(r.action);
    // This action has no module and no status to report, so its line is completed here and the
    // loop moves on.
    if (r.action == Action::FailNext) {
      out << " " << platform::ServiceName(st.service) << ": the next call of it fails";
      if (!st.note.empty()) out << " - " << EscapedText(st.note);
      out << "\n";
      continue;
    }
    // An interrupt step wraps the action it delivers: the first inner step is named after it, so
    // inner must not be empty.
    if (r.action == Action::Interrupt)
      out << " " << bench::ActionKey(st.inner.front().action);
    out << " " << Name(p, r.module);
    if (r.action == Action::Interrupt) {
      out << ", during [" << st.during << "] before its step " << st.beforeStep;
      // A missing delivered value counts as not arrived.
      out << (r.delivered.value_or(false) ? ": arrived" : ": did not arrive");
    }
    out << ":";
    if (r.status) out << " status " << bench::StatusText(*r.status);
    if (r.moduleId) out << ", moduleId " << *r.moduleId;
    // Speaks up only when the value is present and false; a successful or inapplicable
    // installation adds nothing. interruptsOnReturn below follows the same pattern.
    if (r.installed && !*r.installed) out << ", discarded by the loader";
    // The names are written only for a failure.
    const bool failed = r.status && *r.status != 0;
    if (r.upperName && failed) out << ", upperName " << QuotedText(*r.upperName);
    if (r.lowerName && failed) out << ", lowerName " << QuotedText(*r.lowerName);
    if (r.pointer1Null) out << ", pointer1 " << (*r.pointer1Null ? "null" : "set");
    if (r.word1) out << ", word1 " << *r.word1;
    if (r.mac) out << " (" << Name(p, *r.mac) << ")";
    if (r.macIndicate) out << ", macIndicate 0x" << Hex(*r.macIndicate, 2);
    if (r.interruptsOnReturn && !*r.interruptsOnReturn) out << ", interrupts disabled on return";
    if (r.error) out << " not played: " << EscapedText(*r.error);
    out << " (" << r.steps << " steps)";
    if (!st.note.empty()) out << " - " << EscapedText(st.note);
    out << "\n";
  }

  out << "trace:\n";
  for (const bench::TracedCall& c : p.trace) {
    // Two spaces for each level of nesting: a call at depth 2 is indented by four, so calls made
    // inside another stand under it.
    out << "  [" << c.step << "] " << std::string(2 * c.depth, ' ') << PartyName(p, c.from) << " -> "
        << PartyName(p, c.to) << " " << c.entry;
    if (c.opcodeName) out << " " << *c.opcodeName;
    out << "(";
    for (std::size_t i = 0; i < c.args.size(); ++i)
      out << (i ? ", " : "") << c.args[i].name << " " << Arg(c.args[i]);
    out << ")";
    if (c.result) out << " = " << bench::StatusText(*c.result);
    if (c.unwound) out << " unwound by a fault";
    if (c.handOver) out << ", handed over";
    // Enabled interrupts are the unmarked case; only a call with them disabled is flagged.
    if (!c.interruptsEnabled) out << ", interrupts disabled";
    if (c.indicateLeft) out << ", indicate left 0x" << Hex(*c.indicateLeft, 2);
    out << "\n";
  }

  // The module contract: each warning on a line of its own, in the verifier's form.
  if (p.verified) {
    const std::size_t warnings = bench::WarningCount(p.warnings);
    // Whatever WarningCount does not count is a note: 3 entries with 1 warning print "1 warning, 2
    // notes". Notes alone still give "0 warnings", since "kept" needs an empty list.
    const std::size_t notes = p.warnings.size() - warnings;
    out << "contract: ";
    if (p.warnings.empty()) {
      out << "kept\n";
    } else {
      out << warnings << (warnings == 1 ? " warning" : " warnings") << ", " << notes
          << (notes == 1 ? " note" : " notes") << "\n";
    }
    for (const bench::ContractWarning& w : p.warnings)
      out << "  " << EscapedText(bench::FormatContractWarning(p, w)) << "\n";
  }

  const bench::SystemState& st = p.state;
  out << "state:\n";
  out << "  registry: " << st.moduleCount << " modules, highest level " << st.highestLevel
      << (st.started ? ", bind-and-start has run" : ", bind-and-start has not run") << "\n";
  for (const bench::SlotView& v : st.slots) {
    // Prefers the module's name from the scenario, then the name in the slot's table, then "?".
    // The unsigned{} conversions make a byte-sized field print as a number, not as a character.
    out << "    slot " << v.slot << ": " << (v.module ? Name(p, *v.module) : EscapedText(v.tableName.value_or("?")))
        << ", level " << unsigned{v.level} << ", binderCount " << unsigned{v.binderCount}
        << ", vectorIndex " << unsigned{v.vectorIndex};
    if (!v.tableName) out << ", its table is gone";
    out << "\n";
  }
  out << "  vectors: " << st.vectorCount << "\n";
  for (const bench::VectorView& v : st.vectors) {
    // Goes from the slot to the module bound there; "?" stands for a vector with no MAC slot.
    out << "    VECTOR#" << v.index << " in front of "
        << (v.macSlot ? Name(p, p.ModuleOfSlot(*v.macSlot)) : std::string("?"))
        << ": macBindStatus " << bench::StatusText(v.macBindStatus) << ", indicationOffCount "
        << v.indicationOffCount << ", " << v.clientCount << " clients\n";
    for (std::size_t k = 0; k < v.clients.size(); ++k) {
      const bench::ClientView& c = v.clients[k];
      out << "      " << k << ": " << Name(p, c.module) << " (moduleId " << c.moduleId << ")";
      if (c.interfaceFlags) out << ", InterfaceFlags " << *c.interfaceFlags;
      out << ", packetFilter 0x" << Hex(c.packetFilter, 4) << ", indicated " << unsigned{c.indicated}
          << ", interruptRequested " << unsigned{c.interruptRequested} << "\n";
    }
  }
  // Comes last, after the state. The place is added with its own leading space, so an empty one
  // leaves no double space before the colon.
  if (p.trap) {
    const std::string place = bench::TrapPlaceText(p);
    out << "the machine trapped" << (place.empty() ? "" : " " + EscapedText(place)) << ": " << *p.trap
        << "\n";
  }
}

void PrintFacts(std::ostream& out, const std::string& scenarioFile, const bench::FactsChecked& facts) {
  // Silent only when nothing was checked and nothing failed; a failure is reported even with a
  // checked count of 0.
  if (facts.checked == 0 && facts.failed.empty()) return;
  out << "facts: " << facts.checked << " checked, "
      << (facts.failed.empty() ? std::string("all hold") : FactsNotHolding(facts)) << "\n";
  for (const bench::FactFailure& f : facts.failed) out << EscapedText(bench::FormatFact(scenarioFile, f)) << "\n";
}

nlohmann::json FactsJson(const bench::FactsChecked& facts) {
  nlohmann::json list = nlohmann::json::array();
  for (const bench::FactFailure& f : facts.failed) list.push_back(bench::FactJson(f));
  return list;
}

std::string FactsNotHolding(const bench::FactsChecked& facts) {
  const std::size_t n = facts.failed.size();
  // The noun follows the number checked and the verb the number failed: 1 of 1 gives "1 of 1 fact
  // does not hold", 2 of 3 gives "2 of 3 facts do not hold".
  return std::to_string(n) + " of " + std::to_string(facts.checked) + (facts.checked == 1 ? " fact " : " facts ") +
         (n == 1 ? "does not hold" : "do not hold");
}

void PrintSweep(std::ostream& out, const Scenario& s, const bench::SweepReport& r) {
  if (!s.description.empty()) out << "scenario: " << EscapedText(s.description) << "\n";
  // The interrupt is a step of the same scenario, and its inner list must have a first entry to
  // name.
  const bench::ScenarioStep& is = s.steps.at(r.interrupt);
  out << "sweep of steps[" << r.step << "] (" << bench::ActionKey(s.steps.at(r.step).action)
      << "), " << r.steps << " steps, with steps[" << r.interrupt << "] ("
      << bench::ActionKey(is.inner.front().action) << ") arriving before each\n";
  // An empty list of complaints is what "clean" means, here and for the serial orders; otherwise
  // each complaint gets an indented line.
  out << "  without the interrupt: " << (r.baseline.empty() ? "clean" : "broken") << "\n";
  for (const std::string& b : r.baseline) out << "    " << EscapedText(b) << "\n";
  out << "  the serial orders: " << (r.orders.empty() ? "clean" : "broken") << "\n";
  for (const std::string& b : r.orders) out << "    " << EscapedText(b) << "\n";
  for (const bench::SweepRun& run : r.runs) {
    out << "  k = " << run.k << ": " << bench::OutcomeName(run.outcome);
    if (run.order) out << " (the order " << bench::OrderName(*run.order) << ")";
    // Reasons continue the run's own line, while the broken expectations follow on lines beneath
    // it.
    for (const std::string& w : run.why) out << ": " << EscapedText(w);
    out << "\n";
    for (const std::string& b : run.broken) out << "    " << EscapedText(b) << "\n";
  }
  PrintOutcomeCounts(out, r.runs);
}

void PrintOutcomeCounts(std::ostream& out, const std::vector<bench::SweepRun>& runs) {
  std::size_t n[4] = {};
  // The outcome's numeric value is the index, so the enumerators must stay 0 to 3 in the order
  // clean, window, broken, skipped; a new one needs a larger array and its own text.
  for (const bench::SweepRun& run : runs) ++n[static_cast<std::size_t>(run.outcome)];
  out << runs.size() << (runs.size() == 1 ? " run: " : " runs: ") << n[0] << " clean, " << n[1] << " window, "
      << n[2] << " broken, " << n[3] << " skipped\n";
}

}  // namespace quillor::cli
