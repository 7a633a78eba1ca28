// Expected runs: the lines each step and module of a scenario comes from, found in its text;
// a run that gives the same results, trace and state every time, whatever the machine's
// fresh memory holds; the file of an expected run, written and read back; and the
// differences of a changed run, each named by its step, call and field.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "judge/expect.h"
#include "scenario/json_lines.h"
#include "scenario/scenario.h"
#include "support/played_scenarios.h"

namespace quillor {
namespace {

using bench::Difference;
using bench::Scenario;
using nlohmann::json;

const std::vector<std::string> kShipped = {"shared-adapter", "three-levels", "bind-failure",
                                           "equal-flags", "interrupt-in-indication-off",
                                           "no-module-registered", "refused-filter-bit",
                                           "indication-off-in-lookahead"};

// ---- the lines of the elements -------------------------------------------------------------

std::vector<std::size_t> LinesOf(std::string_view text, const std::string& member) {
  const auto lines = bench::ListElementLines(text);
  const auto it = lines.find(member);
  return it == lines.end() ? std::vector<std::size_t>{} : it->second;
}

TEST(ElementLines, AreFoundWhereverTheTextPutsThem) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::size_t> steps, modules;
  };
  const std::vector<Case> cases = {
      {"one element a line",
       "{\n \"modules\": [\n  {\"name\": \"A\"},\n  {\"name\": \"B\"}\n ],\n \"steps\": [\n"
       "  {\"register\": \"A\"},\n\n  {\"register\": \"B\"}\n ]\n}",
       {7, 9}, {3, 4}},
      {"all on one line", R"({"steps":[{"a":1},{"b":2}],"modules":[]})", {1, 1}, {}},
      {"strings that hold brackets, quotes and escapes",
       "{\"description\": \"\\\"steps\\\": [ {\\\\\",\n \"steps\": [{\"note\": \"] } [ { , \\\" \\\\\"},\n"
       "  {\"note\": \"\\\\\"}, \n  {}]}",
       {2, 3, 4}, {}},
      {"values nested in a step",
       "{\"steps\": [\n  {\"interrupt\": {\n    \"receiveLookahead\": \"K\"}, \"during\": [1, [2, {}]]},\n"
       "  {\"register\": \"K\"}\n]}",
       {2, 4}, {}},
      {"CR LF and a lone CR end lines", "{\r\n\"steps\": [\r\n{},\r{}\r\n,\n{}]}", {3, 4, 6}, {}},
      {"a key written with an escape", "{\"st\\u0065ps\": [\n{},\n{}]}", {2, 3}, {}},
      {"a byte-order mark before the document", "\xEF\xBB\xBF{\n\"steps\": [\n{}]}", {3}, {}},
      {"a list of that name deeper down is not the member",
       "{\"modules\": [{\"steps\": [1,\n 2]}],\n\"steps\": [\n{}]}", {4}, {1}},
      {"scalars and an empty list", "{\"steps\": [ ], \"modules\": [1,\n 2.5e3,\n true, null, \"x\"]}",
       {}, {1, 2, 3, 3, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LinesOf(c.text, "steps"), c.steps);
    EXPECT_EQ(LinesOf(c.text, "modules"), c.modules);
    // As many elements as the parser reads.
    const json doc = json::parse(c.text);
    EXPECT_EQ(doc["steps"].is_array() ? doc["steps"].size() : 0, c.steps.size());
  }
}

// What the pass refuses, the same in a scenario and in an expected run, before any of their
// own checks: a member given twice anywhere (the values would keep one of the two without a
// word), and a document nested deeper than the limit, whatever its depth (the values are
// built and walked by recursion). Each is named by its place and its line.
TEST(DocumentShape, IsRefusedWithItsPlaceAndLineInScenariosAndExpectedRuns) {
  const std::size_t limit = bench::kMaxJsonDepth;
  auto nested = [](std::size_t lists) { return std::string(lists, '[') + std::string(lists, ']'); };
  auto path = [](const char* step, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += step;
    return out;
  };
  auto indexes = [&](std::size_t n) { return path("[0]", n); };
  auto members = [&](std::size_t n) { return path(".a", n); };
  std::string objects;  // 100000 objects, one inside the other
  for (int i = 0; i < 100000; ++i) objects += "{\"a\": ";
  objects += "1" + std::string(100000, '}');
  struct Case {
    const char* name;
    std::string text;
    std::string place;
    std::string message;  // how it begins
    std::size_t line;
  };
  const std::vector<Case> cases = {
      {"an action given twice in a step",
       "{\"modules\": [], \"steps\": [{}, {}, {},\n  {\"register\": \"A\",\n   \"register\": \"B\"}]}",
       "steps[3]", "\"register\" given twice (lines 2 and 3)", 3},
      {"two lists of steps", "{\"steps\": [],\n \"modules\": [],\n \"steps\": [{}]}", "",
       "\"steps\" given twice (lines 1 and 3)", 3},
      {"a key given once as written and once with an escape", "{\"st\\u0065ps\": [], \"steps\": []}", "",
       "\"steps\" given twice", 1},
      {"an answer given twice deep in a module",
       "{\"modules\": [{\"name\": \"K\"},\n {\"name\": \"T\", \"answers\": {\"Bind\": [1], \"Bind\": 2}}]}",
       "modules[1].answers", "\"Bind\" given twice (lines 2 and 2)", 2},
      {"a result given twice in an expected run",
       "{\"results\": [{\"step\": 0,\n \"status\": 0, \"status\": 1}], \"trace\": [], \"state\": {}}",
       "results[0]", "\"status\" given twice", 2},
      {"one list beyond the limit", "{\"description\":\n " + nested(limit) + "}",
       "description" + indexes(limit - 1), "nested deeper than 64 lists and objects (line 2)", 2},
      {"a hundred thousand lists in a step", "{\"modules\": [], \"steps\": [\n" + nested(100000) + "]}",
       "steps" + indexes(limit - 1), "nested deeper than 64", 2},
      {"a hundred thousand objects in the state", "{\"results\": [], \"trace\": [], \"state\": " + objects + "}",
       "state" + members(limit - 1), "nested deeper than 64", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      (void)bench::ParseScenario(c.text);
      ADD_FAILURE() << "scenario accepted";
    } catch (const bench::ScenarioError& e) {
      EXPECT_EQ(e.place, c.place);
      EXPECT_EQ(e.message.rfind(c.message, 0), 0u) << e.what();
      EXPECT_EQ(e.line, c.line);
    }
    try {
      (void)bench::ParseExpectedRun(c.text);
      ADD_FAILURE() << "expected run accepted";
    } catch (const bench::ExpectedError& e) {
      EXPECT_EQ(e.place, c.place);
      EXPECT_EQ(e.message.rfind(c.message, 0), 0u) << e.what();
      EXPECT_EQ(e.line, c.line);
    }
  }
}

// A document nested exactly as deep as the limit is taken: an expected run whose state holds
// it reads back, a scenario is refused for its field's type, not for its depth.
TEST(DocumentShape, NestedToTheLimitIsTaken) {
  const std::size_t below = bench::kMaxJsonDepth - 2;  // the document's object and the member's
  const std::string lists = std::string(below, '[') + std::string(below, ']');
  const json run = bench::ParseExpectedRun(R"({"results": [], "trace": [], "state": {"deep": )" + lists + "}}");
  EXPECT_EQ(run["state"]["deep"].dump(), lists);
  try {
    (void)bench::ParseScenario(R"({"modules": [], "steps": [], "description": [)" + lists + "]}");
    ADD_FAILURE() << "accepted";
  } catch (const bench::ScenarioError& e) {
    EXPECT_EQ(e.place, "description");
    EXPECT_EQ(e.message.rfind("must be a string", 0), 0u) << e.what();
  }
}

// Random documents: elements of any kind laid out with any blanks and line ends between
// their tokens; each element is found on the line it begins on.
TEST(ElementLines, AgreeWithTheLayoutOfGeneratedDocuments) {
  std::mt19937 rng(20240517);
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  const std::vector<std::string> blanks = {"", " ", "\n", "\r\n", "\t", "\r", "  \n  "};
  const std::vector<std::string> strings = {R"("")", R"("x")", R"("] }")", R"("[{")", R"("\"")",
                                            R"("\\")", R"("a\\\"b")", R"("\u005D")", R"(",")"};
  std::function<std::string(int)> value = [&](int depth) -> std::string {
    const std::size_t kind = depth > 2 ? pick(3) : pick(5);
    if (kind == 0) return strings[pick(strings.size())];
    if (kind == 1) return std::vector<std::string>{"0", "-12", "3.5e2", "true", "false", "null"}[pick(6)];
    if (kind == 2) return strings[pick(strings.size())];
    const bool list = kind == 3;
    std::string out = list ? "[" : "{";
    const std::size_t n = pick(4);
    for (std::size_t i = 0; i < n; ++i) {
      out += (i ? "," : "") + blanks[pick(blanks.size())];
      if (!list) out += "\"k" + std::to_string(i) + "\"" + blanks[pick(blanks.size())] + ":" + blanks[pick(blanks.size())];
      out += value(depth + 1) + blanks[pick(blanks.size())];
    }
    return out + (list ? "]" : "}");
  };
  auto lineAt = [](const std::string& prefix) {
    std::size_t line = 1;
    for (std::size_t i = 0; i < prefix.size(); ++i)
      if (prefix[i] == '\n' || (prefix[i] == '\r' && (i + 1 >= prefix.size() || prefix[i + 1] != '\n'))) ++line;
    return line;
  };
  for (int round = 0; round < 300; ++round) {
    std::string text = "{" + blanks[pick(blanks.size())] + "\"description\":" + value(1) + "," +
                       blanks[pick(blanks.size())] + "\"steps\"" + blanks[pick(blanks.size())] + ":[";
    std::vector<std::size_t> lines;
    const std::size_t n = pick(8);
    for (std::size_t i = 0; i < n; ++i) {
      text += (i ? "," : "") + blanks[pick(blanks.size())];
      lines.push_back(lineAt(text));
      text += value(1) + blanks[pick(blanks.size())];
    }
    text += "]" + blanks[pick(blanks.size())] + "}";
    ASSERT_TRUE(json::accept(text)) << text;
    EXPECT_EQ(LinesOf(text, "steps"), lines) << text;
  }
}

