// The 80286 that runs machine code on the machine: the decode and execution of one
// instruction (instructions.cpp) and what lies beneath it (processor.cpp): the fetch through
// CS's hidden part, the operands' accesses through the segment registers' hidden parts with no
// step of their own, the loads of segment registers, the far transfers through descriptors
// and gates, and the exceptions and interrupts through the real-mode table or the
// protected-mode interrupt table.
//
// A Processor is made for each instruction over the machine's registers; it holds only what
// the instruction being decoded needs. Internal to the machine's room.
#pragma once

#include <cstdint>

#include "machine/machine.h"

namespace quillor::platform {

// The processor's exception vectors.
namespace vectors {
constexpr uint8_t kDivideError = 0;
constexpr uint8_t kSingleStep = 1;
constexpr uint8_t kBreakpoint = 3;
constexpr uint8_t kOverflow = 4;
constexpr uint8_t kBound = 5;
constexpr uint8_t kInvalidOpcode = 6;
constexpr uint8_t kNoCoprocessor = 7;
constexpr uint8_t kDoubleFault = 8;
constexpr uint8_t kInvalidTss = 10;
constexpr uint8_t kNotPresent = 11;
constexpr uint8_t kStack = 12;
constexpr uint8_t kGeneralProtection = 13;
}  // namespace vectors

// An exception an instruction raises by the processor's own rules (not a checked access):
// the vector and, for those that push one, the error code.
struct Raise {
  uint8_t vector;
  bool hasError = false;
  uint16_t error = 0;
};

// The longest instruction the 80286 runs: a longer one (prefixes repeated) is refused with
// #GP, as the captured tests show.
constexpr uint8_t kMaxInstructionLength = 10;

class Processor {
 public:
  explicit Processor(Machine& m) : m_(m), c_(m.s_.cpu), mem_(m.mem_.data()) {}
  // Runs the instruction at CS:IP: its step, its work, and an exception or interrupt it
  // raises delivered. One processor may run any number of instructions in a row.
  // Runs instructions until `limit` of them ran, the processor halts or, with a frame, the
  // call of that frame has returned; returns how many ran. (Out of line, with Execute and
  // the decode inlined in it, so that the instruction's state stays in registers.)
  static constexpr std::size_t kNoFrame = static_cast<std::size_t>(-1);
  uint64_t Loop(uint64_t limit, std::size_t frame = kNoFrame);

  // `ip` is IP as the loop of instructions holds it, in a register: IP is stored after every
  // instruction and read back only after what may have changed it (an interrupt delivered
  // at the step, an instruction of the general path), so that the next instruction's fetch
  // does not wait for the store.
  QUILLOR_HOT_INLINE void Execute(uint16_t& ip) {
    const uint32_t delivered = m_.s_.delivered;
    m_.Step();  // the instruction's step: an interrupt point comes before it
    if (m_.s_.delivered != delivered) [[unlikely]]
      ip = c_.ip;
    const AccessRights& cs = c_.cs.hidden_;
    if ((cs.code & kRightMachineCode) == 0) [[unlikely]]
      NotMachineCode();
    csBase_ = cs.base;
    const uint32_t room = ip <= cs.limit ? uint32_t{cs.limit} - ip + 1 : 0;
    override_ = 0xFF;
    if (room >= 4 && Move(ip)) [[likely]]
      return;
    General(ip, room < kMaxInstructionLength ? room : kMaxInstructionLength);
    ip = c_.ip;
  }

  // Loads a segment register as MOV and POP do (in real mode: the value times 16).
  void LoadSegment(SegmentIndex r, uint16_t value);
  // A segment register in real mode.
  static void SetReal(SegmentRegister& r, uint16_t value);

 private:
  friend class Machine;

