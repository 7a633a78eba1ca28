// A real browser for the tests of the command's pages: headless Chromium, found as
// QUILLOR_CHROMIUM names it or on PATH, loads a page from its file and gives back the DOM as
// its scripts left it (--dump-dom) and what it logged, the page's console among it. Each
// load has a fresh profile of its own and no network of any kind asked for.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

extern char** environ;

namespace quillor::testing {

inline std::optional<std::filesystem::path> FindChromium() {
  namespace fs = std::filesystem;
  const auto runnable = [](const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
  };
  if (const char* given = std::getenv("QUILLOR_CHROMIUM"); given && *given) {
    if (runnable(given)) return fs::path(given);
    return std::nullopt;
  }
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (dir.empty()) continue;
    for (const char* name : {"chromium", "chromium-browser"})
      if (runnable(fs::path(dir) / name)) return fs::path(dir) / name;
  }
  return std::nullopt;
}

struct BrowserRun {
  int exit = -1;    // -1: it did not exit by itself in time
  std::string dom;  // the document as its scripts left it
  std::string log;  // what the browser wrote on standard error

  // The lines of the page's console (messages, errors, refusals of the page's policy).
  [[nodiscard]] std::vector<std::string> ConsoleLines() const {
    std::vector<std::string> out;
    std::stringstream lines(log);
    std::string line;
    while (std::getline(lines, line))
      if (line.find(":CONSOLE") != std::string::npos) out.push_back(line);
    return out;
  }
};

// Loads `url` in headless Chromium and dumps its DOM. The sandbox needs a user who is not
// root: as root (a container's), it runs without it.
inline BrowserRun DumpDom(const std::filesystem::path& chromium, const std::string& url) {
  const TempDir work("browser");
  const std::string out = (work.path() / "dom.html").string();
  const std::string err = (work.path() / "log.txt").string();
  std::vector<std::string> args{chromium.string(),
                                "--headless",
                                "--disable-gpu",
                                "--no-first-run",
                                "--no-default-browser-check",
                                "--disable-background-networking",
                                "--disable-component-update",
                                "--disable-sync",
                                "--disable-extensions",
                                "--disable-dev-shm-usage",
                                "--mute-audio",
                                "--user-data-dir=" + (work.path() / "profile").string(),
                                "--enable-logging=stderr",
                                "--v=0"};
  if (::geteuid() == 0) args.push_back("--no-sandbox");
  args.push_back("--dump-dom");
  args.push_back(url);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // A group of its own, so that its helper processes end with it.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  BrowserRun run;
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ) == 0) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(180);
    int status = 0;
    for (;;) {
      const pid_t done = ::waitpid(pid, &status, WNOHANG);
      if (done == pid) {
        if (WIFEXITED(status)) run.exit = WEXITSTATUS(status);
        break;
      }
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(-pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(-pid, SIGKILL);  // whatever of the group is left
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  run.dom = ReadHostFile(out);
  run.log = ReadHostFile(err);
  return run;
}

inline std::string FileUrl(const std::filesystem::path& file, const std::string& fragment = {}) {
  return "file://" + std::filesystem::absolute(file).string() + fragment;
}

}  // namespace quillor::testing
