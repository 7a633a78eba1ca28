// `quillor run` with the new sides of a scenario, as a user meets them: a fact that does not
// hold is one line with its line in the scenario (on standard output, in the text, with
// --json and with --expect) and exit status 1; `--fail` makes a module's open of the manager
// fail, counted from the start of the boot as `boot --fail` counts; a failNext step does it
// at its point of the scenario; a program's request and a failNext step in the text.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cli/program.h"
#include "support/temp_dir.h"

namespace quillor {
namespace {

using nlohmann::json;
using testing::ProgramRun;
using testing::RunQuillor;

std::filesystem::path Shipped(const std::string& name) {
  return std::filesystem::path(QUILLOR_SOURCE_DIR) / "examples" / "scenarios" / name;
}

// The line (from 1) of the first line of `text` that holds `part`.
std::size_t LineOf(const std::string& text, const std::string& part) {
  const std::size_t at = text.find(part);
  EXPECT_NE(at, std::string::npos) << part;
  return 1 + static_cast<std::size_t>(std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(at), '\n'));
}

TEST(RunFacts, AFactThatDoesNotHoldIsOneLineWithItsLineAndExitOne) {
  const testing::TempDir dir("run-facts");
  std::string text = testing::ReadHostFile(Shipped("refused-filter-bit.json"));
  const std::string kept = R"({"module": "OSPREY", "packetFilter": "0x0004"})";
  ASSERT_NE(text.find(kept), std::string::npos);
  text.replace(text.find(kept), kept.size(), R"({"module": "OSPREY", "packetFilter": "0x0005"})");
  const std::string file = (dir.path() / "refused-filter-bit.json").string();
  testing::WriteHostFile(file, text);
  const std::size_t line = LineOf(text, R"({"request": "OSPREY", "opcode": 7, "param1": "0x0004")");
  const std::string fact = file + ":" + std::to_string(line) +
                           ": steps[6]: expect.state.vectors[0].clients[OSPREY].packetFilter: expected 0x0005, came 0x0004\n";

  const ProgramRun run = RunQuillor({"run", file});
  EXPECT_EQ(run.exit, 1);
  EXPECT_NE(run.out.find("\nfacts: 10 checked, 1 of 10 facts does not hold\n" + fact), std::string::npos) << run.out;
  EXPECT_TRUE(run.OneErrorLine()) << run.err;
  EXPECT_EQ(run.err, "quillor: " + file + ": 1 of 10 facts does not hold\n");

  const ProgramRun asJson = RunQuillor({"run", file, "--json"});
  EXPECT_EQ(asJson.exit, 1);
  const json out = asJson.Json();
  EXPECT_EQ(out["factsChecked"], 10);
  ASSERT_EQ(out["facts"].size(), 1u);
  EXPECT_EQ(out["facts"][0]["step"], 6);
  EXPECT_EQ(out["facts"][0]["line"], line);
  EXPECT_EQ(out["facts"][0]["fact"], "expect.state.vectors[0].clients[OSPREY].packetFilter");
  EXPECT_EQ(out["facts"][0]["expected"], "0x0005");
  EXPECT_EQ(out["facts"][0]["came"], "0x0004");

  // The run is the expected one, and the fact still does not hold.
  const std::string expected = Shipped("refused-filter-bit.expected.json").string();
  const ProgramRun compared = RunQuillor({"run", file, "--expect", expected});
  EXPECT_EQ(compared.exit, 1);
  EXPECT_NE(compared.out.find("the run is the one " + expected + " expects\n" + fact), std::string::npos) << compared.out;
  EXPECT_TRUE(compared.OneErrorLine()) << compared.err;
  const ProgramRun comparedJson = RunQuillor({"run", file, "--expect", expected, "--json"});
  EXPECT_EQ(comparedJson.exit, 1);
  EXPECT_EQ(comparedJson.Json()["equal"], true);
  EXPECT_EQ(comparedJson.Json()["facts"].size(), 1u);

  // The shipped text: every fact holds.
  const ProgramRun shipped = RunQuillor({"run", Shipped("refused-filter-bit.json").string()});
  EXPECT_EQ(shipped.exit, 0) << shipped.err;
  EXPECT_NE(shipped.out.find("\nfacts: 10 checked, all hold\n"), std::string::npos) << shipped.out;
}

// The boot's own opens come first: the call after them is KESTREL's open of QUILLOR$ while
// it initializes, and its register step is the one that could not be played.
TEST(RunFail, MakesAModulesOpenOfTheManagerFail) {
  const ProgramRun boot = RunQuillor({"boot", "--json"});
  ASSERT_EQ(boot.exit, 0) << boot.err;
  const json calls = boot.Json()["serviceCalls"];
  std::size_t opens = 0;
  for (const json& c : calls) opens += c["name"] == "DosOpen" ? 1 : 0;
  ASSERT_GT(opens, 0u);
  const std::string scenario = Shipped("refused-filter-bit.json").string();
  const ProgramRun run = RunQuillor({"run", scenario, "--fail", "DosOpen:" + std::to_string(opens + 1), "--json"});
  EXPECT_EQ(run.exit, 1);
  const json out = run.Json();
  EXPECT_EQ(out["boot"]["installed"], true);
  EXPECT_EQ(out["results"][0]["error"], "DosOpen of QUILLOR$ returned 110");
  EXPECT_EQ(out["results"][1]["status"], 0);  // the next open is TALLOW's, and it opens
  EXPECT_EQ(out["results"][1]["moduleId"], 1);
  EXPECT_EQ(run.err, "quillor: " + scenario + ": steps[0]: could not be played: DosOpen of QUILLOR$ returned 110\n");

  for (const char* bad : {"DosOpn", "DosOpen:0", "DosOpen:x"}) {
    SCOPED_TRACE(bad);
    const ProgramRun refused = RunQuillor({"run", scenario, "--fail", bad});
    EXPECT_EQ(refused.exit, 2);
    EXPECT_EQ(refused.out, "");
    EXPECT_TRUE(refused.OneErrorLine()) << refused.err;
    EXPECT_NE(refused.err.find(std::string("--fail ") + bad + ": "), std::string::npos) << refused.err;
  }
}

TEST(RunFailNext, FailsTheNextCallOfTheServiceAtItsPointAndShowsItsStep) {
  const testing::TempDir dir("run-fail-next");
  const std::string file = (dir.path() / "s.json").string();
  testing::WriteHostFile(file, R"({"modules": [{"name": "KESTREL", "level": 1}, {"name": "TALLOW", "level": 2}],
    "steps": [{"register": "KESTREL"}, {"failNext": "DosOpen", "note": "TALLOW's open of QUILLOR$"},
              {"register": "TALLOW"}, {"getManagerInfo": "KESTREL"}, {"bindAndStart": null}]})");
  const ProgramRun run = RunQuillor({"run", file});
  EXPECT_EQ(run.exit, 1);
  EXPECT_NE(run.out.find("  [1] failNext DosOpen: the next call of it fails - TALLOW's open of QUILLOR$\n"), std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("  [2] register TALLOW: not played: DosOpen of QUILLOR$ returned 110"), std::string::npos) << run.out;
  // The failure is used up: KESTREL opens again, and so does the program.
  EXPECT_NE(run.out.find("  [3] getManagerInfo KESTREL: status 0x0000 Success"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("  [4] bindAndStart PROGRAM: status 0x0029 NoBinding"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("  [4] PROGRAM -> QUILLOR$ ManagerRequest BindAndStart(opcode 0x0003, pointer1 "), std::string::npos)
      << run.out;
  EXPECT_EQ(run.err, "quillor: " + file + ": steps[2]: could not be played: DosOpen of QUILLOR$ returned 110\n");

  const json out = RunQuillor({"run", file, "--json"}).Json();
  EXPECT_EQ(out["results"][1]["action"], "failNext");
  EXPECT_EQ(out["results"][1]["service"], "DosOpen");
  EXPECT_EQ(out["results"][1]["module"], nullptr);
  EXPECT_EQ(out["results"][1]["status"], nullptr);
  EXPECT_EQ(out["results"][4]["module"], "PROGRAM");
}

}  // namespace
}  // namespace quillor
