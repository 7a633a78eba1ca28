// The scenario engine: the shipped scenarios played against their expected results and
// state, malformed scenarios refused with the place named before anything runs, the
// binding graph of a shipped scenario as text, the invariants of a sweep and the faults
// they catch.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "judge/fact_check.h"
#include "judge/sweep.h"
#include "play/play.h"
#include "play/run_json.h"
#include "scenario/scenario.h"
#include "show/graph.h"
#include "support/played_scenarios.h"

namespace quillor {
namespace {

using bench::Party;
using bench::Played;
using bench::Scenario;
using bench::TracedCall;
using testing::PlayOnExample;
using testing::ShippedScenario;

// Statuses are compared as raw 16-bit words, the form in which a step's result holds them. Values
// that just one case of the table needs, such as 0x31 in bind-failure and 0x14 in equal-flags, are
// written there as numbers.
constexpr uint16_t kSuccess = 0, kQueued = 2, kNotRecognized = 3, kNotSupported = 9,
                   kAlreadyStarted = 0x20, kNoBinding = 0x29, kGeneralFailure = 0xFF;

// The traced calls of one step, as "FROM -> TO EntryKind" lines, hand-overs marked.
std::vector<std::string> CallsOf(const Played& p, std::size_t step) {
  // The lines keep the order of the trace, so comparing the vector with an expected list checks
  // the order of the calls as well as the calls themselves. A step that made no call gives an
  // empty vector.
  std::vector<std::string> out;
  for (const TracedCall& c : p.trace)
    if (c.step == step)
      out.push_back(p.Name(c.from) + " -> " + p.Name(c.to) + " " + c.entry +
                    (c.opcodeName ? " " + *c.opcodeName : "") + (c.handOver ? " (handed over)" : ""));
  return out;
}

// Names the clients in the order in which the vector keeps them, which the checks below compare
// too. The argument is an index into the state's vectors; at() throws on one that is too large, so
// a missing vector fails the test instead of being read past the end.
std::vector<std::string> ClientNames(const Played& p, std::size_t vector) {
  std::vector<std::string> out;
  for (const bench::ClientView& c : p.state.vectors.at(vector).clients)
    out.push_back(c.module ? p.moduleNames.at(*c.module) : "?");
  return out;
}

// ---- the shipped scenarios -----------------------------------------------------------------

struct ShippedCase {
  // The name serves twice: it finds the scenario to play and labels the failures of this case.
  const char* name;
  // Holds one entry for each step, interrupts included, so the index here is the step's index in
  // the scenario. A step that must have no status would be written as an empty optional, which
  // differs from kSuccess.
  std::vector<std::optional<uint16_t>> statuses;  // each step's status
  // Runs after the checks that all cases share. An ASSERT that fails inside it leaves this
  // function alone: the test goes on to the next case.
  std::function<void(const Played&)> check;
};

// The numbers used in the checks are indices counted from 0: results by step, modules by their
// place in the scenario's list, vectors and clients by their place in the state. Adding or moving
// a step in a shipped scenario therefore shifts the statuses as well as the indices in its check.
std::vector<ShippedCase> ShippedCases() {
  return {
      {"shared-adapter",
       {kSuccess, kSuccess, kSuccess, kSuccess, kSuccess, kSuccess, kSuccess, kSuccess, kSuccess},
       [](const Played& p) {
         // Asserted rather than expected, because the next line takes vectors[0] without a bounds
         // check.
         ASSERT_EQ(p.state.vectorCount, 1u);
         const bench::VectorView& v = p.state.vectors[0];
         EXPECT_EQ(ClientNames(p, 0), (std::vector<std::string>{"TALLOW", "OSPREY"}));
         // The two clients keep the filters they asked for, 1 and 4, each apart from the other.
         // The MAC gets them joined: 1 | 4 = 5, which is the param1 checked below.
         EXPECT_EQ(v.clients[0].packetFilter, 1);
         EXPECT_EQ(v.clients[1].packetFilter, 4);
         EXPECT_EQ(v.indicationOffCount, 0);
         // OSPREY's filter reaches the MAC merged with TALLOW's.
         const auto filter = std::find_if(p.trace.begin(), p.trace.end(), [&](const TracedCall& c) {
           // Takes the first call of step 5 that reaches module 0, which is KESTREL here. The call
           // from OSPREY to the vector goes to another party and so does not match.
           return c.step == 5 && c.to == Party{Party::Kind::Module, 0};
         });
         // Without a match the iterator is end() and must not be dereferenced, so the check stops
         // here.
         ASSERT_NE(filter, p.trace.end());
         EXPECT_EQ(filter->Word("param1"), 5);
         EXPECT_EQ(CallsOf(p, 6), (std::vector<std::string>{
                                      "KESTREL -> VECTOR#0 ReceiveLookahead",
                                      "VECTOR#0 -> TALLOW ReceiveLookahead",
                                      "VECTOR#0 -> OSPREY ReceiveLookahead"}));
         // No client turned indications off during this frame, and the byte is 0xFF. Compare the
         // 0x00 of the two scenarios further down in which a client did.
         EXPECT_EQ(p.results[6].macIndicate, 0xFF);
         // Both protocols count as binders of the one MAC, although a single vector stands between
         // them and it.
         EXPECT_EQ(p.state.slots.at(0).binderCount, 2);
       }},
      {"three-levels",
       {kSuccess, kSuccess, kSuccess, kSuccess, kSuccess, kSuccess, kQueued, kQueued, kQueued,
        kSuccess, kSuccess, kSuccess},
       [](const Played& p) {
         // HERON is bound to TALLOW and TALLOW to KESTREL, a chain in which each lower module has
         // one binder. No vector is made, and the calls go straight from module to module.
         EXPECT_EQ(p.state.vectorCount, 0u);
         EXPECT_EQ(p.state.highestLevel, 3);
         // Level 2 is told to bind before level 3, though HERON registered first.
         EXPECT_EQ(CallsOf(p, 3), (std::vector<std::string>{
                                      "KESTREL -> QUILLOR$ ManagerRequest BindAndStart",
                                      "QUILLOR$ -> TALLOW SystemRequest InitiateBind",
                                      "TALLOW -> KESTREL SystemRequest Bind",
                                      "QUILLOR$ -> HERON SystemRequest InitiateBind",
                                      "HERON -> TALLOW SystemRequest Bind"}));
         // The three modules stand in the list as HERON 0, TALLOW 1 and KESTREL 2, so the chain
         // reads 0 to 1 to 2. The third check looks at the last link from below: KESTREL is bound
         // by module 1.
         EXPECT_EQ(p.state.modules[0].boundTo, (Party{Party::Kind::Module, 1}));
         EXPECT_EQ(p.state.modules[1].boundTo, (Party{Party::Kind::Module, 2}));
         EXPECT_EQ(p.state.modules[2].boundBy, (Party{Party::Kind::Module, 1}));
         // word1 is what the caller got back, while mac is the index of the module in the
         // scenario's list. They differ here, 3 against 2, so a mix-up of the two would show.
         EXPECT_EQ(p.results[4].word1, 3);
         EXPECT_EQ(p.results[4].mac, 2u);
         // The next step still succeeds, as its entry in the table says, but brings back a null
         // pointer and a zero word. The status alone does not tell a found module from none.
         EXPECT_EQ(p.results[5].pointer1Null, true);
         EXPECT_EQ(p.results[5].word1, 0);
         // The request stops at TALLOW, which answers kQueued itself; nothing is passed on to
         // KESTREL within this step.
         EXPECT_EQ(CallsOf(p, 6), (std::vector<std::string>{"HERON -> TALLOW Request SetPacketFilter"}));
       }},
      {"bind-failure",
       {kSuccess, kSuccess, kSuccess, kSuccess, kSuccess, 0x31, kAlreadyStarted, kSuccess},
       [](const Played& p) {
         // EGRET registered, failed its initialization and is gone with its table.
         EXPECT_EQ(p.results[3].installed, false);
         EXPECT_EQ(p.results[3].moduleId, 4);
         // EGRET's slot is still counted after the module has gone: four slots, of which the last
         // has lost its table name and the one before it has kept its own. The size is asserted
         // first because slots[3] is not bounds-checked.
         ASSERT_EQ(p.state.slots.size(), 4u);
         EXPECT_FALSE(p.state.slots[3].tableName.has_value());
         EXPECT_TRUE(p.state.slots[2].tableName.has_value());
         // The first failure decides both names; TALLOW, whose list names EGRET, is never
         // told to bind.
         EXPECT_EQ(p.results[5].upperName, "HERON");
         EXPECT_EQ(p.results[5].lowerName, "MARLIN");
         EXPECT_EQ(CallsOf(p, 5), (std::vector<std::string>{
                                      "TALLOW -> QUILLOR$ ManagerRequest BindAndStart",
                                      "QUILLOR$ -> HERON SystemRequest InitiateBind",
                                      "HERON -> MARLIN SystemRequest Bind"}));
         // The second attempt answers kAlreadyStarted and leaves both names empty, so the names of
         // the failure at step 5 do not linger in a later result.
         EXPECT_EQ(p.results[6].upperName, "");
         EXPECT_EQ(p.results[6].lowerName, "");
         EXPECT_EQ(p.results[7].mac, 0u);
         // The failed binding at step 5 did not undo the start, which agrees with the
         // kAlreadyStarted of step 6.
         EXPECT_TRUE(p.state.started);
       }},
      {"equal-flags",
       {kSuccess, kSuccess, kSuccess, kSuccess, kSuccess, kSuccess, kGeneralFailure, kSuccess,
        kSuccess, kSuccess, kSuccess, kNotRecognized, kSuccess, 0x14, kSuccess},
       [](const Played& p) {
         // The clients are listed in the order in which they are offered a frame, as the expected
         // calls below show. PLOVER is not among them: its binding is the kGeneralFailure of step
         // 6.
         EXPECT_EQ(ClientNames(p, 0), (std::vector<std::string>{"TALLOW", "OSPREY", "HERON", "EGRET"}));
         // The failure names the module that wanted to bind as the upper one. The lower one is the
         // plain word VECTOR, without the number that the trace adds in VECTOR#0.
         EXPECT_EQ(p.results[6].upperName, "PLOVER");
         EXPECT_EQ(p.results[6].lowerName, "VECTOR");
         const std::vector<std::string> all = {
             "KESTREL -> VECTOR#0 ReceiveLookahead", "VECTOR#0 -> TALLOW ReceiveLookahead",
             "VECTOR#0 -> OSPREY ReceiveLookahead", "VECTOR#0 -> HERON ReceiveLookahead",
             "VECTOR#0 -> EGRET ReceiveLookahead"};
         // At step 11 no client takes the frame, so it is offered to all four and the step ends
         // with kNotRecognized. Step 12 shows the same calls, because the client that takes the
         // frame is the last one; the two steps differ in their statuses alone.
         EXPECT_EQ(CallsOf(p, 11), all);
         EXPECT_EQ(CallsOf(p, 12), all);  // EGRET's second answer takes the frame
         // Five calls are the one from KESTREL to the vector and one for each of the four clients.
         EXPECT_EQ(CallsOf(p, 13).size(), 5u);
         // After the last step no client may still be marked as indicated.
         for (const bench::ClientView& c : p.state.vectors[0].clients) EXPECT_EQ(c.indicated, 0);
       }},
      {"interrupt-in-indication-off",
       {kSuccess, kSuccess, kSuccess, kSuccess, kSuccess, kSuccess, kSuccess, kSuccess, kSuccess,
        kSuccess},
       [](const Played& p) {
         // Step 6 is the interrupt. Its result stands at its own index, while the calls it makes
         // are traced under step 7, the step in which it arrives.
         EXPECT_EQ(p.results[6].delivered, true);
         EXPECT_EQ(p.results[6].macIndicate, 0x00);  // OSPREY asked for indications off
         // The frame arrives inside the vector's IndicationOff, which then finds the count at
         // 1 and does not call the MAC; the last IndicationOn does.
         EXPECT_EQ(CallsOf(p, 7), (std::vector<std::string>{
                                      "TALLOW -> VECTOR#0 IndicationOff",
                                      "VECTOR#0 -> KESTREL Interrupt",
                                      "KESTREL -> VECTOR#0 ReceiveLookahead",
                                      "VECTOR#0 -> TALLOW ReceiveLookahead",
                                      "VECTOR#0 -> OSPREY ReceiveLookahead"}));
         // Two requests to turn indications off are counted by now, OSPREY's and TALLOW's. This
         // IndicationOn takes back one of them, so the vector keeps the MAC out of it; the one at
         // step 9 takes back the other and is handed over.
         EXPECT_EQ(CallsOf(p, 8), (std::vector<std::string>{"TALLOW -> VECTOR#0 IndicationOn"}));
         EXPECT_EQ(CallsOf(p, 9), (std::vector<std::string>{
                                      "OSPREY -> VECTOR#0 IndicationOn",
                                      "VECTOR#0 -> KESTREL IndicationOn (handed over)"}));
         EXPECT_EQ(p.state.vectors[0].indicationOffCount, 0);
         EXPECT_EQ(p.results[7].interruptsOnReturn, false);
       }},
      {"no-module-registered",
       {kNoBinding, kSuccess, kAlreadyStarted},
       [](const Played& p) {
         // The program's buffer is left as it was by NoBinding, and written by AlreadyStarted.
         EXPECT_EQ(p.results[0].upperName, "???????????????");
         // The fifteen question marks are the filling the buffer had before the call. A name of
         // any length written there, even an empty one, would have changed them, which is how step
         // 2 differs from step 0.
         EXPECT_EQ(p.results[0].lowerName, "???????????????");
         EXPECT_EQ(p.results[2].upperName, "");
         EXPECT_EQ(p.results[2].lowerName, "");
         // With no module registered the request succeeds and gives a null pointer, just as it
         // does at the end of the list in three-levels.
         EXPECT_EQ(p.results[1].pointer1Null, true);
         EXPECT_EQ(CallsOf(p, 0), (std::vector<std::string>{"PROGRAM -> QUILLOR$ ManagerRequest BindAndStart"}));
         EXPECT_EQ(p.state.moduleCount, 0);
         // A start that found nothing to bind still counts as a start, and so the program's second
         // attempt at step 2 gets kAlreadyStarted.
         EXPECT_TRUE(p.state.started);
       }},
      {"refused-filter-bit",
       {kSuccess, kSuccess, kSuccess, kSuccess, kSuccess, kNotSupported, kSuccess},
       [](const Played& p) {
         // Gathers param1 of each Request that reaches the MAC over the whole run, whatever the
         // step, so a filter sent once too often would show as well.
         std::vector<std::optional<uint16_t>> toMac;
         for (const TracedCall& c : p.trace)
           if (c.to == Party{Party::Kind::Module, 0} && c.entry == "Request") toMac.push_back(c.Word("param1"));
         // TALLOW's filter is 1. OSPREY's first wish adds bit 8, which makes 1 | 8 = 9 and is
         // refused with kNotSupported at step 5. Its second adds 4, which makes 5 and is taken.
         // The 5 shows that nothing of the refused 8 was kept in the merged value.
         EXPECT_EQ(toMac, (std::vector<std::optional<uint16_t>>{0x0001, 0x0009, 0x0005}));
         EXPECT_EQ(ClientNames(p, 0), (std::vector<std::string>{"TALLOW", "OSPREY"}));
         EXPECT_EQ(p.state.vectors[0].clients[1].packetFilter, 0x0004);
       }},
      {"indication-off-in-lookahead",
       {kSuccess, kSuccess, kSuccess, kSuccess, kSuccess, kSuccess, kSuccess, kSuccess, kSuccess},
       [](const Played& p) {
         // The frame still goes on to OSPREY after TALLOW has turned indications off in the middle
         // of it: the IndicationOff reaches the MAC at once but does not end the round over the
         // clients.
         EXPECT_EQ(CallsOf(p, 6), (std::vector<std::string>{
                                      "KESTREL -> VECTOR#0 ReceiveLookahead",
                                      "VECTOR#0 -> TALLOW ReceiveLookahead",
                                      "TALLOW -> VECTOR#0 IndicationOff",
                                      "VECTOR#0 -> KESTREL IndicationOff (handed over)",
                                      "VECTOR#0 -> OSPREY ReceiveLookahead"}));
         // The IndicationOff is made inside TALLOW's ReceiveLookahead.
         const auto off = std::find_if(p.trace.begin(), p.trace.end(), [](const TracedCall& c) {
           // Step 6 holds two calls of this entry, TALLOW's to the vector and the vector's to
           // KESTREL. The second is marked as handed over, and leaving it out makes sure that
           // TALLOW's is the one examined.
           return c.step == 6 && c.entry == "IndicationOff" && !c.handOver;
         });
         ASSERT_NE(off, p.trace.end());
         // The parent is an index into the trace, and the lines below use it as one, so it has to
         // be there.
         ASSERT_TRUE(off->parent.has_value());
         EXPECT_EQ(p.trace[*off->parent].entry, "ReceiveLookahead");
         EXPECT_EQ(p.trace[*off->parent].to, (Party{Party::Kind::Module, 1}));
         // Depth counts from 0: KESTREL's call to the vector is 0, the vector's call to TALLOW is
         // 1, and TALLOW's call back to the vector is 2.
         EXPECT_EQ(off->depth, 2u);
         EXPECT_EQ(p.results[6].macIndicate, 0x00);
         EXPECT_EQ(p.state.vectors[0].indicationOffCount, 0);
       }},
  };
}

// Goes from the general to the particular: first that the play worked at all, then the statuses,
// the invariants, the facts written in the scenario itself, and last the check of the table. An
// ASSERT that fails here ends the whole test, so the cases after it are not played.
TEST(ShippedScenarios, PlayToTheirExpectedResultsAndState) {
  for (const ShippedCase& c : ShippedCases()) {
    SCOPED_TRACE(c.name);
    const Scenario s = ShippedScenario(c.name);
    const Played p = PlayOnExample(s);
    ASSERT_TRUE(p.managerInstalled);
    ASSERT_TRUE(p.Clean());
    // Guards the loop below, which indexes both lists with one counter, and catches a step added
    // to a scenario without a status added to the table.
    ASSERT_EQ(p.results.size(), c.statuses.size());
    for (std::size_t i = 0; i < c.statuses.size(); ++i)
      EXPECT_EQ(p.results[i].status, c.statuses[i]) << "steps[" << i << "]";
    // Every traced call crosses between two parties.
    for (const TracedCall& t : p.trace) EXPECT_FALSE(t.from == t.to && !t.interrupt) << t.entry;
    EXPECT_TRUE(bench::CheckInvariants(p).empty());
    // Every fact a shipped scenario expects holds.
    const bench::FactsChecked facts = bench::CheckFacts(s, p);
    // Each failed fact is reported as a failure of its own that does not stop the test, so one run
    // lists them all.
    for (const bench::FactFailure& f : facts.failed) ADD_FAILURE() << bench::FormatFact(c.name, f);
    c.check(p);
  }
}

// The same scenario played twice gives the same results, trace and state: the output holds
// no value that varies between runs.
TEST(ShippedScenarios, PlayTheSameEveryTime) {
  // This scenario has an interrupt, so the place at which the frame breaks in must come out the
  // same as well, not only the order of the steps.
  const Scenario s = ShippedScenario("interrupt-in-indication-off");
  const Played a = PlayOnExample(s), b = PlayOnExample(s);
  // The loops below index the second play with the counter of the first, so the sizes are asserted
  // before the entries are compared. The same goes for the arguments of each call.
  ASSERT_EQ(a.trace.size(), b.trace.size());
  for (std::size_t i = 0; i < a.trace.size(); ++i) {
    EXPECT_EQ(a.trace[i].entry, b.trace[i].entry);
    ASSERT_EQ(a.trace[i].args.size(), b.trace[i].args.size());
    for (std::size_t k = 0; k < a.trace[i].args.size(); ++k)
      EXPECT_EQ(a.trace[i].args[k].value, b.trace[i].args[k].value);
  }
  // The steps of a result are finer than the calls in the trace: a sweep places a frame before
  // each of them. Comparing them also finds a difference that leaves no mark on the calls.
  for (std::size_t i = 0; i < a.results.size(); ++i) EXPECT_EQ(a.results[i].steps, b.results[i].steps);
  EXPECT_EQ(show::BindingGraph(s, a), show::BindingGraph(s, b));
}

// ---- malformed scenarios -------------------------------------------------------------------

struct MalformedCase {
  // Only labels the failures; it plays no part in the text that is parsed.
  const char* name;
  std::string steps;    // the steps (the array's brackets may be left out)
  std::string place;    // where the refusal points
  // Only the beginning is compared, so a case can stop before the long lists that some messages
  // end with.
  std::string message;  // how its message begins
  // One MAC at level 1 and one protocol at level 2 that binds to it. Cases about steps leave this
  // as it is; cases about a module replace the whole array, and their places count within the
  // replacement.
  std::string modules = R"([{"name": "KESTREL", "level": 1}, {"name": "TALLOW", "level": 2, "bindings": ["KESTREL"]}])";
  // The last member, so a case that sets it has to give the modules before it, as the load line
  // case does with an empty array. While it is empty the text has no boot member at all.
  std::string boot = "";  // the boot object, when there is one
};

// A list of `n` JSON values made by `each` from 0 to n - 1.
std::string JsonList(std::size_t n, const std::function<std::string(std::size_t)>& each) {
  // For n = 0 the result is an empty array. The text made by each goes in as it stands, so it has
  // to be valid JSON with its own quotes: for n = 2 and a maker of "K0" and "K1" the result is
  // ["K0", "K1"].
  std::string out = "[";
  for (std::size_t i = 0; i < n; ++i) out += (i ? ", " : "") + each(i);
  return out + "]";
}

// A place is the path to the offending value: steps or modules with an index, then the field. It
// can name a field that is absent, such as steps[2].opcode when the opcode is missing, or a whole
// step when two of its fields clash. One rule under answers is addressed without an index,
// answers.Request.when, while in a list of rules the index is part of the path,
// answers.Request[1].when.
std::vector<MalformedCase> MalformedCases() {
  // Takes up steps[0] and steps[1], so the first step a case adds is steps[2]. It ends in a comma
  // and therefore needs a step after it. Registering both modules first keeps the refusal of a
  // module that has not registered from coming before the one a case is about.
  const std::string reg = R"({"register": "KESTREL"}, {"register": "TALLOW"}, )";
  // What the module kit and the player would refuse only after the boot.
  const std::string tooManyNames =
      R"([{"name": "KESTREL", "level": 1}, {"name": "TALLOW", "level": 2, "bindings": )" +
      JsonList(modules::kMaxBindingNames + 1, [](std::size_t i) { return "\"K" + std::to_string(i) + "\""; }) +
      "}]";
  // One module more than the limit. The refusal points at the first index beyond it, modules[9999]
  // for a limit of 9999; that place is written out below and has to follow if the constant
  // changes.
  const std::string tooManyModules = JsonList(bench::kMaxScenarioModules + 1, [](std::size_t i) {
    // The names all differ, M0, M1 and so on, so the refusal of two modules with one name cannot
    // come first.
    return R"({"name": "M)" + std::to_string(i) + R"(", "level": 1})";
  });
  // Several cases sit just past a limit: 65536 for a word, 4078 names against 4077, a load line of
  // 65535 bytes against 65534. The strings "0x" and "08" fail for their form, one without a digit
  // and one with a digit that octal lacks, and "0x10000" for its value, 65536. In the last case
  // the module is Ké and the step writes the two bytes of that é as two characters, which is
  // another name.
  return {
      {"unknown module", reg + R"({"bindAndStart": "TALLOW"}, {"request": "X", "opcode": 7})",
       "steps[3].request", "unknown module \"X\""},
      {"unknown action", reg + R"({"jump": "TALLOW"})", "steps[2].jump", "unknown action"},
      {"missing field", reg + R"({"request": "TALLOW", "param1": 1})", "steps[2].opcode",
       "is missing (request needs it)"},
      {"mistyped field", reg + R"({"request": "TALLOW", "opcode": "seven"})", "steps[2].opcode",
       "must be a number from 0 to 65535"},
      {"number out of range", reg + R"({"request": "TALLOW", "opcode": 65536})", "steps[2].opcode",
       "must be a number from 0 to 65535"},
      {"field of another action", reg + R"({"transferData": "TALLOW", "handle": 1})",
       "steps[2].handle", "unknown field"},
      {"two actions", R"([{"register": "KESTREL", "bindAndStart": "KESTREL"}])", "steps[0]",
       "names two actions"},
      {"a MAC step by a protocol", reg + R"({"receiveLookahead": "TALLOW"})",
       "steps[2].receiveLookahead", "module \"TALLOW\" is no MAC"},
      {"a protocol step by a MAC", reg + R"({"indicationOff": "KESTREL"})",
       "steps[2].indicationOff", "module \"KESTREL\" is a MAC"},
      {"a confirmation to a MAC", reg + R"({"transmitConfirm": "KESTREL", "protocol": "KESTREL", "status": 0})",
       "steps[2].protocol", "module \"KESTREL\" is a MAC"},
      {"a step before the module registered", R"([{"register": "KESTREL"}, {"indicationOn": "TALLOW"}])",
       "steps[1].indicationOn", "module \"TALLOW\" has not registered before this step"},
      {"a step of a module that is gone", R"([{"register": "TALLOW"}, {"getManagerInfo": "TALLOW"}])",
       "steps[1].getManagerInfo", "module \"TALLOW\" failed its initialization at steps[0]",
       R"([{"name": "TALLOW", "level": 2, "failInit": true}])"},
      {"an interrupt during an earlier step",
       reg + R"({"interrupt": {"receiveLookahead": "KESTREL"}, "during": 1, "beforeStep": 1})",
       "steps[2].during", "must be the index of a later step"},
      {"an interrupt holding a protocol step",
       reg + R"({"interrupt": {"indicationOff": "TALLOW"}, "during": 3, "beforeStep": 1}, {"register": "KESTREL"})",
       "steps[2].interrupt.indicationOff", "an interrupt holds a MAC step"},
      {"two interrupts in one step",
       reg + R"({"interrupt": {"status": "KESTREL", "opcode": 2}, "during": 4, "beforeStep": 1},
                {"interrupt": {"indicationComplete": "KESTREL"}, "during": 4, "beforeStep": 2},
                {"bindAndStart": "KESTREL"})",
       "steps[3].during", "another interrupt already arrives during steps[4]"},
      {"a confirmation without its protocol", reg + R"({"transmitConfirm": "KESTREL", "status": 0})",
       "steps[2].protocol", "is missing"},
      {"a name too long", "[]", "modules[0].name", "has 16 characters",
       R"([{"name": "ABCDEFGHIJKLMNOP", "level": 1}])"},
      {"nameHex without a label", "[]", "modules[0].label", "is required with nameHex",
       R"([{"nameHex": "4b455354524f4c00000000000000000a", "level": 1}])"},
      {"an answer of no entry", "[]", "modules[0].answers.Bnd", "unknown field",
       R"([{"name": "KESTREL", "level": 1, "answers": {"Bnd": 1}}])"},
      {"an entry without an indicate byte", "[]", "modules[0].leaveIndicateZero[0]",
       "unknown entry \"Request\"", R"([{"name": "TALLOW", "level": 2, "leaveIndicateZero": ["Request"]}])"},
      {"service flags of a protocol", "[]", "modules[0].serviceFlags", "only a MAC",
       R"([{"name": "TALLOW", "level": 2, "serviceFlags": 0}])"},
      {"two modules of one name", "[]", "modules[1].name", "\"KESTREL\" names modules[0] already",
       R"([{"name": "KESTREL", "level": 1}, {"name": "KESTREL", "level": 2}])"},
      {"a level that is no number", "[]", "modules[0].level", "must be a number from 0 to 255",
       R"([{"name": "KESTREL", "level": "one"}])"},
      {"a binding list longer than a data segment holds", R"({"register": "KESTREL"}, {"register": "TALLOW"})",
       "modules[1].bindings",
       "has 4078 names; a binding list holds at most 4077", tooManyNames},
      {"more modules than there are device names", "[]", "modules[9999]", "is one module too many",
       tooManyModules},
      {"a load line longer than a segment holds", "[]", "boot.loadLine",
       "has 65535 bytes; a segment holds a load line of at most 65534", "[]",
       R"({"loadLine": ")" + std::string(inspect::kMaxLoadLine + 1, 'L') + R"("})"},
      // Numbers of C form.
      {"a string that is no number", reg + R"({"request": "TALLOW", "opcode": "0x"})", "steps[2].opcode",
       "must be a number from 0 to 65535"},
      {"an octal string with an 8", reg + R"({"request": "TALLOW", "opcode": "08"})", "steps[2].opcode",
       "must be a number from 0 to 65535"},
      {"a string beyond the range", reg + R"({"request": "TALLOW", "opcode": "0x10000"})", "steps[2].opcode",
       "must be a number from 0 to 65535"},
      // Rules, their when and their then.
      {"a rule of an unknown field", "[]", "modules[0].answers.Request.status2", "unknown field (the fields of a rule",
       R"([{"name": "KESTREL", "level": 1, "answers": {"Request": {"status2": 1}}}])"},
      {"a when of no argument of the entry", "[]", "modules[0].answers.Request.when.frameSize",
       "no argument of Request (its arguments: protocolId, requestHandle, param1, param2, opcode, targetDS)",
       R"([{"name": "KESTREL", "level": 1, "answers": {"Request": {"when": {"frameSize": 1}}}}])"},
      {"a when of a bit object with two members", "[]", "modules[0].answers.Request[1].when.param1",
       "must be {\"bitsSet\": N} or {\"bitsClear\": N}",
       R"([{"name": "KESTREL", "level": 1, "answers": {"Request": [{"status": 1},
          {"when": {"param1": {"bitsSet": 1, "bitsClear": 2}}}]}}])"},
      {"a far pointer matched by a number", "[]", "modules[0].answers.Request.when.param2",
       "is a far pointer: must be null or \"SSSS:OOOO\"",
       R"([{"name": "KESTREL", "level": 1, "answers": {"Request": {"when": {"param2": 0}}}}])"},
      {"a list of statuses and rules", "[]", "modules[0].answers.Request[0]", "must be a rule like the others",
       R"([{"name": "KESTREL", "level": 1, "answers": {"Request": [0, {"status": 1}]}}])"},
      {"a rule's status beyond a word", "[]", "modules[0].answers.Bind.status", "must be a number from 0 to 65535",
       R"([{"name": "KESTREL", "level": 1, "answers": {"Bind": {"status": 65536}}}])"},
      {"an action from inside an entry by another module", "[]", "modules[1].answers.ReceiveLookahead.then[0].indicationOff",
       "names \"OSPREY\"; an action from inside an entry is made by the module itself",
       R"([{"name": "KESTREL", "level": 1}, {"name": "TALLOW", "level": 2, "answers": {"ReceiveLookahead":
          {"then": [{"indicationOff": "OSPREY"}]}}}, {"name": "OSPREY", "level": 2}])"},
      {"a manager request from inside an entry", "[]", "modules[0].answers.InitiateBind.then[0].getNextMac",
       "getNextMac is not made from inside an entry",
       R"([{"name": "TALLOW", "level": 2, "answers": {"InitiateBind": {"then": [{"getNextMac": true}]}}}])"},
      {"a MAC's call from inside a protocol's entry", "[]", "modules[0].answers.Request.then[0].receiveLookahead",
       "module \"TALLOW\" is no MAC",
       R"([{"name": "TALLOW", "level": 2, "answers": {"Request": {"then": [{"receiveLookahead": true}]}}}])"},
      {"an interrupt from inside an entry", "[]", "modules[0].answers.Request.then[0].interrupt",
       "an interrupt is no action a module makes",
       R"([{"name": "KESTREL", "level": 1, "answers": {"Request": {"then": [{"interrupt": {"status": true}, "during": 1, "beforeStep": 1}]}}}])"},
      {"an action from inside an entry with a note", "[]", "modules[0].answers.Request.then[0].note", "unknown field",
       R"([{"name": "KESTREL", "level": 1, "answers": {"Request": {"then": [{"indicationComplete": true, "note": "x"}]}}}])"},
      {"an action from inside an entry without its field", "[]", "modules[0].answers.Request.then[0].opcode",
       "is missing (status needs it)",
       R"([{"name": "KESTREL", "level": 1, "answers": {"Request": {"then": [{"status": true}]}}}])"},
      // The program, and failNext.
      {"a protocol call named null", reg + R"({"indicationOff": null})", "steps[2].indicationOff",
       "must name the module that calls; only a manager request may be sent by the program"},
      {"a module called PROGRAM where the program sends", R"([{"bindAndStart": null}])", "modules[0].name",
       "\"PROGRAM\" names the program", R"([{"name": "PROGRAM", "level": 1}])"},
      {"a failNext of no service", R"([{"failNext": "DosOpn"}])", "steps[0].failNext",
       "no service \"DosOpn\" (the services: AllocPhys,"},
      {"an interrupt during a failNext", reg + R"({"interrupt": {"indicationComplete": "KESTREL"}, "during": 3, "beforeStep": 1}, {"failNext": "DosRead"})",
       "steps[2].during", "names a failNext step"},
      // Facts.
      {"an unknown fact", reg + R"({"bindAndStart": "TALLOW", "expect": {"stat": 0}})", "steps[2].expect.stat",
       "unknown fact (the facts: status, macIndicate, steps, calls, state)"},
      {"a status fact of a failNext", R"([{"failNext": "DosOpen", "expect": {"status": 0}}])", "steps[0].expect.status",
       "a failNext step has no status"},
      {"the MAC's indicate byte of a protocol step", reg + R"({"bindAndStart": "TALLOW"}, {"indicationOff": "TALLOW", "expect": {"macIndicate": 0}})",
       "steps[3].expect.macIndicate", "is the indicate byte of a MAC's call; indicationOff is none"},
      {"a call to no party", reg + R"({"bindAndStart": "TALLOW", "expect": {"calls": [{"to": "VECTOR#16", "entry": "Bind"}]}})",
       "steps[2].expect.calls[0].to", "names no party of the run \"VECTOR#16\""},
      {"a call of no entry", reg + R"({"bindAndStart": "TALLOW", "expect": {"calls": [{"to": "KESTREL", "entry": "Bind"}]}})",
       "steps[2].expect.calls[0].entry", "unknown entry \"Bind\" (the entries: SystemRequest,"},
      {"a call's argument of another entry", reg + R"({"bindAndStart": "TALLOW", "expect": {"calls": [{"to": "QUILLOR$", "entry": "ManagerRequest", "args": {"param1": 0}}]}})",
       "steps[2].expect.calls[0].args.param1", "no argument of ManagerRequest (its arguments: opcode, pointer1, pointer2, word1)"},
      {"a call without its entry", reg + R"({"bindAndStart": "TALLOW", "expect": {"calls": [{"to": "KESTREL"}]}})",
       "steps[2].expect.calls[0].entry", "is missing"},
      {"a field the state has not", reg + R"({"bindAndStart": "TALLOW", "expect": {"state": {"vectors": [{"filter": 1}]}}})",
       "steps[2].expect.state.vectors[0].filter", "no field of the state here (the fields: index, mac,"},
      {"a state fact of an unknown module", reg + R"({"bindAndStart": "TALLOW", "expect": {"state": {"modules": [{"module": "HERON"}]}}})",
       "steps[2].expect.state.modules[0].module", "unknown module \"HERON\""},
      {"a state fact null where the state never is", reg + R"({"bindAndStart": "TALLOW", "expect": {"state": {"vectorCount": null}}})",
       "steps[2].expect.state.vectorCount", "is never null in the state"},
      {"a state fact of the wrong kind", reg + R"({"bindAndStart": "TALLOW", "expect": {"state": {"registry": {"started": 1}}}})",
       "steps[2].expect.state.registry.started", "must be true or false"},
      {"a frame larger than the MAC's data segment holds", reg + R"({"receiveChain": "KESTREL", "frameSize": 65535})",
       "modules[0]", "module \"KESTREL\" lends a buffer of 65535 bytes in its steps"},
      {"a protocol's buffer beside a binding list as long as a segment holds",
       reg + R"({"transferData": "TALLOW", "length": 16})", "modules[1]",
       "module \"TALLOW\" lends a buffer of 16 bytes in its steps",
       R"([{"name": "KESTREL", "level": 1}, {"name": "TALLOW", "level": 2, "bindings": )" +
           JsonList(modules::kMaxBindingNames, [](std::size_t i) { return "\"K" + std::to_string(i) + "\""; }) + "}]"},
      {"a step naming a module by the bytes of its name's UTF-8", reg + R"({"getManagerInfo": "KÃ©"})",
       "steps[2].getManagerInfo", "unknown module \"KÃ©\"",
       R"([{"name": "KESTREL", "level": 1}, {"name": "TALLOW", "level": 2}, {"name": "Ké", "level": 2}])"},
  };
}

