// The simulated machine: checked access, records, far calls, hand-over, interrupt points,
// contexts and physical memory.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "machine/record.h"
#include "support/code_segment.h"
#include "support/faults.h"
#include "support/registers.h"

namespace quillor::platform {
namespace {

using quillor::testing::FaultOf;

class MachineTest : public ::testing::Test {
 protected:
  // A fresh segment of `size` bytes over a block of its own.
  Selector Segment(uint32_t size, SegmentType type = SegmentType::DataReadWrite) {
    const auto phys = m.AllocPhys(size, false);
    EXPECT_TRUE(phys);
    return m.AllocGdt(*phys, static_cast<uint16_t>(size - 1), type);
  }
  // A code segment of 0x100 bytes with the given entries.
  Selector Code(std::vector<std::pair<uint16_t, Routine>> entries) {
    return testing::CodeSegment(m, std::move(entries), 0, 0x100, false);
  }

  Machine m;
};

// ---- checked access ----------------------------------------------------------------------

struct Access {
  const char* name;
  uint16_t width;
  AccessKind kind;
  std::function<void(Machine&, FarPtr)> run;
};

const std::vector<Access>& Accesses() {
  static const std::vector<Access> all = {
      {"Read8", 1, AccessKind::Read, [](Machine& m, FarPtr p) { (void)m.Read8(p); }},
      {"Read16", 2, AccessKind::Read, [](Machine& m, FarPtr p) { (void)m.Read16(p); }},
      {"Read32", 4, AccessKind::Read, [](Machine& m, FarPtr p) { (void)m.Read32(p); }},
      {"ReadFar", 4, AccessKind::Read, [](Machine& m, FarPtr p) { (void)m.ReadFar(p); }},
      {"Write8", 1, AccessKind::Write, [](Machine& m, FarPtr p) { m.Write8(p, 1); }},
      {"Write16", 2, AccessKind::Write, [](Machine& m, FarPtr p) { m.Write16(p, 1); }},
      {"Write32", 4, AccessKind::Write, [](Machine& m, FarPtr p) { m.Write32(p, 1); }},
      {"Exchange16", 2, AccessKind::Write, [](Machine& m, FarPtr p) { (void)m.Exchange16(p, 1); }},
      {"Increment16", 2, AccessKind::Write, [](Machine& m, FarPtr p) { (void)m.Increment16(p); }},
      {"ReadBlock", 7, AccessKind::Read,
       [](Machine& m, FarPtr p) {
         uint8_t buf[7];
         m.ReadBlock(p, buf, 7);
       }},
      {"WriteBlock", 7, AccessKind::Write,
       [](Machine& m, FarPtr p) {
         const uint8_t buf[7] = {};
         m.WriteBlock(p, buf, 7);
       }},
      {"FillBlock", 7, AccessKind::Write, [](Machine& m, FarPtr p) { m.FillBlock(p, 0, 7); }},
  };
  return all;
}

// The last byte inside the limit may be used, the first byte past it never: at the end of a
// small segment and at the end of a full 64 KiB one, where a wide access at 0xFFFF must not
// wrap around to offset 0.
TEST_F(MachineTest, AccessEndsAtTheLimitForEveryWidth) {
  for (const uint32_t size : {100u, 0x10000u}) {
    const Selector s = Segment(size);
    const auto limit = static_cast<uint16_t>(size - 1);
    for (const Access& a : Accesses()) {
      SCOPED_TRACE(std::string(a.name) + " in a segment of " + std::to_string(size));
      const auto lastInside = static_cast<uint16_t>(limit - (a.width - 1));
      EXPECT_FALSE(FaultOf([&] { a.run(m, FarPtr{lastInside, s.raw}); }));
      if (lastInside == 0xFFFF) continue;  // no offset lies past a full segment's last byte
      const auto past = static_cast<uint16_t>(lastInside + 1);
      const auto f = FaultOf([&] { a.run(m, FarPtr{past, s.raw}); });
      ASSERT_TRUE(f);
      EXPECT_EQ(f->kind, FaultKind::BeyondLimit);
      EXPECT_EQ(f->selector, s.raw);
      EXPECT_EQ(f->offset, past);
      EXPECT_EQ(f->width, a.width);
      EXPECT_EQ(f->access, a.kind);
    }
  }
}

TEST_F(MachineTest, CopyBlockChecksBothEnds) {
  const Selector s = Segment(64);
  EXPECT_FALSE(FaultOf([&] { m.CopyBlock(FarPtr{48, s.raw}, FarPtr{0, s.raw}, 16); }));
  const auto src = FaultOf([&] { m.CopyBlock(FarPtr{0, s.raw}, FarPtr{49, s.raw}, 16); });
  ASSERT_TRUE(src);
  EXPECT_EQ(src->access, AccessKind::Read);
  EXPECT_EQ(src->offset, 49);
  const auto dst = FaultOf([&] { m.CopyBlock(FarPtr{49, s.raw}, FarPtr{0, s.raw}, 16); });
  ASSERT_TRUE(dst);
  EXPECT_EQ(dst->access, AccessKind::Write);
  EXPECT_EQ(dst->kind, FaultKind::BeyondLimit);
}

// The access observer is told of each admitted access once, as a whole, with its pointer,
// physical address, width and kind; a refused access and the stack's own words are not told.
struct SeenAccess {
  FarPtr p;
  uint32_t physical;
  uint32_t width;
  AccessKind access;
};
class AccessLog : public AccessObserver {
 public:
  void Accessed(const Machine&, FarPtr p, uint32_t physical, uint32_t width, AccessKind access) override {
    seen.push_back({p, physical, width, access});
  }
  std::vector<SeenAccess> seen;
};

TEST_F(MachineTest, TheAccessObserverIsToldOfEveryAdmittedAccess) {
  const Selector s = Segment(64);
  const uint32_t base = m.DescriptorOf(s)->base;
  AccessLog log;
  m.SetAccessObserver(&log);
  for (const Access& a : Accesses()) {
    SCOPED_TRACE(a.name);
    log.seen.clear();
    a.run(m, FarPtr{8, s.raw});
    ASSERT_EQ(log.seen.size(), 1u);
    EXPECT_EQ(log.seen[0].p, (FarPtr{8, s.raw}));
    EXPECT_EQ(log.seen[0].physical, base + 8);
    EXPECT_EQ(log.seen[0].width, a.width);
    EXPECT_EQ(log.seen[0].access, a.kind);
    log.seen.clear();
    EXPECT_TRUE(FaultOf([&] { a.run(m, FarPtr{static_cast<uint16_t>(65 - a.width), s.raw}); }));
    EXPECT_TRUE(log.seen.empty());
  }
  // A copy is a read and a write; a move that an interrupt point lies in goes byte by byte
  // and is still told once.
  log.seen.clear();
  m.CopyBlock(FarPtr{32, s.raw}, FarPtr{0, s.raw}, 16);
  ASSERT_EQ(log.seen.size(), 2u);
  EXPECT_EQ(log.seen[0].access, AccessKind::Read);
  EXPECT_EQ(log.seen[1].access, AccessKind::Write);
  EXPECT_EQ(log.seen[1].physical, base + 32);
  log.seen.clear();
  const std::vector<uint8_t> bytes(16, 7);
  const Selector code = Code({{0x10, [](Machine& mm) { mm.Return(0, 0); }}});
  m.ArmInterrupt(m.Steps() + 5, FarPtr{0x10, code.raw});
  m.WriteBlock(FarPtr{16, s.raw}, bytes.data(), 16);
  m.DisarmInterrupt();
  ASSERT_EQ(log.seen.size(), 1u);
  EXPECT_EQ(log.seen[0].width, 16u);
  // Pushes and pops are the stack's, not accesses through a pointer.
  log.seen.clear();
  m.Push16(1);
  (void)m.Pop16();
  EXPECT_TRUE(log.seen.empty());
  m.SetAccessObserver(nullptr);
}

TEST_F(MachineTest, RefusedSelectorsAndSegmentTypes) {
  const Selector ro = Segment(16, SegmentType::DataReadOnly);
  const Selector code = Segment(16, SegmentType::CodeExecuteRead);
  const Selector execOnly = Segment(16, SegmentType::CodeExecuteOnly);
  const Selector freed = Segment(16);
  m.FreeSelector(freed);
  struct Case {
    const char* name;
    uint16_t selector;
    bool write;
    FaultKind kind;
  };
  const Case cases[] = {
      {"null selector", 0, false, FaultKind::NullSelector},
      {"null selector with privilege bits", 3, true, FaultKind::NullSelector},
      {"index beyond the global table", 0xFFF8, false, FaultKind::InvalidSelector},
      {"local index 0", 4, false, FaultKind::InvalidSelector},
      {"local index beyond the local table", 0xFFFC, false, FaultKind::InvalidSelector},
      {"freed selector", freed.raw, false, FaultKind::InvalidSelector},
      {"write to a read-only segment", ro.raw, true, FaultKind::ReadOnly},
      {"write to a code segment", code.raw, true, FaultKind::WriteToCode},
      {"read from an execute-only segment", execOnly.raw, false, FaultKind::ExecuteOnly},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FarPtr p{2, c.selector};
    const auto f = FaultOf([&] {
      if (c.write)
        m.Write16(p, 0xBEEF);
      else
        (void)m.Read16(p);
    });
    ASSERT_TRUE(f);
    EXPECT_EQ(f->kind, c.kind);
    EXPECT_EQ(f->selector, c.selector);
    EXPECT_EQ(f->offset, 2);
    EXPECT_EQ(f->width, 2);
  }
  // What may be read still can be.
  EXPECT_FALSE(FaultOf([&] { (void)m.Read16(FarPtr{0, ro.raw}); }));
  EXPECT_FALSE(FaultOf([&] { (void)m.Read16(FarPtr{0, code.raw}); }));
}

TEST_F(MachineTest, DescriptorsStayInsidePhysicalMemory) {
  EXPECT_THROW(m.AllocGdt(kPhysSize - 0x10, 0x10, SegmentType::DataReadWrite),
               std::invalid_argument);
  const Selector s = m.AllocGdt(kPhysSize - 0x10, 0x0F, SegmentType::DataReadWrite);
  EXPECT_FALSE(FaultOf([&] { m.Write8(FarPtr{0x0F, s.raw}, 7); }));
  EXPECT_THROW(m.SetLimit(s, 0x10), std::invalid_argument);
  EXPECT_EQ(m.Read8(FarPtr{0x0F, s.raw}), 7);
}

// ---- records -----------------------------------------------------------------------------

struct Pair {
  static constexpr Field<uint8_t> tag{0};
  static constexpr Field<uint16_t> value{1};
  static constexpr uint16_t kSize = 3;
};
static_assert(Tiles(Pair::kSize, Pair::tag, Pair::value));

struct Sample {
  static constexpr Field<uint8_t> kind{0x00};
  static constexpr Field<uint16_t> count{0x01};
  static constexpr Field<FarPtr> link{0x03};
  static constexpr Field<uint32_t> total{0x07};
  static constexpr Field<Bytes<3>> name{0x0B};
  static constexpr Field<Array<Pair, 2>> pairs{0x0E};
  static constexpr uint16_t kSize = 0x14;
};
static_assert(Tiles(Sample::kSize, Sample::kind, Sample::count, Sample::link, Sample::total,
                    Sample::name, Sample::pairs));

TEST_F(MachineTest, RecordFieldsLieAtTheirOffsetsLittleEndian) {
  const Selector s = Segment(64);
  const auto base = m.DescriptorOf(s)->base;
  m.FillBlock(FarPtr{0, s.raw}, 0, 64);  // AllocPhys gives no zeros
  const Rec<Sample> r{FarPtr{5, s.raw}};  // at an odd offset on purpose
  r.Set(m, Sample::kind, 0xA1);
  r.Set(m, Sample::count, 0xB2C3);
  r.Set(m, Sample::link, FarPtr{0x1234, 0x5678});
  r.Set(m, Sample::total, 0x0D0E0F10);
  r.SetBytes(m, Sample::name, std::array<uint8_t, 3>{'Q', 'R', 'S'});
  r.Elem(Sample::pairs, 1).Set(m, Pair::tag, 0x77);
  r.Elem(Sample::pairs, 1).Set(m, Pair::value, 0x8899);

  std::array<uint8_t, Sample::kSize> raw{};
  m.PhysRead(base + 5, raw.data(), Sample::kSize);
  const std::array<uint8_t, Sample::kSize> expected = {
      0xA1,                    // kind
      0xC3, 0xB2,              // count
      0x34, 0x12, 0x78, 0x56,  // link: offset word, then selector word
      0x10, 0x0F, 0x0E, 0x0D,  // total
      'Q',  'R',  'S',         // name
      0x00, 0x00, 0x00,        // pairs[0]
      0x77, 0x99, 0x88,        // pairs[1]
  };
  EXPECT_EQ(raw, expected);
  EXPECT_EQ(r.Get(m, Sample::link), (FarPtr{0x1234, 0x5678}));
  EXPECT_EQ(r.Get(m, Sample::total), 0x0D0E0F10u);
  EXPECT_EQ(r.Elem(Sample::pairs, 1).Get(m, Pair::value), 0x8899);
}

TEST(FarPtrTest, NullOnlyWhenBothWordsAreZero) {
  EXPECT_TRUE((FarPtr{0, 0}.IsNull()));
  EXPECT_FALSE((FarPtr{1, 0}.IsNull()));
  EXPECT_FALSE((FarPtr{0, 8}.IsNull()));
  EXPECT_EQ((FarPtr{0x1234, 0x5678}.Raw()), 0x56781234u);
}

// ---- far calls ---------------------------------------------------------------------------

// The frame a callee finds: return IP, return CS, then the arguments, the last listed at the
// lowest address; a far pointer lies offset then selector, a 32-bit value low word first.
TEST_F(MachineTest, FarCallFrameLayout) {
  std::array<uint8_t, 16> frame{};
  FarPtr farArg{};
  const Selector cs = Code({{0x20, [&](Machine& mm) {
                               mm.ReadBlock(mm.StackTop(), frame.data(), 16);
                               farArg = mm.ArgFar(6);
                               mm.Return(0x4242, 12);
                             }}});
  const Selector caller = Segment(0x100, SegmentType::CodeExecuteRead);
  m.JumpFar(FarPtr{0x00DE, caller.raw});
  const uint16_t sp0 = m.cpu().sp;
  const uint16_t result = m.Call(FarPtr{0x20, cs.raw}, uint16_t{0x1111}, FarPtr{0x3344, 0x5566},
                                 DWord{0x778899AA}, uint16_t{0xBBCC});
  EXPECT_EQ(result, 0x4242);
  EXPECT_EQ(m.cpu().ax, 0x4242);
  EXPECT_EQ(m.cpu().sp, sp0);
  EXPECT_EQ(m.cpu().cs, caller.raw);
  EXPECT_EQ(m.cpu().ip, 0x00DE);
  EXPECT_EQ(m.CallDepth(), 0u);
  const std::array<uint8_t, 16> expected = {
      0xDE, 0x00, static_cast<uint8_t>(caller.raw), static_cast<uint8_t>(caller.raw >> 8),
      // the return address: IP, then CS
      0xCC, 0xBB,              // the last argument
      0xAA, 0x99, 0x88, 0x77,  // the DWord, low word first
      0x44, 0x33, 0x66, 0x55,  // the far pointer: offset, then selector
      0x11, 0x11,              // the first argument, at the highest address
  };
  EXPECT_EQ(frame, expected);
  EXPECT_EQ(farArg, (FarPtr{0x3344, 0x5566}));
}

TEST_F(MachineTest, UnbalancedCallsAreCaught) {
  struct Case {
    const char* name;
    Routine callee;  // called with two word arguments, 4 bytes
  };
  const Case cases[] = {
      {"pops too little", [](Machine& mm) { mm.Return(0, 2); }},
      {"pops too much", [](Machine& mm) { mm.Return(0, 6); }},
      {"never returns", [](Machine&) {}},
      {"returns twice",
       [](Machine& mm) {
         mm.Return(0, 4);
         mm.Return(0, 4);
       }},
  };
  const Selector good = Code({{0x10, [](Machine& mm) { mm.Return(mm.Arg16(0), 4); }}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Selector cs = Code({{0x10, c.callee}});
    const uint16_t sp0 = m.cpu().sp;
    try {
      m.Call(FarPtr{0x10, cs.raw}, uint16_t{1}, uint16_t{2});
      ADD_FAILURE() << "no unbalanced call reported";
    } catch (const UnbalancedCall& u) {
      EXPECT_EQ(u.expectedSp, sp0);
      EXPECT_EQ(u.target, (FarPtr{0x10, cs.raw}));
    }
    // The caller's stack is back, and the next call works.
    EXPECT_EQ(m.cpu().sp, sp0);
    EXPECT_EQ(m.CallDepth(), 0u);
    EXPECT_EQ(m.Call(FarPtr{0x10, good.raw}, uint16_t{1}, uint16_t{7}), 7);
  }
}

TEST_F(MachineTest, FarCallToNoEntryFaults) {
  const Selector cs = Code({{0x20, [](Machine& mm) { mm.Return(0, 2); }}});
  const Selector data = Segment(0x100);
  struct Case {
    const char* name;
    FarPtr target;
    FaultKind kind;
  };
  const Case cases[] = {
      {"offset that is no entry", FarPtr{0x21, cs.raw}, FaultKind::NoEntry},
      {"offset beyond the limit", FarPtr{0x100, cs.raw}, FaultKind::BeyondLimit},
      {"null selector", FarPtr{0x20, 0}, FaultKind::NullSelector},
      {"data segment", FarPtr{0x20, data.raw}, FaultKind::NotCode},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint16_t sp0 = m.cpu().sp;
    const auto f = FaultOf([&] { m.Call(c.target, uint16_t{5}); });
    ASSERT_TRUE(f);
    EXPECT_EQ(f->kind, c.kind);
    EXPECT_EQ(f->access, AccessKind::Execute);
    EXPECT_EQ(f->selector, c.target.selector);
    EXPECT_EQ(f->offset, c.target.offset);
    EXPECT_EQ(m.cpu().sp, sp0);
  }
  EXPECT_EQ(m.Call(FarPtr{0x20, cs.raw}, uint16_t{5}), 0);
}

// An entry that replaces a word of its caller's frame and continues into another entry,
// which removes the arguments and returns straight to the first caller.
TEST_F(MachineTest, HandOverReturnsStraightToTheFirstCaller) {
  std::vector<std::string> trace;
  uint16_t seenSelector = 0, seenValue = 0;
  FarPtr seenReturn{};
  Selector second{};
  const Selector first = Code({{0x10, [&](Machine& mm) {
                                  trace.push_back("first");
                                  mm.SetArg16(0, 0x0BBB);  // the last argument: a selector
                                  mm.HandOver(FarPtr{0x30, second.raw});
                                  trace.push_back("first after hand-over");
                                }}});
  second = Code({{0x30, [&](Machine& mm) {
                    trace.push_back("second");
                    seenSelector = mm.Arg16(0);
                    seenValue = mm.Arg16(2);
                    seenReturn = mm.ReadFar(mm.StackTop());
                    mm.Return(static_cast<uint16_t>(seenValue + 1), 4);
                  }}});
  const Selector caller = Segment(0x200, SegmentType::CodeExecuteRead);
  m.JumpFar(FarPtr{0x0123, caller.raw});
  const uint16_t sp0 = m.cpu().sp;
  const uint16_t result = m.Call(FarPtr{0x10, first.raw}, uint16_t{41}, uint16_t{0x0AAA});
  EXPECT_EQ(result, 42);
  EXPECT_EQ(seenSelector, 0x0BBB);
  EXPECT_EQ(seenValue, 41);
  EXPECT_EQ(seenReturn, (FarPtr{0x0123, caller.raw}));  // the first caller's address
  EXPECT_EQ(m.cpu().sp, sp0);
  EXPECT_EQ(m.CallDepth(), 0u);
  // The first entry resumes only as the host-side end of its routine; it must not return.
  EXPECT_EQ(trace, (std::vector<std::string>{"first", "second", "first after hand-over"}));
}

TEST_F(MachineTest, HandOverIntoAnEntryThatDoesNotReturnIsUnbalanced) {
  const Selector second = Code({{0x30, [](Machine&) {}}});
  const Selector first =
      Code({{0x10, [&](Machine& mm) { mm.HandOver(FarPtr{0x30, second.raw}); }}});
  EXPECT_THROW(m.Call(FarPtr{0x10, first.raw}, uint16_t{1}), UnbalancedCall);
}

// A routine that binds further entries of its own segment while it runs keeps running on
// its own code (under the sanitizers a moved routine shows as a use after free).
TEST_F(MachineTest, BindingEntriesWhileARoutineRuns) {
  int hits = 0;
  Selector cs{};
  cs = Code({{0x10, [&hits, &cs](Machine& mm) {
                for (uint16_t off = 0x40; off < 0x80; ++off)
                  mm.BindEntries(cs, {{off, [](Machine& m2) { m2.Return(7, 0); }}});
                ++hits;
                mm.Return(1, 0);
              }}});
  EXPECT_EQ(m.Call(FarPtr{0x10, cs.raw}), 1);
  EXPECT_EQ(hits, 1);
  EXPECT_EQ(m.Call(FarPtr{0x7F, cs.raw}), 7);
}

// ---- interrupt points --------------------------------------------------------------------

// A machine with two words A and B and an interrupt routine that records what it finds and
// adds 100 to A.
struct InterruptRig : public MachineTest {
  void SetUp() override {
    const Selector s = Segment(16);
    a = FarPtr{0, s.raw};
    b = FarPtr{2, s.raw};
    const Selector cs = Code({{0x10, [this](Machine& mm) {
                                 seenSteps = mm.Steps();
                                 seenFlag = mm.cpu().interruptFlag;
                                 seenA = mm.Read16(a);
                                 mm.Write16(a, static_cast<uint16_t>(seenA + 100));
                                 Cpu& c = mm.cpu();
                                 c.ax = c.bx = c.cx = c.dx = c.si = c.di = 0xDEAD;
                                 mm.LoadEs(0);
                                 mm.LoadDs(0);
                                 c.carry = !c.carry;
                                 mm.Return(0, 0);
                               }}});
    handler = FarPtr{0x10, cs.raw};
  }
  // Three steps: increment A, read A, write B = A + 10.
  void Operation() {
    m.Increment16(a);
    const uint16_t v = m.Read16(a);
    m.Write16(b, static_cast<uint16_t>(v + 10));
  }

  FarPtr a{}, b{}, handler{};
  uint64_t seenSteps = 0;
  bool seenFlag = true;
  uint16_t seenA = 0xFFFF;
};

// Steps of a delivered interrupt besides the handler's own: before it, PUSHA, PUSH ES,
// PUSH DS and the far call; after it, POP DS, POP ES, POPA and IRET.
constexpr uint64_t kBeforeHandler = 4;
constexpr uint64_t kAfterHandler = 4;
// The rig's handler: a read, a write, two segment loads and its return.
constexpr uint64_t kHandlerSteps = 5;

struct Outcome {
  uint64_t step;
  uint16_t seenA, finalA, finalB;
};
constexpr Outcome kOutcomes[] = {
    {1, 0, 101, 111},  // before the increment
    {2, 1, 101, 111},  // between increment and read: the read sees the handler's store
    {3, 1, 101, 11},   // between read and write: the write uses the value read before
};

TEST_F(InterruptRig, ArrivesBeforeExactlyTheArmedStep) {
  for (const Outcome& o : kOutcomes) {
    SCOPED_TRACE("interrupt before step " + std::to_string(o.step));
    m.Write16(a, 0);
    m.Write16(b, 0);
    const uint32_t delivered = m.InterruptsDelivered();
    const uint64_t base = m.Steps();
    m.ArmInterrupt(base + o.step, handler);
    Operation();
    EXPECT_EQ(m.InterruptsDelivered(), delivered + 1);
    // The interrupt manager's PUSHA, PUSH ES and PUSH DS and its far call come first.
    EXPECT_EQ(seenSteps, base + o.step + kBeforeHandler);
    EXPECT_FALSE(seenFlag);
    EXPECT_EQ(seenA, o.seenA);
    EXPECT_EQ(m.Read16(a), o.finalA);
    EXPECT_EQ(m.Read16(b), o.finalB);
    EXPECT_TRUE(m.cpu().interruptFlag);
  }
  // Armed past the operation's last step: nothing arrives inside it.
  const uint32_t delivered = m.InterruptsDelivered();
  m.ArmInterrupt(m.Steps() + 4, handler);
  Operation();
  EXPECT_EQ(m.InterruptsDelivered(), delivered);
  m.DisarmInterrupt();
}

// A run of reads is the same reads: one step each, the same bytes, the same fault past the
// limit, and an armed interrupt before exactly its step, after which the run sees what the
// handler changed.
TEST_F(InterruptRig, ReadRunStepsFaultsAndInterruptsAsSingleReads) {
  const Selector s{a.selector};
  for (uint16_t i = 0; i < 16; ++i) m.Write8(FarPtr{i, s.raw}, static_cast<uint8_t>(i));
  {
    const uint64_t base = m.Steps();
    Machine::ReadRun run(m, s.raw);
    uint32_t sum = 0;
    for (uint16_t i = 0; i < 16; ++i) sum += run.Read8(i);
    run.Close();
    EXPECT_EQ(sum, 120u);
    EXPECT_EQ(m.Steps(), base + 16);
  }
  {
    const uint64_t base = m.Steps();
    std::optional<ProtectionFault> fault;
    try {
      Machine::ReadRun run(m, s.raw);
      (void)run.Read8(15);
      (void)run.Read8(16);
    } catch (const ProtectionFault& f) {
      fault = f;
    }
    ASSERT_TRUE(fault);
    EXPECT_EQ(fault->kind, FaultKind::BeyondLimit);
    EXPECT_EQ(fault->offset, 16);
    EXPECT_EQ(fault->width, 1);
    EXPECT_EQ(m.Steps(), base + 2);
  }
  // The handler adds 100 to the word at offset 0; a run reading bytes 0, 0, 0 sees the old
  // low byte before the armed step and the new one from it on.
  for (uint64_t k = 1; k <= 3; ++k) {
    SCOPED_TRACE("interrupt before read " + std::to_string(k));
    m.Write16(a, 7);
    const uint32_t delivered = m.InterruptsDelivered();
    const uint64_t base = m.Steps();
    m.ArmInterrupt(base + k, handler);
    std::vector<uint8_t> seen;
    {
      Machine::ReadRun run(m, s.raw);
      for (int i = 0; i < 3; ++i) seen.push_back(run.Read8(0));
    }
    EXPECT_EQ(m.InterruptsDelivered(), delivered + 1);
    EXPECT_EQ(seenSteps, base + k + kBeforeHandler);  // the run's steps before it counted
    for (uint64_t i = 0; i < 3; ++i) EXPECT_EQ(seen[i], i + 1 < k ? 7 : 107) << i;
    // The run's reads, the interrupt's steps and nothing else are counted.
    EXPECT_EQ(m.Steps(), base + 3 + kBeforeHandler + kHandlerSteps + kAfterHandler);
  }
}

// A record of the rig's segment for the held runs: the handler adds 100 to `a`.
struct Words {
  static constexpr Field<uint16_t> a{0};
  static constexpr Field<uint16_t> b{2};
  static constexpr Field<FarPtr> link{4};
  static constexpr Field<uint32_t> total{8};
  static constexpr uint16_t kSize = 12;
};
static_assert(Tiles(Words::kSize, Words::a, Words::b, Words::link, Words::total));

// Six accesses in a row, reading every width and writing what they read back changed: the
// same code through a Rec (one by one) and through a Held.
struct ByRec {
  Machine& m;
  Rec<Words> r;
  uint16_t Get(Field<uint16_t> f) { return r.Get(m, f); }
  uint32_t Get(Field<uint32_t> f) { return r.Get(m, f); }
  FarPtr Get(Field<FarPtr> f) { return r.Get(m, f); }
  void Set(Field<uint16_t> f, uint16_t v) { r.Set(m, f, v); }
  void Set(Field<uint32_t> f, uint32_t v) { r.Set(m, f, v); }
  void Set(Field<FarPtr> f, FarPtr v) { r.Set(m, f, v); }
};
template <typename Access>
void SixAccesses(Access&& w) {
  const uint16_t a = w.Get(Words::a);
  const uint32_t total = w.Get(Words::total);
  const FarPtr link = w.Get(Words::link);
  w.Set(Words::b, static_cast<uint16_t>(a + 10));
  w.Set(Words::total, total + a);
  w.Set(Words::link, link + a);
}
constexpr uint32_t kSixSteps = 6;

// What a run left: the interrupt (if one came, and how many steps after the run's start it
// reached the handler), the record's bytes, the steps counted and the fault.
struct HeldOutcome {
  uint32_t delivered;
  uint64_t handlerAt;
  std::array<uint8_t, Words::kSize> bytes;
  uint64_t steps;
  std::optional<FaultKind> fault;
  uint16_t faultOffset;
  bool operator==(const HeldOutcome&) const = default;
};

// A held run is the same accesses as one by one: an interrupt armed at any of its steps, or
// at the first step after it, arrives before exactly that step; a span that its selector
// may not write, or that passes the segment's limit, makes the accesses before the refused
// one and the same fault.
TEST_F(InterruptRig, AHeldRunIsTheSameAccessesOneByOne) {
  const uint32_t base = m.DescriptorOf(Selector{a.selector})->base;
  const Selector readOnly = m.AllocGdt(base, 15, SegmentType::DataReadOnly);
  const Selector short6 = m.AllocGdt(base, 5, SegmentType::DataReadWrite);
  struct Case {
    std::string name;
    uint16_t selector;
    uint64_t armAt;  // steps after the run's start, 0 for none
  };
  std::vector<Case> cases = {{"not armed", a.selector, 0},
                             {"read-only selector", readOnly.raw, 0},
                             {"span past the limit", short6.raw, 0}};
  for (uint64_t k = 1; k <= kSixSteps + 1; ++k)
    cases.push_back({"armed at step " + std::to_string(k), a.selector, k});

  const auto run = [&](const Case& c, bool held) {
    const FarPtr at{0, c.selector};
    const std::array<uint8_t, Words::kSize> start = {7, 0, 0, 0, 0x20, 0, 0x30, 0, 1, 2, 3, 4};
    m.WriteBlock(a, start.data(), Words::kSize);
    // The record's selector is among the two taken last, as in a routine's run.
    (void)m.Read8(at);
    const uint32_t delivered = m.InterruptsDelivered();
    const uint64_t steps = m.Steps();
    if (c.armAt != 0) m.ArmInterrupt(steps + c.armAt, handler);
    seenSteps = 0;
    HeldOutcome o{};
    const auto fault = FaultOf([&] {
      if (held) {
        SixAccesses(Held<Words>(m, Rec<Words>{at}, Words::a, Words::total, kSixSteps, true));
      } else {
        SixAccesses(ByRec{m, Rec<Words>{at}});
      }
      // One access more, where an interrupt armed just past the run arrives.
      (void)m.Read8(FarPtr{0, a.selector});
    });
    m.DisarmInterrupt();
    o.delivered = m.InterruptsDelivered() - delivered;
    o.handlerAt = seenSteps == 0 ? 0 : seenSteps - steps;
    o.steps = m.Steps() - steps;
    m.ReadBlock(a, o.bytes.data(), Words::kSize);
    if (fault) {
      o.fault = fault->kind;
      o.faultOffset = fault->offset;
    }
    return o;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HeldOutcome one = run(c, false);
    EXPECT_EQ(run(c, true), one);
    EXPECT_EQ(one.delivered, c.armAt != 0 ? 1u : 0u);
  }
  // The cases do what their names say.
  EXPECT_EQ(run(cases[1], true).fault, FaultKind::ReadOnly);
  EXPECT_EQ(run(cases[2], true).fault, FaultKind::BeyondLimit);
  EXPECT_EQ(run(cases[2], true).steps, 2u);  // `a`, then `total` past the limit
}

TEST_F(InterruptRig, RegistersArePreservedAcrossTheInterrupt) {
  Cpu& c = m.cpu();
  const auto interrupted = testing::RegisterSet::Distinct(1, Segment(16).raw, Segment(16).raw);
  interrupted.LoadInto(m);
  c.carry = true;
  const uint16_t sp = c.sp;
  m.ArmInterrupt(m.Steps() + 2, handler);
  Operation();
  ASSERT_EQ(m.InterruptsDelivered(), 1u);
  EXPECT_TRUE(testing::SameRegisters(c, interrupted));
  EXPECT_TRUE(c.carry);
  EXPECT_EQ(c.sp, sp);
}

// With the flag clear the interrupt waits, for every step it may be armed at, and arrives
// when the flag is set again, by Sti or by restoring flags saved with it set: one
// instruction after it, as the CPU lets one more instruction run.
TEST_F(InterruptRig, WaitsWhileTheFlagIsClear) {
  struct Enable {
    const char* name;
    std::function<void(Machine&, uint16_t saved)> run;
  };
  const Enable enables[] = {
      {"Sti", [](Machine& mm, uint16_t) { mm.Sti(); }},
      {"RestoreFlags", [](Machine& mm, uint16_t saved) { mm.RestoreFlags(saved); }},
  };
  for (const Enable& e : enables) {
    for (const Outcome& o : kOutcomes) {
      SCOPED_TRACE(std::string(e.name) + ", armed at step " + std::to_string(o.step));
      m.Write16(a, 0);
      m.Write16(b, 0);
      const uint32_t delivered = m.InterruptsDelivered();
      const uint16_t saved = m.SaveFlags();
      m.Cli();
      m.ArmInterrupt(m.Steps() + o.step, handler);
      Operation();
      EXPECT_EQ(m.InterruptsDelivered(), delivered);
      EXPECT_TRUE(m.InterruptPending());
      e.run(m, saved);
      EXPECT_EQ(m.InterruptsDelivered(), delivered);
      (void)m.Read16(b);  // the one instruction that runs first
      EXPECT_EQ(m.InterruptsDelivered(), delivered);
      (void)m.Read16(b);
      EXPECT_EQ(m.InterruptsDelivered(), delivered + 1);
      EXPECT_FALSE(m.InterruptPending());
      EXPECT_EQ(seenA, 1);  // the whole operation had been done
      EXPECT_EQ(m.Read16(b), 11);
      EXPECT_TRUE(m.cpu().interruptFlag);
    }
  }
}

TEST_F(InterruptRig, RestoringFlagsSavedClearKeepsItWaiting) {
  m.Cli();
  const uint16_t inner = m.SaveFlags();  // saved with the flag clear
  m.ArmInterrupt(m.Steps() + 1, handler);
  Operation();
  m.RestoreFlags(inner);
  (void)m.Read16(a);
  (void)m.Read16(a);
  EXPECT_EQ(m.InterruptsDelivered(), 0u);
  EXPECT_TRUE(m.InterruptPending());
  m.Sti();
  (void)m.Read16(a);
  (void)m.Read16(a);
  EXPECT_EQ(m.InterruptsDelivered(), 1u);
}

// ---- contexts and physical memory --------------------------------------------------------

TEST_F(MachineTest, FreePhysEndsEverySelectorOfTheBlock) {
  Context& program = m.CreateContext("program", 3);
  const uint32_t block = *m.AllocPhys(256, true);
  const uint32_t neighbour = *m.AllocPhys(256, true);
  const Selector whole = m.AllocGdt(block, 255, SegmentType::DataReadWrite);
  const Selector middle = m.AllocGdt(block + 100, 9, SegmentType::DataReadOnly);
  const Selector local = m.AllocLdt(program, block + 200, 55, SegmentType::DataReadWrite);
  const Selector next = m.AllocGdt(neighbour, 255, SegmentType::DataReadWrite);

  EXPECT_FALSE(m.FreePhys(block + 16));  // inside a block, never given
  EXPECT_FALSE(m.FreePhys(0x1000));      // never given at all
  EXPECT_TRUE(m.FreePhys(block));
  EXPECT_FALSE(m.FreePhys(block));  // already free

  for (const Selector s : {whole, middle}) {
    const auto f = FaultOf([&] { (void)m.Read8(FarPtr{0, s.raw}); });
    ASSERT_TRUE(f);
    EXPECT_EQ(f->kind, FaultKind::InvalidSelector);
  }
  {
    const ScopedContext in(m, program);
    EXPECT_TRUE(FaultOf([&] { (void)m.Read8(FarPtr{0, local.raw}); }));
  }
  EXPECT_FALSE(FaultOf([&] { (void)m.Read8(FarPtr{255, next.raw}); }));
}

TEST_F(MachineTest, AllocPhysRegions) {
  struct Case {
    const char* name;
    uint32_t size;
    bool below;
    bool given;
  };
  const Case cases[] = {
      {"above the first megabyte", 64000, false, true},
      {"below the first megabyte", 64000, true, true},
      {"size 0", 0, false, false},
      {"larger than the region above", kPhysSize - kFirstMegabyte + 1, false, false},
      {"larger than the region below", kFirstMegabyte, true, false},
      {"wraps when rounded up", 0xFFFFFFF8u, false, false},
      {"wraps when added to the start", 0xFFF00010u, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto at = m.AllocPhys(c.size, c.below);
    ASSERT_EQ(at.has_value(), c.given);
    if (!at) continue;
    EXPECT_EQ(*at >= kFirstMegabyte, !c.below);
    EXPECT_LE(*at + c.size, c.below ? kFirstMegabyte : kPhysSize);
    EXPECT_EQ(m.BlockSize(*at), c.size);
  }
  // Blocks never overlap.
  const uint32_t x = *m.AllocPhys(100, false);
  const uint32_t y = *m.AllocPhys(100, false);
  EXPECT_TRUE(y >= x + 100 || x >= y + 100);
}

}  // namespace
}  // namespace quillor::platform
