// Code that is not ours (a module library's registration, a module of a kind's entries) that
// crashes, ends the program, throws anything, takes steps without end or never comes back:
// `quillor run` says which code, what of it and at which step, with how it ended, in one line
// and with its own status, and leaves nothing in its temporary directory. An exploration
// survives such a worker: the run it was playing is played again once and then lost.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "cli/child.h"
#include "cli/program.h"
#include "support/temp_dir.h"

namespace quillor {
namespace {

namespace fs = std::filesystem;
using testing::Child;
using testing::ChildSetup;
using testing::Entries;
using testing::ExitOf;
using testing::TempDir;

const std::string kMisbehaving = QUILLOR_TEST_LIBRARY_MISBEHAVING;
// In the sanitizers' build, a crash ends the program by its signal, as in any other, rather
// than by the sanitizer's report; and code that ends the program leaks what it held.
constexpr const char* kAsIfNotSanitized = "handle_segv=0:detect_leaks=0";

std::string RogueScenario(const TempDir& dir, const std::string& request) {
  const fs::path file = dir.path() / ("rogue-" + request + ".json");
  testing::WriteHostFile(file, R"({"modules": [
      {"name": "ROGUE", "level": 1, "kind": "ROGUE", "config": {"request": ")" + request + R"("}},
      {"name": "TALLOW", "level": 2, "bindings": ["ROGUE"]}],
    "steps": [{"register": "ROGUE"}, {"register": "TALLOW"}, {"bindAndStart": "TALLOW"},
              {"request": "TALLOW", "opcode": 7, "param1": 1}, {"transmitChain": "TALLOW", "handle": 2}]})");
  return file.string();
}

struct Watched {
  int exit = -1;
  std::string out, err;
  std::vector<std::string> left;  // in the temporary directory
};

Watched RunWatched(const std::vector<std::string>& args, const std::vector<std::pair<std::string, std::string>>& env = {}) {
  const TempDir tmp("foreign-tmp");
  ChildSetup setup;
  setup.args = args;
  setup.env = env;
  setup.env.emplace_back("TMPDIR", tmp.path().string());
  setup.env.emplace_back("ASAN_OPTIONS", kAsIfNotSanitized);
  Child child(setup);
  const auto status = child.Wait(std::chrono::seconds(60));
  return Watched{ExitOf(status), child.Out(), child.Err(), Entries(tmp.path())};
}

