// The simulated 80286 machine: physical memory, descriptor tables, selectors, the CPU
// registers that drivers use, privilege, far calls over a stack in simulated memory,
// contexts and interrupt points.
//
// Nothing here hands out a host pointer into simulated memory: every access goes through
// a far pointer or a segment register, is checked against the descriptor of its selector
// and counts as one step (one instruction).
//
// Each section of the class names the file that holds its code; what lies on the hot paths
// (the checked accesses, the runs, the steps, the stack words, the load of CS) is inline
// here, and the descriptors, their tables and access rights are declared in descriptors.h.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "machine/descriptors.h"
#include "machine/little_endian.h"
#include "machine/types.h"

// The checked accesses and the reads of a run are a handful of instructions each and lie on
// every hot path; they are always inlined, so that an optimiser's choice of clones and calls
// (GCC at -O3 makes an out-of-line clone of the parser's character read) never puts a call
// on every byte. Their slow paths are kept out of line.
#define QUILLOR_HOT_INLINE [[gnu::always_inline]] inline
#define QUILLOR_COLD [[gnu::noinline, gnu::cold]]

namespace quillor::platform {

class Machine;

// A host-side observer of the far calls a machine makes, for tools that trace what crosses
// between modules. It is told of each call as it is made (CS is still the caller's, `frame`
// is where the arguments lie, the last-pushed first), of each hand-over to another entry
// (`frame` the caller's frame, handed on), of each interrupt about to be delivered, and of
// the end of each call: its return with AX, or its unwinding by a fault. An observer must
// not use the machine's checked accesses, which are steps, nor fault: it looks at memory
// through the descriptors (DescriptorOf, PhysRead).
class CallObserver {
 public:
  virtual ~CallObserver() = default;
  virtual void Entered(Machine& m, FarPtr target, FarPtr frame) = 0;
  virtual void HandedOver(Machine& m, FarPtr target, FarPtr frame) = 0;
  virtual void Interrupting(Machine& m) = 0;
  virtual void Returned(Machine& m, uint16_t result) = 0;
  virtual void Unwound(Machine& m) = 0;
};

// A host-side observer of the data accesses that code makes through far pointers, for tools
// that watch what memory code touches (the bench's watch of the memory lent to a module):
// told of each checked read and write (Read8 to Write32, the indivisible steps, each string
// move once, as a whole) once its check admitted it and before its bytes move, with the far
// pointer, the physical address of its first byte and its width; CS is the accessing
// code's. The stack's own words (pushes, pops, a frame's arguments) are not told, nor the
// reads of a ReadRun. An observer must not use the checked accesses, which are steps, nor
// fault.
class AccessObserver {
 public:
  virtual ~AccessObserver() = default;
  virtual void Accessed(const Machine& m, FarPtr p, uint32_t physical, uint32_t width,
                        AccessKind access) = 0;
};

// The code of a routine bound to an entry offset of a code segment. It finds its arguments
// on the simulated stack (Machine::Arg) and leaves by Machine::Return or Machine::HandOver.
using Routine = std::function<void(Machine&)>;

constexpr uint32_t kPhysSize = 4u * 1024 * 1024;  // 4 MiB, addressable with 24 bits
constexpr uint32_t kFirstMegabyte = 0x100000;

// A segment register: the selector that code sees, and the hidden part the CPU loaded with
// it from the descriptor. The hidden part stays as loaded until the register is loaded
// again, even when the descriptor changes meanwhile. Only the machine loads a segment
// register (Machine::LoadDs, far calls, PopSegment, ...); code reads the selector.
class SegmentRegister {
 public:
  SegmentRegister() = default;
  SegmentRegister(const SegmentRegister&) = default;
  SegmentRegister& operator=(const SegmentRegister&) = delete;
  // The visible part: the selector.
  operator uint16_t() const { return selector_; }  // NOLINT: a register reads as its value
  [[nodiscard]] uint16_t selector() const { return selector_; }
  [[nodiscard]] const AccessRights& hidden() const { return hidden_; }

 private:
  friend class Machine;
  friend class Processor;
  uint16_t selector_ = 0;
  bool stale_ = false;  // the descriptor changed after the load
  AccessRights hidden_{};

 public:
  bool operator==(const SegmentRegister&) const = default;
};

// A context: the kernel, a loaded driver or a program, as one process with one thread.
// Each has its own local descriptor table, numbered from 1 on its own: the same local
// selector names a segment of whichever process is current. It has its own stack at its
// privilege, and, for a program, a privilege-0 stack that calls through gates and
// interrupts switch to. What its registers held when another context was switched to is
// kept here (as a task state segment keeps it).
struct Context {
  uint16_t id = 0;
  std::string name;
  uint8_t privilege = 0;  // 0 for the kernel and drivers, 3 for programs
  DescriptorTable ldt;
  uint16_t ss = 0;
  uint16_t sp = 0;
  uint32_t stackPhys = 0;
  uint16_t innerSs = 0;  // the privilege-0 stack of a program (0 for privilege 0)
  uint16_t innerSp = 0;  // the top of it
  // Host code that stands for the process's own code runs with CS holding the null
  // selector at the process's privilege.
  uint16_t cs = 0;
  uint16_t ip = 0;
  uint16_t ds = 0;
  uint16_t es = 0;
};

// The bits of FLAGS.
constexpr uint16_t kFlagCarry = 0x0001;
constexpr uint16_t kFlagAlwaysSet = 0x0002;  // bit 1 of FLAGS, which reads 1
constexpr uint16_t kFlagParity = 0x0004;
constexpr uint16_t kFlagAuxiliary = 0x0010;
constexpr uint16_t kFlagZero = 0x0040;
constexpr uint16_t kFlagSign = 0x0080;
constexpr uint16_t kFlagTrap = 0x0100;
constexpr uint16_t kFlagInterrupt = 0x0200;
constexpr uint16_t kFlagDirection = 0x0400;
constexpr uint16_t kFlagOverflow = 0x0800;
constexpr uint16_t kFlagIopl = 0x3000;  // the I/O privilege level, two bits
constexpr uint16_t kFlagNestedTask = 0x4000;
// The bits of FLAGS that hold something: bits 3, 5 and 15 always read 0, bit 1 always 1.
constexpr uint16_t kFlagsDefined = 0x7FD5;

// The CPU registers: the general registers, the segment registers, SP, IP and FLAGS. The
// carry and the interrupt flag, which the driver and the platform test and set as host
// code, are bools of their own; `flags` holds the rest of FLAGS (parity, auxiliary, zero,
// sign, trap, direction, overflow, IOPL and nested task) at their places in the word, its
// carry and interrupt bits always clear. Flags() is the whole word as PUSHF pushes it.
struct Cpu {
  uint16_t ax = 0, bx = 0, cx = 0, dx = 0, si = 0, di = 0, bp = 0;
  SegmentRegister es, cs, ss, ds;
  uint16_t sp = 0, ip = 0;
  bool carry = false;
  bool interruptFlag = true;
  uint16_t flags = 0;

