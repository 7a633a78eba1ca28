// quillor run --explore: the options, the parts of an exploration and their joining.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "cli/program.h"
#include "support/temp_dir.h"

namespace quillor {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::ProgramRun;
using testing::RunQuillor;

std::string Planted() {
  return (fs::path(QUILLOR_SOURCE_DIR) / "tests" / "judge" / "explore" / "indication-on-twice.json")
      .string();
}
std::string Shipped(const std::string& name) {
  return (fs::path(QUILLOR_SOURCE_DIR) / "examples" / "scenarios" / (name + ".json")).string();
}

// The planted fault fails the exploration; the table names the cell and each broken k.
TEST(RunExplore, ShowsTheBrokenRunsOfAPlantedFaultByStepCallAndK) {
  const ProgramRun run = RunQuillor({"run", Planted(), "--explore", "-j", "2"});
  EXPECT_EQ(run.exit, 1);
  // The progress line goes to the error stream and the table to standard output, so the two are
  // searched apart.
  EXPECT_NE(
      run.err.find("quillor: exploring " + Planted() + ": 40 steps with interrupting calls, "),
      std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find(" broken runs\n"), std::string::npos) << run.err;
  // One search pins the whole cell: 0 clean, 0 window, 13 broken and 16 skipped make the 29 runs,
  // and k = 1 must be the first row below it. A change to the scenario's steps or to the calls
  // they make moves these numbers.
  const std::size_t cell = run.out.find(
      "\n  steps[6] indicationOff, receiveLookahead KESTREL: 29 runs: 0 clean, 0 window, 13 "
      "broken, 16 skipped\n"
      "    k = 1: broken\n      the module contract: ");
  EXPECT_NE(cell, std::string::npos) << run.out;
  EXPECT_NE(run.out.find("OSPREY has no indication-off request outstanding"), std::string::npos);
}

// A stack that keeps the contract explores clean: TALLOW brackets its lookahead with
// IndicationOff and IndicationOn, and the calls that arrive while its request is outstanding
// find the vector's count at 1, which no serial order shows, and fall in that window; so do
// they with the scenario's own interrupt status nested in the frame's offer, and swept.
TEST(RunExplore, AStackThatKeepsTheContractExploresClean) {
  const std::string dir = (fs::path(QUILLOR_SOURCE_DIR) / "tests" / "judge" / "explore").string();
  const std::string window =
      ": window: the call arrived while an indication-off request made inside the step was "
      "outstanding (TALLOW's IndicationOff to VECTOR#0 at steps[";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"run", dir + "/lookahead-brackets.json", "--explore", "-j", "2"},
        std::vector<std::string>{"run", dir + "/status-inside-brackets.json", "--explore", "-j", "2"},
        std::vector<std::string>{"run", dir + "/status-inside-brackets.json", "--sweep", "7"}}) {
    SCOPED_TRACE(args[1] + " " + args[2]);
    const ProgramRun run = RunQuillor(args);
    EXPECT_EQ(run.exit, 0) << run.err;
    EXPECT_NE(run.out.find(" window, 0 broken, "), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("broken\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find(window), std::string::npos) << run.out;
  }
  const ProgramRun explored = RunQuillor({"run", dir + "/lookahead-brackets.json", "--explore", "-j", "2"});
  EXPECT_NE(explored.out.find("\n  steps[6] receiveLookahead, inside it status (interrupt) KESTREL: 160 runs: "
                              "131 clean, 29 window, 0 broken, 0 skipped\n"),
            std::string::npos)
      << explored.out;
}

// Whatever the processes and the parts: the report of the whole equals the parts' joined, in
// any order, and the same with one process or three.
TEST(RunExplore, PartsJoinedGiveTheReportOfTheWhole) {
  const testing::TempDir dir("explore");
  // The reference for the rest of the test: the joined report must equal this output byte for
  // byte.
  const ProgramRun whole = RunQuillor({"run", Planted(), "--explore", "--json", "-j", "4"});
  ASSERT_EQ(whole.exit, 1) << whole.err;
  // With a limit of 400 the stop must fall on the same run for one process as for three. The
  // outputs are compared as text, so the order of the runs in the JSON counts too.
  EXPECT_EQ(
      RunQuillor({"run", Planted(), "--explore", "--json", "-j", "1", "--max-runs", "400"}).out,
      RunQuillor({"run", Planted(), "--explore", "--json", "-j", "3", "--max-runs", "400"}).out);
  std::vector<std::string> parts;
  // Counts down, so the merge gets its files in the order 2, 1, 0 and cannot lean on the order of
  // its arguments. It also means that parts[0] holds part 2, parts[1] part 1 and parts[2] part 0.
  for (int i = 2; i >= 0; --i) {
    const std::string file = (dir.path() / ("part" + std::to_string(i) + ".json")).string();
    ProgramRun part;
    if (i == 1) {  // one part given by the variables of its own, as a job runner sets them
      ::setenv("QUILLOR_SHARD_INDEX", "1", 1);
      ::setenv("QUILLOR_TOTAL_SHARDS", "3", 1);
      // No --shard here, so index 1 of 3 can come only from the environment. Both variables are
      // unset right after, or part 0, which comes next, would run with them still in place.
      part = RunQuillor({"run", Planted(), "--explore", "--json", "-j", "4"});
      ::unsetenv("QUILLOR_SHARD_INDEX");
      ::unsetenv("QUILLOR_TOTAL_SHARDS");
    } else {
      part = RunQuillor({"run", Planted(), "--explore", "--json", "-j", "4", "--shard",
                         std::to_string(i) + "/3"});
    }
    ASSERT_NE(part.out, "") << part.err;
    EXPECT_EQ(part.Json()["shard"]["index"], i);
    // Strictly less: a part that ignored its share and played everything would reach the whole's
    // count and fail here.
    EXPECT_LT(part.Json()["played"].get<uint64_t>(), whole.Json()["played"].get<uint64_t>());
    testing::WriteHostFile(file, part.out);
    parts.push_back(file);
  }
  std::vector<std::string> merge{"explore-merge"};
  merge.insert(merge.end(), parts.begin(), parts.end());
  const ProgramRun joined = RunQuillor(merge);
  EXPECT_EQ(joined.exit, 1);
  // The report of the whole came from four processes and no parts, so nothing about the split may
  // show in the joined text.
  EXPECT_EQ(joined.out, whole.out);

  struct Refused {
    std::vector<std::string> files;
    std::string error;
  };
  // As the loop above counted down, parts[0] is part 2: giving it twice is the duplicate of the
  // first case, and parts[0] with parts[1] covers parts 2 and 1 and leaves out part 0.
  for (const Refused& r :
       {Refused{{parts[0], parts[0], parts[1]}, "part 2 is given twice"},
        Refused{{parts[0], parts[1]}, "explore-merge: part 0 of 3 is missing"}}) {
    std::vector<std::string> args{"explore-merge"};
    args.insert(args.end(), r.files.begin(), r.files.end());
    const ProgramRun run = RunQuillor(args);
    EXPECT_EQ(run.exit, 2);
    EXPECT_TRUE(run.OneErrorLine()) << run.err;
    EXPECT_NE(run.err.find(r.error), std::string::npos) << run.err;
  }
}

// A sweep spread over processes and parts: its runs are the plain sweep's, k for k, and its
// parts joined give the report of the whole.
TEST(RunSweepInParts, GivesThePlainSweepsRunsAndJoinsAsAnExploration) {
  const std::string s = Shipped("interrupt-in-indication-off");
  const ProgramRun plain = RunQuillor({"run", s, "--sweep", "7", "--json"});
  ASSERT_EQ(plain.exit, 0) << plain.err;
  const ProgramRun whole = RunQuillor({"run", s, "--sweep", "7", "--json", "-j", "3"});
  ASSERT_EQ(whole.exit, 0) << whole.err;
  EXPECT_NE(whole.err.find("quillor: sweeping " + s + ": steps[7], 29 runs\n"), std::string::npos)
      << whole.err;
  const json w = whole.Json();
  const json p = plain.Json();
  EXPECT_EQ(w["sweep"], 7);
  std::size_t notClean = 0;
  // The plain sweep lists each run, the spread one only those that are not clean. The index moves
  // on only at such a run, so the two lists are walked in step, and at() throws if the second is
  // too short.
  for (const json& run : p["runs"]) {
    if (run["outcome"] == "clean") continue;
    const json& r = w["notClean"].at(notClean++);
    EXPECT_EQ(r["k"], run["k"]);
    EXPECT_EQ(r["outcome"], run["outcome"]);
  }
  // Catches entries left over in the longer list, which the loop alone would not notice.
  EXPECT_EQ(notClean, w["notClean"].size());
  EXPECT_EQ(w["counts"]["clean"].get<std::size_t>() + notClean, p["runs"].size());

  const testing::TempDir dir("sweep");
  std::vector<std::string> merge{"explore-merge"};
  for (int i = 0; i < 2; ++i) {
    const ProgramRun part = RunQuillor({"run", s, "--sweep", "7", "--json", "--shard", std::to_string(i) + "/2"});
    ASSERT_EQ(part.exit, 0) << part.err;
    merge.push_back((dir.path() / ("part" + std::to_string(i) + ".json")).string());
    testing::WriteHostFile(merge.back(), part.out);
  }
  EXPECT_EQ(RunQuillor(merge).out, whole.out);
  // A sweep's part and an exploration's are not parts of one report.
  const ProgramRun explored = RunQuillor({"run", s, "--explore", "--json", "--shard", "1/2"});
  // Overwrites the file of part 1, the last name in the merge list. The arguments stay the same,
  // but part 0 is now a sweep's and part 1 an exploration's of the same scenario.
  testing::WriteHostFile(merge.back(), explored.out);
  const ProgramRun mixed = RunQuillor(merge);
  EXPECT_EQ(mixed.exit, 2);
  EXPECT_NE(mixed.err.find("a part of another exploration"), std::string::npos) << mixed.err;
}

// --max-runs: the count is said before the runs start, and the report names where it stopped.
TEST(RunExplore, StopsAtMaxRunsAndSaysSo) {
  const ProgramRun run =
      RunQuillor({"run", Shipped("shared-adapter"), "--explore", "--max-runs", "40"});
  EXPECT_EQ(run.exit, 0) << run.err;
  EXPECT_NE(run.err.find(" runs, of which 40 (--max-runs)\n"), std::string::npos) << run.err;
  EXPECT_NE(run.out.find("\n40 runs: "), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("\nstopped after 40 of "), std::string::npos) << run.out;
  EXPECT_NE(run.out.find(" runs (--max-runs), the last of them steps["), std::string::npos)
      << run.out;
  const testing::TempDir dir("explore");
  const fs::path page = dir.path() / "explore.html";
  const ProgramRun js = RunQuillor({"run", Shipped("shared-adapter"), "--explore", "--max-runs",
                                    "40", "--json", "--html", page.string()});
  EXPECT_EQ(js.Json()["complete"], false);
  EXPECT_EQ(js.Json()["played"], 40);
  EXPECT_EQ(js.Json()["last"]["run"], 39);
  // The page has the table of steps and calls, and a row for each run played.
  const std::string html = testing::ReadHostFile(page);
  EXPECT_NE(html.find("<th>receiveLookahead KESTREL</th>"), std::string::npos);
  // Named an exploration, not a sweep.
  EXPECT_NE(html.find("shared-adapter.json (exploration)</title>"), std::string::npos);
  EXPECT_NE(html.find(": interrupts explored</h1>"), std::string::npos);
  EXPECT_EQ(html.find("sweep"), std::string::npos);
  std::size_t rows = 0;
  for (std::size_t at = html.find("<tr class=\"run\""); at != std::string::npos;
       at = html.find("<tr class=\"run\"", at + 1))
    ++rows;
  EXPECT_EQ(rows, 40u);
}

// More processes than it makes: lowered with a note, never an end; the report is the one of
// any number of processes.
TEST(RunExplore, ProcessesBeyondWhatItMakesAreLoweredWithANote) {
  const ProgramRun many = RunQuillor({"run", Planted(), "--explore", "--json", "-j", "100000", "--max-runs", "300"});
  EXPECT_EQ(many.exit, 0) << many.err;
  EXPECT_NE(many.err.find("quillor: -j 100000: at most 200 worker processes; the runs are played in 200\n"),
            std::string::npos)
      << many.err;
  EXPECT_EQ(many.out, RunQuillor({"run", Planted(), "--explore", "--json", "-j", "2", "--max-runs", "300"}).out);
}

TEST(RunExplore, RefusesWhatIsNoPartOrGoesWithoutIt) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string error;
  };
  const std::string s = Planted();
  for (const Case& c : std::vector<Case>{
           {"a part past the last",
            {"run", s, "--explore", "--shard", "3/3"},
            "--shard 3/3: not a part"},
           {"no part", {"run", s, "--explore", "--shard", "half"}, "--shard half: not a part"},
           {"no parts at all",
            {"run", s, "--explore", "--shard", "0/0"},
            "--shard 0/0: not a part"},
           {"no process", {"run", s, "--explore", "-j", "0"}, "-j 0: give at least one process"},
           {"max-runs alone", {"run", s, "--max-runs", "3"}, "--max-runs is for --explore and --sweep"},
           {"no run", {"run", s, "--explore", "--max-runs", "0"}, "--max-runs 0: plays no run; give 1 or more"},
           {"a negative count",
            {"run", s, "--explore", "--max-runs", "-5"},
            "--max-runs -5: a count of runs cannot be negative"},
           {"no count", {"run", s, "--explore", "--max-runs", "x"}, "--max-runs x: not a count of runs"},
           {"a shard alone", {"run", s, "--shard", "0/2"}, "--shard is for --explore and --sweep"},
           {"with a sweep",
            {"run", s, "--explore", "--sweep", "3"},
            "--explore plays runs of its own"},
       }) {
    SCOPED_TRACE(c.name);
    const ProgramRun run = RunQuillor(c.args);
    EXPECT_EQ(run.exit, 2);
    EXPECT_TRUE(run.OneErrorLine()) << run.err;
    EXPECT_NE(run.err.find(c.error), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "");
  }
  ::setenv("QUILLOR_SHARD_INDEX", "1", 1);
  const ProgramRun half = RunQuillor({"run", s, "--explore"});
  ::unsetenv("QUILLOR_SHARD_INDEX");
  EXPECT_EQ(half.exit, 2);
  EXPECT_NE(half.err.find("QUILLOR_SHARD_INDEX and QUILLOR_TOTAL_SHARDS go together"),
            std::string::npos)
      << half.err;
}

}  // namespace
}  // namespace quillor
