// Descriptors and their tables, as the 80286 keeps them: the 8-byte memory form of a
// segment descriptor and of a call gate, the descriptor decoded, and the access rights that
// the machine keeps beside every table for the checked access (docs/performance.md).
#pragma once

#include <cstdint>
#include <vector>

#include "machine/types.h"

namespace quillor::platform {

// Segment descriptor, as the 80286 keeps it in a descriptor table (8 bytes):
//
//   byte  7   6   5        4   3   2   1   0
//        +-------+--------+-----------+-------+
//        | rsvd  | access | base 23:0 | limit |
//        +-------+--------+-----------+-------+
//
//   access byte:  7   6 5   4   3   2   1   0
//                +---+-----+---+---+---+---+---+
//                | P | DPL | S | E |C/D|R/W| A |
//                +---+-----+---+---+---+---+---+
//   P present, DPL privilege, S = 1 code or data, E = 1 code; for code R = readable,
//   for data W = writable. The limit is the offset of the last byte that may be used.
//
// A call gate (S = 0, type 4) holds instead the target's offset (bytes 0-1) and selector
// (bytes 2-3) and the number of argument words it copies to an inner stack (byte 4).
namespace access {
constexpr uint8_t kPresent = 0x80;
constexpr uint8_t kSegment = 0x10;
constexpr uint8_t kExecutable = 0x08;
constexpr uint8_t kConforming = 0x04;  // code: conforming (data: expand-down)
constexpr uint8_t kReadWrite = 0x02;  // readable code, writable data
constexpr uint8_t kAccessed = 0x01;
constexpr uint8_t kCallGate = 0x04;  // system descriptor type of an 80286 call gate
}  // namespace access
// The system descriptors' types (S = 0) that the tables' registers and the interrupt table
// take, besides the call gate.
constexpr uint8_t kAvailableTaskType = 0x01;
constexpr uint8_t kLocalTableType = 0x02;
constexpr uint8_t kBusyTaskType = 0x03;
constexpr uint8_t kInterruptGateType = 0x06;
constexpr uint8_t kTrapGateType = 0x07;
constexpr uint8_t kMaxGateWords = 31;  // the five bits of a gate's word count

enum class SegmentType : uint8_t {
  DataReadOnly,
  DataReadWrite,
  CodeExecuteRead,
  CodeExecuteOnly,
};

// A descriptor decoded from its memory form.
struct Descriptor {
  uint32_t base = 0;
  uint16_t limit = 0;
  uint8_t access = 0;
  uint8_t dpl = 0;
  bool present = false;
  bool code = false;
  bool readable = false;
  bool writable = false;
  bool gate = false;          // a call gate: gateTarget and gateWords, no base or limit
  FarPtr gateTarget{};
  uint8_t gateWords = 0;
  int32_t codeBinding = -1;  // index of the entries bound to a code segment
  bool machineCode = false;  // a code segment that holds machine code (MarkMachineCode)
  uint32_t serial = 0;       // number of the allocation that made it (0: never made)

  [[nodiscard]] static Descriptor Make(uint32_t base, uint16_t limit, SegmentType type,
                                       uint8_t dpl);
  [[nodiscard]] static Descriptor MakeGate(FarPtr target, uint8_t words, uint8_t dpl);
};

constexpr uint32_t kGdtBase = 0x1000;
constexpr uint16_t kGdtEntries = 8192;
constexpr uint16_t kLdtEntries = 512;

// What a checked access needs of a descriptor, packed into 8 bytes: kept for every index
// that a selector can name (8192), so that the check is one table load with no bounds test.
// An index beyond the table, an absent descriptor, a gate and the null selector have no
// rights. The privilege rule is folded in: bit e of `rights` says that the segment may be
// read at effective privilege e = max(CPL, RPL) (present, readable, e <= DPL), bit 4 + e
// that it may be written there.
struct AccessRights {
  uint32_t base = 0;
  uint16_t limit = 0;
  uint8_t rights = 0;
  uint8_t code = 0;  // kRightExecute for a present code segment, kRightMachineCode beside it
  friend constexpr bool operator==(const AccessRights&, const AccessRights&) = default;
};
constexpr uint8_t kReadAt0 = 0x01;   // bits 0..3: read at effective privilege 0..3
constexpr uint8_t kWriteAt0 = 0x10;  // bits 4..7: write at effective privilege 0..3
constexpr uint8_t kAnyRead = 0x0F;   // read at some privilege
constexpr uint8_t kAnyWrite = 0xF0;  // write at some privilege
constexpr uint8_t kRightExecute = 0x01;
constexpr uint8_t kRightMachineCode = 0x02;  // a code segment whose bytes the processor runs
constexpr uint32_t kSelectorIndices = 8192;

// What a data access, a code fetch and a stack access may do with the segment, by
// effective privilege: nothing for an absent descriptor and a gate.
[[nodiscard]] inline AccessRights RightsOf(const Descriptor& d) {
  if (!d.present || d.gate) return AccessRights{};
  AccessRights r{d.base, d.limit, 0, 0};
  for (uint8_t e = 0; e <= d.dpl; ++e) {
    if (d.readable) r.rights = static_cast<uint8_t>(r.rights | (kReadAt0 << e));
    if (d.writable && !d.code) r.rights = static_cast<uint8_t>(r.rights | (kWriteAt0 << e));
  }
  if (d.code) r.code = static_cast<uint8_t>(kRightExecute | (d.machineCode ? kRightMachineCode : 0));
  return r;
}

struct DescriptorTable {
  uint32_t physBase = 0;  // where the 8-byte descriptors lie in physical memory
  std::vector<Descriptor> cache;      // one per descriptor of the table
  std::vector<AccessRights> rights;   // one per selector index, kSelectorIndices long
  // Per selector index: the keeping round (Machine::Keep) in which the pages its segment may
  // be written at were last marked written; a rewritten descriptor clears its mark.
  mutable std::vector<uint32_t> marked;
};

}  // namespace quillor::platform
