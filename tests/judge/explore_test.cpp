#include "judge/explore.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "judge/judge.h"
#include "play/play.h"
#include "scenario/scenario.h"
#include "support/played_scenarios.h"
#include "support/temp_dir.h"

namespace quillor {
namespace {

using bench::Outcome;
using bench::Played;
using bench::Scenario;

Scenario Planted(const std::string& rule) {
  const std::string text =
      testing::ReadHostFile(std::filesystem::path(QUILLOR_SOURCE_DIR) / "tests" / "judge" /
                            "explore" / "indication-on-twice.json");
  const std::string fault =
      R"({"indicationOff": true}, {"indicationOn": true}, {"indicationOn": true})";
  std::string changed = text;
  changed.replace(changed.find(fault), fault.size(), rule);
  return bench::ParseScenario(changed);
}

// The first cell of a plan that `match` takes, with the number of its first run.
template <typename Match>
std::optional<std::pair<bench::ExploreCell, uint64_t>> FindCell(const bench::ExplorePlan& plan, Match match) {
  for (bench::ExplorePlan::Walk walk(plan); walk.Next();)
    if (match(walk.cell())) return std::pair{walk.cell(), walk.first()};
  return std::nullopt;
}

// The cell of steps[5] (OSPREY's SetPacketFilter) with a frame of KESTREL's arriving: with
// the planted fault every run from the k at which OSPREY's filter is stored on is broken by
// OSPREY's second IndicationOn, and none before it; with the pair that belongs together, none
// is.
TEST(Explore, FindsAPlantedFaultWithItsK) {
  struct Case {
    const char* rule;
    bool broken;
  };
  for (const Case& c :
       {Case{R"({"indicationOff": true}, {"indicationOn": true}, {"indicationOn": true})", true},
        Case{R"({"indicationOff": true}, {"indicationOn": true})", false}}) {
    SCOPED_TRACE(c.rule);
    const Scenario s = Planted(c.rule);
    const auto play = [&](const bench::PlayOptions& o) { return testing::PlayOnExample(s, o); };
    const Played asWritten = play({});
    const bench::ExplorePlan plan = bench::PlanExploration(s, asWritten);
    EXPECT_TRUE(plan.baseline.empty());
    const auto found = FindCell(plan, [](const bench::ExploreCell& x) {
      return x.step == 5 && x.call == "receiveLookahead KESTREL";
    });
    ASSERT_TRUE(found.has_value());
    const bench::ExploreCell* cell = &found->first;
    const uint64_t first = found->second;
    bench::Explorer explorer(s, plan, play);
    std::size_t broken = 0, played = 0;
    std::optional<uint64_t> firstBroken;
    for (uint64_t n = first; n < first + cell->steps; ++n) {
      const bench::SweepRun r = explorer.Run(n);
      EXPECT_EQ(r.k, n - first + 1);
      EXPECT_NE(r.outcome, Outcome::Skipped);
      ++played;
      if (r.outcome != Outcome::Broken) {
        EXPECT_FALSE(firstBroken) << "k = " << r.k << " is not broken, k = " << *firstBroken
                                  << " was";
        continue;
      }
      ++broken;
      if (!firstBroken) firstBroken = r.k;
      ASSERT_FALSE(r.broken.empty());
      EXPECT_NE(
          r.broken.back().find(
              "OSPREY -> VECTOR#0 IndicationOn: warning: OSPREY has no indication-off request "
              "outstanding"),
          std::string::npos)
          << r.broken.back();
    }
    EXPECT_EQ(played, cell->steps);
    if (c.broken) {
      ASSERT_TRUE(firstBroken.has_value());
      EXPECT_GT(*firstBroken, 1u);
    } else {
      EXPECT_EQ(broken, 0u);
    }
  }
}

// A frame nested in a frame of the same MAC: armed in the first one's handling, it arrives
// there (its interrupt entry inside the other's), and each call's result is kept.
TEST(Explore, ANestedCallArrivesInsideTheOtherOnesHandling) {
  const Scenario s = testing::ShippedScenario("shared-adapter");
  const Played asWritten = testing::PlayOnExample(s);
  const bench::ExplorePlan plan = bench::PlanExploration(s, asWritten);
  std::size_t inside = 0;
  for (bench::ExplorePlan::Walk walk(plan); walk.Next();) {
    const bench::ExploreCell& cell = walk.cell();
    if (!cell.nested || cell.unplayable || cell.call != "receiveLookahead KESTREL") continue;
    for (uint64_t k = 1; k <= cell.steps && inside == 0; ++k) {
      bench::PlayOptions o = cell.base;
      o.skipUnplayable = true;
      o.interrupt = cell.at;
      (cell.at.nested ? o.interrupt->nested->k : o.interrupt->arriving.k) = k;
      const Played p = testing::PlayOnExample(s, o);
      ASSERT_FALSE(p.arrived.empty());
      for (std::size_t i = 0; i < p.trace.size(); ++i) {
        if (!p.trace[i].interrupt) continue;
        for (auto a = p.trace[i].parent; a; a = p.trace[*a].parent)
          if (p.trace[*a].entry == "ReceiveLookahead" &&
              p.trace[*a].from.kind == bench::Party::Kind::Module) {
            ++inside;
            EXPECT_TRUE(p.arrived.back().delivered.value_or(false));
            EXPECT_FALSE(p.arrived.back().skipped.has_value());
            break;
          }
      }
    }
  }
  EXPECT_GT(inside, 0u);
}

// The judge names the first difference against an order, in the report's terms.
TEST(Judge, NamesTheDifferencesOfTwoRuns) {
  const Scenario s = testing::ShippedScenario("interrupt-in-indication-off");
  const Played written = testing::PlayOnExample(s);
  bench::PlayOptions without;
  without.beforeStep[6] = 0;
  const Played other = testing::PlayOnExample(s, without);
  EXPECT_TRUE(bench::Differences(s, written, written).empty());
  const std::vector<std::string> d = bench::Differences(s, other, written);
  ASSERT_FALSE(d.empty());
  EXPECT_EQ(d.front().rfind("results[", 0), 0u) << d.front();
  EXPECT_NE(d.front().find(" here, "), std::string::npos) << d.front();
}

// A request the MAC queued and no later step confirms: from the step after it, the MAC's
// confirmation is one of the calls that may arrive, and played it equals a serial order.
TEST(Explore, OffersTheConfirmationOfAQueuedRequest) {
  const Scenario s = bench::ParseScenario(R"({
    "modules": [
      {"name": "KESTREL", "level": 1, "answers": {"Request": 2}},
      {"name": "TALLOW", "level": 2, "bindings": ["KESTREL"]}
    ],
    "steps": [
      {"register": "KESTREL"}, {"register": "TALLOW"}, {"bindAndStart": "TALLOW"},
      {"request": "TALLOW", "opcode": 7, "param1": 1, "handle": 4},
      {"transmitChain": "TALLOW", "handle": 9}
    ]})");
  const auto play = [&](const bench::PlayOptions& o) { return testing::PlayOnExample(s, o); };
  const bench::ExplorePlan plan = bench::PlanExploration(s, play({}));
  const auto found = FindCell(plan, [](const bench::ExploreCell& x) {
    return x.call == "requestConfirm of handle 0x0004 to TALLOW KESTREL";
  });
  ASSERT_TRUE(found.has_value());
  const bench::ExploreCell* cell = &found->first;
  EXPECT_EQ(cell->step, 4u);
  const uint64_t first = found->second;
  bench::Explorer explorer(s, plan, play);
  std::size_t clean = 0;
  for (uint64_t n = first; n < first + cell->steps; ++n) {
    const bench::SweepRun r = explorer.Run(n);
    EXPECT_NE(r.outcome, Outcome::Broken) << "k = " << r.k << ": " << (r.broken.empty() ? "" : r.broken.back());
    clean += r.outcome == Outcome::Clean ? 1 : 0;
  }
  EXPECT_GT(clean, 0u);
}

}  // namespace
}  // namespace quillor
