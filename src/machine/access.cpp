// Checked access through far pointers, beyond the fast paths of machine.h: the check
// through the rights table, the slow path that finds the fault in the CPU's order, the runs'
// rights, the string moves byte by byte, the indivisible steps and the reading of a
// caller's string.
#include "machine/machine.h"

namespace quillor::platform {

// Never returns. The checks below rely on this: the code after a call to Fault runs on as if the
// test had passed.
void Machine::Fault(FarPtr p, uint16_t width, AccessKind access, FaultKind kind) const {
  ProtectionFault f(p.selector, p.offset, width, access, kind, s_.cpl);
  f.depth = frames_.size();
  throw f;
}

// Called for a fetch already refused, to name the reason. The order matters: selectors 0 to 3 are
// null whatever else holds, and if the rights held in CS allow execution, the limit is the reason
// left. Only then is the descriptor looked at.
void Machine::FetchRefused(uint16_t offset) const {
  const FarPtr at{offset, s_.cpu.cs};
  const Descriptor* d = Named(s_.cpu.cs);
  Fault(at, 1, AccessKind::Execute,
        (s_.cpu.cs & 0xFFFC) == 0                 ? FaultKind::NullSelector
        : (s_.cpu.cs.hidden_.code & kRightExecute) != 0 ? FaultKind::BeyondLimit
        : !d                                    ? FaultKind::InvalidSelector
                                                : FaultKind::NotCode);
}

// Returns the address in memory, or throws. Where the table refuses, Resolve decides, and it may
// still grant the access.
uint32_t Machine::CheckTable(FarPtr p, uint32_t width, AccessKind access) const {
  const AccessRights* d = TableAllows(p, width, access);
  if (d == nullptr) [[unlikely]]
    return Resolve(p, width, access);
  if (accessObserver_ != nullptr) [[unlikely]] {  // no rights kept recent: every access is told
    if (access == AccessKind::Write) MarkWritten(d->base + p.offset, width);
    return d->base + p.offset;
  }
  // The two latest selectors are kept, the newest first.
  recent_[1] = recent_[0];
  RecentRights& r = recent_[0];
  r.selector = p.selector;
  r.base = d->base;
  // One past the last byte, computed in 32 bits: a limit of 0xFFFF gives 0x10000, where 16 bits
  // would wrap to 0. An end of 0 stands for no access of that kind.
  const uint32_t end = uint32_t{d->limit} + 1;
  r.readEnd = (d->rights & s_.need[0][p.selector & 3]) != 0 ? end : 0;
  r.writeEnd = (d->rights & s_.need[1][p.selector & 3]) != 0 ? end : 0;
  // The whole segment is marked as soon as the kept rights allow writing, even when this access is
  // a read.
  if (r.writeEnd != 0) MarkSegment(p.selector, d->base, end);
  return d->base + p.offset;
}

// The observer is told after the check, so a refused access, which throws, is not reported.
uint32_t Machine::CheckTableAndTell(FarPtr p, uint32_t width, AccessKind access) const {
  const uint32_t at = CheckTable(p, width, access);
  Accessing(p, at, width, access);
  return at;
}

uint32_t Machine::Resolve(FarPtr p, uint32_t width, AccessKind access) const {
  const uint16_t sel = p.selector;
  const auto w = static_cast<uint16_t>(width);
  const bool write = access == AccessKind::Write;
  if (const SegmentRegister* r = StaleHolder(sel)) {
    // Through a register loaded before its descriptor changed: the load was checked then;
    // the access is checked against what the register holds.
    const AccessRights& h = r->hidden_;
    // Code is tested before the general write right, so a write to it is reported as WriteToCode
    // and not as ReadOnly.
    if (write && (h.code & kRightExecute) != 0) Fault(p, w, access, FaultKind::WriteToCode);
    if (write && (h.rights & kAnyWrite) == 0) Fault(p, w, access, FaultKind::ReadOnly);
    if (!write && (h.rights & kAnyRead) == 0) Fault(p, w, access, FaultKind::ExecuteOnly);
    // The last byte is computed in 32 bits: offset 0xFFFF with width 2 gives 0x10000, beyond a
    // limit of 0xFFFF, and does not wrap to 0. The width must be at least 1.
    if (uint32_t{p.offset} + width - 1 > h.limit) Fault(p, w, access, FaultKind::BeyondLimit);
    if (write) MarkWritten(h.base + p.offset, width);
    return h.base + p.offset;
  }
  // A load of the selector and the access, in the CPU's order.
  if ((sel & 0xFFFC) == 0) Fault(p, w, access, FaultKind::NullSelector);
  const Descriptor* d = Named(sel);
  // The callback throws, so a refusal by AdmitsData ends the access here, and a fault of rights is
  // reported ahead of one of the limit.
  AdmitsData(sel, d, access, [this, p, w, access](FaultKind kind) { Fault(p, w, access, kind); });
  if (uint32_t{p.offset} + width - 1 > d->limit) Fault(p, w, access, FaultKind::BeyondLimit);
  if (write) MarkWritten(d->base + p.offset, width);
  return d->base + p.offset;
}

// Resolve is run for the fault it throws. If it returns an address, the table and the slow path
// disagree, which is an error of the program and not of the guest.
void Machine::Refuse(FarPtr p, uint32_t width, AccessKind access) const {
  (void)Resolve(p, width, access);
  throw std::logic_error("access refused by the rights table but allowed by its descriptor");
}

// Tries the table, then a stale register, then the descriptor, for reading alone. When none allows
// it, the length is 0 and the pointer is merely the start of memory, so the length must be looked
// at first. A limit of 0xFF gives a length of 256.
Machine::RunRights Machine::RunRightsOf(uint16_t sel) const {
  AccessRights r = RightsEntry(sel);
  bool ok = (r.rights & s_.need[0][sel & 3]) != 0;
  if (!ok) {
    if (const SegmentRegister* h = StaleHolder(sel)) {
      r = h->hidden_;
      ok = (r.rights & kAnyRead) != 0;
    } else if (const Descriptor* d = Named(sel)) {
      r = RightsOf(*d);
      ok = (r.rights & s_.need[0][sel & 3]) != 0;
    }
  }
  return RunRights{mem_.data() + (ok ? r.base : 0), ok ? uint32_t{r.limit} + 1 : 0};
}

void Machine::MoveBytes(Move kind, FarPtr dst, FarPtr src, uint8_t* host,
                        const uint8_t* hostSrc, uint8_t value, uint16_t size) {
  // An empty move still counts as one step, but its pointers are not checked and cannot fault.
  if (size == 0) {
    Step();
    return;
  }
  const bool reads = kind == Move::Read || kind == Move::Copy;
  const bool writes = kind != Move::Read;
  bool check = true;
  for (uint16_t i = 0; i < size; ++i) {
    // Step may deliver an interrupt, and its handler may change descriptors; a changed count means
    // the earlier check no longer holds.
    const uint32_t delivered = s_.delivered;
    Step();
    if (check || s_.delivered != delivered) {
      // The whole rest of the move, before its first byte and again after an interrupt.
      const uint32_t rest = uint32_t{size} - i;
      // For 10 bytes interrupted at i = 4, the 6 that remain are checked again, so a fault comes
      // before any of them moves. The source goes first and its fault wins when both are bad.
      const uint32_t from = reads ? Check(src + i, rest, AccessKind::Read) : 0;
      const uint32_t to = writes ? Check(dst + i, rest, AccessKind::Write) : 0;
      // The move is told once, as a whole, when its first byte is admitted.
      if (check && reads) Accessing(src, from, size, AccessKind::Read);
      if (check && writes) Accessing(dst, to, size, AccessKind::Write);
      check = false;
    }
    switch (kind) {
      case Move::Read: host[i] = mem_[Check(src + i, 1, AccessKind::Read)]; break;
      case Move::Write: mem_[Check(dst + i, 1, AccessKind::Write)] = hostSrc[i]; break;
      // Bytes go upward one at a time, so overlapping runs show earlier writes: copying 3 bytes of
      // "ABCD" to one place further on gives "AAAA".
      case Move::Copy: {
        const uint8_t b = mem_[Check(src + i, 1, AccessKind::Read)];
        mem_[Check(dst + i, 1, AccessKind::Write)] = b;
        break;
      }
      case Move::Fill: mem_[Check(dst + i, 1, AccessKind::Write)] = value; break;
    }
  }
}

// Step comes before the check, and none comes between the load and the store, so no interrupt is
// delivered halfway through.
uint8_t Machine::Exchange8(FarPtr p, uint8_t v) {
  Step();
  const uint32_t a = Check<true>(p, 1, AccessKind::Write);
  const uint8_t old = mem_[a];
  mem_[a] = v;
  return old;
}

uint16_t Machine::Exchange16(FarPtr p, uint16_t v) {
  Step();
  // Both bytes are checked together, so a fault leaves the word unchanged.
  uint8_t* at = &mem_[Check<true>(p, 2, AccessKind::Write)];
  const auto old = little_endian::Load<uint16_t>(at);
  little_endian::Store(at, v);
  return old;
}

// Returns the new value, unlike the exchanges, which return the old one. The sum wraps at 16 bits:
// 0xFFFF plus 1 gives 0.
uint16_t Machine::AddTo16(FarPtr p, uint16_t delta) {
  Step();
  uint8_t* at = &mem_[Check<true>(p, 2, AccessKind::Write)];
  const auto v = static_cast<uint16_t>(little_endian::Load<uint16_t>(at) + delta);
  little_endian::Store(at, v);
  return v;
}

uint16_t Machine::Increment16(FarPtr p) { return AddTo16(p, 1); }

// Adding 0xFFFF takes away 1 in 16 bits: 5 becomes 4, and 0 becomes 0xFFFF.
uint16_t Machine::Decrement16(FarPtr p) { return AddTo16(p, 0xFFFF); }

// `max` counts the terminator too: with 4, "ABC" and its zero is Ok, while "ABCD" is Unterminated.
// On failure `out` keeps the bytes read so far.
Machine::StringRead Machine::ReadCallerString(const Context& ctx, FarPtr p, uint32_t max,
                                              std::string* out) {
  out->clear();
  for (uint32_t i = 0; i < max; ++i) {
    // The string may not run past the segment's last offset; without this test the cast below
    // would wrap to offset 0.
    if (uint32_t{p.offset} + i > 0xFFFF) return StringRead::Unreadable;
    const FarPtr at{static_cast<uint16_t>(p.offset + i), p.selector};
    // Asked byte by byte, so a string that ends within the segment is Ok even where `max` reaches
    // beyond it, and a bad pointer gives a result instead of a fault.
    if (!CanAccess(ctx, at, 1, false)) return StringRead::Unreadable;
    const uint8_t b = Read8(at);
    if (b == 0) return StringRead::Ok;
    out->push_back(static_cast<char>(b));
  }
  return StringRead::Unterminated;
}

}  // namespace quillor::platform
