// A real browser for the tests of the command's pages: headless Chromium, found as
// QUILLOR_CHROMIUM names it or on PATH. One browser serves every page a test process loads
// (Browser::Shared): it is started at the first load, with a fresh profile of its own and no
// network of any kind asked for, and driven over its DevTools pipe (--remote-debugging-pipe,
// the protocol's JSON messages each ended by a NUL) rather than started again for each page.
// Each page gets a tab of its own: it is loaded, its DOM taken as its scripts left it when it
// had loaded, what it wrote to its console, every error of its scripts, every refusal of its
// policy and every request it made for anything but itself are kept, and the tab is closed.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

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
  int exit = -1;    // 0: the page loaded; -1: it did not, in time (`log` says why)
  std::string dom;  // the document as its scripts left it
  std::vector<std::string> console;  // its console, its scripts' errors, refusals, requests
  std::string log;  // what went wrong with the browser, and what it wrote on standard error

  // The lines of the page's console (messages, errors, refusals of the page's policy, and
  // requests for anything but the page).
  [[nodiscard]] const std::vector<std::string>& ConsoleLines() const { return console; }
};

class Browser {
 public:
  // The browser of this process, started at the first call; none when it cannot be started.
  static Browser* Shared(const std::filesystem::path& chromium) {
    static std::unique_ptr<Browser> shared;
    static bool tried = false;
    if (!tried) {
      tried = true;
      auto b = std::unique_ptr<Browser>(new Browser(chromium));
      if (b->pid_ > 0) shared = std::move(b);
    }
    return shared.get();
  }

  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;

