// The quillor command. `quillor boot` starts a simulated machine, loads the manager as the
// platform loads it at system start, and shows what the system shows: the console, then a
// summary, or with --json everything the start showed and left (docs/cli.md).
// `quillor check FILE` reads one PROTOCOL.INI through the same loader and parser.
// `quillor run SCENARIO.json` boots as boot does and plays a scenario of network modules on
// the machine: each step's result, the calls between the modules, the state at the end; it
// draws the bindings and the calls, and compares a run with the one kept in a file.
#include <CLI/CLI.hpp>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "cli/places.h"
#include "cli/report.h"
#include "cli/run_report.h"
#include "inspect/boot.h"
#include "inspect/check.h"
#include "inspect/expect.h"
#include "inspect/graph.h"
#include "inspect/play.h"
#include "inspect/scenario.h"
#include "inspect/scenario_json.h"
#include "inspect/sequence.h"
#include "inspect/sweep.h"
#include "platform/services.h"

extern char** environ;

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
      throw UsageError("--fail " + text + ": the call number must be a number from 1 to 4294967295");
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

// A start as the boot options describe it: the machine's drives, the load line and the
// failures asked for, and the shipped example copied to a temporary tree when no root is
// given (the copy goes with the object).
struct PreparedBoot {
  BootSetup setup;
  BootContext context;
  std::unique_ptr<quillor::cli::TempTree> copy;
};

PreparedBoot PrepareBoot(const CommonOptions& common, const BootOptions& o, bool loadLineGiven) {
  const std::optional<fs::path> dataDir = quillor::cli::ProgramDataDir();
  const fs::path messageDir = MessageDir(common, dataDir);

  PreparedBoot out;
  BootContext& c = out.context;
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
    out.copy = std::make_unique<quillor::cli::TempTree>("boot");
    fs::copy(*example, out.copy->path(), fs::copy_options::recursive);
  }

  BootSetup& setup = out.setup;
  setup.drives.push_back(Drive{'C', out.copy ? out.copy->path() : c.root});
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
  } else if (const auto configSys = quillor::inspect::ReadConfigSys(setup.drives.front().dir)) {
    const auto line = quillor::inspect::DeviceLine(*configSys, kDriverFile);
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
  return out;
}

int Boot(const CommonOptions& common, const BootOptions& o, bool loadLineGiven) {
  const PreparedBoot prepared = PrepareBoot(common, o, loadLineGiven);
  const BootReport r = quillor::inspect::Boot(prepared.setup);
  return Report(r, prepared.context, common.json);
}

struct RunOptions {
  std::string scenario;
  std::string dot;
  std::string svg;
  std::vector<std::string> sequence;
  std::string expect;
  bool update = false;
  std::optional<std::size_t> sweep;
};

// A program found on PATH as a shell finds it.
std::optional<fs::path> FindProgram(const char* name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  std::size_t at = 0;
  while (at <= dirs.size()) {
    const std::size_t colon = std::min(dirs.find(':', at), dirs.size());
    const fs::path dir = dirs.substr(at, colon - at);
    at = colon + 1;
    if (dir.empty()) continue;
    const fs::path program = dir / name;
    std::error_code ec;
    if (fs::is_regular_file(program, ec) && ::access(program.c_str(), X_OK) == 0) return program;
  }
  return std::nullopt;
}

void WriteText(const std::string& file, const std::string& text, const char* option) {
  std::ofstream f(file, std::ios::binary);
  f << text;
  f.close();
  if (!f) throw UsageError(std::string(option) + " " + file + ": cannot write the file");
}

// A drawing made by a renderer into an SVG file: the source text from a temporary file on
// the renderer's standard input, no shell between. `args` follow the program's name.
void Draw(const fs::path& program, std::vector<std::string> args, const std::string& file,
          const std::string& source, const char* option, const char* what) {
  quillor::cli::TempTree tmp("draw");
  const fs::path input = tmp.path() / "source.txt";
  WriteText(input.string(), source, option);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
  args.insert(args.begin(), program.string());
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  if (spawned != 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0)
    throw UsageError(std::string(option) + " " + file + ": " + program.string() + " could not draw " +
                     what +
                     (spawned == 0 && WIFEXITED(status)
                          ? " (exit status " + std::to_string(WEXITSTATUS(status)) + ")"
                          : std::string()));
}

// What a --sequence file is, by its extension: the chart drawn as SVG, or its mscgen text.
bool SequenceIsSvg(const std::string& file) {
  std::string ext = fs::path(file).extension().string();
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (ext == ".svg") return true;
  if (ext == ".msc") return false;
  throw UsageError("--sequence " + file +
                   ": name an .svg file (the chart drawn by mscgen) or an .msc file (its text)");
}