  [[nodiscard]] uint8_t Dl() const { return static_cast<uint8_t>(dx & 0xFF); }
  [[nodiscard]] uint8_t Dh() const { return static_cast<uint8_t>(dx >> 8); }
  void SetDl(uint8_t v) { dx = static_cast<uint16_t>((dx & 0xFF00) | v); }
  void SetDh(uint8_t v) { dx = static_cast<uint16_t>((dx & 0x00FF) | (v << 8)); }
  // The whole FLAGS word, bit 1 set.
  [[nodiscard]] uint16_t Flags() const {
    return static_cast<uint16_t>(flags | (carry ? kFlagCarry : 0) |
                                 (interruptFlag ? kFlagInterrupt : 0) | kFlagAlwaysSet);
  }
  // Puts a FLAGS word into the register as it stands (the bits that hold nothing dropped);
  // not an instruction: POPF and IRET apply the rules of the mode and privilege first.
  void SetFlags(uint16_t word) {
    carry = (word & kFlagCarry) != 0;
    interruptFlag = (word & kFlagInterrupt) != 0;
    flags = static_cast<uint16_t>(word & kFlagsDefined & ~(kFlagCarry | kFlagInterrupt));
  }
  bool operator==(const Cpu&) const = default;
};

// The machine status word's bits (LMSW, SMSW): protection enabled, monitor and emulate the
// coprocessor, task switched. The 80286 reads the other twelve bits as ones.
constexpr uint16_t kMswProtected = 0x0001;
constexpr uint16_t kMswMonitor = 0x0002;
constexpr uint16_t kMswEmulate = 0x0004;
constexpr uint16_t kMswTaskSwitched = 0x0008;

// A descriptor-table register (GDTR, IDTR): the physical base of the table (24 bits) and the
// offset of its last byte.
struct TableRegister {
  uint32_t base = 0;
  uint16_t limit = 0;
  bool operator==(const TableRegister&) const = default;
};

// The processor's own registers beyond those code uses in every routine: the machine status
// word, the tables' registers, the selectors of the local table and the task, and whether
// the processor halted. The machine starts protected, with its global table in GDTR and an
// interrupt table of no entries: no fault or interrupt goes through a gate until a table
// is loaded with LIDT.
struct ProcessorRegisters {
  uint16_t msw = kMswProtected;
  TableRegister gdtr{kGdtBase, static_cast<uint16_t>(uint32_t{kGdtEntries} * 8 - 1)};
  TableRegister idtr{0, 0};
  uint16_t ldtr = 0;
  uint16_t tr = 0;
  bool halted = false;
  bool operator==(const ProcessorRegisters&) const = default;
};

// A device on the port bus: it answers IN and takes OUT at the ports it claims, a byte at a
// time (a word goes to a port and the one after it). A port no device claims reads all ones
// and drops what is written.
struct PortDevice {
  std::function<uint8_t(uint16_t port)> in;
  std::function<void(uint16_t port, uint8_t value)> out;
};

// The segment registers in the order an instruction numbers them.
enum class SegmentIndex : uint8_t { Es = 0, Cs = 1, Ss = 2, Ds = 3 };

// The segment registers that PushSegment and PopSegment take.
enum class SegmentName : uint8_t { Es, Ds };

// A 32-bit argument of a far call (pushed high word first, so it lies low word first).
struct DWord {
  uint32_t value;
};

// The fill of memory that AllocPhys hands out when no seed is set.
constexpr uint32_t kDefaultFillSeed = 0x51A7F00Du;

class Machine {
 public:
  // fillSeed: the seed of the pattern that AllocPhys leaves in the blocks it gives.
  explicit Machine(uint32_t fillSeed = kDefaultFillSeed);
  ~Machine();
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  // ---- physical memory (memory.cpp) -------------------------------------------------
  // Gives a block of `size` bytes above the first megabyte, or below it; nullopt when no
  // block is free (also for a size larger than the whole region). The block holds what
  // the platform leaves there, never zeros: bytes of a pattern that depends on the fill
  // seed and the address, none of them 0.
  [[nodiscard]] std::optional<uint32_t> AllocPhys(uint32_t size, bool belowFirstMegabyte);
  // The seed of the fill pattern, the same for every block of a run until a test sets
  // another.
  void SetFillSeed(uint32_t seed) { s_.fillSeed = seed; }
  [[nodiscard]] uint32_t FillSeed() const { return s_.fillSeed; }
  // Frees a block given by AllocPhys. False for an address that was never given (or is
  // already free). Every selector that maps any byte of the block becomes invalid.
  bool FreePhys(uint32_t address);
  [[nodiscard]] bool IsAllocated(uint32_t address) const;
  [[nodiscard]] std::optional<uint32_t> BlockSize(uint32_t address) const;
  // Physical access for the platform itself (loader, kernel services); not checked
  // against descriptors and not a step.
  void PhysRead(uint32_t address, void* dst, uint32_t size) const;
  void PhysWrite(uint32_t address, const void* src, uint32_t size);

  // ---- selectors (descriptors.cpp) --------------------------------------------------
  // A descriptor must lie inside physical memory (base + limit below kPhysSize); one that
  // does not is refused with std::invalid_argument.
  Selector AllocGdt(uint32_t base, uint16_t limit, SegmentType type, uint8_t dpl = 0);
  Selector AllocLdt(Context& ctx, uint32_t base, uint16_t limit, SegmentType type,
                    uint8_t dpl = 3);
  // A call gate in the global table to an entry of a privilege-0 or equal code segment:
  // code may call through it when max(CPL, RPL) <= dpl; a call from an outer privilege
  // switches to the context's inner stack and copies `words` argument words there.
  Selector AllocGate(FarPtr target, uint8_t words, uint8_t dpl);
  // Temporary addressing, as PhysToVirt gives it: a global selector that lives until
  // EndTemporaries. Ending frees only selectors that still hold the descriptor they were
  // made with, so one already ended otherwise (FreePhys, FreeSelector) and since given to
  // someone else is left alone. Returns how many were freed.
  Selector AllocTemporary(uint32_t base, uint16_t limit, SegmentType type);
  std::size_t EndTemporaries();
  // Marks the descriptor not present. A selector of a local table is freed in the table
  // of `ctx`, or of the current context when none is given.
  void FreeSelector(Selector sel, Context* ctx = nullptr);
  void SetLimit(Selector sel, uint16_t limit, Context* ctx = nullptr);
  // The decoded descriptor, or nullopt when the selector resolves to nothing in the
  // tables of `ctx` (the current context when none is given).
  [[nodiscard]] std::optional<Descriptor> DescriptorOf(Selector sel,
                                                       const Context* ctx = nullptr) const;
  // True when `ctx` may access `size` bytes at `ptr` (write access too when asked): the
  // selector is valid in ctx's tables, the limit covers every byte, the segment is
  // readable (and writable), and its privilege admits the context.
  [[nodiscard]] bool CanAccess(const Context& ctx, FarPtr ptr, uint32_t size,
                               bool write) const;
  // Reads the terminated string at p as `ctx` may read it, byte by byte, into out (without
  // the terminator). Unreadable when some byte up to the terminator is not readable for ctx
  // or the string runs off the end of its segment; Unterminated when no terminator comes
  // within `max` bytes.
  enum class StringRead : uint8_t { Ok, Unreadable, Unterminated };
  StringRead ReadCallerString(const Context& ctx, FarPtr p, uint32_t max, std::string* out);

  // The 80286's own tests of a selector, as running code makes them: they look at the
  // descriptor the selector names in the current tables, at the current privilege (CPL, the
  // RPL of CS), set a flag and never fault; each is one step. As on the CPU, neither tests the
  // present bit; a descriptor the platform has ended is all zeros, which is no segment.
  // VERR: true for a code or data segment that can be read, whose DPL admits max(CPL, RPL)
  // (conforming code whatever its DPL).
  [[nodiscard]] bool Verr(uint16_t sel);
  // LSL: the limit of a code or data segment whose DPL admits max(CPL, RPL) (conforming code
  // whatever its DPL); nullopt where the instruction leaves the zero flag clear.
  [[nodiscard]] std::optional<uint16_t> Lsl(uint16_t sel);

  // ---- contexts (contexts.cpp) ------------------------------------------------------
  Context& CreateContext(const std::string& name, uint8_t privilege,
                         uint16_t stackSize = 0x2000);
  [[nodiscard]] Context& CurrentContext() { return *current_; }
  [[nodiscard]] Context& KernelContext() { return *contexts_.front(); }
  [[nodiscard]] const std::vector<std::unique_ptr<Context>>& Contexts() const {
    return contexts_;
  }
  // Makes ctx current, as a task switch does: the registers of the previous context are
  // kept in it, ctx's local table becomes current and its registers are loaded (a segment
  // register whose selector names nothing any more is loaded null). Returns the previous
  // context.
  Context& SwitchTo(Context& ctx);

