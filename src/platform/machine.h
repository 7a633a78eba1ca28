// The simulated 80286 machine: physical memory, descriptor tables, selectors, the CPU
// registers that drivers use, far calls over a stack in simulated memory, contexts and
// interrupt points.
//
// Nothing here hands out a host pointer into simulated memory: every access goes through
// a far pointer, is checked against the descriptor of its selector and counts as one step.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/types.h"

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

// The code of a routine bound to an entry offset of a code segment. It finds its arguments
// on the simulated stack (Machine::Arg) and leaves by Machine::Return or Machine::HandOver.
using Routine = std::function<void(Machine&)>;

// Segment descriptor, as the 80286 keeps it in a descriptor table (8 bytes):
//
//   byte  7   6   5        4   3   2   1   0
//        +-------+--------+-----------+-------+
//        | rsvd  | access | base 23:0 | limit |
//        +-------+--------+-----------+-------+
//
//   access byte:  7   6 5   4   3   2   1   0
//                +---+-----+---+---+---+---+---+
//                | P | DPL | S | E |C/D|R/W| A |
//                +---+-----+---+---+---+---+---+
//   P present, DPL privilege, S = 1 code or data, E = 1 code; for code R = readable,
//   for data W = writable. The limit is the offset of the last byte that may be used.
namespace access {
constexpr uint8_t kPresent = 0x80;
constexpr uint8_t kSegment = 0x10;
constexpr uint8_t kExecutable = 0x08;
constexpr uint8_t kConforming = 0x04;  // code: conforming (data: expand-down)
constexpr uint8_t kReadWrite = 0x02;  // readable code, writable data
constexpr uint8_t kAccessed = 0x01;
}  // namespace access

enum class SegmentType : uint8_t {
  DataReadOnly,
  DataReadWrite,
  CodeExecuteRead,
  CodeExecuteOnly,
};

// A descriptor decoded from its memory form, as the CPU caches it for a segment register.
struct Descriptor {
  uint32_t base = 0;
  uint16_t limit = 0;
  uint8_t access = 0;
  uint8_t dpl = 0;
  bool present = false;
  bool code = false;
  bool readable = false;
  bool writable = false;
  int32_t codeBinding = -1;  // index of the entries bound to a code segment
  uint32_t serial = 0;       // number of the allocation that made it (0: never made)

  [[nodiscard]] static Descriptor Make(uint32_t base, uint16_t limit, SegmentType type,
                                       uint8_t dpl);
};

constexpr uint32_t kPhysSize = 4u * 1024 * 1024;  // 4 MiB, addressable with 24 bits
constexpr uint32_t kFirstMegabyte = 0x100000;
constexpr uint32_t kGdtBase = 0x1000;
constexpr uint16_t kGdtEntries = 8192;
constexpr uint16_t kLdtEntries = 512;

// What a checked access needs of a descriptor, packed into 8 bytes: kept for every index
// that a selector can name (8192), so that the check is one table load with no bounds test.
// An index beyond the table, an absent descriptor and the null selector have no rights.
struct AccessRights {
  uint32_t base = 0;
  uint16_t limit = 0;
  uint8_t rights = 0;  // kRightRead | kRightWrite | kRightExecute
  uint8_t unused = 0;
};
constexpr uint8_t kRightRead = 0x01;   // present and readable
constexpr uint8_t kRightWrite = 0x02;  // present, data and writable
constexpr uint8_t kRightExecute = 0x04;  // present code
constexpr uint32_t kSelectorIndices = 8192;

struct DescriptorTable {
  uint32_t physBase = 0;  // where the 8-byte descriptors lie in physical memory
  std::vector<Descriptor> cache;      // one per descriptor of the table
  std::vector<AccessRights> rights;   // one per selector index, kSelectorIndices long
};

// A context: the kernel, a loaded driver or a program. Each has its own local descriptor
// table and its own stack; "the calling process" of a service is the current context.
// An index of a local table is given to one context at a time, so a local selector used
// in a context other than the one it was made in never names a segment there: it faults.
struct Context {
  uint16_t id = 0;
  std::string name;
  uint8_t privilege = 0;  // 0 for the kernel and drivers, 3 for programs
  DescriptorTable ldt;
  uint16_t ss = 0;
  uint16_t sp = 0;
  uint32_t stackPhys = 0;
};

// The CPU registers that the driver and its callers use.
struct Cpu {
  uint16_t ax = 0, bx = 0, cx = 0, dx = 0, si = 0, di = 0;
  uint16_t es = 0, ds = 0, ss = 0, sp = 0;
  uint16_t cs = 0, ip = 0;
  bool carry = false;
  bool interruptFlag = true;

