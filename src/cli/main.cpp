// The quillor command. `quillor boot` starts a simulated machine, loads the manager as the
// platform loads it at system start, and shows what the system shows: the console, then a
// summary, or with --json everything the start showed and left (docs/cli.md).
// `quillor check FILE` reads one PROTOCOL.INI through the same loader and parser.
#include <CLI/CLI.hpp>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "cli/places.h"
#include "cli/report.h"
#include "inspect/boot.h"
#include "inspect/check.h"
#include "platform/services.h"

namespace {

namespace fs = std::filesystem;
using quillor::cli::BootContext;
using quillor::inspect::BootReport;
using quillor::inspect::BootSetup;
using quillor::inspect::Drive;

constexpr int kInitialized = 0;
constexpr int kNotInitialized = 1;
constexpr int kUsage = 2;
constexpr int kTrapped = 3;

constexpr std::string_view kDriverFile = "QUILLOR.SYS";
constexpr std::string_view kShippedExample = "basic";
constexpr std::string_view kVersion = "quillor " QUILLOR_VERSION;  // from the project's version

// A command line the program cannot act on: one line on standard error, exit 2.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct CommonOptions {
  std::string messageDir;
  bool json = false;
};

struct BootOptions {
  std::string root;
  std::vector<std::string> drives;
  std::string loadLine;
  std::vector<std::string> failures;
};

// The directory of the message files: --message-dir, or the one that came with the program.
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

// The message files lie on a drive of their own, as on the system's boot drive: the last
// letter no other drive takes. DosGetMessage looks there first, then in C:\.
void AddMessageDrive(BootSetup& setup, const fs::path& messageDir) {
  std::set<char> taken;
  for (const Drive& d : setup.drives) taken.insert(d.letter);
  for (char letter = 'Z'; letter >= 'A'; --letter) {
    if (taken.count(letter)) continue;
    setup.drives.push_back(Drive{letter, messageDir});
    setup.messagePath = {std::string(1, letter) + ":\\", "C:\\"};
    return;
  }
  throw UsageError("every drive letter is taken; none is left for the message files");
}

Drive DriveOption(const std::string& text) {
  if (text.size() < 3 || text[1] != '=' || !std::isalpha(static_cast<unsigned char>(text[0])))
    throw UsageError("--drive takes LETTER=DIRECTORY, not '" + text + "'");
  const char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
  const fs::path dir = text.substr(2);
  std::error_code ec;
  if (!fs::exists(dir, ec)) throw UsageError("--drive " + text + ": no such directory");
  if (!fs::is_directory(dir, ec)) throw UsageError("--drive " + text + ": not a directory");
  return Drive{letter, dir};
}

std::pair<quillor::platform::Service, uint32_t> FailOption(const std::string& text) {
  const std::size_t colon = text.find(':');
  const std::string name = text.substr(0, colon);
  const auto service = quillor::platform::ServiceNamed(name);
  if (!service) {
    std::string names;
    for (std::size_t i = 0; i < quillor::platform::kServiceCount; ++i)
      names += std::string(i ? ", " : "") +
               quillor::platform::ServiceName(static_cast<quillor::platform::Service>(i));
    throw UsageError("--fail " + text + ": no service " + name + " (services: " + names + ")");
  }
  uint32_t n = 1;
  if (colon != std::string::npos) {
    const std::string count = text.substr(colon + 1);
    char* end = nullptr;
    const unsigned long v = std::strtoul(count.c_str(), &end, 10);
    if (count.empty() || *end != '\0' || v == 0 || v > 0xFFFFFFFFul ||
        !std::isdigit(static_cast<unsigned char>(count[0])))
      throw UsageError("--fail " + text + ": the call number must be 1 or more");
    n = static_cast<uint32_t>(v);
  }
  return {*service, n};
}

int Report(const BootReport& r, const BootContext& c, bool json) {
  if (json) {
    std::cout << quillor::cli::BootJson(r, c).dump(2) << "\n";
  } else {
    quillor::cli::PrintBoot(std::cout, r, c);
  }
  if (r.trap) {
    std::cerr << "quillor: the machine trapped: " << *r.trap << "\n";
    return kTrapped;
  }
  if (!r.driver.installed) {
    char status[8];
    std::snprintf(status, sizeof status, "%04X", r.driver.status);
    std::cerr << "quillor: QUILLOR$ did not initialize (packet status " << status << ")\n";
    return kNotInitialized;
  }
  return kInitialized;
}

