// The built quillor program as a child the test controls: its environment (TMPDIR, PATH), its
// standard output (a file, /dev/full, a pipe), a file size limit, the signals it starts with;
// started, watched, signalled and waited for with a deadline, so that a program that would
// block fails the test instead of hanging it.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "cli/program.h"
#include "support/temp_dir.h"

namespace quillor::testing {

struct ChildSetup {
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;  // set in the child's environment
  int stdoutFd = -1;                    // the child's standard output; -1: a file read back
  std::optional<std::string> stdoutPath;  // opened for writing as its standard output instead
  std::optional<rlim_t> fileSizeLimit;  // RLIMIT_FSIZE, with SIGXFSZ ignored
  bool ignoreInterrupt = false;         // started with SIGINT ignored, as a background job
  bool stderrToPipe = false;            // standard error read from a pipe, not a file (which a
                                        // file size limit would cut)
  bool stdoutDiscarded = false;         // standard output read from a pipe and dropped, so that
                                        // no file (and no file size limit) takes it
};

class Child {
 public:
  explicit Child(const ChildSetup& setup) : capture_("cli-child") {
    const std::string program = ProgramPath().string();
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), setup.args.begin(), setup.args.end());
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      const std::string_view entry(*e);
      bool replaced = false;
      for (const auto& [name, value] : setup.env) replaced = replaced || entry.starts_with(name + "=");
      if (!replaced) env.emplace_back(entry);
    }
    for (const auto& [name, value] : setup.env) env.push_back(name + "=" + value);
    // Under a file size limit the coverage build's counts would be cut short, and every later
    // process would find them broken: such a child writes them apart, where they are dropped.
    if (setup.fileSizeLimit) env.push_back("GCOV_PREFIX=" + (capture_.path() / "counts").string());
    std::vector<char*> rawArgv, rawEnv;
    for (std::string& a : argv) rawArgv.push_back(a.data());
    rawArgv.push_back(nullptr);
    for (std::string& e : env) rawEnv.push_back(e.data());
    rawEnv.push_back(nullptr);
    const std::string outFile = setup.stdoutPath.value_or((capture_.path() / "out").string());
    const std::string errFile = (capture_.path() / "err").string();
    int errPipe[2] = {-1, -1};
    if (setup.stderrToPipe && ::pipe(errPipe) != 0) return;
    int outPipe[2] = {-1, -1};
    if (setup.stdoutDiscarded && ::pipe(outPipe) != 0) return;

    // Everything the child needs is made before the fork: it only makes system calls.
    pid_ = ::fork();
    if (pid_ == 0) {
      sigset_t none;
      ::sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      for (int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGXFSZ}) ::signal(s, SIG_DFL);
      if (setup.ignoreInterrupt) ::signal(SIGINT, SIG_IGN);
      if (setup.fileSizeLimit) {
        ::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{*setup.fileSizeLimit, *setup.fileSizeLimit};
        ::setrlimit(RLIMIT_FSIZE, &limit);
      }
      const int out = setup.stdoutDiscarded ? outPipe[1]
                      : setup.stdoutFd >= 0 ? setup.stdoutFd
                                            : ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int err = setup.stderrToPipe ? errPipe[1] : ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (out < 0 || err < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(126);
      ::execve(program.c_str(), rawArgv.data(), rawEnv.data());
      ::_exit(127);
    }
    ownsOut_ = setup.stdoutFd < 0 && !setup.stdoutPath && !setup.stdoutDiscarded;
    if (setup.stdoutDiscarded) {
      ::close(outPipe[1]);
      drain_ = std::thread([fd = outPipe[0]] {
        char buffer[4096];
        while (::read(fd, buffer, sizeof buffer) > 0) {
        }
        ::close(fd);
      });
    }
    if (setup.stderrToPipe) {
      ::close(errPipe[1]);
      errPipe_ = errPipe[0];
    }
  }

  ~Child() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    if (errPipe_ >= 0) ::close(errPipe_);
    if (drain_.joinable()) drain_.join();
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  [[nodiscard]] pid_t pid() const { return pid_; }
  [[nodiscard]] bool Started() const { return pid_ > 0; }

  // Whether the child has ended (and was waited for).
  bool Ended() {
    if (status_) return true;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
    return status_.has_value();
  }

  // The wait status, or nothing when the child did not end before the deadline (it is then
  // killed).
  std::optional<int> Wait(std::chrono::milliseconds deadline = std::chrono::seconds(30)) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (!Ended()) {
      if (std::chrono::steady_clock::now() > until) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        status_ = status;
        return std::nullopt;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return status_;
  }

  void Signal(int signal) const { ::kill(pid_, signal); }

  [[nodiscard]] std::string Out() const { return ownsOut_ ? ReadHostFile(capture_.path() / "out") : ""; }
  // Standard error; from a pipe, what the child wrote until it ended.
  [[nodiscard]] std::string Err() {
    if (errPipe_ < 0) return WithoutCoverageNoise(ReadHostFile(capture_.path() / "err"));
    char buffer[4096];
    for (ssize_t n; (n = ::read(errPipe_, buffer, sizeof buffer)) > 0;) piped_.append(buffer, static_cast<std::size_t>(n));
    return WithoutCoverageNoise(piped_);
  }

 private:
  TempDir capture_;
  pid_t pid_ = -1;
  bool ownsOut_ = true;
  std::thread drain_;
  int errPipe_ = -1;
  std::string piped_;
  std::optional<int> status_;
};

// The exit status of a wait status, or -1 when the child did not exit normally.
inline int ExitOf(const std::optional<int>& status) {
  return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
}

// The names in a directory, sorted.
inline std::vector<std::string> Entries(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// An executable shell script in `dir` under `name`, for a renderer that the program finds on
// PATH.
inline void PutScript(const std::filesystem::path& dir, const std::string& name, const std::string& body) {
  const auto file = dir / name;
  WriteHostFile(file, "#!/bin/sh\n" + body);
  std::filesystem::permissions(file, std::filesystem::perms::owner_all);
}

}  // namespace quillor::testing
