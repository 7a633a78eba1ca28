// The processor in protected mode, where the captured tests do not reach: host code and
// machine code calling each other, interrupt points inside machine code and its interrupt
// shadows, machine code kept and put back, a call gate to an inner privilege, exceptions
// through the interrupt table with their error codes, a fault inside an interrupt handler,
// and a descriptor changed under a loaded register.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/code_segment.h"
#include "support/faults.h"

namespace quillor::platform {
namespace {

using quillor::testing::FaultOf;
using Bytes = std::vector<uint8_t>;

class ProcessorTest : public ::testing::Test {
 protected:
  // A code segment of 0x200 bytes at privilege `dpl` holding `code` from offset 0 as machine
  // code, in the global table or in the local table of `ctx`.
  Selector Code(const Bytes& code, uint8_t dpl = 0, Context* ctx = nullptr) {
    const uint32_t phys = *m.AllocPhys(0x200, true);
    Bytes whole(0x200, 0xF4);  // HLT wherever the code does not reach
    std::copy(code.begin(), code.end(), whole.begin());
    m.PhysWrite(phys, whole.data(), 0x200);
    const Selector cs = ctx ? m.AllocLdt(*ctx, phys, 0x1FF, SegmentType::CodeExecuteRead, dpl)
                            : m.AllocGdt(phys, 0x1FF, SegmentType::CodeExecuteRead, dpl);
    m.MarkMachineCode(cs, ctx);
    return cs;
  }
  Selector Data(uint16_t size = 0x100, uint8_t dpl = 0) {
    const uint32_t phys = *m.AllocPhys(size, true);
    const Bytes zeros(size, 0);
    m.PhysWrite(phys, zeros.data(), size);
    return m.AllocGdt(phys, static_cast<uint16_t>(size - 1), SegmentType::DataReadWrite, dpl);
  }
  // Host code that runs machine code one instruction at a time from cs:0.
  void JumpTo(Selector cs, uint16_t ip = 0) { m.JumpFar(FarPtr{ip, cs.raw}); }

