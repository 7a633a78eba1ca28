/*
 * Turns the options of one bind call into a source, a level table and a list of output files, has
 * RunBind read and play the configuration, then reports the result and picks the exit status.
 * Options are checked before the run, except levels that no section takes, which need the plan.
 * Refused input ends the command early; otherwise drawings, report and findings come out before
 * the status is settled, so a failing bind is still shown. BindRun carries the state between these
 * steps, and its optional members tell how far the run got.
 */
#include "cli/bind_command.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>

#include "judge/fact_check.h"
#include "show/graph.h"
#include "play/run_json.h"
#include "binding/bind_report.h"
#include "cli/bind_file.h"
#include "cli/boot_setup.h"
#include "cli/draw.h"
#include "cli/html_pages.h"
#include "cli/outputs.h"
#include "cli/places.h"
#include "show/escape.h"

namespace quillor::cli {

namespace fs = std::filesystem;
using show::EscapedText;

std::map<std::string, uint8_t> LevelOptions(const std::vector<std::string>& given) {
  std::map<std::string, uint8_t> levels;
  for (const std::string& text : given) {
    // Splits at the last "=", so a name may hold one itself: "A=B=3" gives the name "A=B" and the
    // level 3. Without "=" both parts stay empty and the test below refuses the text.
    const std::size_t eq = text.rfind('=');
    const std::string name = eq == std::string::npos ? "" : text.substr(0, eq);
    const std::string number = eq == std::string::npos ? "" : text.substr(eq + 1);
    char* end = nullptr;
    errno = 0;
    const unsigned long level = std::strtoul(number.c_str(), &end, 10);
    // strtoul skips leading blanks and takes a sign, so without the digits test "X=-0" would pass
    // as level 0. The bound of 255 keeps the cast to uint8_t from wrapping, which would turn 256
    // into 0.
    if (name.empty() || number.empty() || number.find_first_not_of("0123456789") != std::string::npos ||
        *end != '\0' || errno == ERANGE || level > 255)
      throw UsageError("--level " + EscapedText(text) +
                       ": give NAME=LEVEL, NAME a section's name and LEVEL a number from 0 to 255 (1 is a MAC)");
    // The map tells keys apart byte by byte, so two spellings that SameModuleName holds equal
    // would both get in, and for an identical one emplace would silently keep the first level.
    for (const auto& [taken, n] : levels)
      if (binding::SameModuleName(taken, name))
        throw UsageError("--level " + EscapedText(text) + ": a level for " + EscapedText(name) + " is given twice");
    levels.emplace(name, static_cast<uint8_t>(level));
  }
  return levels;
}

namespace {

BindSource SourceOf(const BindOptions& o) {
  if (!o.root.empty() && !o.file.empty())
    throw UsageError("bind: give --root DIR or a PROTOCOL.INI, not both");
  if (!o.file.empty()) return BindSource{BindSource::Kind::File, "", o.file};
  // With an error code, a path that cannot be examined counts as no directory and gives the usage
  // error, not a filesystem exception.
  std::error_code ec;
  if (!o.root.empty()) {
    if (!fs::is_directory(o.root, ec)) throw UsageError("--root " + o.root + " is not a directory");
    return BindSource{BindSource::Kind::Root, "", o.root};
  }
  const auto dataDir = ProgramDataDir();
  const auto example = dataDir ? ShippedExample(*dataDir, "basic") : std::nullopt;
  if (!example) throw UsageError("the shipped example tree is not beside the program; give one with --root");
  return BindSource{BindSource::Kind::Root, "", *example};
}

// The run read as check reads a file: a UsageError from reading it names bind.
BindRun Read(const CommonOptions& common, const BindSource& source, const binding::BindInputs& inputs) {
  try {
    return RunBind(source, MessageDir(common, ProgramDataDir()), inputs, !common.html.empty());
  } catch (const UsageError& e) {
    const std::string text = e.what();
    // The prefix "check: " is 7 characters long, so "check: X" becomes "bind: X"; other messages
    // are rethrown unchanged.
    if (text.starts_with("check: ")) throw UsageError("bind: " + text.substr(7));
    throw;
  }
}

// A configuration that cannot be read, or that holds what no stand-in can be made of: its
// lines, as check gives them, and the status of input refused.
std::optional<ExitStatus> Refused(const BindRun& run) {
  // The trap is tested first because RunBind returns at one before it fills check.
  if (run.parse.trap) return Trapped(*run.parse.trap);
  if (!run.check.ok) {
    show::PrintCheck(std::cout, std::cerr, run.file, run.check, run.parse);
    std::cerr << "quillor: " << EscapedText(run.file) << " does not load; there is nothing to bind\n";
    return ExitStatus::kUsage;
  }
  const binding::BindPlan& plan = *run.plan;
  for (const std::string& name : plan.unusedLevels)
    throw UsageError("--level " + EscapedText(name) + "=...: no section of " + EscapedText(run.file) +
                     " that names a driver is " + EscapedText(name));
  // An unplayable plan without faults passes here; BindCommand reports it before failing.
  if (plan.faults.empty()) return std::nullopt;
  for (const binding::Finding& f : binding::Findings(plan, nullptr)) std::cerr << binding::FindingLine(run.file, f) << "\n";
  return ExitStatus::kUsage;
}

// Without a play, each file asked for gets a note on stderr and is not written; the exit status
// does not change for it.
void WriteDrawings(const CommonOptions& common, const BindOptions& o, const BindRun& run,
                   const std::optional<fs::path>& dot) {
  const bool played = run.played && run.played->managerInstalled;
  for (const auto& [option, file] : {std::pair{"--dot", o.dot}, {"--svg", o.svg}, {"--html", common.html}})
    if (!file.empty() && !played)
      std::cerr << "quillor: " << option << " " << EscapedText(file)
                << ": not written: nothing was played, as no levels order the bindings\n";
  if (!played) return;
  const std::string graph = show::BindingGraph(run.plan->scenario, *run.played);
  if (!o.dot.empty()) WriteWholeFile(o.dot, graph, "--dot " + o.dot);
  // dot holds a path only when --svg was given, and the same graph text serves --dot and --svg.
  if (dot) Draw(*dot, {"-Tsvg"}, o.svg, graph, "--svg", "the graph");
  if (!common.html.empty())
    WriteRunPage(common.html, run.file, run.plan->scenario, *run.played, run.context,
                 bench::CheckFacts(run.plan->scenario, *run.played));
}

}  // namespace

ExitStatus BindCommand(const CommonOptions& common, const BindOptions& o) {
  const BindSource source = SourceOf(o);
  binding::BindInputs inputs;
  inputs.levels = LevelOptions(o.levels);
  std::vector<NamedFile> outputs;
  if (!o.dot.empty()) outputs.push_back({"--dot", o.dot});
  if (!o.svg.empty()) outputs.push_back({"--svg", o.svg});
  if (!common.html.empty()) outputs.push_back({"--html", common.html});
  RefuseClashingOutputs(o.file.empty() ? std::vector<NamedFile>{} : std::vector<NamedFile>{{"the configuration", o.file}},
                        outputs);
  // Looked up before the run, so a missing program ends the command before any output is written.
  std::optional<fs::path> dot;
  if (!o.svg.empty())
    dot = NeedProgram("dot",
                      "--svg needs Graphviz's dot program, which is not installed (install the graphviz "
                      "package, or write the graph as DOT text with --dot)");

  const BindRun run = Read(common, source, inputs);
  if (const auto refused = Refused(run)) return *refused;
  const binding::BindPlan& plan = *run.plan;
  // Null when nothing was played; the report and the findings then rest on the plan alone.
  const binding::BindOutcome* outcome = run.outcome ? &*run.outcome : nullptr;
  WriteDrawings(common, o, run, dot);

  if (common.json) {
    nlohmann::json out = run.played ? bench::PlayedJson(plan.scenario, *run.played) : nlohmann::json::object();
    out["configuration"] = run.file;
    out["bind"] = binding::BindJson(plan, outcome);
    // The boot of the play is preferred; without a play, the start that read the configuration
    // stands in.
    out["boot"] = show::BootJson(run.played ? run.played->boot : run.parse, run.context);
    std::cout << out.dump(2) << "\n";
  } else {
    std::cout << EscapedText(run.file) << ":\n";
    binding::PrintBind(std::cout, plan, outcome);
  }
  // Findings go to stderr in both forms, which keeps them out of the JSON on stdout, and they do
  // not affect the exit status.
  for (const binding::Finding& f : binding::Findings(plan, outcome))
    std::cerr << binding::FindingLine(run.file, f) << "\n";

  if (run.played && run.played->trap) return Trapped(*run.played->trap);
  if (run.played && !run.played->managerInstalled) return NotInitialized(run.played->boot.driver.status);
  // RunBind does not play such a plan, so the two tests above pass it by.
  if (!plan.Playable()) {
    std::cerr << "quillor: " << EscapedText(run.file) << ": the bind cannot be made: "
              << (plan.cycles.empty() ? "a module's level would pass 255" : "its bindings go round in a cycle")
              << "\n";
    return ExitStatus::kFailed;
  }
  // outcome is unset for an unplayable plan, so this dereference has to stay below the Playable
  // test.
  if (outcome->Fails()) {
    std::cerr << "quillor: " << EscapedText(run.file) << ": the bind fails: " << binding::AnswerText(*outcome)
              << "\n";
    return ExitStatus::kFailed;
  }
  return ExitStatus::kSuccess;
}

}  // namespace quillor::cli
