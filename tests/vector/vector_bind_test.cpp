// Interposition of a vector in front of a MAC, and the vector's Bind: the clients' order by
// InterfaceFlags, the refusals, a MAC that refused the vector, and a client added before
// bound clients, also while the MAC indicates.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "interface/records.h"
#include "registry/engine.h"
#include "registry/registry_state.h"
#include "support/code_segment.h"
#include "support/scripted_modules.h"
#include "vector/vector.h"

namespace quillor {
namespace {

using interface::EntryKind;
using interface::LowerDispatch;
using interface::ModuleCharacteristics;
using interface::SystemRequestFrame;
using modules::Mac;
using modules::ModuleData;
using modules::ModuleDescription;
using modules::NetworkModule;
using modules::Protocol;
using platform::FarPtr;
using platform::Machine;
using platform::Rec;
using registry::ModuleSlot;
using vector::VectorClient;
using vector::VectorRecord;
using vector::VectorState;

constexpr uint16_t kGeneralFailure = 0xFF;

ModuleDescription Proto(std::string name, uint32_t flags) {
  ModuleDescription d = Protocol(std::move(name), 2, {"KESTREL"});
  d.interfaceFlags = flags;
  return d;
}

// A MAC in slot 1 with vector 0 in front of it, and protocols in the slots after it.
struct VectorRig {
  testing::ScriptedModules bench;
  Machine& m = bench.m;

  void Start(std::vector<ModuleDescription> protocols, uint16_t macAnswer = 0) {
    ModuleDescription mac = Mac("KESTREL");
    mac.answers.bind = macAnswer;
    protocols.insert(protocols.begin(), mac);
    bench.Load(std::move(protocols));
    ASSERT_EQ(Interpose(1), macAnswer);
  }
  uint16_t Interpose(uint16_t slot) {
    return bench.mm.AsDriver([&] { return registry::InterposeVectorBefore(m, slot); });
  }
  // Module i (slot i + 1) is told to bind to vector 0, and binds through its SystemRequest.
  uint16_t Bind(std::size_t i) {
    return bench.mm.AsDriver([&] {
      return registry::IssueInitiateBind(m, static_cast<uint16_t>(i + 1), bench.VectorTable(0), 1);
    });
  }
  [[nodiscard]] uint16_t Id(std::size_t i) { return static_cast<uint16_t>(i + 1); }
  [[nodiscard]] std::vector<uint8_t> RecordBytes() {
    return bench.Bytes(bench.Record(0).ptr, VectorRecord::kSize);
  }
};
struct VectorBindTest : ::testing::Test, VectorRig {};

TEST_F(VectorBindTest, InterpositionTakesOverTheMacsIdentityAndBindsToIt) {
  ModuleDescription mac = Mac("KESTREL");
  mac.word02 = 0x0A0B;
  mac.versionMajor = 3, mac.versionMinor = 9;
  mac.moduleFlags = 0x11223344;
  mac.upperType = 5, mac.lowerLevel = 6, mac.lowerType = 7;
  bench.Load({Protocol("TALLOW", 2, {}), mac, Mac("MARTEN")});
  NetworkModule& kestrel = bench[1];
  ASSERT_EQ(Interpose(2), 0);
  ASSERT_EQ(Interpose(3), 0);

  const auto own = bench.Record(0).Sub(VectorRecord::characteristics);
  const auto theirs = kestrel.Table();
  auto same = [&](auto field) { EXPECT_EQ(own.Get(m, field), theirs.Get(m, field)); };
  same(ModuleCharacteristics::word02);
  same(ModuleCharacteristics::versionMajor);
  same(ModuleCharacteristics::versionMinor);
  same(ModuleCharacteristics::moduleFlags);
  same(ModuleCharacteristics::upperLevel);
  same(ModuleCharacteristics::upperType);
  same(ModuleCharacteristics::lowerLevel);
  same(ModuleCharacteristics::lowerType);
  same(ModuleCharacteristics::serviceCharacteristics);
  same(ModuleCharacteristics::serviceStatus);
  EXPECT_EQ(own.Get(m, ModuleCharacteristics::moduleId), 2);
  // The vector's own.
  EXPECT_EQ(own.Get(m, ModuleCharacteristics::tableSize), 64);
  EXPECT_EQ(own.Get(m, ModuleCharacteristics::word04), 0);
  const auto name = own.GetBytes(m, ModuleCharacteristics::moduleName);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(name.data())), "VECTOR");
  EXPECT_EQ(own.Get(m, ModuleCharacteristics::dataSegment), bench.ManagerDs());
  EXPECT_EQ(own.Get(m, ModuleCharacteristics::systemRequest).selector, bench.ManagerCs());
  EXPECT_EQ(own.Get(m, ModuleCharacteristics::upperDispatch),
            bench.Record(0).Sub(VectorRecord::upperDispatch).ptr);
  EXPECT_EQ(own.Get(m, ModuleCharacteristics::lowerDispatch),
            bench.Record(0).Sub(VectorRecord::lowerDispatch).ptr);
  EXPECT_EQ(own.GetBytes(m, ModuleCharacteristics::reserved38), (std::array<uint8_t, 8>{}));
  // The MAC's part.
  EXPECT_EQ(bench.Record(0).Get(m, VectorRecord::macUpperDispatch), kestrel.UpperDispatchTable());
  EXPECT_EQ(bench.Record(0).Get(m, VectorRecord::macDataSegment), kestrel.DataSelector());
  EXPECT_EQ(bench.Record(0).Get(m, VectorRecord::macBindStatus), 0);
  // The MAC was sent Bind with the vector's table and the scratch location, and kept the
  // vector as its upper module.
  const auto binds = kestrel.CallsOf(EntryKind::SystemRequest);
  ASSERT_EQ(binds.size(), 1u);
  EXPECT_EQ(binds[0].Far(SystemRequestFrame::param1.offset), bench.VectorTable(0));
  EXPECT_EQ(binds[0].Far(SystemRequestFrame::param2.offset),
            bench.Vectors().Addr(VectorState::bindAnswer));
  EXPECT_EQ(binds[0].Word(SystemRequestFrame::param3.offset), 0);
  EXPECT_EQ(binds[0].Word(SystemRequestFrame::opcode.offset), 2);
  EXPECT_EQ(binds[0].targetDS, kestrel.DataSelector());
  EXPECT_EQ(kestrel.UpperTable(m), bench.VectorTable(0));
  // Records are given out in order: MARTEN got record 1.
  const auto slots = bench.mm.Data().Sub(driver::ManagerData::registry);
  auto slot = [&](uint16_t n) { return slots.Elem(registry::ModuleRegistry::slots, n - 1u); };
  EXPECT_EQ(slot(2).Get(m, ModuleSlot::vectorIndex), 0);
  EXPECT_EQ(slot(3).Get(m, ModuleSlot::vectorIndex), 1);
  EXPECT_EQ(bench.Vectors().Get(m, VectorState::vectorCount), 2u);
  EXPECT_EQ(bench[2].UpperTable(m), bench.VectorTable(1));
}

