// The quillor command: its command line, and the one place where an error that ends it
// becomes its line on standard error and its exit status. `quillor boot` starts a simulated
// machine and loads the manager as the platform loads it at system start (boot_command.h);
// `quillor check FILE` reads one PROTOCOL.INI through the same loader and parser
// (check_command.h); `quillor run SCENARIO.json` boots as boot does and plays a scenario of
// network modules on the machine (run_command.h). docs/cli.md describes them.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstring>
#include <exception>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "checker/check.h"
#include "cli/bind_command.h"
#include "cli/boot_command.h"
#include "cli/check_command.h"
#include "cli/explore_command.h"
#include "cli/kinds_command.h"
#include "cli/lsp_command.h"
#include "cli/options.h"
#include "cli/run_command.h"
#include "cli/signals.h"
#include "cli/standard_output.h"
#include "cli/supervise.h"
#include "cli/status.h"
#include "play/verifier.h"

namespace {

namespace cli = quillor::cli;
using cli::ExitStatus;
using cli::UsageError;

// The two literals are joined at compile time, so QUILLOR_VERSION must itself be a string literal.
constexpr std::string_view kVersion = "quillor " QUILLOR_VERSION;  // from the project's version

// The commands' options as CLI11 fills them, and the options whose giving counts.
struct CommandLine {
  // CLI11 keeps references to these fields and writes them during parse, so the object must stay
  // where it is until parsing is over. Several commands bind their options to the same common.
  cli::CommonOptions common;
  cli::BootOptions boot;
  cli::CheckOptions check;
  cli::RunOptions run;
  cli::BindOptions bind;
  cli::LspOptions lsp;
  // The App and Option pointers belong to the CLI::App in Run and are good only as long as it
  // lives. They are null until the matching Add function has run.
  CLI::App* lspCmd = nullptr;
  CLI::App* bootCmd = nullptr;
  CLI::App* bindCmd = nullptr;
  // The --root of bind; the one of boot is kept in root below, and the two are tested in different
  // places.
  CLI::Option* bindRoot = nullptr;
  CLI::App* runCmd = nullptr;
  CLI::App* mergeCmd = nullptr;
  std::vector<std::string> mergeFiles;
  CLI::App* kindsCmd = nullptr;
  std::vector<std::string> kindsLibraries;
  CLI::Option* root = nullptr;
  // Its count tells a load line that was given, even an empty one, from none at all; BootCommand
  // is told which.
  CLI::Option* loadLine = nullptr;
  std::vector<CLI::Option*> messageDirs;  // --message-dir of each command
  std::vector<CLI::Option*> htmls;        // --html of each command
};

// Adds a command's own --message-dir. All of them write the one common.messageDir, so the options
// are collected to let RefuseEmptyDirectories ask each whether it was given.
void AddMessageDir(CLI::App* cmd, CommandLine& line, const std::string& help) {
  line.messageDirs.push_back(cmd->add_option("--message-dir", line.common.messageDir, help));
  line.messageDirs.back()->type_name("DIR");
}

// Works as AddMessageDir does, with common.html as the shared field.
void AddHtml(CLI::App* cmd, CommandLine& line, const std::string& help) {
  line.htmls.push_back(cmd->add_option("--html", line.common.html, help));
  line.htmls.back()->type_name("FILE");
}

// Binds the options of boot to line.boot and line.common, and keeps the pointers that are asked
// after parsing.
void AddBoot(CLI::App& app, CommandLine& line) {
  cli::BootOptions& boot = line.boot;
  CLI::App* cmd = app.add_subcommand(
      "boot", "start the simulated machine and load the manager as the system does at start");
  line.bootCmd = cmd;
  line.root = cmd->add_option("--root", boot.root,
                              "host directory that is drive C: (default: the shipped example tree "
                              "examples/basic, booted from a temporary copy)");
  line.root->type_name("DIR");
  // One value is taken for each --drive, so a second drive needs the option again: --drive D=a
  // --drive E=b.
  cmd->add_option("--drive", boot.drives, "map another drive letter to a host directory")
      ->type_name("X=DIR")
      ->allow_extra_args(false);
  line.loadLine = cmd->add_option(
      "--load-line", boot.loadLine,
      "the driver's load line (default: the DEVICE= line for QUILLOR.SYS in the root's "
      "CONFIG.SYS, else QUILLOR.SYS)");
  line.loadLine->type_name("TEXT");
  cmd->add_option("--fail", boot.failures,
                  "make the N-th call (default 1) of a platform service fail (SERVICE[:N], "
                  "e.g. DosOpen, DosRead:3, AllocPhys, PhysToVirt)")
      ->type_name("SERVICE[:N]")
      ->allow_extra_args(false);
  AddMessageDir(cmd, line,
                "host directory of the message files (default: the share/quillor directory that "
                "came with the program)");
  cmd->add_flag("--json", line.common.json, "print everything the start showed as one JSON object");
  AddHtml(cmd, line, "write the start's report as one self-contained HTML page");
}

void AddCheck(CLI::App& app, CommandLine& line) {
  cli::CheckOptions& check = line.check;
  CLI::App* cmd =
      app.add_subcommand("check", "read one PROTOCOL.INI through the manager's loader and parser");
  cmd->add_option("FILE", check.file, "the PROTOCOL.INI to check")->required();
  // The names come from the checker's own table, so a rule added there shows in the help without a
  // change here. Two rules a and b give "a, b".
  std::string ruleNames;
  for (const auto& rule : quillor::checker::Rules())
    ruleNames += (ruleNames.empty() ? "" : ", ") + std::string(rule.name);
  // Without allow_extra_args(false), an option that holds several values goes on taking words: in
  // "check --no-warn RULE FILE" it would take FILE too, and the required FILE would be missing.
  cmd->add_option(
         "--no-warn", check.noWarn,
         "silence the warnings of these rules (comma-separated; all: every rule): " + ruleNames)
      ->type_name("RULE[,RULE...]")
      ->allow_extra_args(false);
  cmd->add_flag("--werror", check.werror, "fail the check (exit 1) when it gives a warning");
  AddMessageDir(cmd, line, "host directory of the message files");
  cmd->add_flag("--json", line.common.json, "print the outcome as one JSON object");
  AddHtml(cmd, line, "write the check's report as one self-contained HTML page");
}

// Binds the options of run. None is tied to another for CLI11, so --jobs without --explore or
// --sweep still parses and reaches RunCommand as given.
void AddRun(CLI::App& app, CommandLine& line) {
  cli::RunOptions& run = line.run;
  CLI::App* cmd = app.add_subcommand(
      "run", "boot as boot does, then play a scenario of network modules (docs/cli.md)");
  line.runCmd = cmd;
  cmd->add_option("SCENARIO", run.scenario, "the scenario, a JSON file")
      ->required()
      ->type_name("FILE");
  cmd->add_flag("--json", line.common.json,
                "print the boot, the results, the trace and the state as one JSON object");
  cmd->add_option("--dot", run.dot, "write the modules and their bindings as a Graphviz graph")
      ->type_name("FILE");
  cmd->add_option("--svg", run.svg, "draw that graph into an SVG file with Graphviz's dot")
      ->type_name("FILE");
  // Takes one file each time it is given, which leaves a SCENARIO that follows it to the
  // positional argument.
  cmd->add_option("--sequence", run.sequence,
                  "draw the trace as a sequence diagram: FILE.svg drawn with mscgen, or "
                  "FILE.msc, the chart's mscgen text (may be repeated)")
      ->type_name("FILE")
      ->allow_extra_args(false);
  cmd->add_option("--expect", run.expect,
                  "compare the run's results, trace and state with the expected run kept in "
                  "this file, and show each difference (exit 1 when there is one)")
      ->type_name("EXPECTED.json");
  cmd->add_flag("--update", run.update,
                "with --expect: write the run into that file, creating or replacing it");
  cmd->add_option("--sweep", run.sweep,
                  "play the scenario once for every indivisible step k of step STEP, with "
                  "its interrupt arriving before k, and check each run")
      ->type_name("STEP");
  cmd->add_flag("--explore", run.explore,
                "play every step a module makes downward or to the manager with every upward call "
                "its MACs can make arriving before each of its indivisible steps, and every upward "
                "call with another of the same MAC arriving inside it; judge each run by the serial "
                "orders");
  cmd->add_option("--max-runs", run.maxRuns, "with --explore or --sweep: stop after N runs")->type_name("N");
  cmd->add_option("-j,--jobs", run.jobs, "with --explore or --sweep: play the runs in N processes "
                                           "(default: the processors there are)")
      ->type_name("N");
  cmd->add_option("--shard", run.shard,
                  "with --explore or --sweep: play only the I-th of N equal parts of the runs (from 0; "
                  "default from QUILLOR_SHARD_INDEX and QUILLOR_TOTAL_SHARDS)")
      ->type_name("I/N");
  // These are the rules of the module contract, a different table from the one the --no-warn of
  // check lists.
  std::string contractRules;
  for (const auto& rule : quillor::bench::ContractRules())
    contractRules += (contractRules.empty() ? "" : ", ") + std::string(rule.name);
  cmd->add_option("--no-warn", run.noWarn,
                  "silence the module contract's warnings of these rules (comma-separated; "
                  "all: every rule): " + contractRules)
      ->type_name("RULE[,RULE...]")
      ->allow_extra_args(false);
  cmd->add_flag("--werror", run.werror,
                "fail the run (exit 1) when a module breaks its contract or leaves it open (a warning or a note)");
  cmd->add_flag("--no-verify", run.noVerify,
                "play without the verifier of the module contract: no watch, no warnings");
  cmd->add_flag("--states", run.states,
                "with --json: give each result the state after its step (results[i].state)");
  AddHtml(cmd, line,
          "write the run as one self-contained HTML page: the steps, their calls as a tree, the "
          "state after every step, the graph and the chart (a sweep: its runs)");
  cmd->add_option("--fail", run.failures,
                  "make the N-th call (default 1) of a platform service fail, counted from the "
                  "start of the boot, as boot --fail does (SERVICE[:N])")
      ->type_name("SERVICE[:N]")
      ->allow_extra_args(false);
  // One library for each --modules, so that "run --modules LIB.so SCENARIO.json" does not read the
  // scenario as a second library.
  cmd->add_option("--modules", run.modules,
                  "load a module library, whose kinds the scenario's modules of a kind are "
                  "made by (may be repeated); its code runs with your rights")
      ->type_name("LIB.so")
      ->allow_extra_args(false);
  // The default in the help is only text, as add_option sets no value here. It has to be kept in
  // step with the value the run uses; the same holds for --timeout below.
  cmd->add_option("--max-steps", run.maxSteps,
                  "the most indivisible steps one step of the scenario may take before it is stopped "
                  "(default 1000000000)")
      ->type_name("N");
  cmd->add_option("--timeout", run.timeout,
                  "with module libraries: the most seconds their code may stay in one call before the "
                  "run is ended (default 60)")
      ->type_name("SECONDS");
  AddMessageDir(cmd, line, "host directory of the message files");
}

// Binds the options of bind, which has a --root of its own beside that of boot.
void AddBind(CLI::App& app, CommandLine& line) {
  cli::BindOptions& bind = line.bind;
  CLI::App* cmd = app.add_subcommand(
      "bind", "show what a configuration turns into: its modules registered, bound by the manager");
  line.bindCmd = cmd;
  // Not required, unlike the FILE of check: without it the configuration comes from a boot tree,
  // the one of --root or the shipped example.
  cmd->add_option("PROTOCOL.INI", bind.file, "a PROTOCOL.INI, its sections in file order")->type_name("FILE");
  line.bindRoot = cmd->add_option("--root", bind.root,
                  "a boot tree: its PROTOCOL.INI as its load line names it, in the order of its "
                  "CONFIG.SYS (default: the shipped example tree examples/basic)")
      ->type_name("DIR");
  // Takes one NAME=N at a time, so that a PROTOCOL.INI named after it is not read as another
  // level.
  cmd->add_option("--level", bind.levels,
                  "give a section's module its level (1 is a MAC), in place of the one its BINDINGS give")
      ->type_name("NAME=N")
      ->allow_extra_args(false);
  cmd->add_option("--dot", bind.dot, "write the modules and their bindings as a Graphviz graph")->type_name("FILE");
  cmd->add_option("--svg", bind.svg, "draw that graph into an SVG file with Graphviz's dot")->type_name("FILE");
  cmd->add_flag("--json", line.common.json, "print the stand-ins, the bind and the run as one JSON object");
  AddHtml(cmd, line, "write the run of the stand-ins as one self-contained HTML page");
  AddMessageDir(cmd, line, "host directory of the message files");
}

// Standard output carries the server's messages here, and neither --json nor --html is added.
void AddLsp(CLI::App& app, CommandLine& line) {
  CLI::App* cmd = app.add_subcommand(
      "lsp", "serve an editor as a language server of PROTOCOL.INI on standard input and output");
  line.lspCmd = cmd;
  cmd->add_option("--level", line.lsp.levels, "give a section's module its level, as bind takes it")
      ->type_name("NAME=N")
      ->allow_extra_args(false);
  AddMessageDir(cmd, line, "host directory of the message files");
}

// An empty directory name names no directory: it is not taken for the default.
void RefuseEmptyDirectories(const CommandLine& line) {
  // The count is needed because the field is empty both when --root is left out and when it is
  // given as an empty word; only the second is refused. The pointer comes from AddBoot, which must
  // have run before.
  if (line.root->count() > 0 && line.boot.root.empty())
    throw UsageError(
        "--root: an empty directory name; name the directory that is drive C:, or "
        "leave --root out to boot the shipped example");
  // The field is shared, but the options of commands not on the command line have a count of 0 and
  // are passed over.
  for (const CLI::Option* option : line.messageDirs)
    if (option->count() > 0 && line.common.messageDir.empty())
      throw UsageError(
          "--message-dir: an empty directory name; name the directory of the message "
          "files, or leave --message-dir out for the ones that came with the program");
  // The same test for the shared file name of --html.
  for (const CLI::Option* option : line.htmls)
    if (option->count() > 0 && line.common.html.empty())
      throw UsageError("--html: an empty file name; name the file the page is written into");
}

void AddExploreMerge(CLI::App& app, CommandLine& line) {
  CLI::App* cmd = app.add_subcommand(
      "explore-merge", "join the JSON reports of the parts of an exploration (run --explore --json --shard I/N) "
                       "into the report one run of it all would have given");
  line.mergeCmd = cmd;
  // A positional list takes all the file names that follow; required() makes CLI11 refuse the
  // command when there is none.
  cmd->add_option("FILE", line.mergeFiles, "the parts' reports, one file each")->required();
}

void AddKinds(CLI::App& app, CommandLine& line) {
  CLI::App* cmd = app.add_subcommand(
      "kinds", "list the kinds of module libraries, with what each is and the config it takes");
  line.kindsCmd = cmd;
  // Because of required(), a kinds without a library is refused by the parser, before KindsCommand
  // is called.
  cmd->add_option("--modules", line.kindsLibraries,
                  "a module library whose kinds are listed (may be repeated); its code runs with your rights")
      ->type_name("LIB.so")
      ->required()
      ->allow_extra_args(false);
  cmd->add_flag("--json", line.common.json, "print the kinds as one JSON object");
}

// The commands, as the first word names them.
constexpr std::string_view kCommands[] = {"boot", "check", "run", "explore-merge", "bind", "lsp", "kinds"};

// "boot, check, run, ... and kinds", with `last` before the last.
std::string CommandList(std::string_view last) {
  // The first name gets no separator, the last gets the given word and the others a comma: with
  // "or" the end reads "bind, lsp or kinds".
  std::string out;
  for (std::size_t i = 0; i < std::size(kCommands); ++i)
    out += (i == 0 ? "" : i + 1 == std::size(kCommands) ? " " + std::string(last) + " " : ", ") +
           std::string(kCommands[i]);
  return out;
}

// Parses the words and runs the one command they name. Bad usage leaves as a UsageError, which
// RunAndReport turns into a line and a status.
ExitStatus Run(int argc, char** argv) {
  // A first word that names no command is said to be unknown, not "required".
  if (argc < 2) throw UsageError("a command is required: " + CommandList("or") + " (quillor --help)");
  // argv[1] is there to be read because the test above refused an argc below 2.
  const std::string_view first = argv[1];
  // This test comes before CLI11 sees the words, so a new command must be added to kCommands as
  // well as by an Add function, or it is refused as unknown. A word that starts with "-" passes,
  // which lets --help and --version reach the parser.
  if (!first.starts_with("-") && std::find(std::begin(kCommands), std::end(kCommands), first) == std::end(kCommands))
    throw UsageError("unknown command '" + std::string(first) + "'; the commands are " + CommandList("and") +
                     " (quillor --help)");

  CLI::App app{
      "quillor: the QUILLOR$ configuration and binding manager on a simulated OS/2 "
      "1.x machine"};
  app.set_version_flag("--version", std::string(kVersion));
  // Exactly one command has to be given; the choice at the end of this function rests on that.
  app.require_subcommand(1);
  // Declared before the Add functions bind to it and alive through the parse and the command that
  // reads it.
  CommandLine line;
  AddBoot(app, line);
  AddCheck(app, line);
  AddRun(app, line);
  AddExploreMerge(app, line);
  AddBind(app, line);
  AddLsp(app, line);
  AddKinds(app, line);
  try {
    // On return the fields of line are filled and the App of the given command tests true.
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    // Help and version requests arrive as exceptions derived from ParseError, so they must be
    // caught above it, or asking for help would end as a usage error. app.exit prints the text and
    // gives 0 for them.
    return app.exit(e) == 0 ? ExitStatus::kSuccess : ExitStatus::kUsage;
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e) == 0 ? ExitStatus::kSuccess : ExitStatus::kUsage;
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e) == 0 ? ExitStatus::kSuccess : ExitStatus::kUsage;
  } catch (const CLI::ParseError& e) {
    // Thrown on instead of given to app.exit, so a parse error gets the same "quillor: " line as
    // other usage errors.
    throw UsageError(e.what());
  }
  // Has to follow the parse, which sets the counts it asks for, and comes before a command can act
  // on an empty name.
  RefuseEmptyDirectories(line);
  // The count goes along so that an empty --load-line is told from one left out.
  if (*line.bootCmd) return cli::BootCommand(line.common, line.boot, line.loadLine->count() > 0);
  if (*line.runCmd) return cli::RunCommand(line.common, line.run);
  if (*line.mergeCmd) return cli::MergeExplorations(line.mergeFiles);
  if (*line.lspCmd) return cli::LspCommand(line.common, line.lsp, QUILLOR_VERSION);
  if (*line.bindCmd) {
    // RefuseEmptyDirectories looks at the --root of boot, so the one of bind is tested here.
    if (line.bindRoot->count() > 0 && line.bind.root.empty())
      throw UsageError("--root: an empty directory name; name a boot tree, or leave --root out for the shipped example");
    return cli::BindCommand(line.common, line.bind);
  }
  if (*line.kindsCmd) return cli::KindsCommand(line.common, line.kindsLibraries);
  // With exactly one command required and the others tested above, what is left is check. A new
  // command needs its own test above this line, or it would run as check.
  return cli::CheckCommand(line.common, line.check);
}

