// What lies beneath the instructions: the run of one instruction with its step and its
// exception, the fetch, the operands' refused accesses, the loads of segment registers, the
// far transfers of machine code (through descriptors and call gates, and into host routines),
// the interrupts and exceptions (the real-mode table at 0, the protected-mode interrupt table's
// interrupt and trap gates), the port bus, real mode, and the descriptor tables' registers.
#include "machine/processor.h"

#include <algorithm>

namespace quillor::platform {

namespace {

constexpr uint8_t kSs = 2;


// What real mode's segment registers hold in their hidden part: the value times 16, 64 KiB,
// every access allowed, and code that runs.
AccessRights RealModeRights(uint16_t value) {
  return AccessRights{uint32_t{value} << 4, 0xFFFF, 0xFF,
                      static_cast<uint8_t>(kRightExecute | kRightMachineCode)};
}

}  // namespace

// ---- one instruction -----------------------------------------------------------------

void Processor::NotMachineCode() const {
  m_.Fault(FarPtr{c_.ip, c_.cs}, 1, AccessKind::Execute,
           (c_.cs & 0xFFFC) == 0 ? FaultKind::NullSelector : FaultKind::NoEntry);
}

void Processor::SingleStep() {
  if (!interrupted_) (void)Interrupt(vectors::kSingleStep, c_.ip, false);
}

uint8_t Processor::FetchSlow() {
  const auto fetched = static_cast<uint16_t>(ip_ - start_);
  if (fetched >= kMaxInstructionLength) throw Raise{vectors::kGeneralProtection, true, 0};
  if (Protected()) m_.Fault(FarPtr{Next(), c_.cs}, 1, AccessKind::Execute, FaultKind::BeyondLimit);
  // Real mode: IP wraps within the segment.
  ip_ &= 0xFFFF;
  left_ = kMaxInstructionLength - fetched - 1u;
  return mem_[csBase_ + ip_++];
}

uint32_t Processor::Refused(unsigned seg, uint16_t offset, unsigned width, bool write) {
  // Real mode: a word at offset 0xFFFF overruns the segment (#GP, the stack's too).
  if (!Protected()) throw Raise{vectors::kGeneralProtection, true, 0};
  const SegmentRegister& r = Sr(seg);
  const AccessKind access = write ? AccessKind::Write : AccessKind::Read;
  if (seg == kSs) m_.StackRefused(offset, static_cast<uint16_t>(width), access);
  // Through the selector the register holds, as a checked access finds the rule it breaks.
  const uint32_t at = m_.Resolve(FarPtr{offset, r.selector_}, width, access);
  if (write) m_.MarkWritten(at, width);
  return at;
}

// ---- segment registers ---------------------------------------------------------------

void Processor::SetReal(SegmentRegister& r, uint16_t value) {
  r.selector_ = value;
  r.stale_ = false;
  r.hidden_ = RealModeRights(value);
}

void Processor::LoadSegment(SegmentIndex which, uint16_t value) {
  SegmentRegister& r = Sr(static_cast<unsigned>(which));
  if (!Protected()) {
    SetReal(r, value);
    if (which == SegmentIndex::Ss) m_.MarkStack();
    return;
  }
  if (which != SegmentIndex::Ss) {
    m_.LoadData(r, value);
    return;
  }
  // SS: a writable data segment at the current privilege, RPL and DPL both.
  ssLoad_ = true;
  const FarPtr at{0, value};
  if ((value & 0xFFFC) == 0) m_.Fault(at, 0, AccessKind::Load, FaultKind::NullSelector);
  const Descriptor* d = m_.Named(value);
  if (d == nullptr) m_.Fault(at, 0, AccessKind::Load, FaultKind::InvalidSelector);
  if (d->gate) m_.Fault(at, 0, AccessKind::Load, FaultKind::NotSegment);
  if (d->code) m_.Fault(at, 0, AccessKind::Load, FaultKind::WriteToCode);
  if (!d->writable) m_.Fault(at, 0, AccessKind::Load, FaultKind::ReadOnly);
  if ((value & 3) != m_.s_.cpl || d->dpl != m_.s_.cpl)
    m_.Fault(at, 0, AccessKind::Load, FaultKind::DataPrivilege);
  ssLoad_ = false;
  m_.SetSs(value);
}

// ---- flags ---------------------------------------------------------------------------

void Processor::SetInterruptFlag(bool on) {
  if (on == c_.interruptFlag) return;
  c_.interruptFlag = on;
  if (on && m_.s_.pending) m_.ArmPending();
}

void Processor::PopFlags(uint16_t word, uint8_t cpl) {
  uint16_t keep = 0;  // the bits that stay as they are
  if (!Protected()) {
    word = static_cast<uint16_t>(word & ~(kFlagIopl | kFlagNestedTask));  // none in real mode
  } else {
    if (cpl != 0) keep |= kFlagIopl;
    if (cpl > Iopl()) keep |= kFlagInterrupt;
  }
  const uint16_t now = c_.Flags();
  const uint16_t next = static_cast<uint16_t>((now & keep) | (word & ~keep));
  const bool on = (next & kFlagInterrupt) != 0;
  const bool wasOn = c_.interruptFlag;
  c_.SetFlags(next);
  c_.interruptFlag = wasOn;
  SetInterruptFlag(on);
}

// ---- privilege and I/O ---------------------------------------------------------------

void Processor::RequireIo() const {
  if (Protected() && m_.s_.cpl > Iopl()) throw Raise{vectors::kGeneralProtection, true, 0};
}

void Processor::RequireSystem() const {
  if (Protected() && m_.s_.cpl != 0) throw Raise{vectors::kGeneralProtection, true, 0};
}

uint16_t Processor::In(uint16_t port, bool wide) {
  const uint8_t lo = m_.PortIn(port);
  if (!wide) return lo;
  return static_cast<uint16_t>(lo | (m_.PortIn(static_cast<uint16_t>(port + 1)) << 8));
}

void Processor::Out(uint16_t port, uint16_t value, bool wide) {
  m_.PortOut(port, static_cast<uint8_t>(value));
  if (wide) m_.PortOut(static_cast<uint16_t>(port + 1), static_cast<uint8_t>(value >> 8));
}

// ---- far transfers -------------------------------------------------------------------

void Processor::CallFar(FarPtr target) {
  if (!Protected()) {
    Push(c_.cs.selector_);
    Push(Next());
    SetReal(c_.cs, target.selector);
    ip_ = target.offset;
    return;
  }
  const Machine::Resolved r = m_.ResolveEntry(target, true);
  if (r.routine != nullptr) {
    CallRoutine(r, target, false);
    return;
  }
  const uint16_t retCs = c_.cs.selector_;
  if (r.dpl < m_.s_.cpl) {
    m_.EnterThroughGate(r.gate->gateWords);
  } else {
    // The return address must fit before anything moves.
    (void)m_.StackCheck(static_cast<uint16_t>(c_.sp - 4), 4, AccessKind::Write);
  }
  Push(retCs);
  Push(Next());
  m_.SetCs(r.entry.selector);
  ip_ = r.entry.offset;
}

void Processor::JumpFar(FarPtr target) {
  if (!Protected()) {
    SetReal(c_.cs, target.selector);
    ip_ = target.offset;
    return;
  }
  const Machine::Resolved r = m_.ResolveEntry(target, false);
  if (r.routine != nullptr) {
    CallRoutine(r, target, true);
    return;
  }
  m_.SetCs(r.entry.selector);
  ip_ = r.entry.offset;
}

// A routine bound where machine code's far call or jump lands: it runs with the frame the
// code pushed, as a host far call runs it, and the code goes on where its return leaves CS:IP.
void Processor::CallRoutine(const Machine::Resolved& r, FarPtr target, bool jump) {
  Machine& m = m_;
  const uint16_t retCs = c_.cs.selector_;
  const uint16_t retIp = Next();
  const uint16_t outerSs = c_.ss.selector_;
  const std::size_t depth = m.frames_.size();
  const bool inward = !jump && r.dpl < m.s_.cpl;
  c_.ip = Next();
  if (!jump && m.s_.observer) m.s_.observer->Entered(m, target, FarPtr{c_.sp, c_.ss});
  if (inward) m.EnterThroughGate(r.gate->gateWords);
  if (!jump) {
    (void)m.StackCheck(static_cast<uint16_t>(c_.sp - 4), 4, AccessKind::Write);
    Push(retCs);
    Push(retIp);
  }
  m.frames_.push_back(Machine::Frame{target, c_.sp, retCs, retIp,
                                     inward ? outerSs : uint16_t{0}, false, c_.ss.selector_,
                                     c_.sp, jump});
  m.SetCs(r.entry.selector);
  c_.ip = r.entry.offset;
  if (jump && m.s_.observer) m.s_.observer->HandedOver(m, target, FarPtr{c_.sp, c_.ss});
  try {
    (*r.routine)(m);
  } catch (...) {
    if (!jump && m.s_.observer) m.s_.observer->Unwound(m);
    m.frames_.resize(depth);
    throw;
  }
  const bool returned = m.frames_.back().returned;  // not the whole frame: see CallFarAs
  const uint16_t spBefore = m.frames_.back().spBeforeArgs;
  m.frames_.pop_back();
  if (!returned || (!jump && (c_.ss.selector_ != outerSs || c_.cs.selector_ != retCs ||
                              c_.ip != retIp))) {
    if (!jump && m.s_.observer) m.s_.observer->Unwound(m);
    throw UnbalancedCall(target, spBefore, c_.sp,
                         !returned ? "the callee did not return"
                                     : "the callee returned to another address");
  }
  if (!jump && m.s_.observer) m.s_.observer->Returned(m, c_.ax);
  // Go on where the return left CS:IP; the fetch of the next instruction checks that it
  // is machine code.
  ip_ = c_.ip;
}

void Processor::RequireReturnCode(uint16_t cs) const {
  const FarPtr at{0, cs};
  if ((cs & 0xFFFC) == 0) m_.Fault(at, 1, AccessKind::Execute, FaultKind::NullSelector);
  const Descriptor* d = m_.Named(cs);
  if (d == nullptr) m_.Fault(at, 1, AccessKind::Execute, FaultKind::InvalidSelector);
  if (!d->code) m_.Fault(at, 1, AccessKind::Execute, FaultKind::NotCode);
  if ((cs & 3) < m_.s_.cpl || d->dpl != (cs & 3))
    m_.Fault(at, 1, AccessKind::Execute, FaultKind::CallPrivilege);
}

void Processor::ReturnFar(uint16_t argBytes) {
  if (!Protected()) {
    const uint16_t ip = m_.StackLoad16(c_.sp);
    const uint16_t cs = m_.StackLoad16(static_cast<uint16_t>(c_.sp + 2));
    c_.sp = static_cast<uint16_t>(c_.sp + 4 + argBytes);
    SetReal(c_.cs, cs);
    ip_ = ip;
    return;
  }
  // The return of a host far call into this code pops the return address the call pushed:
  // back to the host's code, whatever its CS holds.
  const uint16_t ss = c_.ss.selector_;
  const uint16_t sp = c_.sp;
  Machine::Frame* host = m_.frames_.empty() ? nullptr : &m_.frames_.back();
  if (host != nullptr && (host->returned || host->slotSs != ss || host->slotSp != sp))
    host = nullptr;
  if (host == nullptr) RequireReturnCode(m_.StackLoad16(static_cast<uint16_t>(sp + 2)));
  m_.FarReturn(argBytes);
  ip_ = c_.ip;
  if (host != nullptr) host->returned = true;
}

void Processor::InterruptReturn() {
  const uint16_t ip = m_.StackLoad16(c_.sp);
  const uint16_t cs = m_.StackLoad16(static_cast<uint16_t>(c_.sp + 2));
  const uint16_t flags = m_.StackLoad16(static_cast<uint16_t>(c_.sp + 4));
  if (!Protected()) {
    c_.sp = static_cast<uint16_t>(c_.sp + 6);
    SetReal(c_.cs, cs);
    ip_ = ip;
    PopFlags(flags, 0);
    return;
  }
  // A return to the task that nested this one: no task switches on this machine.
  if (c_.flags & kFlagNestedTask) throw Raise{vectors::kInvalidTss, true, m_.s_.processor.tr};
  RequireReturnCode(cs);
  const uint8_t cpl = m_.s_.cpl;
  if ((cs & 3) > cpl) {
    const uint16_t outerSp = m_.StackLoad16(static_cast<uint16_t>(c_.sp + 6));
    const uint16_t outerSs = m_.StackLoad16(static_cast<uint16_t>(c_.sp + 8));
    m_.SetCs(cs);
    m_.SetSs(outerSs);
    c_.sp = outerSp;
    for (SegmentRegister* r : {&c_.ds, &c_.es})
      if ((r->selector_ & 0xFFFC) != 0 && (r->hidden_.rights & (kReadAt0 << m_.s_.cpl)) == 0)
        m_.Set(*r, 0, AccessRights{});
  } else {
    c_.sp = static_cast<uint16_t>(c_.sp + 6);
    m_.SetCs(cs);
  }
  ip_ = ip;
  PopFlags(flags, cpl);
}

// ---- interrupts and exceptions -------------------------------------------------------

bool Processor::Interrupt(uint8_t vector, uint16_t returnIp, bool software, bool hasError,
                          uint16_t error) {
  interrupted_ = true;
  ProcessorRegisters& p = m_.s_.processor;
  const uint16_t flags = c_.Flags();
  if (!Protected()) {
    // The table at IDTR (0 after a reset): four bytes a vector, offset then segment.
    uint8_t entry[4];
    m_.PhysRead((p.idtr.base + uint32_t{vector} * 4) & 0xFFFFFF, entry, 4);
    (void)m_.StackCheck(static_cast<uint16_t>(c_.sp - 6), 6, AccessKind::Write);
    Push(static_cast<uint16_t>(flags & ~(kFlagIopl | kFlagNestedTask)));
    Push(c_.cs.selector_);
    Push(returnIp);
    c_.interruptFlag = false;
    c_.flags = static_cast<uint16_t>(c_.flags & ~kFlagTrap);
    SetReal(c_.cs, static_cast<uint16_t>(entry[2] | (entry[3] << 8)));
    ip_ = static_cast<uint16_t>(entry[0] | (entry[1] << 8));
    c_.ip = Next();
    return true;
  }
  // Protected mode: the gate of the interrupt table, if the table reaches it.
  if (uint32_t{vector} * 8 + 7 > p.idtr.limit) return false;
  uint8_t gate[8];
  m_.PhysRead(p.idtr.base + uint32_t{vector} * 8, gate, 8);
  const uint8_t access = gate[5];
  const uint8_t type = access & 0x1F;
  if ((access & access::kPresent) == 0 || (type != kInterruptGateType && type != kTrapGateType))
    return false;
  const uint8_t dpl = static_cast<uint8_t>((access >> 5) & 3);
  if (software && m_.s_.cpl > dpl)
    throw Raise{vectors::kGeneralProtection, true, static_cast<uint16_t>(vector * 8 + 2)};
  const FarPtr target{static_cast<uint16_t>(gate[0] | (gate[1] << 8)),
                      static_cast<uint16_t>(gate[2] | (gate[3] << 8))};
  const FarPtr at{0, target.selector};
  if ((target.selector & 0xFFFC) == 0) m_.Fault(at, 1, AccessKind::Execute, FaultKind::NullSelector);
  const Descriptor* d = m_.Named(target.selector);
  if (d == nullptr) m_.Fault(at, 1, AccessKind::Execute, FaultKind::InvalidSelector);
  if (!d->code) m_.Fault(at, 1, AccessKind::Execute, FaultKind::NotCode);
  if (d->dpl > m_.s_.cpl) m_.Fault(at, 1, AccessKind::Execute, FaultKind::CallPrivilege);
  if (target.offset > d->limit) m_.Fault(target, 1, AccessKind::Execute, FaultKind::BeyondLimit);
  const uint16_t cs = c_.cs.selector_;
  if (d->dpl < m_.s_.cpl) {
    if (d->dpl != 0) m_.Fault(at, 1, AccessKind::Execute, FaultKind::CallPrivilege);
    m_.EnterInnerStack();  // the outer SS and SP on the privilege-0 stack
  }
  (void)m_.StackCheck(static_cast<uint16_t>(c_.sp - (hasError ? 8 : 6)), hasError ? 8 : 6,
                      AccessKind::Write);
  Push(flags);
  Push(cs);
  Push(returnIp);
  if (hasError) Push(error);
  m_.SetCs(static_cast<uint16_t>((target.selector & 0xFFFC) | d->dpl));
  ip_ = target.offset;
  c_.ip = target.offset;
  c_.flags = static_cast<uint16_t>(c_.flags & ~(kFlagTrap | kFlagNestedTask));
  if (type == kInterruptGateType) c_.interruptFlag = false;
  return true;
}

void Processor::SoftwareInterrupt(uint8_t vector) {
  if (Interrupt(vector, Next(), true)) return;
  ProtectionFault f(c_.cs, start_, 1, AccessKind::Execute, FaultKind::Exception, m_.s_.cpl);
  f.vector = vector;
  Unhandled(f);
}

void Processor::Exception(const Raise& e) {
  // A fault: the instruction is undone as far as the registers go, and the interrupt comes
  // with IP at it (its prefixes too).
  c_.ip = start_;
  c_.sp = sp0_;
  if (Interrupt(e.vector, start_, false, e.hasError && Protected(), e.error)) return;
  ProtectionFault f(c_.cs, start_, 1, AccessKind::Execute, FaultKind::Exception, m_.s_.cpl);
  f.vector = e.vector;
  f.errorCode = e.error;
  Unhandled(f);
}

Raise Processor::ExceptionOf(const ProtectionFault& f) const {
  const auto sel = static_cast<uint16_t>(f.selector & 0xFFFC);
  if (f.kind == FaultKind::StackFault) return Raise{vectors::kStack, true, 0};
  if (f.access == AccessKind::Load || f.access == AccessKind::Execute) {
    if (f.kind == FaultKind::NullSelector || f.kind == FaultKind::BeyondLimit)
      return Raise{vectors::kGeneralProtection, true, 0};
    if (f.kind == FaultKind::InvalidSelector) {
      // Named but absent: not present (#NP, #SS for SS); beyond its table: #GP.
      const Descriptor* d = nullptr;
      const DescriptorTable& t = m_.TableFor(f.selector);
      if ((f.selector >> 3) < t.cache.size()) d = &t.cache[f.selector >> 3];
      if (d != nullptr && d->serial != 0 && !d->present)
        return Raise{ssLoad_ ? vectors::kStack : vectors::kNotPresent, true, sel};
    }
    return Raise{vectors::kGeneralProtection, true, sel};
  }
  return Raise{vectors::kGeneralProtection, true, 0};
}

void Processor::OwnFault(const ProtectionFault& f) {
  // The platform's own faults (no machine code where a call lands) are never exceptions.
  if (f.kind != FaultKind::NoEntry && f.kind != FaultKind::Exception) {
    const Raise e = ExceptionOf(f);
    c_.ip = start_;
    c_.sp = sp0_;
    if (!Protected()) {
      Exception(Raise{vectors::kGeneralProtection});
      return;
    }
    if (Interrupt(e.vector, start_, false, true, e.error)) return;
    ProtectionFault named = f;
    named.vector = e.vector;
    named.errorCode = e.error;
    Unhandled(named);
  }
  c_.ip = start_;
  c_.sp = sp0_;
  Unhandled(f);
}

void Processor::Unhandled(const ProtectionFault& f) const {
  // The instruction's bytes as far as they can be read (no step).
  uint8_t code[kMaxInstructionLength] = {};
  uint8_t count = 0;
  const AccessRights& cs = c_.cs.hidden_;
  if ((cs.code & kRightExecute) != 0)
    while (count < kMaxInstructionLength && uint32_t{start_} + count <= cs.limit) {
      code[count] = m_.mem_[cs.base + start_ + count];
      ++count;
    }
  throw f.InMachineCode(FarPtr{start_, c_.cs}, code, count);
}

// ---- the machine's side --------------------------------------------------------------

void Machine::Execute() { (void)Processor(*this).Loop(1); }

uint64_t Machine::RunUntilHalt(uint64_t limit) { return Processor(*this).Loop(limit); }

void Machine::MarkMachineCode(Selector cs, Context* ctx) {
  DescriptorTable& t = TableOf(cs, ctx);
  if (cs.Index() >= t.cache.size() || !t.cache[cs.Index()].present || !t.cache[cs.Index()].code)
    throw std::invalid_argument("MarkMachineCode: not a code segment");
  Descriptor d = t.cache[cs.Index()];
  d.machineCode = true;
  t.cache[cs.Index()] = d;
  const bool local = &t != &gdt_;
  if (IsCurrent(t)) {
    const AccessRights now = RightsOf(d);
    for (SegmentRegister* r : {&s_.cpu.es, &s_.cpu.cs, &s_.cpu.ss, &s_.cpu.ds})
      if (Holds(*r, local, cs.Index()) && r->hidden_ != now) {
        // CS holding the segment takes the mark at once: the code it runs is machine code.
        if (r == &s_.cpu.cs && !r->stale_) r->hidden_ = now;
        else r->stale_ = true;
      }
  }
  Resync(t, local, cs.Index());
}

void Machine::EnterRealMode() {
  s_.processor = ProcessorRegisters{};
  s_.processor.msw = 0;
  s_.processor.idtr = TableRegister{0, 0x3FF};
  SetPrivilege(0);
  for (SegmentRegister* r : {&s_.cpu.es, &s_.cpu.cs, &s_.cpu.ss, &s_.cpu.ds}) {
    if (r->stale_) {
      r->stale_ = false;
      Resync(r->selector_);
    }
    Processor::SetReal(*r, r->selector_);
  }
  MarkStack();
}

void Machine::LoadSegmentReal(SegmentIndex r, uint16_t value) {
  if (!RealMode()) throw std::logic_error("LoadSegmentReal outside real mode");
  SegmentRegister* regs[4] = {&s_.cpu.es, &s_.cpu.cs, &s_.cpu.ss, &s_.cpu.ds};
  Processor::SetReal(*regs[static_cast<unsigned>(r)], value);
  if (r == SegmentIndex::Ss) MarkStack();
}

void Machine::SetFlagsWord(uint16_t flags) {
  if (RealMode()) flags = static_cast<uint16_t>(flags & ~(kFlagIopl | kFlagNestedTask));
  s_.cpu.SetFlags(flags);
}

void Machine::ClaimPorts(uint16_t first, uint32_t count, PortDevice device) {
  ports_.insert(ports_.begin(),
                PortClaim{first, std::min<uint32_t>(uint32_t{first} + count, 0x10000), std::move(device)});
}

uint8_t Machine::PortIn(uint16_t port) const {
  for (const PortClaim& c : ports_)
    if (port >= c.first && port < c.end) return c.device.in ? c.device.in(port) : 0xFF;
  return 0xFF;
}

void Machine::PortOut(uint16_t port, uint8_t value) {
  for (const PortClaim& c : ports_)
    if (port >= c.first && port < c.end) {
      if (c.device.out) c.device.out(port, value);
      return;
    }
}

}  // namespace quillor::platform
