// The rules by which the machine is as strict as an 80286 under OS/2. Each rule is a table
// of small programs on the machine, and the rule decides each: allowed, or the protection
// fault it names.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "machine/machine.h"
#include "machine/record.h"
#include "support/code_segment.h"
#include "support/faults.h"

namespace quillor::platform {
namespace {

// One program and what the rule makes of it.
struct Row {
  const char* name;
  std::function<void()> program;
  std::optional<FaultKind> fault;  // none: the program runs to its end
};

void Decide(const std::vector<Row>& rows) {
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    std::optional<ProtectionFault> f;
    try {
      r.program();
    } catch (const ProtectionFault& e) {
      f = e;
    }
    if (r.fault) {
      ASSERT_TRUE(f) << "no fault";
      EXPECT_EQ(f->kind, *r.fault) << f->what();
    } else if (f) {
      ADD_FAILURE() << f->what();
    }
  }
}

struct Rules : ::testing::Test {
  Machine m;
  Context& drv = m.CreateContext("driver", 0);
  Context& prog = m.CreateContext("program", 3);
  Context& other = m.CreateContext("other program", 3);

  Selector Global(uint16_t size, uint8_t dpl, SegmentType type = SegmentType::DataReadWrite) {
    const auto phys = m.AllocPhys(size, true);
    EXPECT_TRUE(phys);
    return m.AllocGdt(*phys, static_cast<uint16_t>(size - 1), type, dpl);
  }
  Selector Local(Context& ctx, uint16_t size) {
    const auto phys = m.AllocPhys(size, true);
    EXPECT_TRUE(phys);
    return m.AllocLdt(ctx, *phys, static_cast<uint16_t>(size - 1), SegmentType::DataReadWrite,
                      ctx.privilege);
  }
  Selector Code(uint8_t dpl, std::vector<std::pair<uint16_t, Routine>> entries) {
    return testing::CodeSegment(m, std::move(entries), dpl);
  }
  // Runs fn in ctx, at ctx's privilege.
  std::function<void()> In(Context& ctx, std::function<void()> fn) {
    return [this, &ctx, fn] {
      const ScopedContext in(m, ctx);
      fn();
    };
  }
};

// ---- privilege: data ---------------------------------------------------------------------

TEST_F(Rules, DataPrivilegeIsMaxOfCplAndRplAtMostDpl) {
  const Selector kernelData = Global(64, 0);
  const Selector shared = Global(64, 3);  // a global segment at privilege 3
  const Selector kernelCode = Global(64, 0, SegmentType::CodeExecuteRead);
  const auto rpl3 = [](Selector s) { return static_cast<uint16_t>(s.raw | 3); };
  const auto rpl0 = [](Selector s) { return static_cast<uint16_t>(s.raw & ~3); };
  auto read = [this](uint16_t sel) { return [this, sel] { (void)m.Read16(FarPtr{2, sel}); }; };
  auto write = [this](uint16_t sel) { return [this, sel] { m.Write16(FarPtr{2, sel}, 7); }; };
  Decide({
      {"privilege 0 reads privilege-0 data", In(drv, read(kernelData.raw)), {}},
      {"privilege 0 writes privilege-3 data", In(drv, write(shared.raw)), {}},
      {"privilege 3 reads privilege-3 data", In(prog, read(rpl3(shared))), {}},
      {"privilege 3 reads privilege-3 data through RPL 0", In(prog, read(rpl0(shared))), {}},
      {"privilege 3 reads privilege-0 data", In(prog, read(kernelData.raw)),
       FaultKind::DataPrivilege},
      {"privilege 3 writes privilege-0 data", In(prog, write(kernelData.raw)),
       FaultKind::DataPrivilege},
      {"privilege 3 reads privilege-0 code", In(prog, read(kernelCode.raw)),
       FaultKind::DataPrivilege},
      {"privilege 0 reads privilege-0 data through RPL 3", In(drv, read(rpl3(kernelData))),
       FaultKind::DataPrivilege},
      {"privilege 0 reads privilege-3 data through RPL 3", In(drv, read(rpl3(shared))), {}},
      {"privilege 3 loads DS with privilege-0 data",
       In(prog, [&] { m.LoadDs(kernelData.raw); }), FaultKind::DataPrivilege},
      {"privilege 0 loads ES with privilege-0 data through RPL 3",
       In(drv, [&] { m.LoadEs(rpl3(kernelData)); }), FaultKind::DataPrivilege},
      {"privilege 3 reads privilege-0 data in a run of reads",
       In(prog,
          [&] {
            Machine::ReadRun run(m, kernelData.raw);
            (void)run.Read8(0);
          }),
       FaultKind::DataPrivilege},
      {"privilege 3 moves a string out of privilege-0 data",
       In(prog,
          [&] {
            uint8_t bytes[8];
            m.ReadBlock(FarPtr{0, kernelData.raw}, bytes, 8);
          }),
       FaultKind::DataPrivilege},
  });
  // The fault names the selector, the rule and the privilege the code ran at.
  const ScopedContext in(m, prog);
  const auto f = quillor::testing::FaultOf([&] { (void)m.Read16(FarPtr{2, kernelData.raw}); });
  ASSERT_TRUE(f);
  EXPECT_EQ(f->selector, kernelData.raw);
  EXPECT_EQ(f->cpl, 3);
  EXPECT_NE(std::string(f->what()).find("max(CPL, RPL) > DPL"), std::string::npos) << f->what();
}

// ---- privilege: far calls ----------------------------------------------------------------

// Without a gate, non-conforming code is called only at its own privilege; a call gate
// admits callers up to its DPL and leads to privilege 0, switching a program to its inner
// stack with the gate's argument words copied there.
TEST_F(Rules, FarCallsOnlyAtTheCodesPrivilegeOrThroughAGate) {
  struct Seen {
    uint8_t cpl = 0xFF;
    uint16_t ss = 0;
    uint16_t first = 0, second = 0;
  } seen;
  auto callee = [&seen](Machine& mm) {
    seen = Seen{mm.Cpl(), mm.cpu().ss, mm.Arg16(2), mm.Arg16(0)};
    mm.Return(static_cast<uint16_t>(seen.first + seen.second), 4);
  };
  const Selector code0 = Code(0, {{0x10, callee}});
  const Selector code3 = Code(3, {{0x10, callee}});
  const Selector gate3 = m.AllocGate(FarPtr{0x10, code0.raw}, 2, 3);
  const Selector gate0 = m.AllocGate(FarPtr{0x10, code0.raw}, 2, 0);
  // A call of two words that must come back with the sum, the stack and the privilege as
  // they were; the callee ran at `cpl` on the stack `ss` (0: the caller's).
  auto call = [&](uint16_t sel, uint8_t cpl, uint16_t ss) {
    return [&, sel, cpl, ss] {
      seen = Seen{};
      const uint16_t sp = m.cpu().sp, callerSs = m.cpu().ss, callerCpl = m.Cpl();
      EXPECT_EQ(m.Call(FarPtr{0x10, sel}, uint16_t{40}, uint16_t{2}), 42);
      EXPECT_EQ(m.cpu().sp, sp);
      EXPECT_EQ(m.cpu().ss, callerSs);
      EXPECT_EQ(m.Cpl(), callerCpl);
      EXPECT_EQ(seen.cpl, cpl);
      EXPECT_EQ(seen.ss, ss == 0 ? callerSs : ss);
      EXPECT_EQ(seen.first, 40);
      EXPECT_EQ(seen.second, 2);
    };
  };
  const auto rpl3 = [](Selector s) { return static_cast<uint16_t>(s.raw | 3); };
  Decide({
      {"privilege 0 calls privilege-0 code", In(drv, call(code0.raw, 0, 0)), {}},
      {"privilege 3 calls privilege-3 code", In(prog, call(rpl3(code3), 3, 0)), {}},
      {"privilege 3 calls privilege-0 code", In(prog, call(code0.raw, 0, 0)),
       FaultKind::CallPrivilege},
      {"privilege 0 calls privilege-3 code", In(drv, call(code3.raw, 3, 0)),
       FaultKind::CallPrivilege},
      {"privilege 0 calls privilege-0 code through RPL 3", In(drv, call(rpl3(code0), 0, 0)),
       FaultKind::CallPrivilege},
      {"privilege 3 calls through a privilege-3 gate", In(prog, call(gate3.raw, 0, prog.innerSs)),
       {}},
      {"privilege 0 calls through a privilege-3 gate", In(drv, call(gate3.raw, 0, 0)), {}},
      {"privilege 3 calls through a privilege-0 gate", In(prog, call(gate0.raw, 0, 0)),
       FaultKind::GatePrivilege},
      {"privilege 0 calls through a privilege-0 gate", In(drv, call(gate0.raw, 0, 0)), {}},
  });
  // The fault names the target and leaves the caller's stack as before the call.
  const ScopedContext in(m, prog);
  const uint16_t sp = m.cpu().sp;
  const auto f = quillor::testing::FaultOf([&] { (void)m.Call(FarPtr{0x10, code0.raw}, uint16_t{1}); });
  ASSERT_TRUE(f);
  EXPECT_EQ(f->selector, code0.raw);
  EXPECT_EQ(f->cpl, 3);
  EXPECT_EQ(m.cpu().sp, sp);
}

// A return to an outer privilege leaves no segment in DS or ES that the outer privilege may
// not use; one it may use stays.
TEST_F(Rules, AReturnOutwardClearsDataSegmentsOfTheInnerPrivilege) {
  const Selector kernelData = Global(16, 0);
  const Selector shared = Global(16, 3);
  const Selector code0 = Code(0, {{0x10, [&](Machine& mm) {
                                    mm.LoadDs(kernelData.raw);
                                    mm.LoadEs(static_cast<uint16_t>(shared.raw | 3));
                                    mm.Return(0, 0);
                                  }}});
  const Selector gate = m.AllocGate(FarPtr{0x10, code0.raw}, 0, 3);
  const ScopedContext in(m, prog);
  (void)m.Call(FarPtr{0, gate.raw});
  EXPECT_EQ(m.cpu().ds, 0);
  EXPECT_EQ(m.cpu().es, shared.raw | 3);
}

// ---- local descriptor tables per process -------------------------------------------------

// Every process numbers its local table from 1: the same local selector names a segment of
// whichever process is current, or nothing where that process has no segment there.
TEST_F(Rules, LocalSelectorsNameTheCurrentProcesssSegments) {
  const Selector mine = Local(prog, 32);
  const Selector theirs = Local(other, 32);
  ASSERT_EQ(mine.raw, theirs.raw);
  ASSERT_NE(m.DescriptorOf(mine, &prog)->base, m.DescriptorOf(theirs, &other)->base);
  Selector beyond{};
  for (int i = 0; i < 3; ++i) beyond = Local(prog, 16);  // past the other program's segments
  const FarPtr p{0, mine.raw};
  Decide({
      {"a program writes through its selector", In(prog, [&] { m.Write16(p, 0x1111); }), {}},
      {"the other program writes through the same selector",
       In(other, [&] { m.Write16(p, 0x2222); }), {}},
      {"each program reads its own segment",
       [&] {
         In(prog, [&] { EXPECT_EQ(m.Read16(p), 0x1111); })();
         In(other, [&] { EXPECT_EQ(m.Read16(p), 0x2222); })();
       },
       {}},
      {"a selector past the other program's segments names nothing there",
       In(other, [&] { (void)m.Read16(FarPtr{0, beyond.raw}); }), FaultKind::InvalidSelector},
      {"a privilege-0 process with no local segments",
       In(drv, [&] { (void)m.Read16(p); }), FaultKind::InvalidSelector},
  });
}

// ---- memory as the platform gives it -----------------------------------------------------

TEST(MemoryRules, AllocPhysGivesAPatternNeverZeros) {
  struct Case {
    const char* name;
    std::function<void()> run;
  };
  auto bytesOf = [](Machine& mm, uint32_t at, uint32_t size) {
    std::vector<uint8_t> out(size);
    mm.PhysRead(at, out.data(), size);
    return out;
  };
  const std::vector<Case> cases = {
      {"a new block holds no zero byte",
       [&] {
         Machine mm;
         const uint32_t at = *mm.AllocPhys(64000, false);
         const auto bytes = bytesOf(mm, at, 64000);
         EXPECT_EQ(std::count(bytes.begin(), bytes.end(), uint8_t{0}), 0);
       }},
      {"the same seed gives the same bytes, another seed others",
       [&] {
         Machine a(7), b(7), c(8);
         const uint32_t x = *a.AllocPhys(256, true), y = *b.AllocPhys(256, true),
                        z = *c.AllocPhys(256, true);
         ASSERT_EQ(x, y);
         ASSERT_EQ(x, z);
         EXPECT_EQ(bytesOf(a, x, 256), bytesOf(b, y, 256));
         EXPECT_NE(bytesOf(a, x, 256), bytesOf(c, z, 256));
       }},
      {"a block given again after it was freed is filled again",
       [&] {
         Machine mm;
         const uint32_t at = *mm.AllocPhys(32, false);
         const auto first = bytesOf(mm, at, 32);
         const std::vector<uint8_t> zeros(32, 0);
         mm.PhysWrite(at, zeros.data(), 32);
         ASSERT_TRUE(mm.FreePhys(at));
         ASSERT_EQ(*mm.AllocPhys(32, false), at);
         EXPECT_EQ(bytesOf(mm, at, 32), first);
       }},
      {"a seed set later fills the blocks given from then on",
       [&] {
         Machine mm;
         mm.SetFillSeed(0x1234);
         EXPECT_EQ(mm.FillSeed(), 0x1234u);
         Machine seeded(0x1234);
         const uint32_t at = *mm.AllocPhys(64, false);
         ASSERT_EQ(*seeded.AllocPhys(64, false), at);
         EXPECT_EQ(bytesOf(mm, at, 64), bytesOf(seeded, at, 64));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.run();
  }
}

// ---- interrupt points between instructions -----------------------------------------------

// What the platform's interrupt manager leaves on the stack for the handler, from its
// argument frame on: the segment registers, PUSHA's eight words, then what the CPU pushed.
struct InterruptFrame {
  static constexpr Field<uint16_t> ds{0};
  static constexpr Field<uint16_t> es{2};
  static constexpr Field<Bytes<16>> pusha{4};  // DI, SI, BP, SP, BX, DX, CX, AX
  static constexpr Field<uint16_t> ip{20};
  static constexpr Field<uint16_t> cs{22};
  static constexpr Field<uint16_t> flags{24};
  static constexpr uint16_t kSize = 26;
  static constexpr uint16_t kPushedSp = 4 + 6;  // PUSHA's copy of SP, after FLAGS, CS, IP
};
static_assert(Tiles(InterruptFrame::kSize, InterruptFrame::ds, InterruptFrame::es,
                    InterruptFrame::pusha, InterruptFrame::ip, InterruptFrame::cs,
                    InterruptFrame::flags));

// A point where an interrupt arrived: the interrupted code's CS and SP, and what the
// program had done by then.
struct Point {
  uint16_t cs;
  uint16_t sp;
  uint16_t done;
  friend bool operator==(const Point&, const Point&) = default;
};

struct InterruptRules : Rules {
  Selector caller{}, handlerCode{}, data{};
  uint16_t done = 0;  // the program's progress, as it counts it
  std::optional<Point> seen;

  void SetUp() override {
    caller = Global(0x100, 0, SegmentType::CodeExecuteRead);
    data = Global(64, 0);
    handlerCode = Code(0, {{0x10, [this](Machine& mm) {
                              const Rec<InterruptFrame> f{mm.Args()};
                              const uint16_t pushedSp =
                                  mm.Read16(mm.Args() + InterruptFrame::kPushedSp);
                              seen = Point{f.Get(mm, InterruptFrame::cs),
                                           static_cast<uint16_t>(pushedSp + 6), done};
                              mm.Return(0, 0);
                            }}});
  }
  // Arms an interrupt before each step of the program in turn, from its first on, and
  // gives the points where one arrived while the program ran, until one no longer does.
  std::vector<Point> Sweep(const std::function<void()>& program) {
    std::vector<Point> points;
    for (uint64_t k = 1; k < 1000; ++k) {
      done = 0;
      seen.reset();
      m.Sti();
      (void)m.Read16(FarPtr{0, data.raw});  // STI's one instruction
      m.ArmInterrupt(m.Steps() + k, FarPtr{0x10, handlerCode.raw});
      program();
      m.DisarmInterrupt();
      if (!seen) break;
      points.push_back(*seen);
    }
    return points;
  }
};

// The far call of the sweep: a call and its return are one instruction each, so a call of
// two words has four points (the two pushes, CALL, RETF), and none inside either.
TEST_F(InterruptRules, AFarCallHasExactlyTheCpusPoints) {
  const Selector callee = Code(0, {{0x10, [](Machine& mm) { mm.Return(0, 4); }},
                                   {0x20, [](Machine& mm) { mm.Return(0, 0); }}});
  m.JumpFar(FarPtr{0x40, caller.raw});
  const uint16_t sp = m.cpu().sp;
  const auto twoWords = Sweep([&] { (void)m.Call(FarPtr{0x10, callee.raw}, uint16_t{1}, uint16_t{2}); });
  const std::vector<Point> expected = {
      {caller.raw, sp, 0},                                  // before the first push
      {caller.raw, static_cast<uint16_t>(sp - 2), 0},       // before the second
      {caller.raw, static_cast<uint16_t>(sp - 4), 0},       // before CALL
      {callee.raw, static_cast<uint16_t>(sp - 8), 0},       // before RETF, in the callee
  };
  EXPECT_EQ(twoWords, expected);
  const auto none = Sweep([&] { (void)m.Call(FarPtr{0x20, callee.raw}); });
  EXPECT_EQ(none, (std::vector<Point>{{caller.raw, sp, 0},
                                      {callee.raw, static_cast<uint16_t>(sp - 4), 0}}));
}

// STI, and POPF that sets the flag, let one more instruction run first: STI followed by a
// return is indivisible, and CLI right after STI lets nothing in.
TEST_F(InterruptRules, OneInstructionRunsAfterTheFlagIsSet) {
  const FarPtr word{0, data.raw};
  const Selector code = Code(0, {{0x10, [&](Machine& mm) {
                                   mm.Sti();
                                   mm.Return(0, 0);
                                 }}});
  m.JumpFar(FarPtr{0x40, caller.raw});
  struct Case {
    const char* name;
    uint64_t armedAt;  // the step of the program the interrupt is armed at: flag clear
    std::function<void()> program;
    std::optional<uint16_t> arrivesAfter;  // the instructions done when it arrives
  };
  const Case cases[] = {
      {"sti then a return: after the return, in the caller", 2,
       [&] {
         m.Cli();
         (void)m.Read16(word);
         ++done;
         (void)m.Call(FarPtr{0x10, code.raw});  // the callee's STI and RETF
         ++done;
         (void)m.Read16(word);
       },
       2},
      {"popf that sets the flag: one more instruction first", 3,
       [&] {
         const uint16_t flags = m.SaveFlags();
         m.Cli();
         (void)m.Read16(word);
         m.RestoreFlags(flags);
         ++done;
         (void)m.Read16(word);
         ++done;
         (void)m.Read16(word);
       },
       2},
      {"sti then cli: nothing arrives", 2,
       [&] {
         m.Cli();
         (void)m.Read16(word);
         m.Sti();
         m.Cli();
         (void)m.Read16(word);
         (void)m.Read16(word);
       },
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    done = 0;
    seen.reset();
    m.Sti();
    (void)m.Read16(word);
    m.ArmInterrupt(m.Steps() + c.armedAt, FarPtr{0x10, handlerCode.raw});
    c.program();
    if (c.arrivesAfter) {
      ASSERT_TRUE(seen);
      EXPECT_EQ(seen->done, *c.arrivesAfter);
      EXPECT_EQ(seen->cs, caller.raw);
    } else {
      EXPECT_FALSE(seen);
      EXPECT_TRUE(m.InterruptPending());
    }
    m.DisarmInterrupt();
  }
}

// An interrupt that arrives while a program runs takes the CPU to privilege 0 on the
// program's privilege-0 stack; the program goes on at privilege 3 on its own stack.
TEST_F(InterruptRules, AnInterruptOfAProgramRunsOnItsInnerStack) {
  const Selector mine = Local(prog, 16);
  uint8_t cpl = 0xFF;
  uint16_t ss = 0;
  const Selector code = Code(0, {{0x10, [&](Machine& mm) {
                                   cpl = mm.Cpl();
                                   ss = mm.cpu().ss;
                                   mm.Return(0, 0);
                                 }}});
  const ScopedContext in(m, prog);
  const uint16_t sp = m.cpu().sp, ownSs = m.cpu().ss;
  m.ArmInterrupt(m.Steps() + 1, FarPtr{0x10, code.raw});
  m.Write16(FarPtr{0, mine.raw}, 0x4242);
  EXPECT_EQ(m.InterruptsDelivered(), 1u);
  EXPECT_EQ(cpl, 0);
  EXPECT_EQ(ss, prog.innerSs);
  EXPECT_EQ(m.Cpl(), 3);
  EXPECT_EQ(m.cpu().ss, ownSs);
  EXPECT_EQ(m.cpu().sp, sp);
  EXPECT_EQ(m.Read16(FarPtr{0, mine.raw}), 0x4242);
}

// A string move is interruptible between its bytes, as REP MOVSB: a point before each byte,
// the handler finding the bytes before it moved; a block of n bytes is n steps.
TEST_F(InterruptRules, StringMovesHaveAPointBeforeEveryByte) {
  const FarPtr from{0, data.raw}, to{32, data.raw};
  const uint8_t source[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  m.JumpFar(FarPtr{0x40, caller.raw});
  struct Case {
    const char* name;
    std::function<void()> move;
  };
  const Case cases[] = {
      {"CopyBlock", [&] { m.CopyBlock(to, from, 8); }},
      {"WriteBlock", [&] { m.WriteBlock(to, source, 8); }},
      {"FillBlock", [&] { m.FillBlock(to, 9, 8); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m.WriteBlock(from, source, 8);
    std::vector<uint16_t> movedAtPoint;
    const Selector counting = Code(0, {{0x10, [&](Machine& mm) {
                                         uint16_t moved = 0;
                                         for (uint16_t i = 0; i < 8; ++i)
                                           moved = static_cast<uint16_t>(
                                               moved + (mm.Read8(to + i) != 0xEE ? 1 : 0));
                                         movedAtPoint.push_back(moved);
                                         mm.Return(0, 0);
                                       }}});
    for (uint64_t k = 1; k <= 9; ++k) {
      m.FillBlock(to, 0xEE, 8);
      const uint64_t base = m.Steps();
      m.ArmInterrupt(base + k, FarPtr{0x10, counting.raw});
      c.move();
      m.DisarmInterrupt();
    }
    EXPECT_EQ(movedAtPoint, (std::vector<uint16_t>{0, 1, 2, 3, 4, 5, 6, 7}));
    const uint64_t base = m.Steps();
    c.move();
    EXPECT_EQ(m.Steps() - base, 8u);
  }
}

// ---- the stack ---------------------------------------------------------------------------

// Every stack access goes through SS; one that leaves the stack segment raises StackFault
// naming SS and the offset, and changes neither SP nor the memory beyond.
TEST_F(Rules, StackAccessesThatLeaveTheSegmentAreStackFaults) {
  Context& small = m.CreateContext("small stack", 0, 16);
  const Selector code = Code(0, {{0x10, [](Machine& mm) { mm.Return(0, 0); }},
                                 {0x20, [](Machine& mm) {
                                    mm.PushAll();
                                    mm.PopAll();
                                    mm.Return(0, 0);
                                  }}});
  auto inSmall = [&](std::function<void()> fn) {
    return [&, fn] {
      const ScopedContext in(m, small);
      const uint16_t sp = m.cpu().sp;
      try {
        fn();
      } catch (const ProtectionFault& f) {
        EXPECT_EQ(f.selector, small.ss);
        EXPECT_EQ(m.cpu().sp, sp);
        throw;
      }
    };
  };
  auto fill = [&](int words) {
    for (int i = 0; i < words; ++i) m.Push16(static_cast<uint16_t>(i));
  };
  Decide({
      {"eight pushes fill the 16 bytes", inSmall([&] {
         fill(8);
         for (int i = 0; i < 8; ++i) (void)m.Pop16();
       }),
       {}},
      {"a ninth push wraps SP below 0", inSmall([&] {
         const uint16_t sp = m.cpu().sp;
         fill(8);
         const auto f = quillor::testing::FaultOf([&] { m.Push16(9); });
         ASSERT_TRUE(f);
         EXPECT_EQ(f->offset, 0xFFFE);
         EXPECT_EQ(m.cpu().sp, 0);
         for (int i = 0; i < 8; ++i) (void)m.Pop16();
         EXPECT_EQ(m.cpu().sp, sp);
         throw *f;
       }),
       FaultKind::StackFault},
      {"a pop of the empty stack", inSmall([&] { (void)m.Pop16(); }), FaultKind::StackFault},
      {"a far call whose return address does not fit", inSmall([&] {
         fill(7);
         const auto f = quillor::testing::FaultOf([&] { (void)m.Call(FarPtr{0x10, code.raw}); });
         EXPECT_EQ(m.cpu().sp, 2);
         for (int i = 0; i < 7; ++i) (void)m.Pop16();
         if (f) throw *f;
       }),
       FaultKind::StackFault},
      {"a far call whose return address just fits", inSmall([&] {
         fill(6);
         (void)m.Call(FarPtr{0x10, code.raw});
         for (int i = 0; i < 6; ++i) (void)m.Pop16();
       }),
       {}},
      {"PUSHA with 14 bytes left pushes nothing", inSmall([&] {
         (void)m.Push16(1);
         const auto f = quillor::testing::FaultOf([&] { m.PushAll(); });
         EXPECT_EQ(m.cpu().sp, 14);
         (void)m.Pop16();
         if (f) throw *f;
       }),
       FaultKind::StackFault},
      {"a routine whose PUSHA does not fit below the return address",
       inSmall([&] { (void)m.Call(FarPtr{0x20, code.raw}); }), FaultKind::StackFault},
  });
}

// ---- a run of reads keeps its count ------------------------------------------------------

// A handler that faults while a run of reads is open unwinds the run; the count of steps is
// then what it was at the fault, and counting goes on from there.
TEST_F(Rules, AFaultOutOfARunLeavesTheCountRight) {
  const Selector text = Global(64, 0);
  const Selector faulting = Code(0, {{0x10, [](Machine& mm) {
                                        (void)mm.Read8(FarPtr{0, 0});  // null: faults
                                        mm.Return(0, 0);
                                      }}});
  for (uint64_t k = 1; k <= 5; ++k) {
    SCOPED_TRACE(k);
    const uint64_t base = m.Steps();
    m.ArmInterrupt(base + k, FarPtr{0x10, faulting.raw});
    const auto f = quillor::testing::FaultOf([&] {
      Machine::ReadRun run(m, text.raw);
      for (uint16_t i = 0; i < 5; ++i) (void)run.Read8(i);
    });
    ASSERT_TRUE(f);
    EXPECT_EQ(f->kind, FaultKind::NullSelector);
    // The run's reads up to the armed one, the interrupt manager's four steps before the
    // handler, and the handler's read.
    EXPECT_EQ(m.Steps(), base + k + 4 + 1);
    const uint64_t after = m.Steps();
    (void)m.Read8(FarPtr{0, text.raw});
    EXPECT_EQ(m.Steps(), after + 1);
    EXPECT_TRUE(m.cpu().interruptFlag);
  }
}

// ---- descriptor caching ------------------------------------------------------------------

// A segment register keeps the descriptor it was loaded with until it is loaded again; an
// access through another selector loads afresh. Loading a selector that names no segment,
// or one the code may not use, faults at the load.
TEST_F(Rules, SegmentRegistersKeepTheirDescriptorUntilReloaded) {
  const Selector s = Global(64, 3);
  const Selector gate = m.AllocGate(FarPtr{0, 0x08}, 0, 3);
  const Selector execOnly = Global(16, 0, SegmentType::CodeExecuteOnly);
  const Selector code = Global(0x100, 0, SegmentType::CodeExecuteRead);
  const uint16_t viaDs = static_cast<uint16_t>(s.raw | 3);
  const uint16_t fresh = static_cast<uint16_t>(s.raw & ~3);
  const ScopedContext in(m, drv);
  Decide({
      {"DS keeps its limit after the segment shrinks", [&] {
         m.LoadDs(viaDs);
         m.SetLimit(s, 15);
         (void)m.Read16(FarPtr{32, viaDs});
         m.SetLimit(s, 63);
       },
       {}},
      {"another selector of the segment sees the new limit", [&] {
         m.LoadDs(viaDs);
         m.SetLimit(s, 15);
         const auto f = quillor::testing::FaultOf([&] { (void)m.Read16(FarPtr{32, fresh}); });
         m.SetLimit(s, 63);
         if (f) throw *f;
       },
       FaultKind::BeyondLimit},
      {"DS loaded again sees the new limit", [&] {
         m.LoadDs(viaDs);
         m.SetLimit(s, 15);
         m.LoadDs(viaDs);
         const auto f = quillor::testing::FaultOf([&] { (void)m.Read16(FarPtr{32, viaDs}); });
         m.SetLimit(s, 63);
         if (f) throw *f;
       },
       FaultKind::BeyondLimit},
      {"ES keeps a segment whose selector was freed, and loading it again faults", [&] {
         const Selector gone = Global(16, 0);
         m.LoadEs(gone.raw);
         m.FreeSelector(gone);
         m.Write16(FarPtr{0, gone.raw}, 5);
         EXPECT_EQ(m.Read16(FarPtr{0, gone.raw}), 5);
         m.LoadEs(gone.raw);
       },
       FaultKind::InvalidSelector},
      {"loading a gate into DS", [&] { m.LoadDs(gate.raw); }, FaultKind::NotSegment},
      {"loading execute-only code into ES", [&] { m.LoadEs(execOnly.raw); },
       FaultKind::ExecuteOnly},
      {"loading the null selector", [&] { m.LoadDs(0); }, {}},
      {"an access through the null selector in DS", [&] {
         m.LoadDs(0);
         (void)m.Read8(FarPtr{0, 0});
       },
       FaultKind::NullSelector},
      {"CS keeps its limit while the code runs, until the next far transfer", [&] {
         const ScopedSegments keep(m);
         m.JumpFar(FarPtr{0, code.raw});
         m.SetLimit(code, 0x0F);
         m.Fetch(0x80);
         m.JumpFar(FarPtr{0, code.raw});
         const auto f = quillor::testing::FaultOf([&] { m.Fetch(0x80); });
         m.SetLimit(code, 0xFF);
         if (f) throw *f;
       },
       FaultKind::BeyondLimit},
  });
  // The fault of a load names the selector, with nothing accessed.
  const auto f = quillor::testing::FaultOf([&] { m.LoadDs(0xFFF8); });
  ASSERT_TRUE(f);
  EXPECT_EQ(f->selector, 0xFFF8);
  EXPECT_EQ(f->access, AccessKind::Load);
}

// Every access is checked against the tables as they are at that access. The rights of
// the selectors used last stand ready for the next access through them, so each row uses a
// selector once, through DS or not, changes what its rights depend on, and uses it again.
TEST_F(Rules, AnAccessIsCheckedAgainstTheTablesAsTheyAreNow) {
  const Selector kernelData = Global(64, 0);
  const Selector gate = m.AllocGate(FarPtr{0x10, Code(0, {{0x10, [&](Machine& mm) {
                                                       (void)mm.Read16(FarPtr{0, kernelData.raw});
                                                       mm.Return(0, 0);
                                                     }}}).raw},
                                    0, 3);
  // Reads through sel, with DS holding it or not, then again after change(). DS is loaded
  // with the null selector before the change: a register that holds a segment keeps it
  // through any change of its descriptor.
  auto again = [this](bool viaDs, uint16_t sel, uint16_t at, std::function<void()> change) {
    return [=, this] {
      const ScopedSegments keep(m);
      if (viaDs) m.LoadDs(sel);
      (void)m.Read16(FarPtr{at, sel});
      m.LoadDs(0);
      change();
      (void)m.Read16(FarPtr{at, sel});
    };
  };
  for (const bool viaDs : {false, true}) {
    SCOPED_TRACE(viaDs ? "through DS" : "not through DS");
    const Selector shrinking = Global(64, 0);
    const Selector freed = Global(64, 0);
    const Selector reused = Global(64, 0);
    const Selector mine = Local(prog, 64);
    const Selector theirs = Local(other, 16);
    ASSERT_EQ(mine.raw, theirs.raw);
    // The freed selector is freed last: the read-only segment takes the lowest free one.
    Decide({
        {"a segment that shrank", In(drv, again(viaDs, shrinking.raw, 32, [&] {
           m.SetLimit(shrinking, 15);
         })),
         FaultKind::BeyondLimit},
        {"a selector freed and given to a read-only segment", In(drv, [&] {
           const ScopedSegments keep(m);
           if (viaDs) m.LoadDs(reused.raw);
           m.Write16(FarPtr{0, reused.raw}, 1);
           m.LoadDs(0);
           m.FreeSelector(reused);
           const auto phys = m.AllocPhys(64, true);
           ASSERT_EQ(m.AllocGdt(*phys, 63, SegmentType::DataReadOnly).raw, reused.raw);
           m.Write16(FarPtr{0, reused.raw}, 1);
         }),
         FaultKind::ReadOnly},
        {"a selector freed", In(drv, again(viaDs, freed.raw, 0, [&] { m.FreeSelector(freed); })),
         FaultKind::InvalidSelector},
        {"the same local selector in another process", In(prog, again(viaDs, mine.raw, 32, [&] {
           const ScopedContext in(m, other);
           (void)m.Read16(FarPtr{32, theirs.raw});
         })),
         FaultKind::BeyondLimit},
        {"privilege-0 data read at privilege 0 through a gate, then at privilege 3",
         In(prog, [&] {
           (void)m.Call(FarPtr{0, gate.raw});
           (void)m.Read16(FarPtr{0, kernelData.raw});
         }),
         FaultKind::DataPrivilege},
    });
    m.SetLimit(shrinking, 63);
  }
}

// A switch to another process loads its registers again, as a task switch does: a selector
// that names nothing any more comes back null.
TEST_F(Rules, ASwitchLoadsTheProcesssRegistersAgain) {
  const Selector s = Global(16, 0);
  {
    const ScopedContext in(m, drv);
    m.LoadDs(s.raw);
  }
  m.FreeSelector(s);
  const ScopedContext in(m, drv);
  EXPECT_EQ(m.cpu().ds, 0);
}

}  // namespace
}  // namespace quillor::platform
