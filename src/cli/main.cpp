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

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "cli/check_file.h"
#include "cli/outputs.h"
#include "cli/places.h"
#include "cli/report.h"
#include "cli/run_report.h"
#include "cli/signals.h"
#include "cli/standard_output.h"
#include "cli/status.h"
#include "inspect/boot.h"
#include "checker/check.h"
#include "inspect/escape.h"
#include "bench/expect.h"
#include "bench/graph.h"
#include "bench/play.h"
#include "bench/scenario.h"
#include "bench/scenario_json.h"
#include "bench/sequence.h"
#include "bench/sweep.h"
#include "kernel/services.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using quillor::cli::AddMessageDrive;
using quillor::cli::BootContext;
using quillor::cli::ExitStatus;
using quillor::cli::OutputError;
using quillor::cli::UsageError;
using quillor::inspect::BootReport;
using quillor::inspect::BootSetup;
using quillor::inspect::Drive;
using quillor::inspect::EscapedText;
using quillor::inspect::QuotedText;

constexpr std::string_view kDriverFile = "QUILLOR.SYS";
constexpr std::string_view kShippedExample = "basic";
constexpr std::string_view kVersion = "quillor " QUILLOR_VERSION;  // from the project's version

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

Drive DriveOption(const std::string& text) {
  if (text.size() == 2 && text[1] == '=')
    throw UsageError("--drive " + text + ": an empty directory name; give LETTER=DIRECTORY");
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

ExitStatus Report(const BootReport& r, const BootContext& c, bool json) {
  if (json) {
    std::cout << quillor::cli::BootJson(r, c).dump(2) << "\n";
  } else {
    quillor::cli::PrintBoot(std::cout, r, c);
  }
  if (r.trap) {
    std::cerr << "quillor: the machine trapped: " << *r.trap << "\n";
    return ExitStatus::kTrapped;
  }
  if (!r.driver.installed) {
    char status[8];
    std::snprintf(status, sizeof status, "%04X", r.driver.status);
    std::cerr << "quillor: QUILLOR$ did not initialize (packet status " << status << ")\n";
    return ExitStatus::kFailed;
  }
  return ExitStatus::kSuccess;
}

// A start as the boot options describe it: the machine's drives, the load line and the
// failures asked for, and the shipped example copied to a temporary tree when no root is
// given (the copy goes with the object).
struct PreparedBoot {
  BootSetup setup;
  BootContext context;
  std::unique_ptr<quillor::cli::TempTree> copy;
};

// The root's CONFIG.SYS, read as the drive's files are read; one too large to be a
// configuration is refused before anything runs.
std::optional<std::string> ConfigSysOf(const fs::path& root) {
  try {
    return quillor::inspect::ReadConfigSys(root);
  } catch (const std::length_error& e) {
    throw UsageError(e.what());
  }
}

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
  } else if (const auto configSys = ConfigSysOf(setup.drives.front().dir)) {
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

ExitStatus Boot(const CommonOptions& common, const BootOptions& o, bool loadLineGiven) {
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
  std::optional<std::string> sweep;  // as given; read once the scenario's steps are known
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

// A file of our own temporary tree, written whole; a failure is the host's.
void WriteTemporary(const fs::path& file, std::string_view text) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot make " + file.string());
  const bool written = quillor::cli::WriteAll(fd, text);
  const int error = errno;
  if (::close(fd) != 0 || !written)
    throw std::system_error(written ? errno : error, std::generic_category(), "cannot write " + file.string());
}

// A drawing made by a renderer into an SVG file: the source text from a temporary file on
// the renderer's standard input, the drawing on its standard output, which is the temporary
// file beside `file`; no shell between. `args` follow the program's name. The temporary is
// renamed over `file` only when the renderer ended with status 0.
void Draw(const fs::path& program, std::vector<std::string> args, const std::string& file,
          const std::string& source, const char* option, const char* what) {
  quillor::cli::TempTree tmp("draw");
  const fs::path input = tmp.path() / "source.txt";
  WriteTemporary(input, source);
  quillor::cli::OutputFile out(file, std::string(option) + " " + file);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out.fd(), 1);
  posix_spawnattr_t attributes;
  quillor::cli::ChildSignalAttributes(&attributes);
  args.insert(args.begin(), program.string());
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int spawned = 0;
  {
    // Started and known to the signal handler as one.
    const quillor::cli::SignalsHeld held;
    spawned = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
    if (spawned == 0) quillor::cli::SetRendererChild(pid);
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (spawned != 0) out.Fail(program.string() + " could not be started: " + std::strerror(spawned));

  // Waited for without reaping, so that the handler never ends a process id taken since.
  siginfo_t info{};
  while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  int status = 0;
  {
    const quillor::cli::SignalsHeld held;
    quillor::cli::SetRendererChild(0);
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    out.Fail(program.string() + " could not draw " + what +
             (WIFEXITED(status) ? " (exit status " + std::to_string(WEXITSTATUS(status)) + ")"
                                : " (ended by signal " + std::to_string(WTERMSIG(status)) + ", " +
                                      strsignal(WTERMSIG(status)) + ")"));
  out.Commit();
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

// The step that --sweep names, in the user's terms: a number from 0 to the last step.
std::size_t SweepStep(const std::string& text, const quillor::bench::Scenario& s) {
  const std::string given = "--sweep " + EscapedText(text) + ": ";
  const std::size_t n = s.steps.size();
  if (n == 0) throw UsageError(given + "the scenario has no steps, so there is nothing to sweep");
  const std::string range = n == 1 ? "the scenario has one step, 0"
                                   : "the scenario has steps 0 to " + std::to_string(n - 1);
  const auto digits = [](std::string_view t) {
    return !t.empty() && std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (!digits(text)) {
    if (text.size() > 1 && text[0] == '-' && digits(std::string_view(text).substr(1)))
      throw UsageError(given + "a step number cannot be negative; " + range);
    throw UsageError(given + "not a step number; " + range);
  }
  errno = 0;
  const unsigned long long v = std::strtoull(text.c_str(), nullptr, 10);
  if (errno == ERANGE || v >= n) throw UsageError(given + "no such step; " + range);
  return static_cast<std::size_t>(v);
}

// The expected run of --expect, read before anything is played. With --update a file that
// is missing or holds no expected run is replaced without a word: none is returned.
std::optional<nlohmann::json> ReadExpected(const RunOptions& o) {
  namespace in = quillor::bench;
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
    throw UsageError(o.expect + ": " + EscapedText(e.what()) + " (--update writes it from the run)");
  }
}

// --expect: the run compared with the expected one; --update writes the run into the file.
ExitStatus CompareWithExpected(const CommonOptions& common, const RunOptions& o,
                               const quillor::bench::Scenario& s, const quillor::bench::Played& p,
                               const std::optional<nlohmann::json>& expected) {
  namespace in = quillor::bench;
  const nlohmann::json run = in::ExpectedRun(s, p);
  const std::vector<in::Difference> diffs =
      expected ? in::CompareRuns(s, *expected, run) : std::vector<in::Difference>{};
  if (o.update) quillor::cli::WriteWholeFile(o.expect, in::ExpectedRunText(run), "--expect " + o.expect);
  const bool equal = expected && diffs.empty();
  if (common.json) {
    nlohmann::json list = nlohmann::json::array();
    for (const in::Difference& d : diffs) list.push_back(in::DifferenceJson(d));
    const nlohmann::json out{{"scenario", o.scenario}, {"expected", o.expect}, {"equal", equal},
                             {"updated", o.update}, {"differences", list}};
    std::cout << out.dump(2) << "\n";
  } else {
    for (const in::Difference& d : diffs)
      std::cout << EscapedText(in::FormatDifference(o.scenario, d)) << "\n";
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
  if (o.update || equal) return ExitStatus::kSuccess;
  std::cerr << "quillor: the run of " << o.scenario << " differs from " << o.expect << " ("
            << diffs.size() << (diffs.size() == 1 ? " difference" : " differences") << ")\n";
  return ExitStatus::kFailed;
}

// The files a run reads and writes, as the command line names them: no output may be an
// input, nor another output's file.
void RefuseClashingOutputs(const RunOptions& o) {
  using quillor::cli::NamedFile;
  std::vector<NamedFile> inputs{{"the scenario", o.scenario}};
  std::vector<NamedFile> outputs;
  if (!o.expect.empty()) {
    if (o.update) {
      outputs.push_back({"--expect", o.expect, " (written by --update)"});
    } else {
      inputs.push_back({"the expected run of --expect", o.expect});
    }
  }
  if (!o.dot.empty()) outputs.push_back({"--dot", o.dot});
  if (!o.svg.empty()) outputs.push_back({"--svg", o.svg});
  for (const std::string& file : o.sequence) outputs.push_back({"--sequence", file});
  quillor::cli::RefuseClashingOutputs(inputs, outputs);
}

ExitStatus RunScenario(const CommonOptions& common, const RunOptions& o) {
  namespace in = quillor::bench;
  std::error_code ec;
  if (!fs::is_regular_file(o.scenario, ec)) throw UsageError("run: " + o.scenario + " is not a file");
  in::Scenario s;
  try {
    s = in::ParseScenario(quillor::cli::ReadFile(o.scenario));
  } catch (const in::ScenarioError& e) {
    throw UsageError(o.scenario + ": " + EscapedText(e.what()));
  }
  if (o.sweep && (!o.dot.empty() || !o.svg.empty() || !o.sequence.empty()))
    throw UsageError("--sweep draws no graph; give --dot, --svg or --sequence without it");
  if (o.sweep && !o.expect.empty())
    throw UsageError("--sweep keeps no expected run; give --expect without it");
  if (o.update && o.expect.empty())
    throw UsageError("--update writes the file of --expect; give --expect EXPECTED.json with it");
  std::optional<std::size_t> sweep;
  if (o.sweep) {
    sweep = SweepStep(*o.sweep, s);
    if (!s.InterruptDuring(*sweep))
      throw UsageError("--sweep " + std::to_string(*sweep) + ": no interrupt step of " +
                       o.scenario + " arrives during steps[" + std::to_string(*sweep) + "]");
  }
  for (const std::string& file : o.sequence) (void)SequenceIsSvg(file);
  RefuseClashingOutputs(o);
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

  // The boot of the scenario: its root is named from the scenario's own directory, and must
  // be a directory before anything runs.
  BootOptions boot;
  if (s.root) {
    if (s.root->empty()) throw UsageError(o.scenario + ": boot.root: an empty directory name");
    fs::path root = *s.root;
    if (root.is_relative()) root = fs::path(o.scenario).parent_path() / root;
    if (!fs::is_directory(root, ec))
      throw UsageError(o.scenario + ": boot.root: " + QuotedText(*s.root) + " (resolved to " +
                       EscapedText(fs::absolute(root, ec).lexically_normal().string()) +
                       ") is not a directory");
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
      throw UsageError(o.scenario + ": " + EscapedText(e.what()));
    }
  };

  if (sweep) {
    const in::SweepReport r = in::Sweep(s, *sweep, play);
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
      return ExitStatus::kFailed;
    }
    return ExitStatus::kSuccess;
  }

  const in::Played p = play({});
  if (p.managerInstalled) {
    const std::string graph = in::BindingGraph(s, p);
    if (!o.dot.empty()) quillor::cli::WriteWholeFile(o.dot, graph, "--dot " + o.dot);
    if (dot) Draw(*dot, {"-Tsvg"}, o.svg, graph, "--svg", "the graph");
    if (!o.sequence.empty()) {
      const std::string chart = in::SequenceChart(s, p);
      for (const std::string& file : o.sequence) {
        if (SequenceIsSvg(file)) {
          Draw(*mscgen, {"-T", "svg", "-o", "-", "-i", "-"}, file, chart, "--sequence", "the chart");
        } else {
          quillor::cli::WriteWholeFile(file, chart, "--sequence " + file);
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
    return ExitStatus::kTrapped;
  }
  if (!p.managerInstalled) {
    char status[8];
    std::snprintf(status, sizeof status, "%04X", p.boot.driver.status);
    std::cerr << "quillor: QUILLOR$ did not initialize (packet status " << status
              << "); the scenario was not played\n";
    return ExitStatus::kFailed;
  }
  for (const in::StepResult& r : p.results)
    if (r.error) {
      std::cerr << "quillor: " << o.scenario << ": steps[" << r.step
                << "]: could not be played: " << EscapedText(*r.error) << "\n";
      return ExitStatus::kFailed;
    }
  return ExitStatus::kSuccess;
}

struct CheckOptions {
  std::string file;
  std::vector<std::string> noWarn;  // rule lists, each comma-separated
  bool werror = false;
};

ExitStatus Check(const CommonOptions& common, const CheckOptions& options) {
  const std::string& file = options.file;
  quillor::checker::RuleSet silenced;
  for (const std::string& list : options.noWarn) {
    const quillor::checker::RuleList rules = quillor::checker::ParseRuleList(list);
    if (!rules.Ok()) throw UsageError("check: --no-warn: " + rules.error);
    silenced = silenced | rules.rules;
  }
  const quillor::checker::RuleSet enabled = quillor::checker::RuleSet::All().Without(silenced);
  const fs::path messageDir = MessageDir(common, quillor::cli::ProgramDataDir());
  const quillor::cli::CheckRun run = quillor::cli::RunCheck(file, messageDir, enabled);
  const BootReport& r = run.report;
  if (r.trap) {
    std::cerr << "quillor: the machine trapped: " << *r.trap << "\n";
    return ExitStatus::kTrapped;
  }

  const quillor::cli::CheckOutcome& o = run.outcome;
  const bool warningsFail =
      options.werror && quillor::checker::WarningsFail(o.warnings, quillor::checker::RuleSet::All());
  if (common.json) {
    std::cout << quillor::cli::CheckJson(file, o, r, warningsFail).dump(2) << "\n";
  } else {
    // The error and the warnings are the lines a user reads, on standard error, as a
    // compiler gives them.
    quillor::cli::PrintCheck(std::cout, std::cerr, file, o, r);
  }
  if (!o.ok) {
    if (common.json) std::cerr << "quillor: " << EscapedText(file) << " does not load\n";
    return ExitStatus::kFailed;
  }
  if (warningsFail) {
    std::cerr << "quillor: " << EscapedText(file) << ": " << o.warnings.size()
              << (o.warnings.size() == 1 ? " warning" : " warnings")
              << ", treated as errors (--werror)\n";
    return ExitStatus::kFailed;
  }
  return ExitStatus::kSuccess;
}

ExitStatus Run(int argc, char** argv) {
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
  CLI::Option* root = bootCmd->add_option("--root", boot.root,
                                          "host directory that is drive C: (default: the shipped example tree "
                                          "examples/basic, booted from a temporary copy)");
  root->type_name("DIR");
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
  std::vector<CLI::Option*> messageDirs;
  messageDirs.push_back(bootCmd->add_option("--message-dir", common.messageDir,
                                            "host directory of the message files (default: the share/quillor "
                                            "directory that came with the program)"));
  messageDirs.back()->type_name("DIR");
  bootCmd->add_flag("--json", common.json, "print everything the start showed as one JSON object");

  CheckOptions check;
  CLI::App* checkCmd =
      app.add_subcommand("check", "read one PROTOCOL.INI through the manager's loader and parser");
  checkCmd->add_option("FILE", check.file, "the PROTOCOL.INI to check")->required();
  std::string ruleNames;
  for (const auto& rule : quillor::checker::Rules())
    ruleNames += (ruleNames.empty() ? "" : ", ") + std::string(rule.name);
  checkCmd
      ->add_option("--no-warn", check.noWarn,
                   "silence the warnings of these rules (comma-separated; all: every rule): " +
                       ruleNames)
      ->type_name("RULE[,RULE...]")
      ->allow_extra_args(false);
  checkCmd->add_flag("--werror", check.werror, "fail the check (exit 1) when it gives a warning");
  messageDirs.push_back(
      checkCmd->add_option("--message-dir", common.messageDir, "host directory of the message files"));
  messageDirs.back()->type_name("DIR");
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
  messageDirs.push_back(
      runCmd->add_option("--message-dir", common.messageDir, "host directory of the message files"));
  messageDirs.back()->type_name("DIR");

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e) == 0 ? ExitStatus::kSuccess : ExitStatus::kUsage;
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e) == 0 ? ExitStatus::kSuccess : ExitStatus::kUsage;
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e) == 0 ? ExitStatus::kSuccess : ExitStatus::kUsage;
  } catch (const CLI::ParseError& e) {
    throw UsageError(e.what());
  }
  // An empty directory name names no directory: it is not taken for the default.
  if (root->count() > 0 && boot.root.empty())
    throw UsageError("--root: an empty directory name; name the directory that is drive C:, or "
                     "leave --root out to boot the shipped example");
  for (const CLI::Option* option : messageDirs)
    if (option->count() > 0 && common.messageDir.empty())
      throw UsageError("--message-dir: an empty directory name; name the directory of the message "
                       "files, or leave --message-dir out for the ones that came with the program");
  if (*bootCmd) return Boot(common, boot, loadLine->count() > 0);
  if (*runCmd) return RunScenario(common, run);
  return Check(common, check);
}

// The command with every error it ends on said in one line on standard error.
ExitStatus RunAndReport(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const UsageError& e) {
    std::cerr << "quillor: " << e.what() << "\n";
    return ExitStatus::kUsage;
  } catch (const OutputError& e) {
    std::cerr << "quillor: " << e.what() << "\n";
    return ExitStatus::kOutputFailed;
  } catch (const std::exception& e) {
    std::cerr << "quillor: " << e.what() << "\n";
    return ExitStatus::kInternal;
  } catch (...) {
    std::cerr << "quillor: an error of unknown kind\n";
    return ExitStatus::kInternal;
  }
}

}  // namespace

int main(int argc, char** argv) {
  quillor::cli::InstallSignalCleanup();
  // Standard output checked as every output is; at the end, what could not be written is
  // said, and ends the program with a status of its own.
  static quillor::cli::CheckedOutput out(STDOUT_FILENO);
  std::streambuf* const original = std::cout.rdbuf(&out);
  ExitStatus status = RunAndReport(argc, argv);
  std::cout.flush();
  if (out.error() != 0) {
    std::cerr << "quillor: cannot write standard output: " << std::strerror(out.error()) << "\n";
    status = ExitStatus::kOutputFailed;
  }
  std::cout.rdbuf(original);
  return quillor::cli::Code(status);
}
