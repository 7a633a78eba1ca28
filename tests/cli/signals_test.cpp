// SIGINT, SIGTERM and SIGHUP in the middle of boot, check, run and a drawing: the program
// removes what it made (its temporary trees in TMPDIR, the temporary file beside an output,
// the renderer it started) and ends by the same signal. Each command is signalled at many
// moments of its work, from the making of its first temporary on, each time with a fresh
// TMPDIR that must be empty afterwards.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "cli/child.h"
#include "cli/program.h"
#include "support/config_texts.h"
#include "support/temp_dir.h"

namespace quillor {
namespace {

namespace fs = std::filesystem;
using testing::Child;
using testing::ChildSetup;
using testing::Entries;
using testing::ExitOf;
using testing::TempDir;

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

std::string Shipped(const std::string& name) {
  return (fs::path(QUILLOR_SOURCE_DIR) / "examples" / "scenarios" / (name + ".json")).string();
}

std::string SleepProgram() { return fs::exists("/bin/sleep") ? "/bin/sleep" : "/usr/bin/sleep"; }

struct Command {
  const char* name;
  std::vector<std::string> args;  // OUT stands for the directory of the outputs
};

// The outputs in `out` after a run that a signal may have ended: each file is its old text
// or the whole new one, and nothing else is there.
void ExpectOutputsWholeOrOld(const fs::path& out, const fs::path& reference) {
  for (const std::string& name : Entries(out)) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(fs::exists(reference / name)) << "left in the output directory";
    const std::string text = testing::ReadHostFile(out / name);
    if (text != "the old text\n") {
      EXPECT_EQ(text, testing::ReadHostFile(reference / name));
    }
  }
}

TEST(Signals, EndTheCommandWithNothingLeftBehind) {
  const TempDir work("signals");
  const fs::path ini = work.path() / "big.ini";
  testing::WriteHostFile(ini, testing::ProtocolIni());
  const std::vector<Command> commands = {
      {"boot of the shipped example", {"boot"}},
      {"check", {"check", ini.string()}},
      {"run with its outputs",
       {"run", Shipped("shared-adapter"), "--dot", "OUT/bindings.dot", "--sequence", "OUT/calls.msc",
        "--expect", "OUT/expected.json", "--update"}},
      {"a sweep, a boot for every step", {"run", Shipped("interrupt-in-indication-off"), "--sweep", "7"}},
      {"an exploration in worker processes", {"run", Shipped("shared-adapter"), "--explore", "-j", "2"}},
      {"run with its page, drawn by the renderers", {"run", Shipped("shared-adapter"), "--html", "OUT/run.html"}},
      {"bind of the shipped example, a start to find its file, one to read it, one to play",
       {"bind", "--dot", "OUT/bindings.dot", "--json"}},
  };
  for (const Command& c : commands) {
    // What the outputs hold after a run that was not ended.
    const TempDir reference("signals-reference");
    std::vector<std::string> referenceArgs;
    for (const std::string& a : c.args)
      referenceArgs.push_back(a.starts_with("OUT/") ? (reference.path() / a.substr(4)).string() : a);
    (void)testing::RunQuillor(referenceArgs);

    for (const int signal : kSignals) {
      SCOPED_TRACE(std::string(c.name) + ", " + strsignal(signal));
      int ended = 0;
      for (int attempt = 0; attempt < 40 && ended < 4; ++attempt) {
        const TempDir tmp("signals-tmp");
        const TempDir out("signals-out");
        ChildSetup setup;
        for (const std::string& a : c.args) {
          if (!a.starts_with("OUT/")) {
            setup.args.push_back(a);
            continue;
          }
          setup.args.push_back((out.path() / a.substr(4)).string());
          testing::WriteHostFile(out.path() / a.substr(4), "the old text\n");
        }
        setup.env = {{"TMPDIR", tmp.path().string()}};
        setup.stdoutDiscarded = true;
        Child child(setup);
        ASSERT_TRUE(child.Started());
        // From the first temporary on, at a later moment each time.
        while (!child.Ended() && Entries(tmp.path()).empty()) std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::microseconds(250 * (attempt % 12)));
        child.Signal(signal);
        const auto status = child.Wait(std::chrono::seconds(20));
        ASSERT_TRUE(status.has_value()) << "the program did not end";
        if (WIFSIGNALED(*status)) {
          EXPECT_EQ(WTERMSIG(*status), signal);
          ++ended;
        } else {
          // It had finished before the signal came.
          EXPECT_EQ(ExitOf(status), 0) << child.Err();
        }
        EXPECT_EQ(Entries(tmp.path()), std::vector<std::string>{}) << "attempt " << attempt;
        ExpectOutputsWholeOrOld(out.path(), reference.path());
      }
      EXPECT_GT(ended, 0) << "no attempt was ended by the signal";
    }
  }
}

