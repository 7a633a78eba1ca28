// The command line of quillor: help, version, and every usage error answered with exit
// status 2 and one line on standard error, never an uncaught exception.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/host_trees.h"
#include "cli/program.h"

namespace quillor {
namespace {

using testing::ProgramRun;
using testing::RunQuillor;
using testing::HostTree;

// Help is searched for the names of commands and options, so its wording may change freely, while
// the version line must match to the last character.
TEST(Usage, HelpAndVersion) {
  const ProgramRun help = RunQuillor({"--help"});
  EXPECT_EQ(help.exit, 0);
  for (const char* word : {"boot", "check", "--version"})
    EXPECT_NE(help.out.find(word), std::string::npos) << word;
  const ProgramRun bootHelp = RunQuillor({"boot", "--help"});
  EXPECT_EQ(bootHelp.exit, 0);
  for (const char* word : {"--root", "--drive", "--load-line", "--fail", "--message-dir", "--json"})
    EXPECT_NE(bootHelp.out.find(word), std::string::npos) << word;
  const ProgramRun version = RunQuillor({"--version"});
  EXPECT_EQ(version.exit, 0);
  EXPECT_EQ(version.out, "quillor 1.00\n");
}

// The arguments are those after the program's name; an empty list is the bare command.
struct UsageCase {
  const char* name;
  std::vector<std::string> args;
  std::string said;  // a part of the one line on standard error
};

TEST(Usage, ErrorsAreOneLineAndExitStatus2) {
  const HostTree dir;
  // Gives the table a path that exists but is no directory; the path called missing is never
  // created.
  dir.Put("a-file", "x");
  const std::string file = (dir.path() / "a-file").string();
  const std::string missing = (dir.path() / "missing").string();
  // Numeric cases sit just outside their range: 0 and 4294967296 on either side of 1 to
  // 4294967295, and a load line of 65535 characters where 65534 fit. The drive given twice uses
  // "D=" and then "d=", so letters must be compared without regard to case.
  const std::vector<UsageCase> cases = {
      {"no command", {}, "a command is required"},
      {"an unknown command", {"frob"}, "unknown command 'frob'"},
      {"an unknown option", {"boot", "--frob"}, "--frob"},
      {"a drive that does not exist", {"boot", "--drive", "D=" + missing}, "no such directory"},
      {"a drive that is a file", {"boot", "--drive", "D=" + file}, "not a directory"},
      {"a drive given twice", {"boot", "--drive", "D=" + dir.Root(), "--drive", "d=" + dir.Root()},
       "given twice"},
      {"drive C: is the root", {"boot", "--drive", "C=" + dir.Root()}, "is the root"},
      {"a drive without a letter", {"boot", "--drive", "1=" + dir.Root()}, "LETTER=DIRECTORY"},
      {"a root that does not exist", {"boot", "--root", missing}, "is not a directory"},
      {"a message directory that does not exist", {"boot", "--message-dir", missing},
       "is not a directory"},
      {"a service that does not exist", {"boot", "--fail", "DosFrob"}, "no service DosFrob"},
      {"a call number of 0", {"boot", "--fail", "DosOpen:0"}, "a number from 1 to 4294967295"},
      {"a call number that is no number", {"boot", "--fail", "DosOpen:x"}, "a number from 1 to 4294967295"},
      {"a call number too large", {"boot", "--fail", "DosOpen:4294967296"}, "a number from 1 to 4294967295"},
      {"a load line too long for a segment", {"boot", "--load-line", std::string(65535, 'L')},
       "a segment holds at most 65534"},
      {"check without a file", {"check"}, "FILE"},
      {"check of a file that does not exist", {"check", missing}, "is not a file"},
  };
  for (const UsageCase& c : cases) {
    SCOPED_TRACE(c.name);
    const ProgramRun run = RunQuillor(c.args);
    EXPECT_EQ(run.exit, 2);
    EXPECT_TRUE(run.OneErrorLine()) << run.err;
    // The prefix must open the line, whereas the case's own text may stand anywhere in it.
    EXPECT_EQ(run.err.rfind("quillor: ", 0), 0u) << run.err;
    EXPECT_NE(run.err.find(c.said), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "");
  }
}

// The longest load line a segment holds is taken: the driver reads it and refuses the path
// it gives as too long to compose.
TEST(Usage, LongestLoadLineIsTaken) {
  // "QUILLOR.SYS /I:" is 15 characters long, so with 65519 times 'L' the line is exactly 65534,
  // one less than the length refused in the table above. If the prefix changes, the 15 has to
  // change with it.
  const ProgramRun run =
      RunQuillor({"boot", "--json", "--load-line", "QUILLOR.SYS /I:" + std::string(65534 - 15, 'L')});
  // Status 1 rather than 2 shows that the command line was accepted and the boot itself failed.
  // The messages are compared as a list, so their order and the repeated 49 count too.
  EXPECT_EQ(run.exit, 1);
  EXPECT_EQ(testing::MessageNumbers(run.Json()), (std::vector<int>{49, 1, 49, 3}));
}

}  // namespace
}  // namespace quillor