// The cases are independent: none of the checks in the loop is fatal, so one wrong refusal does
// not hide the others.
TEST(MalformedScenario, IsRefusedWithThePlaceNamed) {
  for (const MalformedCase& c : MalformedCases()) {
    SCOPED_TRACE(c.name);
    // A case that begins with a bracket brings its whole array, among them the empty one; the
    // others are bare lists of steps and get their brackets here.
    const std::string steps = c.steps.starts_with("[") ? c.steps : "[" + c.steps + "]";
    // The document is joined as text rather than built as a JSON value, so the parser sees just
    // what the case wrote.
    const std::string text = R"({"modules": )" + c.modules + R"(, "steps": )" + steps +
                             (c.boot.empty() ? "" : R"(, "boot": )" + c.boot) + "}";
    try {
      (void)bench::ParseScenario(text);
      // Reached only when the parser returned, which means that the malformed text was taken. An
      // exception of another type is not caught below and fails the test through GoogleTest.
      ADD_FAILURE() << "accepted";
    } catch (const bench::ScenarioError& e) {
      // The place must match in full, unlike the message, because it is what leads the reader of
      // the refusal to the spot.
      EXPECT_EQ(e.place, c.place) << e.what();
      // rfind with position 0 can match only at the start, so a result of 0 means that the message
      // begins with the expected text. The same test of a beginning is used further down.
      EXPECT_EQ(e.message.rfind(c.message, 0), 0u) << e.what();
      // Pins down how what() is put together, the place, a colon and a space, then the message,
      // with nothing added about the line.
      EXPECT_EQ(std::string(e.what()), c.place + ": " + e.message);
    }
  }
}

