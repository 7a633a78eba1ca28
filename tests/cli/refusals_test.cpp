// What the command refuses before anything runs, said in the user's own terms: an empty
// directory name, a step number that is none or names no step, a scenario's boot root that
// is no directory; and a step that could not be played, named with its scenario file.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cli/program.h"
#include "support/temp_dir.h"

namespace quillor {
namespace {

namespace fs = std::filesystem;
using testing::ProgramRun;
using testing::RunQuillor;

// The file name is put together from the stem and ".json" before it joins the path, so callers
// pass "shared-adapter" and not a file name. The base is the source directory fixed at build time,
// not the working directory of the test.
std::string Shipped(const std::string& name) {
  return (fs::path(QUILLOR_SOURCE_DIR) / "examples" / "scenarios" / (name + ".json")).string();
}

// One row of a table of refused command lines. ExpectRefused compares the whole of standard error,
// so `says` must hold the full text, without the prefix and without the newline at the end.
struct Refusal {
  const char* name;
  std::vector<std::string> args;
  std::string says;  // the whole line after "quillor: "
};

// Exact equality on both streams is the point: exit 2 with nothing on standard output shows that
// nothing was played or printed, and a second error line would fail the comparison. The checks are
// EXPECT, so one row reports each of its mismatches and the table goes on.
void ExpectRefused(const Refusal& c) {
  SCOPED_TRACE(c.name);
  const ProgramRun run = RunQuillor(c.args);
  EXPECT_EQ(run.exit, 2);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "quillor: " + c.says + "\n");
}

TEST(Refusals, AnEmptyDirectoryNameIsNoDefault) {
  // One text for boot, check and run: the three commands have to answer an empty --message-dir in
  // the same words.
  const std::string messageDir =
      "--message-dir: an empty directory name; name the directory of the message files, or leave "
      "--message-dir out for the ones that came with the program";
  // The empty string is passed as an argument of its own, so the option is present with an empty
  // value, which differs from leaving it out. For --drive the emptiness lies after the equals
  // sign, and the message repeats the argument as given.
  const std::vector<Refusal> cases = {
      {"--root ''", {"boot", "--root", ""},
       "--root: an empty directory name; name the directory that is drive C:, or leave --root out to "
       "boot the shipped example"},
      {"--drive X=", {"boot", "--drive", "X="}, "--drive X=: an empty directory name; give LETTER=DIRECTORY"},
      {"boot --message-dir ''", {"boot", "--message-dir", ""}, messageDir},
      {"check --message-dir ''",
       {"check", std::string(QUILLOR_SOURCE_DIR) + "/examples/basic/NETCFG/PROTOCOL.INI", "--message-dir", ""},
       messageDir},
      {"run --message-dir ''", {"run", Shipped("shared-adapter"), "--message-dir", ""}, messageDir},
  };
  for (const Refusal& c : cases) ExpectRefused(c);
}

TEST(Refusals, ASweepStepIsANumberOfAStepTheScenarioHas) {
  const testing::TempDir dir("refusals-sweep");
  const fs::path empty = dir.path() / "empty.json";
  // With an empty step list there is no range to offer, so the message has to differ from "no such
  // step" even for step 0.
  testing::WriteHostFile(empty, R"({"modules": [], "steps": []})");
  const fs::path one = dir.path() / "one.json";
  // A single step makes the wording singular, "one step, 0", where a range would read "0 to 0".
  testing::WriteHostFile(one, R"({"modules": [{"name": "KESTREL", "level": 1}], "steps": [{"register": "KESTREL"}]})");
  const std::string shared = Shipped("shared-adapter");
  // The shared scenario has nine steps, so 8 is the last valid number and 9 the first refused.
  // "7x" begins with a valid number and must still be refused as a whole. 18446744073709551616 is
  // 2 to the power 64, one more than 64 bits can hold; it is expected to be a step that does not
  // exist, not text that is no number.
  const std::vector<Refusal> cases = {
      {"no steps", {"run", empty.string(), "--sweep", "0"},
       "--sweep 0: the scenario has no steps, so there is nothing to sweep"},
      {"a negative number", {"run", shared, "--sweep", "-1"},
       "--sweep -1: a step number cannot be negative; the scenario has steps 0 to 8"},
      {"no number", {"run", shared, "--sweep", "seven"}, "--sweep seven: not a step number; the scenario has steps 0 to 8"},
      {"a number and more", {"run", shared, "--sweep", "7x"}, "--sweep 7x: not a step number; the scenario has steps 0 to 8"},
      {"one step past the last", {"run", shared, "--sweep", "9"}, "--sweep 9: no such step; the scenario has steps 0 to 8"},
      {"beyond any number", {"run", shared, "--sweep", "18446744073709551616"},
       "--sweep 18446744073709551616: no such step; the scenario has steps 0 to 8"},
      {"the only step", {"run", one.string(), "--sweep", "1"}, "--sweep 1: no such step; the scenario has one step, 0"},
  };
  for (const Refusal& c : cases) ExpectRefused(c);
}

TEST(Refusals, ABootRootThatIsNoDirectoryIsNamedAsTheScenarioGivesIt) {
  const testing::TempDir dir("refusals-root");
  testing::WriteHostFile(dir.path() / "a-file", "x");
  // A scenario in a linked directory: "../tree" is looked for beside the link's target, not
  // beside the link, where a directory "tree" stands that the system never looks in.
  fs::create_directories(dir.path() / "real" / "sub");
  fs::create_directories(dir.path() / "tree");
  fs::create_directory_symlink(dir.path() / "real" / "sub", dir.path() / "link");
  struct Case {
    const char* root;
    fs::path where;    // the scenario's directory
    std::string says;  // after "FILE: "
  };
  const std::vector<Case> cases = {
      {"tre", dir.path(), "boot.root: \"tre\" (resolved to " + (dir.path() / "tre").string() + ") is not a directory"},
      {"a-file", dir.path(), "boot.root: \"a-file\" (resolved to " + (dir.path() / "a-file").string() + ") is not a directory"},
      {"../tree", dir.path() / "link",
       "boot.root: \"../tree\" (resolved to " + (dir.path() / "real" / "tree").string() + ") is not a directory"},
      {"", dir.path(), "boot.root: an empty directory name"},
  };
  for (const Case& c : cases) {
    const fs::path file = c.where / "s.json";
    testing::WriteHostFile(file, std::string(R"({"boot": {"root": ")") + c.root +
                                     R"("}, "modules": [{"name": "KESTREL", "level": 1}], "steps": [{"register": "KESTREL"}]})");
    ExpectRefused({c.root, {"run", file.string()}, file.string() + ": " + c.says});
  }
}

// Played, but not to the end: the line names the scenario file and the step.
TEST(Refusals, AStepThatCouldNotBePlayedIsNamedWithItsFile) {
  const testing::TempDir dir("refusals-step");
  const fs::path file = dir.path() / "unbound.json";
  // TALLOW is registered but has no bindings and no bindAndStart step, so the scenario is well
  // formed and its request fails only when it is played, at index 2.
  testing::WriteHostFile(file, R"({"modules": [{"name": "KESTREL", "level": 1}, {"name": "TALLOW", "level": 2}],
    "steps": [{"register": "KESTREL"}, {"register": "TALLOW"}, {"request": "TALLOW", "opcode": 7}]})");
  const ProgramRun run = RunQuillor({"run", file.string()});
  // The status is 1 and not 2, because the scenario was accepted and steps ran before the failure.
  EXPECT_EQ(run.exit, 1);
  EXPECT_EQ(run.err, "quillor: " + file.string() + ": steps[2]: could not be played: TALLOW is bound to no module\n");
}

}  // namespace
}  // namespace quillor