  // ---- the instruction (instructions.cpp) ----
  // Every instruction but the fast moves: decoded and run, its exception delivered. Out of
  // line, so that the loop of fast moves keeps its registers.
  [[gnu::noinline]] void General(uint16_t ip, uint32_t left);
  void Decode(uint32_t ip, uint32_t left);
  // The most frequent instruction, MOV between a register and a register or memory with no
  // prefix, run without the general decode when its four bytes lie within CS and its access
  // is allowed; false leaves the instruction (and any fault it raises) to the general path.
  QUILLOR_HOT_INLINE bool Move(uint16_t& at) {
    const uint8_t op = mem_[csBase_ + at];
    if ((op & 0xFC) != 0x88 || (c_.flags & kFlagTrap) != 0) return false;
    uint32_t ip = at + 1u, left = 3;  // the ModRM and a displacement of two bytes at most
    const uint8_t b = FetchAt(ip, left);
    const unsigned mod = b >> 6, reg = (b >> 3) & 7, rm = b & 7;
    const bool wide = (op & 1) != 0;
    const bool toRm = (op & 2) == 0;
    if (mod == 3) {
      if (wide) {
        uint16_t& to = toRm ? R16(rm) : R16(reg);
        to = toRm ? R16(reg) : R16(rm);
      } else if (toRm) {
        SetR8(rm, R8(reg));
      } else {
        SetR8(reg, R8(rm));
      }
    } else {
      // Accesses watched by an observer take the general path, which tells it.
      if (m_.accessObserver_ != nullptr) [[unlikely]]
        return false;
      uint8_t seg = 3;
      const uint16_t ea = EffectiveAddress(mod, rm, ip, left, seg);
      const unsigned width = wide ? 2 : 1;
      const AccessRights& h = Sr(seg).hidden_;
      if ((h.rights & (toRm ? kAnyWrite : kAnyRead)) == 0 || uint32_t{ea} + width - 1 > h.limit)
        return false;
      const uint32_t where = h.base + ea;
      if (toRm) {
        m_.MarkWritten(where, width);
        if (wide)
          Store16(where, R16(reg));
        else
          Store8(where, R8(reg));
      } else if (wide) {
        R16(reg) = Load16(where);
      } else {
        SetR8(reg, Load8(where));
      }
    }
    at = static_cast<uint16_t>(ip);
    c_.ip = at;
    return true;
  }
  void ExtendedGroup();  // 0F
  void Group1(uint8_t op);
  void Group2(uint8_t op);
  void Group3(bool wide);
  void Group5();
  void StringInstruction(uint8_t op);
  bool StringIteration(uint8_t op);  // false where a compare ends a repeat
  void Escape();

