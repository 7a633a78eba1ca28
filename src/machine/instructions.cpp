// The instructions of the 80286: the 8086 set, the 80186 additions (PUSHA, POPA, BOUND,
// ENTER, LEAVE, INS, OUTS, PUSH and IMUL with immediates, shifts and rotates by an
// immediate) and the 80286's own (the 0F group), decoded from the bytes at CS:IP and run
// over the machine's registers and memory, with the 80286's behaviour where it differs from
// the 8086's: PUSH SP pushes SP as it was, shift and rotate counts are taken modulo 32, a
// divide error returns to the dividing instruction, an unused opcode or form raises #UD, and
// an instruction of more than ten bytes raises #GP.
#include <array>
#include <bit>

#include "machine/processor.h"

namespace quillor::platform {

namespace {

// The numbers are the processor's own encoding of the segment registers, so reg_ and the bits of a
// PUSH or POP opcode can be compared with them directly.
constexpr uint8_t kEs = 0, kCs = 1, kSs = 2, kDs = 3;

template <unsigned W>
constexpr uint32_t kMask = W == 8 ? 0xFFu : 0xFFFFu;
template <unsigned W>
constexpr uint32_t kSignBit = W == 8 ? 0x80u : 0x8000u;

// The prefixes: the segments', LOCK (and F1) and the repeats.
constexpr auto kPrefix = [] {
  std::array<bool, 256> p{};
  for (const int op : {0x26, 0x2E, 0x36, 0x3E, 0xF0, 0xF1, 0xF2, 0xF3}) p[static_cast<std::size_t>(op)] = true;
  return p;
}();

// The opcodes that a ModRM byte follows (the 0F group decodes its own, after its second
// byte).
constexpr auto kHasModRm = [] {
  std::array<bool, 256> m{};
  // Below 0x40 each row of eight opcodes has four forms with a ModRM byte, then two with an
  // immediate: 0x03 has one, 0x04 (AL with an immediate) has none.
  for (int op = 0; op < 0x40; ++op) m[static_cast<std::size_t>(op)] = (op & 7) < 4;
  for (const int op : {0x62, 0x63, 0x69, 0x6B, 0xC0, 0xC1, 0xC4, 0xC5, 0xC6, 0xC7, 0xD0, 0xD1,
                       0xD2, 0xD3, 0xF6, 0xF7, 0xFE, 0xFF})
    m[static_cast<std::size_t>(op)] = true;
  for (int op = 0x80; op <= 0x8F; ++op) m[static_cast<std::size_t>(op)] = true;
  for (int op = 0xD8; op <= 0xDF; ++op) m[static_cast<std::size_t>(op)] = true;
  m[0x0F] = false;  // 0F is POP CS no more
  return m;
}();

// The value is cut to its low word before the sign is read, so bits above it do not matter:
// 0x1FFFF gives -1.
int16_t Signed16(uint32_t v) { return static_cast<int16_t>(static_cast<uint16_t>(v)); }
int8_t Signed8(uint32_t v) { return static_cast<int8_t>(static_cast<uint8_t>(v)); }

}  // namespace

template <unsigned W>
uint16_t Processor::SignZeroParity(uint32_t r) {
  // Callers hand in raw sums and differences, so the bits above the width go first: as a byte,
  // 0x100 counts as zero.
  r &= kMask<W>;
  uint16_t f = 0;
  if (r == 0) f |= kFlagZero;
  if (r & kSignBit<W>) f |= kFlagSign;
  // Parity looks at the low byte even for a word, and the flag is set for an even number of ones:
  // 0x0101 has one there and leaves it clear.
  if ((std::popcount(r & 0xFFu) & 1) == 0) f |= kFlagParity;
  return f;
}

// ADD, OR, ADC, SBB, AND, SUB, XOR, CMP by the reg field's number: the result and the flags.
template <unsigned W>
uint32_t Processor::Alu(unsigned op, uint32_t a, uint32_t b) {
  constexpr uint32_t mask = kMask<W>;
  constexpr uint32_t sign = kSignBit<W>;
  // Callers may pass more than the width, such as the whole of AX for a byte operation. The carry
  // and borrow tests below hold only for operands already cut.
  a &= mask;
  b &= mask;
  uint32_t r = 0;
  switch (op & 7) {
    case 0:    // ADD
    case 2: {  // ADC
      const uint32_t cin = (op == 2 && c_.carry) ? 1 : 0;
      r = a + b + cin;
      uint16_t f = SignZeroParity<W>(r);
      // The exclusive or of both operands and the result leaves the carries into each bit; bit 4
      // is the carry out of the low digit. 0x0F + 0x01 = 0x10 gives 0x1E, which has it set.
      if ((a ^ b ^ r) & 0x10) f |= kFlagAuxiliary;
      // Signed overflow: both operands have the sign that the result has not, as in 0x7F + 0x01 =
      // 0x80.
      if ((a ^ r) & (b ^ r) & sign) f |= kFlagOverflow;
      // The sum is held in 32 bits, so a carry shows as a value above the mask: 0xFF + 0x01 =
      // 0x100.
      SetArithmetic(r > mask, f);
      break;
    }
    case 3:    // SBB
    case 5:    // SUB
    case 7: {  // CMP
      const uint32_t cin = (op == 3 && c_.carry) ? 1 : 0;
      // A borrow wraps through all 32 bits, and the mask at the return cuts it: 0x00 - 0x01 comes
      // back as 0xFF.
      r = a - b - cin;
      uint16_t f = SignZeroParity<W>(r);
      if ((a ^ b ^ r) & 0x10) f |= kFlagAuxiliary;
      // Here overflow needs operands of different signs and a result that left the sign of the
      // first, as in 0x80 - 0x01 = 0x7F.
      if ((a ^ b) & (a ^ r) & sign) f |= kFlagOverflow;
      // The borrow is added to b in 32 bits, where it cannot wrap: SBB of 0xFF from 0xFF with the
      // carry set tests 0xFF < 0x100 and borrows again.
      SetArithmetic(a < b + cin, f);
      break;
    }
    case 1: r = a | b; SetArithmetic(false, SignZeroParity<W>(r)); break;
    case 4: r = a & b; SetArithmetic(false, SignZeroParity<W>(r)); break;
    case 6: r = a ^ b; SetArithmetic(false, SignZeroParity<W>(r)); break;
  }
  return r & mask;
}

template <unsigned W>
uint32_t Processor::IncDec(uint32_t a, bool dec) {
  // INC and DEC leave the carry alone, but Alu sets it; it is therefore saved before the add or
  // subtract of 1 and put back after. Loops that carry through ADC while counting with DEC depend
  // on this.
  const bool carry = c_.carry;
  const uint32_t r = Alu<W>(dec ? 5 : 0, a, 1);
  c_.carry = carry;
  return r;
}

// ROL, ROR, RCL, RCR, SHL, SHR, SAL (the 80286 runs /6 as SHL) and SAR, a bit at a time as
// the processor shifts, the count already taken modulo 32; a count of 0 changes nothing.
template <unsigned W>
uint32_t Processor::Shift(unsigned op, uint32_t v, unsigned count) {
  constexpr uint32_t mask = kMask<W>;
  constexpr uint32_t sign = kSignBit<W>;
  v &= mask;
  // Leaving here keeps every flag; the code below would recompute them from an unshifted value.
  if (count == 0) return v;
  // The rotates through the carry take it in on their first step, so it starts from the machine's
  // flag and not from false.
  bool cf = c_.carry;
  const uint32_t original = v;
  for (unsigned i = 0; i < count; ++i) {
    switch (op & 7) {
      case 0: cf = (v & sign) != 0; v = ((v << 1) | (cf ? 1 : 0)) & mask; break;
      case 1: cf = (v & 1) != 0; v = (v >> 1) | (cf ? sign : 0); break;
      // RCL turns the value and the carry as one ring. The outgoing bit is held aside until the
      // old carry has gone in at the bottom: byte 0x80 with the carry set gives 0x01 and the carry
      // set again. Nine steps bring a byte back to where it began.
      case 2: {
        const bool out = (v & sign) != 0;
        v = ((v << 1) | (cf ? 1 : 0)) & mask;
        cf = out;
        break;
      }
      case 3: {
        const bool out = (v & 1) != 0;
        v = (v >> 1) | (cf ? sign : 0);
        cf = out;
        break;
      }
      case 4:
      case 6: cf = (v & sign) != 0; v = (v << 1) & mask; break;
      case 5: cf = (v & 1) != 0; v >>= 1; break;
      // The sign bit is put back after the shift, so a negative value stays negative: 0x81 becomes
      // 0xC0 with the carry set.
      case 7: cf = (v & 1) != 0; v = (v >> 1) | (v & sign); break;
    }
  }
  // The overflow is worked out once, from the final value, its two top bits and the last carry,
  // for counts above 1 as well.
  const bool msb = (v & sign) != 0;
  const bool next = (v & (sign >> 1)) != 0;
  bool of = false;
  switch (op & 7) {
    case 0:
    // Set when the last bit shifted out differs from the new top bit, meaning that the last step
    // changed the sign.
    case 2: of = msb != cf; break;
    case 1:
    case 3: of = msb != next; break;
    case 4:
    case 6: of = msb != cf; break;
    // SHR by 1 overflows when the operand had its top bit set. After two or more steps both top
    // bits are zero, so the comparison gives false: 0x80 shifted by 1 sets the flag, by 2 clears
    // it.
    case 5: of = (count == 1) ? (original & sign) != 0 : msb != next; break;
    case 7: of = false; break;
  }
  if ((op & 7) < 4) {
    // Rotates change only the carry and the overflow.
    c_.carry = cf;
    c_.flags = static_cast<uint16_t>((c_.flags & ~kFlagOverflow) | (of ? kFlagOverflow : 0));
  } else {
    SetArithmetic(cf, static_cast<uint16_t>(SignZeroParity<W>(v) | (of ? kFlagOverflow : 0)));
  }
  return v;
}

bool Processor::Condition(unsigned cc) const {
  // The carry is kept apart from the flags word, so the test starts from the assembled flags
  // rather than from c_.flags.
  const uint16_t f = c_.Flags();
  const bool of = f & kFlagOverflow, cf = f & kFlagCarry, zf = f & kFlagZero, sf = f & kFlagSign,
             pf = f & kFlagParity;
  bool r = false;
  // The upper three bits of the condition choose a test and the lowest one inverts it. For opcode
  // 0x75 (JNZ) cc is 5: test 2 is the zero flag, and the odd number negates it.
  switch ((cc >> 1) & 7) {
    case 0: r = of; break;
    case 1: r = cf; break;
    case 2: r = zf; break;
    case 3: r = cf || zf; break;
    case 4: r = sf; break;
    case 5: r = pf; break;
    // Signed less: the sign of the difference is wrong exactly when it overflowed. Comparing
    // 0x8000 with 1 leaves 0x7FFF, sign clear and overflow set, so less holds.
    case 6: r = sf != of; break;
    case 7: r = zf || (sf != of); break;
  }
  return (cc & 1) ? !r : r;
}

// Runs one instruction, from its first prefix to its effect. It leaves the new position in ip_,
// which General writes to c_.ip; an instruction that cannot go on throws and skips that step.
QUILLOR_HOT_INLINE void Processor::Decode(uint32_t ip, uint32_t left) {
  // SP as the instruction found it, noted before any push or pop can move it.
  sp0_ = c_.sp;
  // The prefixes, the opcode and its ModRM with the fetch position in registers; the rest
  // of the instruction fetches through the members.
  uint8_t op = FetchAt(ip, left);
  // Prefixes may repeat and come in any order; a later segment or repeat prefix replaces the
  // earlier one of its kind.
  while (kPrefix[op]) [[unlikely]] {
    switch (op) {
      case 0x26: override_ = kEs; break;
      case 0x2E: override_ = kCs; break;
      case 0x36: override_ = kSs; break;
      case 0x3E: override_ = kDs; break;
      case 0xF2: case 0xF3: rep_ = op; break;
      default: break;  // LOCK (and F1, which the 80286 takes as it)
    }
    op = FetchAt(ip, left);
  }
  if (kHasModRm[op]) DecodeModRm(ip, left);
  // The members take over only after the ModRM byte is decoded, so that Fetch8 and Fetch16 below
  // read the immediates that follow the operand.
  ip_ = ip;
  left_ = left;
  switch (op) {
    // The eight operations of the ALU in their six forms each.
    case 0x00: case 0x08: case 0x10: case 0x18: case 0x20: case 0x28: case 0x30: case 0x38: {
      // The operation is in bits 3 to 5 of the opcode: 0x28 >> 3 is 5, SUB. CMP, number 7, only
      // reads its operand, so it does not go through Modify8.
      const unsigned alu = op >> 3;
      const uint8_t src = R8(reg_);
      if (alu == 7) {
        (void)Alu<8>(7, Rm8(), src);
      } else {
        Modify8([&](uint32_t v) { return Alu<8>(alu, v, src); });
      }
      break;
    }
    case 0x01: case 0x09: case 0x11: case 0x19: case 0x21: case 0x29: case 0x31: case 0x39: {
      const unsigned alu = op >> 3;
      const uint16_t src = R16(reg_);
      if (alu == 7) {
        (void)Alu<16>(7, Rm16(), src);
      } else {
        Modify16([&](uint32_t v) { return Alu<16>(alu, v, src); });
      }
      break;
    }
    case 0x02: case 0x0A: case 0x12: case 0x1A: case 0x22: case 0x2A: case 0x32: case 0x3A: {
      const uint8_t r = static_cast<uint8_t>(Alu<8>(op >> 3, R8(reg_), Rm8()));
      if ((op >> 3) != 7) SetR8(reg_, r);
      break;
    }
    case 0x03: case 0x0B: case 0x13: case 0x1B: case 0x23: case 0x2B: case 0x33: case 0x3B: {
      const uint16_t r = static_cast<uint16_t>(Alu<16>(op >> 3, R16(reg_), Rm16()));
      if ((op >> 3) != 7) R16(reg_) = r;
      break;
    }
    case 0x04: case 0x0C: case 0x14: case 0x1C: case 0x24: case 0x2C: case 0x34: case 0x3C: {
      const uint8_t r = static_cast<uint8_t>(Alu<8>(op >> 3, c_.ax, Fetch8()));
      if ((op >> 3) != 7) SetR8(0, r);
      break;
    }
    case 0x05: case 0x0D: case 0x15: case 0x1D: case 0x25: case 0x2D: case 0x35: case 0x3D: {
      const uint16_t r = static_cast<uint16_t>(Alu<16>(op >> 3, c_.ax, Fetch16()));
      if ((op >> 3) != 7) c_.ax = r;
      break;
    }
    case 0x06: case 0x0E: case 0x16: case 0x1E: Push(Sr(op >> 3).selector_); break;
    case 0x07: case 0x17: case 0x1F: {
      // SP moves only after LoadSegment has accepted the selector, so a refused one leaves the
      // word on the stack.
      const uint16_t v = m_.StackLoad16(c_.sp);
      LoadSegment(static_cast<SegmentIndex>(op >> 3), v);
      c_.sp = static_cast<uint16_t>(c_.sp + 2);
      // POP SS: no interrupt before the next instruction, which sets SP.
      if (op == 0x17) m_.s_.inhibitedStep = m_.Steps() + 1;
      break;
    }
    case 0x0F: ExtendedGroup(); break;
    case 0x27: case 0x2F: {  // DAA, DAS
      const uint8_t al = static_cast<uint8_t>(c_.ax);
      const bool cf = c_.carry;
      const bool af = (c_.flags & kFlagAuxiliary) != 0;
      const bool sub = op == 0x2F;
      uint8_t r = al;
      bool newAf = false, newCf = false;
      // Both tests look at the original AL and flags, not at the half-adjusted r. For DAA, 0x9A
      // gains 6 to give 0xA0, and since 0x9A is above 0x99 it gains 0x60 too: the result is 0x00
      // with both carries set.
      if ((al & 0x0F) > 9 || af) {
        r = static_cast<uint8_t>(sub ? r - 6 : r + 6);
        newAf = true;
      }
      if (al > 0x99 || cf) {
        r = static_cast<uint8_t>(sub ? r - 0x60 : r + 0x60);
        newCf = true;
      }
      SetR8(0, r);
      uint16_t f = SignZeroParity<8>(r);
      if (newAf) f |= kFlagAuxiliary;
      // The overflow that the 80286 leaves: as if the adjustment were an add or subtract.
      if (sub ? ((al ^ r) & al & 0x80) != 0 : ((al ^ r) & r & 0x80) != 0) f |= kFlagOverflow;
      SetArithmetic(newCf, f);
      break;
    }
    case 0x37: case 0x3F: {  // AAA, AAS
      const uint8_t al = static_cast<uint8_t>(c_.ax);
      const bool adjust = (al & 0x0F) > 9 || (c_.flags & kFlagAuxiliary) != 0;
      uint16_t ax = c_.ax;
      if (adjust) {
        if (op == 0x37) {
          // One add puts 6 in AL and 1 in AH, and a carry out of AL reaches AH as well: 0x000B
          // becomes 0x0111 and, after the mask below, 0x0101, the digits of 11.
          ax = static_cast<uint16_t>(ax + 0x106);
        } else {
          // The 6 comes off the whole word, so a borrow out of AL lowers AH before the separate
          // decrement: 0x0200 gives 0x01FA, then 0x00FA, and 0x000A after the mask.
          ax = static_cast<uint16_t>(ax - 6);
          ax = static_cast<uint16_t>((ax & 0x00FF) | (((ax >> 8) - 1) & 0xFF) << 8);
        }
      }
      c_.ax = static_cast<uint16_t>(ax & 0xFF0F);
      uint16_t f = SignZeroParity<8>(c_.ax);
      if (adjust) f |= kFlagAuxiliary;
      SetArithmetic(adjust, f);
      break;
    }
    case 0x40: case 0x41: case 0x42: case 0x43: case 0x44: case 0x45: case 0x46: case 0x47:
      // The opcode's low three bits are the register's number, so the opcode itself serves as the
      // index here and in the other one-register forms.
      R16(op) = static_cast<uint16_t>(IncDec<16>(R16(op), false));
      break;
    case 0x48: case 0x49: case 0x4A: case 0x4B: case 0x4C: case 0x4D: case 0x4E: case 0x4F:
      R16(op) = static_cast<uint16_t>(IncDec<16>(R16(op), true));
      break;
    case 0x50: case 0x51: case 0x52: case 0x53: case 0x54: case 0x55: case 0x56: case 0x57:
      Push(R16(op));  // PUSH SP pushes SP as it was before the push
      break;
    case 0x58: case 0x59: case 0x5A: case 0x5B: case 0x5C: case 0x5D: case 0x5E: case 0x5F: {
      // The pop is complete before the register is written, so POP SP ends with the word popped
      // and not with the advanced SP.
      const uint16_t v = Pop();
      R16(op) = v;
      break;
    }
    case 0x60:
      if (Protected()) {
        m_.PushAllRegisters();
      } else {
        // In real mode each word is pushed on its own, SP wrapping within the segment.
        const uint16_t sp = c_.sp;
        for (const uint16_t v : {c_.ax, c_.cx, c_.dx, c_.bx, sp, c_.bp, c_.si, c_.di}) Push(v);
      }
      break;
    case 0x61:
      if (Protected()) {
        m_.PopAllRegisters();
      } else {
        // The reverse of PUSHA's order. The fourth word is the SP that PUSHA stored; it is taken
        // off and dropped, because SP has to follow the pops.
        c_.di = Pop();
        c_.si = Pop();
        c_.bp = Pop();
        (void)Pop();
        c_.bx = Pop();
        c_.dx = Pop();
        c_.cx = Pop();
        c_.ax = Pop();
      }
      break;
    case 0x62: {  // BOUND
      RequireMemory();
      const int16_t lower = Signed16(Read16(seg_, ea_));
      const int16_t upper = Signed16(Read16(seg_, static_cast<uint16_t>(ea_ + 2)));
      const int16_t v = Signed16(R16(reg_));
      // Both bounds are signed and belong to the range: with 0 and 4, an index of 4 passes, 5 and
      // -1 raise #BR.
      if (v < lower || v > upper) throw Raise{vectors::kBound};
      break;
    }
    case 0x63: {  // ARPL
      if (!Protected()) Undefined();
      const uint16_t src = R16(reg_);
      bool adjusted = false;
      Modify16([&](uint32_t v) {
        // The low two bits of a selector are its RPL. The destination's is raised to the source's
        // but not lowered: 0x0014 against 0x0017 becomes 0x0017 with the zero flag set, while
        // 0x0017 against 0x0014 stays as it is with the flag clear.
        if ((v & 3) < (src & 3)) {
          adjusted = true;
          return (v & 0xFFFC) | (src & 3);
        }
        return v;
      });
      c_.flags = static_cast<uint16_t>((c_.flags & ~kFlagZero) | (adjusted ? kFlagZero : 0));
      break;
    }
    case 0x68: Push(Fetch16()); break;
    // The byte is sign-extended to a word: 0xFE is pushed as 0xFFFE.
    case 0x6A: Push(static_cast<uint16_t>(static_cast<int8_t>(Fetch8()))); break;
    case 0x69: case 0x6B: {  // IMUL r16, r/m16, immediate
      const int32_t a = Signed16(Rm16());
      const int32_t b = op == 0x69 ? Signed16(Fetch16()) : static_cast<int8_t>(Fetch8());
      const int32_t r = a * b;
      R16(reg_) = static_cast<uint16_t>(r);
      // Carry and overflow report a product that its word does not hold: 300 * 300 = 90000 is
      // 0x15F90, so 0x5F90 is stored and both are set. The 32-bit product itself cannot overflow.
      const bool over = r != static_cast<int16_t>(r);
      SetArithmetic(over, static_cast<uint16_t>(SignZeroParity<16>(static_cast<uint32_t>(r)) |
                                                (over ? kFlagOverflow : 0)));
      break;
    }
    case 0x6C: case 0x6D: case 0x6E: case 0x6F: case 0xA4: case 0xA5: case 0xA6: case 0xA7:
    case 0xAA: case 0xAB: case 0xAC: case 0xAD: case 0xAE: case 0xAF:
      StringInstruction(op);
      break;
    case 0x70: case 0x71: case 0x72: case 0x73: case 0x74: case 0x75: case 0x76: case 0x77:
    case 0x78: case 0x79: case 0x7A: case 0x7B: case 0x7C: case 0x7D: case 0x7E: case 0x7F: {
      // The displacement is fetched whether or not the jump is taken, so that ip_ stands behind
      // it. It counts from there and wraps at 64K: EB FE, two bytes long, jumps to itself.
      const auto d = static_cast<int8_t>(Fetch8());
      if (Condition(op & 0x0F)) ip_ = static_cast<uint16_t>(ip_ + d);
      break;
    }
    case 0x80: case 0x81: case 0x82: case 0x83: Group1(op); break;
    case 0x84: (void)Alu<8>(4, Rm8(), R8(reg_)); break;
    case 0x85: (void)Alu<16>(4, Rm16(), R16(reg_)); break;
    case 0x86: {
      const uint8_t r = R8(reg_);
      uint8_t old = 0;
      // The store to the operand comes before the register changes, so a fault of the store leaves
      // the register with its old value.
      Modify8([&](uint32_t v) {
        old = static_cast<uint8_t>(v);
        return r;
      });
      SetR8(reg_, old);
      break;
    }
    case 0x87: {
      const uint16_t r = R16(reg_);
      uint16_t old = 0;
      Modify16([&](uint32_t v) {
        old = static_cast<uint16_t>(v);
        return r;
      });
      R16(reg_) = old;
      break;
    }
    case 0x88: SetRm8(R8(reg_)); break;
    case 0x89: SetRm16(R16(reg_)); break;
    case 0x8A: SetR8(reg_, Rm8()); break;
    case 0x8B: R16(reg_) = Rm16(); break;
    case 0x8C:
      if (reg_ > 3) Undefined();
      SetRm16(Sr(reg_).selector_);
      break;
    case 0x8D:
      // LEA takes the offset alone and reads no memory; a register operand has no address and is
      // undefined.
      RequireMemory();
      R16(reg_) = ea_;
      break;
    case 0x8E: {
      // CS cannot be loaded by a MOV, although 0x8C above may store it.
      if (reg_ == kCs || reg_ > 3) Undefined();
      const uint16_t v = Rm16();
      LoadSegment(static_cast<SegmentIndex>(reg_), v);
      // As for POP SS, interrupts wait one more instruction, so that SS and SP can be changed as a
      // pair.
      if (reg_ == kSs) m_.s_.inhibitedStep = m_.Steps() + 1;
      break;
    }
    case 0x8F: {
      if (reg_ != 0) Undefined();
      // The word is popped first (a fault of the store puts SP back, as every fault does).
      const uint16_t v = m_.StackLoad16(c_.sp);
      c_.sp = static_cast<uint16_t>(c_.sp + 2);
      SetRm16(v);
      break;
    }
    case 0x90: break;
    case 0x91: case 0x92: case 0x93: case 0x94: case 0x95: case 0x96: case 0x97: {
      const uint16_t v = R16(op);
      R16(op) = c_.ax;
      c_.ax = v;
      break;
    }
    case 0x98: c_.ax = static_cast<uint16_t>(static_cast<int8_t>(c_.ax)); break;
    case 0x99: c_.dx = (c_.ax & 0x8000) ? 0xFFFF : 0; break;
    case 0x9A: {
      const uint16_t off = Fetch16();
      const uint16_t sel = Fetch16();
      CallFar(FarPtr{off, sel});
      break;
    }
    case 0x9B:  // WAIT
      // WAIT raises #NM only with both bits set; ESC has a different test, in Escape.
      if ((m_.s_.processor.msw & (kMswMonitor | kMswTaskSwitched)) ==
          (kMswMonitor | kMswTaskSwitched))
        throw Raise{vectors::kNoCoprocessor};
      break;
    case 0x9C: {
      uint16_t f = c_.Flags();
      // In real mode the pushed copy shows IOPL and nested task as zero; the flags themselves are
      // not changed.
      if (!Protected()) f &= static_cast<uint16_t>(~(kFlagIopl | kFlagNestedTask));
      Push(f);
      break;
    }
    case 0x9D: {
      const uint16_t f = Pop();
      PopFlags(f, m_.s_.cpl);
      break;
    }
    case 0x9E: {  // SAHF
      const auto ah = static_cast<uint16_t>(c_.ax >> 8);
      constexpr uint16_t kLow = kFlagSign | kFlagZero | kFlagAuxiliary | kFlagParity;
      // The carry has its own field and is set apart from the other four flags. The overflow lies
      // above the low byte and is kept.
      c_.carry = (ah & kFlagCarry) != 0;
      c_.flags = static_cast<uint16_t>((c_.flags & ~kLow) | (ah & kLow));
      break;
    }
    case 0x9F:  // LAHF
      c_.ax = static_cast<uint16_t>((c_.ax & 0x00FF) | ((c_.Flags() & 0xFF) << 8));
      break;
    case 0xA0: case 0xA1: case 0xA2: case 0xA3: {
      const uint16_t off = Fetch16();
      // These forms have no ModRM byte to settle the segment, so it is chosen here; 0xFF in
      // override_ means that no prefix named one.
      const uint8_t seg = override_ != 0xFF ? override_ : kDs;
      switch (op) {
        case 0xA0: SetR8(0, Read8(seg, off)); break;
        case 0xA1: c_.ax = Read16(seg, off); break;
        case 0xA2: Write8(seg, off, static_cast<uint8_t>(c_.ax)); break;
        default: Write16(seg, off, c_.ax); break;
      }
      break;
    }
    case 0xA8: (void)Alu<8>(4, c_.ax, Fetch8()); break;
    case 0xA9: (void)Alu<16>(4, c_.ax, Fetch16()); break;
    case 0xB0: case 0xB1: case 0xB2: case 0xB3: case 0xB4: case 0xB5: case 0xB6: case 0xB7:
      SetR8(op, Fetch8());
      break;
    case 0xB8: case 0xB9: case 0xBA: case 0xBB: case 0xBC: case 0xBD: case 0xBE: case 0xBF:
      R16(op) = Fetch16();
      break;
    case 0xC0: case 0xC1: case 0xD0: case 0xD1: case 0xD2: case 0xD3: Group2(op); break;
    case 0xC2: case 0xC3: {
      const uint16_t n = op == 0xC2 ? Fetch16() : 0;
      const uint16_t to = m_.StackLoad16(c_.sp);
      // The target is checked against the limit of CS before SP and ip_ change, so the exception
      // finds both as they were.
      if (to > c_.cs.hidden_.limit) throw Raise{vectors::kGeneralProtection, true, 0};
      // The return word comes off first, then the n bytes of arguments: RET 4 with SP at 0x0FF0
      // leaves 0x0FF6.
      c_.sp = static_cast<uint16_t>(c_.sp + 2 + n);
      ip_ = to;
      break;
    }
    case 0xC4: case 0xC5: {
      RequireMemory();
      // Both words are read before the segment register changes, since LDS may replace the very
      // segment they are read through. The general register comes last, so that a refused selector
      // leaves it alone.
      const uint16_t off = Read16(seg_, ea_);
      const uint16_t sel = Read16(seg_, static_cast<uint16_t>(ea_ + 2));
      LoadSegment(op == 0xC4 ? SegmentIndex::Es : SegmentIndex::Ds, sel);
      R16(reg_) = off;
      break;
    }
    case 0xC6:
      if (reg_ != 0) Undefined();
      SetRm8(Fetch8());
      break;
    case 0xC7:
      if (reg_ != 0) Undefined();
      SetRm16(Fetch16());
      break;
    case 0xC8: {  // ENTER
      const uint16_t size = Fetch16();
      // The nesting level is taken modulo 32.
      const uint8_t level = static_cast<uint8_t>(Fetch8() & 0x1F);
      Push(c_.bp);
      // The new frame begins where the old BP was just pushed. BP itself is set at the end,
      // because the copies below still walk down from the old one.
      const uint16_t frame = c_.sp;
      if (level > 0) {
        uint16_t bp = c_.bp;
        // Copies level - 1 frame pointers of the enclosing procedures, then adds this one's. ENTER
        // 8,2 with SP 0x1000 and BP 0x2000 puts BP at 0x0FFE, the word from 0x1FFE at 0x0FFC and
        // 0x0FFE at 0x0FFA; BP becomes 0x0FFE and SP 0x0FF2.
        for (uint8_t i = 1; i < level; ++i) {
          bp = static_cast<uint16_t>(bp - 2);
          Push(Read16(kSs, bp));
        }
        Push(frame);
      }
      c_.bp = frame;
      c_.sp = static_cast<uint16_t>(c_.sp - size);
      break;
    }
    case 0xC9: {  // LEAVE
      // The saved BP is read through the old BP before either register changes, so a fault here
      // leaves the frame intact.
      const uint16_t v = m_.StackLoad16(c_.bp);
      c_.sp = static_cast<uint16_t>(c_.bp + 2);
      c_.bp = v;
      break;
    }
    case 0xCA: ReturnFar(Fetch16()); break;
    case 0xCB: ReturnFar(0); break;
    case 0xCC: SoftwareInterrupt(vectors::kBreakpoint); break;
    case 0xCD: SoftwareInterrupt(Fetch8()); break;
    case 0xCE:
      if (c_.flags & kFlagOverflow) SoftwareInterrupt(vectors::kOverflow);
      break;
    case 0xCF: InterruptReturn(); break;
    case 0xD4: {  // AAM
      const uint8_t base = Fetch8();
      // The base is an immediate, so zero is possible and counts as a divide error. With base 10,
      // AL = 75 gives AX = 0x0705.
      if (base == 0) throw Raise{vectors::kDivideError};
      const uint8_t al = static_cast<uint8_t>(c_.ax);
      c_.ax = static_cast<uint16_t>(((al / base) << 8) | (al % base));
      SetArithmetic(false, SignZeroParity<8>(c_.ax));
      break;
    }
    case 0xD5: {  // AAD
      const uint8_t base = Fetch8();
      const uint8_t al = static_cast<uint8_t>(c_.ax);
      const uint8_t ah = static_cast<uint8_t>(c_.ax >> 8);
      // The inverse of AAM: AX = 0x0705 with base 10 gives 70 + 5 = 0x4B, and AH ends as zero.
      const uint32_t product = uint32_t{ah} * base;
      const uint32_t sum = al + (product & 0xFF);
      c_.ax = static_cast<uint16_t>(sum & 0xFF);
      // The flags of the add of AL and the low byte of AH times the base.
      (void)Alu<8>(0, al, product);
      break;
    }
    case 0xD6: SetR8(0, c_.carry ? 0xFF : 0x00); break;  // SALC
    case 0xD7: SetR8(0, Read8(override_ != 0xFF ? override_ : kDs,
                              static_cast<uint16_t>(c_.bx + (c_.ax & 0xFF))));
      break;
    case 0xD8: case 0xD9: case 0xDA: case 0xDB: case 0xDC: case 0xDD: case 0xDE: case 0xDF:
      Escape();
      break;
    case 0xE0: case 0xE1: case 0xE2: case 0xE3: {
      const auto d = static_cast<int8_t>(Fetch8());
      bool jump = false;
      if (op == 0xE3) {
        // JCXZ tests CX without counting it down and looks at no flag.
        jump = c_.cx == 0;
      } else {
        // The count goes down before the test and no flag changes, so CX = 0 wraps to 0xFFFF and
        // the loop runs 65536 times. LOOPE (0xE1) also needs the zero flag set, LOOPNE (0xE0)
        // needs it clear.
        c_.cx = static_cast<uint16_t>(c_.cx - 1);
        const bool zf = (c_.flags & kFlagZero) != 0;
        jump = c_.cx != 0 && (op == 0xE2 || (op == 0xE1 ? zf : !zf));
      }
      if (jump) ip_ = static_cast<uint16_t>(ip_ + d);
      break;
    }
    case 0xE4: case 0xE5: {
      const uint8_t port = Fetch8();
      RequireIo();
      const uint16_t v = In(port, op == 0xE5);
      if (op == 0xE5)
        c_.ax = v;
      else
        SetR8(0, static_cast<uint8_t>(v));
      break;
    }
    case 0xE6: case 0xE7: {
      const uint8_t port = Fetch8();
      RequireIo();
      Out(port, c_.ax, op == 0xE7);
      break;
    }
    case 0xEC: case 0xED:
      RequireIo();
      if (op == 0xED)
        c_.ax = In(c_.dx, true);
      else
        SetR8(0, static_cast<uint8_t>(In(c_.dx, false)));
      break;
    case 0xEE: case 0xEF:
      RequireIo();
      Out(c_.dx, c_.ax, op == 0xEF);
      break;
    case 0xE8: {
      const uint16_t d = Fetch16();
      // The displacement has been fetched, so Next() is the address after the call. With a call at
      // 0x0200 and d = 0xFFFD, 0x0203 is pushed and ip_ wraps back to 0x0200.
      Push(Next());
      ip_ = static_cast<uint16_t>(ip_ + d);
      break;
    }
    case 0xE9: {
      const uint16_t d = Fetch16();
      ip_ = static_cast<uint16_t>(ip_ + d);
      break;
    }
    case 0xEA: {
      const uint16_t off = Fetch16();
      const uint16_t sel = Fetch16();
      JumpFar(FarPtr{off, sel});
      break;
    }
    case 0xEB: {
      const auto d = static_cast<int8_t>(Fetch8());
      ip_ = static_cast<uint16_t>(ip_ + d);
      break;
    }
    case 0xF4:
      RequireSystem();
      // Loop sees this after the instruction has been counted and stops; its next call clears it
      // and goes on.
      m_.s_.processor.halted = true;
      break;
    case 0xF5: c_.carry = !c_.carry; break;
    case 0xF6: Group3(false); break;
    case 0xF7: Group3(true); break;
    case 0xF8: c_.carry = false; break;
    case 0xF9: c_.carry = true; break;
    case 0xFA:
      RequireIo();
      c_.interruptFlag = false;
      break;
    case 0xFB:
      RequireIo();
      // STI with interrupts already enabled does nothing, so it does not start the delay again.
      if (!c_.interruptFlag) m_.EnableInterrupts();  // one more instruction runs first
      break;
    case 0xFC: c_.flags = static_cast<uint16_t>(c_.flags & ~kFlagDirection); break;
    case 0xFD: c_.flags = static_cast<uint16_t>(c_.flags | kFlagDirection); break;
    case 0xFE: {
      if (reg_ > 1) Undefined();
      const bool dec = reg_ == 1;
      Modify8([&](uint32_t v) { return IncDec<8>(v, dec); });
      break;
    }
    case 0xFF: Group5(); break;
    default: Undefined();  // 0x64 to 0x67
  }
}

// ALU operations with an immediate, chosen by the reg field. The immediate is fetched before the
// operand is read or written, and 0x80 and 0x82 behave alike.
void Processor::Group1(uint8_t op) {
  const unsigned alu = reg_;
  if (op == 0x81) {
    const uint16_t imm = Fetch16();
    if (alu == 7)
      (void)Alu<16>(7, Rm16(), imm);
    else
      Modify16([&](uint32_t v) { return Alu<16>(alu, v, imm); });
  } else if (op == 0x83) {
    // A byte immediate for a word operand is sign-extended, so 0xFF adds or compares as 0xFFFF,
    // which is -1.
    const auto imm = static_cast<uint16_t>(static_cast<int8_t>(Fetch8()));
    if (alu == 7)
      (void)Alu<16>(7, Rm16(), imm);
    else
      Modify16([&](uint32_t v) { return Alu<16>(alu, v, imm); });
  } else {
    const uint8_t imm = Fetch8();
    if (alu == 7)
      (void)Alu<8>(7, Rm8(), imm);
    else
      Modify8([&](uint32_t v) { return Alu<8>(alu, v, imm); });
  }
}

void Processor::Group2(uint8_t op) {
  unsigned count = 1;
  if (op == 0xC0 || op == 0xC1)
    count = Fetch8();
  else if (op == 0xD2 || op == 0xD3)
    count = c_.cx & 0xFF;
  // The count is taken modulo 32 for both widths: CL = 0x21 shifts once, and 0x20 becomes 0, for
  // which Shift changes neither the value nor the flags.
  count &= 0x1F;
  const unsigned kind = reg_;
  if (op & 1)
    Modify16([&](uint32_t v) { return Shift<16>(kind, v, count); });
  else
    Modify8([&](uint32_t v) { return Shift<8>(kind, v, count); });
}

void Processor::Group3(bool wide) {
  switch (reg_) {
    case 0:
    case 1:  // TEST (the 80286 runs /1 as /0)
      if (wide) {
        const uint16_t v = Rm16();
        (void)Alu<16>(4, v, Fetch16());
      } else {
        const uint8_t v = Rm8();
        (void)Alu<8>(4, v, Fetch8());
      }
      break;
    case 2:
      // NOT changes no flag and so does not go through Alu.
      if (wide)
        Modify16([](uint32_t v) { return ~v; });
      else
        Modify8([](uint32_t v) { return ~v; });
      break;
    case 3:
      // NEG is a subtraction from 0, which gives its flags: the carry is set for anything but 0,
      // and the overflow for 0x8000, which stays 0x8000.
      if (wide)
        Modify16([&](uint32_t v) { return Alu<16>(5, 0, v); });
      else
        Modify8([&](uint32_t v) { return Alu<8>(5, 0, v); });
      break;
    case 4:
    case 5: {  // MUL, IMUL
      bool over = false;
      uint32_t low = 0;
      if (wide) {
        const uint16_t v = Rm16();
        if (reg_ == 4) {
          const uint32_t r = uint32_t{c_.ax} * v;
          c_.ax = static_cast<uint16_t>(r);
          c_.dx = static_cast<uint16_t>(r >> 16);
          // MUL reports carry and overflow when the upper half is not zero: 0x1000 * 0x10 leaves
          // DX = 1 and sets both.
          over = c_.dx != 0;
        } else {
          const int32_t r = int32_t{Signed16(c_.ax)} * Signed16(v);
          c_.ax = static_cast<uint16_t>(r);
          c_.dx = static_cast<uint16_t>(static_cast<uint32_t>(r) >> 16);
          // For IMUL the upper half may be a plain sign extension: -1 * 1 gives DX = AX = 0xFFFF
          // and is no overflow.
          over = r != static_cast<int16_t>(r);
        }
        low = c_.ax;
      } else {
        const uint8_t v = Rm8();
        if (reg_ == 4) {
          c_.ax = static_cast<uint16_t>((c_.ax & 0xFF) * v);
          over = (c_.ax >> 8) != 0;
        } else {
          const int16_t r = static_cast<int16_t>(Signed8(c_.ax) * Signed8(v));
          c_.ax = static_cast<uint16_t>(r);
          over = r != static_cast<int8_t>(r);
        }
        low = c_.ax & 0xFF;
      }
      // Sign, zero and parity come from the lower half of the product alone, so a word product of
      // 0x10000 counts as zero.
      const uint16_t szp = wide ? SignZeroParity<16>(low) : SignZeroParity<8>(low);
      SetArithmetic(over, static_cast<uint16_t>(szp | (over ? kFlagOverflow : 0)));
      break;
    }
    case 6:
    case 7: {  // DIV, IDIV: a quotient too large is a divide error, at the instruction
      if (wide) {
        const uint16_t v = Rm16();
        // Each check that can raise comes before AX or DX is written, so the handler of a divide
        // error finds the dividend unchanged.
        if (v == 0) throw Raise{vectors::kDivideError};
        const uint32_t n = (uint32_t{c_.dx} << 16) | c_.ax;
        if (reg_ == 6) {
          const uint32_t q = n / v;
          if (q > 0xFFFF) throw Raise{vectors::kDivideError};
          c_.dx = static_cast<uint16_t>(n % v);
          c_.ax = static_cast<uint16_t>(q);
        } else {
          const auto sn = static_cast<int32_t>(n);
          const int32_t d = Signed16(v);
          // This one division has no 32-bit result and is undefined in C++, so it is caught before
          // the operator runs.
          if (sn == INT32_MIN && d == -1) throw Raise{vectors::kDivideError};
          const int32_t q = sn / d;
          if (q > 0x7FFF || q < -0x8000) throw Raise{vectors::kDivideError};
          // Division cuts toward zero and the remainder takes the dividend's sign, in C++ as on
          // the processor: -7 by 2 gives -3 and -1.
          c_.dx = static_cast<uint16_t>(sn % d);
          c_.ax = static_cast<uint16_t>(q);
        }
      } else {
        const uint8_t v = Rm8();
        if (v == 0) throw Raise{vectors::kDivideError};
        if (reg_ == 6) {
          const uint32_t q = c_.ax / v;
          if (q > 0xFF) throw Raise{vectors::kDivideError};
          c_.ax = static_cast<uint16_t>(((c_.ax % v) << 8) | q);
        } else {
          const int32_t sn = Signed16(c_.ax);
          const int32_t d = Signed8(v);
          // No case for the lowest dividend is needed here: -32768 / -1 is 32768, which fits 32
          // bits and fails the range test below.
          const int32_t q = sn / d;
          if (q > 0x7F || q < -0x80) throw Raise{vectors::kDivideError};
          const int32_t r = sn % d;
          c_.ax = static_cast<uint16_t>(((r & 0xFF) << 8) | (q & 0xFF));
        }
      }
      break;
    }
  }
}

void Processor::Group5() {
  switch (reg_) {
    case 0: Modify16([&](uint32_t v) { return IncDec<16>(v, false); }); break;
    case 1: Modify16([&](uint32_t v) { return IncDec<16>(v, true); }); break;
    case 2: {
      // The target is read before the push, which could change it when it lies on the stack or is
      // SP itself.
      const uint16_t to = Rm16();
      Push(Next());
      ip_ = to;
      break;
    }
    case 3:
    case 5: {
      // The far forms need a pointer in memory, offset first and then selector; a register cannot
      // hold one.
      RequireMemory();
      const uint16_t off = Read16(seg_, ea_);
      const uint16_t sel = Read16(seg_, static_cast<uint16_t>(ea_ + 2));
      if (reg_ == 3)
        CallFar(FarPtr{off, sel});
      else
        JumpFar(FarPtr{off, sel});
      break;
    }
    case 4: ip_ = Rm16(); break;
    case 6: {
      // PUSH of a word of the stack itself: the word is read before SP moves.
      const uint16_t v = Rm16();
      Push(v);
      break;
    }
    default: Undefined();
  }
}

// ESC: the coprocessor's instructions. With none present and no emulation asked for, the
// instruction's operand is decoded and nothing else happens.
void Processor::Escape() {
  if (m_.s_.processor.msw & (kMswEmulate | kMswTaskSwitched)) throw Raise{vectors::kNoCoprocessor};
}

// Without a repeat prefix one iteration runs and CX is neither tested nor changed. With one, CX =
// 0 runs none and leaves the flags as they were.
void Processor::StringInstruction(uint8_t op) {
  if (rep_ == 0) {
    (void)StringIteration(op);
    return;
  }
  // Repeated: one step per iteration after the first (whose step is the instruction's), so
  // that an interrupt can arrive between two iterations; it finds IP at the instruction,
  // which resumes with what is left.
  bool first = true;
  while (c_.cx != 0) {
    if (!first) m_.Step();
    first = false;
    const bool go = StringIteration(op);
    // CX goes down after the iteration, so a fault inside it leaves that element still counted.
    // The stop comes later still: a REPE CMPSB with CX = 5 that finds a difference at the second
    // byte ends with CX = 3.
    c_.cx = static_cast<uint16_t>(c_.cx - 1);
    if (!go) break;
  }
}

// Handles one element and says whether a repeat may go on. CMPS and SCAS can answer false; the
// others run until CX is used up, under either repeat prefix.
bool Processor::StringIteration(uint8_t op) {
  const bool wide = op & 1;
  // The step is the element's size, negative when the direction flag is set; as a 16-bit value, -2
  // is 0xFFFE, and adding it wraps within the segment.
  const auto delta =
      static_cast<uint16_t>((c_.flags & kFlagDirection) ? (wide ? -2 : -1) : (wide ? 2 : 1));
  // A segment prefix applies to the source at SI; the destination at DI stays in ES.
  const uint8_t src = override_ != 0xFF ? override_ : kDs;
  bool go = true;
  switch (op) {
    case 0x6C: case 0x6D: {  // INS: DI moves before the store, which may fault
      RequireIo();
      const uint16_t v = In(c_.dx, wide);
      const uint16_t di = c_.di;
      c_.di = static_cast<uint16_t>(c_.di + delta);
      if (wide)
        Write16(kEs, di, v);
      else
        Write8(kEs, di, static_cast<uint8_t>(v));
      break;
    }
    case 0x6E: case 0x6F: {  // OUTS: SI moves before the load, which may fault
      RequireIo();
      const uint16_t si = c_.si;
      c_.si = static_cast<uint16_t>(c_.si + delta);
      const uint16_t v = wide ? Read16(src, si) : Read8(src, si);
      Out(c_.dx, v, wide);
      break;
    }
    case 0xA4: case 0xA5: {  // MOVS
      if (wide) {
        const uint16_t v = Read16(src, c_.si);
        Write16(kEs, c_.di, v);
      } else {
        const uint8_t v = Read8(src, c_.si);
        Write8(kEs, c_.di, v);
      }
      // SI and DI move after both accesses, so a fault leaves them at the element that failed and
      // the instruction can be run again.
      c_.si = static_cast<uint16_t>(c_.si + delta);
      c_.di = static_cast<uint16_t>(c_.di + delta);
      break;
    }
    case 0xA6: case 0xA7: {  // CMPS
      if (wide)
        (void)Alu<16>(7, Read16(src, c_.si), Read16(kEs, c_.di));
      else
        (void)Alu<8>(7, Read8(src, c_.si), Read8(kEs, c_.di));
      c_.si = static_cast<uint16_t>(c_.si + delta);
      c_.di = static_cast<uint16_t>(c_.di + delta);
      // 0xF3 goes on while the elements are equal, 0xF2 while they differ. Without a prefix the
      // caller ignores the answer.
      go = ((c_.flags & kFlagZero) != 0) == (rep_ == 0xF3);
      break;
    }
    case 0xAA: case 0xAB:  // STOS
      if (wide)
        Write16(kEs, c_.di, c_.ax);
      else
        Write8(kEs, c_.di, static_cast<uint8_t>(c_.ax));
      c_.di = static_cast<uint16_t>(c_.di + delta);
      break;
    case 0xAC: case 0xAD:  // LODS
      if (wide)
        c_.ax = Read16(src, c_.si);
      else
        SetR8(0, Read8(src, c_.si));
      c_.si = static_cast<uint16_t>(c_.si + delta);
      break;
    case 0xAE: case 0xAF:  // SCAS
      if (wide)
        (void)Alu<16>(7, c_.ax, Read16(kEs, c_.di));
      else
        (void)Alu<8>(7, c_.ax, Read8(kEs, c_.di));
      c_.di = static_cast<uint16_t>(c_.di + delta);
      go = ((c_.flags & kFlagZero) != 0) == (rep_ == 0xF3);
      break;
  }
  return go;
}

// The 80286's own instructions (0F): the local table and the task register, the tests of
// a selector, the tables' registers, the machine status word and CLTS. Those of protected
// mode alone (SLDT, STR, LLDT, LTR, VERR, VERW, LAR, LSL) are unused opcodes in real mode.
void Processor::ExtendedGroup() {
  const uint8_t op = Fetch8();
  ProcessorRegisters& p = m_.s_.processor;
  switch (op) {
    case 0x00: {
      // The table of ModRM opcodes leaves 0x0F out, so the byte is decoded here, once the second
      // opcode byte is known.
      ModRm();
      if (!Protected() || reg_ > 5) Undefined();
      switch (reg_) {
        case 0: SetRm16(p.ldtr); break;
        case 1: SetRm16(p.tr); break;
        case 2: {
          // Privilege is checked before the operand is read, so a program without it gets that
          // fault and not one of the operand.
          RequireSystem();
          const uint16_t sel = Rm16();
          m_.LoadLocalTable(sel);
          break;
        }
        case 3: {
          RequireSystem();
          const uint16_t sel = Rm16();
          m_.LoadTaskRegister(sel);
          break;
        }
        case 4:
        case 5: {
          const uint16_t sel = Rm16();
          const Descriptor* d = m_.Visible(sel);
          bool ok = false;
          if (d != nullptr) {
            const bool code = (d->access & access::kExecutable) != 0;
            const bool rw = (d->access & access::kReadWrite) != 0;
            // VERR accepts data segments, which are readable by nature, and code with the read
            // bit; VERW accepts writable data and no code. A selector that Visible does not find
            // clears the zero flag and raises nothing.
            ok = reg_ == 4 ? (!code || rw) : (!code && rw);
          }
          c_.flags = static_cast<uint16_t>((c_.flags & ~kFlagZero) | (ok ? kFlagZero : 0));
          break;
        }
      }
      break;
    }
    case 0x01: {
      ModRm();
      switch (reg_) {
        case 0:
        case 1: {  // SGDT, SIDT: the sixth byte reads 0xFF on the 80286
          RequireMemory();
          const TableRegister& t = reg_ == 0 ? p.gdtr : p.idtr;
          // Six bytes are written: the limit, the low word of the base, then its top byte under
          // 0xFF. Limit 0x07FF and base 0x012345 give the words 07FF, 2345 and FF01.
          Write16(seg_, ea_, t.limit);
          Write16(seg_, static_cast<uint16_t>(ea_ + 2), static_cast<uint16_t>(t.base));
          Write16(seg_, static_cast<uint16_t>(ea_ + 4),
                  static_cast<uint16_t>(0xFF00 | ((t.base >> 16) & 0xFF)));
          break;
        }
        case 2:
        case 3: {  // LGDT, LIDT
          RequireMemory();
          RequireSystem();
          // The value is gathered in a local, so a fault in any of the three reads leaves the
          // table register as it was.
          TableRegister t;
          t.limit = Read16(seg_, ea_);
          const uint16_t low = Read16(seg_, static_cast<uint16_t>(ea_ + 2));
          const uint16_t high = Read16(seg_, static_cast<uint16_t>(ea_ + 4));
          // The base has 24 bits; the sixth byte of the operand is ignored.
          t.base = low | ((uint32_t{high} & 0xFF) << 16);
          if (reg_ == 3)
            p.idtr = t;
          else
            m_.LoadGlobalTable(t);
          break;
        }
        // SMSW needs no privilege, and the twelve upper bits read as ones.
        case 4: SetRm16(static_cast<uint16_t>(0xFFF0 | p.msw)); break;
        case 6: {  // LMSW: protection can be turned on, never off
          RequireSystem();
          const uint16_t v = Rm16();
          // The low four bits come from the operand, and the protection bit is also kept from the
          // old word: 0x0008 over 0x0001 gives 0x0009.
          const uint16_t msw = static_cast<uint16_t>((v & 0x000F) | (p.msw & kMswProtected));
          p.msw = msw;
          break;
        }
        default: Undefined();
      }
      break;
    }
    case 0x02:
    case 0x03: {  // LAR, LSL
      if (!Protected()) Undefined();
      ModRm();
      const uint16_t sel = Rm16();
      const Descriptor* d = m_.Visible(sel);
      if (d != nullptr) {
        // LAR puts the access byte in the high half, so 0xF2 reads as 0xF200; LSL gives the limit.
        // The register changes only when the descriptor is visible, which the zero flag reports.
        R16(reg_) = op == 0x02 ? static_cast<uint16_t>(d->access << 8) : d->limit;
        c_.flags = static_cast<uint16_t>(c_.flags | kFlagZero);
      } else {
        c_.flags = static_cast<uint16_t>(c_.flags & ~kFlagZero);
      }
      break;
    }
    case 0x06:  // CLTS
      RequireSystem();
      p.msw = static_cast<uint16_t>(p.msw & ~kMswTaskSwitched);
      break;
    default: Undefined();
  }
}

// Runs one instruction with its own state reset and turns what Decode throws into the machine's
// exceptions. After either kind of failure it returns without a single step.
void Processor::General(uint16_t ip, uint32_t left) {
  start_ = ip;
  rep_ = 0;
  interrupted_ = false;
  ssLoad_ = false;
  // The trap flag is read before the instruction runs, so one that sets it, such as POPF, is not
  // itself trapped; the trap begins with the next.
  const bool trap = (c_.flags & kFlagTrap) != 0;
  try {
    Decode(ip, left);
    c_.ip = Next();
  } catch (const Raise& e) {
    Exception(e);
    return;
  } catch (const ProtectionFault& f) {
    // A fault of a routine or handler this instruction called is not the instruction's.
    if (f.depth != m_.frames_.size() || f.inMachineCode) throw;
    // Reached only when the fault arose at the current depth of frames and has not been marked by
    // InMachineCode; others have gone on to the caller.
    OwnFault(f);
    return;
  }
  if (trap) [[unlikely]]
    SingleStep();
}

// Runs up to limit instructions and returns how many ran. It ends early when the given frame has
// returned or the processor halts; a HLT is included in the count.
uint64_t Processor::Loop(uint64_t limit, std::size_t frame) {
  m_.s_.processor.halted = false;  // a halted processor resumes at CS:IP
  uint64_t ran = 0;
  uint16_t ip = c_.ip;
  while (ran < limit) {
    // Tested before each instruction, so a frame that has already returned runs none. The kNoFrame
    // test comes first because that value is not an index.
    if (frame != kNoFrame && m_.frames_[frame].returned) break;
    Execute(ip);
    ++ran;
    if (m_.s_.processor.halted) [[unlikely]]
      break;
  }
  return ran;
}

// The template's body is in a source file, so both widths are instantiated here for the callers in
// other translation units to link against.
template uint32_t Processor::Alu<8>(unsigned, uint32_t, uint32_t);
template uint32_t Processor::Alu<16>(unsigned, uint32_t, uint32_t);

}  // namespace quillor::platform
