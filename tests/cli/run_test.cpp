// `quillor run`, as a user runs it: every shipped scenario plays as it stands, the JSON
// document holds the boot beside the results, the trace and the state, a malformed scenario
// is refused with its place before anything runs, the graph comes as DOT text or (where
// Graphviz is installed) as SVG, a sweep reports each step it swept, a run is compared with
// the expected run kept in a file (and written into it), and the trace is drawn as a
// sequence chart (its text always, its SVG where mscgen is installed).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "cli/program.h"
#include "show/graph.h"
#include "support/temp_dir.h"

namespace quillor {
namespace {

using nlohmann::json;
using testing::ProgramRun;
using testing::RunQuillor;

// Paths start from the build's QUILLOR_SOURCE_DIR, so the tests do not depend on the directory
// they are started in. Scenario("bind-failure") gives examples/scenarios/bind-failure.json under
// it; nothing here checks that the file exists.
std::string Scenario(const std::string& name) {
  return (std::filesystem::path(QUILLOR_SOURCE_DIR) / "examples" / "scenarios" / (name + ".json")).string();
}
// The kept run lies beside its scenario under the same stem: "bind-failure" gives
// bind-failure.expected.json.
std::string Expected(const std::string& name) {
  return (std::filesystem::path(QUILLOR_SOURCE_DIR) / "examples" / "scenarios" / (name + ".expected.json")).string();
}

// Stems, without an extension. The list is written by hand, so a new scenario is played, compared
// with its kept run and drawn by the loops below only once it is added here, and it then needs its
// .expected.json as well.
const std::vector<std::string> kShipped = {"shared-adapter", "three-levels", "bind-failure",
                                           "equal-flags", "interrupt-in-indication-off",
                                           "no-module-registered", "refused-filter-bit",
                                           "indication-off-in-lookahead"};

// The drawing tests ask these two first and skip themselves on a host without the renderer, so a
// missing tool is not counted as a failure.
bool DotInstalled() { return testing::OnPath("dot"); }
bool MscgenInstalled() { return testing::OnPath("mscgen"); }

// A shipped scenario with one text replaced, written into `dir`.
std::string EditedScenario(const testing::TempDir& dir, const std::string& name, const std::string& from,
                           const std::string& to) {
  std::string text = testing::ReadHostFile(Scenario(name));
  const std::size_t at = text.find(from);
  // EXPECT and not ASSERT, because ASSERT can only be used in a function that returns void. When
  // the text is missing, the failure is recorded and the scenario is written unedited.
  EXPECT_NE(at, std::string::npos) << from;
  // Only the first occurrence is replaced, so `from` has to be long enough to single out its
  // place. The guard is needed because replace at npos throws std::out_of_range.
  if (at != std::string::npos) text.replace(at, from.size(), to);
  // The file keeps the scenario's own name, so a file of that name already in `dir` is replaced.
  // The update test relies on this to change a scenario at an unchanged path.
  const auto file = dir.path() / (name + ".json");
  testing::WriteHostFile(file, text);
  return file.string();
}

TEST(RunShippedScenario, EachPlaysAsItStands) {
  for (const std::string& name : kShipped) {
    // Adds the scenario's name to each failure in the loop body, which would otherwise not tell
    // which one was playing.
    SCOPED_TRACE(name);
    const ProgramRun run = RunQuillor({"run", Scenario(name), "--json"});
    // Comes before the output is parsed, since a refused run prints no document. ASSERT leaves the
    // whole test, so the scenarios after a failing one are not played.
    ASSERT_EQ(run.exit, 0) << run.err;
    EXPECT_EQ(run.err, "");
    const json out = run.Json();
    EXPECT_EQ(out["boot"]["installed"], true);
    EXPECT_EQ(out["boot"]["copied"], true);
    EXPECT_EQ(out["played"], true);
    // A JSON null compares equal to nullptr: the key is present and says that no trap occurred.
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
  // Results are indexed by step number counted from 0, so entry 3 is steps[3]; the next check
  // holds the two together.
  const json& bind = out["results"][3];
  EXPECT_EQ(bind["step"], 3);
  EXPECT_EQ(bind["action"], "bindAndStart");
  EXPECT_EQ(bind["module"], "OSPREY");
  EXPECT_EQ(bind["status"], 0);
  EXPECT_EQ(out["results"][0]["moduleId"], 1);
  EXPECT_EQ(out["results"][6]["macIndicate"], 255);

  // The frame of step 6: the MAC to the vector, the vector to each client in turn.
  std::vector<json> frame;
  // The trace is one flat list over all steps, so the calls of a single step are picked out by
  // their "step" field, in the order they were made.
  for (const json& c : out["trace"])
    if (c["step"] == 6) frame.push_back(c);
  // ASSERT, because the lines below index frame[0] to frame[2] and would read past the end of a
  // shorter vector.
  ASSERT_EQ(frame.size(), 3u);
  EXPECT_EQ(frame[0]["from"], "KESTREL");
  EXPECT_EQ(frame[0]["to"], "VECTOR#0");
  EXPECT_EQ(frame[0]["entry"], "ReceiveLookahead");
  EXPECT_EQ(frame[0]["args"]["frameSize"], 60);
  EXPECT_EQ(frame[0]["args"]["macId"], 1);
  EXPECT_TRUE(frame[0]["args"]["indicate"].is_string());
  EXPECT_EQ(frame[0]["interruptsEnabled"], true);
  EXPECT_EQ(frame[1]["to"], "TALLOW");
  // 3 is FrameNotRecognized: TALLOW declines the frame, and that is why the vector goes on to
  // OSPREY. The expected-run test below turns this answer into 0, and the call to OSPREY
  // disappears.
  EXPECT_EQ(frame[1]["result"], 3);
  // TALLOW is called from inside the MAC's own call to the vector, hence one level of nesting.
  EXPECT_EQ(frame[1]["depth"], 1);
  EXPECT_EQ(frame[2]["to"], "OSPREY");
  EXPECT_NE(frame[1]["args"]["indicate"], frame[0]["args"]["indicate"]);  // a private byte

  const json& state = out["state"];
  EXPECT_EQ(state["registry"]["moduleCount"], 3);
  EXPECT_EQ(state["registry"]["highestLevel"], 2);
  EXPECT_EQ(state["registry"]["slots"][0]["name"], "KESTREL");
  // Both protocols are bound to KESTREL, so this 2 agrees with the clientCount of 2 at the vector
  // below.
  EXPECT_EQ(state["registry"]["slots"][0]["binderCount"], 2);
  EXPECT_EQ(state["vectorCount"], 1);
  const json& v = state["vectors"][0];
  EXPECT_EQ(v["mac"], "KESTREL");
  EXPECT_EQ(v["clientCount"], 2);
  // The clients are listed in the order in which the frame was offered to them above, TALLOW
  // before OSPREY.
  EXPECT_EQ(v["clients"][0]["module"], "TALLOW");
  EXPECT_EQ(v["clients"][0]["packetFilter"], 1);
  EXPECT_EQ(v["clients"][1]["module"], "OSPREY");
  EXPECT_EQ(v["clients"][1]["indicated"], 1);
}

TEST(RunShippedScenario, PrintsStepsTraceAndStateAsText) {
  const ProgramRun run = RunQuillor({"run", Scenario("bind-failure")});
  // A bind that fails is a result of the scenario and not a failure of the program: step 5 reports
  // status 0x0031, and the exit code is still 0.
  ASSERT_EQ(run.exit, 0) << run.err;
  EXPECT_NE(run.out.find("QUILLOR$ installed"), std::string::npos);
  // The step names TALLOW, yet the failing pair is HERON over MARLIN, so the report has to carry
  // both names for a reader to find the bind that failed.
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
  // The first three steps are well formed and only the last names a module that does not exist.
  // Empty output therefore shows that the whole document is checked before step 0 is played, and
  // not each step as it comes up.
  testing::WriteHostFile(file, R"({
    "modules": [{"name": "KESTREL", "level": 1}, {"name": "TALLOW", "level": 2}],
    "steps": [{"register": "KESTREL"}, {"register": "TALLOW"}, {"bindAndStart": "TALLOW"},
              {"request": "X", "opcode": 7}]})");
  // The text run, the JSON run and the sweep must refuse in the same words. The sweep is asked for
  // step 3, the faulty one, and still the scenario's own error is what is reported.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"run", file.string()}, {"run", file.string(), "--json"},
        {"run", file.string(), "--sweep", "3"}}) {
    const ProgramRun run = RunQuillor(args);
    EXPECT_EQ(run.exit, 2);
    EXPECT_EQ(run.out, "");  // no boot, no step
    EXPECT_TRUE(run.OneErrorLine()) << run.err;
    // Compared whole, so added usage text or a second message fails the test. The place counts
    // from 0: steps[3] is the fourth step.
    EXPECT_EQ(run.err, "quillor: " + file.string() + ": steps[3].request: unknown module \"X\"\n");
  }
}