// The expected run of --expect, read before anything is played. With --update a file that
// is missing or holds no expected run is replaced without a word: none is returned.
std::optional<nlohmann::json> ReadExpected(const RunOptions& o) {
  namespace in = quillor::inspect;
  std::error_code ec;
  if (!fs::is_regular_file(o.expect, ec)) {
    if (o.update && !fs::exists(o.expect, ec)) return std::nullopt;
    throw UsageError("--expect " + o.expect + " is not a file" +
                     (o.update ? std::string() : " (--update writes it from the run)"));
  }
  try {
    return in::ParseExpectedRun(quillor::cli::ReadFile(o.expect));
  } catch (const in::ExpectedError& e) {
    if (o.update) return std::nullopt;
    throw UsageError(o.expect + ": " + e.what() + " (--update writes it from the run)");
  }
}

// --expect: the run compared with the expected one; --update writes the run into the file.
int CompareWithExpected(const CommonOptions& common, const RunOptions& o,
                        const quillor::inspect::Scenario& s, const quillor::inspect::Played& p,
                        const std::optional<nlohmann::json>& expected) {
  namespace in = quillor::inspect;
  const nlohmann::json run = in::ExpectedRun(s, p);
  const std::vector<in::Difference> diffs =
      expected ? in::CompareRuns(s, *expected, run) : std::vector<in::Difference>{};
  if (o.update) WriteText(o.expect, in::ExpectedRunText(run), "--expect");
  const bool equal = expected && diffs.empty();
  if (common.json) {
    nlohmann::json list = nlohmann::json::array();
    for (const in::Difference& d : diffs) list.push_back(in::DifferenceJson(d));
    const nlohmann::json out{{"scenario", o.scenario}, {"expected", o.expect}, {"equal", equal},
                             {"updated", o.update}, {"differences", list}};
    std::cout << out.dump(2) << "\n";
  } else {
    for (const in::Difference& d : diffs) std::cout << in::FormatDifference(o.scenario, d) << "\n";
    if (!o.update) {
      if (equal) std::cout << o.scenario << ": the run is the one " << o.expect << " expects\n";
    } else if (!expected) {
      std::cout << o.expect << ": written\n";
    } else if (equal) {
      std::cout << o.expect << ": written; the run is the one it held\n";
    } else {
      std::cout << o.expect << ": written; it held another run (" << diffs.size()
                << (diffs.size() == 1 ? " difference" : " differences") << " above)\n";
    }
  }
  if (o.update || equal) return kInitialized;
  std::cerr << "quillor: the run of " << o.scenario << " differs from " << o.expect << " ("
            << diffs.size() << (diffs.size() == 1 ? " difference" : " differences") << ")\n";
  return kNotInitialized;
}

