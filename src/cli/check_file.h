// The work of `quillor check FILE`, apart from the command line, so that the benchmarks can
// run it as the command does: FILE read as far as the loader can read it, that text alone on
// a boot drive of its own as PROTOCOL.INI, the manager started on it, and the outcome.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "checker/check.h"
#include "inspect/boot.h"
#include "show/start_report.h"

namespace quillor::cli {

// The most of a file the loader ever reads: the text half of its arena, then one chunk more,
// whose first byte makes the file too large. A longer file gives the loader exactly the reads
// this prefix gives, so the start, its messages and where the parse stopped are the same.
[[nodiscard]] uint32_t CheckReadLimit();

// FILE as the check reads it: opened without waiting (O_NONBLOCK, so a FIFO or a device does
// not block the open), refused unless it is a regular file, then read to its end or to the
// limit, whatever size the system gives for it (files of /proc give 0). A FILE that is no
// regular file, or cannot be opened, is a UsageError naming it; a read that fails is an
// error of the host (std::system_error). The bytes read, at most CheckReadLimit().
[[nodiscard]] std::string ReadCheckText(const std::filesystem::path& file);

struct CheckRun {
  inspect::BootReport report;
  show::CheckOutcome outcome;
};

// The check of `file`, with the message files of `messageDir` and the warnings of the rules
// in `enabled`. The temporary boot drive (quillor-check.*) is removed before it returns.
[[nodiscard]] CheckRun RunCheck(const std::filesystem::path& file, const std::filesystem::path& messageDir,
                                const checker::RuleSet& enabled);

}  // namespace quillor::cli