  ~Browser() {
    if (toBrowser_ >= 0) {
      try {
        Send("Browser.close", nlohmann::json::object());
      } catch (...) {
      }
      ::close(toBrowser_);
    }
    if (fromBrowser_ >= 0) ::close(fromBrowser_);
    if (pid_ > 0) {
      int status = 0;
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (::waitpid(pid_, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      ::kill(-pid_, SIGKILL);  // whatever of its group is left
      ::waitpid(pid_, &status, WNOHANG);
    }
  }

  // Loads `url` in a tab of its own and takes the DOM once the page has loaded.
  BrowserRun Load(const std::string& url) {
    BrowserRun run;
    page_ = url.substr(0, url.find('#'));
    loaded_ = false;
    try {
      const std::string target = Call("Target.createTarget", {{"url", "about:blank"}})["targetId"];
      const std::string session =
          Call("Target.attachToTarget", {{"targetId", target}, {"flatten", true}})["sessionId"];
      for (const char* domain : {"Page.enable", "Runtime.enable", "Log.enable", "Network.enable"})
        Call(domain, nlohmann::json::object(), session, &run);
      const nlohmann::json navigated = Call("Page.navigate", {{"url", url}}, session, &run);
      if (navigated.contains("errorText")) throw Failure("the page did not load: " + navigated["errorText"].dump());
      const auto deadline = Deadline();
      while (!loaded_) Note(Next(deadline), session, run);
      const nlohmann::json dom = Call("Runtime.evaluate",
                                      {{"expression", "document.documentElement.outerHTML"}, {"returnByValue", true}},
                                      session, &run);
      run.dom = dom["result"]["value"].get<std::string>();
      Call("Target.closeTarget", {{"targetId", target}});
      run.exit = 0;
    } catch (const std::exception& e) {
      run.log = e.what();
      run.log += "\n" + ReadHostFile(profile_.path() / "browser.log");
    }
    return run;
  }

 private:
  struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
  };

  explicit Browser(const std::filesystem::path& chromium) : profile_("browser") {
    int commands[2], answers[2], input[2];
    if (::pipe(commands) != 0 || ::pipe(answers) != 0 || ::pipe(input) != 0) return;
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
                                  "--user-data-dir=" + (profile_.path() / "profile").string(),
                                  "--remote-debugging-pipe",
                                  "about:blank"};
    // The sandbox needs a user who is not root: as root (a container's), it runs without it.
    if (::geteuid() == 0) args.insert(args.end() - 1, "--no-sandbox");
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string log = (profile_.path() / "browser.log").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Its standard input an empty pipe; the pipe's ends as the protocol has them: it reads
    // commands on 3 and writes answers on 4.
    posix_spawn_file_actions_adddup2(&actions, input[0], 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_adddup2(&actions, commands[0], 3);
    posix_spawn_file_actions_adddup2(&actions, answers[1], 4);
    for (const int fd : {input[0], input[1], commands[0], commands[1], answers[0], answers[1]})
      if (fd > 4) posix_spawn_file_actions_addclose(&actions, fd);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // A group of its own, so that its helper processes end with it.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    pid_t pid = 0;
    const bool started = posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    for (const int fd : {input[0], input[1], commands[0], answers[1]}) ::close(fd);
    toBrowser_ = commands[1];
    fromBrowser_ = answers[0];
    if (started) pid_ = pid;
  }

  static std::chrono::steady_clock::time_point Deadline() {
    return std::chrono::steady_clock::now() + std::chrono::seconds(180);
  }

  int Send(const std::string& method, const nlohmann::json& params, const std::string& session = {}) {
    const int id = nextId_++;
    nlohmann::json message = {{"id", id}, {"method", method}, {"params", params}};
    if (!session.empty()) message["sessionId"] = session;
    std::string text = message.dump();
    text.push_back('\0');
    for (std::size_t at = 0; at < text.size();) {
      const ssize_t n = ::write(toBrowser_, text.data() + at, text.size() - at);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw Failure("the browser's pipe took no more commands");
      at += static_cast<std::size_t>(n);
    }
    return id;
  }

  // The next message of the browser, an answer or an event.
  nlohmann::json Next(std::chrono::steady_clock::time_point deadline) {
    for (;;) {
      // Only what came since the last look can hold the end of the message.
      if (const std::size_t end = buffer_.find('\0', scanned_); end != std::string::npos) {
        nlohmann::json message = nlohmann::json::parse(std::string_view(buffer_).substr(0, end));
        buffer_.erase(0, end + 1);
        scanned_ = 0;
        return message;
      }
      scanned_ = buffer_.size();
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) throw Failure("the browser did not answer in time");
      pollfd p{fromBrowser_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) throw Failure("poll failed");
      char chunk[65536];
      const ssize_t n = ::read(fromBrowser_, chunk, sizeof chunk);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) throw Failure("the browser ended");
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // A command and its answer; the events that come meanwhile are the page's (`run`).
  nlohmann::json Call(const std::string& method, const nlohmann::json& params, const std::string& session = {},
                      BrowserRun* run = nullptr) {
    const int id = Send(method, params, session);
    const auto deadline = Deadline();
    for (;;) {
      nlohmann::json message = Next(deadline);
      if (message.contains("id") && message["id"] == id) {
        if (message.contains("error")) throw Failure(method + ": " + message["error"].dump());
        return message["result"];
      }
      if (run) Note(message, session, *run);
    }
  }

  // An event of the page's: what it logged, threw, was refused or asked for, and its load.
  void Note(const nlohmann::json& message, const std::string& session, BrowserRun& run) {
    if (!message.contains("method") || message.value("sessionId", "") != session) return;
    const std::string method = message["method"];
    const nlohmann::json& params = message["params"];
    if (method == "Page.loadEventFired") {
      loaded_ = true;
    } else if (method == "Runtime.consoleAPICalled") {
      std::string line = "console." + params.value("type", "") + ":";
      for (const auto& a : params["args"]) line += " " + (a.contains("value") ? a["value"].dump() : a.value("description", "?"));
      run.console.push_back(line);
    } else if (method == "Runtime.exceptionThrown") {
      const nlohmann::json& d = params["exceptionDetails"];
      run.console.push_back("uncaught: " + d.value("text", "") + " " +
                            (d.contains("exception") ? d["exception"].value("description", "") : std::string()));
    } else if (method == "Log.entryAdded") {
      const nlohmann::json& e = params["entry"];
      if (e.value("level", "") != "verbose")
        run.console.push_back("log " + e.value("source", "") + " " + e.value("level", "") + ": " + e.value("text", ""));
    } else if (method == "Network.requestWillBeSent") {
      const std::string asked = params["request"].value("url", "");
      if (asked.substr(0, asked.find('#')) != page_ && asked != "about:blank")
        run.console.push_back("request: " + asked);
    }
  }

  TempDir profile_;
  pid_t pid_ = -1;
  int toBrowser_ = -1, fromBrowser_ = -1;
  int nextId_ = 1;
  std::string buffer_;
  std::size_t scanned_ = 0;  // the bytes of buffer_ that hold no NUL
  std::string page_;  // the page loading, without its fragment
  bool loaded_ = false;
};

// Loads `url` in the process's shared browser and gives its DOM.
inline BrowserRun DumpDom(const std::filesystem::path& chromium, const std::string& url) {
  Browser* browser = Browser::Shared(chromium);
  if (!browser) {
    BrowserRun run;
    run.log = "the browser could not be started";
    return run;
  }
  return browser->Load(url);
}

inline std::string FileUrl(const std::filesystem::path& file, const std::string& fragment = {}) {
  return "file://" + std::filesystem::absolute(file).string() + fragment;
}

}  // namespace quillor::testing
