// The bound on the machine's steps: exactly the steps up to the bound are taken, single
// accesses, runs of reads and string moves alike; the step after it throws, and so does every
// one after until the bound is moved. (That an interrupt armed before the bound still arrives
// where it was armed, every sweep and exploration of the shipped scenarios shows, each step
// of theirs played under the bound.)
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "machine/machine.h"

namespace quillor {
namespace {

using platform::FarPtr;
using platform::Machine;
using platform::SegmentType;
using platform::Selector;
using platform::StepBoundReached;

struct Bounded : ::testing::Test {
  Machine m;
  Selector data = [this] {
    const auto phys = m.AllocPhys(0x1000, false);
    return m.AllocGdt(*phys, 0xFFF, SegmentType::DataReadWrite);
  }();
};

TEST_F(Bounded, TheStepsUpToTheBoundAreTakenAndNoMore) {
  struct Case {
    const char* name;
    void (*access)(Machine&, Selector, uint16_t i);
  };
  const std::vector<Case> cases = {
      {"single reads", [](Machine& mm, Selector s, uint16_t i) { (void)mm.Read8(FarPtr{i, s.raw}); }},
      {"single writes", [](Machine& mm, Selector s, uint16_t i) { mm.Write8(FarPtr{i, s.raw}, 1); }},
      {"bytes of a string move",
       [](Machine& mm, Selector s, uint16_t) {
         std::vector<uint8_t> bytes(1);
         mm.ReadBlock(FarPtr{0, s.raw}, bytes.data(), 1);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t start = m.Steps();
    m.BoundSteps(start + 10);
    for (uint16_t i = 0; i < 10; ++i) c.access(m, data, i);
    EXPECT_EQ(m.Steps(), start + 10);
    EXPECT_THROW(c.access(m, data, 10), StepBoundReached);
    EXPECT_THROW(c.access(m, data, 11), StepBoundReached) << "every step beyond it";
    m.BoundSteps(Machine::kNoStepBound);
    c.access(m, data, 12);
  }
  // A move of many bytes across the bound stops at it.
  const uint64_t start = m.Steps();
  m.BoundSteps(start + 5);
  std::vector<uint8_t> bytes(64);
  EXPECT_THROW(m.ReadBlock(FarPtr{0, data.raw}, bytes.data(), 64), StepBoundReached);
  m.BoundSteps(Machine::kNoStepBound);
  // A run of reads across the bound stops at the same step.
  const uint64_t before = m.Steps();
  m.BoundSteps(before + 7);
  uint16_t read = 0;
  try {
    Machine::ReadRun run(m, data.raw);
    for (; read < 100; ++read) (void)run.Read8(read);
  } catch (const StepBoundReached&) {
  }
  EXPECT_EQ(read, 7);
  m.BoundSteps(Machine::kNoStepBound);
}

}  // namespace
}  // namespace quillor
