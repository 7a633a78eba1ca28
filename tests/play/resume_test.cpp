// A session of a sweep keeps the played system when its caller says how it boots, and its
// runs are then the runs of a boot each; where the bench cannot put the modules back (code of
// their own) it boots for every run.
#include "play/resume.h"

#include <gtest/gtest.h>

#include <span>

#include "judge/sweep.h"
#include "show/run_text.h"
#include "support/played_scenarios.h"

namespace quillor::bench {
namespace {

TEST(ScenarioSession, AKeptSystemGivesTheSweepThatBootsForEveryRun) {
  const Scenario s = testing::ShippedScenario("interrupt-in-indication-off");
  testing::ExampleTreeCopy tree;
  const PlayWith booting = [&](const PlayOptions& o) { return Play(s, tree.setup, o); };
  PlayWith keeping = booting;
  keeping.setup = [&] { return PreparedSetup{tree.setup, nullptr}; };
  keeping.complete = [](PlayOptions o) { return o; };

  EXPECT_TRUE(ScenarioSession(s, keeping, 7).Kept());
  EXPECT_FALSE(ScenarioSession(s, booting, 7).Kept());
  const SweepReport kept = Sweep(s, 7, keeping);
  EXPECT_EQ(show::SweepJson(s, kept).dump(1), show::SweepJson(s, Sweep(s, 7, booting)).dump(1));
  EXPECT_TRUE(kept.Clean()) << show::SweepText(s, kept);
}

TEST(ScenarioSession, ModulesWithCodeOfTheirOwnAreBootedForEveryRun) {
  Scenario s = testing::ShippedScenario("shared-adapter");
  EXPECT_TRUE(Keepable(s, {}));
  PlayOptions behave;
  behave.behave = [](std::span<const std::unique_ptr<modules::NetworkModule>>) {};
  EXPECT_FALSE(Keepable(s, behave));
  s.modules.front().kind = "GANNET";
  EXPECT_FALSE(Keepable(s, {}));
}

}  // namespace
}  // namespace quillor::bench