  // ---- decoding ----
  // The fetch: CS's limit and the length of an instruction are checked once, when it
  // starts (left_ bytes may be fetched without a check); past them, FetchSlow.
  QUILLOR_HOT_INLINE uint8_t Fetch8() {
    if (left_ == 0) [[unlikely]]
      return FetchSlow();
    --left_;
    return mem_[csBase_ + ip_++];
  }
  uint8_t FetchSlow();
  // The offset of the next byte, as IP holds it.
  [[nodiscard]] uint16_t Next() const { return static_cast<uint16_t>(ip_); }
  QUILLOR_HOT_INLINE uint16_t Fetch16() {
    const uint8_t lo = Fetch8();
    return static_cast<uint16_t>(lo | (Fetch8() << 8));
  }
  [[noreturn]] void NotMachineCode() const;
  void SingleStep();
  // ModRM: the register operand (reg_), and the other (rm_), a register or memory at the
  // effective address ea_ through the segment seg_ (DS, SS for BP's forms, or the prefix's).
  QUILLOR_HOT_INLINE void ModRm() {
    uint32_t ip = ip_, left = left_;
    DecodeModRm(ip, left);
    ip_ = ip;
    left_ = left;
  }
  // A byte of the instruction with the fetch position held by the caller (in registers).
  QUILLOR_HOT_INLINE uint8_t FetchAt(uint32_t& ip, uint32_t& left) {
    if (left == 0) [[unlikely]] {
      // Through the members, so that the position's address is never taken.
      ip_ = ip;
      left_ = left;
      const uint8_t b = FetchSlow();
      ip = ip_;
      left = left_;
      return b;
    }
    --left;
    return mem_[csBase_ + ip++];
  }
  // A ModRM byte decoded: its fields and, for memory, the effective address and segment.
  struct Operand {
    uint8_t mod, reg, rm;
    bool memory;
    uint8_t seg;
    uint16_t ea;
  };
  QUILLOR_HOT_INLINE void DecodeModRm(uint32_t& ip, uint32_t& left) {
    const Operand o = DecodeOperand(ip, left);
    mod_ = o.mod;
    reg_ = o.reg;
    rm_ = o.rm;
    memory_ = o.memory;
    seg_ = o.seg;
    ea_ = o.ea;
  }
  QUILLOR_HOT_INLINE Operand DecodeOperand(uint32_t& ip, uint32_t& left) {
    const uint8_t b = FetchAt(ip, left);
    Operand o{static_cast<uint8_t>(b >> 6), static_cast<uint8_t>((b >> 3) & 7),
              static_cast<uint8_t>(b & 7), false, 3, 0};
    if (o.mod == 3) return o;
    o.memory = true;
    o.ea = EffectiveAddress(o.mod, o.rm, ip, left, o.seg);
    return o;
  }
  // The effective address of a memory form of ModRM (mod below 3) with its displacement,
  // and its segment: the sum of the form's registers (BX+SI, BX+DI, BP+SI, BP+DI, SI, DI, BP
  // or a bare displacement, BX), through SS where BP is one of them, or the prefix's.
  QUILLOR_HOT_INLINE uint16_t EffectiveAddress(unsigned mod, unsigned rm, uint32_t& ip,
                                               uint32_t& left, uint8_t& seg) {
    // A switch, not a table of the registers: the branch is predicted and the register read
    // at once, where a table would put two loads before it.
    uint16_t off = 0;
    seg = 3;
    switch (rm) {
      case 0: off = static_cast<uint16_t>(c_.bx + c_.si); break;
      case 1: off = static_cast<uint16_t>(c_.bx + c_.di); break;
      case 2: off = static_cast<uint16_t>(c_.bp + c_.si); seg = 2; break;
      case 3: off = static_cast<uint16_t>(c_.bp + c_.di); seg = 2; break;
      case 4: off = c_.si; break;
      case 5: off = c_.di; break;
      case 6:
        if (mod == 0) {
          off = FetchAt(ip, left);
          off = static_cast<uint16_t>(off | (FetchAt(ip, left) << 8));
        } else {
          off = c_.bp;
          seg = 2;
        }
        break;
      default: off = c_.bx; break;
    }
    if (mod == 1) {
      off = static_cast<uint16_t>(off + static_cast<int8_t>(FetchAt(ip, left)));
    } else if (mod == 2) {
      const uint8_t lo = FetchAt(ip, left);
      off = static_cast<uint16_t>(off + (lo | (FetchAt(ip, left) << 8)));
    }
    if (override_ != 0xFF) seg = override_;
    return off;
  }
  [[noreturn]] static void Undefined() { throw Raise{vectors::kInvalidOpcode}; }
  void RequireMemory() const {
    if (!memory_) Undefined();
  }

  // ---- registers ----
  QUILLOR_HOT_INLINE uint16_t& R16(unsigned n) {
    static constexpr uint16_t Cpu::*kRegs[8] = {&Cpu::ax, &Cpu::cx, &Cpu::dx, &Cpu::bx,
                                                 &Cpu::sp, &Cpu::bp, &Cpu::si, &Cpu::di};
    return c_.*kRegs[n & 7];
  }
  uint8_t R8(unsigned n) {
    const uint16_t r = R16(n & 3);
    return static_cast<uint8_t>((n & 4) ? r >> 8 : r);
  }
  void SetR8(unsigned n, uint8_t v) {
    uint16_t& r = R16(n & 3);
    r = (n & 4) ? static_cast<uint16_t>((r & 0x00FF) | (v << 8))
                : static_cast<uint16_t>((r & 0xFF00) | v);
  }
  SegmentRegister& Sr(unsigned n) {
    static constexpr SegmentRegister Cpu::*kSegments[4] = {&Cpu::es, &Cpu::cs, &Cpu::ss,
                                                           &Cpu::ds};
    return c_.*kSegments[n & 3];
  }

