// `quillor bind [--root DIR | PROTOCOL.INI]`: what a configuration turns into before it is
// booted: its sections' stand-in modules registered on the manager and BindAndStart sent,
// the bindings, vectors and failures the manager made of them (docs/cli.md).
#pragma once

#include <map>
#include <string>
#include <vector>

#include "cli/options.h"
#include "cli/status.h"

namespace quillor::cli {

ExitStatus BindCommand(const CommonOptions& common, const BindOptions& o);

// The levels of --level NAME=N, by name; a UsageError for one that is not NAME=N with N
// from 0 to 255, or a name given twice.
[[nodiscard]] std::map<std::string, uint8_t> LevelOptions(const std::vector<std::string>& given);

}  // namespace quillor::cli
