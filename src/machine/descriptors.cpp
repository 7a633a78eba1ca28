// Descriptors and selectors: descriptors made and written into their tables with the access
// rights beside them, the selectors given out and ended, the lookups of the platform, and
// the 80286's own tests of a selector (VERR, LSL).
#include "machine/machine.h"

#include <algorithm>
#include <cstdint>

namespace quillor::platform {

// The decoded flags and the access byte are built side by side, so Encode can store the byte as it
// is. Writable data at DPL 3 gives 0x80 | 0x60 | 0x10 | 0x02 = 0xF2, readable code at DPL 0 gives
// 0x9A. The base is cut to 24 bits.
Descriptor Descriptor::Make(uint32_t base, uint16_t limit, SegmentType type, uint8_t dpl) {
  Descriptor d;
  d.base = base & 0xFFFFFF;
  d.limit = limit;
  d.dpl = static_cast<uint8_t>(dpl & 3);
  d.present = true;
  d.code = type == SegmentType::CodeExecuteRead || type == SegmentType::CodeExecuteOnly;
  d.readable = type != SegmentType::CodeExecuteOnly;
  d.writable = type == SegmentType::DataReadWrite;
  d.access = static_cast<uint8_t>(access::kPresent | (d.dpl << 5) | access::kSegment);
  if (d.code) {
    d.access |= access::kExecutable;
    if (d.readable) d.access |= access::kReadWrite;
  } else if (d.writable) {
    d.access |= access::kReadWrite;
  }
  return d;
}

// The S bit stays clear and base and limit stay 0, which marks a system descriptor: a gate at DPL
// 3 has the access byte 0xE4. The target is not checked here; ResolveEntry checks it at each call.
Descriptor Descriptor::MakeGate(FarPtr target, uint8_t words, uint8_t dpl) {
  Descriptor d;
  d.dpl = static_cast<uint8_t>(dpl & 3);
  d.present = true;
  d.gate = true;
  d.gateTarget = target;
  d.gateWords = static_cast<uint8_t>(words & kMaxGateWords);
  d.access = static_cast<uint8_t>(access::kPresent | (d.dpl << 5) | access::kCallGate);
  return d;
}

namespace {

// A descriptor names bytes base..base+limit, all of which must lie in physical memory.
void RequireInsideMemory(uint64_t base, uint16_t limit) {
  // base + limit is the last byte named, hence >=. The 64-bit base keeps the sum from wrapping.
  if (base + limit >= kPhysSize)
    throw std::invalid_argument("descriptor reaches beyond physical memory");
}

}  // namespace

namespace {

// The 8-byte memory form of a descriptor.
void Encode(const Descriptor& d, uint8_t raw[8]) {
  const uint8_t form[8] = {
      static_cast<uint8_t>(d.limit), static_cast<uint8_t>(d.limit >> 8),
      static_cast<uint8_t>(d.base), static_cast<uint8_t>(d.base >> 8),
      static_cast<uint8_t>(d.base >> 16), d.access, 0, 0};
  std::copy(form, form + 8, raw);
  // A gate reuses bytes 0 to 4 for its target and word count; the access byte at 5 stays. A
  // default Descriptor encodes to eight zero bytes, which is how an entry is ended.
  if (d.gate) {
    raw[0] = static_cast<uint8_t>(d.gateTarget.offset);
    raw[1] = static_cast<uint8_t>(d.gateTarget.offset >> 8);
    raw[2] = static_cast<uint8_t>(d.gateTarget.selector);
    raw[3] = static_cast<uint8_t>(d.gateTarget.selector >> 8);
    raw[4] = d.gateWords;
  }
}

// A descriptor decoded from its memory form, as the processor reads it from a table; one
// that would reach beyond physical memory is taken as not present.
Descriptor Decode(const uint8_t raw[8]) {
  Descriptor d;
  d.access = raw[5];
  d.present = (d.access & access::kPresent) != 0;
  d.dpl = static_cast<uint8_t>((d.access >> 5) & 3);
  if ((d.access & access::kSegment) == 0 && (d.access & 0x0F) == access::kCallGate) {
    d.gate = true;
    d.gateTarget = FarPtr{static_cast<uint16_t>(raw[0] | (raw[1] << 8)),
                          static_cast<uint16_t>(raw[2] | (raw[3] << 8))};
    d.gateWords = static_cast<uint8_t>(raw[4] & kMaxGateWords);
    return d;
  }
  // System descriptors other than call gates come through here too. They keep base and limit,
  // which LoadLocalTable needs, but are neither code, readable nor writable, so RightsOf gives
  // them no access.
  d.limit = static_cast<uint16_t>(raw[0] | (raw[1] << 8));
  d.base = raw[2] | (uint32_t{raw[3]} << 8) | (uint32_t{raw[4]} << 16);
  if ((d.access & access::kSegment) != 0) {
    d.code = (d.access & access::kExecutable) != 0;
    d.readable = !d.code || (d.access & access::kReadWrite) != 0;
    d.writable = !d.code && (d.access & access::kReadWrite) != 0;
  }
  // Only the decoded flag is cleared. The access byte keeps its P bit, so the entry still encodes
  // to the byte that memory holds.
  if (uint64_t{d.base} + d.limit >= kPhysSize) d.present = false;
  return d;
}

}  // namespace

// The range is checked before anything changes, so a refused descriptor leaves both memory and
// cache as they were. Absent descriptors and gates name no bytes and skip the check.
void Machine::WriteDescriptor(DescriptorTable& table, uint16_t index, const Descriptor& d) {
  if (d.present && !d.gate) RequireInsideMemory(d.base, d.limit);
  uint8_t raw[8];
  Encode(d, raw);
  PhysWrite(table.physBase + uint32_t{index} * 8, raw, 8);
  Installed(table, index, d);
}

// The part shared by WriteDescriptor and ReloadTable, for a descriptor whose bytes are already in
// memory. The stale flags must be settled before Resync, which reads them to decide on the rights.
void Machine::Installed(DescriptorTable& table, uint16_t index, const Descriptor& d) {
  table.cache[index] = d;
  // A segment register that holds this descriptor keeps what it loaded: it goes stale
  // when that differs from the descriptor now.
  const bool local = &table != &gdt_;
  if (IsCurrent(table)) {
    const AccessRights now = RightsOf(d);
    // The flag is computed anew each time: writing back a descriptor equal to what the register
    // loaded ends its staleness, and Resync then restores the rights.
    for (SegmentRegister* r : {&s_.cpu.es, &s_.cpu.cs, &s_.cpu.ss, &s_.cpu.ds})
      if (Holds(*r, local, index)) r->stale_ = r->hidden_ != now;
  }
  Resync(table, local, index);
}

const SegmentRegister* Machine::StaleHolder(uint16_t sel) const {
  for (const SegmentRegister* r : {&s_.cpu.ds, &s_.cpu.es, &s_.cpu.ss, &s_.cpu.cs})
    if (r->stale_ && r->selector_ == sel) return r;
  return nullptr;
}

void Machine::Resync(DescriptorTable& table, bool local, uint16_t index) {
  // An index that a stale register holds has no rights in the table, so that every access
  // through it takes the slow path, which finds the register.
  bool trapped = false;
  if (IsCurrent(table)) {
    for (const SegmentRegister* r : {&s_.cpu.es, &s_.cpu.cs, &s_.cpu.ss, &s_.cpu.ds})
      trapped = trapped || (r->stale_ && Holds(*r, local, index));
  }
  table.rights[index] = trapped ? AccessRights{} : RightsOf(table.cache[index]);
  Rewritten(table, index);
  ForgetRecentRights();
}

// Bit 2 of the selector picks the local table and the bits above it the index: 0x0F is local entry
// 1 at RPL 3. Local means the current context, so SwitchTo calls this before it changes current_.
void Machine::Resync(uint16_t sel) {
  const bool local = (sel & 4) != 0;
  DescriptorTable& t = local ? current_->ldt : gdt_;
  const uint16_t index = static_cast<uint16_t>(sel >> 3);
  if (index < t.cache.size()) Resync(t, local, index);
}

// Index 0 is never given out, as the null selector names it. The lowest absent entry is taken, so
// freed indices soon come back; the serial tells the old use from the new.
uint16_t Machine::FreeIndex(const DescriptorTable& table) const {
  for (uint16_t i = 1; i < table.cache.size(); ++i)
    if (!table.cache[i].present) return i;
  throw std::runtime_error(&table == &gdt_ ? "descriptor table full"
                                           : "local descriptor table full");
}

Selector Machine::Install(DescriptorTable& table, uint16_t index, const Descriptor& d,
                          bool local) {
  Descriptor made = d;
  made.serial = ++s_.serial;
  WriteDescriptor(table, index, made);
  return Selector::Make(index, local, made.dpl);
}

Selector Machine::AllocGdt(uint32_t base, uint16_t limit, SegmentType type, uint8_t dpl) {
  // WriteDescriptor checks again, but only after Make has cut the base to 24 bits, where 0x1000000
  // would pass as 0. This check sees the full value.
  RequireInsideMemory(base, limit);
  return Install(gdt_, FreeIndex(gdt_), Descriptor::Make(base, limit, type, dpl), false);
}

Selector Machine::AllocLdt(Context& ctx, uint32_t base, uint16_t limit, SegmentType type,
                           uint8_t dpl) {
  RequireInsideMemory(base, limit);
  return Install(ctx.ldt, FreeIndex(ctx.ldt), Descriptor::Make(base, limit, type, dpl),
                 true);
}

Selector Machine::AllocGate(FarPtr target, uint8_t words, uint8_t dpl) {
  // MakeGate masks the count to five bits, so 32 words would silently become 0.
  if (words > kMaxGateWords) throw std::invalid_argument("a gate copies at most 31 words");
  return Install(gdt_, FreeIndex(gdt_), Descriptor::MakeGate(target, words, dpl), false);
}

Selector Machine::AllocTemporary(uint32_t base, uint16_t limit, SegmentType type) {
  const Selector sel = AllocGdt(base, limit, type, 0);
  // The serial is kept with the selector because the entry may be freed and reused before
  // EndTemporaries runs.
  temporaries_.emplace_back(sel, gdt_.cache[sel.Index()].serial);
  return sel;
}

std::size_t Machine::EndTemporaries() {
  std::size_t ended = 0;
  for (const auto& [sel, serial] : temporaries_) {
    const Descriptor& d = gdt_.cache[sel.Index()];
    // Skips an entry already freed, or reused by a later allocation with another serial. SetLimit
    // keeps the serial, so a resized temporary is still ended here.
    if (!d.present || d.serial != serial) continue;
    WriteDescriptor(gdt_, sel.Index(), Descriptor{});
    ++ended;
  }
  temporaries_.clear();
  return ended;
}

DescriptorTable& Machine::TableOf(Selector sel, Context* ctx) {
  if (!sel.IsLocal()) return gdt_;
  return ctx ? ctx->ldt : current_->ldt;
}

// Index 0 and indices beyond the table are ignored. A segment register that still holds the
// descriptor goes stale and keeps what it loaded.
void Machine::FreeSelector(Selector sel, Context* ctx) {
  DescriptorTable& t = TableOf(sel, ctx);
  if (sel.Index() == 0 || sel.Index() >= t.cache.size()) return;
  WriteDescriptor(t, sel.Index(), Descriptor{});
}

void Machine::SetLimit(Selector sel, uint16_t limit, Context* ctx) {
  DescriptorTable& t = TableOf(sel, ctx);
  if (sel.Index() >= t.cache.size() || !t.cache[sel.Index()].present ||
      t.cache[sel.Index()].gate)
    throw std::invalid_argument("SetLimit of an invalid selector");
  // Working on a copy leaves the entry intact if the new limit is refused, and carries the serial
  // and code binding over.
  Descriptor d = t.cache[sel.Index()];
  d.limit = limit;
  WriteDescriptor(t, sel.Index(), d);
}

void Machine::ReloadTable(DescriptorTable& table, bool local, uint32_t base, uint32_t entries) {
  table.physBase = base;
  for (uint32_t i = 1; i < table.cache.size(); ++i) {
    uint8_t raw[8] = {};
    // Entries past the new table's end, or past physical memory, read as zeros and so become
    // absent; the cache keeps its size.
    if (i < entries && uint64_t{base} + 8 * i + 8 <= kPhysSize) PhysRead(base + 8 * i, raw, 8);
    uint8_t known[8];
    Encode(table.cache[i], known);
    // Entries with unchanged bytes are left alone, because the serial, code binding and
    // machine-code mark have no place in the memory form and would be lost by decoding.
    if (std::equal(raw, raw + 8, known)) continue;
    Descriptor d = Decode(raw);
    d.serial = ++s_.serial;
    Installed(table, static_cast<uint16_t>(i), d);
  }
  (void)local;
}

void Machine::LoadGlobalTable(TableRegister t) {
  s_.processor.gdtr = t;
  // The limit is the offset of the last byte: 0x3FF means 0x400 / 8 = 128 entries.
  ReloadTable(gdt_, false, t.base, (uint32_t{t.limit} + 1) / 8);
}

void Machine::LoadLocalTable(uint16_t sel) {
  const FarPtr at{0, sel};
  if ((sel & 0xFFFC) == 0) {
    s_.processor.ldtr = 0;
    return;
  }
  // A local table's own descriptor must lie in the global table. Every fault here comes before the
  // table or LDTR changes.
  if (sel & 4) Fault(at, 0, AccessKind::Load, FaultKind::InvalidSelector);
  const Descriptor* d = Named(sel);
  if (d == nullptr) Fault(at, 0, AccessKind::Load, FaultKind::InvalidSelector);
  if ((d->access & (access::kSegment | 0x0F)) != kLocalTableType)
    Fault(at, 0, AccessKind::Load, FaultKind::NotSegment);
  ReloadTable(current_->ldt, true, d->base, (uint32_t{d->limit} + 1) / 8);
  s_.processor.ldtr = sel;
}

void Machine::LoadTaskRegister(uint16_t sel) {
  const FarPtr at{0, sel};
  if ((sel & 0xFFFC) == 0) Fault(at, 0, AccessKind::Load, FaultKind::NullSelector);
  if (sel & 4) Fault(at, 0, AccessKind::Load, FaultKind::InvalidSelector);
  const Descriptor* d = Named(sel);
  if (d == nullptr) Fault(at, 0, AccessKind::Load, FaultKind::InvalidSelector);
  // Only an available task type passes. Since the load marks it busy, loading the same selector
  // again faults.
  if ((d->access & (access::kSegment | 0x0F)) != kAvailableTaskType)
    Fault(at, 0, AccessKind::Load, FaultKind::NotSegment);
  Descriptor busy = *d;
  // The low four bits are replaced and P and DPL kept: 0x81 becomes 0x83. The write goes to memory
  // as well as to the cache.
  busy.access = static_cast<uint8_t>((busy.access & 0xF0) | kBusyTaskType);
  WriteDescriptor(gdt_, Selector{sel}.Index(), busy);
  s_.processor.tr = sel;
}

std::optional<Descriptor> Machine::DescriptorOf(Selector sel, const Context* ctx) const {
  const Descriptor* d = Lookup(sel, ctx);
  if (!d) return std::nullopt;
  return *d;
}

// Answers for a given context without faulting, by its own privilege rather than the current CPL.
// A weaker RPL counts too: privilege 0 with RPL 3 is refused a DPL 0 segment.
bool Machine::CanAccess(const Context& ctx, FarPtr ptr, uint32_t size, bool write) const {
  const Selector sel{ptr.selector};
  const Descriptor* d = Lookup(sel, &ctx);
  if (!d || d->gate) return false;
  if (std::max(ctx.privilege, sel.Rpl()) > d->dpl) return false;
  if (write && !d->writable) return false;
  if (!write && d->code && !d->readable) return false;
  if (size == 0) return true;
  // Tests the last byte in 32 bits: 16 bytes at 0xFFF0 end at 0xFFFF and fit a limit of 0xFFFF,
  // while 17 end at 0x10000 and do not.
  return uint32_t{ptr.offset} + size - 1 <= d->limit;
}

const Descriptor* Machine::Visible(uint16_t sel) const {
  const Selector s{sel};
  // Only the global index 0 is null; entry 0 of a local table goes on to the tests below.
  if (s.IsNull() && !s.IsLocal()) return nullptr;
  const DescriptorTable& t = TableFor(sel);
  if (s.Index() >= t.cache.size()) return nullptr;
  const Descriptor& d = t.cache[s.Index()];
  if ((d.access & access::kSegment) == 0) return nullptr;
  // The same bit means expand-down for data, so it counts as conforming only together with the
  // executable bit. Conforming code skips the privilege test.
  const bool conforming = (d.access & access::kExecutable) && (d.access & access::kConforming);
  const uint8_t cpl = static_cast<uint8_t>(s_.cpu.cs & 3);
  if (!conforming && std::max(cpl, s.Rpl()) > d.dpl) return nullptr;
  return &d;
}

bool Machine::Verr(uint16_t sel) {
  Step();
  const Descriptor* d = Visible(sel);
  if (!d) return false;
  // Data is always readable; code only with its R bit.
  return (d->access & access::kExecutable) == 0 || (d->access & access::kReadWrite) != 0;
}

// The result is optional because 0 is a valid limit, that of a one-byte segment. A selector that
// Visible refuses gives no value instead of a fault.
std::optional<uint16_t> Machine::Lsl(uint16_t sel) {
  Step();
  const Descriptor* d = Visible(sel);
  if (!d) return std::nullopt;
  return d->limit;
}

}  // namespace quillor::platform
