// What `quillor run` shows of a played scenario as text (docs/cli.md): each step's result,
// the trace of the calls between the modules, the manager's registry and vectors at the end;
// and the outcome of a sweep. The JSON form is bench/scenario_json.h.
#pragma once

#include <nlohmann/json.hpp>
#include <ostream>
#include <string>

#include "bench/facts.h"
#include "bench/play.h"
#include "bench/scenario.h"
#include "bench/sweep.h"

namespace quillor::cli {

void PrintPlayed(std::ostream& out, const bench::Scenario& s, const bench::Played& p);

// The facts of the scenario's `expect`: how many were checked, then each that does not hold
// as one line, "FILE:LINE: steps[N]: FACT: expected E, came C". Nothing when none was given.
void PrintFacts(std::ostream& out, const std::string& scenarioFile, const bench::FactsChecked& facts);
// The facts that do not hold as the JSON list of `--json`.
[[nodiscard]] nlohmann::json FactsJson(const bench::FactsChecked& facts);
// "1 of 3 facts does not hold", "2 of 3 facts do not hold".
[[nodiscard]] std::string FactsNotHolding(const bench::FactsChecked& facts);
void PrintSweep(std::ostream& out, const bench::Scenario& s, const bench::SweepReport& r);
// "N runs: C clean, W window, B broken, S skipped".
void PrintOutcomeCounts(std::ostream& out, const std::vector<bench::SweepRun>& runs);

}  // namespace quillor::cli
