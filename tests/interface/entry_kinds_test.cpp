// The rows of the entry kinds against the calling convention as it is written down: each
// kind's name, the bytes its entry removes, the table and field that hold it, where it takes
// `indicate` and the arguments it is given, in the order pushed. Everything the manager, the
// kit and the tools know of a kind comes from its row, so a row that went wrong would go
// wrong everywhere at once and agree with itself; this table says it from outside.
#include "interface/entry_kinds.h"

#include <gtest/gtest.h>

#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quillor {
namespace {

using interface::EntryKind;
using interface::EntryTable;
using interface::kEntryKinds;
using interface::kEntryRows;
using interface::LowerDispatch;
using interface::ModuleCharacteristics;
using interface::UpperDispatch;

// Every far-pointer slot of a table for an entry is held by exactly one row: the
// characteristics' systemRequest, each slot of an UpperDispatch behind its owner and each
// of a LowerDispatch behind its owner and InterfaceFlags.
constexpr bool SlotsHeldOnce(EntryTable table, uint16_t first, uint16_t end) {
  for (uint16_t at = first; at < end; at = static_cast<uint16_t>(at + 4)) {
    int rows = 0;
    for (const auto& r : kEntryRows) rows += r.table == table && r.field.offset == at;
    if (rows != 1) return false;
  }
  int inTable = 0;
  for (const auto& r : kEntryRows) inTable += r.table == table;
  return inTable == (end - first) / 4;
}
static_assert(SlotsHeldOnce(EntryTable::Characteristics,
                            ModuleCharacteristics::systemRequest.offset,
                            ModuleCharacteristics::systemRequest.End()));
static_assert(SlotsHeldOnce(EntryTable::Upper, UpperDispatch::owner.End(), UpperDispatch::kSize));
static_assert(SlotsHeldOnce(EntryTable::Lower, LowerDispatch::InterfaceFlags.End(),
                            LowerDispatch::kSize));

struct Case {
  EntryKind kind;
  const char* name;
  uint16_t bytes;
  EntryTable table;
  uint16_t slot;  // the field's offset in its table
  std::optional<uint16_t> indicate;
  const char* args;  // in the order pushed; a far pointer marked with *
};

const Case kCases[] = {
    {EntryKind::SystemRequest, "SystemRequest", 14, EntryTable::Characteristics, 0x24, std::nullopt,
     "param1* param2* param3 opcode targetDS"},
    {EntryKind::Request, "Request", 14, EntryTable::Upper, 0x04, std::nullopt,
     "protocolId requestHandle param1 param2* opcode targetDS"},
    {EntryKind::TransmitChain, "TransmitChain", 10, EntryTable::Upper, 0x08, std::nullopt,
     "protocolId requestHandle bufferDescriptor* targetDS"},
    {EntryKind::TransferData, "TransferData", 12, EntryTable::Upper, 0x0C, std::nullopt,
     "bytesCopied* frameOffset bufferDescriptor* targetDS"},
    {EntryKind::ReceiveRelease, "ReceiveRelease", 4, EntryTable::Upper, 0x10, std::nullopt,
     "requestHandle targetDS"},
    {EntryKind::IndicationOn, "IndicationOn", 2, EntryTable::Upper, 0x14, std::nullopt, "targetDS"},
    {EntryKind::IndicationOff, "IndicationOff", 2, EntryTable::Upper, 0x18, std::nullopt,
     "targetDS"},
    {EntryKind::RequestConfirm, "RequestConfirm", 12, EntryTable::Lower, 0x08, std::nullopt,
     "protocolId macId requestHandle status opcode targetDS"},
    {EntryKind::TransmitConfirm, "TransmitConfirm", 10, EntryTable::Lower, 0x0C, std::nullopt,
     "protocolId macId requestHandle status targetDS"},
    {EntryKind::ReceiveLookahead, "ReceiveLookahead", 16, EntryTable::Lower, 0x10, 0x02,
     "macId frameSize bytesAvailable buffer* indicate* targetDS"},
    {EntryKind::IndicationComplete, "IndicationComplete", 4, EntryTable::Lower, 0x14, std::nullopt,
     "macId targetDS"},
    {EntryKind::ReceiveChain, "ReceiveChain", 16, EntryTable::Lower, 0x18, 0x02,
     "macId frameSize requestHandle bufferDescriptor* indicate* targetDS"},
    {EntryKind::Status, "Status", 12, EntryTable::Lower, 0x1C, 0x04,
     "macId param1 indicate* opcode targetDS"},
};
static_assert(std::size(kCases) == kEntryKinds);

TEST(EntryKinds, EachRowIsTheConventionOfItsKind) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const interface::EntryRow& row = interface::RowOf(c.kind);
    EXPECT_STREQ(interface::EntryName(c.kind), c.name);
    EXPECT_EQ(interface::ArgumentBytes(c.kind), c.bytes);
    EXPECT_EQ(row.table, c.table);
    EXPECT_EQ(row.field.offset, c.slot);
    EXPECT_EQ(interface::IndicateOffset(c.kind), c.indicate);
    std::string args;
    uint16_t pushed = 0;
    for (const interface::FrameArg& a : interface::FrameArgs(c.kind)) {
      args += (args.empty() ? "" : " ") + std::string(a.name) + (a.far ? "*" : "");
      pushed = static_cast<uint16_t>(pushed + a.Width());
    }
    EXPECT_EQ(args, c.args);
    EXPECT_EQ(pushed, c.bytes);
    // `indicate`, where an entry takes it, is the argument of that name.
    for (const interface::FrameArg& a : interface::FrameArgs(c.kind))
      if (a.name == "indicate") {
        EXPECT_EQ(std::optional<uint16_t>{a.offset}, c.indicate);
      }
  }
}

// The kinds' names are all different, so that a name read from a scenario finds one kind.
TEST(EntryKinds, NamesAreDistinctAndNoneIsTheUnknownName) {
  std::set<std::string> names;
  for (uint16_t k = 0; k < kEntryKinds; ++k)
    names.insert(interface::EntryName(static_cast<EntryKind>(k)));
  EXPECT_EQ(names.size(), kEntryKinds);
  EXPECT_FALSE(names.contains("?"));
  EXPECT_STREQ(interface::EntryName(EntryKind::kCount), "?");
}

// A table's fill visits the entries it holds in the order of its fields.
TEST(EntryKinds, ATableIsFilledInTheOrderOfItsFields) {
  std::vector<uint16_t> upper;
  interface::ForEachEntryIn<UpperDispatch>(
      [&](EntryKind, platform::Field<platform::FarPtr> f) { upper.push_back(f.offset); });
  EXPECT_EQ(upper, (std::vector<uint16_t>{0x04, 0x08, 0x0C, 0x10, 0x14, 0x18}));
  std::vector<EntryKind> lower;
  interface::ForEachEntryIn<LowerDispatch>(
      [&](EntryKind e, platform::Field<platform::FarPtr>) { lower.push_back(e); });
  EXPECT_EQ(lower,
            (std::vector<EntryKind>{EntryKind::RequestConfirm, EntryKind::TransmitConfirm,
                                    EntryKind::ReceiveLookahead, EntryKind::IndicationComplete,
                                    EntryKind::ReceiveChain, EntryKind::Status}));
}

}  // namespace
}  // namespace quillor