// A binding list as long as the module's data segment holds is taken and loads; the refusal
// above is the kit's own limit, checked before the boot.
TEST(ScenarioLimits, ABindingListAsLongAsASegmentHoldsLoads) {
  // The first entry names a module of the scenario, and the rest, N1 onward, name none. Only the
  // number of names matters here, since the steps register the modules and do not bind them.
  const std::string names = JsonList(modules::kMaxBindingNames, [](std::size_t i) {
    return i == 0 ? std::string("\"KESTREL\"") : "\"N" + std::to_string(i) + "\"";
  });
  const Scenario s = bench::ParseScenario(
      R"({"modules": [{"name": "KESTREL", "level": 1}, {"name": "TALLOW", "level": 2, "bindings": )" + names +
      R"(}], "steps": [{"register": "KESTREL"}, {"register": "TALLOW"}]})");
  const Played p = PlayOnExample(s);
  // The error of TALLOW's register step is added to the failure text, and value_or covers a run
  // that is unclean for some other reason.
  ASSERT_TRUE(p.Clean()) << p.results[1].error.value_or("");
  EXPECT_EQ(p.results[1].installed, true);
  EXPECT_EQ(p.results[1].status, kSuccess);
}

// Every refusal names the line of the step or module its place lies in.
TEST(MalformedScenario, NamesTheLineOfItsStepOrModule) {
  // Each pair holds a place and its line, and belongs to the text with the same index below.
  const std::vector<std::pair<std::string, std::size_t>> cases = {
      {"steps[2].request", 6}, {"modules[1].level", 3}, {"steps[1].indicationOn", 5}};
  const std::vector<std::string> texts = {
      "{\"modules\": [{\"name\": \"KESTREL\", \"level\": 1},\n{\"name\": \"TALLOW\", \"level\": 2}],\n"
      "\"steps\": [\n{\"register\": \"KESTREL\"},\n{\"register\": \"TALLOW\"},\n{\"request\": \"X\", \"opcode\": 1}]}",
      "{\"modules\": [{\"name\": \"KESTREL\", \"level\": 1},\n\n{\"name\": \"TALLOW\", \"level\": \"two\"}],\n"
      "\"steps\": []}",
      "{\"modules\": [{\"name\": \"KESTREL\", \"level\": 1},\n{\"name\": \"TALLOW\", \"level\": 2}],\n"
      "\"steps\": [\n{\"register\": \"KESTREL\"},\n{\"indicationOn\": \"TALLOW\"}]}"};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].first);
    try {
      (void)bench::ParseScenario(texts[i]);
      ADD_FAILURE() << "accepted";
    } catch (const bench::ScenarioError& e) {
      EXPECT_EQ(e.place, cases[i].first) << e.what();
      EXPECT_EQ(e.line, cases[i].second);
    }
  }
}

