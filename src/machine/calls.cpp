// The stack and the far calls: PUSHA and POPA; routines bound to entries of code segments;
// CALL FAR, through a gate to an inner privilege too, RETF n, the hand-over (JMP FAR to
// another entry) and the far jump of host code.
#include "machine/machine.h"
#include "machine/processor.h"

#include <algorithm>

namespace quillor::platform {

void Machine::StackRefused(uint16_t offset, uint16_t width, AccessKind access) const {
  Fault(FarPtr{offset, s_.cpu.ss}, width, access, FaultKind::StackFault);
}

void Machine::PushAll() {
  Step();
  PushAllRegisters();
}

void Machine::PopAll() {
  Step();
  PopAllRegisters();
}

void Machine::PushAllRegisters() {
  // The whole 16 bytes are checked first, so a PUSHA that does not fit pushes nothing.
  (void)StackCheck(static_cast<uint16_t>(s_.cpu.sp - 16), 16, AccessKind::Write);
  const uint16_t sp = s_.cpu.sp;
  for (const uint16_t v : {s_.cpu.ax, s_.cpu.cx, s_.cpu.dx, s_.cpu.bx, sp, s_.cpu.bp, s_.cpu.si, s_.cpu.di})
    StackPush16(v);
}

void Machine::PopAllRegisters() {
  (void)StackCheck(s_.cpu.sp, 16, AccessKind::Read);
  s_.cpu.di = StackPop16();
  s_.cpu.si = StackPop16();
  s_.cpu.bp = StackPop16();
  (void)StackPop16();  // the SP that PUSHA stored
  s_.cpu.bx = StackPop16();
  s_.cpu.dx = StackPop16();
  s_.cpu.cx = StackPop16();
  s_.cpu.ax = StackPop16();
}

void Machine::BindEntries(Selector cs, std::vector<std::pair<uint16_t, Routine>> entries) {
  DescriptorTable& t = TableOf(cs, nullptr);
  if (cs.Index() >= t.cache.size() || !t.cache[cs.Index()].present ||
      !t.cache[cs.Index()].code)
    throw std::invalid_argument("BindEntries: not a code segment");
  Descriptor& d = t.cache[cs.Index()];
  if (d.codeBinding < 0) {
    d.codeBinding = static_cast<int32_t>(code_.size());
    Rewritten(t, cs.Index());
    code_.push_back(CodeBinding{cs.raw, std::vector<int32_t>(uint32_t{d.limit} + 1, -1), {}});
  }
  CodeBinding& b = code_[static_cast<std::size_t>(d.codeBinding)];
  for (auto& [offset, routine] : entries) {
    if (offset >= b.slotAt.size()) throw std::invalid_argument("entry beyond the segment");
    b.slotAt[offset] = static_cast<int32_t>(b.routines.size());
    b.routines.push_back(std::move(routine));
  }
}

const Descriptor& Machine::CallTarget(FarPtr target) const {
  if ((target.selector & 0xFFFC) == 0)
    Fault(target, 1, AccessKind::Execute, FaultKind::NullSelector);
  const Descriptor* d = Named(target.selector);
  if (!d) Fault(target, 1, AccessKind::Execute, FaultKind::InvalidSelector);
  return *d;
}

void Machine::RequireDirectCode(FarPtr target, const Descriptor& d) const {
  if (!d.code) Fault(target, 1, AccessKind::Execute, FaultKind::NotCode);
  if (d.dpl != s_.cpl || (target.selector & 3) > s_.cpl)
    Fault(target, 1, AccessKind::Execute, FaultKind::CallPrivilege);
}

Machine::Resolved Machine::ResolveEntry(FarPtr target, bool call) {
  const uint16_t sel = target.selector;
  const Descriptor* d = &CallTarget(target);
  const Descriptor* gate = nullptr;
  FarPtr entry = target;
  if (d->gate) {
    if (std::max<uint8_t>(s_.cpl, sel & 3) > d->dpl)
      Fault(target, 1, AccessKind::Execute, FaultKind::GatePrivilege);
    gate = d;
    entry = d->gateTarget;
    d = Named(entry.selector);
    if (!d) Fault(entry, 1, AccessKind::Execute, FaultKind::InvalidSelector);
    if (!d->code) Fault(entry, 1, AccessKind::Execute, FaultKind::NotCode);
    // A gate leads to code at the caller's privilege or an inner one, never outward; a jump
    // through it only to code at the same privilege.
    if (d->dpl > s_.cpl || (!call && d->dpl != s_.cpl))
      Fault(entry, 1, AccessKind::Execute, FaultKind::CallPrivilege);
  } else {
    RequireDirectCode(target, *d);
  }
  if (entry.offset > d->limit) Fault(entry, 1, AccessKind::Execute, FaultKind::BeyondLimit);
  const Routine* routine = nullptr;
  if (d->codeBinding >= 0) {
    CodeBinding& b = code_[static_cast<std::size_t>(d->codeBinding)];
    if (entry.offset < b.slotAt.size() && b.slotAt[entry.offset] >= 0)
      routine = &b.routines[static_cast<std::size_t>(b.slotAt[entry.offset])];
  }
  // Where no routine is bound, the segment's own instructions run, if it holds any.
  if (routine == nullptr && !d->machineCode)
    Fault(entry, 1, AccessKind::Execute, FaultKind::NoEntry);
  return Resolved{routine,
                  FarPtr{entry.offset, static_cast<uint16_t>((entry.selector & 0xFFFC) | d->dpl)},
                  d->dpl, gate};
}

bool Machine::IsEntry(FarPtr target) const {
  const Descriptor* d = Named(target.selector);
  if (d && d->gate) {
    target = d->gateTarget;
    d = Named(target.selector);
  }
  if (!d || !d->code || d->codeBinding < 0 || target.offset > d->limit) return false;
  const CodeBinding& b = code_[static_cast<std::size_t>(d->codeBinding)];
  return target.offset < b.slotAt.size() && b.slotAt[target.offset] >= 0;
}

void Machine::EnterInnerStack() {
  const uint16_t ss = s_.cpu.ss.selector_;
  const uint16_t sp = s_.cpu.sp;
  SetSs(current_->innerSs);
  s_.cpu.sp = current_->innerSp;
  StackPush16(ss);
  StackPush16(sp);
}

void Machine::EnterThroughGate(uint8_t words) {
  uint16_t copied[kMaxGateWords];
  for (uint8_t k = 0; k < words; ++k)
    copied[k] = StackLoad16(static_cast<uint16_t>(s_.cpu.sp + 2 * k));
  EnterInnerStack();
  for (uint8_t k = words; k > 0; --k) StackPush16(copied[k - 1]);
}

// The far call, with the observer told of it or not: the test for an observer is made once,
// in CallFar, and the call without one is the plain path.
template <bool kObserved>
uint16_t Machine::CallFarAs(FarPtr target, uint16_t spBeforeArgs) {
  Step();  // CALL FAR is one instruction
  Resolved r{};
  try {
    r = ResolveEntry(target, true);
  } catch (const ProtectionFault&) {
    s_.cpu.sp = spBeforeArgs;  // as for a fault inside the callee: the arguments are gone
    throw;
  }
  const uint16_t retCs = s_.cpu.cs.selector_;
  const uint16_t retIp = s_.cpu.ip;
  const uint16_t callerDs = s_.cpu.ds.selector_;
  const uint16_t callerEs = s_.cpu.es.selector_;
  const uint16_t outerSs = s_.cpu.ss.selector_;
  const std::size_t depth = frames_.size();
  const bool inward = r.dpl < s_.cpl;
  if constexpr (kObserved) s_.observer->Entered(*this, target, FarPtr{s_.cpu.sp, s_.cpu.ss.selector_});
  // Back to the caller as before the call: its stack, code and data segments.
  auto unwind = [&] {
    if constexpr (kObserved) s_.observer->Unwound(*this);
    frames_.resize(depth);
    if (s_.cpu.ss.selector_ != outerSs) SetSs(outerSs);
    s_.cpu.sp = spBeforeArgs;
    SetCs(retCs);
    s_.cpu.ip = retIp;
    if (s_.cpu.ds.selector_ != callerDs) LoadQuiet(s_.cpu.ds, callerDs);
    if (s_.cpu.es.selector_ != callerEs) LoadQuiet(s_.cpu.es, callerEs);
  };
  try {
    if (inward) EnterThroughGate(r.gate->gateWords);
    StackPush16(retCs);
    StackPush16(retIp);
    frames_.push_back(Frame{target, spBeforeArgs, retCs, retIp, inward ? outerSs : uint16_t{0},
                            false});
    SetCs(r.entry.selector);
    s_.cpu.ip = r.entry.offset;
    if (r.routine != nullptr) [[likely]] {
      (*r.routine)(*this);
    } else {
      // Machine code: its RETF that pops the return address where it lies is the return.
      frames_.back().slotSs = s_.cpu.ss.selector_;
      frames_.back().slotSp = s_.cpu.sp;
      RunMachineCode(depth);
    }
  } catch (...) {
    // A fault ends the call chain: the platform unwinds to whoever catches it.
    unwind();
    throw;
  }
  // Only the flag is read back: a copy of the whole frame would load the bytes the return
  // just stored, and wait for them.
  const bool returned = frames_.back().returned;
  frames_.pop_back();
  const uint16_t sp = s_.cpu.sp;
  const bool sameStack = s_.cpu.ss.selector_ == outerSs;
  if (!returned || !sameStack || sp != spBeforeArgs || s_.cpu.cs.selector_ != retCs ||
      s_.cpu.ip != retIp) {
    unwind();
    throw UnbalancedCall(target, spBeforeArgs, sp,
                         !returned ? "the callee did not return"
                         : !sameStack || sp != spBeforeArgs
                             ? "the callee removed the wrong number of argument bytes"
                             : "the callee returned to another address");
  }
  if constexpr (kObserved) s_.observer->Returned(*this, s_.cpu.ax);
  return s_.cpu.ax;
}

uint16_t Machine::CallFar(FarPtr target, uint16_t spBeforeArgs) {
  if (s_.observer) [[unlikely]]
    return CallFarAs<true>(target, spBeforeArgs);
  return CallFarAs<false>(target, spBeforeArgs);
}

QUILLOR_HOT_INLINE void Machine::PopReturn(uint16_t argBytes) {
  const uint16_t ip = StackLoad16(s_.cpu.sp);
  const uint16_t cs = StackLoad16(static_cast<uint16_t>(s_.cpu.sp + 2));
  if ((cs & 3) > s_.cpl) {
    // To an outer privilege: the caller's SS and SP lie behind the copied arguments.
    const auto at = static_cast<uint16_t>(s_.cpu.sp + 4 + argBytes);
    const uint16_t outerSp = StackLoad16(at);
    const uint16_t outerSs = StackLoad16(static_cast<uint16_t>(at + 2));
    SetCs(cs);
    SetSs(outerSs);
    s_.cpu.sp = static_cast<uint16_t>(outerSp + argBytes);
    // A data segment the outer privilege may not use is not left in DS or ES.
    for (SegmentRegister* r : {&s_.cpu.ds, &s_.cpu.es})
      if ((r->selector_ & 0xFFFC) != 0 && (r->hidden_.rights & (kReadAt0 << s_.cpl)) == 0)
        Set(*r, 0, AccessRights{});
  } else {
    s_.cpu.sp = static_cast<uint16_t>(s_.cpu.sp + 4 + argBytes);
    SetCs(cs);
  }
  s_.cpu.ip = ip;
}

void Machine::Return(uint16_t result, uint16_t argBytes) {
  Step();  // RETF n is one instruction
  if (frames_.empty()) throw std::logic_error("Return outside a far call");
  Frame& f = frames_.back();
  if (f.returned)
    throw UnbalancedCall(f.target, f.spBeforeArgs, s_.cpu.sp, "the callee returned twice");
  if (f.jump) [[unlikely]] {
    // A routine that machine code jumped to returns to whoever called that code: when that
    // is the call below, its return is this one.
    const uint16_t ss = s_.cpu.ss.selector_;
    const uint16_t sp = s_.cpu.sp;
    if (frames_.size() >= 2) {
      Frame& below = frames_[frames_.size() - 2];
      if (!below.returned && below.slotSs == ss && below.slotSp == sp) below.returned = true;
    }
  }
  PopReturn(argBytes);
  s_.cpu.ax = result;
  f.returned = true;
}

void Machine::FarReturn(uint16_t argBytes) { PopReturn(argBytes); }

void Machine::RunMachineCode(std::size_t frame) {
  Processor p(*this);
  while (!frames_[frame].returned) {
    (void)p.Loop(Processor::kNoFrame - 1, frame);
    if (s_.processor.halted) [[unlikely]]
      throw UnbalancedCall(frames_[frame].target, frames_[frame].spBeforeArgs, s_.cpu.sp,
                           "the callee halted");
  }
}

void Machine::HandOver(FarPtr target) {
  Step();  // JMP FAR is one instruction
  if (frames_.empty()) throw std::logic_error("HandOver outside a far call");
  if (frames_.back().returned)
    throw UnbalancedCall(target, frames_.back().spBeforeArgs, s_.cpu.sp,
                         "hand-over after return");
  const Resolved r = ResolveEntry(target, false);
  SetCs(r.entry.selector);
  s_.cpu.ip = r.entry.offset;
  if (s_.observer) [[unlikely]]
    s_.observer->HandedOver(*this, target, Args());
  if (r.routine != nullptr) {
    (*r.routine)(*this);
  } else {
    // The frame is handed on as it is: its return address lies at SS:SP.
    frames_.back().slotSs = s_.cpu.ss.selector_;
    frames_.back().slotSp = s_.cpu.sp;
    RunMachineCode(frames_.size() - 1);
  }
}

void Machine::JumpFar(FarPtr target) {
  Step();
  const Descriptor& d = CallTarget(target);
  RequireDirectCode(target, d);
  if (target.offset > d.limit) Fault(target, 1, AccessKind::Execute, FaultKind::BeyondLimit);
  SetCs(static_cast<uint16_t>((target.selector & 0xFFFC) | s_.cpl));
  s_.cpu.ip = target.offset;
}

}  // namespace quillor::platform
