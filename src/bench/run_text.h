// What `quillor run` shows of a played scenario as text (docs/cli.md): each step's result,
// the trace of the calls between the modules, the manager's registry and vectors at the end;
// and the outcome of a sweep, as text and as JSON. The JSON form of a run is
// bench/scenario_json.h.
#pragma once

#include <ostream>
#include <string>

#include <nlohmann/json.hpp>

#include "bench/play.h"
#include "bench/scenario.h"
#include "bench/sweep.h"

namespace quillor::bench {

void PrintPlayed(std::ostream& out, const Scenario& s, const Played& p);
// Its two last parts alone: "trace:" and the calls, "state:" and the registry and vectors.
void PrintTrace(std::ostream& out, const Played& p);
void PrintState(std::ostream& out, const Played& p);
void PrintSweep(std::ostream& out, const Scenario& s, const SweepReport& r);
// The same, as a text.
[[nodiscard]] std::string PlayedText(const Scenario& s, const Played& p);
[[nodiscard]] std::string SweepText(const Scenario& s, const SweepReport& r);
// {description, step, interrupt, steps, baseline, runs, clean}, each run {k, delivered,
// clean, broken}; `quillor run --sweep --json` puts the scenario's file name beside them.
[[nodiscard]] nlohmann::json SweepJson(const Scenario& s, const SweepReport& r);

}  // namespace quillor::bench
