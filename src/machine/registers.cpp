// The segment registers and the flags: the privilege that CS sets, the loads of a segment
// register (MOV, POP) and their checks, the pushes of DS and ES, the registers put back when
// a fault unwinds, and CLI, STI, PUSHF and POPF.
#include "machine/machine.h"

#include <algorithm>

namespace quillor::platform {

// Fills the table of rights needed for a read (row 0) or a write (row 1), indexed by RPL, from the
// larger of CPL and RPL. With CPL 1, RPL 0 and 1 both shift by 1, RPL 2 by 2 and RPL 3 by 3.
void Machine::SetPrivilege(uint8_t cpl) {
  s_.cpl = static_cast<uint8_t>(cpl & 3);
  for (uint8_t rpl = 0; rpl < 4; ++rpl) {
    const uint8_t e = std::max(s_.cpl, rpl);
    s_.need[0][rpl] = static_cast<uint8_t>(kReadAt0 << e);
    s_.need[1][rpl] = static_cast<uint8_t>(kWriteAt0 << e);
  }
  ForgetRecentRights();
}

// Selectors 0 to 3 load without a fault but give the register empty rights. Others are checked
// before Set, so a refused one leaves the register as it was.
void Machine::LoadData(SegmentRegister& r, uint16_t sel) {
  if ((sel & 0xFFFC) == 0) {
    Set(r, sel, AccessRights{});
    return;
  }
  const Descriptor* d = Named(sel);
  AdmitsData(sel, d, AccessKind::Load,
             [this, sel](FaultKind kind) { Fault(FarPtr{0, sel}, 0, AccessKind::Load, kind); });
  Set(r, sel, RightsOf(*d));
}

// Turns a refusal into selector 0 with empty rights instead of a fault; a null selector keeps its
// RPL bits, so 3 stays 3.
void Machine::LoadQuiet(SegmentRegister& r, uint16_t sel) {
  const bool null = (sel & 0xFFFC) == 0;
  const Descriptor* d = Named(sel);
  if (null || !AdmitsData(sel, d, AccessKind::Load, [](FaultKind) {})) {
    Set(r, null ? sel : 0, AccessRights{});
    return;
  }
  Set(r, sel, RightsOf(*d));
}

// A selector that names no code segment is still loaded, with empty rights. CPL follows its low
// two bits, so 0x000B gives CPL 3.
void Machine::SetCsFromDescriptor(uint16_t sel) {
  const Descriptor* d = Named(sel);
  Set(s_.cpu.cs, sel, d && d->code ? RightsOf(*d) : AccessRights{});
  if ((sel & 3) != s_.cpl) SetPrivilege(static_cast<uint8_t>(sel & 3));
}

void Machine::SetSs(uint16_t sel) {
  const Descriptor* d = Named(sel);
  Set(s_.cpu.ss, sel, d && !d->code ? RightsOf(*d) : AccessRights{});
  MarkStack();
}

// Puts back the saved rights, not the descriptor's present ones, and marks the register stale when
// the two differ. The old selector and stale mark are read first because Resync needs them after
// the overwrite.
void Machine::RestoreSegment(SegmentRegister& r, const SegmentRegister& saved) noexcept {
  const uint16_t old = r.selector_;
  const bool wasStale = r.stale_;
  r.selector_ = saved.selector_;
  r.hidden_ = saved.hidden_;
  const Descriptor* d = Named(r.selector_);
  r.stale_ = (r.selector_ & 0xFFFC) != 0 && (d ? RightsOf(*d) : AccessRights{}) != r.hidden_;
  if (wasStale) Resync(old);
  if (r.stale_) Resync(r.selector_);
  if (&r == &s_.cpu.cs && (r.selector_ & 3) != s_.cpl)
    SetPrivilege(static_cast<uint8_t>(r.selector_ & 3));
}

void Machine::RestoreRegisters(const Cpu& saved) noexcept {
  s_.cpu.ax = saved.ax, s_.cpu.bx = saved.bx, s_.cpu.cx = saved.cx, s_.cpu.dx = saved.dx;
  s_.cpu.si = saved.si, s_.cpu.di = saved.di, s_.cpu.bp = saved.bp;
  RestoreSegment(s_.cpu.cs, saved.cs);
  RestoreSegment(s_.cpu.ss, saved.ss);
  MarkStack();
  RestoreSegment(s_.cpu.ds, saved.ds);
  RestoreSegment(s_.cpu.es, saved.es);
  s_.cpu.sp = saved.sp;
  s_.cpu.ip = saved.ip;
  s_.cpu.carry = saved.carry;
  // Set directly, not through EnableInterrupts, so an unwind starts no one-step delay and arms no
  // pending interrupt.
  s_.cpu.interruptFlag = saved.interruptFlag;
  s_.cpu.flags = saved.flags;
}

void Machine::LoadDs(uint16_t selector) {
  Step();
  LoadData(s_.cpu.ds, selector);
}

void Machine::LoadEs(uint16_t selector) {
  Step();
  LoadData(s_.cpu.es, selector);
}

void Machine::PushSegment(SegmentName r) {
  Step();
  StackPush16(r == SegmentName::Ds ? s_.cpu.ds.selector_ : s_.cpu.es.selector_);
}

void Machine::PopSegment(SegmentName r) {
  Step();
  const uint16_t v = StackLoad16(s_.cpu.sp);
  LoadData(r == SegmentName::Ds ? s_.cpu.ds : s_.cpu.es, v);
  // SP moves only after the load succeeds, so a refused selector leaves SP at the same word.
  s_.cpu.sp = static_cast<uint16_t>(s_.cpu.sp + 2);
}

void Machine::Cli() {
  Step();
  s_.cpu.interruptFlag = false;
}

void Machine::EnableInterrupts() {
  s_.cpu.interruptFlag = true;
  // One more instruction runs before an interrupt is taken: none arrives before the next
  // step; a pending one arrives before the step after it.
  s_.inhibitedStep = Steps() + 1;
  if (s_.pending) ArmPending();
}

void Machine::ArmPending() {
  s_.pending = false;
  ArmIn(1);
}

void Machine::Sti() {
  Step();
  if (!s_.cpu.interruptFlag) EnableInterrupts();
}

uint16_t Machine::SaveFlags() {
  Step();
  return FlagsWord();
}

void Machine::RestoreFlags(uint16_t flags) {
  Step();
  PutFlags(flags);
}

void Machine::PutFlags(uint16_t flags) {
  const bool wasOn = s_.cpu.interruptFlag;
  s_.cpu.SetFlags(flags);
  // The former state is put back so that the test below can see a change from off to on, which
  // must go through EnableInterrupts; a flag that stays on starts no new delay.
  s_.cpu.interruptFlag = wasOn;
  const bool on = (flags & kFlagInterrupt) != 0;
  if (on && !s_.cpu.interruptFlag)
    EnableInterrupts();
  else
    s_.cpu.interruptFlag = on;
}

}  // namespace quillor::platform
