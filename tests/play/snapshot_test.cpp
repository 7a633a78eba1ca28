// A played system kept at the start of a step and put back for each run: every run from it
// comes out byte for byte as the same run from a fresh boot, whichever step the snapshot is
// at, whatever the run's options, however many runs came before it.
#include "play/snapshot.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "play/run_json.h"
#include "support/played_scenarios.h"

namespace quillor::bench {
namespace {

using nlohmann::json;
using testing::ExampleTreeCopy;
using testing::ShippedScenario;

const char* const kShipped[] = {
    "bind-failure",       "equal-flags",        "indication-off-in-lookahead",
    "interrupt-in-indication-off", "no-module-registered", "refused-filter-bit",
    "shared-adapter",     "three-levels",
};

// Everything a run gives: the JSON `quillor run` writes, and what it leaves out (the states
// kept, the facts' states, the verifier's watch).
std::string Everything(const Scenario& s, const Played& p) {
  json out = PlayedJson(s, p);
  out["stateBefore"] = StateJson(p, p.stateBefore);
  for (const SystemState& st : p.states) out["states"].push_back(StateJson(p, st));
  for (const auto& [step, st] : p.stateAfter) out["stateAfter"][std::to_string(step)] = StateJson(p, st);
  for (const auto& [call, byte] : p.watch.arrived) out["arrived"][std::to_string(call)] = byte;
  for (const WatchLog::LateUse& u : p.watch.late)
    out["late"].push_back({u.module, u.lentBy, u.seenAt, u.argument, u.at.Raw(), u.width, u.write});
  out["boot"] = p.boot.driver.installed;
  return out.dump();
}

PlayOptions WithStates() {
  PlayOptions o;
  o.states = true;
  return o;
}

PlayOptions Unverified() {
  PlayOptions o;
  o.verify.reset();
  return o;
}

// What the shipped scenarios leave out: the program's requests, a service made to fail, answers
// given one per call, a second register of a loaded module.
constexpr const char* kMixed = R"({"modules": [
    {"name": "KESTREL", "level": 1, "answers": {"Request": [0, 9, 0]}},
    {"name": "TALLOW", "level": 2, "bindings": ["KESTREL"]}],
  "steps": [
    {"register": "KESTREL"}, {"register": null},
    {"failNext": "DosOpen"}, {"register": "TALLOW"}, {"register": "TALLOW"},
    {"bindAndStart": "TALLOW"}, {"getManagerInfo": null},
    {"request": "TALLOW", "opcode": 7, "param1": 1}, {"request": "TALLOW", "opcode": 7, "param1": 2},
    {"interrupt": {"receiveLookahead": "KESTREL"}, "during": 10, "beforeStep": 5},
    {"request": "TALLOW", "opcode": 7, "param1": 3}, {"receiveLookahead": "KESTREL"}]})";

TEST(PlaySnapshot, EveryShippedScenarioFromEveryStepPlaysAsFromAFreshBoot) {
  const ExampleTreeCopy boot;
  std::vector<std::pair<std::string, Scenario>> scenarios;
  for (const char* name : kShipped) scenarios.emplace_back(name, ShippedScenario(name));
  scenarios.emplace_back("mixed", ParseScenario(kMixed));
  for (const auto& [name, s] : scenarios) {
    SCOPED_TRACE(name);
    const Played fresh = Play(s, boot.setup, WithStates());
    ASSERT_TRUE(fresh.managerInstalled);
    const std::string withStates = Everything(s, fresh);
    const std::string plain = Everything(s, Play(s, boot.setup));
    const std::string unverified = Everything(s, Play(s, boot.setup, Unverified()));
    for (std::size_t from = 0; from <= s.steps.size(); ++from) {
      SCOPED_TRACE("from step " + std::to_string(from));
      PlaySnapshot kept(s, boot.setup, from);
      ASSERT_EQ(kept.from(), from);
      // Each run after another one, with other options between: nothing of a run stays.
      EXPECT_EQ(Everything(s, kept.PlayRest(WithStates())), withStates);
      EXPECT_EQ(Everything(s, kept.PlayRest(Unverified())), unverified);
      EXPECT_EQ(Everything(s, kept.PlayRest({})), plain);
      EXPECT_EQ(Everything(s, kept.PlayRest(WithStates())), withStates);
    }
  }
}

TEST(PlaySnapshot, ASweepFromTheSweptStepGivesEachRunOfAFreshBoot) {
  const ExampleTreeCopy boot;
  for (const char* name : kShipped) {
    const Scenario s = ShippedScenario(name);
    for (std::size_t step = 0; step < s.steps.size(); ++step) {
      const auto interrupt = s.InterruptDuring(step);
      if (!interrupt) continue;
      SCOPED_TRACE(std::string(name) + ", step " + std::to_string(step));
      PlaySnapshot kept(s, boot.setup, step);
      PlayOptions without;
      without.beforeStep[*interrupt] = 0;
      const Played base = kept.PlayRest(without);
      EXPECT_EQ(Everything(s, base), Everything(s, Play(s, boot.setup, without)));
      const uint64_t steps = base.results.at(step).steps;
      ASSERT_GT(steps, 0u);
      for (uint64_t k = 1; k <= steps; ++k) {
        SCOPED_TRACE("k " + std::to_string(k));
        PlayOptions o;
        o.beforeStep[*interrupt] = k;
        o.states = k % 2 == 0;
        EXPECT_EQ(Everything(s, kept.PlayRest(o)), Everything(s, Play(s, boot.setup, o)));
      }
    }
  }
}

TEST(KeptBoot, EveryScenarioPlayedOnAKeptBootPlaysAsOnAFreshOne) {
  const ExampleTreeCopy boot;
  KeptBoot kept(boot.setup);
  for (int round = 0; round < 2; ++round) {
    for (const char* name : kShipped) {
      SCOPED_TRACE(name);
      const Scenario s = ShippedScenario(name);
      EXPECT_EQ(Everything(s, kept.Play(s, WithStates())), Everything(s, Play(s, boot.setup, WithStates())));
    }
    const Scenario mixed = ParseScenario(kMixed);
    EXPECT_EQ(Everything(mixed, kept.Play(mixed)), Everything(mixed, Play(mixed, boot.setup)));
  }
}

TEST(PlaySnapshot, RefusesAStepBeyondTheScenario) {
  const ExampleTreeCopy boot;
  const Scenario s = ShippedScenario("three-levels");
  EXPECT_THROW(PlaySnapshot(s, boot.setup, s.steps.size() + 1), std::invalid_argument);
}

}  // namespace
}  // namespace quillor::bench
