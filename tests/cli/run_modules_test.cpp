// `quillor run` with module libraries: a library named with --modules or by the scenario's
// moduleLibraries (from the scenario's directory) gives the kinds its modules are made by,
// and everything of run works for them: the text, the graph, the chart, the expected run, the
// sweep, the verifier of the module contract, the facts, --states, --html and --fail. A
// library that is refused, a kind no library gives and an output that names a library are
// refused before anything runs (exit 2, one line naming them).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "bench/module_libraries.h"
#include "cli/program.h"
#include "support/temp_dir.h"

namespace quillor {
namespace {

namespace fs = std::filesystem;
using testing::ProgramRun;
using testing::RunQuillor;

const std::string kSeabirds = QUILLOR_TEST_LIBRARY_SEABIRDS;

// GANNET shared by two PUFFINs, a frame indicated and an interrupt during a filter request.
std::string Scenario(const std::string& libraries = "") {
  return "{" + libraries + R"("modules": [
    {"name": "GANNET", "level": 1, "kind": "GANNET"},
    {"name": "TALLOW", "level": 2, "kind": "PUFFIN", "bindings": ["GANNET"], "config": {"keyword": "SESSIONS"}},
    {"name": "OSPREY", "level": 2, "kind": "PUFFIN", "bindings": ["GANNET"], "config": {"interfaceFlags": 3}}],
  "steps": [
    {"register": "GANNET"}, {"register": "TALLOW"}, {"register": "OSPREY"}, {"bindAndStart": "OSPREY"},
    {"request": "TALLOW", "opcode": 7, "param1": 1},
    {"interrupt": {"receiveLookahead": "GANNET"}, "during": 6, "beforeStep": 20},
    {"request": "OSPREY", "opcode": 7, "param1": 4},
    {"receiveLookahead": "GANNET", "frameSize": 60}]})";
}

struct KindsRun : ::testing::Test {
  testing::TempDir dir{"run-modules"};
  std::string Write(const std::string& name, const std::string& text) {
    const fs::path file = dir.path() / name;
    testing::WriteHostFile(file, text);
    return file.string();
  }
};