  // ---- the CPU (registers.cpp) ------------------------------------------------------
  [[nodiscard]] Cpu& cpu() { return s_.cpu; }
  // The current privilege: the RPL of CS.
  [[nodiscard]] uint8_t Cpl() const { return s_.cpl; }
  // CLI, STI, PUSHF (into a register) and POPF: one instruction each. STI, and a POPF that
  // sets the interrupt flag, let one more instruction run before an interrupt arrives.
  void Cli();
  void Sti();
  [[nodiscard]] uint16_t SaveFlags();
  void RestoreFlags(uint16_t flags);

  // ---- segment registers (registers.cpp) --------------------------------------------
  // MOV DS and MOV ES: one instruction each. The null selector may be loaded (any access
  // through it faults); any other must name a present data segment or readable code
  // segment with max(CPL, RPL) <= DPL, or the load faults (access Load).
  void LoadDs(uint16_t selector);
  void LoadEs(uint16_t selector);
  // PUSH DS / PUSH ES, POP DS / POP ES: one instruction each, through the stack (a pop is a
  // load, checked as one).
  void PushSegment(SegmentName r);
  void PopSegment(SegmentName r);

  // ---- checked access through far pointers; each call is one step (access.cpp) ------
  // An access through a far pointer is a load of its selector and the access: the
  // selector must be valid, the privilege rule hold and every byte lie inside the limit.
  // An access through the selector that DS, ES, SS or CS holds goes through that
  // register's hidden part, as the descriptor was when the register was loaded.
  [[nodiscard]] uint8_t Read8(FarPtr p);
  [[nodiscard]] uint16_t Read16(FarPtr p);
  [[nodiscard]] uint32_t Read32(FarPtr p);
  [[nodiscard]] FarPtr ReadFar(FarPtr p) { return FarPtr::FromRaw(Read32(p)); }
  void Write8(FarPtr p, uint8_t v);
  void Write16(FarPtr p, uint16_t v);
  void Write32(FarPtr p, uint32_t v);
  void WriteFar(FarPtr p, FarPtr v) { Write32(p, v.Raw()); }
  // String moves (REP MOVSB, REP STOSB): one step for each byte, so an interrupt arrives
  // between any two bytes; at least one step. A move whose range the descriptors refuse
  // faults before its first byte and moves nothing; after an interrupt between bytes the
  // rest is checked again, since the handler may have changed a descriptor. CopyBlock
  // moves forward, byte after byte, as with the direction flag clear.
  void ReadBlock(FarPtr p, void* dst, uint16_t size);
  void WriteBlock(FarPtr p, const void* src, uint16_t size);
  void CopyBlock(FarPtr dst, FarPtr src, uint16_t size);
  void FillBlock(FarPtr dst, uint8_t value, uint16_t size);

  // Indivisible steps: no interrupt arrives inside one of them.
  uint8_t Exchange8(FarPtr p, uint8_t v);
  uint16_t Exchange16(FarPtr p, uint16_t v);
  uint16_t Increment16(FarPtr p);  // returns the new value
  uint16_t Decrement16(FarPtr p);

  // ---- the machine kept and put back (kept.cpp) ------------------------------------
  // A copy of everything the machine holds, taken once, that Restore puts back in place:
  // physical memory, the blocks given out, the descriptor tables with their caches and
  // rights, the contexts (those made after the keep go again), the registers and the
  // privilege, the frames of calls under way, the entries bound to code, the temporaries,
  // the interrupt armed and the call observer. The machine tracks from the keep on which
  // pages of memory may have been written (every checked write, string move, stack store,
  // physical write and block given out marks its pages) and which table entries were
  // rewritten, so that a restore copies back only those: a restore costs what was changed,
  // not 4 MiB. Kept holds no pointer into another machine: it restores only the machine
  // it was taken from, which must not have gone meanwhile.
  struct Kept;
  [[nodiscard]] std::shared_ptr<const Kept> Keep();
  // Puts the machine back as it was at the keep, and starts tracking afresh from there.
  // Builds without NDEBUG compare the whole memory and the tables with the kept copy
  // afterwards and throw std::logic_error at the first byte a restore missed.
  void Restore(const Kept& kept);
  // The first physical address whose byte differs from the kept copy (or, past the
  // memory, the first descriptor table that differs, and past the tables the scalars: the
  // registers, the privilege, the counts and the interrupt), none when all agree.
  [[nodiscard]] std::optional<uint32_t> FirstDifference(const Kept& kept) const;

  // ---- the stack (calls.cpp) --------------------------------------------------------
  // Every stack access goes through SS's hidden part; one that leaves the stack segment
  // (SP wrapped below 0, or above the limit) raises StackFault naming SS and the offset.
  void Push16(uint16_t v);
  uint16_t Pop16();
  void PushArg(uint16_t v) { Push16(v); }
  void PushArg(FarPtr p) {  // selector first, so the pointer lies offset first
    Push16(p.selector);
    Push16(p.offset);
  }
  void PushArg(DWord d) {
    Push16(static_cast<uint16_t>(d.value >> 16));
    Push16(static_cast<uint16_t>(d.value & 0xFFFF));
  }
  void PushFar(FarPtr p) { PushArg(p); }
  FarPtr PopFar() {
    const uint16_t offset = Pop16();
    return FarPtr{offset, Pop16()};
  }
  // PUSHA and POPA: AX, CX, DX, BX, SP, BP, SI, DI in one instruction (POPA skips SP).
  void PushAll();
  void PopAll();
  [[nodiscard]] FarPtr StackTop() const { return FarPtr{s_.cpu.sp, s_.cpu.ss}; }

  // ---- code segments and far calls (calls.cpp) --------------------------------------
  // Binds routines to entry offsets of a code segment. A routine may bind further entries
  // while it runs: bound routines never move.
  void BindEntries(Selector cs, std::vector<std::pair<uint16_t, Routine>> entries);
  [[nodiscard]] bool IsEntry(FarPtr target) const;
  // JMP FAR to host code: the code that follows runs as the code at target (CS loaded as a
  // far jump loads it: non-conforming code at the current privilege only).
  void JumpFar(FarPtr target);
  // True when an instruction at `offset` of code segment `cs` can be fetched: the selector
  // names a present code segment in the current tables and the offset lies inside its limit.
  [[nodiscard]] bool CanFetch(uint16_t cs, uint16_t offset) const {
    const AccessRights& d = RightsEntry(cs);
    return (d.code & kRightExecute) != 0 && offset <= d.limit;
  }
  // Fetches the instruction at `offset` of the current code segment, through CS's hidden
  // part: faults when CS holds no code segment or the offset lies beyond its limit, so
  // code behind a segment's limit (given back after initialization) cannot run.
  void Fetch(uint16_t offset) {
    const AccessRights& d = s_.cpu.cs.hidden_;
    if ((d.code & kRightExecute) == 0 || offset > d.limit) [[unlikely]]
      FetchRefused(offset);
  }

  // CALL FAR, one instruction: calls target with arguments already pushed; spBeforeArgs
  // is SP before the caller pushed them. The target is an entry of non-conforming code at
  // the current privilege (DPL = CPL, RPL <= CPL), or a call gate that admits the caller
  // (max(CPL, RPL) <= gate DPL) to code at a privilege no lower; a call to an inner
  // privilege switches to the context's inner stack and copies the gate's argument words.
  // Pushes the return address (CS, then IP), runs the routine and checks that it returned
  // once, to the pushed address, with SP back at spBeforeArgs.
  uint16_t CallFar(FarPtr target, uint16_t spBeforeArgs);

  // Pushes args in the order given (first listed, first pushed) and calls target.
  template <typename... A>
  uint16_t Call(FarPtr target, A... args) {
    const uint16_t sp0 = s_.cpu.sp;
    (PushArg(args), ...);
    return CallFar(target, sp0);
  }

