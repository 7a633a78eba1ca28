// Answers that depend on the call: rules chosen by the call's arguments, the first that
// matches answering; actions made from inside an entry, nested in the trace under it as
// real modules nest them; a chain of them cut at its limit with its place, and an action
// that cannot be made named with its place, the play going on in both cases.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "play/play.h"
#include "scenario/scenario.h"
#include "support/played_scenarios.h"

namespace quillor {
namespace {

using bench::Party;
using bench::Played;
using bench::TracedCall;
using testing::PlayOnExample;

Played PlayText(const std::string& text) { return PlayOnExample(bench::ParseScenario(text)); }

std::vector<std::optional<uint16_t>> Statuses(const Played& p, std::size_t from) {
  std::vector<std::optional<uint16_t>> out;
  for (std::size_t i = from; i < p.results.size(); ++i) out.push_back(p.results[i].status);
  return out;
}

// "FROM -> TO Entry" of each call of a step, indented by its depth.
std::vector<std::string> Calls(const Played& p, std::size_t step) {
  std::vector<std::string> out;
  for (const TracedCall& c : p.trace)
    if (c.step == step)
      out.push_back(std::string(2 * c.depth, ' ') + p.Name(c.from) + " -> " + p.Name(c.to) + " " + c.entry +
                    (c.opcodeName ? " " + *c.opcodeName : ""));
  return out;
}

// KESTREL and TALLOW, bound directly to each other (the two-module case), TALLOW sending
// each request of `requests`.
std::string TwoModules(const std::string& kestrel, const std::string& tallow, const std::string& requests) {
  return R"({"modules": [{"name": "KESTREL", "level": 1)" + kestrel + R"(},
                          {"name": "TALLOW", "level": 2)" + tallow + R"(}],
             "steps": [{"register": "KESTREL"}, {"register": "TALLOW"}, {"bindAndStart": "TALLOW"})" +
         requests + "]}";
}

TEST(AnswerRules, TheFirstRuleWhoseWhenMatchesAnswers) {
  const Played p = PlayText(TwoModules(R"(, "answers": {
      "Request": [{"when": {"opcode": 7, "param1": {"bitsSet": 8}}, "status": 9},
                  {"when": {"opcode": 7, "param1": [1, "0b10"]}, "status": 2},
                  {"when": {"opcode": 7, "param1": {"bitsClear": "0xFFF0"}, "requestHandle": 5}, "status": 3},
                  {"when": {"opcode": "0x0005", "param2": null}, "status": 4}],
      "TransmitChain": {"status": 7}})",
                                       "",
                                       R"(, {"request": "TALLOW", "opcode": 7, "param1": "0x0009"},
         {"request": "TALLOW", "opcode": 7, "param1": 2},
         {"request": "TALLOW", "opcode": 7, "param1": 4, "handle": 5},
         {"request": "TALLOW", "opcode": 7, "param1": 4, "handle": 6},
         {"request": "TALLOW", "opcode": 7, "param1": "0x0014", "handle": 5},
         {"request": "TALLOW", "opcode": 5},
         {"request": "TALLOW", "opcode": 6},
         {"transmitChain": "TALLOW"}, {"transmitChain": "TALLOW", "handle": 3})"));
  ASSERT_TRUE(p.Clean());
  // Without a match, Success; a rule without `when` is the entry's answer to every call.
  EXPECT_EQ(Statuses(p, 3), (std::vector<std::optional<uint16_t>>{9, 2, 3, 0, 0, 4, 0, 7, 7}));
}

