/*
 * Turns the boot options into a PreparedBoot and words the two ways a start can fail. PrepareBoot
 * runs its steps in a fixed order over one object: the root first, then the drives, whose first
 * entry is C:, then the load line, which may be read from that entry. Two views are filled side by
 * side: `setup` is what the machine is started with, `context` what the report is told.
 */
#include "cli/boot_setup.h"

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "kernel/services.h"
#include "machine/hex.h"

namespace quillor::cli {

namespace fs = std::filesystem;
using inspect::Drive;

namespace {

constexpr std::string_view kShippedExample = "basic";

Drive DriveOption(const std::string& text) {
  // Tested before the general form, so that `D=` is told about its missing directory and not about
  // its syntax.
  if (text.size() == 2 && text[1] == '=')
    throw UsageError("--drive " + text + ": an empty directory name; give LETTER=DIRECTORY");
  if (text.size() < 3 || text[1] != '=' || !std::isalpha(static_cast<unsigned char>(text[0])))
    throw UsageError("--drive takes LETTER=DIRECTORY, not '" + text + "'");
  // Upper case makes `d=x` and `D=y` the same letter for the duplicate test in AddDrives.
  const char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
  const fs::path dir = text.substr(2);
  std::error_code ec;
  if (!fs::exists(dir, ec)) throw UsageError("--drive " + text + ": no such directory");
  if (!fs::is_directory(dir, ec)) throw UsageError("--drive " + text + ": not a directory");
  return Drive{letter, dir};
}

std::pair<platform::Service, uint32_t> FailOption(const std::string& text) {
  // Without a colon `find` gives npos and the whole text is the name; the call number then stays
  // 1.
  const std::size_t colon = text.find(':');
  const std::string name = text.substr(0, colon);
  const auto service = platform::ServiceNamed(name);
  if (!service) {
    std::string names;
    for (std::size_t i = 0; i < platform::kServiceCount; ++i)
      names +=
          std::string(i ? ", " : "") + platform::ServiceName(static_cast<platform::Service>(i));
    throw UsageError("--fail " + text + ": no service " + name + " (services: " + names + ")");
  }
  uint32_t n = 1;
  if (colon != std::string::npos) {
    const std::string count = text.substr(colon + 1);
    char* end = nullptr;
    const unsigned long v = std::strtoul(count.c_str(), &end, 10);
    // strtoul skips blanks and takes a sign, so `-1` would wrap to a huge number; the digit test
    // on the first character refuses it. The `*end` test refuses `3x`, where the parse stops at
    // the x, and 0 is refused because calls are counted from 1.
    if (count.empty() || *end != '\0' || v == 0 || v > 0xFFFFFFFFul ||
        !std::isdigit(static_cast<unsigned char>(count[0])))
      throw UsageError("--fail " + text +
                       ": the call number must be a number from 1 to 4294967295");
    n = static_cast<uint32_t>(v);
  }
  return {*service, n};
}

// The root's CONFIG.SYS, read as the drive's files are read; one too large to be a
// configuration is refused before anything runs.
std::optional<std::string> ConfigSysOf(const fs::path& root) {
  try {
    return inspect::ReadConfigSys(root);
  } catch (const std::length_error& e) {
    throw UsageError(e.what());
  }
}

// Drive C: of the start: the root given, or a temporary copy of the shipped example, so that
// what the start writes into it (its morvane.log) leaves the shipped tree as it was.
void ChooseRoot(const BootOptions& o, const std::optional<fs::path>& dataDir, PreparedBoot& out) {
  show::BootContext& c = out.context;
  std::error_code ec;
  if (!o.root.empty()) {
    if (!fs::is_directory(o.root, ec)) throw UsageError("--root " + o.root + " is not a directory");
    c.root = o.root;
    return;
  }
  const auto example = dataDir ? ShippedExample(*dataDir, kShippedExample) : std::nullopt;
  if (!example)
    throw UsageError("the shipped example tree is not beside the program; give one with --root");
  // The context keeps the shipped path while AddDrives gives the machine the copy's, so root and
  // copy must both be set before it runs.
  c.root = *example;
  c.copied = true;
  out.copy = std::make_unique<TempTree>("boot");
  fs::copy(*example, out.copy->path(), fs::copy_options::recursive);
}

// The drives of --drive beside C:, each letter once.
void AddDrives(const BootOptions& o, PreparedBoot& out) {
  inspect::BootSetup& setup = out.setup;
  show::BootContext& c = out.context;
  setup.drives.push_back(Drive{'C', out.copy ? out.copy->path() : c.root});
  c.drives.push_back(Drive{'C', c.root});
  for (const std::string& text : o.drives) {
    const Drive d = DriveOption(text);
    // C: is already in the list, so this one loop refuses both `--drive C=x` and a repeated
    // letter.
    for (const Drive& taken : setup.drives)
      if (taken.letter == d.letter)
        throw UsageError("--drive " + text + ": drive " + std::string(1, d.letter) + ": " +
                         (d.letter == 'C' ? "is the root (--root)" : "is given twice"));
    setup.drives.push_back(d);
    c.drives.push_back(d);
  }
}

// The load line: the option's, else the DEVICE= line of the root's CONFIG.SYS, else the
// driver file's name alone.
void ChooseLoadLine(const BootOptions& o, bool loadLineGiven, PreparedBoot& out) {
  show::BootContext& c = out.context;
  // The flag decides, not the text: an empty load line that was given is kept empty.
  if (loadLineGiven) {
    c.loadLine = o.loadLine;
    c.loadLineFrom = "option";
  } else if (const auto configSys = ConfigSysOf(out.setup.drives.front().dir)) {
    const auto line = inspect::DeviceLine(*configSys, kDriverFile);
    c.loadLine = line.value_or(std::string(kDriverFile));
    // A CONFIG.SYS without a line for the driver ends in the same default as no CONFIG.SYS at all.
    c.loadLineFrom = line ? "CONFIG.SYS" : "default";
  } else {
    c.loadLine = kDriverFile;
    c.loadLineFrom = "default";
  }
  // Tested after the choice, so a line from CONFIG.SYS is held to the same bound as the option's;
  // exactly kMaxLoadLine characters still pass.
  if (c.loadLine.size() > inspect::kMaxLoadLine)
    throw UsageError("the load line has " + std::to_string(c.loadLine.size()) +
                     " characters; a segment holds at most " +
                     std::to_string(inspect::kMaxLoadLine));
  out.setup.loadLine = c.loadLine;
}

}  // namespace

fs::path MessageDir(const CommonOptions& o, const std::optional<fs::path>& dataDir) {
  std::error_code ec;
  if (!o.messageDir.empty()) {
    if (!fs::is_directory(o.messageDir, ec))
      throw UsageError("--message-dir " + o.messageDir + " is not a directory");
    return o.messageDir;
  }
  if (!dataDir)
    throw UsageError(
        "no share/quillor directory with the message files beside the program; give one with "
        "--message-dir");
  return *dataDir;
}

PreparedBoot PrepareBoot(const CommonOptions& common, const BootOptions& o, bool loadLineGiven) {
  const std::optional<fs::path> dataDir = ProgramDataDir();
  // Settled before ChooseRoot, so a missing message directory is refused before a temporary tree
  // is made.
  const fs::path messageDir = MessageDir(common, dataDir);
  PreparedBoot out;
  ChooseRoot(o, dataDir, out);
  AddDrives(o, out);
  AddMessageDrive(out.setup, messageDir);
  ChooseLoadLine(o, loadLineGiven, out);
  for (const std::string& text : o.failures) out.context.failures.push_back(FailOption(text));
  out.setup.failures = out.context.failures;
  return out;
}

ExitStatus Trapped(const std::string& trap) {
  std::cerr << "quillor: the machine trapped: " << trap << "\n";
  return ExitStatus::kTrapped;
}

// `after` is put straight behind the closing parenthesis, so a caller brings its own separator.
ExitStatus NotInitialized(uint16_t packetStatus, std::string_view after) {
  std::cerr << "quillor: QUILLOR$ did not initialize (packet status "
            << platform::Hex(packetStatus, 4) << ")" << after << "\n";
  return ExitStatus::kFailed;
}

}  // namespace quillor::cli