TEST_F(KindsRun, EverythingOfRunWorksForModulesOfAKind) {
  const std::string scenario = Write("s.json", Scenario());
  const ProgramRun text = RunQuillor({"run", scenario, "--modules", kSeabirds});
  ASSERT_EQ(text.exit, 0) << text.err;
  EXPECT_NE(text.out.find("[7] receiveLookahead GANNET: status 0x0000 Success"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("TALLOW -> QUILLOR$ ManagerRequest GetManagerInfo"), std::string::npos);

  const std::string dot = (dir.path() / "g.dot").string();
  const std::string msc = (dir.path() / "c.msc").string();
  const std::string expected = (dir.path() / "s.expected.json").string();
  const ProgramRun drawn = RunQuillor({"run", scenario, "--modules", kSeabirds, "--dot", dot,
                                       "--sequence", msc, "--expect", expected, "--update"});
  ASSERT_EQ(drawn.exit, 0) << drawn.err;
  EXPECT_NE(testing::ReadHostFile(dot).find("GANNET"), std::string::npos);
  EXPECT_NE(testing::ReadHostFile(msc).find("ReceiveLookahead"), std::string::npos);
  const ProgramRun same = RunQuillor({"run", scenario, "--modules", kSeabirds, "--expect", expected});
  EXPECT_EQ(same.exit, 0) << same.out << same.err;

  const ProgramRun sweep = RunQuillor({"run", scenario, "--modules", kSeabirds, "--sweep", "6", "--json"});
  ASSERT_EQ(sweep.exit, 0) << sweep.out << sweep.err;
  EXPECT_EQ(sweep.Json()["clean"], true);
  EXPECT_EQ(sweep.Json()["scenario"], scenario);
  EXPECT_GT(sweep.Json()["runs"].size(), 20u);
}

// The verifier, facts, --states, --html and --fail take modules of a kind as scripted ones:
// GANNET confirms a filter request it answered Success (a warning), a fact reads TALLOW's
// filter in the vector, and GANNET's own open of the manager is made to fail.
TEST_F(KindsRun, TheContractFactsStatesPagesAndFaultsTakeThemToo) {
  const std::string scenario = Write("c.json", R"({"modules": [
    {"name": "GANNET", "level": 1, "kind": "GANNET"},
    {"name": "TALLOW", "level": 2, "kind": "PUFFIN", "bindings": ["GANNET"]},
    {"name": "OSPREY", "level": 2, "kind": "PUFFIN", "bindings": ["GANNET"], "config": {"interfaceFlags": 3}}],
  "steps": [
    {"register": "GANNET"}, {"register": "TALLOW"}, {"register": "OSPREY"}, {"bindAndStart": "OSPREY"},
    {"request": "TALLOW", "opcode": 7, "param1": 1, "handle": 1,
     "expect": {"status": 0, "state": {"vectors": [{"clients": [{"module": "TALLOW", "packetFilter": 1}]}]}}},
    {"requestConfirm": "GANNET", "protocol": "TALLOW", "handle": 1, "status": 0, "opcode": 7}]})");
  const std::string page = (dir.path() / "c.html").string();
  const ProgramRun text = RunQuillor({"run", scenario, "--modules", kSeabirds, "--html", page});
  ASSERT_EQ(text.exit, 0) << text.err;
  EXPECT_NE(text.out.find("\ncontract: 1 warning, 0 notes\n  steps[5] call 1 GANNET -> VECTOR#0 RequestConfirm SetPacketFilter: warning: GANNET confirmed "),
            std::string::npos) << text.out;
  EXPECT_NE(text.out.find("[confirmation]\n"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("\nfacts: 3 checked, all hold\n"), std::string::npos) << text.out;
  const std::string html = testing::ReadHostFile(page);
  EXPECT_NE(html.find("GANNET"), std::string::npos);
  EXPECT_NE(html.find("[confirmation]"), std::string::npos);

  const ProgramRun werror = RunQuillor({"run", scenario, "--modules", kSeabirds, "--werror"});
  EXPECT_EQ(werror.exit, 1);
  EXPECT_EQ(werror.err, "quillor: " + scenario + ": 1 warning of the module contract, treated as errors (--werror)\n");

  const ProgramRun states = RunQuillor({"run", scenario, "--modules", kSeabirds, "--json", "--states"});
  ASSERT_EQ(states.exit, 0) << states.err;
  const auto results = states.Json()["results"];
  ASSERT_EQ(results.size(), 6u);
  EXPECT_EQ(results[2]["state"]["registry"]["moduleCount"], 3);
  EXPECT_EQ(results[4]["state"]["vectors"][0]["clients"][0]["packetFilter"], 1);

  // The boot's own opens come first; the next is GANNET's, while it initializes.
  const ProgramRun boot = RunQuillor({"boot", "--json"});
  ASSERT_EQ(boot.exit, 0) << boot.err;
  const auto calls = boot.Json()["serviceCalls"];
  std::size_t opens = 0;
  for (const auto& c : calls) opens += c["name"] == "DosOpen" ? 1 : 0;
  const ProgramRun failed =
      RunQuillor({"run", scenario, "--modules", kSeabirds, "--fail", "DosOpen:" + std::to_string(opens + 1), "--json"});
  EXPECT_EQ(failed.exit, 1);
  EXPECT_EQ(failed.Json()["results"][0]["error"], "DosOpen of QUILLOR$ returned 110");
}

TEST_F(KindsRun, TheScenarioNamesItsLibrariesFromItsOwnDirectory) {
  fs::create_directories(dir.path() / "lib");
  fs::copy_file(kSeabirds, dir.path() / "lib" / "libseabirds.so");
  const std::string scenario = Write("s.json", Scenario(R"("moduleLibraries": ["lib/libseabirds.so"], )"));
  const ProgramRun run = RunQuillor({"run", scenario, "--json"});
  ASSERT_EQ(run.exit, 0) << run.err;
  // Named again with --modules, the same library adds nothing.
  const ProgramRun twice = RunQuillor({"run", scenario, "--json", "--modules", (dir.path() / "lib" / "libseabirds.so").string()});
  EXPECT_EQ(twice.exit, 0) << twice.err;
  EXPECT_EQ(twice.Json()["results"], run.Json()["results"]);
}