  [[nodiscard]] uint8_t Dl() const { return static_cast<uint8_t>(dx & 0xFF); }
  [[nodiscard]] uint8_t Dh() const { return static_cast<uint8_t>(dx >> 8); }
  void SetDl(uint8_t v) { dx = static_cast<uint16_t>((dx & 0xFF00) | v); }
  void SetDh(uint8_t v) { dx = static_cast<uint16_t>((dx & 0x00FF) | (v << 8)); }
};

// The general registers a routine saves on entry and restores for its caller.
struct GeneralRegisters {
  uint16_t ax, bx, cx, dx, si, di, es, ds;
  explicit GeneralRegisters(const Cpu& c)
      : ax(c.ax), bx(c.bx), cx(c.cx), dx(c.dx), si(c.si), di(c.di), es(c.es), ds(c.ds) {}
  void Restore(Cpu& c) const {
    c.ax = ax, c.bx = bx, c.cx = cx, c.dx = dx, c.si = si, c.di = di, c.es = es, c.ds = ds;
  }
};

constexpr uint16_t kFlagCarry = 0x0001;
constexpr uint16_t kFlagInterrupt = 0x0200;

// A 32-bit argument of a far call (pushed high word first, so it lies low word first).
struct DWord {
  uint32_t value;
};

class Machine {
 public:
  Machine();
  ~Machine();
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  // ---- physical memory -------------------------------------------------------------
  // Gives a block of `size` bytes above the first megabyte, or below it; nullopt when no
  // block is free (also for a size larger than the whole region).
  [[nodiscard]] std::optional<uint32_t> AllocPhys(uint32_t size, bool belowFirstMegabyte);
  // Frees a block given by AllocPhys. False for an address that was never given (or is
  // already free). Every selector that maps any byte of the block becomes invalid.
  bool FreePhys(uint32_t address);
  [[nodiscard]] bool IsAllocated(uint32_t address) const;
  [[nodiscard]] std::optional<uint32_t> BlockSize(uint32_t address) const;
  // Physical access for the platform itself (loader, kernel services); not checked
  // against descriptors and not a step.
  void PhysRead(uint32_t address, void* dst, uint32_t size) const;
  void PhysWrite(uint32_t address, const void* src, uint32_t size);

  // ---- selectors ---------------------------------------------------------------------
  // A descriptor must lie inside physical memory (base + limit below kPhysSize); one that
  // does not is refused with std::invalid_argument.
  Selector AllocGdt(uint32_t base, uint16_t limit, SegmentType type, uint8_t dpl = 0);
  Selector AllocLdt(Context& ctx, uint32_t base, uint16_t limit, SegmentType type,
                    uint8_t dpl = 3);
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

  // ---- contexts ----------------------------------------------------------------------
  Context& CreateContext(const std::string& name, uint8_t privilege,
                         uint16_t stackSize = 0x2000);
  [[nodiscard]] Context& CurrentContext() { return *current_; }
  [[nodiscard]] Context& KernelContext() { return *contexts_.front(); }
  [[nodiscard]] const std::vector<std::unique_ptr<Context>>& Contexts() const {
    return contexts_;
  }
  // Makes ctx current: its local table and its stack. Returns the previous one.
  Context& SwitchTo(Context& ctx);

  // ---- the CPU -----------------------------------------------------------------------
  [[nodiscard]] Cpu& cpu() { return cpu_; }
  void Cli() { cpu_.interruptFlag = false; }
  void Sti();
  [[nodiscard]] uint16_t SaveFlags() const;
  void RestoreFlags(uint16_t flags);

  // ---- checked access through far pointers; each call is one step --------------------
  [[nodiscard]] uint8_t Read8(FarPtr p);
  [[nodiscard]] uint16_t Read16(FarPtr p);
  [[nodiscard]] uint32_t Read32(FarPtr p);
  [[nodiscard]] FarPtr ReadFar(FarPtr p) { return FarPtr::FromRaw(Read32(p)); }
  void Write8(FarPtr p, uint8_t v);
  void Write16(FarPtr p, uint16_t v);
  void Write32(FarPtr p, uint32_t v);
  void WriteFar(FarPtr p, FarPtr v) { Write32(p, v.Raw()); }
  void ReadBlock(FarPtr p, void* dst, uint16_t size);
  void WriteBlock(FarPtr p, const void* src, uint16_t size);
  void CopyBlock(FarPtr dst, FarPtr src, uint16_t size);  // overlapping moves are safe
  void FillBlock(FarPtr dst, uint8_t value, uint16_t size);

