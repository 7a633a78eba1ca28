// `quillor run`, as a user runs it: every shipped scenario plays as it stands, the JSON
// document holds the boot beside the results, the trace and the state, a malformed scenario
// is refused with its place before anything runs, the graph comes as DOT text or (where
// Graphviz is installed) as SVG, and a sweep reports each step it swept.
#include <gtest/gtest.h>

#include <cstdlib>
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

std::string Scenario(const std::string& name) {
  return (std::filesystem::path(QUILLOR_SOURCE_DIR) / "examples" / "scenarios" / (name + ".json")).string();
}

bool DotInstalled() { return std::system("command -v dot >/dev/null 2>&1") == 0; }

TEST(RunShippedScenario, EachPlaysAsItStands) {
  for (const char* name : {"shared-adapter", "three-levels", "bind-failure", "equal-flags",
                           "interrupt-in-indication-off"}) {
    SCOPED_TRACE(name);
    const ProgramRun run = RunQuillor({"run", Scenario(name), "--json"});
    ASSERT_EQ(run.exit, 0) << run.err;
    EXPECT_EQ(run.err, "");
    const json out = run.Json();
    EXPECT_EQ(out["boot"]["installed"], true);
    EXPECT_EQ(out["boot"]["copied"], true);
    EXPECT_EQ(out["played"], true);
    EXPECT_EQ(out["trap"], nullptr);
    EXPECT_FALSE(out["trace"].empty());
    for (const json& r : out["results"]) EXPECT_FALSE(r.contains("error")) << r.dump();
    EXPECT_NE(out["console"].get<std::string>().find("QUILLOR$ Network Configuration"), std::string::npos);
  }
}

TEST(RunShippedScenario, GivesTheResultsTraceAndStateAsDocumented) {
  const ProgramRun run = RunQuillor({"run", Scenario("shared-adapter"), "--json"});
  ASSERT_EQ(run.exit, 0) << run.err;
  const json out = run.Json();
  const json& bind = out["results"][3];
  EXPECT_EQ(bind["step"], 3);
  EXPECT_EQ(bind["action"], "bindAndStart");
  EXPECT_EQ(bind["module"], "OSPREY");
  EXPECT_EQ(bind["status"], 0);
  EXPECT_EQ(out["results"][0]["moduleId"], 1);
  EXPECT_EQ(out["results"][6]["macIndicate"], 255);

  // The frame of step 6: the MAC to the vector, the vector to each client in turn.
  std::vector<json> frame;
  for (const json& c : out["trace"])
    if (c["step"] == 6) frame.push_back(c);
  ASSERT_EQ(frame.size(), 3u);
  EXPECT_EQ(frame[0]["from"], "KESTREL");
  EXPECT_EQ(frame[0]["to"], "VECTOR#0");
  EXPECT_EQ(frame[0]["entry"], "ReceiveLookahead");
  EXPECT_EQ(frame[0]["args"]["frameSize"], 60);
  EXPECT_EQ(frame[0]["args"]["macId"], 1);
  EXPECT_TRUE(frame[0]["args"]["indicate"].is_string());
  EXPECT_EQ(frame[0]["interruptsEnabled"], true);
  EXPECT_EQ(frame[1]["to"], "TALLOW");
  EXPECT_EQ(frame[1]["result"], 3);
  EXPECT_EQ(frame[1]["depth"], 1);
  EXPECT_EQ(frame[2]["to"], "OSPREY");
  EXPECT_NE(frame[1]["args"]["indicate"], frame[0]["args"]["indicate"]);  // a private byte

  const json& state = out["state"];
  EXPECT_EQ(state["registry"]["moduleCount"], 3);
  EXPECT_EQ(state["registry"]["highestLevel"], 2);
  EXPECT_EQ(state["registry"]["slots"][0]["name"], "KESTREL");
  EXPECT_EQ(state["registry"]["slots"][0]["binderCount"], 2);
  EXPECT_EQ(state["vectorCount"], 1);
  const json& v = state["vectors"][0];
  EXPECT_EQ(v["mac"], "KESTREL");
  EXPECT_EQ(v["clientCount"], 2);
  EXPECT_EQ(v["clients"][0]["module"], "TALLOW");
  EXPECT_EQ(v["clients"][0]["packetFilter"], 1);
  EXPECT_EQ(v["clients"][1]["module"], "OSPREY");
  EXPECT_EQ(v["clients"][1]["indicated"], 1);
}

TEST(RunShippedScenario, PrintsStepsTraceAndStateAsText) {
  const ProgramRun run = RunQuillor({"run", Scenario("bind-failure")});
  ASSERT_EQ(run.exit, 0) << run.err;
  EXPECT_NE(run.out.find("QUILLOR$ installed"), std::string::npos);
  EXPECT_NE(run.out.find("[5] bindAndStart TALLOW: status 0x0031, upperName \"HERON\", lowerName \"MARLIN\""),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("HERON -> MARLIN SystemRequest Bind("), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("slot 4: EGRET, level 2, binderCount 0, vectorIndex 0, its table is gone"),
            std::string::npos)
      << run.out;
}

