// `quillor run` refuses what the scenario or the expected file alone shows to be wrong before
// anything runs: nothing is booted and the scenario's root is left as it was (its
// morvane.log not appended to), the status is 2, and the one line on standard error names
// the file and the place. Documents nested without bound end in that refusal, not in a
// crash.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "cli/host_trees.h"
#include "cli/program.h"
#include "modules/network_module.h"
#include "support/temp_dir.h"

namespace quillor {
namespace {

using testing::ProgramRun;
using testing::RunQuillor;

// Every file of a tree with what it holds.
std::map<std::string, std::string> Snapshot(const std::filesystem::path& root) {
  // Keys are paths relative to the root and the map is sorted, so two snapshots compare equal
  // whatever order the iterator visits the tree in. An added, removed or rewritten file shows as a
  // difference; an empty directory does not.
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root))
    if (e.is_regular_file())
      out[std::filesystem::relative(e.path(), root).string()] = testing::ReadHostFile(e.path());
  return out;
}

TEST(RunRefusal, LeavesTheScenariosRootAsItWas) {
  const testing::HostTree root("basic");
  const testing::TempDir dir("run-refusal");
  // The boot and modules fragments each end in a comma, so a case can put them straight after its
  // opening brace and go on with the next member.
  const std::string boot = R"("boot": {"root": ")" + root.Root() + R"("}, )";
  const std::string modules = R"("modules": [{"name": "KESTREL", "level": 1}, {"name": "TALLOW", "level": 2}], )";
  std::string names;
  // Builds "N0", "N1" and so on up to "N4999", with a comma before each but the first. The names
  // all differ, so the length of the list is what the case is about, not a repeated name.
  for (int i = 0; i < 5000; ++i) names += (i ? ", \"N" : "\"N") + std::to_string(i) + "\"";
  struct Case {
    const char* name;
    std::string scenario;
    std::string says;  // the error line after "quillor: FILE: "
  };
  const std::vector<Case> cases = {
      {"a binding list of 5000 names",
       "{" + boot + R"("modules": [{"name": "KESTREL", "level": 1},
         {"name": "TALLOW", "level": 2, "bindings": [)" + names + R"(]}],
         "steps": [{"register": "KESTREL"}, {"register": "TALLOW"}]})",
       "modules[1].bindings: has 5000 names; a binding list holds at most " +
           std::to_string(modules::kMaxBindingNames)},
      {"a member given twice",
       "{" + boot + modules + "\"steps\": [{\"register\": \"KESTREL\"},\n {\"register\": \"TALLOW\", \"register\": \"KESTREL\"}]}",
       "steps[1]: \"register\" given twice (lines 2 and 2)"},
      {"a step nested 100000 deep",
       "{" + boot + modules + "\"steps\": [{\"register\": \"KESTREL\"}, {\"note\": " + std::string(100000, '[') +
           std::string(100000, ']') + "}]}",
       "steps[1].note" + [] {
         std::string out;
         // Runs for i from 0 to 60, giving 61 times "[0]". The document, the steps list and the
         // step object are levels 1 to 3 and the value of "note" is level 4, so 61 steps further
         // in is level 65, the first one past the limit of 64.
         for (std::size_t i = 0; i + 3 < 64; ++i) out += "[0]";
         return out;
       }() + ": nested deeper than 64 lists and objects (line 1)"},
      {"a malformed rule",
       "{" + boot + R"("modules": [{"name": "KESTREL", "level": 1,
         "answers": {"Request": [{"when": {"opcode": 7}, "status": 9}, {"when": {"param9": 1}}]}}],
         "steps": [{"register": "KESTREL"}]})",
       "modules[0].answers.Request[1].when.param9: no argument of Request"},
      {"a malformed then",
       "{" + boot + R"("modules": [{"name": "KESTREL", "level": 1,
         "answers": {"Request": {"then": [{"receiveLookahead": true, "frameSize": "big"}]}}}],
         "steps": [{"register": "KESTREL"}]})",
       "modules[0].answers.Request.then[0].frameSize: must be a number from 0 to 65535"},
      {"a malformed fact",
       "{" + boot + modules + R"("steps": [{"register": "KESTREL"},
         {"register": "TALLOW", "expect": {"state": {"vectors": [{"clients": [{"module": "TALLOW", "filter": 1}]}]}}}]})",
       "steps[1].expect.state.vectors[0].clients[0].filter: no field of the state here"},
  };
  // Taken once, before the first case, so a change made by one run also fails the comparison after
  // each later one.
  const auto before = Snapshot(root.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The scenario file lies in a directory of its own, outside the root, so rewriting it for each
    // case cannot disturb the snapshot.
    const auto file = dir.path() / "s.json";
    testing::WriteHostFile(file, c.scenario);
    const ProgramRun run = RunQuillor({"run", file.string()});
    EXPECT_EQ(run.exit, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(run.OneErrorLine()) << run.err;
    // A search backwards from position 0 can match only at the start, so this asks whether the
    // line begins with the file and the place; text after that is left open.
    EXPECT_EQ(run.err.rfind("quillor: " + file.string() + ": " + c.says, 0), 0u) << run.err;
    EXPECT_EQ(Snapshot(root.path()), before);
  }
}

// An expected file nested 100000 deep is refused with its place (exit 2): nothing is played.
TEST(RunRefusal, OfAnExpectedFileNestedWithoutBound) {
  const testing::HostTree root("basic");
  const testing::TempDir dir("run-refusal");
  const auto scenario = dir.path() / "s.json";
  // This scenario has a root, a module and a step that registers it, so the refusal has to come
  // from the expected file.
  testing::WriteHostFile(scenario, R"({"boot": {"root": ")" + root.Root() +
                                       R"("}, "modules": [{"name": "KESTREL", "level": 1}],
                                       "steps": [{"register": "KESTREL"}]})");
  const auto expected = dir.path() / "s.expected.json";
  // Results and trace are plain empty lists; the nesting is put under "state" alone, which is why
  // the place reported below starts there.
  testing::WriteHostFile(expected, R"({"results": [], "trace": [], "state": )" + std::string(100000, '[') +
                                       std::string(100000, ']') + "}");
  const auto before = Snapshot(root.path());
  const ProgramRun run = RunQuillor({"run", scenario.string(), "--expect", expected.string()});
  EXPECT_EQ(run.exit, 2);
  EXPECT_EQ(run.out, "");
  EXPECT_TRUE(run.OneErrorLine()) << run.err;
  // Just the file and the first steps of the place are looked for, not the full run of indexes
  // down to the level that was refused.
  EXPECT_NE(run.err.find(expected.string() + ": state[0][0]"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("nested deeper than 64 lists and objects"), std::string::npos) << run.err;
  EXPECT_EQ(Snapshot(root.path()), before);
}

}  // namespace
}  // namespace quillor