  // In a routine, on entry: the address of the argument frame (the last-pushed argument
  // lies at offset 0 of it, behind the 4-byte return address). A routine that pushes
  // takes it first, as code takes BP.
  [[nodiscard]] FarPtr Args() const { return FarPtr{static_cast<uint16_t>(s_.cpu.sp + 4), s_.cpu.ss}; }
  // Stack reads and writes of the frame ([BP+n]): one step each.
  [[nodiscard]] uint16_t Arg16(uint16_t at);
  [[nodiscard]] FarPtr ArgFar(uint16_t at);
  void SetArg16(uint16_t at, uint16_t v);

  // RETF n, one instruction: leave with AX = result, removing argBytes of arguments; to
  // an outer privilege it returns to the caller's stack, and DS and ES are loaded null
  // when they hold a segment the outer privilege may not use.
  void Return(uint16_t result, uint16_t argBytes);
  // JMP FAR, one instruction: continue in another entry with the caller's argument frame;
  // that entry removes the arguments and returns straight to the caller. The routine that
  // hands over must not return itself.
  void HandOver(FarPtr target);

  [[nodiscard]] std::size_t CallDepth() const { return frames_.size(); }

  // The observer of far calls, or none (null). Unset, a far call costs one test more.
  void SetCallObserver(CallObserver* observer) { s_.observer = observer; }
  [[nodiscard]] CallObserver* GetCallObserver() const { return s_.observer; }
  // The observer of data accesses, or none (null); a keep and a restore leave it as it is.
  // While one is set no selector's rights are kept as recent, HoldRange holds no range and
  // string moves go byte by byte, so every access takes a path that tells it; unset, the
  // fast paths are as they were, and an access through the rights table pays one test of a
  // pointer.
  void SetAccessObserver(AccessObserver* observer) {
    accessObserver_ = observer;
    ForgetRecentRights();
  }
  [[nodiscard]] AccessObserver* GetAccessObserver() const { return accessObserver_; }

  // ---- the processor (processor.cpp, instructions.cpp) -------------------------------
  // Runs the instruction at CS:IP as the 80286 runs it: one step, and one more for each
  // further iteration of a repeated string instruction (an interrupt point between two
  // iterations finds IP at the instruction, which resumes). Its memory accesses take no
  // steps of their own and are checked as the checked accesses are. A processor exception
  // goes through the interrupt table in real mode, and in protected mode through the gate
  // of the interrupt table for its vector; where there is none, it stays the
  // ProtectionFault that unwinds to whoever catches it, naming the instruction. A far call
  // or jump to an offset where a routine is bound runs the routine; code runs only in
  // segments that hold machine code (MarkMachineCode), and a fetch anywhere else faults
  // (NoEntry).
  void Execute();
  // Runs instructions until the processor halts (HLT) or `limit` of them ran; returns how
  // many ran. A halted processor resumes at CS:IP when it runs again.
  uint64_t RunUntilHalt(uint64_t limit);
  [[nodiscard]] bool Halted() const { return s_.processor.halted; }
  [[nodiscard]] const ProcessorRegisters& Registers() const { return s_.processor; }
  // Marks a code segment as holding machine code: a far call or jump to one of its
  // offsets where no routine is bound runs the instructions there. A host far call
  // (CallFar) runs them until the RETF that pops the return address it pushed.
  void MarkMachineCode(Selector cs, Context* ctx = nullptr);
  // Real mode, as after a reset: protection off, every segment register's base its value
  // times 16 and its limit 0xFFFF, the interrupt table at 0 (addresses of 24 bits, with no
  // wrap at 1 MiB). Only machine code runs in real mode; the host's accesses through far
  // pointers name selectors and belong to protected mode.
  void EnterRealMode();
  [[nodiscard]] bool RealMode() const { return (s_.processor.msw & kMswProtected) == 0; }
  // MOV of a segment register in real mode (CS too, as a far jump loads it); no step.
  void LoadSegmentReal(SegmentIndex r, uint16_t value);
  // The whole FLAGS word put into the register as a test or tool sets up a processor (not
  // an instruction; in real mode IOPL and NT stay clear).
  void SetFlagsWord(uint16_t flags);
  // The port bus: a device claims `count` ports from `first`; a later claim goes before an
  // earlier one where they overlap. PortIn and PortOut are the bus cycles of IN and OUT
  // (no step, no privilege check): a port no device claims reads 0xFF.
  void ClaimPorts(uint16_t first, uint32_t count, PortDevice device);
  [[nodiscard]] uint8_t PortIn(uint16_t port) const;
  void PortOut(uint16_t port, uint8_t value);

  // ---- interrupt points (interrupts.cpp) --------------------------------------------
  [[nodiscard]] uint64_t Steps() const { return s_.armedAt - s_.untilArmed; }
  // Delivers an interrupt before step number `step` when the interrupt flag is set then;
  // while it is clear the interrupt stays pending and arrives one instruction after Sti
  // (or a RestoreFlags that sets the flag). Delivery is what the CPU and the platform's
  // interrupt manager do: FLAGS, CS and IP pushed (on the context's inner stack, with SS
  // and SP first, when the interrupted code ran at an outer privilege), the flag cleared;
  // PUSHA, PUSH ES, PUSH DS; a far call of handler at privilege 0; POP DS, POP ES, POPA,
  // IRET: eight instructions besides the handler's.
  void ArmInterrupt(uint64_t step, FarPtr handler);
  void DisarmInterrupt();
  // No step beyond step number `last` is taken: the one after it throws StepBoundReached (and
  // so does every step after, until the bound is moved). kNoStepBound: no bound. A bound costs
  // the steps nothing: it is one more interrupt point.
  static constexpr uint64_t kNoStepBound = uint64_t{1} << 61;
  void BoundSteps(uint64_t last);
  [[nodiscard]] bool InterruptPending() const { return s_.pending; }
  [[nodiscard]] uint32_t InterruptsDelivered() const { return s_.delivered; }

  // ---- runs of accesses (inline; their slow paths in access.cpp) --------------------
  // A short run of single accesses within one range, held (Held, record.h): the host bytes
  // of [p, p + size) when `steps` accesses in it may be made now without a step and a check
  // each, that is when none of the next `steps` steps is an interrupt point and the whole
  // range may be read (and written, when `write`) as the fast path sees it (Within); else
  // null, and the run's accesses go one by one. A segment that may be written may be read at
  // the same privilege, so a writing run needs only the write check. Takes no step: the run
  // takes its steps together when it ends (TakeHeldSteps, at most `steps`), and nothing
  // else may take one while it is held.
  [[nodiscard]] QUILLOR_HOT_INLINE uint8_t* HoldRange(FarPtr p, uint16_t size, uint32_t steps,
                                                      bool write) {
    if (s_.untilArmed <= steps || accessObserver_ != nullptr) return nullptr;
    const uint32_t at = Within(p, size, write ? AccessKind::Write : AccessKind::Read);
    return at == kOutside ? nullptr : &mem_[at];
  }
  QUILLOR_HOT_INLINE void TakeHeldSteps(uint32_t steps) { s_.untilArmed -= steps; }

  // A run of byte reads through one selector, as a string instruction in a loop makes them
  // (LODSB): the rights of the selector's descriptor are taken when the run opens, and every
  // read is still one step and still checked against them; a refused read faults as any
  // read does, and an armed interrupt still arrives before exactly its step (the rights are
  // taken again after it, since the handler may have changed the descriptor). While a run
  // is open nothing else may use the machine; closing it, or its end, hands the steps back.
  // A fault that unwinds the run (a refused read, or one raised by an interrupt handler)
  // leaves the machine's count of steps as it was at the fault.
  class ReadRun {
   public:
    ReadRun(Machine& m, uint16_t selector) : m_(m), selector_(selector), left_(m.s_.untilArmed) {
      TakeRights();
    }
    ~ReadRun() { Close(); }
    ReadRun(const ReadRun&) = delete;
    ReadRun& operator=(const ReadRun&) = delete;

