// The trace of a played scenario as a message sequence chart, in the text that mscgen reads
// (`mscgen -T svg` draws it): a lifeline for the manager, each module and each vector, an
// arrow per traced call with its entry and what it returned, each step opened by a
// separator with its result, interrupts marked where they arrive and where their handling
// ends, and the interrupt flag shown by colour and by bands across the lifelines where it
// changes. `quillor run --sequence` writes it (docs/cli.md).
#pragma once

#include <string>

#include "play/play.h"
#include "scenario/scenario.h"

namespace quillor::show {

[[nodiscard]] std::string SequenceChart(const bench::Scenario& s, const bench::Played& p);

}  // namespace quillor::show