TEST(ScenarioLines, NameTheLineOfEachShippedStepAndModule) {
  for (const std::string& name : kShipped) {
    SCOPED_TRACE(name);
    const std::string text = testing::ReadHostFile(testing::ScenarioFile(name));
    std::vector<std::string> lines(1);
    for (std::size_t at = 0; at <= text.size();) {
      const std::size_t nl = std::min(text.find('\n', at), text.size());
      lines.push_back(text.substr(at, nl - at));
      at = nl + 1;
    }
    const Scenario s = bench::ParseScenario(text);
    for (std::size_t i = 0; i < s.steps.size(); ++i) {
      ASSERT_GT(s.steps[i].line, 0u);
      ASSERT_LT(s.steps[i].line, lines.size());
      EXPECT_NE(lines[s.steps[i].line].find(std::string("{\"") + bench::ActionKey(s.steps[i].action) + "\""),
                std::string::npos)
          << "steps[" << i << "] on line " << s.steps[i].line;
      if (i > 0) {
        EXPECT_GT(s.steps[i].line, s.steps[i - 1].line);
      }
    }
    for (const bench::ScenarioModule& m : s.modules)
      EXPECT_NE(lines.at(m.line).find("\"" + m.Key() + "\""), std::string::npos) << m.Key();
  }
}

