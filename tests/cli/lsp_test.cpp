// `quillor lsp` as a program: with a real client, Neovim's own (Debian's neovim, headless;
// QUILLOR_NVIM names another, and without one the test is skipped with a message), which
// gets the parse error of a broken PROTOCOL.INI at its line and column, the bind's failure
// once the line is mended, and the hover of a module; and the exit status the protocol
// gives, from messages on standard input.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/program.h"
#include "lsp/framing.h"
#include "support/temp_dir.h"

namespace quillor {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::optional<fs::path> FindNeovim() {
  if (const char* given = std::getenv("QUILLOR_NVIM"); given && *given) return fs::path(given);
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "";
  for (std::size_t at = 0; at <= dirs.size();) {
    const std::size_t end = std::min(dirs.find(':', at), dirs.size());
    const fs::path candidate = fs::path(dirs.substr(at, end - at)) / "nvim";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    at = end + 1;
  }
  return std::nullopt;
}

struct Ran {
  int exit = -1;  // -1: killed at the deadline, or no normal exit
  std::string out, err;
};

// Runs a program with `stdinFile` as its standard input and `env` added to its environment,
// killed when it has not ended within the deadline.
Ran RunWithDeadline(std::vector<std::string> argv, const fs::path& stdinFile,
                    const std::vector<std::string>& env, std::chrono::seconds deadline) {
  const testing::TempDir capture("lsp-run");
  const std::string outFile = (capture.path() / "out").string(), errFile = (capture.path() / "err").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, stdinFile.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> environment(env);
  for (char** e = environ; *e; ++e) environment.emplace_back(*e);
  std::vector<char*> rawArgs, rawEnv;
  for (std::string& a : argv) rawArgs.push_back(a.data());
  rawArgs.push_back(nullptr);
  for (std::string& e : environment) rawEnv.push_back(e.data());
  rawEnv.push_back(nullptr);
  Ran ran;
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, rawArgs.data(), rawEnv.data()) == 0) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    int status = 0;
    pid_t done = 0;
    while ((done = ::waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (done == 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      ADD_FAILURE() << argv[0] << " did not end within " << deadline.count() << " s";
    } else if (WIFEXITED(status)) {
      ran.exit = WEXITSTATUS(status);
    }
  }
  posix_spawn_file_actions_destroy(&actions);
  ran.out = testing::ReadHostFile(outFile);
  ran.err = testing::ReadHostFile(errFile);
  return ran;
}

TEST(LanguageServer, NeovimGetsTheDiagnosticsAndTheHover) {
  const auto nvim = FindNeovim();
  if (!nvim) GTEST_SKIP() << "Neovim is not installed (Debian's neovim, or QUILLOR_NVIM): the editor's test is skipped";
  const testing::TempDir dir("lsp-nvim");
  const fs::path ini = dir.path() / "NETCFG" / "PROTOCOL.INI";
  testing::WriteHostFile(ini,
                         "; KESTREL and TALLOW; the equal sign after INTERRUPT is missing.\n"
                         "[KESTREL]\n"
                         "  DRIVERNAME = KESTREL$\n"
                         "  INTERRUPT 5\n"
                         "[TALLOW]\n"
                         "  DRIVERNAME = TALLOW$\n"
                         "  BINDINGS = KESTREL, EGRET\n");
  testing::WriteHostFile(dir.path() / "stdin", "");
  const fs::path out = dir.path() / "got.json";
  const fs::path home = dir.path() / "home";
  fs::create_directories(home);
  const Ran ran = RunWithDeadline(
      {nvim->string(), "--headless", "--clean", "-n", "-i", "NONE", "-c",
       "luafile " + (fs::path(QUILLOR_SOURCE_DIR) / "tests" / "cli" / "nvim_lsp_client.lua").string()},
      dir.path() / "stdin",
      {"QUILLOR_LSP_PROGRAM=" + testing::ProgramPath().string(), "QUILLOR_LSP_FILE=" + ini.string(),
       "QUILLOR_LSP_OUT=" + out.string(), "QUILLOR_LSP_MEND_LINE=3", "QUILLOR_LSP_MEND_TEXT=  INTERRUPT = 5",
       "QUILLOR_LSP_HOVER=6:14", "HOME=" + home.string(), "XDG_CONFIG_HOME=" + (home / "config").string(),
       "XDG_DATA_HOME=" + (home / "data").string(), "XDG_STATE_HOME=" + (home / "state").string(),
       "XDG_CACHE_HOME=" + (home / "cache").string()},
      std::chrono::seconds(60));
  ASSERT_EQ(ran.exit, 0) << ran.err << ran.out;
  const json got = json::parse(testing::ReadHostFile(out));

  // The parse error where the parse stopped: line 4, the "5" after INTERRUPT.
  ASSERT_EQ(got["first"].size(), 1u) << got.dump(2);
  EXPECT_EQ(got["first"][0]["lnum"], 3);
  EXPECT_EQ(got["first"][0]["col"], 12);
  EXPECT_EQ(got["first"][0]["code"], "KVD0011E");
  EXPECT_NE(got["first"][0]["message"].get<std::string>().find("Equal sign missing"), std::string::npos);
  // Mended, the configuration loads, and the bind fails at EGRET, which no section gives.
  ASSERT_EQ(got["mended"].size(), 1u) << got.dump(2);
  EXPECT_EQ(got["mended"][0]["lnum"], 6);
  EXPECT_EQ(got["mended"][0]["col"], 22);
  EXPECT_EQ(got["mended"][0]["code"], "IncompleteBinding");
  // The hover of KESTREL in TALLOW's BINDINGS: what the manager made of it.
  const std::string hover = got["hover"].get<std::string>();
  EXPECT_NE(hover.find("KESTREL (driver KESTREL$): MAC (level 1)"), std::string::npos) << hover;
  EXPECT_NE(hover.find("TALLOW binds to it"), std::string::npos) << hover;
}

std::string Frames(const std::vector<json>& messages) {
  std::string out;
  for (const json& m : messages) out += lsp::FrameMessage(m.dump());
  return out;
}

TEST(LanguageServer, ExitsAsTheProtocolSays) {
  const json init = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "initialize"}, {"params", {{"capabilities", json::object()}}}};
  const json shutdown = {{"jsonrpc", "2.0"}, {"id", 2}, {"method", "shutdown"}};
  const json exit = {{"jsonrpc", "2.0"}, {"method", "exit"}};
  const struct {
    const char* name;
    std::string input;
    int status;
  } cases[] = {
      {"shutdown, then exit", Frames({init, shutdown, exit}), 0},
      {"exit without shutdown", Frames({init, exit}), 1},
      {"the input ends after shutdown", Frames({init, shutdown}), 0},
      {"the input ends", Frames({init}) + "Content-Len", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const testing::TempDir dir("lsp-exit");
    testing::WriteHostFile(dir.path() / "in", c.input);
    const Ran ran = RunWithDeadline({testing::ProgramPath().string(), "lsp"}, dir.path() / "in", {},
                                    std::chrono::seconds(30));
    EXPECT_EQ(ran.exit, c.status) << ran.err;
    EXPECT_TRUE(ran.err.empty()) << ran.err;
    lsp::MessageReader r;
    r.Feed(ran.out);
    const auto first = r.Next();
    ASSERT_TRUE(first && first->Ok());
    EXPECT_EQ(json::parse(first->body)["result"]["serverInfo"]["name"], "quillor");
  }
}

}  // namespace
}  // namespace quillor