TEST(ForeignCode, EachFailureIsNamedWithWhereItStruckAndLeavesNothing) {
  const TempDir dir("foreign");
  const std::string library = "the module library " + kMisbehaving + ": its registration ";
  const std::string entry = "ROGUE (a module of kind ROGUE, " + kMisbehaving + "): its Request entry at steps[3] ";
  struct Case {
    const char* name;
    std::string request;      // ROGUE's Request
    std::string registration; // QUILLOR_TEST_REGISTRATION
    int exit;
    std::string says;         // in the one line
    bool report;              // the run is still shown
  };
  const std::vector<Case> cases = {
      {"a registration that crashes", "", "segv", 2, library + "ended the program by signal 11 (Segmentation fault)", false},
      {"a registration that exits", "", "exit", 2, library + "ended the program with exit status 0 (it called exit)", false},
      {"a registration that throws an int", "", "throw", 2,
       "failed while it registered its kinds: it threw something that is no std::exception", false},
      {"a registration that never comes back", "", "spin", 2,
       library + "did not come back within 1 s (--timeout) and was ended", false},
      {"an entry that crashes", "segv", "", 1, entry + "ended the program by signal 11 (Segmentation fault)", false},
      {"an entry that exits", "exit", "", 1, entry + "ended the program with exit status 7 (it called exit)", false},
      {"an entry that throws an int", "throw", "", 1,
       "steps[3]: could not be played: " + entry + "threw something that is no std::exception", true},
      {"an entry that takes steps without end", "steps", "", 1,
       "steps[3]: could not be played: it went on beyond 100000 indivisible steps, the bound of one step "
       "(--max-steps), in ROGUE's Request",
       true},
      {"an entry that never comes back", "spin", "", 1, entry + "did not come back within 1 s (--timeout) and was ended",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<std::string, std::string>> env;
    if (!c.registration.empty()) env.emplace_back("QUILLOR_TEST_REGISTRATION", c.registration);
    const Watched run = RunWatched({"run", RogueScenario(dir, c.request.empty() ? "quiet" : c.request), "--modules",
                             kMisbehaving, "--max-steps", "100000", "--timeout", "1"},
                            env);
    EXPECT_EQ(run.exit, c.exit) << run.err;
    EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << run.err;
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    EXPECT_EQ(run.out.empty(), !c.report) << run.out;
    EXPECT_EQ(run.left, std::vector<std::string>{}) << "left in the temporary directory";
  }
}

// A signal while a module's code never comes back: the run ends by that signal, says first
// where the code was, and leaves nothing.
TEST(ForeignCode, ASignalSaysWhereCodeNotOursWas) {
  const TempDir dir("foreign-signal");
  const TempDir tmp("foreign-signal-tmp");
  ChildSetup setup;
  setup.args = {"run", RogueScenario(dir, "spin"), "--modules", kMisbehaving, "--timeout", "60"};
  setup.env = {{"TMPDIR", tmp.path().string()}, {"ASAN_OPTIONS", kAsIfNotSanitized}};
  setup.stderrToPipe = true;
  Child child(setup);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // the boot and three steps take some 50 ms
  child.Signal(SIGTERM);
  const auto status = child.Wait(std::chrono::seconds(20));
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM);
  EXPECT_NE(child.Err().find("quillor: Terminated while code not ours ran: ROGUE (a module of kind ROGUE, " +
                             kMisbehaving + "): its Request entry at steps[3]\n"),
            std::string::npos)
      << child.Err();
  EXPECT_EQ(Entries(tmp.path()), std::vector<std::string>{});
}

// A worker that crashes or hangs in a run costs that run, played once more by a fresh worker
// and then reported as lost with how both ended; the runs before it are reported, and the
// status says that runs were lost.
TEST(ForeignCode, AnExplorationSurvivesAWorkerThatCrashesOrHangs) {
  const TempDir dir("foreign-explore");
  struct Case {
    const char* request;
    std::string how;
    const char* runs;  // the first 3125 are before anything is bound to ROGUE, skipped unplayed
  };
  for (const Case& c : {Case{"segv-moved", "ended by signal 11 (Segmentation fault) (in ROGUE (a module of kind ROGUE", "3140"},
                        Case{"spin-moved", "did not come back from ROGUE (a module of kind ROGUE", "3127"}}) {
    SCOPED_TRACE(c.request);
    const Watched run = RunWatched({"run", RogueScenario(dir, c.request), "--modules", kMisbehaving, "--explore", "--json",
                                    "-j", "2", "--timeout", "1", "--max-runs", c.runs});
    EXPECT_EQ(run.exit, 6) << run.err;
    const nlohmann::json report = nlohmann::json::parse(run.out);
    EXPECT_EQ(report["played"], std::stoi(c.runs));
    EXPECT_GT(report["counts"]["lost"].get<int>(), 0);
    EXPECT_GT(report["counts"]["skipped"].get<int>(), 0) << "the runs the workers played are reported";
    bool named = false;
    for (const nlohmann::json& r : report["notClean"])
      if (r["outcome"] == "lost") named = named || r["why"][0].get<std::string>().find(c.how) != std::string::npos;
    EXPECT_TRUE(named) << report["notClean"].dump(2).substr(0, 2000);
    EXPECT_NE(run.err.find(" lost "), std::string::npos) << run.err;
    EXPECT_EQ(run.left, std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace quillor