// ---- the same run every time ---------------------------------------------------------------

// Played twice, and on machines whose fresh memory holds other patterns, every shipped
// scenario gives the same results, trace and state: nothing in them comes from bytes nobody
// wrote or from the host.
TEST(ExpectedRun, IsTheSameOnEveryRunAndForEveryFillOfFreshMemory) {
  for (const std::string& name : kShipped) {
    SCOPED_TRACE(name);
    const Scenario s = testing::ShippedScenario(name);
    const json base = bench::ExpectedRun(s, testing::PlayOnExample(s));
    EXPECT_EQ(bench::ExpectedRun(s, testing::PlayOnExample(s)), base);
    for (const uint32_t seed : {1u, 0xDEADBEEFu, 0x00C0FFEEu}) {
      const json other = bench::ExpectedRun(s, testing::PlayOnExample(s, {}, seed));
      EXPECT_EQ(other, base) << "fill seed " << seed;
      EXPECT_TRUE(bench::CompareRuns(s, base, other).empty());
    }
  }
}

TEST(ExpectedRun, IsTheShippedFileOfEachScenario) {
  for (const std::string& name : kShipped) {
    SCOPED_TRACE(name);
    const Scenario s = testing::ShippedScenario(name);
    const json run = bench::ExpectedRun(s, testing::PlayOnExample(s));
    const std::string kept = testing::ReadHostFile(
        testing::ScenarioFile(name).replace_extension(".expected.json"));
    EXPECT_EQ(bench::ExpectedRunText(run), kept);
  }
}

