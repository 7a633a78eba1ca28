// The segment registers and the flags: the privilege that CS sets, the loads of a segment
// register (MOV, POP) and their checks, the pushes of DS and ES, the registers put back when
// a fault unwinds, and CLI, STI, PUSHF and POPF.
#include "machine/machine.h"

#include <algorithm>

namespace quillor::platform {

// Tabulates, for each RPL, the access bit needed at privilege max(CPL, RPL): reads in row 0,
// writes in row 1. At CPL 2 the shifts for RPL 0 to 3 are 2, 2, 2 and 3.
void Machine::SetPrivilege(uint8_t cpl) {
  cpl_ = static_cast<uint8_t>(cpl & 3);
  for (uint8_t rpl = 0; rpl < 4; ++rpl) {
    const uint8_t e = std::max(cpl_, rpl);
    need_[0][rpl] = static_cast<uint8_t>(kReadAt0 << e);
    need_[1][rpl] = static_cast<uint8_t>(kWriteAt0 << e);
  }
  ForgetRecentRights();
}

// Selectors 0 to 3 load without a fault and leave the register with empty rights; a later access
// through it is what faults.
void Machine::LoadData(SegmentRegister& r, uint16_t sel) {
  if ((sel & 0xFFFC) == 0) {
    Set(r, sel, AccessRights{});
    return;
  }
  const Descriptor* d = Named(sel);
  // The callback raises the fault, so the dereference of d below is reached only for an admitted
  // descriptor.
  AdmitsData(sel, d, AccessKind::Load,
             [this, sel](FaultKind kind) { Fault(FarPtr{0, sel}, 0, AccessKind::Load, kind); });
  Set(r, sel, RightsOf(*d));
}

// Makes the checks of LoadData but turns a refusal into selector 0 with empty rights. A null
// selector keeps its value, so 3 stays 3.
void Machine::LoadQuiet(SegmentRegister& r, uint16_t sel) {
  const bool null = (sel & 0xFFFC) == 0;
  const Descriptor* d = Named(sel);
  if (null || !AdmitsData(sel, d, AccessKind::Load, [](FaultKind) {})) {
    Set(r, null ? sel : 0, AccessRights{});
    return;
  }
  Set(r, sel, RightsOf(*d));
}

// A selector that names no code descriptor is stored with empty rights. Its low two bits become
// the CPL, so 0x1B gives 3.
void Machine::SetCsFromDescriptor(uint16_t sel) {
  const Descriptor* d = Named(sel);
  Set(cpu_.cs, sel, d && d->code ? RightsOf(*d) : AccessRights{});
  if ((sel & 3) != cpl_) SetPrivilege(static_cast<uint8_t>(sel & 3));
}

void Machine::SetSs(uint16_t sel) {
  const Descriptor* d = Named(sel);
  Set(cpu_.ss, sel, d && !d->code ? RightsOf(*d) : AccessRights{});
  MarkStack();
}

// The hidden rights come back from the saved copy, not from the table. The register is stale when
// its non-null selector's descriptor now gives other rights.
void Machine::RestoreSegment(SegmentRegister& r, const SegmentRegister& saved) noexcept {
  const uint16_t old = r.selector_;
  const bool wasStale = r.stale_;
  r.selector_ = saved.selector_;
  r.hidden_ = saved.hidden_;
  const Descriptor* d = Named(r.selector_);
  r.stale_ = (r.selector_ & 0xFFFC) != 0 && (d ? RightsOf(*d) : AccessRights{}) != r.hidden_;
  if (wasStale) Resync(old);
  if (r.stale_) Resync(r.selector_);
  if (&r == &cpu_.cs && (r.selector_ & 3) != cpl_)
    SetPrivilege(static_cast<uint8_t>(r.selector_ & 3));
}

// Segments go through RestoreSegment rather than LoadData, so no load check can raise a second
// fault during the unwinding.
void Machine::RestoreRegisters(const Cpu& saved) noexcept {
  cpu_.ax = saved.ax, cpu_.bx = saved.bx, cpu_.cx = saved.cx, cpu_.dx = saved.dx;
  cpu_.si = saved.si, cpu_.di = saved.di, cpu_.bp = saved.bp;
  RestoreSegment(cpu_.cs, saved.cs);
  RestoreSegment(cpu_.ss, saved.ss);
  MarkStack();
  RestoreSegment(cpu_.ds, saved.ds);
  RestoreSegment(cpu_.es, saved.es);
  cpu_.sp = saved.sp;
  cpu_.ip = saved.ip;
  cpu_.carry = saved.carry;
  cpu_.interruptFlag = saved.interruptFlag;
}

void Machine::LoadDs(uint16_t selector) {
  Step();
  LoadData(cpu_.ds, selector);
}

void Machine::LoadEs(uint16_t selector) {
  Step();
  LoadData(cpu_.es, selector);
}

void Machine::PushSegment(SegmentName r) {
  Step();
  StackPush16(r == SegmentName::Ds ? cpu_.ds.selector_ : cpu_.es.selector_);
}

// SP moves only after the load passes, so a refused selector is still on the stack.
void Machine::PopSegment(SegmentName r) {
  Step();
  const uint16_t v = StackLoad16(cpu_.sp);
  LoadData(r == SegmentName::Ds ? cpu_.ds : cpu_.es, v);
  cpu_.sp = static_cast<uint16_t>(cpu_.sp + 2);
}

void Machine::Cli() {
  Step();
  cpu_.interruptFlag = false;
}

void Machine::EnableInterrupts() {
  cpu_.interruptFlag = true;
  // One more instruction runs before an interrupt is taken: none arrives before the next
  // step; a pending one arrives before the step after it.
  inhibitedStep_ = Steps() + 1;
  if (pending_) ArmPending();
}

void Machine::ArmPending() {
  pending_ = false;
  ArmIn(1);
}

// With the flag already set no new step is inhibited, so repeated STIs do not keep putting off an
// interrupt.
void Machine::Sti() {
  Step();
  if (!cpu_.interruptFlag) EnableInterrupts();
}

uint16_t Machine::SaveFlags() {
  Step();
  return FlagsWord();
}

// Takes only carry and the interrupt flag from the word. Going from off to on has the same
// one-instruction delay as STI.
void Machine::RestoreFlags(uint16_t flags) {
  Step();
  cpu_.carry = (flags & kFlagCarry) != 0;
  const bool on = (flags & kFlagInterrupt) != 0;
  if (on && !cpu_.interruptFlag)
    EnableInterrupts();
  else
    cpu_.interruptFlag = on;
}

}  // namespace quillor::platform