TEST(RunUsage, RefusesWhatItCannotDo) {
  // `name` labels a failure, `args` is the command line, and `says` is a fragment that the error
  // must contain, which leaves the words around it free to change.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* says;
  };
  // Each row is meant to be wrong in one respect only. The rows that combine --sweep with another
  // option use step 7 of interrupt-in-indication-off, a sweep that RunSweep below plays
  // successfully, so the refusal can only come from the other option.
  const std::vector<Case> cases = {
      {"no such file", {"run", "/nonexistent/scenario.json"}, "is not a file"},
      {"a sweep of a step without an interrupt", {"run", Scenario("shared-adapter"), "--sweep", "4"},
       "no interrupt step of"},
      {"a sweep beyond the steps", {"run", Scenario("shared-adapter"), "--sweep", "40"},
       "the scenario has steps 0 to 8"},
      {"a sweep with a graph", {"run", Scenario("interrupt-in-indication-off"), "--sweep", "7", "--dot", "x.dot"},
       "--sweep draws no graph"},
      {"a sweep with a chart", {"run", Scenario("interrupt-in-indication-off"), "--sweep", "7", "--sequence", "x.msc"},
       "--sweep draws no graph"},
      {"a sweep with an expected run",
       {"run", Scenario("interrupt-in-indication-off"), "--sweep", "7", "--expect", Expected("shared-adapter")},
       "--sweep keeps no expected run"},
      {"an update without a file", {"run", Scenario("shared-adapter"), "--update"}, "give --expect EXPECTED.json"},
      {"an expected run that is not there", {"run", Scenario("shared-adapter"), "--expect", "/nonexistent/x.json"},
       "is not a file (--update writes it from the run)"},
      {"an expected run that is none", {"run", Scenario("shared-adapter"), "--expect", Scenario("shared-adapter")},
       "shared-adapter.json: description: unknown field (the fields here: results, trace, state)"},
      {"a chart of no known kind", {"run", Scenario("shared-adapter"), "--sequence", "x.png"},
       "name an .svg file (the chart drawn by mscgen) or an .msc file (its text)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProgramRun run = RunQuillor(c.args);
    // Throughout these tests 2 means that the command was refused, while 1 is the exit of a run
    // that was played and then found to differ, to break a fact or to breach the contract.
    EXPECT_EQ(run.exit, 2);
    EXPECT_EQ(run.out, "");  // refused before anything is played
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
  // rfind with position 0 can match only at the very start, so this is a prefix test: nothing may
  // stand before the digraph line.
  EXPECT_EQ(text.rfind("digraph bindings {\n", 0), 0u);
  // The four clients in priority order, the fifth refused.
  const std::size_t first = text.find("m1 -> v0 [label=\"1.");
  // Each edge label begins with the client's place in the priority order, so the edge labelled 1
  // has to come earlier in the text than the one labelled 4.
  const std::size_t fourth = text.find("m4 -> v0 [label=\"4.");
  EXPECT_NE(first, std::string::npos);
  EXPECT_LT(first, fourth);
  // The refused bind is still drawn, as a dashed edge that carries its status, so the graph shows
  // the attempt and not just the bindings that exist.
  EXPECT_NE(text.find("m5 -> v0 [label=\"Bind 0x00FF GeneralFailure\", style=dashed"), std::string::npos) << text;
}

TEST(RunGraph, DrawsAnSvgThroughDotWhereItIsInstalled) {
  if (!DotInstalled()) GTEST_SKIP() << "Graphviz's dot is not installed";
  const testing::TempDir dir("run-svg");
  const auto svg = dir.path() / "bindings.svg";
  const ProgramRun run = RunQuillor({"run", Scenario("shared-adapter"), "--svg", svg.string()});
  ASSERT_EQ(run.exit, 0) << run.err;
  const std::string text = testing::ReadHostFile(svg);
  // Only the root element and one node's label are looked for, because the layout is Graphviz's
  // own and can change with its version.
  EXPECT_NE(text.find("<svg"), std::string::npos);
  EXPECT_NE(text.find("VECTOR#0"), std::string::npos);
}

TEST(RunGraph, SaysSoWhenDotIsMissing) {
  const testing::TempDir dir("run-nodot");
  // The program's path is replaced by the new temporary directory, where no dot has been put, so
  // the result is the same on a host that has Graphviz.
  const ProgramRun run = RunQuillor({"run", Scenario("shared-adapter"), "--svg",
                                     (dir.path() / "b.svg").string(), "--message-dir",
                                     testing::ProgramData().string()},
                                    /*path=*/dir.path().string());
  EXPECT_EQ(run.exit, 2);
  // The missing program is noticed before any of the run is printed, so no partial report goes
  // ahead of the error.
  EXPECT_EQ(run.out, "");
  EXPECT_NE(run.err.find("--svg needs Graphviz's dot program, which is not installed"), std::string::npos)
      << run.err;
}

// Judged by the serial orders: each k either equals the frame played just before the
// IndicationOff (the order named), or is skipped once KESTREL was told IndicationOff, when a
// MAC makes no indication; nothing is broken, and the text ends with the counts.
TEST(RunSweep, OfIndicationOffNamesEachRunsOrderOrWhyItWasSkipped) {
  const ProgramRun run = RunQuillor({"run", Scenario("interrupt-in-indication-off"), "--sweep", "7", "--json"});
  ASSERT_EQ(run.exit, 0) << run.err;
  const json out = run.Json();
  EXPECT_EQ(out["step"], 7);
  EXPECT_EQ(out["interrupt"], 6);
  EXPECT_EQ(out["clean"], true);
  EXPECT_EQ(out["baseline"], json::array());
  // "steps" is a count here, not a list: the sweep makes one run for each value of k. ASSERT,
  // because the loop below relies on the entries being there.
  ASSERT_EQ(out["runs"].size(), out["steps"].get<std::size_t>());
  std::size_t clean = 0, skipped = 0;
  for (std::size_t k = 0; k < out["runs"].size(); ++k) {
    const json& r = out["runs"][k];
    // k counts from 1 while the array counts from 0, so runs[0] is k = 1.
    EXPECT_EQ(r["k"], k + 1);
    if (r["outcome"] == "clean") {
      ++clean;
      EXPECT_EQ(r["order"], "before") << r.dump();
      // The runs have to split into a stretch of clean ones followed by skipped ones. With 3 clean
      // and 2 skipped, k = 1 to 3 are clean and 4 to 5 skipped; a clean run at k = 5 would mean
      // that indications came back on during the swept step.
      EXPECT_EQ(skipped, 0u) << "a clean run after a skipped one: " << r.dump();
    } else {
      ++skipped;
      // Everything that is not clean must be skipped, so a "window" or "broken" outcome fails
      // here. That is what allows the text below to be expected with 0 for both.
      EXPECT_EQ(r["outcome"], "skipped") << r.dump();
      EXPECT_EQ(r["why"], json::array({"the indications of KESTREL are off"}));
    }
  }
  // Both kinds must occur, or the loop would have exercised only one of its branches and the
  // switch from one to the other would go unseen.
  EXPECT_GT(clean, 0u);
  EXPECT_GT(skipped, 0u);
  const ProgramRun text = RunQuillor({"run", Scenario("interrupt-in-indication-off"), "--sweep", "7"});
  ASSERT_EQ(text.exit, 0) << text.err;
  EXPECT_NE(text.out.find("  k = 1: clean (the order before)\n"), std::string::npos) << text.out;
  // Built from the counts taken from the JSON sweep, so the two forms of the report are held to
  // the same numbers.
  const std::string tail = std::to_string(out["runs"].size()) + " runs: " + std::to_string(clean) +
                           " clean, 0 window, 0 broken, " + std::to_string(skipped) + " skipped\n";
  EXPECT_TRUE(text.out.ends_with(tail)) << text.out;
}

// ---- the module contract -------------------------------------------------------------------

std::string Contract(const std::string& name) {
  // The names passed in carry their verdict: "indication-on.bad" breaches the rule in the first
  // part, and "indication-on.good" is its counterpart that keeps it.
  return (std::filesystem::path(QUILLOR_SOURCE_DIR) / "tests" / "play" / "contract" / (name + ".json")).string();
}

// TALLOW calls IndicationOn once too often: a warning at that call in the text and the JSON,
// a failure with --werror unless the rule is silenced, and no warning with the verifier off.
TEST(RunContract, IndicationOnOnceTooOftenIsAWarningAtThatCall) {
  const std::string bad = Contract("indication-on.bad");
  // The one wording is expected in three places: under the contract heading of the text report, in
  // the "text" field of the JSON, and on standard error with --expect. It names both the offending
  // call at steps[10] and the earlier one at steps[8] that used up the last request.
  const std::string line =
      "steps[10] call 1 TALLOW -> VECTOR#0 IndicationOn: warning: TALLOW has no indication-off request "
      "outstanding at VECTOR#0; the count of requests would pass below 0; the IndicationOn that cancelled "
      "the last at steps[8] call 1 (TALLOW -> VECTOR#0 IndicationOn) [indication-on]";
  const ProgramRun text = RunQuillor({"run", bad});
  // A warning alone leaves the exit code at 0; only --werror makes it count.
  EXPECT_EQ(text.exit, 0) << text.err;
  EXPECT_NE(text.out.find("\ncontract: 1 warning, 0 notes\n  " + line + "\n"), std::string::npos) << text.out;

  const ProgramRun js = RunQuillor({"run", bad, "--json"});
  ASSERT_EQ(js.exit, 0) << js.err;
  const json out = js.Json();
  EXPECT_EQ(out["verified"], true);
  // ASSERT, since warnings[0] is read next. Exactly one is expected: the surplus call must not be
  // reported again in another form.
  ASSERT_EQ(out["warnings"].size(), 1u);
  const json& w = out["warnings"][0];
  EXPECT_EQ(w["rule"], "indication-on");
  EXPECT_EQ(w["severity"], "warning");
  EXPECT_EQ(w["step"], 10);
  EXPECT_EQ(w["call"], 1);
  EXPECT_EQ(w["from"], "TALLOW");
  EXPECT_EQ(w["to"], "VECTOR#0");
  EXPECT_EQ(w["entry"], "IndicationOn");
  EXPECT_EQ(w["earlier"]["step"], 8);
  EXPECT_EQ(w["text"], line);

  const ProgramRun werror = RunQuillor({"run", bad, "--werror"});
  EXPECT_EQ(werror.exit, 1);
  EXPECT_EQ(werror.err, "quillor: " + bad + ": 1 warning of the module contract, treated as errors (--werror)\n");
  // The rule is silenced by the name that stands in brackets at the end of the warning. With
  // nothing left to count, --werror has nothing to fail.
  EXPECT_EQ(RunQuillor({"run", bad, "--werror", "--no-warn", "indication-on"}).exit, 0);
  // As notes fail under --werror too, an exit of 0 shows that the good counterpart gives neither
  // warnings nor notes.
  EXPECT_EQ(RunQuillor({"run", Contract("indication-on.good"), "--werror"}).exit, 0);
  // A note (indications left off at the end) fails a run with --werror too, and with a fact
  // that does not hold both are said.
  EXPECT_EQ(RunQuillor({"run", Contract("indications-left-off.bad")}).exit, 0);
  const ProgramRun note = RunQuillor({"run", Contract("indications-left-off.bad"), "--werror"});
  EXPECT_EQ(note.exit, 1);
  EXPECT_EQ(note.err, "quillor: " + Contract("indications-left-off.bad") +
                          ": 1 note of the module contract, treated as errors (--werror)\n");
  const testing::TempDir dir("werror");
  const std::string withFact = (dir.path() / "fact.json").string();
  std::string written = testing::ReadHostFile(bad);
  // Searched from the end with rfind, because the scenario may hold the same step earlier and it
  // is the last one that is to carry the fact.
  const std::string last = R"({"indicationOn": "TALLOW"})";
  ASSERT_NE(written.rfind(last), std::string::npos);
  // Only an expectation is added to the step, so the surplus call and its warning remain, and the
  // run now has two separate reasons to fail.
  written.replace(written.rfind(last), last.size(), R"({"indicationOn": "TALLOW", "expect": {"status": 9}})");
  testing::WriteHostFile(withFact, written);
  const ProgramRun both = RunQuillor({"run", withFact, "--werror"});
  EXPECT_EQ(both.exit, 1);
  // The order is part of what is tested: the fact that does not hold first, then the contract
  // warning, each on its own line with the file's name.
  EXPECT_EQ(both.err, "quillor: " + withFact + ": 1 of 1 fact does not hold\n" + "quillor: " + withFact +
                          ": 1 warning of the module contract, treated as errors (--werror)\n");

  const ProgramRun off = RunQuillor({"run", bad, "--no-verify", "--json"});
  ASSERT_EQ(off.exit, 0) << off.err;
  // With the verifier off both keys are still written. "verified": false beside an empty list lets
  // a reader tell a run that was not checked from one that was checked and had no warnings.
  EXPECT_EQ(off.Json()["verified"], false);
  EXPECT_EQ(off.Json()["warnings"], json::array());
  // The text form leaves the contract section out altogether; a heading with 0 warnings would read
  // as if the check had been made.
  EXPECT_EQ(RunQuillor({"run", bad, "--no-verify"}).out.find("contract:"), std::string::npos);

  // With --expect the run is not shown: its warnings go to standard error.
  const ProgramRun expect = RunQuillor({"run", bad, "--expect", Expected("interrupt-in-indication-off"), "--json"});
  // Looked for inside standard error and not compared whole, because the expected run belongs to
  // another scenario and the message about the differences is written there as well.
  EXPECT_NE(expect.err.find("quillor: " + bad + ": " + line + "\n"), std::string::npos) << expect.err;
}

// The breach is TALLOW's own, in the serial orders too: the sweep names it once, with the
// orders, and is no longer clean; the runs that equal an order are not blamed for it.
TEST(RunContract, ASweepReportsAWarningOfTheSerialOrders) {
  const ProgramRun run = RunQuillor({"run", Contract("indication-on.bad"), "--sweep", "7", "--json"});
  // A breach in the serial orders is enough to fail the sweep, although no single run of it is
  // broken.
  EXPECT_EQ(run.exit, 1);
  const json out = run.Json();
  EXPECT_EQ(out["clean"], false);
  EXPECT_EQ(out["baseline"], json::array());
  // The breach at steps[10] lies after the swept step 7, so it would turn up again in each order;
  // it is to be listed once.
  ASSERT_EQ(out["orders"].size(), 1u) << out["orders"].dump();
  EXPECT_NE(out["orders"][0].get<std::string>().find("TALLOW -> VECTOR#0 IndicationOn: warning:"), std::string::npos);
  for (const json& r : out["runs"]) EXPECT_NE(r["outcome"], "broken") << r.dump();
  const ProgramRun text = RunQuillor({"run", Contract("indication-on.bad"), "--sweep", "7"});
  EXPECT_EQ(text.exit, 1);
  EXPECT_NE(text.out.find("\n  the serial orders: broken\n    the module contract: steps[10] call 1 TALLOW -> VECTOR#0 "
                          "IndicationOn: warning:"),
            std::string::npos)
      << text.out;
}

TEST(RunContract, RefusesUnknownRulesAndAVerifierTurnedOff) {
  const std::string s = Scenario("shared-adapter");
  // The option takes a comma-separated list. Its first name is known and its second is not, and
  // the message must point at "nope" alone.
  const ProgramRun unknown = RunQuillor({"run", s, "--no-warn", "indication-on,nope"});
  EXPECT_EQ(unknown.exit, 2);
  EXPECT_TRUE(unknown.err.starts_with("quillor: run: --no-warn: unknown warning \"nope\"; known: all, indication-on, "))
      << unknown.err;
  EXPECT_EQ(unknown.out, "");
  for (const char* with : {"--werror", "--no-warn"}) {
    std::vector<std::string> args{"run", s, "--no-verify", with};
    // --no-warn takes a value. Without one the command could be refused for that reason instead of
    // for the contradiction with --no-verify.
    if (std::string(with) == "--no-warn") args.push_back("all");
    const ProgramRun r = RunQuillor(args);
    EXPECT_EQ(r.exit, 2) << with;
    // The message has to name --no-verify, which shows that the refusal is about the combination
    // and not about the other option by itself.
    EXPECT_NE(r.err.find("--no-verify"), std::string::npos) << r.err;
  }
}

// ---- expected runs -------------------------------------------------------------------------

TEST(RunExpect, EachShippedScenarioIsTheRunItKeeps) {
  for (const std::string& name : kShipped) {
    SCOPED_TRACE(name);
    const ProgramRun run = RunQuillor({"run", Scenario(name), "--expect", Expected(name)});
    EXPECT_EQ(run.exit, 0) << run.out << run.err;
    // Compared whole, so an equal run prints this one line and neither the trace nor the state.
    // After an intended change of behaviour, --expect with --update rewrites the kept file.
    EXPECT_EQ(run.out, Scenario(name) + ": the run is the one " + Expected(name) + " expects\n");
    EXPECT_EQ(run.err, "");
  }
}

// Two runs print the same bytes, and the kept run names nothing of the host: not the
// temporary copy the machine booted, not the checkout, not the build.
TEST(RunExpect, OutputHoldsNothingThatVariesFromRunToRun) {
  for (const std::string& name : kShipped) {
    SCOPED_TRACE(name);
    const ProgramRun a = RunQuillor({"run", Scenario(name), "--json"});
    const ProgramRun b = RunQuillor({"run", Scenario(name), "--json"});
    ASSERT_EQ(a.exit, 0) << a.err;
    // Raw bytes are compared, not parsed JSON, so a change in key order or spacing between two
    // runs is caught too.
    EXPECT_EQ(a.out, b.out);
    const ProgramRun text = RunQuillor({"run", Scenario(name)});
    EXPECT_EQ(text.out, RunQuillor({"run", Scenario(name)}).out);
    const std::string kept = testing::ReadHostFile(Expected(name));
    // A plain substring search in the kept file: where the temporary directory is /tmp, even a
    // longer path that merely contains /tmp fails the test.
    for (const std::string& host : {std::filesystem::temp_directory_path().string(), std::string(QUILLOR_SOURCE_DIR),
                                    testing::ProgramPath().parent_path().string()})
      EXPECT_EQ(kept.find(host), std::string::npos) << host;
  }
}

TEST(RunExpect, CatchesAChangedAnswerWithItsStepCallAndField) {
  const testing::TempDir dir("run-expect");
  // TALLOW now answers 0 instead of 3 to the lookahead. The edit stays on its line, so the line
  // numbers expected below are those of the shipped file.
  const std::string file = EditedScenario(dir, "shared-adapter", R"("ReceiveLookahead": 3, "ReceiveChain": 3)",
                                          R"("ReceiveLookahead": 0, "ReceiveChain": 3)");
  const ProgramRun run = RunQuillor({"run", file, "--expect", Expected("shared-adapter")});
  EXPECT_EQ(run.exit, 1);
  // Calls count from 1 within the step: call 1 is KESTREL to the vector, call 2 the vector to
  // TALLOW. The place before the colon is the step's line in the scenario, where a user would edit
  // it.
  EXPECT_NE(run.out.find(file + ":16: steps[6] receiveLookahead KESTREL, call 2 VECTOR#0 -> TALLOW "
                                "ReceiveLookahead: result was 0x0003 FrameNotRecognized, now 0x0000 Success\n"),
            std::string::npos)
      << run.out;
  // The consequence of the changed answer: TALLOW has accepted the frame, so the vector no longer
  // offers it to OSPREY, and the kept call 3 has no counterpart.
  EXPECT_NE(run.out.find(file + ":16: steps[6] receiveLookahead KESTREL, call 3 VECTOR#0 -> OSPREY "
                                "ReceiveLookahead: expected, but not made: ("),
            std::string::npos)
      << run.out;
  EXPECT_EQ(run.out.find("steps[5]"), std::string::npos) << run.out;  // nothing before the frame
  EXPECT_TRUE(run.OneErrorLine()) << run.err;
  EXPECT_EQ(run.err.rfind("quillor: the run of " + file + " differs from " + Expected("shared-adapter") + " (", 0), 0u)
      << run.err;

  const ProgramRun asJson = RunQuillor({"run", file, "--expect", Expected("shared-adapter"), "--json"});
  EXPECT_EQ(asJson.exit, 1);
  const nlohmann::json out = asJson.Json();
  EXPECT_EQ(out["equal"], false);
  EXPECT_EQ(out["updated"], false);
  const auto& ds = out["differences"];
  // Found by its field and not by position, because the list also holds the other consequences of
  // the change, such as the call that was not made.
  const auto hit = std::find_if(ds.begin(), ds.end(), [](const nlohmann::json& d) { return d["field"] == "result"; });
  ASSERT_NE(hit, ds.end()) << out.dump(2);
  EXPECT_EQ((*hit)["kind"], "changed");
  EXPECT_EQ((*hit)["step"], 6);
  EXPECT_EQ((*hit)["line"], 16);
  EXPECT_EQ((*hit)["call"], 2);
  // The JSON gives the bare numbers, 3 and 0, where the text form writes 0x0003 FrameNotRecognized
  // and 0x0000 Success.
  EXPECT_EQ((*hit)["was"], 3);
  EXPECT_EQ((*hit)["now"], 0);
}

TEST(RunExpect, UpdateWritesTheRunAndAReplacedRunShowsWhatChanged) {
  const testing::TempDir dir("run-update");
  const std::string expected = (dir.path() / "kept.expected.json").string();
  const std::string file = (dir.path() / "three-levels.json").string();
  // The scenario is copied because it is edited later: EditedScenario writes over this same path,
  // so `changed` below names the same file as `file`.
  std::filesystem::copy_file(Scenario("three-levels"), file);

  // Created from the run: the same bytes as the shipped file, and the run is the one it keeps.
  ProgramRun run = RunQuillor({"run", file, "--expect", expected, "--update"});
  // ASSERT, because all the later steps of the test compare with the file written here.
  ASSERT_EQ(run.exit, 0) << run.err;
  EXPECT_EQ(run.out, expected + ": written\n");
  // The scenario was played from another directory, so equal bytes also show that the kept run
  // does not record where its scenario lay.
  EXPECT_EQ(testing::ReadHostFile(expected), testing::ReadHostFile(Expected("three-levels")));
  run = RunQuillor({"run", file, "--expect", expected});
  EXPECT_EQ(run.exit, 0) << run.out;

  // A changed scenario differs; --update shows the differences it replaces, then the run is
  // the one kept.
  const std::string changed = EditedScenario(dir, "three-levels", "\"param1\": 1, \"handle\": 6", "\"param1\": 4, \"handle\": 6");
  run = RunQuillor({"run", changed, "--expect", expected});
  EXPECT_EQ(run.exit, 1);
  // One edited number gives exactly one difference: param1 goes from 1 to 4 in the call, and
  // nothing else in results, trace or state moves. The count of 1 further down depends on that.
  const std::string line = changed + ":16: steps[7] request TALLOW, call 1 TALLOW -> KESTREL Request SetPacketFilter: "
                                     "args.param1 was 0x0001, now 0x0004\n";
  EXPECT_NE(run.out.find(line), std::string::npos) << run.out;
  run = RunQuillor({"run", changed, "--expect", expected, "--update"});
  // With --update a difference is not a failure. It is shown, replaced and the exit is 0, whereas
  // the same comparison without --update has just ended with 1.
  EXPECT_EQ(run.exit, 0) << run.err;
  EXPECT_NE(run.out.find(line), std::string::npos) << run.out;
  EXPECT_TRUE(run.out.ends_with(expected + ": written; it held another run (1 difference above)\n")) << run.out;
  run = RunQuillor({"run", changed, "--expect", expected});
  EXPECT_EQ(run.exit, 0) << run.out;
  const std::string kept = testing::ReadHostFile(expected);
  run = RunQuillor({"run", changed, "--expect", expected, "--update"});
  // Updating with an unchanged run is told apart from both a first write and a replacement, and
  // the bytes stay as they were.
  EXPECT_EQ(run.out, expected + ": written; the run is the one it held\n");
  EXPECT_EQ(testing::ReadHostFile(expected), kept);

  // A file that holds no expected run is replaced by --update, and refused without it.
  testing::WriteHostFile(expected, "not json");
  run = RunQuillor({"run", changed, "--expect", expected});
  // An expected file that cannot be read is a refusal, 2, and not a difference, 1: there was
  // nothing to compare the run with.
  EXPECT_EQ(run.exit, 2);
  EXPECT_NE(run.err.find("not a JSON document"), std::string::npos) << run.err;
  run = RunQuillor({"run", changed, "--expect", expected, "--update"});
  EXPECT_EQ(run.exit, 0) << run.err;
  EXPECT_EQ(testing::ReadHostFile(expected), kept);
}

// ---- the sequence chart --------------------------------------------------------------------

// The texts of an SVG that mscgen drew, in document order.
std::vector<std::string> SvgTexts(const std::string& svg) {
  // The lazy group between the two \s* gives the text without the white space around it. Static,
  // so the pattern is compiled once for all the pictures.
  static const std::regex text(R"re(<text[^>]*>\s*([^<]*?)\s*</text>)re");
  std::vector<std::string> out;
  for (auto it = std::sregex_iterator(svg.begin(), svg.end(), text); it != std::sregex_iterator(); ++it) {
    std::string t = (*it)[1].str();
    // &amp; is decoded last: an escaped "&amp;lt;" must become the literal "&lt;", and decoding
    // the ampersand first would turn it into "<". The search resumes behind each replacement, so
    // no result is decoded twice by the same rule.
    for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
             {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&amp;", "&"}})
      for (std::size_t at = t.find(from); at != std::string::npos; at = t.find(from, at + to.size()))
        t.replace(at, from.size(), to);
    out.push_back(t);
  }
  return out;
}

// The label of each traced call as the chart writes it, from the JSON trace.
std::vector<std::string> CallLabels(const nlohmann::json& trace) {
  std::vector<std::string> out;
  for (const nlohmann::json& c : trace) {
    // Must match the chart's own wording piece by piece, so a change to the labels there needs the
    // same change here. A request that returned 0 reads "Request SetPacketFilter = 0x0000
    // Success".
    std::string label = c["entry"].get<std::string>();
    if (c.contains("opcodeName")) label += " " + c["opcodeName"].get<std::string>();
    // A call without a result has a JSON null here and gets no " = " part; asking that null for a
    // number would throw.
    if (!c["result"].is_null()) label += " = " + bench::StatusText(c["result"].get<uint16_t>());
    if (c.contains("handOver")) label += ", handed over";
    // The value in the label is fixed at 0x00, so 255 adds nothing and 0 is the only other value
    // this text fits.
    if (c.contains("indicateLeft") && c["indicateLeft"] != 255) label += ", indicate left 0x00";
    out.push_back(label);
  }
  return out;
}

TEST(RunSequence, WritesTheChartTextWithoutARenderer) {
  const testing::TempDir dir("run-msc");
  const auto chart = dir.path() / "calls.msc";
  // The path holds no mscgen, as in the missing-program test at the end, yet this run succeeds: an
  // .msc file is written by quillor itself, and only .svg needs the renderer.
  const ProgramRun run = RunQuillor({"run", Scenario("shared-adapter"), "--sequence", chart.string(), "--message-dir",
                                     testing::ProgramData().string()},
                                    /*path=*/dir.path().string());
  ASSERT_EQ(run.exit, 0) << run.err;
  const std::string text = testing::ReadHostFile(chart);
  // The newline in front requires at least one line ahead of the msc block and puts the block at
  // the start of its own line.
  EXPECT_NE(text.find("\nmsc {\n"), std::string::npos);
  EXPECT_NE(text.find("  m0 => v0 [label=\"ReceiveLookahead = 0x0000 Success\"];\n"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("}\n"));
}

TEST(RunSequence, DrawsTheSvgOfAShippedScenarioWithItsCallsInOrder) {
  if (!MscgenInstalled()) GTEST_SKIP() << "mscgen is not installed";
  for (const std::string& name : kShipped) {
    SCOPED_TRACE(name);
    // A new directory for each scenario, so a picture left by the one before cannot be read in
    // place of one that was not drawn.
    const testing::TempDir dir("run-sequence");
    const auto svg = dir.path() / "calls.svg";
    const ProgramRun run = RunQuillor({"run", Scenario(name), "--sequence", svg.string(), "--json"});
    ASSERT_EQ(run.exit, 0) << run.err;
    const std::vector<std::string> texts = SvgTexts(testing::ReadHostFile(svg));
    // front() on an empty vector is undefined, so an SVG without any text has to end the test
    // here.
    ASSERT_FALSE(texts.empty());
    // The program that sends requests stands left of the manager.
    EXPECT_EQ(texts.front(), name == "no-module-registered" ? "PROGRAM" : "QUILLOR$");
    // Each call's label, in the trace's order, among the chart's texts.
    std::size_t at = 0;
    // Matches the labels as a subsequence. `at` only moves forward and skips other texts such as
    // the column names, so a label drawn too early counts as missing.
    for (const std::string& label : CallLabels(run.Json()["trace"])) {
      while (at < texts.size() && texts[at] != label) ++at;
      ASSERT_LT(at, texts.size()) << "missing or out of order: " << label;
      // Steps past the matched text, so two equal calls in a row need two drawn labels and cannot
      // share one.
      ++at;
    }
  }
}

// A run of more than a hundred calls: every call drawn, in order, each row a few lines of
// text high, so the picture grows with the run and stays legible.
TEST(RunSequence, DrawsARunOfAHundredCalls) {
  if (!MscgenInstalled()) GTEST_SKIP() << "mscgen is not installed";
  const testing::TempDir dir("run-long");
  std::string steps;
  // Adds 24 steps, two for each turn. Every piece starts with its comma, so the text can be put
  // behind an existing step and the list stays valid JSON whether or not more steps follow.
  for (int i = 0; i < 12; ++i) steps += ",\n    {\"receiveLookahead\": \"KESTREL\"}, {\"indicationComplete\": \"KESTREL\"}";
  const std::string file = EditedScenario(dir, "equal-flags", "{\"indicationComplete\": \"KESTREL\"}",
                                          "{\"indicationComplete\": \"KESTREL\"}" + steps);
  const auto svg = dir.path() / "calls.svg";
  const ProgramRun run = RunQuillor({"run", file, "--sequence", svg.string(), "--json"});
  ASSERT_EQ(run.exit, 0) << run.err;
  const nlohmann::json trace = run.Json()["trace"];
  // Guards the premise: if the scenario shrinks and the run falls to 100 calls or fewer, the test
  // stops here instead of passing on a short chart.
  ASSERT_GT(trace.size(), 100u);
  const std::string picture = testing::ReadHostFile(svg);
  const std::vector<std::string> texts = SvgTexts(picture);
  std::size_t at = 0;
  for (const std::string& label : CallLabels(trace)) {
    while (at < texts.size() && texts[at] != label) ++at;
    ASSERT_LT(at, texts.size()) << "missing or out of order: " << label;
    ++at;
  }
  // The match refers into `picture` and does not copy from it, so the string has to stay alive
  // until the height has been read.
  std::smatch height;
  ASSERT_TRUE(std::regex_search(picture, height, std::regex(R"re(height="(\d+)px")re")));
  // The 40 allows for height that is not taken up by calls. A picture 4500 px high for 110 calls
  // gives 4500 / 150 = 30 px a row, inside the bounds below; rows squeezed together or a height
  // that runs away fall outside them.
  const double perRow = std::stod(height[1].str()) / static_cast<double>(trace.size() + 40);
  EXPECT_GT(perRow, 20.0);
  EXPECT_LT(perRow, 60.0);
}

TEST(RunSequence, SaysSoWhenMscgenIsMissing) {
  const testing::TempDir dir("run-nomscgen");
  const ProgramRun run = RunQuillor({"run", Scenario("shared-adapter"), "--sequence",
                                     (dir.path() / "c.svg").string(), "--message-dir",
                                     testing::ProgramData().string()},
                                    /*path=*/dir.path().string());
  EXPECT_EQ(run.exit, 2);
  EXPECT_EQ(run.out, "");
  EXPECT_TRUE(run.OneErrorLine()) << run.err;
  EXPECT_NE(run.err.find("needs the mscgen program, which is not installed"), std::string::npos) << run.err;
  // The refusal must leave no empty or partial file under the name that was asked for.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "c.svg"));
}

}  // namespace
}  // namespace quillor