    [[nodiscard]] QUILLOR_HOT_INLINE uint8_t Read8(uint16_t offset) {
      if (--left_ == 0) [[unlikely]]
        Interrupt();
      if (offset >= readable_) [[unlikely]]
        Refused(offset);
      return segment_[offset];
    }
    void Close() {
      if (open_ && left_ != 0) m_.s_.untilArmed = left_;
      open_ = false;
    }

    // A stretch of the run, for a loop that keeps its count in a register: the number of
    // reads from `offset` on that lie before the next interrupt point and inside what may be
    // read, so that none of them can be refused or interrupted. The loop reads them from
    // Bytes() and then hands over how many it made with Took; each is still one step. The
    // read at an interrupt point or a refusal goes through Read8.
    [[nodiscard]] QUILLOR_HOT_INLINE uint32_t Clear(uint16_t offset) const {
      const uint32_t room = offset < readable_ ? readable_ - offset : 0;
      return left_ - 1 < room ? static_cast<uint32_t>(left_ - 1) : room;
    }
    [[nodiscard]] const uint8_t* Bytes() const { return segment_; }
    QUILLOR_HOT_INLINE void Took(uint32_t reads) { left_ -= reads; }

   private:
    // The segment's bytes as the run sees them: readable_ is the number of offsets that
    // may be read (0 when the descriptor grants no reading), segment_ its first byte.
    struct Rights {
      uint32_t readable;
      const uint8_t* segment;
    };
    QUILLOR_HOT_INLINE static Rights RightsOf(const Machine& m, uint16_t selector) {
      const AccessRights& r = m.RightsEntry(selector);
      if ((r.rights & m.s_.need[0][selector & 3]) != 0) [[likely]]
        return Rights{uint32_t{r.limit} + 1, m.mem_.data() + r.base};
      const RunRights slow = m.RunRightsOf(selector);
      return Rights{slow.readable, slow.segment};
    }
    void TakeRights() {
      const Rights r = RightsOf(m_, selector_);
      readable_ = r.readable;
      segment_ = r.segment;
    }
    // The count goes back to the machine before the interrupt point. A fault out of the
    // handler leaves left_ at 0, and then Close leaves the machine's count alone. The
    // delivery is out of line and takes nothing of the run by reference, so that a loop of
    // reads keeps the run's words in registers.
    struct Resumed {
      uint64_t left;
      Rights rights;
    };
    QUILLOR_COLD static Resumed Deliver(Machine& m, uint16_t selector) {
      m.s_.untilArmed = 1;
      m.Step();
      return Resumed{m.s_.untilArmed, RightsOf(m, selector)};
    }
    void Interrupt() {
      left_ = 0;
      const Resumed r = Deliver(m_, selector_);
      left_ = r.left;
      readable_ = r.rights.readable;
      segment_ = r.rights.segment;
    }
    [[noreturn]] void Refused(uint16_t offset) {
      open_ = false;
      Refuse(m_, FarPtr{offset, selector_}, left_);
    }
    // A refused read closes the run (its count back to the machine) and faults.
    [[noreturn]] QUILLOR_COLD static void Refuse(Machine& m, FarPtr at, uint64_t left) {
      if (left != 0) m.s_.untilArmed = left;
      m.Refuse(at, 1, AccessKind::Read);
    }

    Machine& m_;
    uint16_t selector_;
    uint64_t left_;
    uint32_t readable_ = 0;
    const uint8_t* segment_ = nullptr;
    bool open_ = true;
  };

 private:
  friend class ScopedSegments;
  friend class Processor;

  // Steps and interrupt points (interrupts.cpp; the flags in registers.cpp).
  QUILLOR_HOT_INLINE void Step() {
    // One decrement a step: the count of steps is the armed step less what remains.
    if (--s_.untilArmed == 0) [[unlikely]]
      ReachInterruptPoint();
  }
  void ReachInterruptPoint();
  void Deliver();
  // Puts the next interrupt point `steps` steps ahead, or at the step bound when that comes
  // first; the count of steps stays as it is.
  void ArmIn(uint64_t steps) {
    const uint64_t now = Steps();
    s_.wantedAt = now + steps;
    const uint64_t at = std::min(s_.wantedAt, std::max(s_.boundAt, now + 1));
    s_.armedAt = at;
    s_.untilArmed = at - now;
  }
  // Arms delivery of the pending interrupt before the next step (the one after it when
  // that step is inhibited).
  void ArmPending();
  void EnableInterrupts();
  // POPF's change of FLAGS as host code makes it (every bit taken; the interrupt flag set
  // as STI sets it).
  void PutFlags(uint16_t flags);
  // The FLAGS word as PUSHF and an interrupt push it.
  [[nodiscard]] uint16_t FlagsWord() const {
    return s_.cpu.Flags();
  }

  // Descriptors and selectors (descriptors.cpp).
  [[nodiscard]] const DescriptorTable& TableFor(uint16_t sel) const {
    return (sel & 4) ? current_->ldt : gdt_;
  }
  DescriptorTable& TableOf(Selector sel, Context* ctx);
  // The present descriptor a selector names in the tables of ctx (the current context
  // when none is given), or null: for the null selector, an index beyond its table and a
  // descriptor not present.
  const Descriptor* Lookup(Selector sel, const Context* ctx) const {
    if (sel.IsNull()) return nullptr;
    const DescriptorTable& t = sel.IsLocal() ? (ctx ? ctx->ldt : current_->ldt) : gdt_;
    if (sel.Index() >= t.cache.size() || !t.cache[sel.Index()].present) return nullptr;
    return &t.cache[sel.Index()];
  }
  // The present descriptor a selector names in the current tables, or null.
  const Descriptor* Named(uint16_t sel) const { return Lookup(Selector{sel}, nullptr); }
  // The descriptor a selector names in the current tables, present or not, when it passes
  // the privilege test of VERR and LSL; null for the null selector, an index beyond its table
  // and a descriptor that is no code or data segment.
  const Descriptor* Visible(uint16_t sel) const;
  // Whether the table is one of the current tables: the global table, or the local table of
  // the current context (which the segment registers and the rights table see).
  [[nodiscard]] bool IsCurrent(const DescriptorTable& table) const {
    return &table == &gdt_ || (current_ != nullptr && &table == &current_->ldt);
  }
  // Whether a segment register holds a selector, not the null one, of `index` in the
  // global or the local table.
  [[nodiscard]] static bool Holds(const SegmentRegister& r, bool local, uint16_t index) {
    return (r.selector_ & 0xFFFC) != 0 && ((r.selector_ & 4) != 0) == local &&
           (r.selector_ >> 3) == index;
  }
  void WriteDescriptor(DescriptorTable& table, uint16_t index, const Descriptor& d);
  // The cache, the rights and the registers brought in line with a descriptor written to
  // the table's memory.
  void Installed(DescriptorTable& table, uint16_t index, const Descriptor& d);
  // Puts the rights entry of the selector's index back in line with its descriptor and
  // the registers that hold it.
  void Resync(uint16_t sel);
  void Resync(DescriptorTable& table, bool local, uint16_t index);
  [[nodiscard]] const SegmentRegister* StaleHolder(uint16_t sel) const;
  // The rights entry of a selector's index in the current tables.
  [[nodiscard]] QUILLOR_HOT_INLINE const AccessRights& RightsEntry(uint16_t sel) const {
    return rights_[(sel >> 2) & 1][sel >> 3];
  }
  // The lowest free index of a table from 1 on: every process numbers its local segments
  // from 1, and index 0 of the global table is the null selector's.
  uint16_t FreeIndex(const DescriptorTable& table) const;
  Selector Install(DescriptorTable& table, uint16_t index, const Descriptor& d, bool local);