  // Indivisible steps: no interrupt arrives inside one of them.
  uint8_t Exchange8(FarPtr p, uint8_t v);
  uint16_t Exchange16(FarPtr p, uint16_t v);
  uint16_t Increment16(FarPtr p);  // returns the new value
  uint16_t Decrement16(FarPtr p);

  // ---- the stack ---------------------------------------------------------------------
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
  [[nodiscard]] FarPtr StackTop() const { return FarPtr{cpu_.sp, cpu_.ss}; }

  // ---- code segments and far calls ---------------------------------------------------
  // Binds routines to entry offsets of a code segment. A routine may bind further entries
  // while it runs: bound routines never move.
  void BindEntries(Selector cs, std::vector<std::pair<uint16_t, Routine>> entries);
  [[nodiscard]] bool IsEntry(FarPtr target) const;
  // True when an instruction at `offset` of code segment `cs` can be fetched: the selector
  // names a present code segment in the current tables and the offset lies inside its limit.
  [[nodiscard]] bool CanFetch(uint16_t cs, uint16_t offset) const {
    const AccessRights& d = rights_[(cs >> 2) & 1][cs >> 3];
    return (d.rights & kRightExecute) != 0 && offset <= d.limit;
  }
  // Fetches the instruction at `offset` of the current code segment (CS): faults when CS
  // names no present code segment or the offset lies beyond its limit, so code behind a
  // segment's limit (given back after initialization) cannot run.
  void Fetch(uint16_t offset) {
    if (!CanFetch(cpu_.cs, offset)) [[unlikely]]
      FetchRefused(offset);
  }

  // Calls target with arguments already pushed; spBeforeArgs is SP before the caller
  // pushed them. Pushes the return address (CS, then IP), runs the routine and checks
  // that it returned once, to the pushed address, with SP back at spBeforeArgs.
  uint16_t CallFar(FarPtr target, uint16_t spBeforeArgs);

  // Pushes args in the order given (first listed, first pushed) and calls target.
  template <typename... A>
  uint16_t Call(FarPtr target, A... args) {
    const uint16_t sp0 = cpu_.sp;
    (PushArg(args), ...);
    return CallFar(target, sp0);
  }

  // In a routine: the address of the argument frame (the last-pushed argument lies at
  // offset 0 of it, behind the 4-byte return address).
  [[nodiscard]] FarPtr Args() const { return FarPtr{static_cast<uint16_t>(cpu_.sp + 4), cpu_.ss}; }
  [[nodiscard]] uint16_t Arg16(uint16_t at) { return Read16(Args() + at); }
  [[nodiscard]] FarPtr ArgFar(uint16_t at) { return ReadFar(Args() + at); }
  void SetArg16(uint16_t at, uint16_t v) { Write16(Args() + at, v); }

  // In a routine: leave with AX = result, removing argBytes of arguments (RETF n).
  void Return(uint16_t result, uint16_t argBytes);
  // In a routine: continue in another entry with the caller's argument frame; that entry
  // removes the arguments and returns straight to the caller. The routine that hands over
  // must not return itself.
  void HandOver(FarPtr target);

  [[nodiscard]] std::size_t CallDepth() const { return frames_.size(); }

  // The observer of far calls, or none (null). Unset, a far call costs one test more.
  void SetCallObserver(CallObserver* observer) { observer_ = observer; }
  [[nodiscard]] CallObserver* GetCallObserver() const { return observer_; }

  // ---- interrupt points --------------------------------------------------------------
  [[nodiscard]] uint64_t Steps() const { return armedAt_ - untilArmed_; }
  // Runs handler (a far call on the current stack) before step number `step` when the
  // interrupt flag is set then; while it is clear the interrupt stays pending and is
  // delivered at Sti or RestoreFlags.
  void ArmInterrupt(uint64_t step, FarPtr handler);
  void DisarmInterrupt();
  [[nodiscard]] bool InterruptPending() const { return pending_; }
  [[nodiscard]] uint32_t InterruptsDelivered() const { return delivered_; }