// A text cut short, and a number too large for any type (found by the scenario fuzzer: it
// escaped as the JSON library's own exception).
TEST(MalformedScenario, ThatIsNoJsonDocumentIsRefusedWhole) {
  // The second text is a number of 400 digits. It is well-formed JSON, but it lies beyond the
  // range of a double, which ends at about 309 digits, so it fails in another way than the text
  // cut short. Both must come out as the same kind of refusal.
  for (const std::string& text : {std::string(R"({"modules": [)"), std::string(400, '4')}) {
    try {
      (void)bench::ParseScenario(text);
      ADD_FAILURE() << "accepted";
    } catch (const bench::ScenarioError& e) {
      // There is no step or module to point at when the text cannot be read, so the place is
      // empty.
      EXPECT_EQ(e.place, "");
      EXPECT_EQ(e.message.rfind("not a JSON document", 0), 0u) << e.what();
    }
  }
}

// A module named by 16 raw bytes is named by its label; steps and the output use the label.
TEST(ScenarioNames, ARawNameOfSixteenBytesIsNamedByItsLabel) {
  // A plain name of 16 characters is refused by a case above; nameHex is the way to give all 16
  // bytes. The steps call the module K16, while TALLOW's binding list has to use the real name,
  // since that is what gets compared when binding.
  const Scenario s = bench::ParseScenario(R"({
    "modules": [{"nameHex": "4b455354524f4c2d5345434f4e442121", "label": "K16", "level": 1},
                {"name": "TALLOW", "level": 2, "bindings": ["KESTROL-SECOND!!"]}],
    "steps": [{"register": "K16"}, {"register": "TALLOW"}, {"bindAndStart": "TALLOW"}]})");
  EXPECT_EQ(s.modules[0].name, "KESTROL-SECOND!!");
  const Played p = PlayOnExample(s);
  ASSERT_TRUE(p.Clean());
  EXPECT_EQ(p.results[2].status, kSuccess);
  // The binding was found through the 16-byte name in TALLOW's list, not through the label.
  EXPECT_EQ(p.state.modules[1].boundTo, (Party{Party::Kind::Module, 0}));
  EXPECT_EQ(p.Name(Party{Party::Kind::Module, 0}), "K16");
}

