// The options of the quillor command as the command line gives them (docs/cli.md): those
// every command takes, and each command's own. They are read as they stand here; what they
// mean is made out by the command that takes them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quillor::cli {

struct CommonOptions {
  std::string messageDir;
  bool json = false;
  std::string html;  // --html FILE: the command's report as one page; empty: none
};

struct BootOptions {
  std::string root;
  std::vector<std::string> drives;
  std::string loadLine;
  std::vector<std::string> failures;
};

struct CheckOptions {
  std::string file;
  std::vector<std::string> noWarn;  // rule lists, each comma-separated
  bool werror = false;
};

struct RunOptions {
  std::string scenario;
  std::string dot;
  std::string svg;
  std::vector<std::string> sequence;
  std::string expect;
  bool update = false;
  std::optional<std::string> sweep;  // as given; read once the scenario's steps are known
  bool explore = false;
  std::optional<std::string> maxRuns;  // --max-runs N as given; a positive count (MaxRunsOf)
  std::optional<unsigned> jobs;       // -j; none: the processors there are
  std::optional<std::string> shard;   // --shard I/N as given
  // The verifier of the module contract (bench/verifier.h): rules silenced (lists, each
  // comma-separated), warnings that fail the run, or the verifier off.
  std::vector<std::string> noWarn;
  bool werror = false;
  bool noVerify = false;
  bool states = false;  // --states: the JSON gains the state after each step
  std::vector<std::string> failures;  // --fail, as boot takes it
  std::vector<std::string> modules;  // the module libraries of --modules, in order
  std::optional<std::string> maxSteps;  // --max-steps N: the bound on one step's indivisible steps
  std::optional<std::string> timeout;   // --timeout SECONDS: how long code not ours may stay in one call
};

struct BindOptions {
  std::string root;                 // --root DIR; empty: the shipped example, or `file`
  std::string file;                 // PROTOCOL.INI; empty: a tree's
  std::vector<std::string> levels;  // --level NAME=N, as given
  std::string dot;
  std::string svg;
};

struct LspOptions {
  std::vector<std::string> levels;  // --level NAME=N, as bind takes them
};

}  // namespace quillor::cli
