// `quillor check FILE`: one PROTOCOL.INI read through the manager's loader and parser, its
// error and warnings said as a compiler says them, or the outcome as one JSON object.
#pragma once

#include "cli/options.h"
#include "cli/status.h"

namespace quillor::cli {

ExitStatus CheckCommand(const CommonOptions& common, const CheckOptions& options);

}  // namespace quillor::cli