int RunScenario(const CommonOptions& common, const RunOptions& o) {
  namespace in = quillor::inspect;
  std::error_code ec;
  if (!fs::is_regular_file(o.scenario, ec)) throw UsageError("run: " + o.scenario + " is not a file");
  in::Scenario s;
  try {
    s = in::ParseScenario(quillor::cli::ReadFile(o.scenario));
  } catch (const in::ScenarioError& e) {
    throw UsageError(o.scenario + ": " + e.what());
  }
  if (o.sweep && (!o.dot.empty() || !o.svg.empty() || !o.sequence.empty()))
    throw UsageError("--sweep draws no graph; give --dot, --svg or --sequence without it");
  if (o.sweep && !o.expect.empty())
    throw UsageError("--sweep keeps no expected run; give --expect without it");
  if (o.update && o.expect.empty())
    throw UsageError("--update writes the file of --expect; give --expect EXPECTED.json with it");
  if (o.sweep) {
    if (*o.sweep >= s.steps.size())
      throw UsageError("--sweep " + std::to_string(*o.sweep) + ": the scenario has steps 0 to " +
                       std::to_string(s.steps.size() - 1));
    if (!s.InterruptDuring(*o.sweep))
      throw UsageError("--sweep " + std::to_string(*o.sweep) + ": no interrupt step of " +
                       o.scenario + " arrives during steps[" + std::to_string(*o.sweep) + "]");
  }
  std::optional<fs::path> dot;
  if (!o.svg.empty()) {
    dot = FindProgram("dot");
    if (!dot)
      throw UsageError("--svg needs Graphviz's dot program, which is not installed (install "
                       "the graphviz package, or write the graph as DOT text with --dot)");
  }
  std::optional<fs::path> mscgen;
  for (const std::string& file : o.sequence) {
    if (!SequenceIsSvg(file) || mscgen) continue;
    mscgen = FindProgram("mscgen");
    if (!mscgen)
      throw UsageError("--sequence " + file + " needs the mscgen program, which is not installed "
                       "(install the mscgen package, or write the chart as mscgen text to an .msc file)");
  }
  std::optional<nlohmann::json> expected;
  if (!o.expect.empty()) expected = ReadExpected(o);

  // The boot of the scenario: its root is named from the scenario's own directory.
  BootOptions boot;
  if (s.root) {
    fs::path root = *s.root;
    if (root.is_relative()) root = fs::path(o.scenario).parent_path() / root;
    boot.root = root.string();
  }
  if (s.loadLine) boot.loadLine = *s.loadLine;
  BootContext context;
  auto play = [&](const in::PlayOptions& options) {
    const PreparedBoot prepared = PrepareBoot(common, boot, s.loadLine.has_value());
    context = prepared.context;
    try {
      return in::Play(s, prepared.setup, options);
    } catch (const std::invalid_argument& e) {
      throw UsageError(e.what());
    }
  };

  if (o.sweep) {
    const in::SweepReport r = in::Sweep(s, *o.sweep, play);
    if (common.json) {
      nlohmann::json runs = nlohmann::json::array();
      for (const in::SweepRun& run : r.runs)
        runs.push_back({{"k", run.k}, {"delivered", run.delivered}, {"clean", run.broken.empty()},
                        {"broken", run.broken}});
      const nlohmann::json out{{"scenario", o.scenario}, {"description", s.description},
                               {"step", r.step}, {"interrupt", r.interrupt}, {"steps", r.steps},
                               {"baseline", r.baseline}, {"runs", runs}, {"clean", r.Clean()}};
      std::cout << out.dump(2) << "\n";
    } else {
      quillor::cli::PrintSweep(std::cout, s, r);
    }
    if (!r.Clean()) {
      std::cerr << "quillor: the sweep of steps[" << r.step << "] broke an invariant\n";
      return kNotInitialized;
    }
    return kInitialized;
  }

  const in::Played p = play({});
  if (p.managerInstalled) {
    const std::string graph = in::BindingGraph(s, p);
    if (!o.dot.empty()) WriteText(o.dot, graph, "--dot");
    if (dot) Draw(*dot, {"-Tsvg", "-o", o.svg}, o.svg, graph, "--svg", "the graph");
    if (!o.sequence.empty()) {
      const std::string chart = in::SequenceChart(s, p);
      for (const std::string& file : o.sequence) {
        if (SequenceIsSvg(file)) {
          Draw(*mscgen, {"-T", "svg", "-o", file, "-i", "-"}, file, chart, "--sequence", "the chart");
        } else {
          WriteText(file, chart, "--sequence");
        }
      }
    }
  }
  if (!o.expect.empty()) return CompareWithExpected(common, o, s, p, expected);
  if (common.json) {
    nlohmann::json out = in::PlayedJson(s, p);
    out["scenario"] = o.scenario;
    out["boot"] = quillor::cli::BootJson(p.boot, context);
    std::cout << out.dump(2) << "\n";
  } else {
    quillor::cli::PrintBoot(std::cout, p.boot, context);
    std::cout << "\n";
    quillor::cli::PrintPlayed(std::cout, s, p);
  }
  if (p.boot.trap || p.trap) {
    std::cerr << "quillor: the machine trapped: " << (p.trap ? *p.trap : *p.boot.trap) << "\n";
    return kTrapped;
  }
  if (!p.managerInstalled) {
    char status[8];
    std::snprintf(status, sizeof status, "%04X", p.boot.driver.status);
    std::cerr << "quillor: QUILLOR$ did not initialize (packet status " << status
              << "); the scenario was not played\n";
    return kNotInitialized;
  }
  for (const in::StepResult& r : p.results)
    if (r.error) {
      std::cerr << "quillor: steps[" << r.step << "] could not be played: " << *r.error << "\n";
      return kNotInitialized;
    }
  return kInitialized;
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
    std::cout << quillor::cli::CheckJson(file, o, r, warningsFail).dump(2) << "\n";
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
  if (argc < 2) throw UsageError("a command is required: boot, check or run (quillor --help)");
  const std::string_view first = argv[1];
  if (!first.starts_with("-") && first != "boot" && first != "check" && first != "run")
    throw UsageError("unknown command '" + std::string(first) +
                     "'; the commands are boot, check and run (quillor --help)");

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

  RunOptions run;
  CLI::App* runCmd = app.add_subcommand(
      "run", "boot as boot does, then play a scenario of network modules (docs/cli.md)");
  runCmd->add_option("SCENARIO", run.scenario, "the scenario, a JSON file")
      ->required()
      ->type_name("FILE");
  runCmd->add_flag("--json", common.json,
                   "print the boot, the results, the trace and the state as one JSON object");
  runCmd->add_option("--dot", run.dot, "write the modules and their bindings as a Graphviz graph")
      ->type_name("FILE");
  runCmd->add_option("--svg", run.svg, "draw that graph into an SVG file with Graphviz's dot")
      ->type_name("FILE");
  runCmd->add_option("--sequence", run.sequence,
                     "draw the trace as a sequence diagram: FILE.svg drawn with mscgen, or "
                     "FILE.msc, the chart's mscgen text (may be repeated)")
      ->type_name("FILE")
      ->allow_extra_args(false);
  runCmd->add_option("--expect", run.expect,
                     "compare the run's results, trace and state with the expected run kept in "
                     "this file, and show each difference (exit 1 when there is one)")
      ->type_name("EXPECTED.json");
  runCmd->add_flag("--update", run.update,
                   "with --expect: write the run into that file, creating or replacing it");
  runCmd->add_option("--sweep", run.sweep,
                     "play the scenario once for every indivisible step k of step STEP, with "
                     "its interrupt arriving before k, and check each run")
      ->type_name("STEP");
  runCmd->add_option("--message-dir", common.messageDir, "host directory of the message files")
      ->type_name("DIR");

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
  if (*runCmd) return RunScenario(common, run);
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
