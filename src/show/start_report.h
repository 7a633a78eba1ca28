// What the quillor command shows of a start: the JSON object of `boot --json` and
// `check --json` (docs/cli.md), the short summary behind the console text, and the
// outcome of a check.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "checker/check.h"
#include "inspect/boot.h"

namespace quillor::show {

// How the start was set up, as the command line and the tree gave it.
struct BootContext {
  std::filesystem::path root;        // the tree given or shipped (not its temporary copy)
  bool copied = false;               // booted from a temporary copy of the shipped example
  std::vector<inspect::Drive> drives;  // as given; C: the root
  std::string loadLine;
  std::string loadLineFrom;  // "option", "CONFIG.SYS" or "default"
  std::vector<std::pair<platform::Service, uint32_t>> failures;
};

// What a packet status of the driver's initialization means: "done", "failed
// initialization", "command not recognized" or "unexpected".
[[nodiscard]] std::string PacketStatusMeaning(uint16_t status);

[[nodiscard]] nlohmann::json ImageJson(const std::optional<inspect::ImageSnapshot>& image);
[[nodiscard]] nlohmann::json BootJson(const inspect::BootReport& r, const BootContext& c);

// The console text as the machine showed it, then the summary.
void PrintBoot(std::ostream& out, const inspect::BootReport& r, const BootContext& c);

// The file the loader opened (or tried to), as the platform named it.
[[nodiscard]] std::optional<std::string> ConfigFileOpened(const inspect::BootReport& r);

// What a check of one PROTOCOL.INI found.
struct CheckOutcome {
  bool ok = false;
  uint16_t number = 0;  // the message number of the error
  std::string text;     // the message text, without its line end
  std::optional<inspect::TextPosition> at;
  std::string keyword;  // the keyword named in the error, empty when none
  // What the parser accepted without a word, as far as it read; empty when no parse ran.
  std::vector<checker::Warning> warnings;
};
// The outcome of a check, with the warnings of the rules in `enabled`.
[[nodiscard]] CheckOutcome CheckOutcomeOf(const inspect::BootReport& r, std::string_view fileText,
                                          const checker::RuleSet& enabled);

// `ok` is whether the check passes (exit 0): the file loads and, when warningsFail, no
// warning fails it; `loads` is the first of the two alone.
[[nodiscard]] nlohmann::json CheckJson(const std::string& file, const CheckOutcome& o,
                                       const inspect::BootReport& r, bool warningsFail);
// "FILE:LINE:COLUMN: KVDnnnnE: text (keyword NAME)" for an error, on `errors`; each warning
// as "FILE:LINE:COLUMN: warning: text [rule]", in file order, on `errors` too; the image
// summary on `out` when the file loads.
void PrintCheck(std::ostream& out, std::ostream& errors, const std::string& file,
                const CheckOutcome& o, const inspect::BootReport& r);

}  // namespace quillor::show
