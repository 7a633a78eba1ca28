#include "cli/run_command.h"

#include <algorithm>
#include <chrono>
#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "bench/module_libraries.h"
#include "cli/boot_setup.h"
#include "cli/draw.h"
#include "cli/expected_run.h"
#include "cli/explore_command.h"
#include "cli/html_pages.h"
#include "cli/outputs.h"
#include "cli/places.h"
#include "cli/supervise.h"
#include "judge/fact_check.h"
#include "machine/machine.h"
#include "judge/sweep.h"
#include "play/play.h"
#include "play/verifier.h"
#include "scenario/scenario.h"
#include "show/escape.h"
#include "show/explore_report.h"
#include "show/graph.h"
#include "show/run_text.h"
#include "show/sequence.h"
#include "show/start_report.h"

namespace quillor::cli {

namespace fs = std::filesystem;
using show::EscapedText;
using bench::Played;
using show::QuotedText;
using bench::Scenario;

namespace {

// What the checks before the run found: the rules the verifier watches (none: it is off),
// the step to sweep, the renderers the drawings need and the expected run of --expect.
struct RunPlan {
  std::optional<bench::ContractRuleSet> verify;
  uint64_t maxSteps = bench::kDefaultMaxSteps;
  Supervision supervision;
  std::optional<std::size_t> sweep;
  std::optional<fs::path> dot;
  std::optional<fs::path> mscgen;
  std::optional<bench::ExpectedFile> expected;
};

Scenario ReadScenario(const RunOptions& o) {
  std::error_code ec;
  if (!fs::is_regular_file(o.scenario, ec))
    throw UsageError("run: " + o.scenario + " is not a file");
  try {
    return bench::ParseScenario(ReadFile(o.scenario));
  } catch (const bench::ScenarioError& e) {
    throw UsageError(o.scenario + ": " + EscapedText(e.what()));
  }
}

// Options that do not go together.
void RefuseOptionClashes(const CommonOptions& common, const RunOptions& o) {
  if (o.states && !common.json)
    throw UsageError("--states adds the state after each step to the JSON of --json; give --json with it");
  if (o.states && o.sweep) throw UsageError("--sweep shows no steps' states; give --states without it");
  if (o.states && !o.expect.empty())
    throw UsageError("--expect keeps no steps' states; give --states without it");
  if (o.sweep && (!o.dot.empty() || !o.svg.empty() || !o.sequence.empty()))
    throw UsageError("--sweep draws no graph; give --dot, --svg or --sequence without it");
  if (o.explore && (o.sweep || o.states || !o.expect.empty() || !o.dot.empty() || !o.svg.empty() || !o.sequence.empty()))
    throw UsageError("--explore plays runs of its own; give --sweep, --states, --expect and the drawings without it");
  if (!o.explore && !o.sweep && (o.maxRuns || o.jobs || o.shard))
    throw UsageError(std::string(o.maxRuns ? "--max-runs" : o.jobs ? "-j" : "--shard") +
                     " is for --explore and --sweep; give one of them with it");
  if (o.sweep && !o.expect.empty())
    throw UsageError("--sweep keeps no expected run; give --expect without it");
  if (o.update && o.expect.empty())
    throw UsageError("--update writes the file of --expect; give --expect EXPECTED.json with it");
  if (o.noVerify && (o.werror || !o.noWarn.empty()))
    throw UsageError(std::string(o.werror ? "--werror" : "--no-warn") +
                     " is for the verifier, which --no-verify turns off; give one or the other");
}

// Every rule of the module contract but those of the --no-warn lists; none with --no-verify.
std::optional<bench::ContractRuleSet> VerifiedRules(const RunOptions& o) {
  if (o.noVerify) return std::nullopt;
  bench::ContractRuleSet silenced;
  for (const std::string& list : o.noWarn) {
    const bench::ContractRuleList rules = bench::ParseContractRuleList(list);
    if (!rules.Ok()) throw UsageError("run: --no-warn: " + EscapedText(rules.error));
    silenced = silenced | rules.rules;
  }
  return bench::ContractRuleSet::All().Without(silenced);
}

// A positive count of --max-steps or --timeout, in the user's terms.
uint64_t PositiveCount(const std::string& option, const std::string& text, const char* what, uint64_t most) {
  const std::string given = option + " " + EscapedText(text) + ": ";
  if (text.size() > 1 && text[0] == '-' && text.find_first_not_of("0123456789", 1) == std::string::npos)
    throw UsageError(given + "cannot be negative; give " + what + " from 1 up");
  if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string::npos)
    throw UsageError(given + "not a number; give " + what + " from 1 up");
  const uint64_t n = std::stoull(text);
  if (n == 0) throw UsageError(given + "give " + what + " from 1 up");
  if (n > most) throw UsageError(given + "more than " + std::to_string(most) + "; give fewer");
  return n;
}

// The step that --sweep names, in the user's terms: a number from 0 to the last step.
std::size_t SweepStep(const std::string& text, const Scenario& s) {
  const std::string given = "--sweep " + EscapedText(text) + ": ";
  const std::size_t n = s.steps.size();
  if (n == 0) throw UsageError(given + "the scenario has no steps, so there is nothing to sweep");
  const std::string range = n == 1 ? "the scenario has one step, 0"
                                   : "the scenario has steps 0 to " + std::to_string(n - 1);
  const auto digits = [](std::string_view t) {
    return !t.empty() &&
           std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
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

// The swept step of --sweep, one that an interrupt step arrives during.
std::size_t SweptStep(const RunOptions& o, const Scenario& s) {
  const std::size_t step = SweepStep(*o.sweep, s);
  if (!s.InterruptDuring(step))
    throw UsageError("--sweep " + std::to_string(step) + ": no interrupt step of " + o.scenario +
                     " arrives during steps[" + std::to_string(step) + "]");
  return step;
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

// A module library the scenario names, from the scenario file's own directory.
std::string ScenarioLibrary(const RunOptions& o, const std::string& file) {
  const fs::path p = file;
  return (p.is_relative() ? fs::path(o.scenario).parent_path() / p : p).string();
}

// The files a run reads and writes, as the command line names them: no output may be an
// input, nor another output's file.
void RefuseClashingFiles(const CommonOptions& common, const RunOptions& o, const Scenario& s) {
  std::vector<NamedFile> inputs{{"the scenario", o.scenario}};
  for (const std::string& file : o.modules) inputs.push_back({"the module library of --modules", file});
  for (const std::string& file : s.moduleLibraries)
    inputs.push_back({"the module library of moduleLibraries", ScenarioLibrary(o, file)});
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
  if (!common.html.empty()) outputs.push_back({"--html", common.html});
  RefuseClashingOutputs(inputs, outputs);
}

// The renderers the drawings asked for, each found on PATH.
void FindRenderers(const RunOptions& o, RunPlan& plan) {
  if (!o.svg.empty())
    plan.dot = NeedProgram("dot",
                           "--svg needs Graphviz's dot program, which is not installed (install "
                           "the graphviz package, or write the graph as DOT text with --dot)");
  for (const std::string& file : o.sequence) {
    if (!SequenceIsSvg(file) || plan.mscgen) continue;
    plan.mscgen = NeedProgram(
        "mscgen", "--sequence " + file +
                      " needs the mscgen program, which is not installed (install the "
                      "mscgen package, or write the chart as mscgen text to an .msc file)");
  }
}

// Everything that can be refused before anything runs, in the order the user meets it.
RunPlan PlanRun(const CommonOptions& common, const RunOptions& o, const Scenario& s) {
  RefuseOptionClashes(common, o);
  RunPlan plan;
  plan.verify = VerifiedRules(o);
  if (o.maxSteps)
    plan.maxSteps = PositiveCount("--max-steps", *o.maxSteps, "a count of indivisible steps",
                                  platform::Machine::kNoStepBound - 1);
  if (o.timeout)
    plan.supervision.timeout = std::chrono::seconds(PositiveCount("--timeout", *o.timeout, "a count of seconds", 86400 * 365));
  if (o.explore || o.sweep) {
    (void)ShardOf(o);
    (void)MaxRunsOf(o);
  }
  if (o.sweep) plan.sweep = SweptStep(o, s);
  for (const std::string& file : o.sequence) (void)SequenceIsSvg(file);
  RefuseClashingFiles(common, o, s);
  FindRenderers(o, plan);
  if (!o.expect.empty()) plan.expected = ReadExpected(o);
  return plan;
}

// The module libraries of the scenario (moduleLibraries) and of --modules, in that order,
// loaded and their kinds registered; then every module of a kind must have its kind.
void LoadModuleLibraries(const RunOptions& o, const Scenario& s, bench::ModuleLibraries& libraries) {
  for (std::size_t i = 0; i < s.moduleLibraries.size(); ++i) {
    try {
      libraries.Load(ScenarioLibrary(o, s.moduleLibraries[i]));
    } catch (const bench::LibraryError& e) {
      throw UsageError(o.scenario + ": moduleLibraries[" + std::to_string(i) + "]: " +
                       EscapedText(e.what()));
    }
  }
  for (const std::string& file : o.modules) {
    if (file.empty()) throw UsageError("--modules: an empty file name; name a module library");
    try {
      libraries.Load(file);
    } catch (const bench::LibraryError& e) {
      throw UsageError("--modules " + EscapedText(e.what()));
    }
  }
  try {
    bench::CheckKinds(s, libraries.kinds());
  } catch (const bench::ScenarioError& e) {
    throw UsageError(o.scenario + ": " + EscapedText(e.what()));
  }
}

// What the parts of an exploration carry of its inputs: the digest of the scenario's text and
// of each module library's bytes, in the order they are loaded.
ExploreSetup ExploreSetupOf(const RunOptions& o, const Scenario& s, const RunPlan& plan) {
  std::vector<std::string> texts{ReadFile(o.scenario)};
  for (const std::string& file : s.moduleLibraries) texts.push_back(ReadFile(ScenarioLibrary(o, file)));
  for (const std::string& file : o.modules) texts.push_back(ReadFile(file));
  return ExploreSetup{plan.supervision, show::ExploreDigest(texts)};
}

// The boot of the scenario: its root is named from the scenario's own directory, and must be
// a directory before anything runs.
BootOptions ScenarioBoot(const RunOptions& o, const Scenario& s) {
  BootOptions boot;
  if (s.root) {
    if (s.root->empty()) throw UsageError(o.scenario + ": boot.root: an empty directory name");
    fs::path root = *s.root;
    if (root.is_relative()) root = fs::path(o.scenario).parent_path() / root;
    std::error_code ec;
    if (!fs::is_directory(root, ec)) {
      // Named as the system looked for it: "link/../tree" beside a linked directory is the
      // tree beside the link's target, which a lexical ".." would not name.
      fs::path looked = fs::weakly_canonical(fs::absolute(root, ec), ec);
      if (ec) looked = fs::absolute(root, ec);
      throw UsageError(o.scenario + ": boot.root: " + QuotedText(*s.root) + " (resolved to " +
                       EscapedText(looked.string()) + ") is not a directory");
    }
    boot.root = root.string();
  }
  if (s.loadLine) boot.loadLine = *s.loadLine;
  boot.failures = o.failures;
  return boot;
}

// --sweep: the runs shown, and whether every one was clean.
ExitStatus SweepScenario(const CommonOptions& common, const RunOptions& o, const Scenario& s,
                         std::size_t step, const bench::PlayWith& play) {
  const bench::SweepReport r = bench::Sweep(s, step, play);
  if (!common.html.empty()) WriteSweepPage(common.html, o.scenario, s, r);
  if (common.json) {
    nlohmann::json out = show::SweepJson(s, r);
    out["scenario"] = o.scenario;
    std::cout << out.dump(2) << "\n";
  } else {
    show::PrintSweep(std::cout, s, r);
  }
  if (!r.Clean()) {
    std::cerr << "quillor: the sweep of steps[" << r.step
              << "] is not clean: a run is broken, or the serial orders broke the module contract\n";
    return ExitStatus::kFailed;
  }
  return ExitStatus::kSuccess;
}

// The graph of --dot and --svg and the charts of --sequence, of a run whose manager started.
void WriteDrawings(const RunOptions& o, const RunPlan& plan, const Scenario& s, const Played& p) {
  const std::string graph = show::BindingGraph(s, p);
  if (!o.dot.empty()) WriteWholeFile(o.dot, graph, "--dot " + o.dot);
  if (plan.dot) Draw(*plan.dot, {"-Tsvg"}, o.svg, graph, "--svg", "the graph");
  if (o.sequence.empty()) return;
  const std::string chart = show::SequenceChart(s, p);
  for (const std::string& file : o.sequence) {
    if (SequenceIsSvg(file)) {
      Draw(*plan.mscgen, {"-T", "svg", "-o", "-", "-i", "-"}, file, chart, "--sequence",
           "the chart");
    } else {
      WriteWholeFile(file, chart, "--sequence " + file);
    }
  }
}

// A trap of the play, with the module and entry it struck in.
std::string TrapText(const Played& p) {
  const std::string place = bench::TrapPlaceText(p);
  return place.empty() ? *p.trap : EscapedText(place) + ": " + *p.trap;
}

// How the module contract ends a run that played: with --werror a warning or a note fails
// it (a note is a breach not yet done, such as indications left off at the end: --werror
// asks that a run leave nothing of the contract open).
ExitStatus ContractOutcome(const RunOptions& o, const Played& p) {
  if (!o.werror || p.warnings.empty()) return ExitStatus::kSuccess;
  const std::size_t warnings = bench::WarningCount(p.warnings);
  const std::size_t notes = p.warnings.size() - warnings;
  auto count = [](std::size_t n, const char* what) {
    return std::to_string(n) + " " + what + (n == 1 ? "" : "s");
  };
  std::cerr << "quillor: " << EscapedText(o.scenario) << ": "
            << (warnings == 0 ? count(notes, "note")
                              : count(warnings, "warning") + (notes == 0 ? "" : " and " + count(notes, "note")))
            << " of the module contract, treated as errors (--werror)\n";
  return ExitStatus::kFailed;
}

// The run shown: its boot, each step's result, the trace and the state at the end, and the
// facts of the scenario's `expect` that do not hold; then how it ended.
ExitStatus ReportPlayed(const CommonOptions& common, const RunOptions& o, const Scenario& s,
                        const Played& p, const show::BootContext& context, const bench::FactsChecked& facts) {
  if (common.json) {
    show::WriteRunReportJson(std::cout, s, p, o.scenario, context, facts, o.states);
    std::cout << "\n";
  } else {
    show::PrintBoot(std::cout, p.boot, context);
    std::cout << "\n";
    show::PrintPlayed(std::cout, s, p);
    show::PrintFacts(std::cout, o.scenario, facts);
  }
  if (p.trap) return Trapped(TrapText(p));
  if (p.boot.trap) return Trapped(*p.boot.trap);
  if (!p.managerInstalled)
    return NotInitialized(p.boot.driver.status, "; the scenario was not played");
  for (const bench::StepResult& r : p.results)
    if (r.error) {
      std::cerr << "quillor: " << o.scenario << ": steps[" << r.step
                << "]: could not be played: " << EscapedText(*r.error) << "\n";
      return ExitStatus::kFailed;
    }
  // Facts that do not hold and the contract's verdict are both said.
  if (!facts.failed.empty())
    std::cerr << "quillor: " << o.scenario << ": " << show::FactsNotHolding(facts) << "\n";
  const ExitStatus contract = ContractOutcome(o, p);
  return facts.failed.empty() ? contract : ExitStatus::kFailed;
}

}  // namespace

ExitStatus RunCommand(const CommonOptions& common, const RunOptions& o) {
  const Scenario s = ReadScenario(o);
  const RunPlan plan = PlanRun(common, o, s);
  // Code that is not ours runs in a child of this process, which says how it ended.
  if (!s.moduleLibraries.empty() || !o.modules.empty()) {
    const SupervisedRun supervised = SuperviseRun(o.scenario, plan.supervision);
    if (!supervised.child) return supervised.status;
  }
  bench::ModuleLibraries libraries;
  LoadModuleLibraries(o, s, libraries);
  const BootOptions boot = ScenarioBoot(o, s);
  show::BootContext context;  // of the last start played
  // What every play of the command adds to its options: the rules verified, the kinds loaded.
  const auto complete = [&](bench::PlayOptions options) {
    options.verify = plan.verify;
    options.maxSteps = plan.maxSteps;
    options.kinds = &libraries.kinds();
    return options;
  };
  bench::PlayWith play = [&](bench::PlayOptions options) {
    const PreparedBoot prepared = PrepareBoot(common, boot, s.loadLine.has_value());
    context = prepared.context;
    try {
      return bench::Play(s, prepared.setup, complete(std::move(options)));
    } catch (const std::invalid_argument& e) {
      throw UsageError(o.scenario + ": " + EscapedText(e.what()));
    }
  };
  // A sweep's or an exploration's session boots once and keeps the system (with its copy of
  // the tree) at the start of the step it interrupts.
  play.setup = [&] {
    PreparedBoot prepared = PrepareBoot(common, boot, s.loadLine.has_value());
    context = prepared.context;
    return bench::PreparedSetup{std::move(prepared.setup), std::shared_ptr<TempTree>(std::move(prepared.copy))};
  };
  play.complete = complete;
  // A sweep spread over processes or parts is played as an exploration of its one cell.
  if (plan.sweep && (o.jobs || o.maxRuns || ShardOf(o).count > 1))
    return ExploreScenario(common, o, s, play, ExploreSetupOf(o, s, plan), *plan.sweep);
  if (plan.sweep) return SweepScenario(common, o, s, *plan.sweep, play);
  if (o.explore) return ExploreScenario(common, o, s, play, ExploreSetupOf(o, s, plan));
  // The page and --states show the state after every step: the player keeps them.
  bench::PlayOptions playOptions;
  playOptions.states = o.states || !common.html.empty();
  const Played p = play(playOptions);
  if (p.managerInstalled) WriteDrawings(o, plan, s, p);
  const bench::FactsChecked facts = bench::CheckFacts(s, p);
  if (!common.html.empty()) WriteRunPage(common.html, o.scenario, s, p, context, facts);
  if (!o.expect.empty()) {
    // The run is not printed: its warnings go to standard error, one line each.
    const ExitStatus compared = CompareWithExpected(common, o, s, p, plan.expected, facts);
    for (const bench::ContractWarning& w : p.warnings)
      std::cerr << "quillor: " << EscapedText(o.scenario) << ": "
                << EscapedText(bench::FormatContractWarning(p, w)) << "\n";
    // The contract's verdict is said whatever the comparison found.
    const ExitStatus contract = ContractOutcome(o, p);
    return compared != ExitStatus::kSuccess ? compared : contract;
  }
  return ReportPlayed(common, o, s, p, context, facts);
}

}  // namespace quillor::cli