  // ---- memory through the segment registers; no step ----
  QUILLOR_HOT_INLINE uint32_t Address(unsigned seg, uint16_t offset, unsigned width, bool write) {
    const AccessRights& h = Sr(seg).hidden_;
    if ((h.rights & (write ? kAnyWrite : kAnyRead)) == 0 || uint32_t{offset} + width - 1 > h.limit)
        [[unlikely]]
      return Refused(seg, offset, width, write);
    const uint32_t at = h.base + offset;
    if (write) m_.MarkWritten(at, width);
    // The bench's watch of lent memory sees machine code's accesses as it sees the host's (a
    // read-modify-write is told as the write).
    m_.Accessing(FarPtr{offset, Sr(seg).selector()}, at, width, write ? AccessKind::Write : AccessKind::Read);
    return at;
  }
  uint32_t Refused(unsigned seg, uint16_t offset, unsigned width, bool write);
  uint8_t Read8(unsigned seg, uint16_t off) { return mem_[Address(seg, off, 1, false)]; }
  QUILLOR_HOT_INLINE uint16_t Read16(unsigned seg, uint16_t off) {
    return little_endian::Load<uint16_t>(&mem_[Address(seg, off, 2, false)]);
  }
  void Write8(unsigned seg, uint16_t off, uint8_t v) { mem_[Address(seg, off, 1, true)] = v; }
  void Write16(unsigned seg, uint16_t off, uint16_t v) {
    little_endian::Store(&mem_[Address(seg, off, 2, true)], v);
  }
  uint8_t Load8(uint32_t at) const { return mem_[at]; }
  uint16_t Load16(uint32_t at) const { return little_endian::Load<uint16_t>(&mem_[at]); }
  void Store8(uint32_t at, uint8_t v) { mem_[at] = v; }
  void Store16(uint32_t at, uint16_t v) { little_endian::Store(&mem_[at], v); }

  // The operand of ModRM: a register or memory at the effective address.
  uint8_t Rm8() { return memory_ ? Read8(seg_, ea_) : R8(rm_); }
  QUILLOR_HOT_INLINE uint16_t Rm16() { return memory_ ? Read16(seg_, ea_) : R16(rm_); }
  void SetRm8(uint8_t v) {
    if (memory_)
      Write8(seg_, ea_, v);
    else
      SetR8(rm_, v);
  }
  void SetRm16(uint16_t v) {
    if (memory_)
      Write16(seg_, ea_, v);
    else
      R16(rm_) = v;
  }
  // A read-modify-write of the ModRM operand: the write is checked before the read.
  template <typename F>
  void Modify8(F f) {
    if (memory_) {
      const uint32_t at = Address(seg_, ea_, 1, true);
      Store8(at, static_cast<uint8_t>(f(Load8(at))));
    } else {
      SetR8(rm_, static_cast<uint8_t>(f(R8(rm_))));
    }
  }
  template <typename F>
  void Modify16(F f) {
    if (memory_) {
      const uint32_t at = Address(seg_, ea_, 2, true);
      Store16(at, static_cast<uint16_t>(f(Load16(at))));
    } else {
      R16(rm_) = static_cast<uint16_t>(f(R16(rm_)));
    }
  }

  // ---- the stack (through SS's hidden part) ----
  void Push(uint16_t v) { m_.StackPush16(v); }
  uint16_t Pop() { return m_.StackPop16(); }

