// Interrupt points: an interrupt armed for a step, held pending while the flag is clear,
// and delivered as the CPU and the platform's interrupt manager deliver it.
#include "machine/machine.h"

namespace quillor::platform {

void Machine::ArmInterrupt(uint64_t step, FarPtr handler) {
  const uint64_t now = Steps();
  if (step <= now) {  // a step already taken never comes again
    DisarmInterrupt();
  } else {
    ArmIn(step - now);
  }
  s_.interruptHandler = handler;
  s_.pending = false;
}

void Machine::DisarmInterrupt() {
  ArmIn(kOutOfReach);
  s_.pending = false;
}

void Machine::BoundSteps(uint64_t last) {
  s_.boundAt = last >= kNoStepBound ? kNoStepBound : last + 1;
  // The interrupt point asked for stays where it was; one the bound took the place of is gone.
  const uint64_t now = Steps();
  ArmIn(s_.wantedAt > now ? s_.wantedAt - now : kOutOfReach);
}

void Machine::ReachInterruptPoint() {
  if (Steps() >= s_.boundAt) [[unlikely]] {
    // The bound, not an interrupt point: every step from here on throws, until it is moved.
    const uint64_t wanted = s_.wantedAt;
    ArmIn(1);
    s_.wantedAt = wanted;
    throw StepBoundReached(s_.boundAt - 1);
  }
  if (s_.cpu.interruptFlag && Steps() == s_.inhibitedStep) {
    // Right after STI: the instruction runs first, the interrupt comes before the next.
    ArmIn(1);
    return;
  }
  ArmIn(kOutOfReach);
  if (s_.cpu.interruptFlag)
    Deliver();
  else
    s_.pending = true;
}

void Machine::Deliver() {
  s_.pending = false;
  ++s_.delivered;
  const Cpu saved = s_.cpu;
  const std::size_t depth = frames_.size();
  if (s_.observer) [[unlikely]]
    s_.observer->Interrupting(*this);
  try {
    // The CPU: to privilege 0, on the inner stack when the code ran at an outer one;
    // FLAGS, CS and IP pushed, the interrupt flag cleared.
    const uint16_t flags = FlagsWord();  // the interrupt flag is set
    const bool outer = s_.cpl > 0;
    if (outer) EnterInnerStack();
    StackPush16(flags);
    StackPush16(s_.cpu.cs.selector_);
    StackPush16(s_.cpu.ip);
    s_.cpu.interruptFlag = false;
    SetCs(s_.interruptCode.raw);
    s_.cpu.ip = 0;
    // The platform's interrupt manager keeps every register of the interrupted code on
    // the stack around the handler.
    PushAll();
    PushSegment(SegmentName::Es);
    PushSegment(SegmentName::Ds);
    CallFar(s_.interruptHandler, s_.cpu.sp);
    PopSegment(SegmentName::Ds);
    PopSegment(SegmentName::Es);
    PopAll();
    Step();  // IRET
    const uint16_t ip = StackPop16();
    const uint16_t cs = StackPop16();
    const uint16_t restored = StackPop16();
    if (outer) {
      const uint16_t sp = StackPop16();
      const uint16_t ss = StackPop16();
      SetSs(ss);
      s_.cpu.sp = sp;
    }
    SetCs(cs);
    s_.cpu.ip = ip;
    s_.cpu.SetFlags(restored);
  } catch (...) {
    // A fault in the handler unwinds past the interrupted code; whoever catches it finds
    // the registers, the stack and the interrupt flag as they were when it arrived.
    frames_.resize(depth);
    RestoreRegisters(saved);
    throw;
  }
}

}  // namespace quillor::platform
