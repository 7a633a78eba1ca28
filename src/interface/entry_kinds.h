// The entry kinds of a module, one row each, and all that the manager, the module
// kit and the tools know of a kind, derived from its row: the enum, the names, the bytes of
// arguments, the field of a module's tables that holds the entry, where it takes
// `indicate`, its arguments for the trace; the vectors' handler switch and entry declarations
// (vector/paths.cpp) are rows expanded in place.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>

#include "interface/frames.h"
#include "interface/records.h"

// One row per entry kind: ROW(name, frame, table, field).
//   name          the kind, interface::EntryKind::name, as traces and scenarios spell it;
//                 the vectors' entry of the kind is vector::paths::name (vector/paths.cpp).
//   frame         its call frame (interface/frames.h): the entry removes the frame's kSize
//                 bytes, the trace names the frame's kArgs, and the entry takes `indicate`
//                 where the frame has an `indicate` field.
//   table, field  where a module's tables hold the far pointer of the entry: the field of
//                 its ModuleCharacteristics, UpperDispatch or LowerDispatch.
// The rows' order is the enum's: the code segments lay out the entry points in it (the
// vectors' kind major), and within a table the rows follow the table's fields, in which
// order the tables are filled (checked below). A new kind is one row, its frame, and its
// vector entry: a function of vector/paths.cpp.
// clang-format off
#define QUILLOR_ENTRY_KINDS(ROW)                                                                 \
  /*  name                frame                    table                  field               */ \
  ROW(SystemRequest,      SystemRequestFrame,      ModuleCharacteristics, systemRequest)         \
  ROW(Request,            RequestFrame,            UpperDispatch,         Request)               \
  ROW(TransmitChain,      TransmitChainFrame,      UpperDispatch,         TransmitChain)         \
  ROW(TransferData,       TransferDataFrame,       UpperDispatch,         TransferData)          \
  ROW(ReceiveRelease,     ReceiveReleaseFrame,     UpperDispatch,         ReceiveRelease)        \
  ROW(IndicationOn,       IndicationFrame,         UpperDispatch,         IndicationOn)          \
  ROW(IndicationOff,      IndicationFrame,         UpperDispatch,         IndicationOff)         \
  ROW(RequestConfirm,     RequestConfirmFrame,     LowerDispatch,         RequestConfirm)        \
  ROW(TransmitConfirm,    TransmitConfirmFrame,    LowerDispatch,         TransmitConfirm)       \
  ROW(ReceiveLookahead,   ReceiveLookaheadFrame,   LowerDispatch,         ReceiveLookahead)      \
  ROW(IndicationComplete, IndicationCompleteFrame, LowerDispatch,         IndicationComplete)    \
  ROW(ReceiveChain,       ReceiveChainFrame,       LowerDispatch,         ReceiveChain)          \
  ROW(Status,             StatusFrame,             LowerDispatch,         Status)
// clang-format on

namespace quillor::interface {

enum class EntryKind : uint8_t {
#define QUILLOR_ENTRY_KIND_ENUM(name, frame, table, field) name,
  QUILLOR_ENTRY_KINDS(QUILLOR_ENTRY_KIND_ENUM)
#undef QUILLOR_ENTRY_KIND_ENUM
  kCount
};
constexpr uint16_t kEntryKinds = static_cast<uint16_t>(EntryKind::kCount);

// The table of a module that holds an entry.
enum class EntryTable : uint8_t { Characteristics, Upper, Lower };

template <typename Table>
constexpr EntryTable TableOf() {
  if constexpr (std::is_same_v<Table, ModuleCharacteristics>) {
    return EntryTable::Characteristics;
  } else if constexpr (std::is_same_v<Table, UpperDispatch>) {
    return EntryTable::Upper;
  } else {
    static_assert(std::is_same_v<Table, LowerDispatch>, "an entry lies in a module's tables");
    return EntryTable::Lower;
  }
}

// Where a frame holds `indicate`, the far pointer to the byte that asks for indications to
// stay off; none for a frame without one.
template <typename Frame>
constexpr std::optional<uint16_t> IndicateIn() {
  if constexpr (requires { Frame::indicate; }) {
    static_assert(std::is_same_v<std::remove_cv_t<decltype(Frame::indicate)>, Field<FarPtr>>);
    return Frame::indicate.offset;
  } else {
    return std::nullopt;
  }
}

// A kind's row as values.
struct EntryRow {
  const char* name;
  uint16_t argumentBytes;            // the frame's kSize: the bytes the entry removes
  EntryTable table;                  // the table that holds the entry
  Field<FarPtr> field;               // and its field there
  std::optional<uint16_t> indicate;  // where the frame holds `indicate`, if it takes one
  std::span<const FrameArg> args;    // in the order they are pushed, targetDS last
};

inline constexpr std::array<EntryRow, kEntryKinds> kEntryRows{{
#define QUILLOR_ENTRY_KIND_ROW(name, frame, table, field) \
  {#name, frame::kSize, TableOf<table>(), table::field, IndicateIn<frame>(), frame::kArgs},
    QUILLOR_ENTRY_KINDS(QUILLOR_ENTRY_KIND_ROW)
#undef QUILLOR_ENTRY_KIND_ROW
}};

[[nodiscard]] constexpr const EntryRow& RowOf(EntryKind e) {
  return kEntryRows[static_cast<std::size_t>(e)];
}

// The name of a kind, as traces and scenarios spell it; "?" for none.
[[nodiscard]] constexpr const char* EntryName(EntryKind e) {
  return e < EntryKind::kCount ? RowOf(e).name : "?";
}

// The bytes of arguments each entry removes, targetDS included.
inline constexpr std::array<uint16_t, kEntryKinds> kArgumentBytes = [] {
  std::array<uint16_t, kEntryKinds> bytes{};
  for (std::size_t k = 0; k < kEntryKinds; ++k) bytes[k] = kEntryRows[k].argumentBytes;
  return bytes;
}();
[[nodiscard]] constexpr uint16_t ArgumentBytes(EntryKind e) {
  return kArgumentBytes[static_cast<std::size_t>(e)];
}

// Whether an entry takes an `indicate` argument, and where it lies in the frame.
[[nodiscard]] constexpr std::optional<uint16_t> IndicateOffset(EntryKind e) {
  return RowOf(e).indicate;
}

// The arguments of an entry, in the order they are pushed, where each lies in the frame.
[[nodiscard]] constexpr std::span<const FrameArg> FrameArgs(EntryKind e) { return RowOf(e).args; }

// Calls f(kind, field) for every entry that `Table` holds, in the order of the table's
// fields: how a module's tables are filled with its entry points.
template <typename Table, typename F>
constexpr void ForEachEntryIn(F&& f) {
  for (std::size_t k = 0; k < kEntryKinds; ++k)
    if (kEntryRows[k].table == TableOf<Table>()) f(static_cast<EntryKind>(k), kEntryRows[k].field);
}

// Within each table the rows follow the table's fields; every frame ends with targetDS at
// offset 0, which a vector's shared handler takes before it looks at the kind.
constexpr bool RowsInOrder() {
  for (std::size_t a = 0; a < kEntryKinds; ++a) {
    const EntryRow& r = kEntryRows[a];
    if (r.args.empty() || r.args.back().name != "targetDS" || r.args.back().offset != 0)
      return false;
    for (std::size_t b = a + 1; b < kEntryKinds; ++b)
      if (kEntryRows[b].table == r.table && kEntryRows[b].field.offset <= r.field.offset)
        return false;
  }
  return true;
}
static_assert(RowsInOrder());

}  // namespace quillor::interface
