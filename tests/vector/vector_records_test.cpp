// The vector records at start-up, byte for byte, the stub offset table that the start-up
// fill reads, and the 208 per-record entry points: each a real entry of the manager's
// resident code that names its own record and kind and leaves the caller's frame as pushed.
#include <gtest/gtest.h>

#include <array>
#include <set>
#include <vector>

#include "driver/code_segment.h"
#include "driver/data_segment.h"
#include "interface/records.h"
#include "support/faults.h"
#include "support/scripted_modules.h"
#include "vector/vector.h"

namespace quillor {
namespace {

using driver::ManagerData;
using interface::EntryKind;
using interface::kEntryKinds;
using interface::kVectorCount;
using platform::FarPtr;
using platform::Machine;
using platform::Rec;
using vector::VectorClient;
using vector::VectorRecord;

constexpr uint16_t kRecordSize = 200;

struct Bytes {
  std::vector<uint8_t> b = std::vector<uint8_t>(kRecordSize, 0);
  void W16(uint16_t at, uint16_t v) {
    b.at(at) = static_cast<uint8_t>(v), b.at(at + 1) = static_cast<uint8_t>(v >> 8);
  }
  void W32(uint16_t at, uint32_t v) {
    W16(at, static_cast<uint16_t>(v)), W16(static_cast<uint16_t>(at + 2), static_cast<uint16_t>(v >> 16));
  }
  void Far(uint16_t at, uint16_t offset, uint16_t selector) { W16(at, offset), W16(at + 2, selector); }
};

// Record v's bytes as the start-up table gives them, written by offset.
std::vector<uint8_t> StartUpBytes(uint16_t v, uint16_t base, uint16_t ds, uint16_t cs) {
  Bytes r;
  auto entry = [&](uint16_t at, EntryKind kind) { r.Far(at, driver::StubOffset(kind, v), cs); };
  r.W16(0x00, 64);  // tableSize; words at 0x02 and 0x04 are 0
  r.b[0x06] = 1;    // versionMajor; versionMinor 0
  r.W32(0x08, 3);   // moduleFlags
  const char name[] = "VECTOR";
  for (uint16_t i = 0; i < sizeof name; ++i) r.b[0x0C + i] = static_cast<uint8_t>(name[i]);
  r.b[0x1C] = r.b[0x1D] = r.b[0x1E] = r.b[0x1F] = 1;  // levels and types
  r.W16(0x22, ds);                                     // dataSegment; moduleId 0
  entry(0x24, EntryKind::SystemRequest);
  r.Far(0x30, static_cast<uint16_t>(base + 0x40), ds);  // upperDispatch; service tables null
  r.Far(0x34, static_cast<uint16_t>(base + 0x5C), ds);  // lowerDispatch; 0x38 to 0x3F 0
  r.Far(0x40, base, ds);                                // upper dispatch: owner
  const EntryKind upper[] = {EntryKind::Request,        EntryKind::TransmitChain,
                             EntryKind::TransferData,   EntryKind::ReceiveRelease,
                             EntryKind::IndicationOn,   EntryKind::IndicationOff};
  for (uint16_t k = 0; k < 6; ++k) entry(static_cast<uint16_t>(0x44 + 4 * k), upper[k]);
  r.Far(0x5C, base, ds);  // lower dispatch: owner
  r.W32(0x60, 7);         // InterfaceFlags
  const EntryKind lower[] = {EntryKind::RequestConfirm,     EntryKind::TransmitConfirm,
                             EntryKind::ReceiveLookahead,   EntryKind::IndicationComplete,
                             EntryKind::ReceiveChain,       EntryKind::Status};
  for (uint16_t k = 0; k < 6; ++k) entry(static_cast<uint16_t>(0x64 + 4 * k), lower[k]);
  return r.b;  // the MAC's part, the counts and all clients 0
}

// Where a kind's entry lies in a record's tables.
uint16_t EntrySlot(EntryKind kind) {
  const auto k = static_cast<uint16_t>(kind);
  if (kind == EntryKind::SystemRequest) return 0x24;
  if (k <= static_cast<uint16_t>(EntryKind::IndicationOff)) return static_cast<uint16_t>(0x44 + 4 * (k - 1));
  return static_cast<uint16_t>(0x64 + 4 * (k - 7));
}

TEST(VectorRecords, StartUpFillGivesEveryRecordItsOwnTablesAndEntryPoints) {
  testing::ScriptedModules bench;  // fills the records as initialization does
  Machine& m = bench.m;
  const uint16_t first = bench.Record(0).ptr.offset;
  EXPECT_EQ(first, ManagerData::vectors.offset + 4);  // behind vectorCount
  for (uint16_t v = 0; v < kVectorCount; ++v) {
    SCOPED_TRACE(v);
    const auto base = static_cast<uint16_t>(first + kRecordSize * v);
    EXPECT_EQ(bench.Record(v).ptr.offset, base);
    EXPECT_EQ(bench.Bytes(FarPtr{base, bench.ManagerDs()}, kRecordSize),
              StartUpBytes(v, base, bench.ManagerDs(), bench.ManagerCs()));
  }
  EXPECT_EQ(bench.Vectors().Get(m, vector::VectorState::vectorCount), 0u);
}

// The fill reads the stub offset table, which lies first in the initialization-only data
// and is given back with it; the fill cannot run once initialization has ended.
TEST(VectorRecords, TheStubTableLiesAtTheDataEndAndGoesWithInitialization) {
  testing::LoadedManager mm;
  Machine& m = mm.m;
  EXPECT_EQ(ManagerData::stubTable.offset, driver::kDataEnd);
  std::set<uint16_t> offsets;
  mm.DuringInit([&] {
    const Rec<vector::StubOffsetTable> table = driver::Data(m).Sub(ManagerData::stubTable);
    for (uint16_t k = 0; k < kEntryKinds; ++k) {
      for (uint16_t v = 0; v < kVectorCount; ++v) {
        const auto kind = static_cast<EntryKind>(k);
        const uint16_t at = table.Elem(vector::StubOffsetTable::entries,
                                       vector::StubOffsetTable::Index(kind, v))
                                .Get(m, vector::StubOffsetEntry::offset);
        EXPECT_EQ(at, driver::StubOffset(kind, v));
        EXPECT_LT(at, driver::kCodeEnd);  // resident code
        EXPECT_TRUE(m.IsEntry(FarPtr{at, mm.driver.cs.raw}));
        offsets.insert(at);
      }
    }
  });
  EXPECT_EQ(offsets.size(), std::size_t{kEntryKinds} * kVectorCount);
  const auto fault = testing::FaultOf([&] { mm.AsDriver([&] { vector::InitVectorRecords(m); }); });
  ASSERT_TRUE(fault);
  EXPECT_EQ(fault->kind, platform::FaultKind::BeyondLimit);
  EXPECT_EQ(fault->access, platform::AccessKind::Execute);
}

// A far call through each of the 208 entry points, as the records' own tables give them,
// arrives in its kind's shared handler with its record named and the frame exactly as the
// caller pushed it. Probes stand in for the shared handlers here.
TEST(VectorEntryPoints, EachNamesItsOwnRecordAndKindAndKeepsTheFrame) {
  testing::ScriptedModules bench;
  Machine& m = bench.m;
  struct Seen {
    EntryKind kind = EntryKind::kCount;
    uint16_t record = 0xFFFF;
    uint16_t sp = 0;
    std::vector<uint8_t> frame;
  } seen;
  std::vector<std::pair<uint16_t, platform::Routine>> probes;
  for (uint16_t k = 0; k < kEntryKinds; ++k) {
    const auto kind = static_cast<EntryKind>(k);
    probes.emplace_back(driver::HandlerOffset(kind), [&seen, kind](Machine& mm) {
      const uint16_t bytes = interface::ArgumentBytes(kind);
      seen = Seen{kind, mm.cpu().ax, mm.cpu().sp, std::vector<uint8_t>(bytes)};
      mm.ReadBlock(mm.Args(), seen.frame.data(), bytes);
      mm.Return(static_cast<uint16_t>(0x5A00 + static_cast<uint16_t>(kind)), bytes);
    });
  }
  m.BindEntries(bench.mm.driver.cs, std::move(probes));

  platform::ScopedContext in(m, bench.mm.k.SysInitContext());
  for (uint16_t v = 0; v < kVectorCount; ++v) {
    for (uint16_t k = 0; k < kEntryKinds; ++k) {
      const auto kind = static_cast<EntryKind>(k);
      SCOPED_TRACE(::testing::Message() << "record " << v << ", kind " << k);
      const FarPtr entry = m.ReadFar(bench.Record(v).ptr + EntrySlot(kind));
      const uint16_t bytes = interface::ArgumentBytes(kind);
      std::vector<uint8_t> frame;  // as the callee finds it, targetDS first
      const uint16_t sp = m.cpu().sp;
      for (uint16_t w = 0; w < bytes / 2; ++w) {
        const uint16_t word = w + 1 == bytes / 2 ? bench.ManagerDs()
                                                 : static_cast<uint16_t>(0x1000 * v + 0x100 * k + w);
        m.PushArg(word);
        frame.insert(frame.begin(), {static_cast<uint8_t>(word), static_cast<uint8_t>(word >> 8)});
      }
      EXPECT_EQ(m.CallFar(entry, sp), 0x5A00 + k);
      EXPECT_EQ(m.cpu().sp, sp);
      EXPECT_EQ(seen.kind, kind);
      EXPECT_EQ(seen.record, v);
      EXPECT_EQ(seen.frame, frame);
      EXPECT_EQ(seen.sp, sp - bytes - 4);  // the caller's frame and return address, nothing more
    }
  }
}

// Through the shared handlers themselves: a Bind through each record's SystemRequest entry
// binds to that record and no other; the caller's DS comes back.
TEST(VectorEntryPoints, ABindThroughEachRecordsEntryReachesThatRecord) {
  testing::ScriptedModules bench({modules::Protocol("TALLOW", 2, {})});
  Machine& m = bench.m;
  modules::NetworkModule& p = bench[0];
  platform::ScopedContext in(m, bench.mm.k.SysInitContext());
  const FarPtr answer = p.Data().Addr(modules::ModuleData::lowerTable);
  for (uint16_t v = 0; v < kVectorCount; ++v) {
    SCOPED_TRACE(v);
    const FarPtr entry =
        bench.Record(v).Sub(VectorRecord::characteristics).Get(m, interface::ModuleCharacteristics::systemRequest);
    m.LoadDs(p.DataSelector());
    EXPECT_EQ(m.Call(entry, p.Characteristics(), answer, uint16_t{0}, interface::system_request::kBind,
                     bench.ManagerDs()),
              0);
    EXPECT_EQ(m.cpu().ds, p.DataSelector());
    EXPECT_EQ(m.ReadFar(answer), bench.VectorTable(v));
    for (uint16_t w = 0; w < kVectorCount; ++w)
      EXPECT_EQ(bench.ClientIds(w), w <= v ? std::vector<uint16_t>{1} : std::vector<uint16_t>{});
  }
}

// Every record's dispatch entries work on that record alone, remove exactly their caller's
// arguments and give the caller's DS back: for each record in turn (none has a MAC or a
// client), IndicationOn takes its count from 0 to 0xFFFF, a frame is offered to nobody and,
// with that count outstanding, clears the MAC's indicate byte, the confirmations and an
// interrupt request find no client, a status and IndicationComplete reach nobody, and
// IndicationOff brings the count back to 0.
TEST(VectorEntryPoints, EveryRecordsDispatchEntriesWorkOnThatRecord) {
  testing::ScriptedModules bench;
  Machine& m = bench.m;
  platform::ScopedContext in(m, bench.mm.k.SysInitContext());
  const platform::Selector scratch =
      m.AllocGdt(*m.AllocPhys(16, false), 15, platform::SegmentType::DataReadWrite);
  const FarPtr indicate{4, scratch.raw};
  const uint16_t callerDs = scratch.raw;  // the caller's own data, which comes back
  struct Call {
    EntryKind kind;
    std::vector<uint16_t> words;  // in the order pushed, targetDS not included
    uint16_t result;
    uint16_t count;  // the record's indicationOffCount afterwards
  };
  const std::vector<Call> calls = {
      {EntryKind::IndicationOn, {}, 0, 0xFFFF},
      {EntryKind::ReceiveLookahead, {1, 60, 60, 0, 0, scratch.raw, indicate.offset}, 0xFF, 0xFFFF},
      {EntryKind::ReceiveChain, {1, 60, 9, 0, 0, scratch.raw, indicate.offset}, 0xFF, 0xFFFF},
      {EntryKind::Status, {1, 0, scratch.raw, indicate.offset, 2}, 0, 0xFFFF},
      {EntryKind::IndicationComplete, {1}, 0, 0xFFFF},
      {EntryKind::RequestConfirm, {2, 1, 3, 0, 7}, 7, 0xFFFF},
      {EntryKind::TransmitConfirm, {2, 1, 3, 0}, 7, 0xFFFF},
      {EntryKind::Request, {2, 3, 0, 0, 0, 12}, 7, 0xFFFF},
      {EntryKind::IndicationOff, {}, 0, 0},
  };
  for (uint16_t v = 0; v < kVectorCount; ++v) {
    std::vector<std::vector<uint8_t>> others;
    for (uint16_t w = 0; w < kVectorCount; ++w)
      if (w != v) others.push_back(bench.Bytes(bench.Record(w).ptr, kRecordSize));
    for (const Call& c : calls) {
      SCOPED_TRACE(::testing::Message() << "record " << v << ", kind " << static_cast<int>(c.kind));
      m.Write8(indicate, 0xFF);
      const FarPtr entry = m.ReadFar(bench.Record(v).ptr + EntrySlot(c.kind));
      const uint16_t sp = m.cpu().sp;
      for (const uint16_t w : c.words) m.PushArg(w);
      m.PushArg(bench.ManagerDs());
      ASSERT_EQ(m.cpu().sp, sp - interface::ArgumentBytes(c.kind));
      m.LoadDs(callerDs);
      EXPECT_EQ(m.CallFar(entry, sp), c.result);
      EXPECT_EQ(m.cpu().ds, callerDs);
      EXPECT_EQ(bench.Record(v).Get(m, VectorRecord::indicationOffCount), c.count);
      if (c.kind == EntryKind::ReceiveLookahead || c.kind == EntryKind::ReceiveChain ||
          c.kind == EntryKind::Status) {
        EXPECT_EQ(m.Read8(indicate), 0);  // the count is not 0
      }
      m.Sti();
    }
    std::size_t k = 0;
    for (uint16_t w = 0; w < kVectorCount; ++w)
      if (w != v) {
        EXPECT_EQ(bench.Bytes(bench.Record(w).ptr, kRecordSize), others[k++]) << w;
      }
  }
}

}  // namespace
}  // namespace quillor