int Boot(const CommonOptions& common, const BootOptions& o, bool loadLineGiven) {
  const std::optional<fs::path> dataDir = quillor::cli::ProgramDataDir();
  const fs::path messageDir = MessageDir(common, dataDir);

  BootContext c;
  std::optional<quillor::cli::TempTree> copy;
  std::error_code ec;
  if (!o.root.empty()) {
    if (!fs::is_directory(o.root, ec)) throw UsageError("--root " + o.root + " is not a directory");
    c.root = o.root;
  } else {
    // The shipped example is booted from a copy, so that what the start writes into it
    // (its morvane.log) leaves the shipped tree as it was.
    const auto example = dataDir ? quillor::cli::ShippedExample(*dataDir, kShippedExample)
                                 : std::nullopt;
    if (!example)
      throw UsageError("the shipped example tree is not beside the program; give one with --root");
    c.root = *example;
    c.copied = true;
    copy.emplace("boot");
    fs::copy(*example, copy->path(), fs::copy_options::recursive);
  }

  BootSetup setup;
  setup.drives.push_back(Drive{'C', copy ? copy->path() : c.root});
  c.drives.push_back(Drive{'C', c.root});
  for (const std::string& text : o.drives) {
    const Drive d = DriveOption(text);
    for (const Drive& taken : setup.drives)
      if (taken.letter == d.letter)
        throw UsageError("--drive " + text + ": drive " + std::string(1, d.letter) + ": " +
                         (d.letter == 'C' ? "is the root (--root)" : "is given twice"));
    setup.drives.push_back(d);
    c.drives.push_back(d);
  }
  AddMessageDrive(setup, messageDir);

  if (loadLineGiven) {
    c.loadLine = o.loadLine;
    c.loadLineFrom = "option";
  } else if (const auto configSys = quillor::cli::EntryNamed(setup.drives.front().dir, "CONFIG.SYS");
             configSys && fs::is_regular_file(*configSys, ec)) {
    const auto line = quillor::inspect::DeviceLine(quillor::cli::ReadFile(*configSys), kDriverFile);
    c.loadLine = line.value_or(std::string(kDriverFile));
    c.loadLineFrom = line ? "CONFIG.SYS" : "default";
  } else {
    c.loadLine = kDriverFile;
    c.loadLineFrom = "default";
  }
  if (c.loadLine.size() > quillor::inspect::kMaxLoadLine)
    throw UsageError("the load line has " + std::to_string(c.loadLine.size()) +
                     " characters; a segment holds at most " +
                     std::to_string(quillor::inspect::kMaxLoadLine));
  setup.loadLine = c.loadLine;
  for (const std::string& text : o.failures) c.failures.push_back(FailOption(text));
  setup.failures = c.failures;

  const BootReport r = quillor::inspect::Boot(setup);
  return Report(r, c, common.json);
}

struct CheckOptions {
  std::string file;
  std::vector<std::string> noWarn;  // rule lists, each comma-separated
  bool werror = false;
};

int Check(const CommonOptions& common, const CheckOptions& options) {
  const std::string& file = options.file;
  quillor::inspect::RuleSet silenced;
  for (const std::string& list : options.noWarn) {
    const quillor::inspect::RuleList rules = quillor::inspect::ParseRuleList(list);
    if (!rules.Ok()) throw UsageError("check: --no-warn: " + rules.error);
    silenced = silenced | rules.rules;
  }
  const quillor::inspect::RuleSet enabled = quillor::inspect::RuleSet::All().Without(silenced);
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) throw UsageError("check: " + file + " is not a file");
  const fs::path messageDir = MessageDir(common, quillor::cli::ProgramDataDir());
  const std::string text = quillor::cli::ReadFile(file);

  // The file alone on a boot drive of its own, where the load line's directory finds it.
  quillor::cli::TempTree tree("check");
  fs::copy_file(file, tree.path() / "PROTOCOL.INI");
  BootSetup setup;
  setup.drives.push_back(Drive{'C', tree.path()});
  AddMessageDrive(setup, messageDir);
  setup.loadLine = std::string(kDriverFile) + " /I:C:\\";
  const BootReport r = quillor::inspect::Boot(setup);
  if (r.trap) {
    std::cerr << "quillor: the machine trapped: " << *r.trap << "\n";
    return kTrapped;
  }

  const quillor::cli::CheckOutcome o = quillor::cli::CheckOutcomeOf(r, text, enabled);
  const bool warningsFail =
      options.werror && quillor::inspect::WarningsFail(o.warnings, quillor::inspect::RuleSet::All());
  if (common.json) {
    std::cout << quillor::cli::CheckJson(file, o, r).dump(2) << "\n";
  } else {
    // The error and the warnings are the lines a user reads, on standard error, as a
    // compiler gives them.
    quillor::cli::PrintCheck(std::cout, std::cerr, file, o, r);
  }
  if (!o.ok) {
    if (common.json) std::cerr << "quillor: " << file << " does not load\n";
    return kNotInitialized;
  }
  if (warningsFail) {
    std::cerr << "quillor: " << file << ": " << o.warnings.size()
              << (o.warnings.size() == 1 ? " warning" : " warnings")
              << ", treated as errors (--werror)\n";
    return kNotInitialized;
  }
  return kInitialized;
}

