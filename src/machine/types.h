// Basic types of the simulated 80286 machine: far pointers, selectors and the faults
// that a checked access raises.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace quillor::platform {

// A 16:16 far pointer. In memory it lies as the offset word followed by the selector word.
// It is null only when both words are 0.
struct FarPtr {
  uint16_t offset = 0;
  uint16_t selector = 0;

  [[nodiscard]] constexpr bool IsNull() const { return offset == 0 && selector == 0; }
  [[nodiscard]] constexpr uint32_t Raw() const { return (uint32_t{selector} << 16) | offset; }
  [[nodiscard]] static constexpr FarPtr FromRaw(uint32_t raw) {
    return FarPtr{static_cast<uint16_t>(raw & 0xFFFF), static_cast<uint16_t>(raw >> 16)};
  }
  // Offset arithmetic stays within the segment: the offset wraps at 64 KiB as on the CPU.
  [[nodiscard]] constexpr FarPtr operator+(uint32_t delta) const {
    return FarPtr{static_cast<uint16_t>(offset + delta), selector};
  }
  friend constexpr bool operator==(FarPtr, FarPtr) = default;
};

// A selector value: index into a descriptor table, table indicator and requested privilege.
//
//   15                                3   2   1 0
//  +-----------------------------------+----+-----+
//  |              index                | TI | RPL |
//  +-----------------------------------+----+-----+
//   TI = 0: global table, TI = 1: the local table of the current context.
struct Selector {
  uint16_t raw = 0;

  [[nodiscard]] constexpr uint16_t Index() const { return static_cast<uint16_t>(raw >> 3); }
  [[nodiscard]] constexpr bool IsLocal() const { return (raw & 0x4) != 0; }
  [[nodiscard]] constexpr uint8_t Rpl() const { return static_cast<uint8_t>(raw & 0x3); }
  [[nodiscard]] constexpr bool IsNull() const { return (raw & 0xFFFC) == 0; }
  [[nodiscard]] static constexpr Selector Make(uint16_t index, bool local, uint8_t rpl) {
    return Selector{static_cast<uint16_t>((index << 3) | (local ? 4 : 0) | (rpl & 3))};
  }
  friend constexpr bool operator==(Selector, Selector) = default;
};

enum class FaultKind : uint8_t {
  NullSelector,     // selector 0 (or 0 to 3) used for an access
  InvalidSelector,  // index beyond the table, or descriptor not present
  BeyondLimit,      // some byte of the access lies beyond the segment limit
  ReadOnly,         // write to a data segment that is not writable
  WriteToCode,      // write to a code segment
  ExecuteOnly,      // read from a code segment that is not readable
  NotCode,          // far call to a selector that is not a code segment
  NoEntry,          // far call to an offset of a code segment with no routine bound
  StackFault,       // a stack access outside the stack segment (SS:SP left it)
  DataPrivilege,    // a data segment used with max(CPL, RPL) > DPL
  CallPrivilege,    // a far call or jump to non-conforming code whose DPL is not CPL, or
                    // with RPL > CPL
  GatePrivilege,    // a call through a gate whose DPL is below max(CPL, RPL)
  NotSegment,       // a gate named where a segment belongs
  Exception,        // a processor exception that no gate of the interrupt table handles
};

[[nodiscard]] const char* FaultKindName(FaultKind kind);

// Load: a selector loaded into a segment register (offset and width 0).
enum class AccessKind : uint8_t { Read, Write, Execute, Load };

// A protection fault: what the CPU raises for a checked access, a segment load or a far
// call that fails. It names the selector, the offset, the width of the access, the kind
// (the rule that refused it) and the privilege the code ran at.
//
// Raised by machine code, it also names the processor exception it is (`vector`, with its
// error code) and the instruction: its address and its first bytes, which a host tool
// disassembles.
class ProtectionFault : public std::runtime_error {
 public:
  ProtectionFault(uint16_t selector, uint16_t offset, uint16_t width, AccessKind access,
                  FaultKind kind, uint8_t cpl = 0);
  uint16_t selector;
  uint16_t offset;
  uint16_t width;
  AccessKind access;
  FaultKind kind;
  uint8_t cpl;
  // How many far calls were under way when the machine raised it (none: not the machine's).
  std::size_t depth = static_cast<std::size_t>(-1);
  // The processor exception, where machine code raised it: vector and error code.
  int16_t vector = -1;
  uint16_t errorCode = 0;
  // The instruction of machine code that raised it.
  bool inMachineCode = false;
  FarPtr instruction{};
  std::array<uint8_t, 10> bytes{};  // its first bytes, as many as could be read
  uint8_t byteCount = 0;
  // The same fault, named as raised by the instruction at `at` whose bytes are given.
  [[nodiscard]] ProtectionFault InMachineCode(FarPtr at, const uint8_t* code,
                                              uint8_t count) const;

 private:
  ProtectionFault(const ProtectionFault& f, const std::string& text);
};

// The name of a processor exception by its vector ("#GP"), or null for a vector of none.
[[nodiscard]] const char* ExceptionName(int vector);

// A far call whose callee did not leave the stack where the caller expects it, returned
// twice, or never returned.
class UnbalancedCall : public std::runtime_error {
 public:
  UnbalancedCall(FarPtr target, uint16_t expectedSp, uint16_t actualSp, std::string detail);
  FarPtr target;
  uint16_t expectedSp;
  uint16_t actualSp;
};

// The machine reached the bound set on its steps (Machine::BoundSteps): the step after the
// last one allowed was not taken. Like a fault it unwinds every far call to whoever catches
// it; unlike one it is no fault of the code's, only a sign that it would go on too long.
class StepBoundReached : public std::runtime_error {
 public:
  explicit StepBoundReached(uint64_t last)
      : std::runtime_error("the machine took " + std::to_string(last) + " indivisible steps, its bound"),
        bound(last) {}
  uint64_t bound;
};

}  // namespace quillor::platform
