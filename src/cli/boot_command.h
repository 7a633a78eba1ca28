// `quillor boot`: a start of the simulated machine with the manager, as the boot options
// describe it, shown as the console and a summary, or as one JSON object (docs/cli.md).
#pragma once

#include "cli/options.h"
#include "cli/status.h"

namespace quillor::cli {

// `loadLineGiven`: --load-line was given (an empty one too).
ExitStatus BootCommand(const CommonOptions& common, const BootOptions& o, bool loadLineGiven);

}  // namespace quillor::cli
