// `quillor kinds --modules LIB.so...`: the kinds the module libraries give, with what each
// says it is and its config (docs/cli.md).
#pragma once

#include <string>
#include <vector>

#include "cli/options.h"
#include "cli/status.h"

namespace quillor::cli {

[[nodiscard]] ExitStatus KindsCommand(const CommonOptions& common, const std::vector<std::string>& libraries);

}  // namespace quillor::cli
