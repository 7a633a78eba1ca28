// Runs the built quillor program (its path comes from the build as QUILLOR_PROGRAM) with
// arguments, and gives back its exit status and what it wrote to standard output and
// standard error.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/temp_dir.h"

extern char** environ;

namespace quillor::testing {

struct ProgramRun {
  int exit = -1;  // the exit status, or -1 when the program did not exit normally
  std::string out;
  std::string err;

  [[nodiscard]] nlohmann::json Json() const { return nlohmann::json::parse(out); }
  // Standard error holds exactly one line.
  [[nodiscard]] bool OneErrorLine() const {
    return !err.empty() && err.back() == '\n' && err.find('\n') == err.size() - 1;
  }
};

inline std::filesystem::path ProgramPath() { return QUILLOR_PROGRAM; }

// Standard error without the lines the coverage build's runtime adds where it cannot write
// its counts (a program under a file size limit, whose counts are written apart): they are
// no words of the program's.
inline std::string WithoutCoverageNoise(const std::string& err) {
  static constexpr std::string_view kNoise = "libgcov profiling error:";
  if (err.find(kNoise) == std::string::npos) return err;
  std::string out;
  for (std::size_t at = 0; at < err.size();) {
    const std::size_t nl = err.find('\n', at);
    const std::size_t end = nl == std::string::npos ? err.size() : nl + 1;
    if (std::string_view(err).substr(at, end - at).find(kNoise) != 0) out.append(err, at, end - at);
    at = end;
  }
  return out;
}

// A program of that name on PATH, found as a shell finds it (without a shell, and so without
// opening any device for its output).
inline bool OnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  const std::string dirs = path ? path : "/usr/bin:/bin";
  for (std::size_t at = 0; at <= dirs.size();) {
    const std::size_t colon = std::min(dirs.find(':', at), dirs.size());
    const std::filesystem::path program = std::filesystem::path(dirs.substr(at, colon - at)) / name;
    at = colon + 1;
    std::error_code ec;
    if (!program.parent_path().empty() && std::filesystem::is_regular_file(program, ec) &&
        ::access(program.c_str(), X_OK) == 0)
      return true;
  }
  return false;
}

// The data the program finds beside itself in the build tree.
inline std::filesystem::path ProgramData() { return ProgramPath().parent_path() / "share" / "quillor"; }

// With `path`, the program runs with that PATH in place of the caller's.
inline ProgramRun RunQuillor(const std::vector<std::string>& args,
                             const std::optional<std::string>& path = std::nullopt) {
  const testing::TempDir capture("cli-run");
  const std::string outFile = (capture.path() / "out").string();
  const std::string errFile = (capture.path() / "err").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const std::string program = ProgramPath().string();
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> raw;
  for (std::string& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (!path || std::string_view(*e).substr(0, 5) != "PATH=") env.emplace_back(*e);
  if (path) env.push_back("PATH=" + *path);
  // Under a file size limit the coverage build's counts would be cut short, and every later
  // process would find them broken: such a program writes them apart, where they are dropped.
  rlimit size{};
  if (::getrlimit(RLIMIT_FSIZE, &size) == 0 && size.rlim_cur != RLIM_INFINITY)
    env.push_back("GCOV_PREFIX=" + (capture.path() / "counts").string());
  std::vector<char*> rawEnv;
  for (std::string& e : env) rawEnv.push_back(e.data());
  rawEnv.push_back(nullptr);
  pid_t pid = 0;
  ProgramRun run;
  if (posix_spawn(&pid, program.c_str(), &actions, nullptr, raw.data(), rawEnv.data()) == 0) {
    int status = 0;
    if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) run.exit = WEXITSTATUS(status);
  }
  posix_spawn_file_actions_destroy(&actions);
  run.out = testing::ReadHostFile(outFile);
  run.err = WithoutCoverageNoise(testing::ReadHostFile(errFile));
  return run;
}

}  // namespace quillor::testing
