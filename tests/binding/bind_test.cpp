// What a configuration turns into: its stand-ins' levels and order from the text alone, and
// the bindings, vectors and failures the manager made of them, against the shipped example
// and the scenario that plays the same machine by hand, and a table of configurations that
// fail each way the manager fails a bind.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "play/play.h"
#include "binding/bind_report.h"
#include "cli/bind_file.h"
#include "interface/status.h"
#include "support/played_scenarios.h"
#include "support/temp_dir.h"

namespace quillor {
namespace {

namespace fs = std::filesystem;
using binding::BindOutcome;
using binding::BindPlan;
using binding::FailureKind;
using interface::Code;
using interface::Status;

// The path starts from the source tree the build was given, so the messages are found whatever
// directory the test is started in.
fs::path MessageDir() { return fs::path(QUILLOR_SOURCE_DIR) / "data"; }

// Plays a configuration given as text: the source's path stays empty and no CONFIG.SYS is
// involved. With the default inputs no level is given, so levels must come from the bindings
// themselves.
cli::BindRun BindText(const std::string& text, const binding::BindInputs& inputs = {}) {
  return cli::RunBind({cli::BindSource::Kind::Text, text, {}}, MessageDir(), inputs);
}

std::vector<std::string> Names(const BindPlan& plan, const std::vector<std::size_t>& standIns) {
  std::vector<std::string> out;
  for (std::size_t s : standIns) out.push_back(plan.standIns[s].name);
  return out;
}

// "TALLOW -> KESTREL via 0" for each binding made.
std::vector<std::string> Bindings(const BindPlan& plan, const BindOutcome& o) {
  std::vector<std::string> out;
  for (const binding::BindingOutcome& b : o.bindings)
    out.push_back(plan.standIns[b.upper].name + " -> " + (b.lower ? plan.standIns[*b.lower].name : "?") +
                  (b.vector ? " via " + std::to_string(*b.vector) : "") + (b.Made() ? "" : " refused"));
  return out;
}

TEST(Bind, TheShippedExampleBindsAsItsScenarioPlaysIt) {
  const testing::TempDir copy("bind-example");
  fs::copy(fs::path(QUILLOR_SOURCE_DIR) / "examples" / "basic", copy.path(), fs::copy_options::recursive);
  // Read before the run, because the check further down compares the file's contents then with its
  // contents now; reading it later would hide a write made by the run.
  const std::string log = testing::ReadHostFile(copy.path() / "morvane.log");
  const cli::BindRun run = cli::RunBind({cli::BindSource::Kind::Root, "", copy.path()}, MessageDir(), {});
  ASSERT_TRUE(run.check.ok) << run.check.text;
  ASSERT_TRUE(run.outcome);
  const BindPlan& plan = *run.plan;
  const BindOutcome& o = *run.outcome;
  EXPECT_TRUE(plan.orderFromConfigSys);
  // The manager's own section makes no module; the others register in CONFIG.SYS's order.
  std::vector<std::string> modules;
  // o.modules runs parallel to plan.standIns, and the pointer difference recovers the index. That
  // works only because s is a reference into the vector; a copy would give a meaningless offset.
  for (const binding::StandIn& s : plan.standIns)
    modules.push_back(s.name + " " + std::to_string(s.level) + " " + std::to_string(*o.modules[&s - &plan.standIns[0]].moduleId));
  EXPECT_EQ(modules, (std::vector<std::string>{"KESTREL 1 1", "MARLIN 1 2", "TALLOW 2 3", "OSPREY 2 4", "HERON 2 5"}));
  // KESTREL has two clients and so sits behind vector 0; MARLIN has one, HERON, which is bound to
  // it directly. Hence the single vector expected next.
  EXPECT_EQ(Bindings(plan, o),
            (std::vector<std::string>{"TALLOW -> KESTREL via 0", "OSPREY -> KESTREL via 0", "HERON -> MARLIN"}));
  ASSERT_EQ(o.vectors.size(), 1u);
  EXPECT_EQ(Names(plan, o.vectors[0].clients), (std::vector<std::string>{"TALLOW", "OSPREY"}));
  EXPECT_EQ(o.status, Code(Status::Success));
  EXPECT_FALSE(o.Fails());
  EXPECT_EQ(testing::ReadHostFile(copy.path() / "morvane.log"), log) << "the tree was booted in place";

  // The scenario written by hand for the same adapter: the same vector, the same clients in
  // the same order, bound to the same MAC.
  const bench::Scenario s = testing::ShippedScenario("shared-adapter");
  const bench::Played p = testing::PlayOnExample(s);
  ASSERT_EQ(p.state.vectors.size(), 1u);
  std::vector<std::string> clients;
  for (const bench::ClientView& c : p.state.vectors[0].clients) clients.push_back(s.modules[*c.module].name);
  EXPECT_EQ(clients, Names(plan, o.vectors[0].clients));
  EXPECT_EQ(s.modules[*p.ModuleOfSlot(*p.state.vectors[0].macSlot)].name, plan.standIns[*o.vectors[0].mac].name);
}

// One row of the failure table: a configuration, and what both the outcome's own fields and the
// reported finding must say about it.
struct FailCase {
  const char* name;
  std::string text;
  uint16_t status;
  std::string upper, lower;  // as BindAndStart reported them
  FailureKind kind;          // of the failure it reports
  std::string at;            // "LINE:COLUMN" of that failure
};

std::string Sections(const std::string& prefix, int n, const std::string& body) {
  std::string out;
  for (int i = 1; i <= n; ++i) out += "[" + prefix + std::to_string(i) + "]\nDRIVERNAME = " + prefix + std::to_string(i) + "$\n" + body;
  return out;
}

std::string SeventeenSharedMacs() {
  std::string text;
  for (int m = 0; m < 17; ++m) text += "[MAC" + std::to_string(m) + "]\nDRIVERNAME = M" + std::to_string(m) + "$\n";
  for (int m = 0; m < 17; ++m)
    for (int p = 0; p < 2; ++p)
      text += "[P" + std::to_string(m) + "X" + std::to_string(p) + "]\nDRIVERNAME = P$\nBINDINGS = MAC" + std::to_string(m) + "\n";
  return text;
}

TEST(Bind, EachFailureWithTheManagersStatusAndNames) {
  const std::vector<FailCase> cases = {
      {"a binding to a module no section gives",
       "[KESTREL]\nDRIVERNAME = KESTREL$\n[TALLOW]\nDRIVERNAME = TALLOW$\nBINDINGS = KESTREL, egret\n",
       Code(Status::IncompleteBinding), "TALLOW", "egret", FailureKind::Missing, "5:21"},
      {"a fifth protocol on one MAC", "[KESTREL]\nDRIVERNAME = KESTREL$\n" + Sections("P", 5, "BINDINGS = KESTREL\n"),
       Code(Status::GeneralFailure), "P5", "VECTOR", FailureKind::Refused, "17:12"},
      {"a seventeenth shared MAC", SeventeenSharedMacs(), Code(Status::GeneralFailure), "", "",
       FailureKind::NoVectorLeft, "33:1"},
      {"no protocol", "[KESTREL]\nDRIVERNAME = KESTREL$\n", Code(Status::NoBinding), "", "", FailureKind::NoBinding, "1:1"},
  };
  for (const FailCase& c : cases) {
    SCOPED_TRACE(c.name);
    const cli::BindRun run = BindText(c.text);
    ASSERT_TRUE(run.outcome);
    const BindOutcome& o = *run.outcome;
    EXPECT_TRUE(o.Fails());
    EXPECT_EQ(o.status, c.status);
    // Rows with an empty upper name skip both name checks; for them only the status, kind and
    // place are compared.
    if (!c.upper.empty()) {
      EXPECT_EQ(o.upperName, c.upper);
      EXPECT_EQ(o.lowerName, c.lower);
    }
    std::vector<const binding::Finding*> reported;
    // Kept in a named vector because reported holds pointers into it; looping over the call's
    // result directly would leave them dangling.
    const std::vector<binding::Finding> findings = binding::Findings(*run.plan, &o);
    for (const binding::Finding& f : findings)
      if (f.reported) reported.push_back(&f);
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(std::to_string(reported[0]->place.line) + ":" + std::to_string(reported[0]->place.column), c.at);
    // The same failure is looked up in the outcome itself, since the finding gives the place while
    // the kind and status are read from here.
    const auto it = std::find_if(o.failures.begin(), o.failures.end(), [](const binding::Failure& f) { return f.reported; });
    ASSERT_NE(it, o.failures.end());
    EXPECT_EQ(it->kind, c.kind);
    EXPECT_EQ(it->status, c.status);
  }
}

TEST(Bind, AMissingModuleAndALaterFailureAreEachShown) {
  // TALLOW names a module no section gives, and the fifth client of KESTREL's vector is
  // refused after it: the manager reports the first, the second is found too, and every
  // binding that can be made is made.
  const cli::BindRun run = BindText("[KESTREL]\nDRIVERNAME = K$\n[TALLOW]\nDRIVERNAME = T$\nBINDINGS = EGRET, KESTREL\n" +
                                    Sections("P", 4, "BINDINGS = KESTREL\n"));
  ASSERT_TRUE(run.outcome);
  const BindOutcome& o = *run.outcome;
  ASSERT_EQ(o.failures.size(), 2u);
  EXPECT_EQ(o.failures[0].kind, FailureKind::Missing);
  EXPECT_TRUE(o.failures[0].reported);
  // Entry counts from 0 within the BINDINGS list: EGRET is TALLOW's first name.
  EXPECT_EQ(o.failures[0].entry, 0u);
  EXPECT_EQ(o.failures[1].kind, FailureKind::Refused);
  EXPECT_FALSE(o.failures[1].reported);
  EXPECT_EQ(o.failures[1].upperName, "P4");
  // TALLOW's missing EGRET does not cost it KESTREL, so it takes the first of four places and P1
  // to P3 the rest, leaving P4 as the refused fifth.
  EXPECT_EQ(Names(*run.plan, o.vectors.at(0).clients), (std::vector<std::string>{"TALLOW", "P1", "P2", "P3"}));
}

TEST(Bind, LevelsComeFromTheBindingsOrAreGiven) {
  // HERON binds to TALLOW, TALLOW to KESTREL: levels 3, 2, 1 whatever the sections' order,
  // and level 2 is told to bind before level 3.
  const std::string text =
      "[HERON]\nDRIVERNAME = HERON$\nBINDINGS = TALLOW\n[TALLOW]\nDRIVERNAME = TALLOW$\nBINDINGS = KESTREL\n"
      "[KESTREL]\nDRIVERNAME = KESTREL$\n";
  const cli::BindRun run = BindText(text);
  ASSERT_TRUE(run.outcome);
  std::vector<int> levels;
  for (const binding::StandIn& s : run.plan->standIns) levels.push_back(s.level);
  EXPECT_EQ(levels, (std::vector<int>{3, 2, 1}));
  EXPECT_EQ(run.plan->standIns[0].above, 1u);
  EXPECT_EQ(Bindings(*run.plan, *run.outcome), (std::vector<std::string>{"TALLOW -> KESTREL", "HERON -> TALLOW"}));

  // A cycle is named, and nothing is played; a level given to one of it orders the rest.
  const std::string cycle = "[A1]\nDRIVERNAME = A$\nBINDINGS = A2\n[A2]\nDRIVERNAME = B$\nBINDINGS = A3\n"
                            "[A3]\nDRIVERNAME = C$\nBINDINGS = a1\n[SELF]\nDRIVERNAME = S$\nBINDINGS = SELF\n";
  const cli::BindRun circle = BindText(cycle);
  ASSERT_TRUE(circle.plan);
  // The plan is still returned so that the cycles can be named, but the outcome stays empty; test
  // it before dereferencing.
  EXPECT_FALSE(circle.outcome);
  ASSERT_EQ(circle.plan->cycles.size(), 2u);
  EXPECT_EQ(binding::CycleText(*circle.plan, circle.plan->cycles[0]), "A1 -> A2 -> A3 -> A1");
  EXPECT_EQ(binding::CycleText(*circle.plan, circle.plan->cycles[1]), "SELF -> SELF");
  binding::BindInputs given;
  // One given level breaks each cycle: A3 at 2 puts A2 at 3 and A1 at 4, and SELF stands at its
  // own 2. The lower-case "a3" shows that names match without regard to case, as "a1" does in the
  // bindings.
  given.levels = {{"a3", 2}, {"SELF", 2}};
  const cli::BindRun ordered = BindText(cycle, given);
  ASSERT_TRUE(ordered.outcome);
  levels.clear();
  for (const binding::StandIn& s : ordered.plan->standIns) levels.push_back(s.level);
  EXPECT_EQ(levels, (std::vector<int>{4, 3, 2, 2}));
  EXPECT_FALSE(ordered.outcome->Fails());
}

TEST(Bind, ConfigSysDecidesWhoRegistersAndWhen) {
  const testing::TempDir tree("bind-order");
  // EARLY.SYS is listed ahead of the manager, OSPREY has no line at all, and tallow.os2 must still
  // be paired with [TALLOW] despite its case and extension. The /I: directory is where
  // PROTOCOL.INI is expected, with C: standing for the tree's root.
  testing::WriteHostFile(tree.path() / "CONFIG.SYS",
                         "DEVICE=C:\\NET\\EARLY.SYS\nDEVICE=C:\\NET\\QUILLOR.SYS /I:C:\\NET\n"
                         "DEVICE=C:\\NET\\tallow.os2\nDEVICE=C:\\NET\\KESTREL.SYS\n");
  testing::WriteHostFile(tree.path() / "NET" / "PROTOCOL.INI",
                         "[KESTREL]\nDRIVERNAME = KESTREL$\n[TALLOW]\nDRIVERNAME = TALLOW$\nBINDINGS = KESTREL, OSPREY\n"
                         "[OSPREY]\nDRIVERNAME = OSPREY$\nBINDINGS = KESTREL\n[EARLY]\nDRIVERNAME = EARLY$\n");
  const cli::BindRun run = cli::RunBind({cli::BindSource::Kind::Root, "", tree.path()}, MessageDir(), {});
  ASSERT_TRUE(run.outcome) << run.check.text;
  const BindPlan& plan = *run.plan;
  std::vector<std::string> order;
  for (const binding::StandIn& s : plan.standIns) order.push_back(s.name + (s.registers ? "" : " (not)"));
  // Those that register come first, in DEVICE= order, so TALLOW precedes KESTREL although its
  // section is second; the two that do not follow in section order.
  EXPECT_EQ(order, (std::vector<std::string>{"TALLOW", "KESTREL", "OSPREY (not)", "EARLY (not)"}));
  EXPECT_NE(plan.standIns[3].notLoaded.find("before the manager"), std::string::npos) << plan.standIns[3].notLoaded;
  const BindOutcome& o = *run.outcome;
  EXPECT_EQ(o.status, Code(Status::IncompleteBinding));
  // OSPREY has a section, yet a module that never registers is as absent to TALLOW's binding as
  // one without a section, hence the incomplete status.
  EXPECT_EQ(o.lowerName, "OSPREY");
  ASSERT_FALSE(o.failures.empty());
  EXPECT_NE(o.failures[0].text.find("no DEVICE= line"), std::string::npos) << o.failures[0].text;
  EXPECT_EQ(run.file, (tree.path() / "NET" / "PROTOCOL.INI").string());
}

TEST(Bind, WhatNoStandInCanBeMadeOfIsAFaultWithItsPlace) {
  // Places count lines and columns from 1 and point at the offending value: in "BINDINGS = A, 7"
  // the 7 is column 15, and in "A,,B" the empty entry is placed at the second comma, column 14.
  // With no value to point at, the keyword's own column 1 is used.
  const struct {
    const char* text;
    const char* at;
  } cases[] = {
      {"[K]\nDRIVERNAME = 5\n", "2:14"},
      {"[K]\nDRIVERNAME =\n", "2:1"},
      {"[K]\nDRIVERNAME = K$\nBINDINGS = A, 7\n", "3:15"},
      {"[K]\nDRIVERNAME = K$\nBINDINGS = A,,B\n", "3:14"},
      {"[K]\nDRIVERNAME = K$\nBINDINGS = \"SEVENTEEN_LETTERS\"\n", "3:12"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const cli::BindRun run = BindText(c.text);
    ASSERT_TRUE(run.plan);
    ASSERT_EQ(run.plan->faults.size(), 1u);
    // A fault stops the run before anything is played, so there is a plan but no outcome.
    EXPECT_FALSE(run.outcome);
    const binding::TextPlace& p = run.plan->faults[0].place;
    EXPECT_EQ(std::to_string(p.line) + ":" + std::to_string(p.column), c.at) << run.plan->faults[0].text;
  }
}

}  // namespace
}  // namespace quillor
