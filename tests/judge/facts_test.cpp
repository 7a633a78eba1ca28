// Facts a scenario expects of a step: those that hold say nothing; each that does not is one
// failure naming the fact, what was expected and what came, with the step's line. Calls are
// an ordered subsequence of the step's calls, lists of the state are matched by position or
// by module, and the state is the one after the step, not at the end.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "judge/fact_check.h"
#include "play/play.h"
#include "scenario/scenario.h"
#include "support/played_scenarios.h"

namespace quillor {
namespace {

using bench::FactFailure;
using bench::FactsChecked;

// Two protocols sharing KESTREL through a vector, one step on each line (steps[N] on line
// N + 5), `expect` beside step `step`.
std::string SharedAdapter(std::size_t step, const std::string& expect) {
  // The objects are left without their closing brace so that the loop below can still add a member
  // to one of them before closing it.
  const std::vector<std::string> steps = {
      R"({"register": "KESTREL")", R"({"register": "TALLOW")", R"({"register": "OSPREY")",
      R"({"bindAndStart": "TALLOW")", R"({"request": "TALLOW", "opcode": 7, "param1": 1)",
      R"({"request": "OSPREY", "opcode": 7, "param1": 4)", R"({"receiveLookahead": "KESTREL")"};
  std::string out = R"({"modules": [{"name": "KESTREL", "level": 1},
  {"name": "TALLOW", "level": 2, "bindings": ["KESTREL"], "interfaceFlags": 2, "answers": {"ReceiveLookahead": 3}},
  {"name": "OSPREY", "level": 2, "bindings": ["KESTREL"], "interfaceFlags": 4}],
 "steps": [
)";
  // For the chosen step the expectation becomes a last member, as in `{"receiveLookahead":
  // "KESTREL", "expect": {...}}`. A `step` past the end matches no element, so the expectation
  // would be dropped and no fact checked. An `expect` of several lines moves the steps after it
  // down, but not the step that carries it.
  for (std::size_t i = 0; i < steps.size(); ++i)
    out += steps[i] + (i == step ? R"(, "expect": )" + expect : "") + "}" + (i + 1 < steps.size() ? ",\n" : "\n");
  return out + "]}\n";
}

// Parses the text, plays all its steps once and compares the recorded run with the facts written
// beside the steps. The result holds both the failures and the number of facts looked at.
FactsChecked Check(const std::string& text) {
  const bench::Scenario s = bench::ParseScenario(text);
  return bench::CheckFacts(s, testing::PlayOnExample(s));
}

TEST(Facts, ThatHoldSayNothing) {
  struct Case {
    const char* name;
    std::size_t step;
    std::string expect;
    // How many facts must have been compared. An empty failure list alone would also come from a
    // checker that passed over part of the expectation.
    std::size_t checked;
  };
  // In the first case status, macIndicate and steps make 3 facts and the calls 3 more, one per
  // call however many arguments it names. The two clients give 4, the registry 3 and the modules
  // 2, together 15; the empty `{}` adds none and just holds position 0. OSPREY is written before
  // TALLOW although the vector lists TALLOW first, which works because elements with a `module`
  // are found by name.
  const std::vector<Case> cases = {
      {"every kind", 6,
       R"({"status": 0, "macIndicate": "0xFF", "steps": {"bitsClear": "0xFF00"},
           "calls": [{"from": "KESTREL", "to": "VECTOR#0", "entry": "ReceiveLookahead", "args": {"macId": 1, "buffer": "0098:0165"}},
                     {"to": "TALLOW", "entry": "ReceiveLookahead", "result": 3},
                     {"to": "OSPREY", "entry": "ReceiveLookahead", "args": {"frameSize": "0x3C"}, "result": [0, 5]}],
           "state": {"vectors": [{"clients": [{"module": "OSPREY", "indicated": 1}, {"module": "TALLOW", "packetFilter": 1}]}],
                     "registry": {"started": true, "slots": [{"name": "KESTREL", "binderCount": 2}]},
                     "modules": [{}, {"boundTo": "VECTOR#0", "installed": true}]}})",
       15},
      // OSPREY's filter is 0 after step 4, and 4 only after step 5.
      {"the state after the step", 4,
       R"({"state": {"vectors": [{"clients": [{"module": "OSPREY", "packetFilter": 0}, {"module": "TALLOW", "packetFilter": 1}]}]}})", 4},
      {"a request the program sends", 3, R"({"calls": [{"from": "TALLOW", "to": "QUILLOR$", "entry": "ManagerRequest", "args": {"opcode": 3, "pointer2": null}}]})", 1},
  };
  // Each value given is a fact, a list element's `module` too.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FactsChecked got = Check(SharedAdapter(c.step, c.expect));
    // A non-fatal failure per fact, so that a broken case shows all its facts in the report's
    // wording and the count is still compared.
    for (const FactFailure& f : got.failed) ADD_FAILURE() << bench::FormatFact("s.json", f);
    EXPECT_EQ(got.checked, c.checked);
  }
}