// A name with characters from U+0080 to U+00FF is the module's bytes, one each, and steps,
// binding lists, labels and the output name it so: a step finds the module, a binding list
// that names it binds to it, and the JSON gives the name back as the scenario wrote it.
TEST(ScenarioNames, AHighByteNameIsUsedInStepsAsTheModuleKeepsIt) {
  // TALLOW has both a plain name and a label with a high character. The steps use the label, so
  // this also covers finding a module by it.
  const Scenario s = bench::ParseScenario(R"({
    "modules": [{"name": "KÉSTREL", "level": 1},
                {"name": "TALLOW", "label": "TÄLLOW", "level": 2, "bindings": ["KÉSTREL"]}],
    "steps": [{"register": "KÉSTREL"}, {"register": "TÄLLOW"}, {"bindAndStart": "TÄLLOW"},
              {"receiveLookahead": "KÉSTREL"}]})");
  // The scenario's text is UTF-8, where É takes two bytes; the module keeps the single byte 0xC9.
  // The escape ends where it should because the S after it is no hex digit, and the L after \xC4
  // is none either.
  EXPECT_EQ(s.modules[0].name, "K\xC9STREL");
  EXPECT_EQ(s.modules[1].label, "T\xC4LLOW");
  // Parsing has already turned the names in the steps into indices into the module list, so the
  // player does not have to look them up.
  EXPECT_EQ(s.steps[0].module, 0u);
  EXPECT_EQ(s.steps[1].module, 1u);
  const Played p = PlayOnExample(s);
  ASSERT_TRUE(p.Clean());
  EXPECT_EQ(p.results[2].status, kSuccess);
  EXPECT_EQ(p.state.modules[1].boundTo, (Party{Party::Kind::Module, 0}));
  const nlohmann::json out = bench::PlayedJson(s, p);
  // On the way out the single byte becomes UTF-8 again, so the text equals what the scenario had.
  EXPECT_EQ(out["results"][3]["module"], "KÉSTREL");
  // The output shows the label where a module has one, not the name TALLOW.
  EXPECT_EQ(out["state"]["modules"][1]["module"], "TÄLLOW");
}