TEST(ExpectedRunText, HasALinePerResultAndCallAndReadsBack) {
  const Scenario s = testing::ShippedScenario("shared-adapter");
  const json run = bench::ExpectedRun(s, testing::PlayOnExample(s));
  const std::string text = bench::ExpectedRunText(run);
  EXPECT_EQ(bench::ParseExpectedRun(text), run);
  ASSERT_TRUE(text.ends_with("}\n"));
  for (const char* list : {"results", "trace"})
    for (const json& e : run[list]) EXPECT_NE(text.find("\n    " + e.dump() + ""), std::string::npos);
  EXPECT_EQ(text.rfind("{\n  \"results\": [\n    {", 0), 0u);
}

TEST(ParseExpectedRun, RefusesWhatIsNoExpectedRun) {
  struct Case {
    const char* name;
    const char* text;
    const char* place;
    const char* says;
  };
  const std::vector<Case> cases = {
      {"no JSON", "{\"results\": [", "", "not a JSON document"},
      {"no object", "[]", "", "must be an object"},
      {"an unknown field", R"({"results": [], "trace": [], "state": {}, "boot": {}})", "boot", "unknown field"},
      {"results missing", R"({"trace": [], "state": {}})", "results", "is missing"},
      {"trace no list", R"({"results": [], "trace": {}, "state": {}})", "trace", "must be a list"},
      {"a result without its step", R"({"results": [{"step": 0}, {"action": "register"}], "trace": [], "state": {}})",
       "results[1]", "must be an object with its step"},
      {"a call whose step is no number", R"({"results": [], "trace": [{"step": "1"}], "state": {}})",
       "trace[0]", "with its step"},
      {"state missing", R"({"results": [], "trace": []})", "state", "is missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // As values, and as the file is read element by element for --expect: the same refusal.
    for (const bool elements : {false, true}) {
      try {
        if (elements) {
          (void)bench::ExpectedFile::Parse(c.text);
        } else {
          (void)bench::ParseExpectedRun(c.text);
        }
        ADD_FAILURE() << "accepted";
      } catch (const bench::ExpectedError& e) {
        EXPECT_EQ(e.place, c.place);
        EXPECT_NE(e.message.find(c.says), std::string::npos) << e.message;
      }
    }
  }
}

// ---- the differences -----------------------------------------------------------------------

class Differences : public ::testing::Test {
 protected:
  void SetUp() override {
    text_ = testing::ReadHostFile(testing::ScenarioFile("shared-adapter"));
    const Scenario s = bench::ParseScenario(text_);
    expected_ = bench::ExpectedRun(s, testing::PlayOnExample(s));
  }
  // The shared-adapter scenario with one text replaced, played and compared with its run.
  std::vector<Difference> Edited(const std::string& from, const std::string& to) {
    std::string text = text_;
    const std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    const Scenario s = bench::ParseScenario(text);
    const bench::Played p = testing::PlayOnExample(s);
    const std::vector<Difference> fromValues = bench::CompareRuns(s, expected_, bench::ExpectedRun(s, p));
    // The run compared as it was played, a step at a time, finds the same differences, and
    // its text is the same as that of its values.
    json a = json::array(), b = json::array();
    for (const Difference& d : fromValues) a.push_back(bench::DifferenceJson(d));
    for (const Difference& d : bench::CompareRuns(s, expected_, p)) b.push_back(bench::DifferenceJson(d));
    EXPECT_EQ(b, a);
    // And so does the expected run read as its file gives it, element by element.
    json c = json::array();
    for (const Difference& d : bench::CompareRuns(s, bench::ExpectedFile::Parse(bench::ExpectedRunText(expected_)), p))
      c.push_back(bench::DifferenceJson(d));
    EXPECT_EQ(c, a);
    EXPECT_EQ(bench::ExpectedRunText(s, p), bench::ExpectedRunText(bench::ExpectedRun(s, p)));
    return fromValues;
  }
  static std::vector<std::string> Lines(const std::vector<Difference>& ds) {
    std::vector<std::string> out;
    for (const Difference& d : ds) out.push_back(bench::FormatDifference("s.json", d));
    return out;
  }
  std::string text_;
  json expected_;
};

TEST_F(Differences, NoneForTheSameRun) { EXPECT_TRUE(Edited("\"steps\"", "\"steps\"").empty()); }

TEST_F(Differences, AChangedAnswerIsNamedByStepCallAndField) {
  const auto ds = Edited(R"("ReceiveLookahead": 3, "ReceiveChain": 3)", R"("ReceiveLookahead": 0, "ReceiveChain": 3)");
  ASSERT_FALSE(ds.empty());
  for (const Difference& d : ds) EXPECT_GE(d.step.value_or(99), 6u) << d.text;  // nothing before the frame
  const auto lines = Lines(ds);
  const auto has = [&](const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  };
  EXPECT_TRUE(has("s.json:16: steps[6] receiveLookahead KESTREL, call 2 VECTOR#0 -> TALLOW ReceiveLookahead: "
                  "result was 0x0003 FrameNotRecognized, now 0x0000 Success"))
      << ::testing::PrintToString(lines);
  // TALLOW takes the frame: OSPREY is not offered it, one call fewer, and no other call of
  // the step is taken for changed.
  std::size_t gone = 0;
  for (const Difference& d : ds) {
    if (d.step != 6u || !d.call) continue;
    if (d.kind == Difference::Kind::Gone) {
      ++gone;
      EXPECT_EQ(d.call, 3u);
      EXPECT_NE(d.place.find("VECTOR#0 -> OSPREY ReceiveLookahead"), std::string::npos);
      EXPECT_NE(d.text.find("expected, but not made: ("), std::string::npos);
      EXPECT_FALSE(d.now.has_value());
    } else {
      EXPECT_EQ(d.call, 2u) << d.text;
    }
  }
  EXPECT_EQ(gone, 1u);
}

TEST_F(Differences, AChangedArgumentShowsInItsCallAndInTheState) {
  const auto ds = Edited(R"("param1": 4, "handle": 2)", R"("param1": 5, "handle": 2)");
  ASSERT_EQ(ds.size(), 2u) << ::testing::PrintToString(Lines(ds));
  EXPECT_EQ(ds[0].kind, Difference::Kind::Changed);
  EXPECT_EQ(ds[0].step, 5u);
  EXPECT_EQ(ds[0].line, 15u);
  EXPECT_EQ(ds[0].call, 1u);
  EXPECT_EQ(ds[0].field, "args.param1");
  EXPECT_EQ(ds[0].was, json(4));
  EXPECT_EQ(ds[0].now, json(5));
  EXPECT_EQ(Lines(ds)[0], "s.json:15: steps[5] request OSPREY, call 1 OSPREY -> VECTOR#0 Request SetPacketFilter: "
                          "args.param1 was 0x0004, now 0x0005");
  // The MAC gets the OR of both filters, 5 either way; the vector keeps OSPREY's own.
  EXPECT_EQ(Lines(ds)[1], "s.json: state.vectors[0].clients[1] OSPREY: packetFilter was 0x0004, now 0x0005");
  EXPECT_FALSE(ds[1].step.has_value());
}

TEST_F(Differences, AStepMoreOrFewerIsOneDifferenceWithItsCalls) {
  {
    const auto ds = Edited(R"({"receiveChain": "KESTREL", "handle": 9})",
                           "{\"receiveChain\": \"KESTREL\", \"handle\": 9},\n    {\"indicationComplete\": \"KESTREL\"}");
    ASSERT_GE(ds.size(), 4u);
    EXPECT_EQ(ds[0].kind, Difference::Kind::New);
    EXPECT_EQ(ds[0].step, 9u);
    EXPECT_EQ(ds[0].line, 19u);
    EXPECT_EQ(Lines(ds)[0], "s.json:19: steps[9] indicationComplete KESTREL: in the run, but not expected (status 0x0000 Success)");
    for (std::size_t i = 1; i <= 3; ++i) {
      EXPECT_EQ(ds[i].kind, Difference::Kind::New);
      EXPECT_EQ(ds[i].call, i);
    }
    for (const Difference& d : ds) EXPECT_TRUE(!d.step || d.step == 9u) << d.text;
  }
  {
    const auto ds = Edited(",\n    {\"receiveChain\": \"KESTREL\", \"handle\": 9}", "");
    ASSERT_GE(ds.size(), 2u);
    EXPECT_EQ(ds[0].kind, Difference::Kind::Gone);
    EXPECT_EQ(ds[0].line, 0u);  // the scenario has no such step any more
    EXPECT_EQ(Lines(ds)[0], "s.json: steps[8] receiveChain KESTREL: expected, but not in the run (its status was 0x0000 Success)");
    for (const Difference& d : ds) EXPECT_TRUE(!d.step || d.step == 8u) << d.text;
  }
}

// Steps are paired by what they are, not by their number: a step more or less in the middle
// is that step with its calls, and the steps after it, moved by one, compare as the same; a
// step changed in place is paired with what stood there.
TEST_F(Differences, StepsArePairedByWhatTheyAreWhereverOneComesOrGoes) {
  const std::string bind = R"({"bindAndStart": "OSPREY"},)";
  {
    const auto ds = Edited(bind, bind + "\n    {\"getManagerInfo\": \"OSPREY\"},");
    ASSERT_EQ(ds.size(), 2u) << ::testing::PrintToString(Lines(ds));
    EXPECT_EQ(Lines(ds)[0], "s.json:14: steps[4] getManagerInfo OSPREY: in the run, but not expected (status 0x0000 Success)");
    EXPECT_EQ(ds[1].kind, Difference::Kind::New);
    EXPECT_EQ(ds[1].call, 1u);
  }
  {
    const auto ds = Edited(R"({"request": "TALLOW", "opcode": 7, "param1": 1, "handle": 1, "note": "SetPacketFilter: directed frames"},)", "");
    ASSERT_FALSE(ds.empty());
    EXPECT_EQ(ds[0].kind, Difference::Kind::Gone);
    EXPECT_EQ(ds[0].step, 4u);
    EXPECT_EQ(ds[0].line, 0u);
    // Without TALLOW's filter the frame reaches only OSPREY: the later steps differ in what
    // they did, never in their numbers.
    for (const Difference& d : ds) EXPECT_NE(d.field, "step") << d.text;
  }
  {
    const auto ds = Edited(R"({"indicationComplete": "KESTREL"})", R"({"status": "KESTREL", "opcode": 1})");
    ASSERT_FALSE(ds.empty());
    EXPECT_EQ(ds[0].kind, Difference::Kind::Changed);
    EXPECT_EQ(ds[0].step, 7u);
    EXPECT_EQ(ds[0].field, "action");
  }
}

// One step removed from a long run is one difference with its calls, however long the run:
// the steps before and after it are paired with their like (an earlier pairing went step by
// step above four million pairs of steps, which put 16469 differences beside the one).
TEST(LongRunDifferences, OneRemovedStepIsOneDifferenceWithItsCalls) {
  for (const std::size_t steps : {std::size_t{1999}, std::size_t{2001}, std::size_t{4001}}) {
    SCOPED_TRACE(steps);
    const std::size_t removed = steps / 2 + 1;  // one of TALLOW's transmits
    const Scenario full = bench::ParseScenario(testing::LongScenarioText(steps, false));
    const Scenario cut = bench::ParseScenario(testing::LongScenarioText(steps, false, removed));
    ASSERT_EQ(cut.steps.size() + 1, full.steps.size());
    const json expected = bench::ExpectedRun(full, testing::PlayOnExample(full));
    const std::vector<Difference> ds =
        bench::CompareRuns(cut, expected, bench::ExpectedRun(cut, testing::PlayOnExample(cut)));
    std::size_t calls = 0;
    for (const json& c : expected["trace"]) calls += c["step"] == removed ? 1 : 0;
    ASSERT_GT(calls, 0u);
    ASSERT_EQ(ds.size(), 1 + calls);
    EXPECT_EQ(ds[0].kind, Difference::Kind::Gone);
    EXPECT_EQ(ds[0].step, removed);
    EXPECT_FALSE(ds[0].call.has_value());
    for (std::size_t i = 1; i < ds.size(); ++i) {
      EXPECT_EQ(ds[i].kind, Difference::Kind::Gone);
      EXPECT_EQ(ds[i].step, removed);
      EXPECT_EQ(ds[i].call, i);
    }
  }
}

// The pairing is as long as the longest run in common (found here by the table of all prefix
// pairs), in the order of both lists, on random lists of every kind of likeness; on long
// lists that differ throughout it still pairs in order and ends.
TEST(CommonRun, IsTheLongestRunInCommonInOrder) {
  std::mt19937 rng(7);
  auto random = [&](std::size_t n, uint32_t kinds) {
    std::vector<uint32_t> out(n);
    for (uint32_t& v : out) v = static_cast<uint32_t>(rng() % kinds);
    return out;
  };
  auto check = [](const std::vector<uint32_t>& a, const std::vector<uint32_t>& b) {
    const auto partner = bench::CommonRun(a, b);
    EXPECT_EQ(partner.size(), a.size());
    std::size_t pairs = 0;
    std::optional<std::size_t> last;
    for (std::size_t i = 0; i < partner.size(); ++i) {
      if (!partner[i]) continue;
      ++pairs;
      EXPECT_LT(*partner[i], b.size());
      if (*partner[i] >= b.size()) return pairs;
      EXPECT_EQ(a[i], b[*partner[i]]);
      if (last) {
        EXPECT_GT(*partner[i], *last);
      }
      last = partner[i];
    }
    return pairs;
  };
  for (int round = 0; round < 400; ++round) {
    const std::vector<uint32_t> a = random(rng() % 40, 1 + rng() % 4);
    std::vector<uint32_t> b = rng() % 2 ? random(rng() % 40, 1 + rng() % 4) : a;
    if (!b.empty() && rng() % 2) b.erase(b.begin() + static_cast<std::ptrdiff_t>(rng() % b.size()));
    std::vector<std::vector<std::size_t>> lcs(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    for (std::size_t i = a.size(); i-- > 0;)
      for (std::size_t j = b.size(); j-- > 0;)
        lcs[i][j] = a[i] == b[j] ? lcs[i + 1][j + 1] + 1 : std::max(lcs[i + 1][j], lcs[i][j + 1]);
    EXPECT_EQ(check(a, b), lcs[0][0]) << ::testing::PrintToString(a) << " " << ::testing::PrintToString(b);
  }
  // Far more differences than are searched for exactly.
  const std::vector<uint32_t> a = random(10000, 50), b = random(10000, 50);
  EXPECT_GT(check(a, b), 0u);
}

TEST_F(Differences, AFieldGivenOnOneSideOnlyIsShownAsNone) {
  const json run = expected_;
  json changed = run;
  changed["results"][0].erase("moduleId");
  changed["results"][1]["error"] = "gone";
  const Scenario s = bench::ParseScenario(text_);
  const auto ds = bench::CompareRuns(s, run, changed);
  ASSERT_EQ(ds.size(), 2u);
  EXPECT_EQ(bench::FormatDifference("s.json", ds[0]), "s.json:10: steps[0] register KESTREL: moduleId was 1, now none");
  EXPECT_EQ(bench::FormatDifference("s.json", ds[1]), "s.json:11: steps[1] register TALLOW: error was none, now \"gone\"");
  EXPECT_FALSE(ds[0].now.has_value());
  const json j = bench::DifferenceJson(ds[0]);
  EXPECT_EQ(j["kind"], "changed");
  EXPECT_EQ(j["field"], "moduleId");
  EXPECT_EQ(j["was"], 1);
  EXPECT_FALSE(j.contains("now"));
}

}  // namespace
}  // namespace quillor
