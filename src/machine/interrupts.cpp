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
  interruptHandler_ = handler;
  pending_ = false;
}

void Machine::DisarmInterrupt() {
  ArmIn(kOutOfReach);
  pending_ = false;
}

void Machine::BoundSteps(uint64_t last) {
  boundAt_ = last >= kNoStepBound ? kNoStepBound : last + 1;
  // The interrupt point asked for stays where it was; one the bound took the place of is gone.
  const uint64_t now = Steps();
  ArmIn(wantedAt_ > now ? wantedAt_ - now : kOutOfReach);
}

void Machine::ReachInterruptPoint() {
  if (Steps() >= boundAt_) [[unlikely]] {
    // The bound, not an interrupt point: every step from here on throws, until it is moved.
    const uint64_t wanted = wantedAt_;
    ArmIn(1);
    wantedAt_ = wanted;
    throw StepBoundReached(boundAt_ - 1);
  }
  if (cpu_.interruptFlag && Steps() == inhibitedStep_) {
    // Right after STI: the instruction runs first, the interrupt comes before the next.
    ArmIn(1);
    return;
  }
  ArmIn(kOutOfReach);
  if (cpu_.interruptFlag)
    Deliver();
  else
    pending_ = true;
}

void Machine::Deliver() {
  pending_ = false;
  ++delivered_;
  const Cpu saved = cpu_;
  const std::size_t depth = frames_.size();
  if (observer_) [[unlikely]]
    observer_->Interrupting(*this);
  try {
    // The CPU: to privilege 0, on the inner stack when the code ran at an outer one;
    // FLAGS, CS and IP pushed, the interrupt flag cleared.
    const uint16_t flags = FlagsWord();  // the interrupt flag is set
    const bool outer = cpl_ > 0;
    if (outer) EnterInnerStack();
    StackPush16(flags);
    StackPush16(cpu_.cs.selector_);
    StackPush16(cpu_.ip);
    cpu_.interruptFlag = false;
    SetCs(interruptCode_.raw);
    cpu_.ip = 0;
    // The platform's interrupt manager keeps every register of the interrupted code on
    // the stack around the handler.
    PushAll();
    PushSegment(SegmentName::Es);
    PushSegment(SegmentName::Ds);
    CallFar(interruptHandler_, cpu_.sp);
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
      cpu_.sp = sp;
    }
    SetCs(cs);
    cpu_.ip = ip;
    cpu_.carry = (restored & kFlagCarry) != 0;
    cpu_.interruptFlag = (restored & kFlagInterrupt) != 0;
  } catch (...) {
    // A fault in the handler unwinds past the interrupted code; whoever catches it finds
    // the registers, the stack and the interrupt flag as they were when it arrived.
    frames_.resize(depth);
    RestoreRegisters(saved);
    throw;
  }
}

}  // namespace quillor::platform