// Clients stand in ascending order of InterfaceFlags (unsigned, 32 bits), equal ones in the
// order in which they bound.
TEST(VectorBindOrder, ClientsAreOrderedByInterfaceFlagsThenByBindOrder) {
  struct Case {
    const char* name;
    std::vector<uint32_t> flags;  // in bind order
    std::vector<std::size_t> order;  // the binders, in table order
  };
  const std::vector<Case> cases = {
      {"4, 2, 4, 1", {4, 2, 4, 1}, {3, 1, 0, 2}},
      {"all equal", {3, 3, 3, 3}, {0, 1, 2, 3}},
      {"ascending", {1, 2, 3, 4}, {0, 1, 2, 3}},
      {"descending", {4, 3, 2, 1}, {3, 2, 1, 0}},
      {"equal ones around a smaller", {5, 1, 5, 1}, {1, 3, 0, 2}},
      {"unsigned 32 bits", {0x80000000u, 1, 0xFFFFFFFFu, 0x7FFFFFFFu}, {1, 3, 0, 2}},
      {"two", {9, 8}, {1, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VectorRig t;
    std::vector<ModuleDescription> protocols;
    for (std::size_t i = 0; i < c.flags.size(); ++i)
      protocols.push_back(Proto("P" + std::to_string(i), c.flags[i]));
    t.Start(protocols);
    for (std::size_t i = 0; i < c.flags.size(); ++i) {
      EXPECT_EQ(t.Bind(i + 1), 0);
      EXPECT_EQ(t.bench[i + 1].LowerTable(t.m), t.bench.VectorTable(0));
    }
    std::vector<uint16_t> ids;
    for (std::size_t i : c.order) ids.push_back(t.Id(i + 1));
    EXPECT_EQ(t.bench.ClientIds(0), ids);
    for (std::size_t k = 0; k < c.order.size(); ++k) {
      NetworkModule& p = t.bench[c.order[k] + 1];
      const auto client = t.bench.Client(0, static_cast<uint16_t>(k));
      EXPECT_EQ(client.Get(t.m, VectorClient::lowerDispatch), p.LowerDispatchTable());
      EXPECT_EQ(client.Get(t.m, VectorClient::dataSegment), p.DataSelector());
      EXPECT_EQ(client.Get(t.m, VectorClient::packetFilter), 0);
      EXPECT_EQ(client.Get(t.m, VectorClient::flagsWord), 0);
    }
  }
}

TEST_F(VectorBindTest, AFifthBindIsRefusedAndLeavesTheFourAsTheyWere) {
  Start({Proto("P1", 4), Proto("P2", 2), Proto("P3", 4), Proto("P4", 1), Proto("P5", 3)});
  for (std::size_t i = 1; i <= 4; ++i) ASSERT_EQ(Bind(i), 0);
  const auto before = RecordBytes();
  EXPECT_EQ(Bind(5), kGeneralFailure);
  EXPECT_EQ(RecordBytes(), before);
  EXPECT_TRUE(bench[5].LowerTable(m).IsNull());  // nothing stored at its answer location
}

// A caller without a LowerDispatch, or with InterfaceFlags 0, is refused even with room;
// so is every caller of a vector whose MAC refused it, with the MAC's status, unless one of
// the first two tests already refuses it.
TEST(VectorBindRefusals, RefusedBindsChangeNothing) {
  struct Case {
    const char* name;
    uint16_t macAnswer;
    uint32_t flags;
    bool noLowerDispatch;
    uint16_t status;
  };
  const std::vector<Case> cases = {
      {"InterfaceFlags 0", 0, 0, false, kGeneralFailure},
      {"no LowerDispatch", 0, 1, true, kGeneralFailure},
      {"MAC refused the vector", 0x31, 1, false, 0x31},
      {"MAC refused, InterfaceFlags 0", 0x31, 0, false, kGeneralFailure},
      {"MAC refused, no LowerDispatch", 0x31, 1, true, kGeneralFailure},
      {"MAC accepted", 0, 1, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VectorRig t;
    t.Start({Proto("TALLOW", c.flags)}, c.macAnswer);
    EXPECT_EQ(t.bench.Record(0).Get(t.m, VectorRecord::macBindStatus), c.macAnswer);
    if (c.noLowerDispatch)
      t.bench[1].Table().Set(t.m, ModuleCharacteristics::lowerDispatch, FarPtr{});
    const auto before = t.RecordBytes();
    EXPECT_EQ(t.Bind(1), c.status);
    if (c.status == 0) {
      EXPECT_EQ(t.bench.ClientIds(0), std::vector<uint16_t>{2});
      continue;
    }
    EXPECT_EQ(t.RecordBytes(), before);
    EXPECT_TRUE(t.bench[1].LowerTable(t.m).IsNull());
  }
}

TEST_F(VectorBindTest, EveryOpcodeButBindIsInvalidFunction) {
  Start({Proto("TALLOW", 1)});
  const FarPtr entry =
      bench.Record(0).Sub(VectorRecord::characteristics).Get(m, ModuleCharacteristics::systemRequest);
  platform::ScopedContext in(m, bench.mm.k.SysInitContext());
  const FarPtr answer = bench[1].Data().Addr(ModuleData::lowerTable);
  const auto before = RecordBytes();
  for (const uint16_t opcode : {uint16_t{0}, uint16_t{1}, uint16_t{3}, uint16_t{0x102}, uint16_t{0xFFFF}}) {
    SCOPED_TRACE(opcode);
    EXPECT_EQ(m.Call(entry, bench[1].Characteristics(), answer, uint16_t{0}, opcode, bench.ManagerDs()),
              8);
    EXPECT_EQ(RecordBytes(), before);
    EXPECT_TRUE(m.ReadFar(answer).IsNull());
  }
  // param3 is not read.
  EXPECT_EQ(m.Call(entry, bench[1].Characteristics(), answer, uint16_t{0xBEEF}, uint16_t{2},
                   bench.ManagerDs()),
            0);
}

TEST_F(VectorBindTest, AModuleThatBindsTwiceBecomesTwoClients) {
  Start({Proto("TALLOW", 2), Proto("MARTEN", 2)});
  EXPECT_EQ(Bind(1), 0);
  EXPECT_EQ(Bind(2), 0);
  EXPECT_EQ(Bind(1), 0);
  EXPECT_EQ(bench.ClientIds(0), (std::vector<uint16_t>{2, 3, 2}));
}

// A client bound before others starts with packet filter 0 and both flags clear; every
// client moved up keeps its own entry whole, filter, flags and all.
TEST_F(VectorBindTest, AClientInsertedBeforeBoundClientsStartsCleanAndTheMovedKeepTheirOwn) {
  Start({Proto("TALLOW", 2), Proto("MARTEN", 6), Proto("KITE", 1), Proto("WREN", 4)});
  ASSERT_EQ(Bind(1), 0);
  ASSERT_EQ(Bind(2), 0);
  // What the two bound clients have done since: filters asked for, indications received,
  // an interrupt status asked for.
  auto use = [&](uint16_t k, uint16_t filter, uint8_t indicated, uint8_t interrupt) {
    const auto c = bench.Client(0, k);
    c.Set(m, VectorClient::packetFilter, filter);
    c.Set(m, VectorClient::indicated, indicated);
    c.Set(m, VectorClient::interruptRequested, interrupt);
    c.SetBytes(m, VectorClient::unused, {0xA0, static_cast<uint8_t>(k), 0xA2, 0xA3});
  };
  use(0, 0x0004, 1, 1);
  use(1, 0x0010, 1, 0);
  auto entry = [&](uint16_t k) { return bench.Bytes(bench.Client(0, k).ptr, VectorClient::kSize); };
  const auto tallow = entry(0), marten = entry(1);

  ASSERT_EQ(Bind(3), 0);  // KITE, InterfaceFlags 1: first
  EXPECT_EQ(bench.ClientIds(0), (std::vector<uint16_t>{4, 2, 3}));
  EXPECT_EQ(entry(1), tallow);
  EXPECT_EQ(entry(2), marten);
  const auto kite = bench.Client(0, 0);
  EXPECT_EQ(kite.Get(m, VectorClient::packetFilter), 0);
  EXPECT_EQ(kite.Get(m, VectorClient::indicated), 0);
  EXPECT_EQ(kite.Get(m, VectorClient::interruptRequested), 0);
  EXPECT_EQ(kite.Get(m, VectorClient::lowerDispatch), bench[3].LowerDispatchTable());

  ASSERT_EQ(Bind(4), 0);  // WREN, InterfaceFlags 4: between TALLOW and MARTEN
  EXPECT_EQ(bench.ClientIds(0), (std::vector<uint16_t>{4, 2, 5, 3}));
  EXPECT_EQ(entry(1), tallow);
  EXPECT_EQ(entry(3), marten);
  EXPECT_EQ(bench.Client(0, 2).Get(m, VectorClient::packetFilter), 0);
  EXPECT_EQ(bench.Client(0, 2).Get(m, VectorClient::flagsWord), 0);
}

// The MAC may indicate while a client is being added. An interrupt armed at every step of
// a Bind that inserts a client first finds, when it arrives, either the clients as they were
// or as they are afterwards: never a client twice, never one missing.
TEST_F(VectorBindTest, AnIndicationDuringABindSeesTheOldOrTheNewClients) {
  Start({Proto("TALLOW", 2), Proto("MARTEN", 4), Proto("KITE", 1)});
  ASSERT_EQ(Bind(1), 0);
  ASSERT_EQ(Bind(2), 0);
  const std::vector<uint16_t> before = {2, 3}, after = {4, 2, 3};

  // The MAC's interrupt handling, which reads the clients as an indication does.
  std::vector<std::vector<uint16_t>> seen;
  const FarPtr handler =
      testing::OneRoutine(m, [&](Machine&) { seen.push_back(bench.ClientIds(0)); });
  const auto recordBefore = RecordBytes();
  std::size_t sawBefore = 0, sawAfter = 0;
  for (uint64_t k = 1;; ++k) {
    SCOPED_TRACE(k);
    m.WriteBlock(bench.Record(0).ptr, recordBefore.data(), VectorRecord::kSize);
    seen.clear();
    m.ArmInterrupt(m.Steps() + k, handler);
    ASSERT_EQ(Bind(3), 0);
    EXPECT_TRUE(m.cpu().interruptFlag);
    EXPECT_EQ(bench.ClientIds(0), after);
    if (seen.empty()) break;  // armed beyond the Bind
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_TRUE(seen[0] == before || seen[0] == after) << ::testing::PrintToString(seen[0]);
    (seen[0] == before ? sawBefore : sawAfter) += 1;
  }
  m.DisarmInterrupt();
  EXPECT_GT(sawBefore, 0u);
  EXPECT_GT(sawAfter, 0u);

  // A caller that had interrupts disabled gets them back disabled.
  m.WriteBlock(bench.Record(0).ptr, recordBefore.data(), VectorRecord::kSize);
  m.Cli();
  EXPECT_EQ(Bind(3), 0);
  EXPECT_FALSE(m.cpu().interruptFlag);
  m.Sti();
}

}  // namespace
}  // namespace quillor