// A module the machine has no memory left for: its register step is the step that could not
// be played, and so is every later step of it; the modules before it play on. The program,
// made at its first request, finds no memory either.
TEST(ScenarioPlay, AModuleTheMachineCannotLoadIsItsStepsError) {
  // Each module takes its two segments of the machine's conventional memory.
  const std::size_t n = 1200;
  // M0 is the only MAC and the rest are protocols at level 2 without binding lists. Nothing gets
  // bound in this test; the modules only have to use up memory.
  const std::string modulesText = JsonList(n, [](std::size_t i) {
    return R"({"name": "M)" + std::to_string(i) + R"(", "level": )" + (i == 0 ? "1" : "2") + "}";
  });
  // Step i registers module i, so below one index serves for the step, its result and the module.
  std::string steps = JsonList(n, [](std::size_t i) { return R"({"register": "M)" + std::to_string(i) + R"("})"; });
  // Takes off the closing bracket so that three more steps can follow. They get the indices n, n +
  // 1 and n + 2: a request by the first module, one by the last, and one by the program.
  steps.pop_back();
  steps += R"(, {"getManagerInfo": "M0"}, {"getManagerInfo": "M)" + std::to_string(n - 1) + R"("}, {"getNextMac": null}])";
  const Scenario s = bench::ParseScenario(R"({"modules": )" + modulesText + R"(, "steps": )" + steps + "}");
  const Played p = PlayOnExample(s);
  ASSERT_TRUE(p.managerInstalled);
  // Running out of memory must end in errors of single steps, not in a trap of the whole run.
  EXPECT_FALSE(p.trap.has_value());
  // Stays at n if every module loaded, which the assertion after the loop takes as a sign that the
  // modules no longer fill the memory.
  std::size_t first = n;
  for (std::size_t i = 0; i < n; ++i)
    if (p.results[i].error) {
      first = i;
      break;
    }
  ASSERT_LT(first, n) << "every module loaded; the test needs more";
  ASSERT_GT(first, 128u);
  EXPECT_EQ(p.results[first].error->rfind("the machine could not load the module: no memory to load NET", 0), 0u)
      << *p.results[first].error;
  // Everything before the first error must be installed, so the failures cannot have begun earlier
  // without being reported.
  for (std::size_t i = 0; i < first; ++i) EXPECT_EQ(p.results[i].installed, true) << i;
  // M0 loaded long before the memory ran out, and its request is still played after the many
  // failed registrations.
  EXPECT_FALSE(p.results[n].error.has_value());
  // The last module did not load either, so its later request has no module to run in. The error
  // says so instead of repeating the one about memory.
  ASSERT_TRUE(p.results[n + 1].error.has_value());
  EXPECT_NE(p.results[n + 1].error->find("is not loaded"), std::string::npos) << *p.results[n + 1].error;
  // Nor is there any left for the program's process: its request is the step's error too.
  ASSERT_TRUE(p.results[n + 2].error.has_value());
  EXPECT_EQ(p.results[n + 2].error->rfind("the machine could not make the program's process: no memory", 0), 0u)
      << *p.results[n + 2].error;
}

