// The faults that a checked access, a segment load or a far call raises, and their texts.
#include "machine/types.h"

#include <string>

#include "machine/hex.h"

namespace quillor::platform {

namespace {

// The switch has no default, so a compiler can warn of an enumerator without a text; "?" answers a
// value outside the enumeration.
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

// Each text is a string literal that the caller must not free, worded to stand between "protection
// fault: " and " at " in the message.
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
    // ResolveEntry also raises this kind for a gate that leads outward, or for a jump through a
    // gate to another privilege.
    case FaultKind::CallPrivilege:
      return "call privilege (non-conforming code only at its own privilege, RPL <= CPL)";
    case FaultKind::GatePrivilege: return "gate privilege (max(CPL, RPL) > gate DPL)";
    case FaultKind::NotSegment: return "a gate where a segment belongs";
  }
  return "?";
}

// The selector comes before the offset here, but FarPtr takes the offset first. A 2-byte read at
// 0017:01A0 past the limit reads "protection fault: beyond limit at 0017:01A0, 2-byte read, CPL
// 3"; a segment load leaves the width out.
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

// The expected SP is the one before the arguments were pushed. With 4 bytes pushed from 0x1000 and
// a callee that removes 2, the text ends "(SP expected 1000, found 0FFE)".
UnbalancedCall::UnbalancedCall(FarPtr t, uint16_t expected, uint16_t actual,
                               std::string detail)
    : std::runtime_error("unbalanced far call to " + HexFar(t) + ": " + detail +
                         " (SP expected " + Hex(expected, 4) + ", found " + Hex(actual, 4) +
                         ")"),
      target(t),
      expectedSp(expected),
      actualSp(actual) {}

}  // namespace quillor::platform
