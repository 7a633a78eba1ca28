// The bind-and-start engine over small sets of scripted modules: the result of every kind of
// run, the orders other modules rely on, counting binders, running out of vectors, the
// failing-modules buffer, modules whose tables went away, and a comparison with a small
// model over many generated module sets.
#include "registry/engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "interface/records.h"
#include "registry/registry_state.h"
#include "support/scripted_modules.h"
#include "vector/vector.h"

namespace quillor {
namespace {

using interface::EntryKind;
using interface::SystemRequestFrame;
using modules::Mac;
using modules::ModuleDescription;
using modules::Protocol;
using platform::FarPtr;
using platform::Machine;
using registry::ModuleRegistry;
using registry::ModuleSlot;
using testing::ScriptedModules;
using Names = std::optional<std::string>;  // nullopt: the field is not written

constexpr uint16_t kSuccess = 0;
constexpr uint16_t kInvalidParameter = 7;
constexpr uint16_t kAlreadyStarted = 0x20;
constexpr uint16_t kIncompleteBinding = 0x21;
constexpr uint16_t kNoBinding = 0x29;
constexpr uint16_t kGeneralFailure = 0xFF;
constexpr uint8_t kUntouched = 0xEE;  // what the buffer holds before a run

// ---- scripted modules ----------------------------------------------------------------------

ModuleDescription NoList(std::string name, uint8_t level) {
  ModuleDescription d = Protocol(std::move(name), level, {});
  d.bindings.reset();
  return d;
}
// A module that answers InitiateBind with `status` and binds to nothing.
ModuleDescription Refusing(ModuleDescription d, uint16_t status) {
  d.answers.initiateBind = status;
  return d;
}
// A MAC that answers every Bind with `status`.
ModuleDescription MacAnswering(std::string name, uint16_t status) {
  ModuleDescription d = Mac(std::move(name));
  d.answers.bind = status;
  return d;
}
ModuleDescription Failing(ModuleDescription d) {
  d.failsInitialization = true;
  return d;
}
std::string Numbered(const char* prefix, std::size_t i) {
  return prefix + std::string(i < 10 ? "0" : "") + std::to_string(i);
}

// ---- running the engine -------------------------------------------------------------------

struct Outcome {
  uint16_t status = 0;
  std::vector<uint8_t> buffer;  // the 32 bytes of FailingModules after the run
};

// BindAndStart from a driver, `runs` times, with a buffer in its memory that holds 0xEE
// before each (or none); the outcome of the last run.
Outcome RunEngine(ScriptedModules& b, bool withBuffer = true, int runs = 1) {
  modules::ManagerClient& client = b.client;
  const FarPtr buffer = client.Scratch();
  Outcome out;
  for (int r = 0; r < runs; ++r) {
    b.m.FillBlock(buffer, kUntouched, interface::FailingModules::kSize);
    const auto result =
        client.Send(interface::opcode::kBindAndStart, withBuffer ? buffer : FarPtr{});
    EXPECT_EQ(result.ioctlResult, 0);
    out.status = result.status;
  }
  out.buffer = b.Bytes(buffer, interface::FailingModules::kSize);
  return out;
}

// The bytes a FailingModules buffer holds after a run that wrote these names.
std::vector<uint8_t> BufferWith(const Names& upper, const Names& lower) {
  std::vector<uint8_t> out(interface::FailingModules::kSize, kUntouched);
  auto put = [&](std::size_t at, const Names& name) {
    if (!name) return;
    for (std::size_t i = 0; i < 16; ++i) {
      if (i < name->size()) {
        out[at + i] = static_cast<uint8_t>((*name)[i]);
      } else {
        out[at + i] = 0;
        return;
      }
    }
  };
  put(0, upper);
  put(16, lower);
  return out;
}

// One InitiateBind as the module told to bind recorded it.
struct Issued {
  std::size_t module;  // bench index
  FarPtr lower;
  uint16_t last;
  uint64_t step;
};
std::vector<Issued> InitiateBinds(ScriptedModules& b) {
  std::vector<Issued> out;
  for (std::size_t i = 0; i < b.modules.size(); ++i)
    for (const auto& call : b[i].CallsOf(EntryKind::SystemRequest))
      if (call.Word(SystemRequestFrame::opcode.offset) == interface::system_request::kInitiateBind)
        out.push_back({i, call.Far(SystemRequestFrame::param2.offset),
                       call.Word(SystemRequestFrame::param3.offset), call.step});
  std::sort(out.begin(), out.end(), [](const Issued& a, const Issued& c) { return a.step < c.step; });
  return out;
}

platform::Rec<ModuleSlot> SlotOf(ScriptedModules& b, uint16_t n) {
  return b.mm.Data().Sub(driver::ManagerData::registry).Elem(ModuleRegistry::slots, n - 1u);
}

// ---- results by case ----------------------------------------------------------------------

TEST(EngineResults, EveryKindOfRunGivesItsStatusAndNames) {
  struct Case {
    const char* name;
    std::vector<ModuleDescription> modules;
    uint16_t status;
    Names upper, lower;
    int runs = 1;
    bool buffer = true;
  };
  auto named = [](std::string name, std::vector<std::string> list, uint8_t level = 2) {
    return Protocol(std::move(name), level, std::move(list));
  };
  auto seventeenMacs = [&](std::optional<std::size_t> refusing) {
    std::vector<ModuleDescription> mods;
    std::vector<std::string> all;
    for (std::size_t i = 0; i < 17; ++i) {
      mods.push_back(refusing == i ? MacAnswering(Numbered("M", i), 0x31) : Mac(Numbered("M", i)));
      all.push_back(Numbered("M", i));
    }
    mods.push_back(named("TALLOW", all));
    mods.push_back(named("WREN", all));
    return mods;
  };
  const std::vector<Case> cases = {
      {"called again", {Mac("KESTREL"), named("TALLOW", {"KESTREL"})}, kAlreadyStarted, "", "", 2},
      {"called again, no buffer", {Mac("KESTREL"), named("TALLOW", {"KESTREL"})}, kAlreadyStarted,
       std::nullopt, std::nullopt, 2, false},
      {"called again after a failure", {Mac("KESTREL"), named("TALLOW", {"NOWHERE"})},
       kAlreadyStarted, "", "", 2},
      {"two modules, the InitiateBind refused",
       {Mac("KESTREL"), Refusing(NoList("TALLOW", 2), 0x44)}, 0x44, "TALLOW", "KESTREL"},
      {"two modules, protocol first with an empty list",
       {Refusing(Protocol("TALLOW", 3, {}), 0x44), Mac("KESTREL")}, 0x44, "TALLOW", "KESTREL"},
      {"two modules, level 0 refused", {Mac("KESTREL"), Refusing(NoList("TALLOW", 0), 0x45)}, 0x45,
       "TALLOW", "KESTREL"},
      {"two modules, bound", {Mac("KESTREL"), NoList("TALLOW", 2)}, kSuccess, std::nullopt,
       std::nullopt},
      {"two modules, the MAC refused the Bind", {MacAnswering("KESTREL", 0x35), NoList("TALLOW", 2)},
       0x35, "TALLOW", "KESTREL"},
      {"a MAC refused its vector",
       {MacAnswering("KESTREL", 0x31), named("TALLOW", {"KESTREL"}), named("WREN", {"KESTREL"})},
       0x31, "VECTOR", "KESTREL"},
      {"a seventeenth vector", seventeenMacs(std::nullopt), kGeneralFailure, "", ""},
      {"a seventeenth vector after a refusal", seventeenMacs(5), kGeneralFailure, "VECTOR", "M05"},
      {"InitiateBind refused, to a MAC",
       {Mac("KESTREL"), Mac("MARTEN"), Refusing(named("TALLOW", {"KESTREL"}), 0x44)}, 0x44,
       "TALLOW", "KESTREL"},
      {"InitiateBind refused, to a vector",
       {Mac("KESTREL"), Refusing(named("TALLOW", {"KESTREL"}), 0x44), named("WREN", {"KESTREL"})},
       0x44, "TALLOW", "VECTOR"},
      {"the MAC refused the protocol's Bind",
       {MacAnswering("KESTREL", 0x35), Mac("MARTEN"), named("TALLOW", {"KESTREL"})}, 0x35, "TALLOW",
       "KESTREL"},
      {"a vector's fifth client",
       {Mac("KESTREL"), named("P1", {"KESTREL"}), named("P2", {"KESTREL"}), named("P3", {"KESTREL"}),
        named("P4", {"KESTREL"}), named("P5", {"KESTREL"})},
       kGeneralFailure, "P5", "VECTOR"},
      {"an entry naming no registered module",
       {Mac("KESTREL"), Mac("MARTEN"), named("TALLOW", {"KESTREL", "NoWhere"})},
       kIncompleteBinding, "TALLOW", "NoWhere"},
      {"one MAC and a list naming only an unknown module", {Mac("KESTREL"), named("TALLOW", {"NOWHERE"})},
       kIncompleteBinding, "TALLOW", "NOWHERE"},
      {"the first failure decides",
       {Mac("KESTREL"), Mac("MARTEN"), named("TALLOW", {"NoWhere"}),
        Refusing(named("WREN", {"KESTREL"}), 0x44)},
       kIncompleteBinding, "TALLOW", "NoWhere"},
      {"a lower level fails first whatever the registration order",
       {Mac("KESTREL"), Mac("MARTEN"), Refusing(named("KITE", {"KESTREL"}, 3), 0x46),
        Refusing(named("WREN", {"KESTREL"}), 0x44)},
       0x44, "WREN", "VECTOR"},
      {"a refusal after an unknown name in the same list",
       {Mac("KESTREL"), Mac("MARTEN"), Refusing(named("TALLOW", {"NOWHERE", "KESTREL"}), 0x44)},
       kIncompleteBinding, "TALLOW", "NOWHERE"},
      {"everything bound", {Mac("KESTREL"), Mac("MARTEN"), named("TALLOW", {"KESTREL"})}, kSuccess,
       std::nullopt, std::nullopt},
      {"nothing registered", {}, kNoBinding, std::nullopt, std::nullopt},
      {"only MACs, one naming another twice",
       {Protocol("KESTREL", 1, {"MARTEN", "marten"}), Mac("MARTEN")}, kNoBinding, std::nullopt,
       std::nullopt},
      {"only MACs", {Mac("KESTREL"), Mac("MARTEN"), Mac("KITE")}, kNoBinding, std::nullopt,
       std::nullopt},
      {"protocols with empty lists", {Mac("KESTREL"), Protocol("TALLOW", 2, {}), NoList("WREN", 2)},
       kNoBinding, std::nullopt, std::nullopt},
      {"names of 16 bytes are copied whole",
       {Mac("KESTREL"), Mac("MARTEN"), named("ABCDEFGHIJKLMNOP", {"QRSTUVWXYZABCDEF"})},
       kIncompleteBinding, "ABCDEFGHIJKLMNOP", "QRSTUVWXYZABCDEF"},
      {"names of 15 bytes and their NUL",
       {Mac("KESTREL"), Mac("MARTEN"), named("ABCDEFGHIJKLMNO", {"QRSTUVWXYZABCDE"})},
       kIncompleteBinding, "ABCDEFGHIJKLMNO", "QRSTUVWXYZABCDE"},
      {"a failure without a buffer", {Mac("KESTREL"), named("TALLOW", {"NOWHERE"})},
       kIncompleteBinding, std::nullopt, std::nullopt, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedModules bench(c.modules);
    const Outcome out = RunEngine(bench, c.buffer, c.runs);
    EXPECT_EQ(out.status, c.status);
    EXPECT_EQ(out.buffer, BufferWith(c.upper, c.lower));
  }
}

// A buffer the caller cannot write is refused before anything is done: the engine has not
// started and runs with the next request.
TEST(EngineResults, ABufferTheCallerCannotWriteIsRefusedAndTheEngineHasNotRun) {
  ScriptedModules bench({Mac("KESTREL"), Protocol("TALLOW", 2, {"KESTREL"})});
  platform::Context& sys = bench.mm.k.SysInitContext();
  modules::ManagerClient& client = bench.client;
  const FarPtr readOnly = bench.mm.k.NewSegment(sys, 32, false, false);
  const FarPtr small = bench.mm.k.NewSegment(sys, 31, false);
  for (const FarPtr buffer : {readOnly, small, FarPtr{1, 0}}) {
    EXPECT_EQ(client.Send(interface::opcode::kBindAndStart, buffer).status, kInvalidParameter);
    EXPECT_TRUE(bench[1].CallsOf(EntryKind::SystemRequest).empty());
  }
  EXPECT_EQ(client.Send(interface::opcode::kBindAndStart, client.Scratch()).status, kSuccess);
  EXPECT_EQ(bench[1].CallsOf(EntryKind::SystemRequest).size(), 1u);
}

// ---- orders --------------------------------------------------------------------------------

// Every vector has sent its Bind to its MAC before the first InitiateBind; level 2 is told
// before level 3, modules of a level in registration order, each module's entries in the
// order of its list, and only the final entry carries last = 1. Vectors are given out in
// slot order, and a vector's clients with equal InterfaceFlags stand in the order they
// bound.
TEST(EngineOrders, TheOrdersOtherModulesRelyOn) {
  ScriptedModules bench({Protocol("KITE", 3, {"TALLOW"}), Mac("KESTREL"),
                     Protocol("TALLOW", 2, {"KESTREL", "MARTEN"}), Mac("MARTEN"),
                     Protocol("WREN", 2, {"kestrel"}), Protocol("OSPREY", 2, {"Marten", "KESTREL"})});
  Machine& m = bench.m;
  ASSERT_EQ(RunEngine(bench).status, kSuccess);
  enum : std::size_t { kKite, kKestrel, kTallow, kMarten, kWren, kOsprey };

  EXPECT_EQ(SlotOf(bench, 2).Get(m, ModuleSlot::vectorIndex), 0);  // KESTREL, three binders
  EXPECT_EQ(SlotOf(bench, 4).Get(m, ModuleSlot::vectorIndex), 1);  // MARTEN, two
  EXPECT_EQ(SlotOf(bench, 2).Get(m, ModuleSlot::binderCount), 3);
  EXPECT_EQ(SlotOf(bench, 4).Get(m, ModuleSlot::binderCount), 2);

  const std::vector<Issued> issued = InitiateBinds(bench);
  struct Want {
    std::size_t module;
    FarPtr lower;
    uint16_t last;
  };
  const FarPtr v0 = bench.VectorTable(0), v1 = bench.VectorTable(1);
  const std::vector<Want> want = {{kTallow, v0, 0}, {kTallow, v1, 1}, {kWren, v0, 1},
                                  {kOsprey, v1, 0}, {kOsprey, v0, 1},
                                  {kKite, bench[kTallow].Characteristics(), 1}};
  ASSERT_EQ(issued.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(issued[i].module, want[i].module);
    EXPECT_EQ(issued[i].lower, want[i].lower);
    EXPECT_EQ(issued[i].last, want[i].last);
  }
  // Both vectors bound to their MACs before the first InitiateBind.
  for (const std::size_t mac : {std::size_t{kKestrel}, std::size_t{kMarten}}) {
    const auto binds = bench[mac].CallsOf(EntryKind::SystemRequest);
    ASSERT_EQ(binds.size(), 1u);
    EXPECT_EQ(binds[0].Word(SystemRequestFrame::opcode.offset), interface::system_request::kBind);
    EXPECT_LT(binds[0].step, issued.front().step);
  }
  EXPECT_EQ(bench.ClientIds(0), (std::vector<uint16_t>{3, 5, 6}));
  EXPECT_EQ(bench.ClientIds(1), (std::vector<uint16_t>{3, 6}));
  EXPECT_EQ(bench[kKite].LowerTable(m), bench[kTallow].Characteristics());
}

// When the final entry names no registered module, no InitiateBind of that module carries
// last = 1; its other entries are still bound.
TEST(EngineOrders, LastIsNotCarriedWhenTheFinalEntryNamesNoModule) {
  ScriptedModules bench({Mac("KESTREL"), Mac("MARTEN"),
                     Protocol("TALLOW", 2, {"KESTREL", "MARTEN", "NOWHERE"})});
  EXPECT_EQ(RunEngine(bench).status, kIncompleteBinding);
  const auto issued = InitiateBinds(bench);
  ASSERT_EQ(issued.size(), 2u);
  EXPECT_EQ(issued[0].last, 0);
  EXPECT_EQ(issued[1].last, 0);
}

// Which module an entry binds to: the first registered that bears the name, whatever its
// level, the module itself included; names match without regard to the case of a to z.
TEST(EngineOrders, AnEntryBindsToTheFirstRegisteredModuleOfItsName) {
  struct Case {
    const char* name;
    std::vector<ModuleDescription> modules;
    std::size_t upper;
    std::size_t lower;
  };
  const std::vector<Case> cases = {
      {"itself", {Mac("KESTREL"), Mac("MARTEN"), Protocol("TALLOW", 2, {"TALLOW"})}, 2, 2},
      {"an earlier one of its name",
       {NoList("TALLOW", 5), Mac("MARTEN"), Protocol("TALLOW", 2, {"TALLOW"})}, 2, 0},
      {"the earlier of two MACs of one name",
       {Mac("KESTREL"), Mac("Kestrel"), Protocol("TALLOW", 2, {"kestrel"})}, 2, 0},
      {"a level-2 module from level 3",
       {Mac("KESTREL"), Protocol("WREN", 3, {"TALLOW"}), Protocol("TALLOW", 2, {})}, 1, 2},
      {"the MAC named once, with no vector",
       {Mac("KESTREL"), Protocol("TALLOW", 2, {"KESTREL"})}, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedModules bench(c.modules);
    EXPECT_EQ(RunEngine(bench).status, kSuccess);
    const auto issued = InitiateBinds(bench);
    ASSERT_EQ(issued.size(), 1u);
    EXPECT_EQ(issued[0].module, c.upper);
    EXPECT_EQ(issued[0].lower, bench[c.lower].Characteristics());
    EXPECT_EQ(issued[0].last, 1);
    EXPECT_EQ(bench.Vectors().Get(bench.m, vector::VectorState::vectorCount), 0u);
  }
}

// ---- counting binders and running out of vectors -------------------------------------------

// Every entry that names the MAC counts, in any other module's list (MACs and level 0
// included), twice when named twice; the MAC's own list does not. A MAC named more than 255
// times is counted at 255, so that it still gets its vector.
TEST(EngineBinders, EveryEntryCountsAndTheCountHoldsAt255) {
  struct Case {
    const char* name;
    std::vector<ModuleDescription> modules;
    uint8_t binders;  // of slot 1
    bool vector;
  };
  auto many = [](std::size_t n) { return std::vector<std::string>(n, "Kestrel"); };
  const std::vector<Case> cases = {
      {"named once", {Mac("KESTREL"), Protocol("TALLOW", 2, {"KESTREL"})}, 1, false},
      {"one list naming it twice",
       {Mac("KESTREL"), Mac("MARTEN"), Protocol("TALLOW", 2, {"KESTREL", "kestrel"})}, 2, true},
      {"its own list does not count", {Protocol("KESTREL", 1, {"KESTREL"}), Protocol("TALLOW", 2, {"KESTREL"})},
       1, false},
      {"lists of a MAC and of level 0",
       {Mac("KESTREL"), Protocol("MARTEN", 1, {"KESTREL"}), Protocol("TALLOW", 0, {"KESTREL"})}, 2,
       true},
      {"255 times", {Mac("KESTREL"), Protocol("TALLOW", 0, many(255))}, 255, true},
      {"256 times", {Mac("KESTREL"), Protocol("TALLOW", 0, many(256))}, 255, true},
      {"300 times", {Mac("KESTREL"), Protocol("TALLOW", 0, many(200)), Protocol("WREN", 0, many(100))},
       255, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedModules bench(c.modules);
    (void)RunEngine(bench);
    EXPECT_EQ(SlotOf(bench, 1).Get(bench.m, ModuleSlot::binderCount), c.binders);
    EXPECT_EQ(bench.Vectors().Get(bench.m, vector::VectorState::vectorCount), c.vector ? 1u : 0u);
  }
}

// Seventeen MACs each named by two protocols: the first sixteen in slot order get vectors 0
// to 15, the seventeenth gets none and is sent no Bind, and no protocol is told to bind.
TEST(EngineBinders, ASeventeenthVectorEndsTheRunBeforeAnyBinding) {
  std::vector<ModuleDescription> mods;
  std::vector<std::string> all;
  for (std::size_t i = 0; i < 17; ++i) {
    if (i == 3) mods.push_back(Protocol("TALLOW", 2, {}));  // a slot between the MACs
    mods.push_back(Mac(Numbered("M", i)));
    all.push_back(Numbered("M", i));
  }
  mods.push_back(Protocol("WREN", 2, all));
  mods.push_back(Protocol("KITE", 3, all));
  ScriptedModules bench(mods);
  EXPECT_EQ(RunEngine(bench).status, kGeneralFailure);
  EXPECT_EQ(bench.Vectors().Get(bench.m, vector::VectorState::vectorCount), 16u);
  uint16_t v = 0;
  for (std::size_t i = 0; i < mods.size(); ++i) {
    if (mods[i].level != 1) continue;
    SCOPED_TRACE(mods[i].moduleName);
    const auto binds = bench[i].CallsOf(EntryKind::SystemRequest);
    if (v < 16) {
      EXPECT_EQ(SlotOf(bench, static_cast<uint16_t>(i + 1)).Get(bench.m, ModuleSlot::vectorIndex), v);
      ASSERT_EQ(binds.size(), 1u);
      EXPECT_EQ(binds[0].Far(SystemRequestFrame::param1.offset), bench.VectorTable(v));
    } else {
      EXPECT_TRUE(binds.empty());
    }
    ++v;
  }
  EXPECT_TRUE(InitiateBinds(bench).empty());
}

// ---- kept tables that went away ------------------------------------------------------------

struct KeptCase {
  const char* name;
  std::vector<ModuleDescription> modules;  // the last one's tables go away
  std::vector<uint16_t> walk;               // the slots GetNextMac lists
  uint16_t status;
  std::vector<std::pair<std::size_t, std::size_t>> binds;  // (told, to), bench indices
};

// The slots GetNextMac lists, from the first on (at most 8).
std::vector<uint16_t> MacWalk(ScriptedModules& bench) {
  std::vector<uint16_t> walk;
  uint16_t cursor = 0;
  do {
    const auto r = bench.client.Send(interface::opcode::kGetNextMac, {}, {}, cursor);
    EXPECT_EQ(r.status, kSuccess);
    if (r.status != kSuccess) break;
    cursor = r.word1;
    if (cursor != 0) walk.push_back(cursor);
  } while (cursor != 0 && walk.size() < 8);
  return walk;
}

// The walk and bind-and-start pass over the last module's slot without a fault: it is not
// listed, not counted, not told to bind and its name is not matched.
void ExpectPassedOver(const KeptCase& c) {
  ScriptedModules bench(c.modules);
  modules::NetworkModule& gone = *bench.modules.back();
  ASSERT_EQ(gone.init().registrationStatus, kSuccess);  // it did register
  EXPECT_EQ(bench.mm.Data().Sub(driver::ManagerData::registry).Get(bench.m, ModuleRegistry::moduleCount),
            c.modules.size());

  EXPECT_EQ(MacWalk(bench), c.walk);

  EXPECT_EQ(RunEngine(bench).status, c.status);
  std::vector<std::pair<std::size_t, std::size_t>> binds;
  for (const Issued& i : InitiateBinds(bench))
    for (std::size_t to = 0; to + 1 < bench.modules.size(); ++to)
      if (i.lower == bench[to].Characteristics()) binds.emplace_back(i.module, to);
  EXPECT_EQ(binds, c.binds);
  EXPECT_TRUE(gone.Calls().empty());
  const auto goneSlot = SlotOf(bench, static_cast<uint16_t>(c.modules.size()));
  EXPECT_EQ(goneSlot.Get(bench.m, ModuleSlot::binderCount), 0);
}

// A module that registers and then fails its own initialization is discarded with its
// segments, and every selector of it names nothing.
TEST(EngineKeptTables, AModuleDiscardedAfterRegisteringIsPassedOver) {
  const std::vector<KeptCase> cases = {
      {"a MAC that a protocol names",
       {Mac("KESTREL"), Protocol("TALLOW", 2, {"KESTREL", "MARTEN"}), Failing(Mac("MARTEN"))},
       {1},
       kIncompleteBinding,
       {{1, 0}}},
      {"a protocol that would have made a second binder",
       {Mac("KESTREL"), Protocol("TALLOW", 2, {"KESTREL"}), Failing(Protocol("WREN", 2, {"KESTREL"}))},
       {1},
       kSuccess,
       {{1, 0}}},
      {"the second of two modules",
       {Mac("KESTREL"), Failing(NoList("TALLOW", 2))},
       {1},
       kNoBinding,
       {}},
      {"the first MAC of two",
       {Failing(Mac("KESTREL"))},
       {},
       kNoBinding,
       {}},
  };
  for (const KeptCase& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectPassedOver(c);
  }
}

// The platform gives a discarded module's selectors to the next segments it makes: a MAC
// loaded after the one that failed registers its table under the same pointer. The gone
// module's slot still names a readable table, but one with another module ID: it is passed
// over, and the new MAC is listed, counted and gets its vector once.
TEST(EngineKeptTables, ASlotWhoseSelectorANewModuleTookIsPassedOver) {
  enum : std::size_t { kKestrel, kMarten, kPlover };  // then TALLOW and WREN
  ScriptedModules bench({Mac("KESTREL"), Failing(Mac("MARTEN")), Mac("PLOVER"),
                     Protocol("TALLOW", 2, {"PLOVER"}), Protocol("WREN", 2, {"PLOVER"})});
  ASSERT_EQ(bench[kMarten].Characteristics(), bench[kPlover].Characteristics());  // the reuse
  EXPECT_EQ(MacWalk(bench), (std::vector<uint16_t>{1, 3}));

  EXPECT_EQ(RunEngine(bench).status, kSuccess);
  EXPECT_EQ(SlotOf(bench, 2).Get(bench.m, ModuleSlot::binderCount), 0);
  EXPECT_EQ(SlotOf(bench, 3).Get(bench.m, ModuleSlot::binderCount), 2);
  std::size_t binds = 0;
  for (const auto& call : bench[kPlover].CallsOf(EntryKind::SystemRequest))
    if (call.Word(SystemRequestFrame::opcode.offset) == interface::system_request::kBind) ++binds;
  EXPECT_EQ(binds, 1u);  // one vector, which both protocols bound to
  const auto issued = InitiateBinds(bench);
  ASSERT_EQ(issued.size(), 2u);
  EXPECT_EQ(issued[0].lower, bench.VectorTable(0));
  EXPECT_EQ(issued[1].lower, bench.VectorTable(0));
  EXPECT_TRUE(bench[kKestrel].CallsOf(EntryKind::SystemRequest).empty());
}

// A module that keeps less of its data than its tables take: the platform cuts its data
// segment at the end the module answered, so its selector still names a segment but the
// limit no longer covers the table, or the binding list's head, or its names. Such a slot
// is passed over as if the module had gone.
TEST(EngineKeptTables, AModuleWhoseTablesLieBehindItsDataEndIsPassedOver) {
  using modules::ModuleData;
  auto keeping = [](ModuleDescription d, uint16_t dataEnd) {
    d.dataEnd = dataEnd;
    return d;
  };
  const uint16_t table = ModuleData::characteristics.offset;
  const uint16_t list = ModuleData::bindingList.offset;
  const std::vector<KeptCase> cases = {
      {"a MAC whose table is cut before its level",
       {Mac("KESTREL"), Protocol("TALLOW", 2, {"KESTREL", "MARTEN"}),
        keeping(Mac("MARTEN"), static_cast<uint16_t>(table + interface::ModuleCharacteristics::upperLevel.offset))},
       {1},
       kIncompleteBinding,
       {{1, 0}}},
      {"a MAC whose table loses its last byte",
       {Mac("KESTREL"), Protocol("TALLOW", 2, {"KESTREL", "MARTEN"}),
        keeping(Mac("MARTEN"), static_cast<uint16_t>(table + interface::ModuleCharacteristics::kSize - 1))},
       {1},
       kIncompleteBinding,
       {{1, 0}}},
      {"a protocol whose binding list's head is cut",
       {Mac("KESTREL"), Protocol("TALLOW", 2, {"KESTREL"}),
        keeping(Protocol("WREN", 2, {"KESTREL"}), static_cast<uint16_t>(list + 1))},
       {1},
       kSuccess,
       {{1, 0}}},
      {"a protocol whose binding list's names are cut",
       {Mac("KESTREL"), Protocol("TALLOW", 2, {"KESTREL"}),
        keeping(Protocol("WREN", 2, {"KESTREL"}),
                static_cast<uint16_t>(list + interface::BindingList::NameOffset(1) - 1))},
       {1},
       kSuccess,
       {{1, 0}}},
      {"the second of two modules, with an empty list that is cut",
       {Mac("KESTREL"), keeping(Protocol("TALLOW", 2, {}), list)},
       {1},
       kNoBinding,
       {}},
  };
  for (const KeptCase& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectPassedOver(c);
  }
}

// ---- a model of the engine -------------------------------------------------------------------

// What a generated module is and does.
struct Scripted {
  std::string name;
  uint8_t level = 1;
  std::optional<std::vector<std::string>> list;
  uint16_t bindAnswer = 0;
  std::optional<uint16_t> initiateAnswer;
  uint32_t flags = 1;
};

// One InitiateBind: the module told, and the module (or vector) it is told to bind to.
struct Told {
  std::size_t module;
  int lowerModule;  // -1: a vector
  int vector;       // -1: a module
  uint16_t last;
  bool operator==(const Told&) const = default;
};

struct Expected {
  uint16_t status = kSuccess;
  Names upper, lower;
  std::vector<Told> told;
  std::vector<std::vector<std::size_t>> clients;  // per vector given out, in table order
};

std::string Folded(const std::string& s) {
  std::string out = s;
  for (char& ch : out)
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 0x20);
  return out;
}

// The engine as the rules state it, over host values, with the scripted modules' answers
// and the vectors' Bind.
Expected Model(const std::vector<Scripted>& mods) {
  Expected x;
  struct Vector {
    uint16_t macStatus;
    std::vector<std::pair<uint32_t, std::size_t>> clients;
  };
  std::vector<Vector> vectors;
  const std::size_t n = mods.size();
  std::vector<std::size_t> vectorOf(n, 0);
  std::vector<unsigned> binders(n, 0);
  auto listed = [&](std::size_t i) { return mods[i].list ? mods[i].list->size() : 0; };
  // The module told to bind answers as scripted, or with what the module or vector it binds
  // to answers its Bind.
  auto tellModule = [&](std::size_t u, std::size_t lower, uint16_t last) -> uint16_t {
    x.told.push_back({u, static_cast<int>(lower), -1, last});
    return mods[u].initiateAnswer ? *mods[u].initiateAnswer : mods[lower].bindAnswer;
  };
  auto tellVector = [&](std::size_t u, std::size_t v, uint16_t last) -> uint16_t {
    x.told.push_back({u, -1, static_cast<int>(v), last});
    if (mods[u].initiateAnswer) return *mods[u].initiateAnswer;
    Vector& vec = vectors.at(v);
    if (mods[u].flags == 0 || vec.clients.size() >= 4) return kGeneralFailure;
    if (vec.macStatus != 0) return vec.macStatus;
    auto at = std::find_if(vec.clients.begin(), vec.clients.end(),
                           [&](const auto& c) { return c.first > mods[u].flags; });
    vec.clients.insert(at, {mods[u].flags, u});
    return kSuccess;
  };
  auto fail = [&](uint16_t s, Names upper, Names lower) {
    if (x.status != kSuccess) return;
    x.status = s;
    if (upper) x.upper = upper;
    if (lower) x.lower = lower;
  };

  bool twoModules = false;
  if (n == 2) {
    for (const auto& [lower, upper] : {std::pair<std::size_t, std::size_t>{0, 1}, {1, 0}}) {
      if (mods[lower].level == 1 && mods[upper].level != 1 && listed(upper) == 0) {
        twoModules = true;
        fail(tellModule(upper, lower, 1), mods[upper].name, mods[lower].name);
        break;
      }
    }
  }
  if (!twoModules) {
    for (std::size_t i = 0; i < n; ++i) {
      if (mods[i].level != 1) continue;
      for (std::size_t j = 0; j < n; ++j)
        if (j != i && mods[j].list)
          for (const auto& e : *mods[j].list)
            if (Folded(e) == Folded(mods[i].name)) binders[i] = std::min(binders[i] + 1, 255u);
    }
    bool ranOut = false;
    for (std::size_t i = 0; i < n && !ranOut; ++i) {
      if (mods[i].level != 1 || binders[i] <= 1) continue;
      if (vectors.size() >= 16) {
        x.status = kGeneralFailure;
        ranOut = true;
        break;
      }
      vectorOf[i] = vectors.size();
      vectors.push_back({mods[i].bindAnswer, {}});
      if (mods[i].bindAnswer != 0) fail(mods[i].bindAnswer, "VECTOR", mods[i].name);
    }
    unsigned highest = 0;
    for (const Scripted& s : mods) highest = std::max<unsigned>(highest, s.level);
    for (unsigned level = 2; level <= highest && !ranOut; ++level) {
      for (std::size_t u = 0; u < n; ++u) {
        if (mods[u].level != level || listed(u) == 0) continue;
        const std::string upper = mods[u].name;
        for (std::size_t e = 0; e < listed(u); ++e) {
          const std::string& wanted = (*mods[u].list)[e];
          std::size_t found = n;
          for (std::size_t k = 0; k < n && found == n; ++k)
            if (Folded(mods[k].name) == Folded(wanted)) found = k;
          if (found == n) {
            fail(kIncompleteBinding, upper, wanted);
            continue;
          }
          const uint16_t last = e + 1 == listed(u) ? 1 : 0;
          const bool toVector = mods[found].level == 1 && binders[found] > 1;
          const uint16_t s = toVector ? tellVector(u, vectorOf[found], last)
                                      : tellModule(u, found, last);
          if (s != kSuccess) fail(s, upper, toVector ? "VECTOR" : mods[found].name);
        }
      }
    }
  }
  if (x.status != kSuccess) {
    if (!x.upper) x.upper = "";
    if (!x.lower) x.lower = "";
  } else if (x.told.empty()) {
    x.status = kNoBinding;
  }
  for (const Vector& v : vectors) {
    x.clients.emplace_back();
    for (const auto& c : v.clients) x.clients.back().push_back(c.second);
  }
  return x;
}

// Many small generated module sets, each run by the engine on a machine of its own and by the
// model: the same status and names, the same InitiateBinds in the same order, the same
// clients of every vector.
TEST(EngineModel, GeneratedModuleSetsAgreeWithTheModel) {
  std::mt19937 rng(20240611);
  auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  auto chance = [&](unsigned percent) { return pick(100) < percent; };
  const std::vector<std::string> pool = {"KESTREL", "kestrel", "TALLOW", "MARTEN", "Marten", "WREN", "KITE"};
  const std::vector<uint8_t> levels = {0, 1, 1, 1, 2, 2, 2, 3};
  int withVectors = 0, twoModuleRuns = 0, failures = 0;
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE(round);
    std::vector<Scripted> scripted(pick(8));
    std::vector<ModuleDescription> descs;
    for (Scripted& s : scripted) {
      s.name = pool[pick(pool.size())];
      s.level = levels[pick(levels.size())];
      if (!chance(20)) {
        s.list.emplace();
        const std::size_t names = chance(10) ? 0 : 1 + pick(3);
        for (std::size_t k = 0; k < names; ++k)
          s.list->push_back(chance(8) ? "NOWHERE" : pool[pick(pool.size())]);
      }
      if (chance(12)) s.bindAnswer = static_cast<uint16_t>(0x31 + pick(3));
      if (chance(10)) s.initiateAnswer = 0x44;
      s.flags = chance(8) ? 0 : static_cast<uint32_t>(1 + pick(4));
      ModuleDescription d = Protocol(s.name, s.level, {});
      d.bindings = s.list;
      d.interfaceFlags = s.flags;
      d.answers.bind = s.bindAnswer;
      d.answers.initiateBind = s.initiateAnswer;
      descs.push_back(d);
    }
    const Expected want = Model(scripted);
    ScriptedModules bench(descs);
    const Outcome out = RunEngine(bench);
    EXPECT_EQ(out.status, want.status);
    EXPECT_EQ(out.buffer, BufferWith(want.upper, want.lower));

    const uint32_t given = bench.Vectors().Get(bench.m, vector::VectorState::vectorCount);
    std::vector<Told> told;
    for (const Issued& i : InitiateBinds(bench)) {
      Told t{i.module, -1, -1, i.last};
      for (std::size_t k = 0; k < bench.modules.size(); ++k)
        if (i.lower == bench[k].Characteristics()) t.lowerModule = static_cast<int>(k);
      for (uint16_t v = 0; v < given; ++v)
        if (i.lower == bench.VectorTable(v)) t.vector = v;
      told.push_back(t);
    }
    EXPECT_EQ(told, want.told);
    std::vector<std::vector<std::size_t>> clients;
    for (uint16_t v = 0; v < given; ++v) {
      clients.emplace_back();
      for (const uint16_t id : bench.ClientIds(v)) clients.back().push_back(id - 1u);
    }
    EXPECT_EQ(clients, want.clients);
    withVectors += given > 0;
    twoModuleRuns += scripted.size() == 2 && !want.told.empty();
    failures += want.status != kSuccess && want.status != kNoBinding;
  }
  // The generated sets reach the interesting cases.
  EXPECT_GT(withVectors, 30);
  EXPECT_GT(twoModuleRuns, 5);
  EXPECT_GT(failures, 30);
}

}  // namespace
}  // namespace quillor