  // A run of byte reads through one selector, as a string instruction in a loop makes them
  // (LODSB): the rights of the selector's descriptor are taken when the run opens, and every
  // read is still one step and still checked against them; a refused read faults as any
  // read does, and an armed interrupt still arrives before exactly its step (the rights are
  // taken again after it, since the handler may have changed the descriptor). While a run
  // is open nothing else may use the machine; closing it, or its end, hands the steps back.
  class ReadRun {
   public:
    ReadRun(Machine& m, uint16_t selector) : m_(m), selector_(selector), left_(m.untilArmed_) {
      TakeRights();
    }
    ~ReadRun() { Close(); }
    ReadRun(const ReadRun&) = delete;
    ReadRun& operator=(const ReadRun&) = delete;

    [[nodiscard]] uint8_t Read8(uint16_t offset) {
      if (--left_ == 0) [[unlikely]]
        Interrupt();
      if (offset >= readable_) [[unlikely]]
        Refused(offset);
      return segment_[offset];
    }
    void Close() {
      if (open_) m_.untilArmed_ = left_;
      open_ = false;
    }

   private:
    // The segment's bytes as the run sees them: readable_ is the number of offsets that
    // may be read (0 when the descriptor grants no reading), segment_ its first byte.
    void TakeRights() {
      const AccessRights& r = m_.rights_[(selector_ >> 2) & 1][selector_ >> 3];
      readable_ = (r.rights & kRightRead) ? uint32_t{r.limit} + 1 : 0;
      segment_ = m_.mem_.data() + r.base;
    }
    void Interrupt() {
      m_.untilArmed_ = 1;
      m_.Step();
      left_ = m_.untilArmed_;
      TakeRights();
    }
    [[noreturn]] void Refused(uint16_t offset) {
      Close();
      m_.Refuse(FarPtr{offset, selector_}, 1, AccessKind::Read);
    }

    Machine& m_;
    uint16_t selector_;
    uint64_t left_;
    uint32_t readable_ = 0;
    const uint8_t* segment_ = nullptr;
    bool open_ = true;
  };

 private:
  struct Frame {
    FarPtr target;
    uint16_t spBeforeArgs;
    uint16_t retCs;
    uint16_t retIp;
    bool returned;
  };
  struct CodeBinding {
    uint16_t selector;
    std::vector<int32_t> slotAt;  // routine index per offset, -1 where there is no entry
    std::deque<Routine> routines;
  };

  void Step() {
    // One decrement a step: the count of steps is the armed step less what remains.
    if (--untilArmed_ == 0) [[unlikely]]
      ReachInterruptPoint();
  }
  void ReachInterruptPoint();
  void Deliver();
  template <bool kObserved>
  uint16_t CallFarAs(FarPtr target, uint16_t spBeforeArgs);

  [[nodiscard]] const DescriptorTable& TableFor(uint16_t sel) const {
    return (sel & 4) ? current_->ldt : gdt_;
  }
  [[noreturn]] void Fault(FarPtr p, uint16_t width, AccessKind access, FaultKind kind) const;
  [[noreturn]] void FetchRefused(uint16_t offset) const;
  // The fault that a refused access raises: which check failed, in the CPU's order.
  [[noreturn]] void Refuse(FarPtr p, uint32_t width, AccessKind access) const;
  // Checks an access and returns the physical address of its first byte. The rights of
  // every selector index are kept up to date with its descriptor, so the common case is
  // one load and two compares; anything refused is sorted out by Refuse.
  uint32_t Check(FarPtr p, uint32_t width, AccessKind access) const {
    const AccessRights& d = rights_[(p.selector >> 2) & 1][p.selector >> 3];
    const uint8_t need = access == AccessKind::Write ? kRightWrite : kRightRead;
    if ((d.rights & need) == 0 || uint32_t{p.offset} + width - 1 > d.limit) [[unlikely]]
      Refuse(p, width, access);
    return d.base + p.offset;
  }
  const Descriptor* Lookup(Selector sel, const Context* ctx) const;
  // The descriptor a selector names in the current tables, present or not, when it passes
  // the privilege test of VERR and LSL; null for the null selector, an index beyond its table
  // and a descriptor that is no code or data segment.
  const Descriptor* Visible(uint16_t sel) const;
  void WriteDescriptor(DescriptorTable& table, uint16_t index, const Descriptor& d);
  DescriptorTable& TableOf(Selector sel, Context* ctx);
  const Routine& ResolveEntry(FarPtr target);
  uint16_t AllocIndex(DescriptorTable& table, uint16_t first);
  uint16_t AllocLocalIndex(const Context& ctx);
  Selector Install(DescriptorTable& table, uint16_t index, const Descriptor& d, bool local);