TEST(RunMalformedScenario, IsRefusedWithThePlaceNamedAndNothingRun) {
  const testing::TempDir dir("run-bad");
  const auto file = dir.path() / "bad.json";
  testing::WriteHostFile(file, R"({
    "modules": [{"name": "KESTREL", "level": 1}, {"name": "TALLOW", "level": 2}],
    "steps": [{"register": "KESTREL"}, {"register": "TALLOW"}, {"bindAndStart": "TALLOW"},
              {"request": "X", "opcode": 7}]})");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"run", file.string()}, {"run", file.string(), "--json"},
        {"run", file.string(), "--sweep", "3"}}) {
    const ProgramRun run = RunQuillor(args);
    EXPECT_EQ(run.exit, 2);
    EXPECT_EQ(run.out, "");  // no boot, no step
    EXPECT_TRUE(run.OneErrorLine()) << run.err;
    EXPECT_EQ(run.err, "quillor: " + file.string() + ": steps[3].request: unknown module \"X\"\n");
  }
}

TEST(RunUsage, RefusesWhatItCannotDo) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* says;
  };
  const std::vector<Case> cases = {
      {"no such file", {"run", "/nonexistent/scenario.json"}, "is not a file"},
      {"a sweep of a step without an interrupt", {"run", Scenario("shared-adapter"), "--sweep", "4"},
       "no interrupt step of"},
      {"a sweep beyond the steps", {"run", Scenario("shared-adapter"), "--sweep", "40"},
       "the scenario has steps 0 to 8"},
      {"a sweep with a graph", {"run", Scenario("interrupt-in-indication-off"), "--sweep", "7", "--dot", "x.dot"},
       "--sweep draws no graph"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProgramRun run = RunQuillor(c.args);
    EXPECT_EQ(run.exit, 2);
    EXPECT_TRUE(run.OneErrorLine()) << run.err;
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
  }
}

TEST(RunGraph, WritesTheDotTextOfTheBindings) {
  const testing::TempDir dir("run-dot");
  const auto dot = dir.path() / "bindings.dot";
  const ProgramRun run = RunQuillor({"run", Scenario("equal-flags"), "--dot", dot.string()});
  ASSERT_EQ(run.exit, 0) << run.err;
  const std::string text = testing::ReadHostFile(dot);
  EXPECT_EQ(text.rfind("digraph bindings {\n", 0), 0u);
  // The four clients in priority order, the fifth refused.
  const std::size_t first = text.find("m1 -> v0 [label=\"1.");
  const std::size_t fourth = text.find("m4 -> v0 [label=\"4.");
  EXPECT_NE(first, std::string::npos);
  EXPECT_LT(first, fourth);
  EXPECT_NE(text.find("m5 -> v0 [label=\"Bind 0x00FF GeneralFailure\", style=dashed"), std::string::npos) << text;
}

TEST(RunGraph, DrawsAnSvgThroughDotWhereItIsInstalled) {
  if (!DotInstalled()) GTEST_SKIP() << "Graphviz's dot is not installed";
  const testing::TempDir dir("run-svg");
  const auto svg = dir.path() / "bindings.svg";
  const ProgramRun run = RunQuillor({"run", Scenario("shared-adapter"), "--svg", svg.string()});
  ASSERT_EQ(run.exit, 0) << run.err;
  const std::string text = testing::ReadHostFile(svg);
  EXPECT_NE(text.find("<svg"), std::string::npos);
  EXPECT_NE(text.find("VECTOR#0"), std::string::npos);
}

TEST(RunGraph, SaysSoWhenDotIsMissing) {
  const testing::TempDir dir("run-nodot");
  const ProgramRun run = RunQuillor({"run", Scenario("shared-adapter"), "--svg",
                                     (dir.path() / "b.svg").string(), "--message-dir",
                                     testing::ProgramData().string()},
                                    /*path=*/dir.path().string());
  EXPECT_EQ(run.exit, 2);
  EXPECT_EQ(run.out, "");
  EXPECT_NE(run.err.find("--svg needs Graphviz's dot program, which is not installed"), std::string::npos)
      << run.err;
}

TEST(RunSweep, OfIndicationOffReportsEveryStepClean) {
  const ProgramRun run = RunQuillor({"run", Scenario("interrupt-in-indication-off"), "--sweep", "7", "--json"});
  ASSERT_EQ(run.exit, 0) << run.err;
  const json out = run.Json();
  EXPECT_EQ(out["step"], 7);
  EXPECT_EQ(out["interrupt"], 6);
  EXPECT_EQ(out["clean"], true);
  EXPECT_EQ(out["baseline"], json::array());
  ASSERT_EQ(out["runs"].size(), out["steps"].get<std::size_t>());
  for (std::size_t k = 0; k < out["runs"].size(); ++k) {
    EXPECT_EQ(out["runs"][k]["k"], k + 1);
    EXPECT_EQ(out["runs"][k]["clean"], true);
    EXPECT_EQ(out["runs"][k]["delivered"], true);
  }
  const ProgramRun text = RunQuillor({"run", Scenario("interrupt-in-indication-off"), "--sweep", "7"});
  ASSERT_EQ(text.exit, 0) << text.err;
  const std::string tail = std::to_string(out["runs"].size()) + " of " +
                           std::to_string(out["runs"].size()) + " runs clean\n";
  EXPECT_TRUE(text.out.ends_with(tail)) << text.out;
}

}  // namespace
}  // namespace quillor