int Run(int argc, char** argv) {
  // A first word that names no command is said to be unknown, not "required".
  if (argc < 2) throw UsageError("a command is required: boot or check (quillor --help)");
  const std::string_view first = argv[1];
  if (!first.starts_with("-") && first != "boot" && first != "check")
    throw UsageError("unknown command '" + std::string(first) +
                     "'; the commands are boot and check (quillor --help)");

  CLI::App app{"quillor: the QUILLOR$ configuration and binding manager on a simulated OS/2 "
               "1.x machine"};
  app.set_version_flag("--version", std::string(kVersion));
  app.require_subcommand(1);

  CommonOptions common;
  BootOptions boot;
  CLI::App* bootCmd = app.add_subcommand(
      "boot", "start the simulated machine and load the manager as the system does at start");
  bootCmd->add_option("--root", boot.root,
                      "host directory that is drive C: (default: the shipped example tree "
                      "examples/basic, booted from a temporary copy)")
      ->type_name("DIR");
  bootCmd->add_option("--drive", boot.drives, "map another drive letter to a host directory")
      ->type_name("X=DIR")
      ->allow_extra_args(false);
  CLI::Option* loadLine = bootCmd->add_option(
      "--load-line", boot.loadLine,
      "the driver's load line (default: the DEVICE= line for QUILLOR.SYS in the root's "
      "CONFIG.SYS, else QUILLOR.SYS)");
  loadLine->type_name("TEXT");
  bootCmd->add_option("--fail", boot.failures,
                      "make the N-th call (default 1) of a platform service fail (SERVICE[:N], "
                      "e.g. DosOpen, DosRead:3, AllocPhys, PhysToVirt)")
      ->type_name("SERVICE[:N]")
      ->allow_extra_args(false);
  bootCmd->add_option("--message-dir", common.messageDir,
                      "host directory of the message files (default: the share/quillor "
                      "directory that came with the program)")
      ->type_name("DIR");
  bootCmd->add_flag("--json", common.json, "print everything the start showed as one JSON object");

  CheckOptions check;
  CLI::App* checkCmd =
      app.add_subcommand("check", "read one PROTOCOL.INI through the manager's loader and parser");
  checkCmd->add_option("FILE", check.file, "the PROTOCOL.INI to check")->required();
  std::string ruleNames;
  for (const auto& rule : quillor::inspect::Rules())
    ruleNames += (ruleNames.empty() ? "" : ", ") + std::string(rule.name);
  checkCmd
      ->add_option("--no-warn", check.noWarn,
                   "silence the warnings of these rules (comma-separated; all: every rule): " +
                       ruleNames)
      ->type_name("RULE[,RULE...]")
      ->allow_extra_args(false);
  checkCmd->add_flag("--werror", check.werror, "fail the check (exit 1) when it gives a warning");
  checkCmd->add_option("--message-dir", common.messageDir, "host directory of the message files")
      ->type_name("DIR");
  checkCmd->add_flag("--json", common.json, "print the outcome as one JSON object");

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    throw UsageError(e.what());
  }
  if (*bootCmd) return Boot(common, boot, loadLine->count() > 0);
  return Check(common, check);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const UsageError& e) {
    std::cerr << "quillor: " << e.what() << "\n";
    return kUsage;
  } catch (const std::exception& e) {
    std::cerr << "quillor: " << e.what() << "\n";
    return kUsage;
  }
}