// A rule for InitiateBind without a status binds for real and then makes its actions; one
// with a status answers it and binds nothing; a Bind rule's status refuses the binder.
TEST(AnswerRules, OfTheSystemRequestKeepOrReplaceTheBinding) {
  struct Case {
    const char* name;
    std::string kestrel, tallow;
    uint16_t status;
    bool bound;
  };
  const std::vector<Case> cases = {
      {"InitiateBind without a status", "", R"(, "answers": {"InitiateBind": {"when": {"param3": 1}}})", 0, true},
      {"InitiateBind with a status", "", R"(, "answers": {"InitiateBind": {"status": "0x33"}})", 0x33, false},
      {"InitiateBind matched by no rule", "", R"(, "answers": {"InitiateBind": {"when": {"param3": 0}, "status": 1}})", 0, true},
      {"Bind refused by a rule", R"(, "answers": {"Bind": [{"when": {"param3": 1}}, {"status": "0x31"}]})", "", 0x31, false},
      {"Bind taken by a rule", R"(, "answers": {"Bind": {"when": {"opcode": 2}, "status": 0}})", "", 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Played p = PlayText(TwoModules(c.kestrel, c.tallow, ""));
    EXPECT_EQ(p.results[2].status, c.status);
    EXPECT_EQ(p.state.modules[1].boundTo == std::optional<Party>(Party{Party::Kind::Module, 0}), c.bound);
  }
}

// The nestings of real modules: a confirmation made from inside Request, a frame indicated
// from inside IndicationOn, a filter asked for from inside InitiateBind once bound (also in a
// bind-and-start the program sends).
TEST(ThenActions, AreMadeFromInsideTheEntryAndNestedUnderItInTheTrace) {
  struct Case {
    const char* name;
    std::string kestrel, tallow, steps;
    std::size_t step;
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases = {
      {"a confirmation from inside Request",
       R"(, "answers": {"Request": {"when": {"opcode": 7}, "status": 2,
            "then": [{"requestConfirm": true, "protocol": "TALLOW", "status": 0, "opcode": 7, "handle": 9}]}})",
       "", R"(, {"request": "TALLOW", "opcode": 7, "param1": 1, "handle": 9})", 3,
       {"TALLOW -> KESTREL Request SetPacketFilter", "  KESTREL -> TALLOW RequestConfirm SetPacketFilter"}},
      {"a frame from inside IndicationOn", R"(, "answers": {"IndicationOn": {"then": [{"receiveLookahead": true}]}})", "",
       R"(, {"indicationOff": "TALLOW"}, {"indicationOn": "TALLOW"})", 4,
       {"TALLOW -> KESTREL IndicationOn", "  KESTREL -> TALLOW ReceiveLookahead"}},
      {"a filter from inside InitiateBind", "",
       R"(, "answers": {"InitiateBind": {"then": [{"request": true, "opcode": 7, "param1": "0x0001"}]}})", "", 2,
       {"TALLOW -> QUILLOR$ ManagerRequest BindAndStart", "  QUILLOR$ -> TALLOW SystemRequest InitiateBind",
        "    TALLOW -> KESTREL SystemRequest Bind", "    TALLOW -> KESTREL Request SetPacketFilter"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Played p = PlayText(TwoModules(c.kestrel, c.tallow, c.steps));
    ASSERT_TRUE(p.Clean()) << p.results[c.step].error.value_or("");
    EXPECT_EQ(Calls(p, c.step), c.calls);
  }
  // The program's bind-and-start: the module's actions run in the program's process.
  const Played p = PlayText(R"({"modules": [{"name": "KESTREL", "level": 1},
      {"name": "TALLOW", "level": 2, "answers": {"InitiateBind": {"then": [{"request": true, "opcode": 7, "param1": 1}]}}}],
      "steps": [{"register": "KESTREL"}, {"register": "TALLOW"}, {"bindAndStart": null}]})");
  ASSERT_TRUE(p.Clean()) << p.results[2].error.value_or("");
  EXPECT_EQ(Calls(p, 2), (std::vector<std::string>{
                             "PROGRAM -> QUILLOR$ ManagerRequest BindAndStart", "  QUILLOR$ -> TALLOW SystemRequest InitiateBind",
                             "    TALLOW -> KESTREL SystemRequest Bind", "    TALLOW -> KESTREL Request SetPacketFilter"}));
  EXPECT_EQ(p.results[2].status, 0);
}

// A MAC whose Request indicates a frame and a protocol whose ReceiveLookahead sends a request
// reach each other without end: the action that would be the ninth under way is not made,
// the step's error names its place, the entries return, and the play goes on.
TEST(ThenActions, AChainWithoutEndIsCutAtItsLimitWithThePlace) {
  const Played p = PlayText(TwoModules(R"(, "answers": {"Request": {"then": [{"receiveLookahead": true}]}})",
                                       R"(, "answers": {"ReceiveLookahead": {"then": [{"request": true, "opcode": 5}]}})",
                                       R"(, {"request": "TALLOW", "opcode": 5}, {"getNextMac": "TALLOW"})"));
  ASSERT_FALSE(p.trap.has_value());
  const bench::StepResult& r = p.results[3];
  EXPECT_EQ(r.status, 0);
  ASSERT_TRUE(r.error.has_value());
  EXPECT_EQ(r.error->rfind("modules[0].answers.Request.then[0] was not made: 8 actions from inside entries were under way", 0), 0u)
      << *r.error;
  // The step's call and the eight actions, each inside the one before.
  const std::vector<std::string> calls = Calls(p, 3);
  ASSERT_EQ(calls.size(), 1 + bench::kMaxThenDepth);
  // The eighth, TALLOW's request; the ninth, KESTREL's frame from inside that Request, not.
  EXPECT_EQ(calls.back(), std::string(2 * bench::kMaxThenDepth, ' ') + "TALLOW -> KESTREL Request");
  EXPECT_FALSE(p.results[4].error.has_value());
  EXPECT_EQ(p.results[4].status, 0);
}

// An action the module cannot make (a protocol that bound to nothing) is not made; the
// entry still answers its status, and the step's error names the action's place.
TEST(ThenActions, ThatCannotBeMadeIsTheStepsErrorWithItsPlace) {
  const Played p = PlayText(TwoModules(
      "", R"(, "answers": {"InitiateBind": {"status": 0, "then": [{"transmitChain": true}, {"indicationOff": true}]}})", ""));
  ASSERT_FALSE(p.trap.has_value());
  EXPECT_EQ(p.results[2].status, 0);
  EXPECT_EQ(p.results[2].error, "modules[1].answers.InitiateBind.then[0] was not made: TALLOW is bound to no module");
  EXPECT_EQ(Calls(p, 2).size(), 2u);  // the request and the InitiateBind: nothing more
}

}  // namespace
}  // namespace quillor