TEST(Facts, ThatDoNotHoldSayWhatWasExpectedAndWhatCame) {
  struct Case {
    const char* name;
    std::size_t step;
    std::string expect;
    // The path of the fact, then both sides as text. In the path a list element stands under its
    // module's name if the expectation gives one, else under its index: `clients[OSPREY]`, but
    // `vectors[0]`.
    std::string fact, expected, came;
  };
  // Each expectation fails in one place, whatever else in it holds. Out of order, OSPREY's call is
  // found as call 3, so the search for TALLOW's starts after it and finds nothing, though TALLOW
  // was call 2. With other arguments, the request that reaches KESTREL carries param1 5, the
  // filters 1 of TALLOW and 4 of OSPREY together, and not the 4 that OSPREY asked for.
  const std::vector<Case> cases = {
      {"a status", 5, R"({"status": [2, 3]})", "expect.status",
       "any of 0x0002 RequestQueued, 0x0003 FrameNotRecognized", "0x0000 Success"},
      {"a step count asked for", 5, R"({"steps": 1})", "expect.steps", "1", "58"},
      {"the MAC's indicate byte", 6, R"({"macIndicate": 0})", "expect.macIndicate", "0x00", "0xFF"},
      {"calls out of order", 6,
       R"({"calls": [{"to": "OSPREY", "entry": "ReceiveLookahead"}, {"to": "TALLOW", "entry": "ReceiveLookahead"}]})",
       "expect.calls[1]", "TALLOW ReceiveLookahead() after call 3",
       "no call to TALLOW ReceiveLookahead after call 3 (the step made 3 calls)"},
      {"a call with other arguments", 5, R"({"calls": [{"to": "KESTREL", "entry": "Request", "args": {"param1": 4}}]})",
       "expect.calls[0]", "KESTREL Request(param1 0x0004)",
       "call 2 VECTOR#0 -> KESTREL Request(protocolId 0x0003, requestHandle 0x0000, param1 0x0005, param2 null, "
       "opcode 0x0007, targetDS 0x0098) = 0x0000 Success"},
      {"a call with another result", 6, R"({"calls": [{"to": "TALLOW", "entry": "ReceiveLookahead", "result": {"bitsClear": 1}}]})",
       "expect.calls[0]", "TALLOW ReceiveLookahead() = bits 0x0001 clear",
       "call 2 VECTOR#0 -> TALLOW ReceiveLookahead(macId 0x0001, frameSize 0x003C, bytesAvailable 0x0020, "
       "buffer 0098:0165, indicate 0070:1FE8, targetDS 0x00A8) = 0x0003 FrameNotRecognized"},
      {"a number of the state", 5, R"({"state": {"vectors": [{"clients": [{"module": "OSPREY", "packetFilter": 5}]}]}})",
       "expect.state.vectors[0].clients[OSPREY].packetFilter", "0x0005", "0x0004"},
      {"a truth of the state", 5, R"({"state": {"registry": {"started": false}}})", "expect.state.registry.started",
       "false", "true"},
      {"a name of the state", 5, R"({"state": {"modules": [{}, {"module": "TALLOW", "boundTo": "KESTREL"}]}})",
       "expect.state.modules[TALLOW].boundTo", "\"KESTREL\"", "VECTOR#0"},
      {"an element beyond the list", 6, R"({"state": {"vectors": [{}, {"clientCount": 1}]}})",
       "expect.state.vectors[1]", "an element at 1", "a list of 1"},
      {"an element of a module the list has not", 6, R"({"state": {"vectors": [{"clients": [{"module": "KESTREL"}]}]}})",
       "expect.state.vectors[0].clients[KESTREL]", "an element of KESTREL", "a list of 2 (TALLOW, OSPREY)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FactsChecked got = Check(SharedAdapter(c.step, c.expect));
    // Fatal, since front() below needs an element; a second failure would mean that one wrong
    // value was reported twice.
    ASSERT_EQ(got.failed.size(), 1u);
    const FactFailure& f = got.failed.front();
    EXPECT_EQ(f.step, c.step);
    EXPECT_EQ(f.line, c.step + 5);
    EXPECT_EQ(f.fact, c.fact);
    EXPECT_EQ(f.expected, c.expected);
    EXPECT_EQ(f.came, c.came);
    // "s.json" is merely the label put before the line, no file of that name is read. For step 6
    // the text starts with `s.json:11: steps[6]: `.
    EXPECT_EQ(bench::FormatFact("s.json", f), "s.json:" + std::to_string(c.step + 5) + ": steps[" +
                                                  std::to_string(c.step) + "]: " + c.fact + ": expected " +
                                                  c.expected + ", came " + c.came);
  }
}

// The calls of an interrupt step are those of its handling, inside the step it arrives in.
TEST(Facts, OfAnInterruptAreTheCallsOfItsHandling) {
  std::string text = testing::ReadHostFile(testing::ScenarioFile("interrupt-in-indication-off"));
  const std::string at = R"("during": 7, "beforeStep": 10)";
  // The member is searched for as literal text, spacing included. If the shipped scenario is
  // reworded the test stops here, before replace() would throw on a position of npos.
  ASSERT_NE(text.find(at), std::string::npos);
  // The matched text is put back with `expect` after it, so the interrupt step keeps its place and
  // timing and gains nothing but the facts.
  text.replace(text.find(at), at.size(),
               at + R"(, "expect": {"macIndicate": 0, "calls": [{"to": "KESTREL", "entry": "Interrupt"},
                   {"to": "OSPREY", "entry": "ReceiveLookahead"}, {"from": "TALLOW", "to": "VECTOR#0", "entry": "IndicationOff"}]})");
  const FactsChecked got = Check(text);
  ASSERT_EQ(got.failed.size(), 1u);
  EXPECT_EQ(got.failed[0].fact, "expect.calls[2]");  // TALLOW's IndicationOff is the step's, not the interrupt's
  // One for macIndicate and three for the calls: a fact that failed is counted as checked too.
  EXPECT_EQ(got.checked, 4u);
}

}  // namespace
}  // namespace quillor
