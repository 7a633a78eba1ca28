// explore-merge reads its parts as hostile input: a part of another scenario, counts that are
// negative, not whole, huge or above their runs, totals that disagree with the cells, runs not
// clean that are not the part's, a part count or index out of range, nesting without bound,
// are each refused naming the file and the field, before anything is allocated by a count a
// part gives; parts that belong together join.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "show/explore_merge.h"

namespace quillor {
namespace {

using nlohmann::json;

// Part `index` of 2 of an exploration of 4 runs in two cells of 2: run 1 (part 1) broken,
// run 2 (part 0) in a window, the rest clean.
json Part(uint64_t index) {
  json cells = json::array();
  for (int c = 0; c < 2; ++c)
    cells.push_back({{"step", 3 + c}, {"call", "receiveLookahead KESTREL"}, {"nested", false}, {"runs", 2},
                     {"clean", 0}, {"window", 0}, {"broken", 0}, {"skipped", 0}, {"lost", 0}});
  json notClean = json::array();
  json counts = {{"clean", 1}, {"window", 0}, {"broken", 0}, {"skipped", 0}, {"lost", 0}};
  if (index == 0) {  // runs 0 (clean) and 2 (window)
    cells[0]["clean"] = 1;
    cells[1]["window"] = 1;
    counts["window"] = 1;
    notClean.push_back({{"run", 2}, {"step", 4}, {"call", "receiveLookahead KESTREL"}, {"k", 1}, {"delivered", true},
                        {"outcome", "window"}, {"clean", false}, {"order", nullptr}, {"why", {"a window"}}, {"broken", json::array()}});
  } else {  // runs 1 (broken) and 3 (clean)
    cells[0]["broken"] = 1;
    cells[1]["clean"] = 1;
    counts["broken"] = 1;
    notClean.push_back({{"run", 1}, {"step", 3}, {"call", "receiveLookahead KESTREL"}, {"k", 2}, {"delivered", true},
                        {"outcome", "broken"}, {"clean", false}, {"order", nullptr}, {"why", json::array()}, {"broken", {"it broke"}}});
  }
  return {{"scenario", "s.json"},   {"digest", "fnv1a64:0123456789abcdef"},
          {"sweep", nullptr},       {"runs", 4},
          {"shard", {{"index", index}, {"count", 2}}},
          {"played", 2},            {"complete", true},
          {"last", {{"run", 2 + index}, {"step", 4}, {"call", "receiveLookahead KESTREL"}, {"k", 1 + index}}},
          {"baseline", json::array()}, {"counts", counts},
          {"cells", cells},         {"notClean", notClean}};
}

std::string Merge(const std::vector<std::string>& texts) {
  std::vector<show::ExplorePart> parts;
  for (std::size_t i = 0; i < texts.size(); ++i) parts.push_back({"p" + std::to_string(i) + ".json", texts[i]});
  try {
    (void)show::MergeExploreParts(parts);
  } catch (const show::MergeError& e) {
    return e.what();
  }
  return "";
}

TEST(ExploreMerge, PartsOfOneExplorationJoin) {
  std::vector<show::ExplorePart> parts{{"p1.json", Part(1).dump()}, {"p0.json", Part(0).dump()}};
  const json whole = show::MergeExploreParts(parts);
  EXPECT_EQ(whole["played"], 4);
  EXPECT_EQ(whole["counts"]["broken"], 1);
  EXPECT_EQ(whole["cells"][0]["clean"], 1);
  EXPECT_EQ(whole["cells"][0]["broken"], 1);
  ASSERT_EQ(whole["notClean"].size(), 2u);
  EXPECT_EQ(whole["notClean"][0]["run"], 1);
  EXPECT_EQ(whole["last"]["run"], 3);
}

TEST(ExploreMerge, RefusesWhatCannotComeFromOneExplorationNamingFileAndField) {
  struct Case {
    const char* name;
    std::function<void(json&)> edit;  // of part 1
    std::string error;
  };
  const std::vector<Case> cases = {
      {"another scenario", [](json& p) { p["digest"] = "fnv1a64:fedcba9876543210"; },
       "p1.json: digest: is not the one of p0.json"},
      {"a negative count", [](json& p) { p["cells"][0]["broken"] = -1; }, "p1.json: cells[0].broken: cannot be negative"},
      {"a count that is not whole", [](json& p) { p["played"] = 5.5e107; }, "p1.json: played: must be a whole number"},
      {"a count beyond any", [](json& p) { p["shard"]["count"] = 1e300; }, "p1.json: shard.count: must be a whole number"},
      {"a huge part count", [](json& p) { p["shard"]["count"] = 1000000000000; },
       "runs of part 1 of 1000000000000"},
      {"more broken runs than the cell has", [](json& p) { p["cells"][0]["broken"] = 2; },
       "p1.json: cells[0].broken: is 2, more than 1"},
      {"played beyond the part's runs", [](json& p) { p["played"] = 1000000000000000; }, "p1.json: played: is "},
      {"totals that disagree with the cells", [](json& p) { p["counts"]["clean"] = 0; },
       "p1.json: counts.clean: is 0; the cells count 1"},
      {"an index out of range", [](json& p) { p["shard"]["index"] = -1; }, "p1.json: shard.index: cannot be negative"},
      {"an index past the last part", [](json& p) { p["shard"]["index"] = 2; },
       "p1.json: shard.index: is 2; part 2 of 2 does not exist"},
      {"a part given twice", [](json& p) { p = Part(0); }, "p1.json: shard.index: part 0 is given twice"},
      {"a run of another part", [](json& p) { p["notClean"][0]["run"] = 2; },
       "p1.json: notClean[0].run: is run 2, which is not one of part 1"},
      {"a run not clean the cells do not count", [](json& p) { p["notClean"].push_back(p["notClean"][0]); },
       "p1.json: notClean[1].run: does not come after run 1"},
      {"an unknown member", [](json& p) { p["extra"] = 1; }, "p1.json: extra: is no member of an exploration's report"},
      {"a missing member", [](json& p) { p.erase("cells"); }, "p1.json: cells: is missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json part = Part(1);
    c.edit(part);
    const std::string error = Merge({Part(0).dump(), part.dump()});
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
  // Nested without bound: refused before it is parsed into values.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  EXPECT_NE(Merge({Part(0).dump(), deep}).find("]: nested deeper than 64 lists and objects"), std::string::npos)
      << Merge({Part(0).dump(), deep});
  EXPECT_NE(Merge({Part(0).dump()}).find("part 1 of 2 is missing"), std::string::npos);
}

}  // namespace
}  // namespace quillor
