// What `quillor run` shows of a played scenario as text (docs/cli.md): each step's result,
// the trace of the calls between the modules, the manager's registry and vectors at the end;
// and the outcome of a sweep, as text and as JSON. The JSON form of a run is
// bench/scenario_json.h.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "judge/fact_check.h"
#include "judge/sweep.h"
#include "play/play.h"
#include "scenario/scenario.h"

namespace quillor::show {

struct BootContext;  // show/start_report.h

void PrintPlayed(std::ostream& out, const bench::Scenario& s, const bench::Played& p);
// Its parts alone: "trace:" and the calls; "contract:" and the module contract's warnings
// (nothing when the run was not verified); "state:" and the registry and vectors.
void PrintTrace(std::ostream& out, const bench::Played& p);
void PrintContract(std::ostream& out, const bench::Played& p);
void PrintState(std::ostream& out, const bench::Played& p);

// The facts of the scenario's `expect`: how many were checked, then each that does not hold
// as one line, "FILE:LINE: steps[N]: FACT: expected E, came C". Nothing when none was given.
void PrintFacts(std::ostream& out, const std::string& scenarioFile, const bench::FactsChecked& facts);
// The facts that do not hold as the JSON list of `--json`.
[[nodiscard]] nlohmann::json FactsJson(const bench::FactsChecked& facts);
// "1 of 3 facts does not hold", "2 of 3 facts do not hold".
[[nodiscard]] std::string FactsNotHolding(const bench::FactsChecked& facts);

// The object of `quillor run --json`: the run's JSON (play/run_json.h) with the scenario's file
// name, the boot's report and the facts; with `states`, each result with the state after its
// step. Written as it is made (bench::WritePlayedJson), without a line end after it.
void WriteRunReportJson(std::ostream& out, const bench::Scenario& s, const bench::Played& p,
                        const std::string& scenarioFile, const BootContext& context,
                        const bench::FactsChecked& facts, bool states);

void PrintSweep(std::ostream& out, const bench::Scenario& s, const bench::SweepReport& r);
// "N runs: C clean, W window, B broken, S skipped".
void PrintOutcomeCounts(std::ostream& out, const std::vector<bench::SweepRun>& runs);
// A run of a sweep or an exploration as --json gives it: its k, its outcome and why.
[[nodiscard]] nlohmann::json SweepRunJson(const bench::SweepRun& run);
// The same, as a text.
[[nodiscard]] std::string PlayedText(const bench::Scenario& s, const bench::Played& p);
[[nodiscard]] std::string SweepText(const bench::Scenario& s, const bench::SweepReport& r);
// {description, step, interrupt, steps, baseline, orders, runs, clean}, each run as
// SweepRunJson gives it; `quillor run --sweep --json` puts the scenario's file name beside them.
[[nodiscard]] nlohmann::json SweepJson(const bench::Scenario& s, const bench::SweepReport& r);

}  // namespace quillor::show