TEST_F(KindsRun, RefusalsNameTheLibraryOrTheKind) {
  const std::string v = bench::KitVersion();
  const std::string plain = Write("s.json", Scenario());
  const std::string missing = Write("m.json", Scenario(R"("moduleLibraries": ["lib/none.so"], )"));
  struct Case {
    std::vector<std::string> args;
    std::string line;  // standard error
  };
  const std::vector<Case> cases = {
      {{"run", plain, "--modules", QUILLOR_TEST_LIBRARY_WRONG_VERSION},
       std::string("quillor: --modules ") + QUILLOR_TEST_LIBRARY_WRONG_VERSION +
           ": was built against quillor kit 0.9.0; this program is kit " + v + " (rebuild the library against it)"},
      {{"run", plain, "--modules", QUILLOR_TEST_LIBRARY_NO_KINDS},
       std::string("quillor: --modules ") + QUILLOR_TEST_LIBRARY_NO_KINDS + ": registers no module kind"},
      {{"run", plain, "--modules", kSeabirds, "--modules", QUILLOR_TEST_LIBRARY_SAME_KIND},
       std::string("quillor: --modules ") + QUILLOR_TEST_LIBRARY_SAME_KIND + ": registers kind \"GANNET\", which " +
           kSeabirds + " registered already"},
      {{"run", plain},
       "quillor: " + plain + ": modules[0].kind: no module library gives kind \"GANNET\" (no module library is loaded)"},
      {{"run", missing},
       "quillor: " + missing + ": moduleLibraries[0]: " + (dir.path() / "lib" / "none.so").string() + ": no such file"},
      {{"run", plain, "--modules", ""}, "quillor: --modules: an empty file name; name a module library"},
      {{"run", plain, "--modules", kSeabirds, "--dot", kSeabirds},
       "quillor: --dot " + kSeabirds +
           " names the module library of --modules; an output of the run may not be one of its inputs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const ProgramRun run = RunQuillor(c.args);
    EXPECT_EQ(run.exit, 2);
    EXPECT_EQ(run.err, c.line + "\n");
    EXPECT_EQ(run.out, "");
  }
}

// `quillor kinds` lists what the libraries give: each kind with its library, what it says it
// is and its config as declared (GANNET) or not (PUFFIN), as text and as JSON; without a
// library, or with one the loader refuses, it refuses before anything is listed.
TEST(KindsCommand, ListsTheKindsOfTheLibrariesWithTheirConfig) {
  const ProgramRun text = RunQuillor({"kinds", "--modules", kSeabirds});
  ASSERT_EQ(text.exit, 0) << text.err;
  const std::string library = fs::path(kSeabirds).filename().string();
  EXPECT_EQ(text.out, "GANNET (" + library + "): a MAC that keeps the packet filters it is asked for\n"
                      "  config: filterAnswer, a number, default 0: what it answers a SetPacketFilter\n"
                      "  config: refusesBinds, true or false, default false: whether it refuses every Bind\n"
                      "PUFFIN (" + library + ")\n"
                      "  config: not declared (the kind checks it itself)\n");
  const ProgramRun json = RunQuillor({"kinds", "--modules", kSeabirds, "--json"});
  ASSERT_EQ(json.exit, 0) << json.err;
  const nlohmann::json kinds = json.Json()["kinds"];
  ASSERT_EQ(kinds.size(), 2u);
  EXPECT_EQ(kinds[0]["name"], "GANNET");
  EXPECT_EQ(kinds[0]["library"], kSeabirds);
  EXPECT_EQ(kinds[0]["config"][1],
            nlohmann::json({{"name", "refusesBinds"}, {"type", "boolean"}, {"default", false},
                            {"description", "whether it refuses every Bind"}}));
  EXPECT_TRUE(kinds[1]["config"].is_null());

  const ProgramRun none = RunQuillor({"kinds"});
  EXPECT_EQ(none.exit, 2);
  const ProgramRun refused = RunQuillor({"kinds", "--modules", QUILLOR_TEST_LIBRARY_NO_KINDS});
  EXPECT_EQ(refused.exit, 2);
  EXPECT_EQ(refused.out, "");
  EXPECT_NE(refused.err.find("--modules"), std::string::npos) << refused.err;
}

}  // namespace
}  // namespace quillor
