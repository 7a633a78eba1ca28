// `quillor bind` as a program: what it prints and how it ends for the shipped example, for
// configurations whose bind fails, for input it refuses, and its outputs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/program.h"
#include "cli/host_trees.h"
#include "support/temp_dir.h"

namespace quillor {
namespace {

using testing::RunQuillor;

// The exit status tells three outcomes apart: 0 when the bind succeeds, 1 when a valid
// configuration fails to bind, and 2 when the input or the arguments are refused.
TEST(BindCommand, EndsAsTheBindWouldEnd) {
  const testing::TempDir dir("bind-cli");
  // Writes the text into the temporary directory and returns the full path, which the messages are
  // expected to repeat before line and column.
  auto file = [&](const std::string& name, const std::string& text) {
    testing::WriteHostFile(dir.path() / name, text);
    return (dir.path() / name).string();
  };
  const std::string missing = file("missing.ini", "[K]\nDRIVERNAME = K$\n[T]\nDRIVERNAME = T$\nBINDINGS = K, EGRET\n");
  // A and B bind to each other. Giving B level 3 breaks the tie: A then gets 4, one above it. The
  // option names the section in lower case, so case does not matter.
  const std::string cycle = file("cycle.ini", "[A]\nDRIVERNAME = A$\nBINDINGS = B\n[B]\nDRIVERNAME = B$\nBINDINGS = A\n");
  const std::string broken = file("broken.ini", "[K]\nDRIVERNAME = K$\nINTERRUPT 5\n");
  const std::string number = file("number.ini", "[K]\nDRIVERNAME = K$\nBINDINGS = 5\n");
  const struct {
    const char* name;
    std::vector<std::string> args;
    int exit;
    // Pieces to search for, not whole outputs. An empty one matches any output and so leaves that
    // stream unchecked.
    std::string out, err;  // each found in its stream
  } cases[] = {
      {"the shipped example", {"bind"}, 0, "VECTOR#0 in front of KESTREL: 1. TALLOW, 2. OSPREY", ""},
      {"a missing module", {"bind", missing}, 1, "bind-and-start: 0x0021 IncompleteBinding",
       missing + ":5:15: error: T binds to EGRET, which no section that names a driver gives"},
      {"a cycle", {"bind", cycle}, 1, "cycle: A -> B -> A, which no levels can order", "its bindings go round in a cycle"},
      {"the cycle ordered", {"bind", cycle, "--level", "b=3"}, 0, "A (A$, line 1): level 4: one above B", ""},
      {"a parse error", {"bind", broken}, 2, "", broken + ":3:11: KVD0011E: Equal sign missing"},
      {"a binding that is a number", {"bind", number}, 2, "", number + ":3:12: error: BINDINGS value 1"},
      {"a level of no section", {"bind", missing, "--level", "X=2"}, 2, "", "no section"},
      {"a level out of range", {"bind", missing, "--level", "K=256"}, 2, "", "a number from 0 to 255"},
      {"a file and a tree", {"bind", missing, "--root", dir.path().string()}, 2, "", "not both"},
      {"no file", {"bind", (dir.path() / "none.ini").string()}, 2, "", "bind: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const testing::ProgramRun run = RunQuillor(c.args);
    EXPECT_EQ(run.exit, c.exit) << run.err;
    EXPECT_NE(run.out.find(c.out), std::string::npos) << run.out;
    EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
  }
}

TEST(BindCommand, JsonAndTheGraphAsRunGivesThem) {
  const testing::TempDir dir("bind-out");
  const std::string dot = (dir.path() / "bindings.dot").string();
  // No file is named, so the shipped example is bound; the graph goes to the file while the JSON
  // goes to standard output.
  const testing::ProgramRun run = RunQuillor({"bind", "--json", "--dot", dot});
  ASSERT_EQ(run.exit, 0) << run.err;
  const nlohmann::json j = run.Json();
  // The order counts: TALLOW is called before OSPREY. A braced list of two strings makes a JSON
  // array.
  EXPECT_EQ(j["bind"]["vectors"][0]["clients"], (nlohmann::json{"TALLOW", "OSPREY"}));
  EXPECT_EQ(j["bind"]["bindAndStart"]["statusName"], "Success");
  EXPECT_EQ(j["bind"]["standIns"][2]["levelFrom"], "above");
  EXPECT_TRUE(j.contains("trace") && j.contains("results") && j.contains("state") && j.contains("boot"));
  const std::string graph = testing::ReadHostFile(dot);
  // rfind with start 0 can match only at the beginning, so this tests how the file starts.
  EXPECT_EQ(graph.rfind("digraph bindings {", 0), 0u) << graph;
  EXPECT_NE(graph.find("VECTOR#0"), std::string::npos);
}

}  // namespace
}  // namespace quillor
