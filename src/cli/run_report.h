// What `quillor run` shows of a played scenario as text (docs/cli.md): each step's result,
// the trace of the calls between the modules, the manager's registry and vectors at the end;
// and the outcome of a sweep. The JSON form is bench/scenario_json.h.
#pragma once

#include <ostream>

#include "bench/play.h"
#include "bench/scenario.h"
#include "bench/sweep.h"

namespace quillor::cli {

void PrintPlayed(std::ostream& out, const bench::Scenario& s, const bench::Played& p);
void PrintSweep(std::ostream& out, const bench::Scenario& s, const bench::SweepReport& r);

}  // namespace quillor::cli