  std::vector<uint8_t> mem_;
  std::map<uint32_t, uint32_t> blocks_;  // address -> size of every block given out
  DescriptorTable gdt_;
  std::vector<std::unique_ptr<Context>> contexts_;
  Context* current_ = nullptr;
  Cpu cpu_;
  std::vector<Frame> frames_;
  std::deque<CodeBinding> code_;  // a deque: bindings and their routines never move
  // The access rights of the global table [0] and of the current context's local table [1].
  const AccessRights* rights_[2] = {nullptr, nullptr};
  uint32_t serial_ = 0;
  std::vector<std::pair<Selector, uint32_t>> temporaries_;  // selector, serial

  // The step at which the armed interrupt arrives, and how many steps remain until then;
  // with nothing armed the step lies far out of reach.
  static constexpr uint64_t kOutOfReach = uint64_t{1} << 62;
  uint64_t armedAt_ = kOutOfReach;
  uint64_t untilArmed_ = kOutOfReach;
  FarPtr interruptHandler_{};
  bool pending_ = false;
  uint32_t delivered_ = 0;
  CallObserver* observer_ = nullptr;
};

// ---- inline fast paths ---------------------------------------------------------------

// Little-endian words of simulated memory; one host load or store where the host is
// little-endian as well.
namespace little_endian {
template <typename T>
[[nodiscard]] inline T Load(const uint8_t* at) {
  if constexpr (std::endian::native == std::endian::little) {
    T v;
    std::memcpy(&v, at, sizeof v);
    return v;
  } else {
    T v = 0;
    for (std::size_t i = 0; i < sizeof v; ++i) v = static_cast<T>(v | (T{at[i]} << (8 * i)));
    return v;
  }
}
template <typename T>
inline void Store(uint8_t* at, T v) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(at, &v, sizeof v);
  } else {
    for (std::size_t i = 0; i < sizeof v; ++i) at[i] = static_cast<uint8_t>(v >> (8 * i));
  }
}
}  // namespace little_endian

inline uint8_t Machine::Read8(FarPtr p) {
  Step();
  return mem_[Check(p, 1, AccessKind::Read)];
}
inline uint16_t Machine::Read16(FarPtr p) {
  Step();
  return little_endian::Load<uint16_t>(&mem_[Check(p, 2, AccessKind::Read)]);
}
inline uint32_t Machine::Read32(FarPtr p) {
  Step();
  return little_endian::Load<uint32_t>(&mem_[Check(p, 4, AccessKind::Read)]);
}
inline void Machine::Write8(FarPtr p, uint8_t v) {
  Step();
  mem_[Check(p, 1, AccessKind::Write)] = v;
}
inline void Machine::Write16(FarPtr p, uint16_t v) {
  Step();
  little_endian::Store(&mem_[Check(p, 2, AccessKind::Write)], v);
}
inline void Machine::Write32(FarPtr p, uint32_t v) {
  Step();
  little_endian::Store(&mem_[Check(p, 4, AccessKind::Write)], v);
}
// Block accesses are inline, so that a record field of fixed width (a name) is moved with
// the host's own copy of that width.
inline void Machine::ReadBlock(FarPtr p, void* dst, uint16_t size) {
  Step();
  if (size == 0) return;
  std::memcpy(dst, &mem_[Check(p, size, AccessKind::Read)], size);
}
inline void Machine::WriteBlock(FarPtr p, const void* src, uint16_t size) {
  Step();
  if (size == 0) return;
  std::memcpy(&mem_[Check(p, size, AccessKind::Write)], src, size);
}
inline void Machine::CopyBlock(FarPtr dst, FarPtr src, uint16_t size) {
  Step();
  if (size == 0) return;
  const uint32_t s = Check(src, size, AccessKind::Read);
  const uint32_t d = Check(dst, size, AccessKind::Write);
  std::memmove(&mem_[d], &mem_[s], size);
}
inline void Machine::FillBlock(FarPtr dst, uint8_t value, uint16_t size) {
  Step();
  if (size == 0) return;
  std::memset(&mem_[Check(dst, size, AccessKind::Write)], value, size);
}
inline void Machine::Push16(uint16_t v) {
  cpu_.sp = static_cast<uint16_t>(cpu_.sp - 2);
  Write16(FarPtr{cpu_.sp, cpu_.ss}, v);
}
inline uint16_t Machine::Pop16() {
  const uint16_t v = Read16(FarPtr{cpu_.sp, cpu_.ss});
  cpu_.sp = static_cast<uint16_t>(cpu_.sp + 2);
  return v;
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

}  // namespace quillor::platform
