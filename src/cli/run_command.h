// `quillor run SCENARIO.json`: a boot as `quillor boot` makes it, then a scenario of network
// modules played on the machine; the run shown, drawn, compared with an expected run, or its
// interrupt swept over a step (docs/cli.md).
#pragma once

#include "cli/options.h"
#include "cli/status.h"

namespace quillor::cli {

ExitStatus RunCommand(const CommonOptions& common, const RunOptions& o);

}  // namespace quillor::cli
