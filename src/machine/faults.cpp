// The faults that a checked access, a segment load or a far call raises, and their texts.
#include "machine/types.h"

#include <algorithm>
#include <string>

#include "machine/hex.h"

namespace quillor::platform {

namespace {

// A value outside the enumeration gives "?" rather than null, since the fault's constructor
// appends the result to a string without testing it.
const char* AccessName(AccessKind a) {
  switch (a) {
    case AccessKind::Read: return "read";
    case AccessKind::Write: return "write";
    case AccessKind::Execute: return "execute";
    case AccessKind::Load: return "segment load";
  }
  return "?";
}

}  // namespace

const char* FaultKindName(FaultKind kind) {
  switch (kind) {
    case FaultKind::NullSelector: return "null selector";
    case FaultKind::InvalidSelector: return "invalid selector";
    case FaultKind::BeyondLimit: return "beyond limit";
    case FaultKind::ReadOnly: return "write to read-only segment";
    case FaultKind::WriteToCode: return "write to code segment";
    case FaultKind::ExecuteOnly: return "read from execute-only segment";
    case FaultKind::NotCode: return "call to a segment that is not code";
    case FaultKind::NoEntry: return "call to an offset that is no entry";
    case FaultKind::StackFault: return "stack fault (SS:SP outside the stack segment)";
    case FaultKind::DataPrivilege: return "data privilege (max(CPL, RPL) > DPL)";
    case FaultKind::CallPrivilege:
      return "call privilege (non-conforming code only at its own privilege, RPL <= CPL)";
    case FaultKind::GatePrivilege: return "gate privilege (max(CPL, RPL) > gate DPL)";
    case FaultKind::NotSegment: return "a gate where a segment belongs";
    case FaultKind::Exception: return "processor exception with no handler";
  }
  return "?";
}

// The whole text is composed here, because std::runtime_error takes it at construction. Selector
// 0x0017, offset 0x01A0, width 2, Write, ReadOnly and privilege 3 give "protection fault: write to
// read-only segment at 0017:01A0, 2-byte write, CPL 3". A segment load has no width, so that part
// is left out. FarPtr takes the offset first.
ProtectionFault::ProtectionFault(uint16_t sel, uint16_t off, uint16_t w, AccessKind a,
                                 FaultKind k, uint8_t privilege)
    : std::runtime_error("protection fault: " + std::string(FaultKindName(k)) + " at " +
                         HexFar(FarPtr{off, sel}) + ", " +
                         (a == AccessKind::Load ? std::string()
                                                : std::to_string(w) + "-byte ") +
                         AccessName(a) + ", CPL " + std::to_string(privilege)),
      selector(sel),
      offset(off),
      width(w),
      access(a),
      kind(k),
      cpl(privilege) {}

// Null for a vector without a mnemonic here, such as 2 or 9; the caller has to test it before
// appending.
const char* ExceptionName(int vector) {
  switch (vector) {
    case 0: return "#DE";
    case 1: return "#DB";
    case 3: return "#BP";
    case 4: return "#OF";
    case 5: return "#BR";
    case 6: return "#UD";
    case 7: return "#NM";
    case 8: return "#DF";
    case 10: return "#TS";
    case 11: return "#NP";
    case 12: return "#SS";
    case 13: return "#GP";
    default: return nullptr;
  }
}

// Carries the fault's data over under a new text. The machine-code fields are not copied;
// InMachineCode fills them in on the copy.
ProtectionFault::ProtectionFault(const ProtectionFault& f, const std::string& text)
    : std::runtime_error(text),
      selector(f.selector),
      offset(f.offset),
      width(f.width),
      access(f.access),
      kind(f.kind),
      cpl(f.cpl),
      depth(f.depth),
      vector(f.vector),
      errorCode(f.errorCode) {}

// Returns a copy with a longer text and leaves this fault as it was. Vector 13 with error code
// 0x0017 adds ", #GP(0017)", vector 33 adds ", interrupt 33", and a negative vector adds neither.
ProtectionFault ProtectionFault::InMachineCode(FarPtr at, const uint8_t* code,
                                               uint8_t count) const {
  std::string text = what();
  if (vector >= 0) {
    const char* name = ExceptionName(vector);
    text += ", ";
    if (name != nullptr) {
      text += name;
    } else {
      text += "interrupt ";
      text += std::to_string(vector);
    }
    // These are the vectors for which the processor pushes an error code.
    if (vector == 8 || (vector >= 10 && vector <= 13)) {
      text += '(';
      text += Hex(errorCode, 4);
      text += ')';
    }
  }
  text += ", in machine code at ";
  text += HexFar(at);
  ProtectionFault f(*this, text);
  f.inMachineCode = true;
  f.instruction = at;
  // The count is cut to the room in bytes; code must be readable for that many bytes.
  f.byteCount = static_cast<uint8_t>(std::min<std::size_t>(count, f.bytes.size()));
  std::copy(code, code + f.byteCount, f.bytes.begin());
  return f;
}

// The detail goes into the text alone, while the target and both SP values are also kept as
// fields.
UnbalancedCall::UnbalancedCall(FarPtr t, uint16_t expected, uint16_t actual,
                               std::string detail)
    : std::runtime_error("unbalanced far call to " + HexFar(t) + ": " + detail +
                         " (SP expected " + Hex(expected, 4) + ", found " + Hex(actual, 4) +
                         ")"),
      target(t),
      expectedSp(expected),
      actualSp(actual) {}

}  // namespace quillor::platform
