// The start that `quillor boot` and `quillor run` share: the boot options made out into a
// machine's setup (its drives, the load line, the failures asked for, the message files), the
// shipped example copied to a temporary tree when no root is given; and how the command says
// that a start ended badly.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cli/options.h"
#include "cli/places.h"
#include "cli/status.h"
#include "inspect/boot.h"
#include "show/start_report.h"

namespace quillor::cli {

// The directory of the message files: --message-dir, or the one that came with the program
// (`dataDir`). A UsageError when neither is one.
[[nodiscard]] std::filesystem::path MessageDir(const CommonOptions& o,
                                               const std::optional<std::filesystem::path>& dataDir);

// A start as the boot options describe it, and the temporary copy of the shipped example it
// boots from when no root is given (the copy goes with the object).
struct PreparedBoot {
  inspect::BootSetup setup;
  show::BootContext context;
  std::unique_ptr<TempTree> copy;
};

// The setup of a start; every option that cannot be acted on is a UsageError, before anything
// runs. `loadLineGiven`: the load line is o.loadLine, else the root's CONFIG.SYS gives it.
[[nodiscard]] PreparedBoot PrepareBoot(const CommonOptions& common, const BootOptions& o,
                                       bool loadLineGiven);

// "quillor: the machine trapped: TRAP" on standard error; the status of a trap.
ExitStatus Trapped(const std::string& trap);

// "quillor: QUILLOR$ did not initialize (packet status XXXX)" and `after` on standard error;
// the status of what did not hold.
ExitStatus NotInitialized(uint16_t packetStatus, std::string_view after = {});

}  // namespace quillor::cli
