// The numbers of a scenario as strings of C form, and what a match takes.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "scenario/scenario.h"
#include "scenario/values.h"

namespace quillor {
namespace {

using bench::Match;
using bench::NumberOfText;

// An empty optional means refused, which keeps a refusal apart from a valid 0. The whole string
// has to be digits of its base, so a sign, blank or suffix refuses it.
TEST(NumberOfText, ReadsTheFormsOfCAndNothingElse) {
  const std::vector<std::pair<std::string, std::optional<uint64_t>>> cases = {
      {"8", 8},
      {"0", 0},
      {"0x0800", 0x0800},
      {"0XfF", 0xFF},
      {"0b1000", 8},
      {"0B0", 0},
      {"010", 8},  // octal, as in C
      {"18446744073709551615", UINT64_MAX},
      {"0xFFFFFFFFFFFFFFFF", UINT64_MAX},
      {"18446744073709551616", std::nullopt},  // beyond 64 bits: never wrapped
      {"0x10000000000000000", std::nullopt},
      {"08", std::nullopt},
      {"0x", std::nullopt},
      {"0b", std::nullopt},
      {"0b102", std::nullopt},
      {"", std::nullopt},
      {"-1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1a", std::nullopt},
      {"+1", std::nullopt},
      {"1u", std::nullopt},
  };
  // The quotes make an empty string or a stray blank visible in a failure.
  for (const auto& [text, want] : cases) EXPECT_EQ(NumberOfText(text), want) << '"' << text << '"';
}

TEST(ReadNumber, TakesIntegersAndStringsWithinTheRange) {
  using nlohmann::json;
  EXPECT_EQ(bench::ReadNumber(json(7), "x", 0xFFFF), 7u);
  EXPECT_EQ(bench::ReadNumber(json("0xFFFF"), "x", 0xFFFF), 0xFFFFu);
  // The limit is inclusive: 0xFFFF passes above, while 65536 is refused both as an integer and as
  // "0x10000".
  for (const json& bad : {json(-1), json(1.5), json("0x10000"), json(65536), json(true), json(nullptr), json("seven")}) {
    // Caught by hand because the error's fields are checked, not just its type.
    try {
      (void)bench::ReadNumber(bad, "steps[1].opcode", 0xFFFF);
      ADD_FAILURE() << bad.dump() << " taken";
    } catch (const bench::ScenarioError& e) {
      EXPECT_EQ(e.place, "steps[1].opcode");
      // rfind with position 0 matches only at the start, so text may follow the prefix. 65535 is
      // the limit passed in, 0xFFFF.
      EXPECT_EQ(e.message.rfind("must be a number from 0 to 65535", 0), 0u) << e.message;
    }
  }
}

TEST(Match, HoldsForAnyOfItsValuesOrItsBits) {
  using nlohmann::json;
  struct Case {
    json match;
    std::vector<uint64_t> holds, fails;
  };
  // Listed values are alternatives, not merged bits: 5 is 1|4 yet fails. bitsSet needs each bit of
  // the mask: 0xB contains 9, but 8 and 1 hold only half of it.
  const std::vector<Case> cases = {
      {json(5), {5}, {4, 0, 0x105}},
      {json("0x0005"), {5}, {4}},
      {json::array({1, "0x4", "0b1000"}), {1, 4, 8}, {0, 5, 12}},
      {json{{"bitsSet", "0x0009"}}, {9, 0xB, 0xFFFF}, {8, 1, 0}},
      {json{{"bitsClear", 8}}, {0, 7, 0x10}, {8, 9, 0xFFFF}},
      {json{{"bitsSet", 0}}, {0, 0xFFFF}, {}},
  };
  for (const Case& c : cases) {
    // The expectations print only v, so the trace names the match.
    SCOPED_TRACE(c.match.dump());
    const Match m = bench::ReadMatch(c.match, "x", 0xFFFF);
    for (const uint64_t v : c.holds) EXPECT_TRUE(m.Holds(v)) << v;
    for (const uint64_t v : c.fails) EXPECT_FALSE(m.Holds(v)) << v;
  }
}

}  // namespace
}  // namespace quillor