// A scripted InitiateBind is answered without binding; a protocol bound to nothing cannot
// call down, and that step is reported as not played.
TEST(ScenarioAnswers, AScriptedInitiateBindBindsNothing) {
  // TALLOW is given no binding list, yet with one MAC and one protocol it is told to bind. The 33
  // comes back as the result of the whole bindAndStart; the 0 after it is not reached.
  const Scenario s = bench::ParseScenario(R"({
    "modules": [{"name": "KESTREL", "level": 1},
                {"name": "TALLOW", "level": 2, "answers": {"InitiateBind": [33, 0]}}],
    "steps": [{"register": "KESTREL"}, {"register": "TALLOW"}, {"bindAndStart": "TALLOW"},
              {"transmitChain": "TALLOW"}]})");
  const Played p = PlayOnExample(s);
  // The two-module case: TALLOW is told once and answers the first value.
  EXPECT_EQ(p.results[2].status, 33);
  // The names in the result are those of the pair that was to be bound, although TALLOW made no
  // Bind call to KESTREL.
  EXPECT_EQ(p.results[2].upperName, "TALLOW");
  EXPECT_EQ(p.results[2].lowerName, "KESTREL");
  // A step that was not played has an error and no status, so it cannot be taken for one that was
  // answered with 0.
  EXPECT_FALSE(p.results[3].status.has_value());
  ASSERT_TRUE(p.results[3].error.has_value());
  EXPECT_NE(p.results[3].error->find("bound to no module"), std::string::npos) << *p.results[3].error;
  // A single step that could not be played is enough to make the run unclean, although the steps
  // before it were.
  EXPECT_FALSE(p.Clean());
}

// Answers given as a list are used one per call, the last one repeating.
TEST(ScenarioAnswers, AListOfDispatchAnswersRepeatsItsLast) {
  // Three answers for four calls: the first three use up 2, 7 and 9, and the fourth gets 9 again.
  const Scenario s = bench::ParseScenario(R"({
    "modules": [{"name": "KESTREL", "level": 1, "answers": {"TransmitChain": [2, 7, 9]}},
                {"name": "TALLOW", "level": 2}],
    "steps": [{"register": "KESTREL"}, {"register": "TALLOW"}, {"bindAndStart": "TALLOW"},
              {"transmitChain": "TALLOW"}, {"transmitChain": "TALLOW"},
              {"transmitChain": "TALLOW"}, {"transmitChain": "TALLOW"}]})");
  const Played p = PlayOnExample(s);
  // The answers 2, 7 and 9 are no errors of the run: clean means that the steps could be played,
  // not that they all returned kSuccess.
  ASSERT_TRUE(p.Clean());
  std::vector<std::optional<uint16_t>> got;
  // Steps 0 to 2 register and bind, so the four transmissions are steps 3 to 6.
  for (std::size_t i = 3; i < 7; ++i) got.push_back(p.results[i].status);
  EXPECT_EQ(got, (std::vector<std::optional<uint16_t>>{2, 7, 9, 9}));
}

// ---- the binding graph ------------------------------------------------------------------------

TEST(BindingGraph, OfTheSharedAdapterDrawsTheVectorBetweenTheMacAndItsClients) {
  const Scenario s = ShippedScenario("shared-adapter");
  const std::string dot = show::BindingGraph(s, PlayOnExample(s));
  // The whole text is compared, so a change to the drawing's attributes or spacing shows here as
  // well. The clients' edges are numbered in the order of the vector's list, and ordering=in has
  // Graphviz keep that order from left to right. The one edge from the vector to the MAC stands
  // for both clients.
  EXPECT_EQ(dot,
            "digraph bindings {\n"
            "  graph [rankdir=TB, fontname=\"Helvetica\"];\n"
            "  node [shape=box, fontname=\"Helvetica\"];\n"
            "  edge [fontname=\"Helvetica\", fontsize=10];\n"
            "  m0 [label=\"KESTREL\\nMAC, module ID 1\"];\n"
            "  m1 [label=\"TALLOW\\nlevel 2, module ID 2\"];\n"
            "  m2 [label=\"OSPREY\\nlevel 2, module ID 3\"];\n"
            "  v0 [label=\"VECTOR#0\", shape=ellipse, ordering=in];\n"
            "  v0 -> m0 [label=\"Bind\"];\n"
            "  m1 -> v0 [label=\"1. flags 2, filter 0x0001\"];\n"
            "  m2 -> v0 [label=\"2. flags 4, filter 0x0004\"];\n"
            "}\n");
}

// Looks for single lines in the text instead of comparing all of it, so other parts of the drawing
// may change without touching this test.
TEST(BindingGraph, DrawsFailedBindingsDashedWithTheirStatus) {
  const Scenario s = ShippedScenario("bind-failure");
  const std::string dot = show::BindingGraph(s, PlayOnExample(s));
  // Nodes are numbered by the module list: m0 is MARLIN, m1 HERON, m2 TALLOW and m3 EGRET. This
  // edge is the Bind that was tried at step 5 and failed with 0x0031.
  EXPECT_NE(dot.find("m1 -> m0 [label=\"Bind 0x0031\", style=dashed"), std::string::npos) << dot;
  // TALLOW was never told to bind, so there is no traced call behind this edge. It comes from the
  // name in TALLOW's binding list, and its status is that of a table that is gone.
  EXPECT_NE(dot.find("m2 -> m3 [label=\"0x0021 IncompleteBinding: its table is gone\", style=dashed"),
            std::string::npos)
      << dot;
  // The discarded module keeps its node and its module ID, because the edge above has to end
  // somewhere.
  EXPECT_NE(dot.find("m3 [label=\"EGRET\\nlevel 2, module ID 4\\ndiscarded after registering\", style=dashed]"),
            std::string::npos)
      << dot;
}

// ---- sweeps and their invariants ------------------------------------------------------------

// The vector's invariants, which the verifier of the module contract leaves to the sweep
// (the runs with it are the test below).
TEST(Sweep, OfIndicationOffWithAFrameArrivingIsCleanAtEveryStep) {
  const Scenario s = ShippedScenario("interrupt-in-indication-off");
  // The 7 is the step to be interrupted, not the interrupt, which is step 6. The sweep calls the
  // function for each play it needs and sets in the options where the frame arrives.
  const bench::SweepReport r = bench::Sweep(s, 7, [&](bench::PlayOptions o) {
    // The options are taken by value so that this play can drop the verifier while the sweep's own
    // copy stays as it is.
    o.verify.reset();
    return PlayOnExample(s, o);
  });
  EXPECT_TRUE(r.baseline.empty());
  ASSERT_GT(r.steps, 4u);
  // One run for each step of the interrupted entry, so no place at which the frame could arrive is
  // left out.
  ASSERT_EQ(r.runs.size(), r.steps);
  bool insideTheVector = false, afterIt = false;
  for (const bench::SweepRun& run : r.runs) {
    EXPECT_TRUE(run.delivered) << "k = " << run.k;
    // The text after the macro is evaluated only when the check fails, and then broken has an
    // element, so front() is valid there.
    EXPECT_TRUE(run.broken.empty()) << "k = " << run.k << ": " << run.broken.front();
  }
  // Both places the frame can fall, inside the vector's entry and after it, are among them.
  for (uint64_t k : {uint64_t{1}, r.steps}) {
    bench::PlayOptions o;
    // The key is the index of the interrupt in the scenario, 6, and not that of the step it
    // arrives in. The value counts from 1, so 1 and r.steps are the two ends of the sweep.
    o.beforeStep[6] = k;
    const Played p = PlayOnExample(s, o);
    // For an interrupt call, from is the party that was running when the frame arrived. This tells
    // whether it fell inside the vector's entry or elsewhere.
    for (const TracedCall& c : p.trace)
      if (c.interrupt) (c.from.kind == Party::Kind::Vector ? insideTheVector : afterIt) = true;
  }
  bench::PlayOptions o;
  o.beforeStep[6] = 10;  // the shipped scenario's step
  // Adds the place the shipped scenario uses to those tried above, and keeps a hit that was
  // already found.
  for (const TracedCall& c : PlayOnExample(s, o).trace)
    if (c.interrupt) insideTheVector = insideTheVector || c.from.kind == Party::Kind::Vector;
  EXPECT_TRUE(insideTheVector);
  EXPECT_TRUE(afterIt);
  EXPECT_TRUE(r.Clean());
}