  Machine m;
};

// push bp / mov bp,sp / mov ax,[bp+8] / sub ax,[bp+6] / pop bp / retf N: the first argument
// less the second, both removed when N is 4.
Bytes Difference(uint8_t removes) {
  return {0x55, 0x89, 0xE5, 0x8B, 0x46, 0x08, 0x2B, 0x46, 0x06, 0x5D, 0xCA, removes, 0x00};
}

// A host far call into machine code runs it until the RETF that pops the call's return
// address, one step per instruction; a RETF that removes the wrong number of bytes is an
// unbalanced call, as for a host routine.
TEST_F(ProcessorTest, AHostCallRunsMachineCodeUntilItsReturn) {
  const Selector good = Code(Difference(4));
  const uint16_t sp0 = m.cpu().sp;
  const uint64_t steps = m.Steps();
  EXPECT_EQ(m.Call(FarPtr{0, good.raw}, uint16_t{50}, uint16_t{8}), 42);
  EXPECT_EQ(m.Steps(), steps + 2 + 1 + 6);  // two pushes, the call, five instructions, RETF
  EXPECT_EQ(m.cpu().sp, sp0);
  EXPECT_EQ(m.CallDepth(), 0u);

  const Selector bad = Code(Difference(2));
  EXPECT_THROW(m.Call(FarPtr{0, bad.raw}, uint16_t{50}, uint16_t{8}), UnbalancedCall);
  EXPECT_EQ(m.cpu().sp, sp0);
  EXPECT_EQ(m.Call(FarPtr{0, good.raw}, uint16_t{7}, uint16_t{7}), 0);

  // A segment that holds no machine code still has no entry where nothing is bound.
  const Selector host = testing::CodeSegment(m, {});
  const auto f = FaultOf([&] { m.Call(FarPtr{0, host.raw}); });
  ASSERT_TRUE(f);
  EXPECT_EQ(f->kind, FaultKind::NoEntry);
}

// Host code calls machine code, which calls a host routine, which calls machine code again:
// each call returns to its caller with its result and the stack as it was.
TEST_F(ProcessorTest, HostAndMachineCodeCallEachOtherNested) {
  const Selector inner = Code(Difference(4));
  const Selector host = testing::CodeSegment(
      m, {{0x10, [inner](Machine& mm) {
             // The host routine: its one argument less 1, by the machine code's difference.
             const uint16_t arg = mm.Arg16(0);
             const uint16_t r = mm.Call(FarPtr{0, inner.raw}, arg, uint16_t{1});
             mm.Return(static_cast<uint16_t>(r * 2), 2);
           }}});
  // push word [bp+6] / call far host:0010 / inc ax / pop bp ... as a routine of one
  // argument: push bp / mov bp,sp / push word [bp+6] / call far / inc ax / pop bp / retf 2.
  const Bytes outer = {0x55, 0x89, 0xE5, 0xFF, 0x76, 0x06, 0x9A, 0x10, 0x00,
                       static_cast<uint8_t>(host.raw), static_cast<uint8_t>(host.raw >> 8),
                       0x40, 0x5D, 0xCA, 0x02, 0x00};
  const Selector cs = Code(outer);
  const uint16_t sp0 = m.cpu().sp;
  EXPECT_EQ(m.Call(FarPtr{0, cs.raw}, uint16_t{21}), (21 - 1) * 2 + 1);
  EXPECT_EQ(m.cpu().sp, sp0);
  EXPECT_EQ(m.CallDepth(), 0u);
}

// Machine code's accesses through its segment registers reach the observer of data accesses,
// as the host's checked accesses do (the bench watches lent memory by them): the short path
// of MOV gives way to the general one while an observer is set.
TEST_F(ProcessorTest, MachineCodesAccessesReachTheAccessObserver) {
  struct Log : AccessObserver {
    void Accessed(const Machine&, FarPtr p, uint32_t, uint32_t width, AccessKind access) override {
      seen.push_back({p, width, access});
    }
    struct Seen {
      FarPtr p;
      uint32_t width;
      AccessKind access;
    };
    std::vector<Seen> seen;
  } log;
  const Selector data = Data();
  // push ds / mov ds,[bp+6] ... as a routine of one argument, the data selector:
  // push bp / mov bp,sp / push ds / mov ds,[bp+6] / mov ax,[0x10] / mov [0x20],al /
  // inc word [0x30] / pop ds / pop bp / retf 2.
  const Bytes code = {0x55, 0x89, 0xE5, 0x1E, 0x8E, 0x5E, 0x06, 0xA1, 0x10, 0x00, 0x88, 0x06, 0x20, 0x00,
                      0xFF, 0x06, 0x30, 0x00, 0x1F, 0x5D, 0xCA, 0x02, 0x00};
  const Selector cs = Code(code);
  m.SetAccessObserver(&log);
  (void)m.Call(FarPtr{0, cs.raw}, data.raw);
  m.SetAccessObserver(nullptr);
  // The argument read through SS:BP is an access through a segment register too.
  ASSERT_EQ(log.seen.size(), 4u);
  EXPECT_EQ(log.seen[0].p.selector, m.cpu().ss.selector());
  EXPECT_EQ(log.seen[0].access, AccessKind::Read);
  log.seen.erase(log.seen.begin());
  EXPECT_EQ(log.seen[0].p, (FarPtr{0x10, data.raw}));
  EXPECT_EQ(log.seen[0].width, 2u);
  EXPECT_EQ(log.seen[0].access, AccessKind::Read);
  EXPECT_EQ(log.seen[1].p, (FarPtr{0x20, data.raw}));
  EXPECT_EQ(log.seen[1].width, 1u);
  EXPECT_EQ(log.seen[1].access, AccessKind::Write);
  EXPECT_EQ(log.seen[2].p, (FarPtr{0x30, data.raw}));
  EXPECT_EQ(log.seen[2].access, AccessKind::Write);  // a read-modify-write, told as its write
}

// An interrupt handler of host code that records what the interrupted code had done (the
// word at offset 0 of its data) and where it was (the IP the processor pushed).
struct Recorder {
  explicit Recorder(Selector d) : data(d) {}
  void Clear() {
    seenWord.clear();
    seenIp.clear();
    seenCx.clear();
  }
  Selector data;
  std::vector<uint16_t> seenWord, seenIp, seenCx;
  FarPtr Handler(Machine& m) {
    return testing::OneRoutine(m, [this](Machine& mm) {
      // Behind the handler's return address: DS, ES, the eight words of PUSHA (DI first, CX
  // the seventh), then IP.
      const uint16_t sp = mm.cpu().sp;
      seenIp.push_back(mm.Read16(FarPtr{static_cast<uint16_t>(sp + 4 + 4 + 16), mm.cpu().ss}));
      seenWord.push_back(mm.Read16(FarPtr{0, data.raw}));
      seenCx.push_back(mm.Read16(FarPtr{static_cast<uint16_t>(sp + 4 + 4 + 12), mm.cpu().ss}));
    });
  }
};

// An interrupt armed at each step of a routine of machine code arrives before exactly that
// instruction, with IP at it; a repeated move is interrupted between two iterations and
// resumes with what is left, so the bytes arrive whole.
TEST_F(ProcessorTest, AnInterruptArrivesBeforeExactlyTheArmedInstruction) {
  Recorder rec(Data());
  const FarPtr handler = rec.Handler(m);
  // mov ds,ax / inc word [0] / inc word [0] / inc word [0] / mov cx,5 / mov si,8 /
  // mov di,0x20 / mov es,ax / rep movsb / retf
  const Bytes code = {0x8E, 0xD8, 0xFF, 0x06, 0x00, 0x00, 0xFF, 0x06, 0x00, 0x00, 0xFF,
                      0x06, 0x00, 0x00, 0xB9, 0x05, 0x00, 0xBE, 0x08, 0x00, 0xBF, 0x20,
                      0x00, 0x8E, 0xC0, 0xF3, 0xA4, 0xCB};
  const uint16_t ips[] = {0, 2, 6, 10, 14, 17, 20, 23, 25, 25, 25, 25, 25, 27};
  const Selector cs = Code(code);
  const uint8_t text[5] = {'P', 'L', 'O', 'V', 'R'};
  const uint32_t base = m.DescriptorOf(rec.data)->base;
  m.PhysWrite(base + 8, text, 5);
  for (uint64_t k = 1; k <= std::size(ips); ++k) {
    SCOPED_TRACE("interrupt before instruction step " + std::to_string(k));
    const Bytes zeros(0x30, 0);
    m.PhysWrite(base + 0x20, zeros.data(), 0x10);
    m.PhysWrite(base, zeros.data(), 2);
    rec.Clear();
    // The call is step 1 after the two pushes of its frame (none here): the first
    // instruction is step 2.
    m.ArmInterrupt(m.Steps() + 1 + k, handler);
    m.cpu().ax = rec.data.raw;
    m.Call(FarPtr{0, cs.raw});
    ASSERT_EQ(rec.seenIp.size(), 1u);
    EXPECT_EQ(rec.seenIp[0], ips[k - 1]);
    EXPECT_EQ(rec.seenWord[0], std::min<uint64_t>(k > 1 ? k - 2 : 0, 3));
    if (k >= 10 && k <= 13) {
      EXPECT_EQ(rec.seenCx[0], 5 - (k - 9));  // between iterations
    }
    uint8_t moved[5];
    m.PhysRead(base + 0x20, moved, 5);
    EXPECT_EQ(Bytes(moved, moved + 5), Bytes(text, text + 5));
  }
}

// STI, MOV SS and POP SS let the next instruction run before an interrupt: one armed for
// that instruction arrives before the one after it.
TEST_F(ProcessorTest, StiMovSsAndPopSsHoldAnInterruptForOneInstruction) {
  Recorder rec(Data());
  const FarPtr handler = rec.Handler(m);
  struct Case {
    const char* name;
    Bytes code;
    bool clearFirst;   // the flag is clear when the interrupt is armed
    uint64_t armedAt;  // the instruction, from 1, it is armed for
    uint16_t arrival;  // the IP of the instruction it arrives before
  };
  const Case cases[] = {
      // sti / nop / nop / retf, armed for the first nop: it waits for the second
      {"sti", {0xFB, 0x90, 0x90, 0xCB}, true, 2, 2},
      // mov ss,ax / nop / nop / retf, armed for the first nop
      {"mov ss", {0x8E, 0xD0, 0x90, 0x90, 0xCB}, false, 2, 3},
      // push ss / pop ss / nop / nop / retf, armed for the first nop
      {"pop ss", {0x16, 0x17, 0x90, 0x90, 0xCB}, false, 3, 3},
      // nop / nop / nop / retf: no shadow, it arrives where it was armed
      {"nop", {0x90, 0x90, 0x90, 0xCB}, false, 2, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rec.Clear();
    const Selector cs = Code(c.code);
    m.cpu().ax = m.cpu().ss;
    if (c.clearFirst) m.Cli();
    // The call's step comes before the first instruction.
    m.ArmInterrupt(m.Steps() + 1 + c.armedAt, handler);
    m.Call(FarPtr{0, cs.raw});
    ASSERT_EQ(rec.seenIp.size(), 1u);
    EXPECT_EQ(rec.seenIp[0], c.arrival);
    m.Sti();
  }
}

// An interrupt that arrives in machine code and is served by machine code: the platform's
// interrupt manager far-calls the handler, whose RETF returns to it, and the interrupted code
// goes on where it was with its registers.
TEST_F(ProcessorTest, AMachineCodeHandlerServesAnInterruptOfMachineCode) {
  const Selector data = Data();
  // The handler: mov ax,data / mov ds,ax / inc word [2] / mov ax,0xDEAD / retf
  const Selector handler = Code({0xB8, static_cast<uint8_t>(data.raw),
                                 static_cast<uint8_t>(data.raw >> 8), 0x8E, 0xD8, 0xFF, 0x06,
                                 0x02, 0x00, 0xB8, 0xAD, 0xDE, 0xCB});
  // The interrupted code: mov ax,7 / inc ax / inc ax / retf
  const Selector cs = Code({0xB8, 0x07, 0x00, 0x40, 0x40, 0xCB});
  m.ArmInterrupt(m.Steps() + 3, FarPtr{0, handler.raw});
  const uint16_t sp = m.cpu().sp;
  EXPECT_EQ(m.Call(FarPtr{0, cs.raw}), 9);
  EXPECT_EQ(m.InterruptsDelivered(), 1u);
  EXPECT_EQ(m.Read16(FarPtr{2, data.raw}), 1);
  EXPECT_EQ(m.cpu().sp, sp);
  EXPECT_EQ(m.CallDepth(), 0u);
}

// A machine kept while machine code is under way (between two of its instructions) and put
// back runs the rest again to the same end.
TEST_F(ProcessorTest, KeptBetweenInstructionsAndPutBackRunsTheSameRest) {
  const Selector data = Data();
  // mov ds,ax / inc word [0] / add word [0],0x10 / shl word [0],1 / hlt
  const Selector cs = Code({0x8E, 0xD8, 0xFF, 0x06, 0x00, 0x00, 0x83, 0x06, 0x00, 0x00, 0x10,
                            0xD1, 0x26, 0x00, 0x00, 0xF4});
  JumpTo(cs);
  m.cpu().ax = data.raw;
  m.Execute();
  m.Execute();
  const auto kept = m.Keep();
  const auto run = [&] {
    m.RunUntilHalt(10);
    return m.Read16(FarPtr{0, data.raw});
  };
  EXPECT_EQ(run(), (1 + 0x10) * 2);
  const Cpu after = m.cpu();
  m.Restore(*kept);
  EXPECT_FALSE(m.Halted());
  EXPECT_EQ(m.cpu().ip, 6);
  EXPECT_EQ(run(), (1 + 0x10) * 2);
  EXPECT_EQ(m.cpu(), after);
}

// Code at privilege 3 calls through a gate to code at privilege 0: the call switches to the
// process's privilege-0 stack with the gate's argument word copied there, and the return
// goes back to the outer stack and privilege.
TEST_F(ProcessorTest, ACallGateLeadsToAnInnerPrivilegeAndBack) {
  Context& program = m.CreateContext("program", 3);
  // Inner: push bp / mov bp,sp / mov ax,[bp+6] (the copied argument) / mov bx,ss /
  // mov cx,cs / pop bp / retf 2
  const Selector inner = Code({0x55, 0x89, 0xE5, 0x8B, 0x46, 0x06, 0x8C, 0xD3, 0x8C, 0xC9,
                               0x5D, 0xCA, 0x02, 0x00});
  const Selector gate = m.AllocGate(FarPtr{0, inner.raw}, 1, 3);
  const ScopedContext in(m, program);
  // Outer, at privilege 3: push 0x1234 / call far gate:0 / retf
  const Selector outer = Code({0x68, 0x34, 0x12, 0x9A, 0x00, 0x00, static_cast<uint8_t>(gate.raw),
                               static_cast<uint8_t>(gate.raw >> 8), 0xCB},
                              3, &program);
  const uint16_t ss = m.cpu().ss;
  const uint16_t sp = m.cpu().sp;
  EXPECT_EQ(m.Cpl(), 3);
  EXPECT_EQ(m.Call(FarPtr{0, outer.raw}), 0x1234);
  EXPECT_EQ(m.cpu().bx, program.innerSs);        // the inner code ran on the inner stack
  EXPECT_EQ(m.cpu().cx, inner.raw & 0xFFFC);     // at privilege 0
  EXPECT_EQ(m.Cpl(), 3);
  EXPECT_EQ(m.cpu().ss, ss);
  EXPECT_EQ(m.cpu().sp, sp);
}

// Protected-mode exceptions of machine code go through the gates of the interrupt table,
// with the error code the processor pushes; the handler here keeps the vector's error code
// and returns past the faulting instruction.
TEST_F(ProcessorTest, ExceptionsGoThroughTheInterruptTableWithTheirErrorCodes) {
  const Selector data = Data();
  // The handler: pop ax (the error code) / mov [es:0],ax / push bp / mov bp,sp /
  // add word [bp+2],2 (past the two-byte instruction) / pop bp / iret
  const Selector handler = Code({0x58, 0x26, 0xA3, 0x00, 0x00, 0x55, 0x89, 0xE5, 0x83, 0x46,
                                 0x02, 0x02, 0x5D, 0xCF});
  // An interrupt table of 32 gates, #NP, #SS and #GP to the handler.
  const uint32_t idt = *m.AllocPhys(32 * 8, true);
  const Bytes empty(32 * 8, 0);
  m.PhysWrite(idt, empty.data(), 32 * 8);
  for (const uint32_t v : {11u, 12u, 13u}) {
    const uint8_t gate[8] = {0, 0, static_cast<uint8_t>(handler.raw),
                             static_cast<uint8_t>(handler.raw >> 8), 0, 0x86, 0, 0};

    m.PhysWrite(idt + v * 8, gate, 8);
  }
  // A descriptor that is not present, written into the global table's memory and taken in
  // by LGDT.
  const Selector absent = Selector::Make(4000, false, 0);
  const uint8_t notPresent[8] = {0xFF, 0x00, 0x00, 0x00, 0x03, 0x12, 0, 0};
  m.PhysWrite(kGdtBase + absent.Index() * 8u, notPresent, 8);
  // The table's registers loaded by code: lidt [ss:bp] / lgdt [ss:bp+6] / hlt, from a frame
  // of the two six-byte images.
  const uint8_t images[12] = {0xFF, 0x00, static_cast<uint8_t>(idt), static_cast<uint8_t>(idt >> 8),
                              static_cast<uint8_t>(idt >> 16), 0,
                              0xFF, 0xFF, static_cast<uint8_t>(kGdtBase),
                              static_cast<uint8_t>(kGdtBase >> 8), 0, 0};
  const Selector tables = Data();
  m.WriteBlock(FarPtr{0, tables.raw}, images, 12);
  m.LoadDs(tables.raw);
  JumpTo(Code({0x0F, 0x01, 0x1E, 0x00, 0x00, 0x0F, 0x01, 0x16, 0x06, 0x00, 0xF4}));
  m.RunUntilHalt(5);
  ASSERT_EQ(m.Registers().idtr.base, idt);

  struct Case {
    const char* name;
    uint16_t ax;   // what the faulting instruction takes
    Bytes code;    // the two-byte faulting instruction, then HLT
    uint16_t error;
  };
  const Case cases[] = {
      {"a selector beyond the local table", 0x3FFC, {0x8E, 0xD8}, 0x3FFC},  // mov ds,ax
      {"a segment not present", absent.raw, {0x8E, 0xD8}, absent.raw},   // #NP
      {"a word beyond the limit", 0xFFFF, {0x8B, 0x07}, 0},               // mov ax,[bx]
      {"a stack not present", absent.raw, {0x8E, 0xD0}, absent.raw},     // mov ss,ax: #SS
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes code = c.code;
    code.push_back(0xF4);
    m.LoadEs(data.raw);
    m.LoadDs(data.raw);
    m.cpu().ax = c.ax;
    m.cpu().bx = 0xFF;
    JumpTo(Code(code));
    m.Write16(FarPtr{0, data.raw}, 0xEEEE);
    m.RunUntilHalt(20);
    EXPECT_TRUE(m.Halted());
    EXPECT_EQ(m.Read16(FarPtr{0, data.raw}), c.error);
  }
}

// A fault of machine code that no gate handles is the C++ fault that unwinds to the host's
// caller, naming the instruction that raised it: also inside an interrupt handler.
TEST_F(ProcessorTest, AFaultInsideAnInterruptHandlerNamesItsInstruction) {
  const Selector data = Data(0x10);
  // The handler: mov ax,[0x20] (beyond the limit) / retf
  const Selector handler = Code({0xA1, 0x20, 0x00, 0xCB});
  // The interrupted code: mov ds,ax / nop / nop / retf
  const Selector cs = Code({0x8E, 0xD8, 0x90, 0x90, 0xCB});
  m.cpu().ax = data.raw;
  const uint16_t sp = m.cpu().sp;
  m.ArmInterrupt(m.Steps() + 3, FarPtr{0, handler.raw});
  const auto f = FaultOf([&] { m.Call(FarPtr{0, cs.raw}); });
  ASSERT_TRUE(f);
  EXPECT_EQ(f->kind, FaultKind::BeyondLimit);
  EXPECT_EQ(f->vector, 13);
  EXPECT_TRUE(f->inMachineCode);
  EXPECT_EQ(f->instruction, (FarPtr{0, static_cast<uint16_t>(handler.raw)}));
  ASSERT_GE(f->byteCount, 3);
  EXPECT_EQ(f->bytes[0], 0xA1);
  EXPECT_NE(std::string(f->what()).find("in machine code at"), std::string::npos);
  EXPECT_EQ(m.cpu().sp, sp);
  EXPECT_EQ(m.CallDepth(), 0u);

  // An undefined opcode with no gate: #UD as the fault's vector.
  const Selector bad = Code({0x0F, 0xFF});
  const auto ud = FaultOf([&] { m.Call(FarPtr{0, bad.raw}); });
  ASSERT_TRUE(ud);
  EXPECT_EQ(ud->kind, FaultKind::Exception);
  EXPECT_EQ(ud->vector, 6);
}

// A segment register keeps what it loaded when its descriptor changes: code goes on
// reading through the old limit until it loads the register again.
TEST_F(ProcessorTest, ADescriptorChangedUnderALoadedRegister) {
  const Selector data = Data(0x100);
  // mov ds,ax / mov bx,[0x80] / mov bx,[0x80] / mov ds,ax / mov bx,[0x80] / hlt
  JumpTo(Code({0x8E, 0xD8, 0x8B, 0x1E, 0x80, 0x00, 0x8B, 0x1E, 0x80, 0x00, 0x8E, 0xD8, 0x8B,
               0x1E, 0x80, 0x00, 0xF4}));
  m.cpu().ax = data.raw;
  m.Execute();
  m.Execute();
  m.SetLimit(data, 0x0F);
  EXPECT_FALSE(FaultOf([&] { m.Execute(); }));  // through the hidden part
  m.Execute();                                  // loaded again
  const auto f = FaultOf([&] { m.Execute(); });
  ASSERT_TRUE(f);
  EXPECT_EQ(f->kind, FaultKind::BeyondLimit);
  EXPECT_EQ(f->instruction.offset, 12);
}

// The port bus: a device answers at the ports it claims, a port no device claims reads all
// ones; at privilege 3 with IOPL 0, IN is refused with #GP.
TEST_F(ProcessorTest, PortsReadFromTheirDeviceOrAllOnes) {
  std::vector<std::pair<uint16_t, uint8_t>> written;
  m.ClaimPorts(0x300, 2, PortDevice{[](uint16_t port) { return static_cast<uint8_t>(port); },
                                    [&](uint16_t port, uint8_t v) { written.emplace_back(port, v); }});
  // mov dx,0x300 / in ax,dx / mov bx,ax / mov dx,0x310 / in al,dx / mov dx,0x300 /
  // mov ax,0x1234 / out dx,ax / hlt
  JumpTo(Code({0xBA, 0x00, 0x03, 0xED, 0x89, 0xC3, 0xBA, 0x10, 0x03, 0xEC, 0xBA, 0x00, 0x03,
               0xB8, 0x34, 0x12, 0xEF, 0xF4}));
  m.RunUntilHalt(20);
  EXPECT_EQ(m.cpu().bx, 0x0100);
  EXPECT_EQ(m.cpu().ax, 0x1234);
  EXPECT_EQ(written, (std::vector<std::pair<uint16_t, uint8_t>>{{0x300, 0x34}, {0x301, 0x12}}));

  Context& program = m.CreateContext("program", 3);
  const ScopedContext in(m, program);
  const Selector cs = Code({0xEC, 0xCB}, 3, &program);  // in al,dx / retf
  const auto f = FaultOf([&] { m.Call(FarPtr{0, cs.raw}); });
  ASSERT_TRUE(f);
  EXPECT_EQ(f->vector, 13);
}

}  // namespace
}  // namespace quillor::platform