// The command with every error it ends on said in one line on standard error.
ExitStatus RunAndReport(int argc, char** argv) {
  // Handlers are tried in the order written, so an error type with a status of its own must be
  // caught above std::exception.
  try {
    return Run(argc, argv);
  } catch (const UsageError& e) {
    std::cerr << "quillor: " << e.what() << "\n";
    return ExitStatus::kUsage;
  } catch (const cli::OutputError& e) {
    std::cerr << "quillor: " << e.what() << "\n";
    return ExitStatus::kOutputFailed;
  } catch (const std::exception& e) {
    std::cerr << "quillor: " << e.what() << "\n";
    return ExitStatus::kInternal;
  } catch (...) {
    // Takes what is thrown and is no std::exception, an int for example, which would otherwise
    // leave main and terminate the program.
    std::cerr << "quillor: an error of unknown kind\n";
    return ExitStatus::kInternal;
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Comes first, so it is in place before a command starts its work.
  cli::InstallSignalCleanup();
  // Standard output checked as every output is; at the end, what could not be written is
  // said, and ends the program with a status of its own.
  // Never destroyed: code not ours that ends the program by exit (a module library's) must
  // find standard output whole when the program's destructors run.
  static cli::CheckedOutput& out = *new cli::CheckedOutput(STDOUT_FILENO);
  // From here std::cout writes through out, the help and version texts of CLI11 included. The
  // buffer it had is kept to be put back.
  std::streambuf* const original = std::cout.rdbuf(&out);
  ExitStatus status = RunAndReport(argc, argv);
  // Text still in the buffer has not been written yet, so the flush must come before error() is
  // asked, or a failure in the last part would go unseen.
  std::cout.flush();
  if (out.error() != 0) {
    std::cerr << "quillor: cannot write standard output: " << std::strerror(out.error()) << "\n";
    // Replaces the command's own status, even a success: a report that was not written whole must
    // not end as 0.
    status = ExitStatus::kOutputFailed;
  }
  // Text sent to std::cout after this no longer passes through out and has no effect on the
  // status.
  std::cout.rdbuf(original);
  // A run supervised for its module libraries' sake ends here, its status said to the
  // supervisor (cli/supervise.h).
  cli::EndSupervisedChild(cli::Code(status));
  // Reached when the call above returns; the status is the same one that call was given.
  return cli::Code(status);
}