  // Checked access (access.cpp; the fast paths below the class).
  [[noreturn]] void Fault(FarPtr p, uint16_t width, AccessKind access, FaultKind kind) const;
  [[noreturn]] void FetchRefused(uint16_t offset) const;
  // The rules of a data access through sel (a read, a write, or a load into DS or ES) in the
  // CPU's order, but for the limit: true when they admit it, else refused(kind) with the rule
  // that refuses it, and false (refused may fault instead). sel is not the null selector; d
  // is what it names (Named).
  template <typename Refused>
  bool AdmitsData(uint16_t sel, const Descriptor* d, AccessKind access, Refused refused) const {
    if (!d) return refused(FaultKind::InvalidSelector), false;
    if (d->gate || (d->access & access::kSegment) == 0) return refused(FaultKind::NotSegment), false;
    if (access == AccessKind::Write) {
      if (d->code) return refused(FaultKind::WriteToCode), false;
      if (!d->writable) return refused(FaultKind::ReadOnly), false;
    } else if (d->code && !d->readable) {
      return refused(FaultKind::ExecuteOnly), false;
    }
    if (std::max<uint8_t>(s_.cpl, sel & 3) > d->dpl) return refused(FaultKind::DataPrivilege), false;
    return true;
  }
  // An access that the rights table refuses: through a segment register whose descriptor
  // changed after its load it goes through that register's hidden part; otherwise it is
  // checked against the descriptor in the CPU's order. Returns the physical address when
  // allowed, else raises the fault.
  // Out of line, so that the check through the table stays small.
  [[gnu::noinline]] uint32_t Resolve(FarPtr p, uint32_t width, AccessKind access) const;
  [[noreturn]] void Refuse(FarPtr p, uint32_t width, AccessKind access) const;
  // Checks an access and returns the physical address of its first byte. Most accesses
  // go through one of the two selectors taken last (a driver's own data and the segment it
  // builds or reads, or the two names it compares), whose rights stand ready in `recent_`:
  // a compare of the selector and one of the end. Any other goes to the rights table
  // (CheckTable).
  // With kTell, the access observer is told of the access on the way through the table:
  // the fast path is the same, since no rights are recent while an observer is set.
  template <bool kTell = false>
  QUILLOR_HOT_INLINE uint32_t Check(FarPtr p, uint32_t width, AccessKind access) const {
    if (const RecentRights* r = Recent(p.selector)) [[likely]] {
      if (uint32_t{p.offset} + width <= r->End(access)) [[likely]]
        return r->base + p.offset;
    }
    if constexpr (kTell) {
      return CheckTableAndTell(p, width, access);
    } else {
      return CheckTable(p, width, access);
    }
  }
  [[gnu::noinline]] uint32_t CheckTableAndTell(FarPtr p, uint32_t width, AccessKind access) const;
  // Tells the access observer of an admitted access, when one is set.
  QUILLOR_HOT_INLINE void Accessing(FarPtr p, uint32_t at, uint32_t width, AccessKind access) const {
    if (accessObserver_ != nullptr) [[unlikely]]
      accessObserver_->Accessed(*this, p, at, width, access);
  }
  // The check through the rights table. The rights of every selector index are kept up to
  // date with its descriptor, so the common case is one load, a bit test and a limit
  // compare; anything else is sorted out by Resolve. An allowed access keeps its
  // selector's rights in `recent_`.
  [[gnu::noinline]] uint32_t CheckTable(FarPtr p, uint32_t width, AccessKind access) const;
  // What the rights table says of one selector (RPL included) at the current privilege:
  // the base, and the end of what may be read and of what may be written (0 when nothing
  // may be). Slot 0 holds the selector taken last, slot 1 the one before it.
  // Both are dropped whenever what they were taken from can change: a rights entry
  // rewritten, the privilege changed, another local table made current.
  struct RecentRights {
    uint32_t selector = kNoRecentSelector;
    uint32_t base = 0;
    uint32_t readEnd = 0;
    uint32_t writeEnd = 0;
    [[nodiscard]] uint32_t End(AccessKind access) const {
      return access == AccessKind::Write ? writeEnd : readEnd;
    }
  };
  static constexpr uint32_t kNoRecentSelector = 0x10000;  // no selector is this wide
  void ForgetRecentRights() { recent_[0] = recent_[1] = RecentRights{}; }
  [[nodiscard]] QUILLOR_HOT_INLINE const RecentRights* Recent(uint16_t selector) const {
    for (const RecentRights& r : recent_)
      if (r.selector == selector) return &r;
    return nullptr;
  }
  // The physical address of a range that may be accessed whole as the fast path sees it,
  // else kOutside.
  static constexpr uint32_t kOutside = 0xFFFFFFFF;
  [[nodiscard]] QUILLOR_HOT_INLINE uint32_t Within(FarPtr p, uint32_t width,
                                                   AccessKind access) const {
    if (const RecentRights* r = Recent(p.selector)) [[likely]]
      return uint32_t{p.offset} + width <= r->End(access) ? r->base + p.offset : kOutside;
    // Observed, a string move goes byte by byte, and is told once on its way.
    if (accessObserver_ != nullptr) [[unlikely]]
      return kOutside;
    const AccessRights* d = TableAllows(p, width, access);
    if (d == nullptr) return kOutside;
    if (access == AccessKind::Write) MarkWritten(d->base + p.offset, width);
    return d->base + p.offset;
  }
  // The rights entry of the access's selector when the rights table allows the access, else
  // null: one load, a bit test and a limit compare.
  [[nodiscard]] QUILLOR_HOT_INLINE const AccessRights* TableAllows(FarPtr p, uint32_t width,
                                                                   AccessKind access) const {
    const AccessRights& d = RightsEntry(p.selector);
    const uint8_t need = s_.need[access == AccessKind::Write][p.selector & 3];
    return (d.rights & need) != 0 && uint32_t{p.offset} + width - 1 <= d.limit ? &d : nullptr;
  }
  // What a run of reads through sel may read from offset 0 on, when the rights table does
  // not say (a register holds it stale, or it is refused).
  struct RunRights {
    const uint8_t* segment;
    uint32_t readable;
  };
  [[nodiscard]] RunRights RunRightsOf(uint16_t sel) const;
  // The slow path of the string moves: byte by byte.
  enum class Move : uint8_t { Read, Write, Copy, Fill };
  void MoveBytes(Move kind, FarPtr dst, FarPtr src, uint8_t* host, const uint8_t* hostSrc,
                 uint8_t value, uint16_t size);
  // An indivisible add to a word (INC, DEC): one step; returns the new value.
  uint16_t AddTo16(FarPtr p, uint16_t delta);

  // Segment registers (registers.cpp). Their loads take no step. LoadData checks as MOV DS
  // does; the others load what the machine itself chose. Every change of a segment register
  // goes through Set.
  void LoadData(SegmentRegister& r, uint16_t sel);
  void LoadQuiet(SegmentRegister& r, uint16_t sel);
  // CS from the rights table when it holds the code segment (every far call and return),
  // else from the descriptor.
  void SetCs(uint16_t sel) {
    const AccessRights& t = RightsEntry(sel);  // none for a null selector
    if ((t.code & kRightExecute) == 0 && (sel & 0xFFFC) != 0) [[unlikely]] {
      SetCsFromDescriptor(sel);
      return;
    }
    Set(s_.cpu.cs, sel, t);
    if ((sel & 3) != s_.cpl) [[unlikely]]
      SetPrivilege(static_cast<uint8_t>(sel & 3));
  }
  void SetCsFromDescriptor(uint16_t sel);
  void SetSs(uint16_t sel);
  void Set(SegmentRegister& r, uint16_t sel, const AccessRights& hidden) {
    const uint16_t old = r.selector_;
    const bool wasStale = r.stale_;
    r.selector_ = sel;
    r.hidden_ = hidden;
    r.stale_ = false;
    if (wasStale) [[unlikely]]
      Resync(old);
  }
  void SetPrivilege(uint8_t cpl);
  // Puts the general and segment registers back as they were, for the unwinding of a
  // fault (not an instruction).
  void RestoreRegisters(const Cpu& saved) noexcept;
  void RestoreSegment(SegmentRegister& r, const SegmentRegister& saved) noexcept;

