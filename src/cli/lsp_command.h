// `quillor lsp`: the language server of PROTOCOL.INI on standard input and output
// (lsp/server.h, docs/cli.md), each document read as `check` and `bind` read a file.
#pragma once

#include "cli/options.h"
#include "cli/status.h"
#include "lsp/document.h"

#include <filesystem>

namespace quillor::cli {

// The status the protocol gives: 0 when `exit` came after `shutdown`, 1 when not (or the
// input ended first); 4 when standard output could not be written.
ExitStatus LspCommand(const CommonOptions& common, const LspOptions& o, const std::string& version);

// A text read as `bind` reads one, in the server's terms: its error, warnings, image, plan
// and outcome.
[[nodiscard]] lsp::Reading ReadForServer(std::string_view text, const std::filesystem::path& messageDir,
                                         const binding::BindInputs& inputs);

}  // namespace quillor::cli