  // ---- flags ----
  static constexpr uint16_t kArithmetic =
      kFlagOverflow | kFlagSign | kFlagZero | kFlagAuxiliary | kFlagParity;
  void SetArithmetic(bool carry, uint16_t bits) {
    c_.carry = carry;
    c_.flags = static_cast<uint16_t>((c_.flags & ~kArithmetic) | bits);
  }
  template <unsigned W>
  static uint16_t SignZeroParity(uint32_t result);
  template <unsigned W>
  uint32_t Alu(unsigned op, uint32_t a, uint32_t b);
  template <unsigned W>
  uint32_t IncDec(uint32_t a, bool dec);
  template <unsigned W>
  uint32_t Shift(unsigned op, uint32_t v, unsigned count);
  bool Condition(unsigned cc) const;
  // POPF and IRET: the word taken as the mode and the privilege let it change FLAGS.
  void PopFlags(uint16_t word, uint8_t cpl);
  void SetInterruptFlag(bool on);

  // ---- privilege and I/O (processor.cpp) ----
  bool Protected() const { return (m_.s_.processor.msw & kMswProtected) != 0; }
  uint8_t Iopl() const { return static_cast<uint8_t>((c_.flags & kFlagIopl) >> 12); }
  // IN, OUT, INS, OUTS, CLI and STI: in protected mode CPL <= IOPL.
  void RequireIo() const;
  // The instructions of privilege 0 (LGDT, LIDT, LMSW, CLTS, HLT, LLDT, LTR).
  void RequireSystem() const;
  uint16_t In(uint16_t port, bool wide);
  void Out(uint16_t port, uint16_t value, bool wide);

  // ---- far transfers (processor.cpp) ----
  void CallFar(FarPtr target);
  void JumpFar(FarPtr target);
  void ReturnFar(uint16_t argBytes);
  void InterruptReturn();
  // A host routine reached by a far call or jump of machine code.
  void CallRoutine(const Machine::Resolved& r, FarPtr target, bool jump);
  // Code that a return or IRET goes back to: a code segment at its RPL, no inner one.
  void RequireReturnCode(uint16_t cs) const;

  // ---- interrupts and exceptions (processor.cpp) ----
  // Delivers interrupt `vector` with `returnIp` pushed: through the real-mode table, or the
  // protected-mode gate; false where protected mode has no gate for it.
  bool Interrupt(uint8_t vector, uint16_t returnIp, bool software, bool hasError = false,
                 uint16_t error = 0);
  // A software interrupt (INT n, INT 3, INTO): a trap, delivered with IP past it.
  void SoftwareInterrupt(uint8_t vector);
  // A fault of this instruction: delivered with IP at the instruction, or thrown.
  void Exception(const Raise& e);
  void OwnFault(const ProtectionFault& f);
  [[noreturn]] void Unhandled(const ProtectionFault& f) const;
  // The vector and error code of a checked access's fault, as the 80286 raises it.
  Raise ExceptionOf(const ProtectionFault& f) const;

  Machine& m_;
  Cpu& c_;
  uint8_t* const mem_;  // the machine's memory, which never moves
  // The instruction being decoded.
  // (IP's two copies lie apart: stored side by side, the compiler would make one wide store
  // of them from a wide load of SP and IP, which the store of IP just before stalls.)
  // The offset of the next byte (wider than IP, so that no store of a word of the
  // registers can be taken to change it, and it stays in a register).
  uint32_t ip_ = 0;
  uint32_t csBase_ = 0;
  uint32_t left_ = 0;  // bytes that may still be fetched without a check
  uint8_t override_ = 0xFF;  // the segment named by a prefix, 0xFF for none
  uint8_t rep_ = 0;          // 0xF2, 0xF3 or 0
  // ModRM.
  uint8_t mod_ = 0, reg_ = 0, rm_ = 0;
  bool memory_ = false;
  uint8_t seg_ = 3;
  uint16_t ea_ = 0;
  bool ssLoad_ = false;       // a fault of a load of SS is #SS where the segment is absent
  uint16_t start_ = 0;        // IP of the instruction's first byte
  uint16_t sp0_ = 0;          // SP before it
  bool interrupted_ = false;  // the instruction raised an interrupt (no single-step trap)
};

}  // namespace quillor::platform