// An exploration that a signal ends while its workers play: what was found so far is shown
// first, then the program ends by the signal, its workers' trees removed.
TEST(Signals, AnExplorationShowsWhatItFoundBeforeItEnds) {
  for (const int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(strsignal(signal));
    const TempDir tmp("signals-tmp");
    ChildSetup setup;
    setup.args = {"run", Shipped("equal-flags"), "--explore", "-j", "2"};
    setup.env = {{"TMPDIR", tmp.path().string()}};
    Child child(setup);
    ASSERT_TRUE(child.Started());
    while (!child.Ended() && child.Err().find("quillor: exploring") == std::string::npos) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    child.Signal(signal);
    const auto status = child.Wait(std::chrono::seconds(20));
    ASSERT_TRUE(status.has_value()) << "the program did not end";
    ASSERT_TRUE(WIFSIGNALED(*status)) << child.Err();
    EXPECT_EQ(WTERMSIG(*status), signal);
    const std::string out = child.Out();
    EXPECT_NE(out.find("\nthe scenario as written: clean\n"), std::string::npos) << out;
    EXPECT_NE(out.find(" of 18130 runs\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\ninterrupted after "), std::string::npos) << out;
    EXPECT_EQ(Entries(tmp.path()), std::vector<std::string>{});
  }
}

// A renderer that takes its time: the signal comes while it draws. The program ends it, and
// removes the temporary drawing beside the output and its temporary tree; the output keeps
// its old text.
TEST(Signals, InADrawingEndTheRendererAndRemoveTheTemporaryFile) {
  for (const int signal : kSignals) {
    for (const char* option : {"--svg", "--sequence"}) {
      SCOPED_TRACE(std::string(option) + ", " + strsignal(signal));
      const TempDir bin("signals-bin");
      const fs::path marker = bin.path() / "renderer.pid";
      for (const char* renderer : {"dot", "mscgen"})
        testing::PutScript(bin.path(), renderer,
                           "echo $$ > " + marker.string() + "\nexec " + SleepProgram() + " 30\n");
      const TempDir tmp("signals-draw-tmp");
      const TempDir out("signals-draw-out");
      const fs::path target = out.path() / "drawn.svg";
      testing::WriteHostFile(target, "the old text\n");
      ChildSetup setup;
      setup.args = {"run", Shipped("shared-adapter"), option, target.string(), "--message-dir",
                    testing::ProgramData().string()};
      setup.env = {{"TMPDIR", tmp.path().string()}, {"PATH", bin.path().string()}};
      setup.stdoutDiscarded = true;
      Child child(setup);
      const auto written = [&] { return testing::ReadHostFile(marker).ends_with("\n"); };
      while (!child.Ended() && !written()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      ASSERT_FALSE(child.Ended()) << child.Err();
      const pid_t renderer = std::stoi(testing::ReadHostFile(marker));
      // While it draws: the drawing's tree, and the temporary file beside the output.
      EXPECT_EQ(Entries(tmp.path()).size(), 1u);
      EXPECT_EQ(Entries(out.path()).size(), 2u);

      child.Signal(signal);
      const auto status = child.Wait(std::chrono::seconds(20));
      ASSERT_TRUE(status.has_value());
      ASSERT_TRUE(WIFSIGNALED(*status)) << child.Err();
      EXPECT_EQ(WTERMSIG(*status), signal);
      EXPECT_EQ(Entries(tmp.path()), std::vector<std::string>{});
      EXPECT_EQ(Entries(out.path()), std::vector<std::string>{"drawn.svg"});
      EXPECT_EQ(testing::ReadHostFile(target), "the old text\n");
      EXPECT_EQ(::kill(renderer, 0), -1) << "the renderer still runs";
      EXPECT_EQ(errno, ESRCH);
    }
  }
}

// A program started with SIGINT ignored, as a shell starts a background job, keeps it
// ignored; SIGTERM still ends it with nothing left.
TEST(Signals, AnInterruptIgnoredAtTheStartStaysIgnored) {
  const TempDir bin("signals-bin");
  const fs::path marker = bin.path() / "started";
  testing::PutScript(bin.path(), "dot", "echo > " + marker.string() + "\nexec " + SleepProgram() + " 30\n");
  const TempDir tmp("signals-ignored-tmp");
  const TempDir out("signals-ignored-out");
  ChildSetup setup;
  setup.args = {"run", Shipped("shared-adapter"), "--svg", (out.path() / "g.svg").string(), "--message-dir",
                testing::ProgramData().string()};
  setup.env = {{"TMPDIR", tmp.path().string()}, {"PATH", bin.path().string()}};
  setup.stdoutDiscarded = true;
  setup.ignoreInterrupt = true;
  Child child(setup);
  while (!child.Ended() && !fs::exists(marker)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  child.Signal(SIGINT);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(child.Ended());
  child.Signal(SIGTERM);
  const auto status = child.Wait(std::chrono::seconds(20));
  ASSERT_TRUE(status.has_value());
  ASSERT_TRUE(WIFSIGNALED(*status));
  EXPECT_EQ(WTERMSIG(*status), SIGTERM);
  EXPECT_EQ(Entries(tmp.path()), std::vector<std::string>{});
  EXPECT_EQ(Entries(out.path()), std::vector<std::string>{});
}

}  // namespace
}  // namespace quillor