  // The stack and far calls (calls.cpp). Stack accesses go through SS's hidden part and
  // take no step. SS is only ever loaded with a writable data segment at the privilege it
  // serves, so the access is checked against the limit and the kind alone.
  uint32_t StackCheck(uint16_t offset, uint16_t width, AccessKind access) const {
    const AccessRights& s = s_.cpu.ss.hidden_;
    const uint8_t need = access == AccessKind::Write ? kAnyWrite : kAnyRead;
    if ((s.rights & need) == 0 || uint32_t{offset} + width - 1 > s.limit) [[unlikely]]
      StackRefused(offset, width, access);
    return s.base + offset;
  }
  [[noreturn]] void StackRefused(uint16_t offset, uint16_t width, AccessKind access) const;
  void StackStore16(uint16_t offset, uint16_t v);
  [[nodiscard]] uint16_t StackLoad16(uint16_t offset) const;
  void StackPush16(uint16_t v) {
    const auto sp = static_cast<uint16_t>(s_.cpu.sp - 2);
    StackStore16(sp, v);
    s_.cpu.sp = sp;
  }
  uint16_t StackPop16() {
    const uint16_t v = StackLoad16(s_.cpu.sp);
    s_.cpu.sp = static_cast<uint16_t>(s_.cpu.sp + 2);
    return v;
  }
  // To the context's privilege-0 stack, with the SS and SP that were current pushed on it,
  // as a call through a gate and an interrupt from an outer privilege switch stacks.
  void EnterInnerStack();
  // A call through a gate to an inner privilege: the context's inner stack, with the
  // caller's SS and SP on it and the gate's argument words copied from the caller's stack.
  // Out of line, as few calls go inward.
  [[gnu::noinline]] void EnterThroughGate(uint8_t words);
  // PUSHA and POPA without their step, for the processor.
  void PushAllRegisters();
  void PopAllRegisters();
  // The tables' registers as LGDT, LLDT and LTR load them: the descriptors are read afresh
  // from the table's memory (an entry whose bytes are as the machine wrote them keeps what the
  // machine knows of it, its bound routines too); LLDT makes the named local table the
  // current context's, LTR marks the task's descriptor busy.
  void LoadGlobalTable(TableRegister table);
  void LoadLocalTable(uint16_t selector);
  void LoadTaskRegister(uint16_t selector);
  void ReloadTable(DescriptorTable& table, bool local, uint32_t base, uint32_t entries);
  struct Frame {
    FarPtr target;
    uint16_t spBeforeArgs;
    uint16_t retCs;
    uint16_t retIp;
    uint16_t outerSs;  // the caller's stack when the call switched to an inner one, else 0
    bool returned;
    // Where the return address lies (SS, and SP after it was pushed): machine code's RETF
    // that pops it there is the callee's return.
    uint16_t slotSs = 0;
    uint16_t slotSp = 0;
    // A jump of machine code to a routine: its return pops whatever address the stack holds
    // (and is the return of the frame below when it pops that frame's address).
    bool jump = false;
  };
  struct CodeBinding {
    uint16_t selector;
    std::vector<int32_t> slotAt;  // routine index per offset, -1 where there is no entry
    std::deque<Routine> routines;
  };
  // What a far call or jump resolves to: the routine, the code segment it runs in and, for
  // a call through a gate, the gate.
  struct Resolved {
    const Routine* routine;
    FarPtr entry;  // code selector (RPL = the privilege it runs at) and offset
    uint8_t dpl;
    const Descriptor* gate;
  };
  // The descriptor that the selector of a far call or jump names: faults for the null
  // selector and one that names nothing.
  const Descriptor& CallTarget(FarPtr target) const;
  // Code reached without a gate: faults unless it is code, and non-conforming code at its
  // own privilege only (DPL = CPL, RPL <= CPL).
  void RequireDirectCode(FarPtr target, const Descriptor& d) const;
  // The routine is null where the code segment holds machine code and no routine is bound
  // at the offset.
  Resolved ResolveEntry(FarPtr target, bool call);
  // Runs machine code until the call of frames_[frame] has returned.
  void RunMachineCode(std::size_t frame);
  // RETF n as the platform makes it: pops the return address (to an outer privilege, the
  // caller's stack too), no step, no check of the address.
  void FarReturn(uint16_t argBytes);
  void PopReturn(uint16_t argBytes);  // its body, inlined into Return
  template <bool kObserved>
  uint16_t CallFarAs(FarPtr target, uint16_t spBeforeArgs);

  // The machine's state.
  std::vector<uint8_t> mem_;
  std::map<uint32_t, uint32_t> blocks_;  // address -> size of every block given out
  DescriptorTable gdt_;
  std::vector<std::unique_ptr<Context>> contexts_;
  Context* current_ = nullptr;
  mutable RecentRights recent_[2];
  std::vector<Frame> frames_;
  std::deque<CodeBinding> code_;  // a deque: bindings and their routines never move
  // The access rights of the global table [0] and of the current context's local table [1].
  const AccessRights* rights_[2] = {nullptr, nullptr};
  std::vector<std::pair<Selector, uint32_t>> temporaries_;  // selector, serial
  // The devices on the port bus (host devices: not kept, as the host's files are not).
  struct PortClaim {
    uint32_t first;
    uint32_t end;  // one past the last port
    PortDevice device;
  };
  std::vector<PortClaim> ports_;

  // The step at which the armed interrupt arrives, and how many steps remain until then;
  // with nothing armed the step lies far out of reach.
  static constexpr uint64_t kOutOfReach = uint64_t{1} << 62;
  // Every scalar the machine holds, in one struct: the registers, the privilege, the
  // processor's own registers, the counts and the interrupt armed. Keep copies it whole and
  // Restore puts it back in one copy; the debug check after a restore compares all of it.
  struct Scalars {
    Cpu cpu;
    uint8_t cpl = 0;
    // The right a data access needs, by [write][RPL]: the bit of effective privilege
    // max(CPL, RPL) in AccessRights::rights.
    uint8_t need[2][4] = {};
    uint32_t serial = 0;
    uint32_t fillSeed = kDefaultFillSeed;
    Selector interruptCode{};  // the platform's interrupt manager
    uint64_t armedAt = kOutOfReach;
    uint64_t untilArmed = kOutOfReach;
    uint64_t inhibitedStep = 0;  // the step right after an STI: no interrupt before it
    uint64_t wantedAt = kOutOfReach;  // the interrupt point asked for (ArmIn), before the bound
    uint64_t boundAt = kNoStepBound;  // the first step not taken (BoundSteps)
    FarPtr interruptHandler{};
    bool pending = false;
    uint32_t delivered = 0;
    CallObserver* observer = nullptr;
    ProcessorRegisters processor{};
    bool operator==(const Scalars&) const = default;
  };
  static_assert(std::is_trivially_copyable_v<Scalars>);
  Scalars s_;
  // The observer of data accesses is the bench's, not the machine's state: not kept.
  AccessObserver* accessObserver_ = nullptr;

