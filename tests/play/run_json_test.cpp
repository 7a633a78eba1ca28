// The JSON of a run written as it is made is, byte for byte, the document built whole and
// dumped: for every shipped scenario, with the states after each step and without, and for a
// run that could not be played to its end.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "play/run_json.h"
#include "support/played_scenarios.h"

namespace quillor {
namespace {

using nlohmann::json;

TEST(RunJson, WrittenAsItIsMadeIsTheDocumentBuiltWhole) {
  const json extra{{"scenario", "s.json"}, {"boot", {{"root", "x"}}}, {"factsChecked", 0}, {"facts", json::array()}};
  for (const char* name : {"shared-adapter", "three-levels", "bind-failure", "equal-flags", "interrupt-in-indication-off",
                           "no-module-registered", "refused-filter-bit", "indication-off-in-lookahead"}) {
    for (const bool states : {false, true}) {
      SCOPED_TRACE(std::string(name) + (states ? " with its states" : ""));
      const bench::Scenario s = testing::ShippedScenario(name);
      bench::PlayOptions o;
      o.states = states;
      const bench::Played p = testing::PlayOnExample(s, o);
      json whole = bench::PlayedJson(s, p);
      if (states)
        for (std::size_t i = 0; i < p.states.size(); ++i) whole["results"][i]["state"] = bench::StateJson(p, p.states[i]);
      for (auto it = extra.begin(); it != extra.end(); ++it) whole[it.key()] = it.value();
      std::ostringstream written;
      bench::WritePlayedJson(written, s, p, extra, states);
      EXPECT_EQ(written.str(), whole.dump(2));
    }
  }
  // No steps, no trace: the lists are written empty as dump writes them.
  const bench::Scenario none = bench::ParseScenario(R"({"modules": [], "steps": []})");
  const bench::Played p = testing::PlayOnExample(none);
  std::ostringstream written;
  bench::WritePlayedJson(written, none, p, json::object(), false);
  EXPECT_EQ(written.str(), bench::PlayedJson(none, p).dump(2));
}

}  // namespace
}  // namespace quillor