// Judged by the serial orders: the runs in which the frame arrives before KESTREL was told
// IndicationOff equal the order that plays the frame just before the step, and have no
// warning; those in which it would arrive after are skipped (a MAC does not indicate while
// its indications are off), the frame not played, and are not judged; both kinds are among
// them.
TEST(Sweep, OfIndicationOffJudgesEachRunByTheSerialOrders) {
  const Scenario s = ShippedScenario("interrupt-in-indication-off");
  // Keeps each play in the order in which the sweep asked for it. The report alone does not hold
  // the traces, which the loop below needs to check the verdicts independently.
  std::vector<Played> plays;
  const bench::SweepReport r = bench::Sweep(s, 7, [&](const bench::PlayOptions& o) {
    plays.push_back(PlayOnExample(s, o));
    return plays.back();
  });
  // Without the interrupt (for the invariants, and for the judge), the two orders, the runs.
  ASSERT_EQ(plays.size(), r.runs.size() + 4);
  EXPECT_TRUE(r.baseline.empty());
  EXPECT_TRUE(r.Clean());
  std::size_t clean = 0, skipped = 0;
  for (std::size_t k = 0; k < r.runs.size(); ++k) {
    const Played& p = plays[k + 4];
    SCOPED_TRACE("k = " + std::to_string(r.runs[k].k));
    // Positions in the trace of KESTREL being told IndicationOff and of its frame. Each stays
    // empty if the call never happened, which is itself part of the verdict.
    std::optional<std::size_t> off, frame;
    for (std::size_t i = 0; i < p.trace.size(); ++i) {
      const TracedCall& c = p.trace[i];
      if (c.entry == "IndicationOff" && c.to == Party{Party::Kind::Module, 0}) off = i;
      if (c.entry == "ReceiveLookahead" && c.from == Party{Party::Kind::Module, 0}) frame = i;
    }
    // A skipped run must show that KESTREL had been told IndicationOff, that no frame went out,
    // and that the one arrival carries the reason.
    if (r.runs[k].outcome == bench::Outcome::Skipped) {
      ++skipped;
      EXPECT_FALSE(frame.has_value());
      EXPECT_TRUE(off.has_value());
      ASSERT_EQ(p.arrived.size(), 1u);
      EXPECT_EQ(p.arrived[0].skipped, "the indications of KESTREL are off");
    } else {
      ++clean;
      EXPECT_EQ(r.runs[k].outcome, bench::Outcome::Clean);
      // The run is equal to the order that plays the frame before the step, so the frame counts as
      // having come first even where it broke into the entry.
      EXPECT_EQ(r.runs[k].order, bench::Timing::Before);
      EXPECT_TRUE(p.warnings.empty()) << bench::FormatContractWarning(p, p.warnings.front());
      ASSERT_TRUE(frame.has_value());
      // The MAC may not be told IndicationOff at all: when the frame comes in time, OSPREY's
      // request is counted first and the vector does not call KESTREL for TALLOW's. Where the call
      // does exist, the frame must come before it.
      EXPECT_TRUE(!off || *frame < *off);
    }
  }
  // Without these two, a sweep with only one kind of run would pass while half of the checks above
  // were never made.
  EXPECT_GT(clean, 0u);
  EXPECT_GT(skipped, 0u);
}

// The refusal has the same type as that of a malformed scenario, so a caller can catch both in one
// place.
TEST(Sweep, OfAStepWithoutAnInterruptIsRefused) {
  const Scenario s = ShippedScenario("shared-adapter");
  EXPECT_THROW((void)bench::Sweep(s, 4, [&](const bench::PlayOptions& o) { return PlayOnExample(s, o); }),
               bench::ScenarioError);
}

// The invariants catch what a faulty vector would leave: a count that lost a request, a
// client called twice for one frame, a frame offered on after a client took it, a filter
// the client never asked for.
TEST(Invariants, CatchWhatAFaultyVectorWouldLeave) {
  const Played good = PlayOnExample(ShippedScenario("interrupt-in-indication-off"));
  // Both plays must satisfy the invariants as they are. Only then does a violation found below
  // come from the change made to the copy.
  ASSERT_TRUE(bench::CheckInvariants(good).empty());
  const Played shared = PlayOnExample(ShippedScenario("shared-adapter"));
  ASSERT_TRUE(bench::CheckInvariants(shared).empty());

  struct Fault {
    const char* name;
    // Points at one of the two plays above, which live until the end of the test; it does not own
    // it.
    const Played* base;
    std::function<void(Played&)> spoil;
    // A part of the message that only the intended fault should bring up, so a different invariant
    // failing first does not pass for it.
    const char* expect;
  };
  // Finds the first call in which a vector offers a frame to a client. If there is none it returns
  // the size of the trace, which is no valid index; the faults below use it only on the
  // shared-adapter play, where step 6 has two such calls.
  auto firstFrameClient = [](Played& p) {
    for (std::size_t i = 0; i < p.trace.size(); ++i)
      if (p.trace[i].entry == "ReceiveLookahead" && p.trace[i].from.kind == Party::Kind::Vector) return i;
    return p.trace.size();
  };
  // Each fault changes one thing. The count goes from 0 to 1 with nobody asking. In the frame that
  // TALLOW left to OSPREY, TALLOW's answer becomes 0, so OSPREY is called after it was taken.
  // OSPREY's filter becomes 6 where it asked for 4.
  const std::vector<Fault> faults = {
      {"a lost request", &good, [](Played& p) { p.state.vectors[0].indicationOffCount = 1; },
       "indicationOffCount is 1"},
      {"a client called twice", &shared,
       [&](Played& p) {
         const std::size_t i = firstFrameClient(p);
         // Puts a copy of the call straight after itself, so the trace of the frame shows TALLOW
         // twice and then OSPREY.
         p.trace.insert(p.trace.begin() + static_cast<std::ptrdiff_t>(i) + 1, p.trace[i]);
       },
       "was called twice"},
      {"a frame offered on after it was taken", &shared,
       [&](Played& p) { p.trace[firstFrameClient(p)].result = 0; }, "took it with 0x0000"},
      {"a filter never asked for", &shared, [](Played& p) { p.state.vectors[0].clients[1].packetFilter = 6; },
       "keeps packetFilter 6"},
  };
  for (const Fault& f : faults) {
    SCOPED_TRACE(f.name);
    // Works on a copy, because three of the faults start from the same play and must not see each
    // other's changes.
    Played p = *f.base;
    f.spoil(p);
    const std::vector<std::string> broken = bench::CheckInvariants(p);
    // An empty list would mean that the fault went unnoticed, and front() below would then have
    // nothing to return.
    ASSERT_FALSE(broken.empty());
    EXPECT_NE(broken.front().find(f.expect), std::string::npos) << broken.front();
  }
}

}  // namespace
}  // namespace quillor
