// What `quillor run` shows of a played scenario as text (docs/cli.md): each step's result,
// the trace of the calls between the modules, the manager's registry and vectors at the end;
// and the outcome of a sweep. The JSON form is inspect/scenario_json.h.
#pragma once

#include <ostream>

#include "inspect/play.h"
#include "inspect/scenario.h"
#include "inspect/sweep.h"

namespace quillor::cli {

void PrintPlayed(std::ostream& out, const inspect::Scenario& s, const inspect::Played& p);
void PrintSweep(std::ostream& out, const inspect::Scenario& s, const inspect::SweepReport& r);

}  // namespace quillor::cli
