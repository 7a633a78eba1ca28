// The manager's code segment, declared in one place: which routine lies where. The
// resident routines come first; the initialization routine is the first of those that only
// initialization uses, and its offset is the code end handed to the platform. Routine
// bodies are host code bound to these offsets; the bytes of the segment hold the import
// fixups and the manager's own data selector at the start and the texts at the end.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "interface/entry_kinds.h"
#include "interface/records.h"
#include "kernel/services.h"
#include "machine/layout.h"
#include "machine/machine.h"

namespace quillor::driver {

enum class RoutineId : uint16_t {
  // ---- resident ----------------------------------------------------------------------
  Imports,       // far addresses of the Dos services, filled in by the loader
  DataSelector,  // the manager's own data selector, filled in by the loader
  Strategy,
  ManagerEntry,
  DispatchRequest,
  CallerAccess,
  RegisterModule,
  GetNextMac,
  NamesEqual,
  BindAndStart,
  IssueInitiateBind,
  CountBinders,
  InterposeVector,
  VectorBind,
  VectorHandlers,  // the shared handlers, one for each entry kind
  VectorStubs,     // the per-record entry points, one for each kind of each record
  SetImageSelector,
  GetManagerInfo,
  ReleaseConfigImage,
  ShowMessage,
  // ---- initialization only -------------------------------------------------------------
  Initialize,
  AllocateArena,
  ScanLoadLine,
  InitVectorRecords,
  LoadConfigFile,
  ParseConfigText,
  ReadChar,
  SkipBlanks,
  SkipLine,
  ParseSection,
  ParseKeyword,
  ParseValueList,
  ParseValues,
  ParseHexNumber,
  ParseDecimalNumber,
  ParseString,
  ImageAlloc,
  Texts,  // the version-identification text, last in the segment
  kCount
};

constexpr uint16_t kStubSize = 4;      // one per-record entry point of a vector
constexpr uint16_t kHandlerSize = 0x40;  // one shared handler of a vector entry kind
// The import block holds one fixup for each Dos service, in the order of DosCall.
constexpr uint16_t kImportCount = static_cast<uint16_t>(platform::kDosCallCount);

// The version-identification text; its last word is the message-file name that message
// retrieval is given (the message state keeps the same name for the logging device,
// report/message_state.h; driver/data_segment.cpp checks that the two agree).
constexpr std::string_view kVersionText =
    "QUILLOR$ network configuration and binding manager 1.00 kvd.msg";
constexpr uint16_t kMessageFileWordOffset =
    static_cast<uint16_t>(kVersionText.rfind(' ') + 1);
constexpr std::string_view kMessageFileWord = kVersionText.substr(kMessageFileWordOffset);

constexpr uint16_t RoutineSize(RoutineId r) {
  switch (r) {
    case RoutineId::Imports: return 4 * kImportCount;
    case RoutineId::DataSelector: return 2;
    case RoutineId::VectorHandlers: return kHandlerSize * interface::kEntryKinds;
    case RoutineId::VectorStubs:
      return kStubSize * interface::kEntryKinds * interface::kVectorCount;
    case RoutineId::Texts: return static_cast<uint16_t>(kVersionText.size() + 1);
    default: return 0x40;
  }
}

constexpr uint16_t kRoutineCount = static_cast<uint16_t>(RoutineId::kCount);

// The offset of every routine, and the end of the segment last.
constexpr std::array<uint16_t, kRoutineCount + 1> kRoutineOffsets = [] {
  std::array<uint16_t, kRoutineCount + 1> at{};
  for (uint16_t i = 0; i < kRoutineCount; ++i)
    at[i + 1] = static_cast<uint16_t>(at[i] + RoutineSize(static_cast<RoutineId>(i)));
  return at;
}();

constexpr uint16_t OffsetOf(RoutineId r) { return kRoutineOffsets[static_cast<uint16_t>(r)]; }

constexpr uint16_t kCodeSize = OffsetOf(RoutineId::kCount);
// The first initialization-only byte of code: the initialization routine.
constexpr uint16_t kCodeEnd = OffsetOf(RoutineId::Initialize);

// The shared handler of the vector entries of one kind.
constexpr uint16_t HandlerOffset(interface::EntryKind kind) {
  return static_cast<uint16_t>(OffsetOf(RoutineId::VectorHandlers) +
                               kHandlerSize * static_cast<uint16_t>(kind));
}

// The entry point of kind `kind` of vector record `record`.
constexpr uint16_t StubOffset(interface::EntryKind kind, uint16_t record) {
  return static_cast<uint16_t>(OffsetOf(RoutineId::VectorStubs) +
                               kStubSize * (static_cast<uint16_t>(kind) * interface::kVectorCount +
                                            record));
}

// The bytes of the code segment: routine bodies as filler, the import block and the data
// selector zero until the loader fills them, the version text at the end.
[[nodiscard]] std::vector<uint8_t> BuildCodeImage();

// The far addresses of the Dos services as the running code finds them in its fixups.
[[nodiscard]] platform::DosImports ImportsOf(platform::Machine& m);

// The manager's own data selector, as the running code finds it in its code segment.
[[nodiscard]] inline uint16_t DataSelectorWord(platform::Machine& m) {
  return m.Read16(platform::FarPtr{OffsetOf(RoutineId::DataSelector), m.cpu().cs});
}

// Entering a routine of the segment: the CPU fetches its first instruction, so a routine
// that lies behind the segment's limit faults, as code given back after initialization
// must.
inline void Enter(platform::Machine& m, RoutineId r) { m.Fetch(OffsetOf(r)); }

// What an entry keeps of its caller's registers, on the stack: every general register
// (PUSHA), then ES, then DS; 20 bytes, laid out from the top of the stack as this record
// says. RestoreRegisters puts them back (POP DS, POP ES, POPA).
struct SavedRegisters {
  static constexpr platform::Field<uint16_t> ds{0};
  static constexpr platform::Field<uint16_t> es{2};
  static constexpr platform::Field<uint16_t> di{4};
  static constexpr platform::Field<uint16_t> si{6};
  static constexpr platform::Field<uint16_t> bp{8};
  static constexpr platform::Field<uint16_t> sp{10};
  static constexpr platform::Field<uint16_t> bx{12};
  static constexpr platform::Field<uint16_t> dx{14};
  static constexpr platform::Field<uint16_t> cx{16};
  static constexpr platform::Field<uint16_t> ax{18};
  static constexpr uint16_t kSize = 20;
};
static_assert(platform::Tiles(SavedRegisters::kSize, SavedRegisters::ds, SavedRegisters::es,
                              SavedRegisters::di, SavedRegisters::si, SavedRegisters::bp,
                              SavedRegisters::sp, SavedRegisters::bx, SavedRegisters::dx,
                              SavedRegisters::cx, SavedRegisters::ax));

inline void SaveRegisters(platform::Machine& m) {
  m.PushAll();
  m.PushSegment(platform::SegmentName::Es);
  m.PushSegment(platform::SegmentName::Ds);
}
inline void RestoreRegisters(platform::Machine& m) {
  m.PopSegment(platform::SegmentName::Ds);
  m.PopSegment(platform::SegmentName::Es);
  m.PopAll();
}

}  // namespace quillor::driver
