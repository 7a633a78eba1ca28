// What `quillor run` writes, and standard output: every output file written whole or not at
// all (a write that fails leaves the old file, and no temporary, and says which file and
// why), no output that is one of the run's inputs or another output's file, and standard
// output that cannot be written ends the program with a status of its own and one line.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <sys/socket.h>
#include <sys/un.h>

#include <thread>

#include "cli/child.h"
#include "cli/program.h"
#include "support/devices.h"
#include "support/temp_dir.h"

namespace quillor {
namespace {

namespace fs = std::filesystem;
using testing::Child;
using testing::ChildSetup;
using testing::Entries;
using testing::ExitOf;
using testing::ProgramRun;
using testing::RunQuillor;
using testing::TempDir;

constexpr int kOutputFailed = 4;

std::string Shipped(const std::string& name) {
  return (fs::path(QUILLOR_SOURCE_DIR) / "examples" / "scenarios" / (name + ".json")).string();
}

bool Installed(const char* program) { return testing::OnPath(program); }

// shared-adapter booted in place from a copy of the shipped tree without its morvane.log, so
// that the boot itself writes no file: under a file size limit only the outputs can fail.
std::string ScenarioWithQuietRoot(const TempDir& dir) {
  const fs::path root = dir.path() / "root";
  fs::copy(fs::path(QUILLOR_SOURCE_DIR) / "examples" / "basic", root, fs::copy_options::recursive);
  fs::remove(root / "morvane.log");
  std::string text = testing::ReadHostFile(Shipped("shared-adapter"));
  text.insert(text.find('{') + 1, "\n  \"boot\": {\"root\": \"" + root.string() + "\"},");
  const fs::path file = dir.path() / "shared-adapter.json";
  testing::WriteHostFile(file, text);
  return file.string();
}

struct FullCase {
  const char* name;
  std::vector<std::string> options;  // OUT stands for the output file
  const char* target;                // the output's name in out/
  rlim_t limit;                      // above what else is written, below the output's size
  const char* renderer;              // a program the case needs, or null
};

// A file size limit below the output's size is a full disk for that output alone: the file
// keeps its old text, no temporary is left beside it or in the temporary directory, the
// status is 4, and one line names the file and the cause. A file that was not there is not
// made.
TEST(OutputsWrittenWhole, AWriteThatFailsLeavesTheOldFile) {
  const std::vector<FullCase> cases = {
      {"the expected run of --update", {"--expect", "OUT", "--update"}, "run.expected.json", 4096, nullptr},
      {"the graph's text", {"--dot", "OUT"}, "bindings.dot", 300, nullptr},
      {"the chart's text", {"--sequence", "OUT"}, "calls.msc", 1024, nullptr},
      {"the graph drawn by dot", {"--svg", "OUT"}, "bindings.svg", 1024, "dot"},
      {"the chart drawn by mscgen", {"--sequence", "OUT"}, "calls.svg", 8192, "mscgen"},
  };
  for (const FullCase& c : cases) {
    for (const bool existed : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (existed ? ", replacing a file" : ", a new file"));
      if (c.renderer && !Installed(c.renderer)) {
        std::cout << "skipped: " << c.renderer << " is not installed\n";
        continue;
      }
      const TempDir dir("outputs-full");
      const std::string scenario = ScenarioWithQuietRoot(dir);
      const TempDir out("outputs-full-out");
      const TempDir tmp("outputs-full-tmp");
      const fs::path target = out.path() / c.target;
      if (existed) testing::WriteHostFile(target, "the old text\n");
      ChildSetup setup;
      setup.args = {"run", scenario};
      for (const std::string& o : c.options) setup.args.push_back(o == "OUT" ? target.string() : o);
      setup.env = {{"TMPDIR", tmp.path().string()}};
      setup.stdoutDiscarded = true;
      setup.stderrToPipe = true;
      setup.fileSizeLimit = c.limit;
      Child child(setup);
      const auto status = child.Wait();
      const std::string err = child.Err();
      EXPECT_EQ(ExitOf(status), kOutputFailed) << err;
      EXPECT_EQ(err.rfind("quillor: ", 0), 0u) << err;
      EXPECT_NE(err.find(target.string() + ": not written: "), std::string::npos) << err;
      if (!c.renderer) {
        EXPECT_NE(err.find("File too large"), std::string::npos) << err;
      }
      if (existed) {
        EXPECT_TRUE(err.ends_with("; the file is as it was\n")) << err;
        EXPECT_EQ(testing::ReadHostFile(target), "the old text\n");
        EXPECT_EQ(Entries(out.path()), std::vector<std::string>{c.target});
      } else {
        EXPECT_TRUE(err.ends_with("; no file was made\n")) << err;
        EXPECT_EQ(Entries(out.path()), std::vector<std::string>{});
      }
      EXPECT_EQ(Entries(tmp.path()), std::vector<std::string>{});
    }
  }
}

// Without the limit the same outputs are written, each replacing the old file with the mode
// a new file gets; nothing else is left in the directory.
TEST(OutputsWrittenWhole, ReplaceTheFileWithNothingLeftBeside) {
  const TempDir dir("outputs-ok");
  const std::string scenario = ScenarioWithQuietRoot(dir);
  const TempDir out("outputs-ok-out");
  for (const char* name : {"bindings.dot", "calls.msc", "run.expected.json"}) {
    testing::WriteHostFile(out.path() / name, "the old text\n");
    fs::permissions(out.path() / name, fs::perms::owner_read);
  }
  const ProgramRun run = RunQuillor({"run", scenario, "--dot", (out.path() / "bindings.dot").string(),
                                     "--sequence", (out.path() / "calls.msc").string(), "--expect",
                                     (out.path() / "run.expected.json").string(), "--update"});
  ASSERT_EQ(run.exit, 0) << run.err;
  EXPECT_EQ(Entries(out.path()), (std::vector<std::string>{"bindings.dot", "calls.msc", "run.expected.json"}));
  const mode_t mask = ::umask(0);
  ::umask(mask);
  for (const char* name : {"bindings.dot", "calls.msc", "run.expected.json"}) {
    SCOPED_TRACE(name);
    EXPECT_NE(testing::ReadHostFile(out.path() / name), "the old text\n");
    struct stat st {};
    ASSERT_EQ(::stat((out.path() / name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666u & ~mask);
  }
  EXPECT_EQ(testing::ReadHostFile(out.path() / "bindings.dot").rfind("digraph bindings {\n", 0), 0u);
}

// A directory the program may not write in: the same failure, where the permission bits
// hold (not for root).
TEST(OutputsWrittenWhole, ADirectoryThatCannotBeWrittenInLeavesTheOldFile) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes in any directory";
  const TempDir out("outputs-ro");
  const fs::path target = out.path() / "bindings.dot";
  testing::WriteHostFile(target, "the old text\n");
  fs::permissions(out.path(), fs::perms::owner_read | fs::perms::owner_exec);
  const ProgramRun run = RunQuillor({"run", Shipped("shared-adapter"), "--dot", target.string()});
  fs::permissions(out.path(), fs::perms::owner_all);
  EXPECT_EQ(run.exit, kOutputFailed);
  EXPECT_TRUE(run.OneErrorLine()) << run.err;
  EXPECT_NE(run.err.find(target.string() + ": not written: cannot make a temporary file beside it: "
                                           "Permission denied; the file is as it was"),
            std::string::npos)
      << run.err;
  EXPECT_EQ(testing::ReadHostFile(target), "the old text\n");
  EXPECT_EQ(Entries(out.path()), std::vector<std::string>{"bindings.dot"});
}

// A renderer that fails, after writing part of a drawing: the file keeps its old text, the
// status is 4, the line names the renderer and its status.
TEST(OutputsWrittenWhole, ARendererThatFailsLeavesTheOldFile) {
  const TempDir bin("outputs-bin");
  testing::PutScript(bin.path(), "dot", "echo '<svg half'\nexit 3\n");
  testing::PutScript(bin.path(), "mscgen", "echo '<svg half'\nexit 3\n");
  for (const char* option : {"--svg", "--sequence"}) {
    SCOPED_TRACE(option);
    const TempDir out("outputs-renderer");
    const fs::path target = out.path() / "drawn.svg";
    testing::WriteHostFile(target, "the old text\n");
    const ProgramRun run = RunQuillor({"run", Shipped("shared-adapter"), option, target.string(),
                                       "--message-dir", testing::ProgramData().string()},
                                      /*path=*/bin.path().string());
    EXPECT_EQ(run.exit, kOutputFailed);
    EXPECT_TRUE(run.OneErrorLine()) << run.err;
    EXPECT_NE(run.err.find(target.string() + ": not written: " + (bin.path() / "").string()), std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("(exit status 3); the file is as it was"), std::string::npos) << run.err;
    EXPECT_EQ(testing::ReadHostFile(target), "the old text\n");
    EXPECT_EQ(Entries(out.path()), std::vector<std::string>{"drawn.svg"});
  }
}

struct ClashCase {
  const char* name;
  std::vector<std::string> args;  // after "run SCENARIO"
  std::string says;
};

// An output that is one of the run's inputs, or the file of another output, is refused
// before anything runs: exit 2, one line, no file changed or made.
TEST(OutputsWrittenWhole, AnOutputThatIsAnInputOrAnotherOutputIsRefused) {
  const TempDir dir("outputs-clash");
  const fs::path scenario = dir.path() / "s.json";
  fs::copy_file(Shipped("shared-adapter"), scenario);
  const std::string original = testing::ReadHostFile(scenario);
  const fs::path expected = dir.path() / "s.expected.json";
  ASSERT_EQ(RunQuillor({"run", scenario.string(), "--expect", expected.string(), "--update"}).exit, 0);
  const std::string kept = testing::ReadHostFile(expected);
  fs::create_hard_link(scenario, dir.path() / "hard.msc");
  fs::create_symlink(scenario, dir.path() / "soft.dot");
  const std::string s = scenario.string();
  const std::string e = expected.string();
  const std::string d = dir.path().string();
  const std::vector<ClashCase> cases = {
      {"--update over the scenario", {"--expect", s, "--update"},
       " (written by --update) names the scenario; an output of the run may not be one of its inputs"},
      {"--dot over the scenario", {"--dot", s}, "--dot " + s + " names the scenario"},
      {"--svg over the scenario", {"--svg", s}, "--svg " + s + " names the scenario"},
      {"a hard link to the scenario", {"--sequence", d + "/hard.msc"}, "names the scenario"},
      {"a symbolic link to the scenario", {"--dot", d + "/soft.dot"}, "names the scenario"},
      {"the expected file of --expect", {"--expect", e, "--dot", e}, "names the expected run of --expect"},
      {"--update and --dot into one file", {"--expect", e, "--update", "--dot", d + "/./s.expected.json"},
       " name one file; each output needs a file of its own"},
      {"one new file named twice", {"--sequence", d + "/new.msc", "--sequence", d + "/../" + dir.path().filename().string() + "/new.msc"},
       " name one file"},
      {"an output in no directory", {"--dot", d + "/none/x.dot"}, "there is no directory " + d + "/none"},
      {"an output that is a directory", {"--dot", d}, " is a directory; name a file"},
  };
  for (const ClashCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"run", s};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ProgramRun run = RunQuillor(args);
    EXPECT_EQ(run.exit, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(run.OneErrorLine()) << run.err;
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    EXPECT_EQ(testing::ReadHostFile(scenario), original);
    EXPECT_EQ(testing::ReadHostFile(expected), kept);
    EXPECT_FALSE(fs::exists(dir.path() / "new.msc"));
  }
}

// Standard output that cannot be written: a full device, a pipe whose reader went away. The
// program is not ended by SIGPIPE: it says what failed and ends with status 4, whatever the
// command would have ended with.
TEST(StandardOutput, AWriteThatFailsEndsWithStatus4AndOneLine) {
  const TempDir devices("outputs-devices");
  std::string why;
  const auto full = testing::MakeDevice(devices.path(), "full", testing::DeviceKind::Full, why);
  if (!full) GTEST_SKIP() << why;
  struct Case {
    const char* name;
    std::vector<std::string> args;
  };
  const std::vector<Case> cases = {
      {"boot", {"boot"}},
      {"a boot that does not initialize", {"boot", "--fail", "DosOpen"}},
      {"check", {"check", std::string(QUILLOR_SOURCE_DIR) + "/examples/basic/NETCFG/PROTOCOL.INI"}},
      {"run --json", {"run", Shipped("shared-adapter"), "--json"}},
      {"an exploration's JSON", {"run", Shipped("shared-adapter"), "--explore", "--json", "--max-runs", "3"}},
      {"help", {"--help"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      ChildSetup setup;
      setup.args = c.args;
      setup.stdoutPath = full->string();
      Child child(setup);
      const auto status = child.Wait();
      EXPECT_EQ(ExitOf(status), kOutputFailed);
      const std::string err = child.Err();
      // One failure, one line.
      EXPECT_TRUE(err.ends_with("quillor: cannot write standard output: No space left on device\n")) << err;
      EXPECT_EQ(err.find("quillor: cannot"), err.rfind("quillor: ")) << err;
    }
    {
      int fds[2];
      ASSERT_EQ(::pipe(fds), 0);
      ::close(fds[0]);
      ChildSetup setup;
      setup.args = c.args;
      setup.stdoutFd = fds[1];
      Child child(setup);
      ::close(fds[1]);
      const auto status = child.Wait();
      ASSERT_TRUE(status.has_value());
      EXPECT_FALSE(WIFSIGNALED(*status)) << "ended by signal " << WTERMSIG(*status);
      EXPECT_EQ(ExitOf(status), kOutputFailed);
      EXPECT_TRUE(child.Err().ends_with("quillor: cannot write standard output: Broken pipe\n")) << child.Err();
    }
  }
}

// An output that names a FIFO or a character device is written into it where it is, never
// replaced by a file renamed over it (which would destroy a device): a null device takes the
// text, a full device refuses it (status 4, one line), a FIFO hands it to its reader, and the
// node is the node it was, with nothing beside it. A socket or a block device is refused
// before anything runs.
TEST(OutputsWrittenInPlace, ADeviceOrAFifoIsWrittenAndNeverReplaced) {
  const TempDir devices("outputs-in-place");
  std::string why;
  const auto null = testing::MakeDevice(devices.path(), "null", testing::DeviceKind::Null, why);
  const auto full = null ? testing::MakeDevice(devices.path(), "full", testing::DeviceKind::Full, why) : null;
  if (!full) GTEST_SKIP() << why;
  const std::string scenario = Shipped("shared-adapter");
  struct Case {
    const char* name;
    std::vector<std::string> options;  // OUT: the node
    const char* renderer;
  };
  const std::vector<Case> cases = {
      {"the graph's text", {"--dot", "OUT"}, nullptr},
      {"the chart's text", {"--sequence", "OUT.msc"}, nullptr},
      {"the page", {"--html", "OUT"}, nullptr},
      {"the graph drawn by dot", {"--svg", "OUT"}, "dot"},
  };
  for (const Case& c : cases) {
    if (c.renderer && !Installed(c.renderer)) {
      std::cout << "skipped: " << c.renderer << " is not installed\n";
      continue;
    }
    for (const bool isFull : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (isFull ? ", a full device" : ", a null device"));
      fs::path node = isFull ? *full : *null;
      std::vector<std::string> args{"run", scenario};
      for (const std::string& o : c.options) {
        if (o == "OUT.msc") {
          // A chart's text goes to a .msc name: a link of that name to the node is written through.
          const fs::path link = devices.path() / (isFull ? "full.msc" : "null.msc");
          if (!fs::exists(fs::symlink_status(link))) fs::create_symlink(node, link);
          args.push_back(link.string());
        } else {
          args.push_back(o == "OUT" ? node.string() : o);
        }
      }
      const ProgramRun run = RunQuillor(args);
      if (isFull) {
        EXPECT_EQ(run.exit, kOutputFailed) << run.err;
        EXPECT_TRUE(run.OneErrorLine()) << run.err;
        EXPECT_NE(run.err.find(": not written: No space left on device (a character device, written in place)"),
                  std::string::npos) << run.err;
      } else {
        EXPECT_EQ(run.exit, 0) << run.err;
      }
      struct stat st {};
      ASSERT_EQ(::lstat(node.c_str(), &st), 0);
      EXPECT_TRUE(S_ISCHR(st.st_mode)) << node << " is no longer a device";
    }
  }
  EXPECT_EQ(Entries(devices.path()), (std::vector<std::string>{"full", "full.msc", "null", "null.msc"}))
      << "nothing but the nodes and the links";

  // A FIFO: the reader gets the graph's text.
  const fs::path fifo = devices.path() / "graph.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string read;
  std::thread reader([&] { read = testing::ReadHostFile(fifo); });
  const ProgramRun run = RunQuillor({"run", scenario, "--dot", fifo.string()});
  reader.join();
  EXPECT_EQ(run.exit, 0) << run.err;
  EXPECT_TRUE(read.starts_with("digraph")) << read;
  struct stat st {};
  ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));

  // A socket takes no output: refused before anything runs.
  const fs::path socketPath = devices.path() / "s.sock";
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
  ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  const ProgramRun refused = RunQuillor({"run", scenario, "--html", socketPath.string()});
  ::close(sock);
  EXPECT_EQ(refused.exit, 2);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, "quillor: --html " + socketPath.string() +
                             " is a socket; an output is written to a file, a FIFO or a character device\n");
}

// The statuses of their own: an output (4) above, a failure of the host (5) here, never 2, the
// status of a command line that is wrong.
TEST(ExitStatus, AFailureOfTheHostIsNoUsageError) {
  ChildSetup setup;
  setup.args = {"boot"};
  setup.env = {{"TMPDIR", "/nonexistent/quillor-tmp"}};
  Child child(setup);
  const auto status = child.Wait();
  EXPECT_EQ(ExitOf(status), 5);
  const std::string err = child.Err();
  EXPECT_EQ(err.rfind("quillor: ", 0), 0u) << err;
  EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
}

}  // namespace
}  // namespace quillor
