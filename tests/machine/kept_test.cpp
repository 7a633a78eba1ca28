// A machine kept and put back: whatever path wrote to it since the keep, a restore leaves it
// as it was, and it then does what it did the first time from there.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "machine/machine.h"

namespace quillor::platform {
namespace {

// A machine with two data segments, a local one in a program's context, and code bound to
// an entry that writes through the stack and a far pointer.
struct Rig {
  Machine m;
  Selector data, other, code;
  Context* program = nullptr;
  Selector local;
  Rig() {
    data = m.AllocGdt(*m.AllocPhys(0x4000, false), 0x3FFF, SegmentType::DataReadWrite);
    other = m.AllocGdt(*m.AllocPhys(0x800, true), 0x7FF, SegmentType::DataReadWrite);
    code = m.AllocGdt(*m.AllocPhys(0x100, true), 0xFF, SegmentType::CodeExecuteRead);
    program = &m.CreateContext("program", 3);
    local = m.AllocLdt(*program, *m.AllocPhys(0x200, false), 0x1FF, SegmentType::DataReadWrite);
    m.BindEntries(code, {{0x10, [this](Machine& mm) {
                            mm.Push16(0x1234);
                            mm.Write16(FarPtr{0x20, data.raw}, mm.Arg16(0));
                            (void)mm.Pop16();
                            mm.Return(mm.Arg16(0), 2);
                          }}});
  }
};

// What the machine answers to a sequence of everything a step might do, as one text.
std::string Exercise(Rig& r) {
  Machine& m = r.m;
  std::string out;
  auto note = [&out](uint32_t v) { out += std::to_string(v) + " "; };
  m.Write16(FarPtr{0x3FF0, r.data.raw}, 0xA5A5);
  m.WriteBlock(FarPtr{0x100, r.other.raw}, "kestrel", 7);
  m.FillBlock(FarPtr{0x1000, r.data.raw}, 0x5A, 0x1800);
  m.CopyBlock(FarPtr{0x200, r.other.raw}, FarPtr{0x100, r.other.raw}, 7);
  note(m.Increment16(FarPtr{0x3FF0, r.data.raw}));
  note(m.Call(FarPtr{0x10, r.code.raw}, uint16_t{0x77}));
  {
    const ScopedContext in(m, *r.program);
    m.Write8(FarPtr{0x10, r.local.raw}, 9);
  }
  const auto block = m.AllocPhys(0x300, false);
  note(*block);
  const Selector fresh = m.AllocGdt(*block, 0x2FF, SegmentType::DataReadWrite);
  note(fresh.raw);
  m.Write32(FarPtr{0x2F0, fresh.raw}, 0xDEADBEEF);
  m.SetLimit(r.other, 0x3FF);
  const uint8_t b = 1;
  m.PhysWrite(0x500, &b, 1);
  note(m.CreateContext("late", 3).id);
  note(static_cast<uint32_t>(m.Steps()));
  note(m.Read16(FarPtr{0x20, r.data.raw}));
  note(m.Read8(FarPtr{0x3FF, r.other.raw}));
  return out;
}

TEST(KeptMachine, ARestoreUndoesEveryWriteAndPlaysAgainAsTheFirstTime) {
  Rig r;
  const auto kept = r.m.Keep();
  const std::string first = Exercise(r);
  EXPECT_TRUE(r.m.FirstDifference(*kept).has_value());
  for (int again = 0; again < 3; ++again) {
    r.m.Restore(*kept);
    EXPECT_EQ(r.m.FirstDifference(*kept), std::nullopt);
    EXPECT_EQ(r.m.Contexts().size(), 2u);  // the one made since is gone
    EXPECT_EQ(Exercise(r), first);
  }
}

TEST(KeptMachine, ARestoredMachineAgreesWithOneThatNeverRanPastTheKeep) {
  // Two machines built alike: one runs on and is put back, the other never ran.
  Rig played, fresh;
  const auto kept = played.m.Keep();
  (void)Exercise(played);
  played.m.Restore(*kept);
  EXPECT_EQ(Exercise(played), Exercise(fresh));
}

TEST(KeptMachine, RestoresOnlyTheMachineItWasKeptFrom) {
  Rig a, b;
  const auto kept = a.m.Keep();
  EXPECT_THROW(b.m.Restore(*kept), std::invalid_argument);
}

}  // namespace
}  // namespace quillor::platform