  // What was written since the last keep or restore (kept.cpp): pages of 1 KiB, marked once
  // each, and the table entries rewritten; both only once something was kept.
  static constexpr uint32_t kPageBits = 10;
  mutable std::vector<uint8_t> written_ = std::vector<uint8_t>(kPhysSize >> kPageBits, 0);
  mutable std::vector<uint32_t> writtenPages_;
  uint32_t keepRound_ = 1;
  bool keeping_ = false;
  std::vector<std::pair<const DescriptorTable*, uint16_t>> rewritten_;
  // Nothing is marked until something is kept: a machine never kept pays one test of a flag.
  void MarkWritten(uint32_t base, uint32_t size) const {
    if (!keeping_) [[likely]]
      return;
    for (uint32_t page = base >> kPageBits, last = (base + size - 1) >> kPageBits; page <= last; ++page)
      if (written_[page] == 0) {
        written_[page] = 1;
        writtenPages_.push_back(page);
      }
  }
  // The pages a selector's segment may be written at, once per keeping round: a selector
  // that enters the recent rights may be written through them without another check.
  void MarkSegment(uint16_t sel, uint32_t base, uint32_t end) const {
    if (!keeping_) [[likely]]
      return;
    uint32_t& mark = TableFor(sel).marked[sel >> 3];
    if (mark == keepRound_) return;
    mark = keepRound_;
    MarkWritten(base, end);
  }
  // SS's segment, at every load of SS: stack stores go through its hidden part unchecked.
  void MarkStack() const;
  void Rewritten(const DescriptorTable& table, uint16_t index) {
    table.marked[index] = 0;
    if (keeping_) rewritten_.emplace_back(&table, index);
  }
};

// ---- inline fast paths ---------------------------------------------------------------

QUILLOR_HOT_INLINE uint8_t Machine::Read8(FarPtr p) {
  Step();
  return mem_[Check<true>(p, 1, AccessKind::Read)];
}
QUILLOR_HOT_INLINE uint16_t Machine::Read16(FarPtr p) {
  Step();
  return little_endian::Load<uint16_t>(&mem_[Check<true>(p, 2, AccessKind::Read)]);
}
QUILLOR_HOT_INLINE uint32_t Machine::Read32(FarPtr p) {
  Step();
  return little_endian::Load<uint32_t>(&mem_[Check<true>(p, 4, AccessKind::Read)]);
}
QUILLOR_HOT_INLINE void Machine::Write8(FarPtr p, uint8_t v) {
  Step();
  mem_[Check<true>(p, 1, AccessKind::Write)] = v;
}
QUILLOR_HOT_INLINE void Machine::Write16(FarPtr p, uint16_t v) {
  Step();
  little_endian::Store(&mem_[Check<true>(p, 2, AccessKind::Write)], v);
}
QUILLOR_HOT_INLINE void Machine::Write32(FarPtr p, uint32_t v) {
  Step();
  little_endian::Store(&mem_[Check<true>(p, 4, AccessKind::Write)], v);
}
// String moves are inline, so that a record field of fixed width (a name) is moved with
// the host's own copy of that width. The fast path takes all the steps at once when no
// interrupt point lies among them and the whole range may be accessed; anything else goes
// byte by byte.
inline void Machine::ReadBlock(FarPtr p, void* dst, uint16_t size) {
  const uint32_t s = Within(p, size, AccessKind::Read);
  if (size == 0 || s_.untilArmed <= size || s == kOutside) [[unlikely]] {
    MoveBytes(Move::Read, FarPtr{}, p, static_cast<uint8_t*>(dst), nullptr, 0, size);
    return;
  }
  s_.untilArmed -= size;
  std::memcpy(dst, &mem_[s], size);
}
inline void Machine::WriteBlock(FarPtr p, const void* src, uint16_t size) {
  const uint32_t d = Within(p, size, AccessKind::Write);
  if (size == 0 || s_.untilArmed <= size || d == kOutside) [[unlikely]] {
    MoveBytes(Move::Write, p, FarPtr{}, nullptr, static_cast<const uint8_t*>(src), 0, size);
    return;
  }
  s_.untilArmed -= size;
  std::memcpy(&mem_[d], src, size);
}
inline void Machine::CopyBlock(FarPtr dst, FarPtr src, uint16_t size) {
  const uint32_t s = Within(src, size, AccessKind::Read);
  const uint32_t d = Within(dst, size, AccessKind::Write);
  if (size == 0 || s_.untilArmed <= size || s == kOutside || d == kOutside) [[unlikely]] {
    MoveBytes(Move::Copy, dst, src, nullptr, nullptr, 0, size);
    return;
  }
  s_.untilArmed -= size;
  if (d > s && d - s < size) {
    // Forward, byte after byte: a destination just above its source repeats bytes.
    for (uint32_t i = 0; i < size; ++i) mem_[d + i] = mem_[s + i];
  } else {
    std::memmove(&mem_[d], &mem_[s], size);
  }
}
inline void Machine::FillBlock(FarPtr dst, uint8_t value, uint16_t size) {
  const uint32_t d = Within(dst, size, AccessKind::Write);
  if (size == 0 || s_.untilArmed <= size || d == kOutside) [[unlikely]] {
    MoveBytes(Move::Fill, dst, FarPtr{}, nullptr, nullptr, value, size);
    return;
  }
  s_.untilArmed -= size;
  std::memset(&mem_[d], value, size);
}
inline void Machine::StackStore16(uint16_t offset, uint16_t v) {
  little_endian::Store(&mem_[StackCheck(offset, 2, AccessKind::Write)], v);
}
inline uint16_t Machine::StackLoad16(uint16_t offset) const {
  return little_endian::Load<uint16_t>(&mem_[StackCheck(offset, 2, AccessKind::Read)]);
}
inline void Machine::Push16(uint16_t v) {
  Step();
  StackPush16(v);
}
inline uint16_t Machine::Pop16() {
  Step();
  return StackPop16();
}
inline uint16_t Machine::Arg16(uint16_t at) {
  Step();
  return StackLoad16(static_cast<uint16_t>(s_.cpu.sp + 4 + at));
}
inline FarPtr Machine::ArgFar(uint16_t at) {
  Step();
  const auto o = static_cast<uint16_t>(s_.cpu.sp + 4 + at);
  const uint16_t offset = StackLoad16(o);
  return FarPtr{offset, StackLoad16(static_cast<uint16_t>(o + 2))};
}
inline void Machine::SetArg16(uint16_t at, uint16_t v) {
  Step();
  StackStore16(static_cast<uint16_t>(s_.cpu.sp + 4 + at), v);
}

// Switches to a context for the life of the scope.
class ScopedContext {
 public:
  ScopedContext(Machine& m, Context& ctx) : m_(m), previous_(m.SwitchTo(ctx)) {}
  ~ScopedContext() { m_.SwitchTo(previous_); }
  ScopedContext(const ScopedContext&) = delete;
  ScopedContext& operator=(const ScopedContext&) = delete;

 private:
  Machine& m_;
  Context& previous_;
};

// Keeps CS:IP, DS and ES for the life of the scope and puts them back at its end, as they
// were (hidden parts included): for host code that stands for a piece of code on the
// machine and loads registers as that code would (JumpFar, LoadDs). With `onlyOnFault`
// they are put back only when a fault unwinds the scope, as the platform unwinds one.
class ScopedSegments {
 public:
  explicit ScopedSegments(Machine& m, bool onlyOnFault = false)
      : m_(m),
        cs_(m.s_.cpu.cs),
        ds_(m.s_.cpu.ds),
        es_(m.s_.cpu.es),
        ip_(m.s_.cpu.ip),
        unwinding_(onlyOnFault ? std::uncaught_exceptions() : -1) {}
  ~ScopedSegments() {
    if (unwinding_ >= 0 && std::uncaught_exceptions() <= unwinding_) return;
    m_.RestoreSegment(m_.s_.cpu.cs, cs_);
    m_.RestoreSegment(m_.s_.cpu.ds, ds_);
    m_.RestoreSegment(m_.s_.cpu.es, es_);
    m_.s_.cpu.ip = ip_;
  }
  ScopedSegments(const ScopedSegments&) = delete;
  ScopedSegments& operator=(const ScopedSegments&) = delete;

 private:
  Machine& m_;
  SegmentRegister cs_, ds_, es_;
  uint16_t ip_;
  int unwinding_;
};

}  // namespace quillor::platform
