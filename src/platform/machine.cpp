/*
 * Simulates the memory, descriptor tables, far calls and interrupts of a segmented 16-bit CPU.
 * Blocks come from a map of physical addresses, and selectors are then made over them. A
 * descriptor change goes through one writer that keeps the raw bytes, the decoded cache and the
 * packed rights in step, and the inline access checks rely on those rights. A far call resolves
 * its target to a bound host routine, pushes a return address on the simulated stack and checks on
 * the way back that stack and code position match. Each checked access first counts a step, and an
 * armed interrupt runs as a nested far call from inside that count.
 */
#include "platform/machine.h"

#include <algorithm>
#include <cstdio>

namespace quillor::platform {

namespace {
// The global table starts at 0x1000 and takes 8192 * 8 = 0x10000 bytes, so it ends at 0x11000,
// below this start.
constexpr uint32_t kLowStart = 0x20000;   // first byte given out below the first megabyte
constexpr uint32_t kLowEnd = 0xA0000;     // end of conventional memory
constexpr uint32_t kHighStart = kFirstMegabyte;
// Must stay a power of two, because sizes are rounded up with a mask.
constexpr uint32_t kBlockAlign = 16;

std::string Hex(uint32_t v, int digits) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%0*X", digits, v);
  return buf;
}

const char* AccessName(AccessKind a) {
  switch (a) {
    case AccessKind::Read: return "read";
    case AccessKind::Write: return "write";
    case AccessKind::Execute: return "execute";
  }
  return "?";
}
}  // namespace

const char* FaultKindName(FaultKind kind) {
  switch (kind) {
    case FaultKind::NullSelector: return "null selector";
    case FaultKind::InvalidSelector: return "invalid selector";
    case FaultKind::BeyondLimit: return "beyond limit";
    case FaultKind::ReadOnly: return "write to read-only segment";
    case FaultKind::WriteToCode: return "write to code segment";
    case FaultKind::ExecuteOnly: return "read from execute-only segment";
    case FaultKind::NotCode: return "call to a segment that is not code";
    case FaultKind::NoEntry: return "call to an offset that is no entry";
    case FaultKind::StackFault: return "stack fault";
  }
  return "?";
}

// The message spells out what the fields keep as numbers, for example "protection fault: null
// selector at 0000:0010, 2-byte read".
ProtectionFault::ProtectionFault(uint16_t sel, uint16_t off, uint16_t w, AccessKind a,
                                 FaultKind k)
    : std::runtime_error("protection fault: " + std::string(FaultKindName(k)) + " at " +
                         Hex(sel, 4) + ":" + Hex(off, 4) + ", " + std::to_string(w) +
                         "-byte " + AccessName(a)),
      selector(sel),
      offset(off),
      width(w),
      access(a),
      kind(k) {}

// Both stack pointers are kept, so their difference tells how many bytes the callee left or took
// too many: expected 4000 and found 3FFE means two bytes were left.
UnbalancedCall::UnbalancedCall(FarPtr t, uint16_t expected, uint16_t actual,
                               std::string detail)
    : std::runtime_error("unbalanced far call to " + Hex(t.selector, 4) + ":" +
                         Hex(t.offset, 4) + ": " + detail + " (SP expected " +
                         Hex(expected, 4) + ", found " + Hex(actual, 4) + ")"),
      target(t),
      expectedSp(expected),
      actualSp(actual) {}

// Builds the decoded flags and the matching access byte together. Writable data at privilege 3
// gives 0x80 | 0x60 | 0x10 | 0x02 = 0xF2; readable code at privilege 0 gives 0x9A. The base is cut
// to 24 bits without complaint, so callers check the range first.
Descriptor Descriptor::Make(uint32_t base, uint16_t limit, SegmentType type, uint8_t dpl) {
  Descriptor d;
  d.base = base & 0xFFFFFF;
  d.limit = limit;
  d.dpl = static_cast<uint8_t>(dpl & 3);
  d.present = true;
  d.code = type == SegmentType::CodeExecuteRead || type == SegmentType::CodeExecuteOnly;
  // Data counts as readable whatever its type; only execute-only code is not.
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

// The global table must have its full size before the kernel context is made, since a privilege 0
// stack takes a global descriptor. The rights pointers go straight into the vectors, so those must
// not be resized afterwards.
Machine::Machine() : mem_(kPhysSize, 0) {
  gdt_.physBase = kGdtBase;
  gdt_.cache.resize(kGdtEntries);
  gdt_.rights.resize(kSelectorIndices);
  rights_[0] = gdt_.rights.data();
  frames_.reserve(64);
  contexts_.reserve(16);
  Context& kernel = CreateContext("kernel", 0, 0x4000);
  current_ = &kernel;
  rights_[1] = kernel.ldt.rights.data();
  // Loaded by hand because SwitchTo first saves into the current context, and there is none before
  // this point.
  cpu_.ss = kernel.ss;
  cpu_.sp = kernel.sp;
}

Machine::~Machine() = default;

// ---- physical memory -------------------------------------------------------------------

std::optional<uint32_t> Machine::AllocPhys(uint32_t size, bool below) {
  // First fit: the candidate address starts at the bottom of the region and is pushed up past each
  // block in the way until a gap is wide enough.
  const uint32_t start = below ? kLowStart : kHighStart;
  const uint32_t end = below ? kLowEnd : kPhysSize;
  // Refused before rounding, so that no size wraps around to a small block.
  if (size == 0 || size > end - start) return std::nullopt;
  // Rounds up to a multiple of 16, so 17 bytes take 32.
  const uint32_t want = (size + kBlockAlign - 1) & ~(kBlockAlign - 1);
  uint32_t at = start;
  // The map is ordered by address, which lets one pass find the lowest gap. With blocks at 0x20000
  // (0x1000 bytes) and 0x25000, a request for 0x4000 moves to 0x21000 and stops there, as 0x21000
  // + 0x4000 just reaches the second block.
  for (auto it = blocks_.lower_bound(0); it != blocks_.end(); ++it) {
    const uint32_t bEnd = it->first + ((it->second + kBlockAlign - 1) & ~(kBlockAlign - 1));
    // Skips blocks that lie wholly before the candidate, such as low blocks during a search above
    // the first megabyte.
    if (bEnd <= at) continue;
    if (it->first >= end) break;
    if (it->first >= at + want) break;
    at = std::max(at, bEnd);
  }
  if (at + want > end) return std::nullopt;
  // Records the size asked for, which BlockSize reports; the scan above rounds it again to find
  // the real end.
  blocks_[at] = size;
  // Clears the padding too, so nothing of an earlier block shows through in a reused one.
  std::memset(&mem_[at], 0, want);
  return at;
}

bool Machine::FreePhys(uint32_t address) {
  auto it = blocks_.find(address);
  if (it == blocks_.end()) return false;
  // Taken before the erase, which ends the life of the iterator.
  const uint32_t end = address + it->second;
  blocks_.erase(it);
  auto invalidate = [&](DescriptorTable& t) {
    for (uint16_t i = 0; i < t.cache.size(); ++i) {
      const Descriptor& d = t.cache[i];
      if (!d.present) continue;
      // The limit is the offset of the last byte, hence the + 1: base 0x100000 with limit 0xFF
      // ends at 0x100100.
      const uint32_t dEnd = d.base + uint32_t{d.limit} + 1;
      // Both ranges exclude their end, so a segment that merely touches the block survives.
      // Writing an empty descriptor clears its rights as well, and later accesses through the
      // selector fault.
      if (d.base < end && address < dEnd) WriteDescriptor(t, i, Descriptor{});
    }
  };
  invalidate(gdt_);
  // Local tables are searched in every context, since several selectors in different tables may
  // map the same block.
  for (auto& c : contexts_) invalidate(c->ldt);
  return true;
}

bool Machine::IsAllocated(uint32_t address) const { return blocks_.count(address) != 0; }

std::optional<uint32_t> Machine::BlockSize(uint32_t address) const {
  auto it = blocks_.find(address);
  if (it == blocks_.end()) return std::nullopt;
  return it->second;
}

void Machine::PhysRead(uint32_t address, void* dst, uint32_t size) const {
  // Comparing the size with what remains after the address avoids a sum that could wrap: at
  // 0x3FFFFF one byte remains, so a size of 2 is refused.
  if (address > kPhysSize || size > kPhysSize - address)
    throw std::out_of_range("physical read beyond memory");
  std::memcpy(dst, &mem_[address], size);
}

void Machine::PhysWrite(uint32_t address, const void* src, uint32_t size) {
  if (address > kPhysSize || size > kPhysSize - address)
    throw std::out_of_range("physical write beyond memory");
  std::memcpy(&mem_[address], src, size);
}

// ---- descriptors and selectors ---------------------------------------------------------

namespace {
// A descriptor names bytes base..base+limit, all of which must lie in physical memory.
void RequireInsideMemory(uint64_t base, uint16_t limit) {
  // The 64-bit base keeps the sum from wrapping. Base 0x3FFFF0 with limit 0x0F ends on the last
  // byte and passes; limit 0x10 gives 0x400000 and is refused.
  if (base + limit >= kPhysSize)
    throw std::invalid_argument("descriptor reaches beyond physical memory");
}

// An absent descriptor yields no rights, which lets Check do without a separate test for presence.
// Code never gets the write right.
uint8_t RightsOf(const Descriptor& d) {
  if (!d.present) return 0;
  uint8_t r = 0;
  if (d.readable) r |= kRightRead;
  if (d.writable && !d.code) r |= kRightWrite;
  if (d.code) r |= kRightExecute;
  return r;
}
}  // namespace

// Keeps the three forms of a descriptor equal. The range check comes first, so a refused
// descriptor changes none of them. Access checks go by the cache and the rights, so altering the
// bytes in simulated memory alone has no effect on them.
void Machine::WriteDescriptor(DescriptorTable& table, uint16_t index, const Descriptor& d) {
  if (d.present) RequireInsideMemory(d.base, d.limit);
  // Low byte first: base 0x123456 with limit 0x01FF is stored as FF 01 56 34 12, then the access
  // byte and two zeros.
  uint8_t raw[8] = {
      static_cast<uint8_t>(d.limit), static_cast<uint8_t>(d.limit >> 8),
      static_cast<uint8_t>(d.base), static_cast<uint8_t>(d.base >> 8),
      static_cast<uint8_t>(d.base >> 16), d.access, 0, 0};
  PhysWrite(table.physBase + uint32_t{index} * 8, raw, 8);
  table.cache[index] = d;
  table.rights[index] = AccessRights{d.base, d.limit, RightsOf(d), 0};
}

// Callers pass 1 as the first index for the global table, because index 0 is the null selector.
uint16_t Machine::AllocIndex(DescriptorTable& table, uint16_t first) {
  for (uint16_t i = first; i < table.cache.size(); ++i)
    if (!table.cache[i].present) return i;
  throw std::runtime_error("descriptor table full");
}

// The lowest index that no context uses in its local table.
uint16_t Machine::AllocLocalIndex(const Context& ctx) {
  for (uint16_t i = 1; i < ctx.ldt.cache.size(); ++i) {
    // The context's own table is tested separately because CreateContext allocates the stack
    // selector before the context joins the list searched below.
    if (ctx.ldt.cache[i].present) continue;
    bool free = true;
    // An index taken in one context is closed to all others, so the contexts together share the
    // 511 usable local indices.
    for (const auto& c : contexts_) free = free && !c->ldt.cache[i].present;
    if (free) return i;
  }
  throw std::runtime_error("local descriptor table full");
}

// Gives each new descriptor its own serial, which later tells it apart from another one placed at
// the same index.
Selector Machine::Install(DescriptorTable& table, uint16_t index, const Descriptor& d,
                          bool local) {
  Descriptor made = d;
  made.serial = ++serial_;
  WriteDescriptor(table, index, made);
  return Selector::Make(index, local, made.dpl);
}

Selector Machine::AllocGdt(uint32_t base, uint16_t limit, SegmentType type, uint8_t dpl) {
  // Has to precede Make, whose 24-bit mask would turn base 0x1000000 into 0 and hide the error.
  RequireInsideMemory(base, limit);
  return Install(gdt_, AllocIndex(gdt_, 1), Descriptor::Make(base, limit, type, dpl), false);
}

Selector Machine::AllocLdt(Context& ctx, uint32_t base, uint16_t limit, SegmentType type,
                           uint8_t dpl) {
  RequireInsideMemory(base, limit);
  return Install(ctx.ldt, AllocLocalIndex(ctx), Descriptor::Make(base, limit, type, dpl),
                 true);
}

Selector Machine::AllocTemporary(uint32_t base, uint16_t limit, SegmentType type) {
  const Selector sel = AllocGdt(base, limit, type, 0);
  // The serial is remembered with the selector, because the index alone may name a different
  // descriptor by the time EndTemporaries runs.
  temporaries_.emplace_back(sel, gdt_.cache[sel.Index()].serial);
  return sel;
}

std::size_t Machine::EndTemporaries() {
  std::size_t ended = 0;
  for (const auto& [sel, serial] : temporaries_) {
    const Descriptor& d = gdt_.cache[sel.Index()];
    // Passes over a selector that was freed meanwhile or whose index was given out again. A
    // changed limit does not matter, since SetLimit keeps the serial.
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

void Machine::FreeSelector(Selector sel, Context* ctx) {
  DescriptorTable& t = TableOf(sel, ctx);
  // Index 0 and indices beyond the table are ignored quietly; freeing an absent descriptor just
  // writes zeros again.
  if (sel.Index() == 0 || sel.Index() >= t.cache.size()) return;
  WriteDescriptor(t, sel.Index(), Descriptor{});
}

void Machine::SetLimit(Selector sel, uint16_t limit, Context* ctx) {
  DescriptorTable& t = TableOf(sel, ctx);
  if (sel.Index() >= t.cache.size() || !t.cache[sel.Index()].present)
    throw std::invalid_argument("SetLimit of an invalid selector");
  // Works on a copy, so that a limit reaching beyond memory throws and leaves the old descriptor
  // in place. The copy also carries over the serial and any bound code.
  Descriptor d = t.cache[sel.Index()];
  d.limit = limit;
  WriteDescriptor(t, sel.Index(), d);
}

// The pointer goes into the live cache: the entry stays where it is, but the next WriteDescriptor
// at that index changes what it shows. DescriptorOf copies it for outside callers.
const Descriptor* Machine::Lookup(Selector sel, const Context* ctx) const {
  if (sel.IsNull() && !sel.IsLocal()) return nullptr;
  const DescriptorTable& t = sel.IsLocal() ? (ctx ? ctx->ldt : current_->ldt) : gdt_;
  if (sel.Index() >= t.cache.size() || !t.cache[sel.Index()].present) return nullptr;
  return &t.cache[sel.Index()];
}

std::optional<Descriptor> Machine::DescriptorOf(Selector sel, const Context* ctx) const {
  const Descriptor* d = Lookup(sel, ctx);
  if (!d) return std::nullopt;
  return *d;
}

// Answers without faulting and without taking a step, using the privilege stored in the context
// rather than the one in CS.
bool Machine::CanAccess(const Context& ctx, FarPtr ptr, uint32_t size, bool write) const {
  const Selector sel{ptr.selector};
  const Descriptor* d = Lookup(sel, &ctx);
  if (!d) return false;
  // The weaker of context and selector privilege counts: a privilege 0 context using a selector
  // with RPL 3 on a DPL 0 segment compares 3 > 0 and is refused.
  if (std::max(ctx.privilege, sel.Rpl()) > d->dpl) return false;
  if (write && !d->writable) return false;
  if (!write && d->code && !d->readable) return false;
  // An empty range needs a valid selector with the right kind of access, but its offset is not
  // tested. Leaving here also keeps size - 1 below from wrapping.
  if (size == 0) return true;
  return uint32_t{ptr.offset} + size - 1 <= d->limit;
}

const Descriptor* Machine::Visible(uint16_t sel) const {
  const Selector s{sel};
  if (s.IsNull() && !s.IsLocal()) return nullptr;
  const DescriptorTable& t = TableFor(sel);
  if (s.Index() >= t.cache.size()) return nullptr;
  const Descriptor& d = t.cache[s.Index()];
  if ((d.access & access::kSegment) == 0) return nullptr;
  // Both bits are needed, because the conforming bit means expand-down in a data segment.
  const bool conforming = (d.access & access::kExecutable) && (d.access & access::kConforming);
  const uint8_t cpl = static_cast<uint8_t>(cpu_.cs & 3);
  if (!conforming && std::max(cpl, s.Rpl()) > d.dpl) return nullptr;
  return &d;
}

bool Machine::Verr(uint16_t sel) {
  // The step comes before the lookup, so an interrupt that arrives here can still change the
  // descriptor being tested.
  Step();
  const Descriptor* d = Visible(sel);
  if (!d) return false;
  // Data is always readable; code only with its R bit.
  return (d->access & access::kExecutable) == 0 || (d->access & access::kReadWrite) != 0;
}

// Unlike Verr it does not ask for readability, so execute-only code reports its limit too.
std::optional<uint16_t> Machine::Lsl(uint16_t sel) {
  Step();
  const Descriptor* d = Visible(sel);
  if (!d) return std::nullopt;
  return d->limit;
}

// Tests each byte for ctx and then reads it as a normal step. Read8 resolves local selectors in
// the current context, so ctx must be the current one for those. On failure, out holds the bytes
// read so far.
Machine::StringRead Machine::ReadCallerString(const Context& ctx, FarPtr p, uint32_t max,
                                              std::string* out) {
  out->clear();
  for (uint32_t i = 0; i < max; ++i) {
    // Stops before the 16-bit offset would wrap round to the start of the segment.
    if (uint32_t{p.offset} + i > 0xFFFF) return StringRead::Unreadable;
    const FarPtr at{static_cast<uint16_t>(p.offset + i), p.selector};
    if (!CanAccess(ctx, at, 1, false)) return StringRead::Unreadable;
    const uint8_t b = Read8(at);
    if (b == 0) return StringRead::Ok;
    out->push_back(static_cast<char>(b));
  }
  return StringRead::Unterminated;
}

// ---- contexts ----------------------------------------------------------------------------

Context& Machine::CreateContext(const std::string& name, uint8_t privilege,
                                uint16_t stackSize) {
  auto ctx = std::make_unique<Context>();
  ctx->id = static_cast<uint16_t>(contexts_.size());
  ctx->name = name;
  ctx->privilege = privilege;
  const auto ldtPhys = AllocPhys(uint32_t{kLdtEntries} * 8, true);
  if (!ldtPhys) throw std::runtime_error("no memory for a local descriptor table");
  ctx->ldt.physBase = *ldtPhys;
  ctx->ldt.cache.resize(kLdtEntries);
  ctx->ldt.rights.resize(kSelectorIndices);
  // Drops an odd byte to keep the stack word-aligned: 0x2001 becomes 0x2000.
  const uint16_t size = static_cast<uint16_t>(stackSize & ~1u);
  const auto stack = AllocPhys(size, true);
  if (!stack) throw std::runtime_error("no memory for a stack");
  ctx->stackPhys = *stack;
  // Privilege 0 stacks get a global selector, valid whichever context is current; others get a
  // local one. The local table must already have its size here.
  const Selector ss = privilege == 0
                          ? AllocGdt(*stack, static_cast<uint16_t>(size - 1),
                                     SegmentType::DataReadWrite, 0)
                          : AllocLdt(*ctx, *stack, static_cast<uint16_t>(size - 1),
                                     SegmentType::DataReadWrite, privilege);
  ctx->ss = ss.raw;
  // SP starts one past the last byte: with 0x2000 bytes the limit is 0x1FFF and the first push
  // writes at 0x1FFE.
  ctx->sp = size;
  contexts_.push_back(std::move(ctx));
  return *contexts_.back();
}

// Only SS and SP belong to a context; the other registers and the flags carry over. Saving before
// loading makes a switch to the current context harmless.
Context& Machine::SwitchTo(Context& ctx) {
  Context& previous = *current_;
  previous.ss = cpu_.ss;
  previous.sp = cpu_.sp;
  current_ = &ctx;
  // Must change together with current_: the fast checks use this pointer, while the slower lookups
  // go through current_.
  rights_[1] = ctx.ldt.rights.data();
  cpu_.ss = ctx.ss;
  cpu_.sp = ctx.sp;
  return previous;
}

// ---- flags -------------------------------------------------------------------------------

void Machine::Sti() {
  // Set before delivery, because Deliver saves the registers and puts them back, flag included.
  cpu_.interruptFlag = true;
  if (pending_) Deliver();
}

uint16_t Machine::SaveFlags() const {
  // Bit 1 of the x86 flags register always reads as one, so carry and interrupt both set give
  // 0x0203.
  return static_cast<uint16_t>((cpu_.carry ? kFlagCarry : 0) |
                               (cpu_.interruptFlag ? kFlagInterrupt : 0) | 0x0002);
}

void Machine::RestoreFlags(uint16_t flags) {
  cpu_.carry = (flags & kFlagCarry) != 0;
  cpu_.interruptFlag = (flags & kFlagInterrupt) != 0;
  if (cpu_.interruptFlag && pending_) Deliver();
}

// ---- checked access ----------------------------------------------------------------------

void Machine::Fault(FarPtr p, uint16_t width, AccessKind access, FaultKind kind) const {
  throw ProtectionFault(p.selector, p.offset, width, access, kind);
}

void Machine::FetchRefused(uint16_t offset) const {
  const FarPtr at{offset, cpu_.cs};
  const Descriptor* d = Lookup(Selector{cpu_.cs}, nullptr);
  Fault(at, 1, AccessKind::Execute,
        (cpu_.cs & 0xFFFC) == 0 ? FaultKind::NullSelector
        : !d                    ? FaultKind::InvalidSelector : !d->code ? FaultKind::NotCode : FaultKind::BeyondLimit);
}

// Repeats the check against the full descriptor to name the reason. Reaching the end means rights
// and descriptor disagree, which is an internal error rather than a fault of the simulated
// program.
void Machine::Refuse(FarPtr p, uint32_t width, AccessKind access) const {
  const uint16_t sel = p.selector;
  const uint16_t w = static_cast<uint16_t>(width);
  const DescriptorTable& t = TableFor(sel);
  const uint16_t idx = static_cast<uint16_t>(sel >> 3);
  // The mask ignores the RPL but keeps the table bit, so 0 to 3 are null while 4 to 7 name local
  // index 0 and fail as invalid.
  if ((sel & 0xFFFC) == 0) Fault(p, w, access, FaultKind::NullSelector);
  if (idx >= t.cache.size() || !t.cache[idx].present)
    Fault(p, w, access, FaultKind::InvalidSelector);
  const Descriptor& d = t.cache[idx];
  if (access == AccessKind::Write) {
    if (d.code) Fault(p, w, access, FaultKind::WriteToCode);
    if (!d.writable) Fault(p, w, access, FaultKind::ReadOnly);
  } else if (d.code && !d.readable) {
    Fault(p, w, access, FaultKind::ExecuteOnly);
  }
  if (uint32_t{p.offset} + width - 1 > d.limit) Fault(p, w, access, FaultKind::BeyondLimit);
  throw std::logic_error("access refused by the rights table but allowed by its descriptor");
}

uint8_t Machine::Exchange8(FarPtr p, uint8_t v) {
  Step();
  // The write check is enough for the read as well, since a writable segment made by
  // Descriptor::Make is also readable.
  const uint32_t a = Check(p, 1, AccessKind::Write);
  const uint8_t old = mem_[a];
  mem_[a] = v;
  return old;
}

uint16_t Machine::Exchange16(FarPtr p, uint16_t v) {
  Step();
  const uint32_t a = Check(p, 2, AccessKind::Write);
  const uint16_t old = static_cast<uint16_t>(mem_[a] | (mem_[a + 1] << 8));
  mem_[a] = static_cast<uint8_t>(v);
  mem_[a + 1] = static_cast<uint8_t>(v >> 8);
  return old;
}

uint16_t Machine::Increment16(FarPtr p) {
  Step();
  const uint32_t a = Check(p, 2, AccessKind::Write);
  // Wraps from 0xFFFF to 0 and leaves the carry flag alone.
  const uint16_t v = static_cast<uint16_t>((mem_[a] | (mem_[a + 1] << 8)) + 1);
  mem_[a] = static_cast<uint8_t>(v);
  mem_[a + 1] = static_cast<uint8_t>(v >> 8);
  return v;
}

uint16_t Machine::Decrement16(FarPtr p) {
  Step();
  const uint32_t a = Check(p, 2, AccessKind::Write);
  // Wraps from 0 to 0xFFFF, the mirror of Increment16.
  const uint16_t v = static_cast<uint16_t>((mem_[a] | (mem_[a + 1] << 8)) - 1);
  mem_[a] = static_cast<uint8_t>(v);
  mem_[a + 1] = static_cast<uint8_t>(v >> 8);
  return v;
}

// ---- code segments and far calls ---------------------------------------------------------

void Machine::BindEntries(Selector cs, std::vector<std::pair<uint16_t, Routine>> entries) {
  DescriptorTable& t = TableOf(cs, nullptr);
  if (cs.Index() >= t.cache.size() || !t.cache[cs.Index()].present ||
      !t.cache[cs.Index()].code)
    throw std::invalid_argument("BindEntries: not a code segment");
  // Changed directly in the cache, as neither the raw bytes nor the rights hold the binding
  // number.
  Descriptor& d = t.cache[cs.Index()];
  if (d.codeBinding < 0) {
    d.codeBinding = static_cast<int32_t>(code_.size());
    // One slot per offset of the segment: limit 0x0FFF gives 4096 slots, all -1 at first.
    code_.push_back(CodeBinding{cs.raw, std::vector<int32_t>(uint32_t{d.limit} + 1, -1), {}});
  }
  CodeBinding& b = code_[static_cast<std::size_t>(d.codeBinding)];
  for (auto& [offset, routine] : entries) {
    if (offset >= b.slotAt.size()) throw std::invalid_argument("entry beyond the segment");
    // Binding an offset again redirects its slot and keeps the earlier routine in the deque, so
    // one that is still running is not destroyed.
    b.slotAt[offset] = static_cast<int32_t>(b.routines.size());
    b.routines.push_back(std::move(routine));
  }
}

const Routine& Machine::ResolveEntry(FarPtr target) {
  const uint16_t sel = target.selector;
  if ((sel & 0xFFFC) == 0) Fault(target, 1, AccessKind::Execute, FaultKind::NullSelector);
  const DescriptorTable& t = TableFor(sel);
  const uint16_t idx = static_cast<uint16_t>(sel >> 3);
  if (idx >= t.cache.size() || !t.cache[idx].present)
    Fault(target, 1, AccessKind::Execute, FaultKind::InvalidSelector);
  const Descriptor& d = t.cache[idx];
  if (!d.code) Fault(target, 1, AccessKind::Execute, FaultKind::NotCode);
  if (target.offset > d.limit) Fault(target, 1, AccessKind::Execute, FaultKind::BeyondLimit);
  if (d.codeBinding < 0) Fault(target, 1, AccessKind::Execute, FaultKind::NoEntry);
  const CodeBinding& b = code_[static_cast<std::size_t>(d.codeBinding)];
  // The slot table keeps the size it had at the first binding, so an offset allowed by a limit
  // raised later may still lie beyond it.
  if (target.offset >= b.slotAt.size() || b.slotAt[target.offset] < 0)
    Fault(target, 1, AccessKind::Execute, FaultKind::NoEntry);
  return b.routines[static_cast<std::size_t>(b.slotAt[target.offset])];
}

// Asks the same questions as ResolveEntry but answers false where that one faults.
bool Machine::IsEntry(FarPtr target) const {
  const Descriptor* d = Lookup(Selector{target.selector}, nullptr);
  if (!d || !d->code || d->codeBinding < 0 || target.offset > d->limit) return false;
  const CodeBinding& b = code_[static_cast<std::size_t>(d->codeBinding)];
  return target.offset < b.slotAt.size() && b.slotAt[target.offset] >= 0;
}

// The far call, with the observer told of it or not: the test for an observer is made once,
// in CallFar, and the call without one is the plain path.
template <bool kObserved>
uint16_t Machine::CallFarAs(FarPtr target, uint16_t spBeforeArgs) {
  const Routine* found = nullptr;
  try {
    found = &ResolveEntry(target);
  } catch (const ProtectionFault&) {
    cpu_.sp = spBeforeArgs;  // as for a fault inside the callee: the arguments are gone
    throw;
  }
  const Routine& routine = *found;
  const uint16_t retCs = cpu_.cs;
  const uint16_t retIp = cpu_.ip;
  // An exception may come before or after the frame is added, so unwinding cuts back to this depth
  // instead of popping.
  const std::size_t depth = frames_.size();
  // SP still points at the last-pushed argument here; after the pushes below it would point at the
  // return address.
  if constexpr (kObserved) observer_->Entered(*this, target, FarPtr{cpu_.sp, cpu_.ss});
  try {
    // Inside the try because a push can fault or let an interrupt in, and both need the same
    // unwinding.
    Push16(retCs);
    Push16(retIp);
    frames_.push_back(Frame{target, spBeforeArgs, retCs, retIp, false});
    cpu_.cs = target.selector;
    cpu_.ip = target.offset;
    routine(*this);
  } catch (...) {
    // A fault ends the call chain: the platform unwinds to whoever catches it, with the
    // caller's stack and code position as they were before the call.
    if constexpr (kObserved) observer_->Unwound(*this);
    frames_.resize(depth);
    cpu_.sp = spBeforeArgs;
    cpu_.cs = retCs;
    cpu_.ip = retIp;
    throw;
  }
  const Frame f = frames_.back();
  frames_.pop_back();
  const uint16_t sp = cpu_.sp;
  // With SP 0x4000 before 4 bytes of arguments, the callee starts at 0x3FF8. Return(r, 4) pops the
  // address to 0x3FFC and adds 4, which matches; Return(r, 2) ends at 0x3FFE and is reported.
  if (!f.returned || sp != spBeforeArgs || cpu_.cs != retCs || cpu_.ip != retIp) {
    cpu_.sp = spBeforeArgs;
    cpu_.cs = retCs;
    cpu_.ip = retIp;
    if constexpr (kObserved) observer_->Unwound(*this);
    throw UnbalancedCall(target, spBeforeArgs, sp,
                         !f.returned ? "the callee did not return"
                         : sp != spBeforeArgs
                             ? "the callee removed the wrong number of argument bytes"
                             : "the callee returned to another address");
  }
  if constexpr (kObserved) observer_->Returned(*this, cpu_.ax);
  return cpu_.ax;
}

uint16_t Machine::CallFar(FarPtr target, uint16_t spBeforeArgs) {
  if (observer_) [[unlikely]]
    return CallFarAs<true>(target, spBeforeArgs);
  return CallFarAs<false>(target, spBeforeArgs);
}

void Machine::Return(uint16_t result, uint16_t argBytes) {
  if (frames_.empty()) throw std::logic_error("Return outside a far call");
  if (frames_.back().returned)
    throw UnbalancedCall(frames_.back().target, frames_.back().spBeforeArgs, cpu_.sp,
                         "the callee returned twice");
  // IP was pushed last, so it comes off first.
  const uint16_t ip = Pop16();
  const uint16_t cs = Pop16();
  cpu_.sp = static_cast<uint16_t>(cpu_.sp + argBytes);
  cpu_.ip = ip;
  cpu_.cs = cs;
  cpu_.ax = result;
  // The frame is looked up again, not held by reference across the pops: an interrupt during a pop
  // makes its own call and may move the frames.
  frames_.back().returned = true;
}

void Machine::HandOver(FarPtr target) {
  if (frames_.empty()) throw std::logic_error("HandOver outside a far call");
  if (frames_.back().returned)
    throw UnbalancedCall(target, frames_.back().spBeforeArgs, cpu_.sp,
                         "hand-over after return");
  // Resolved before CS and IP change, so a bad target faults from the routine that hands over.
  // Nothing is pushed, so SP must point at the return address again, with the routine's own pushes
  // removed.
  const Routine& routine = ResolveEntry(target);
  cpu_.cs = target.selector;
  cpu_.ip = target.offset;
  if (observer_) [[unlikely]]
    observer_->HandedOver(*this, target, Args());
  routine(*this);
}

// ---- interrupts --------------------------------------------------------------------------

void Machine::ArmInterrupt(uint64_t step, FarPtr handler) {
  // The count of steps is armedAt_ - untilArmed_ and must not jump. At step 10, arming for 15
  // stores 15 and 5; the fifth step from there brings the remainder to 0 and runs the handler
  // before its access.
  const uint64_t now = Steps();
  if (step <= now) {  // a step already taken never comes again
    DisarmInterrupt();
  } else {
    armedAt_ = step;
    untilArmed_ = step - now;
  }
  interruptHandler_ = handler;
  pending_ = false;
}

void Machine::DisarmInterrupt() {
  const uint64_t now = Steps();
  // Adding the same amount to both sides leaves Steps() unchanged.
  armedAt_ = now + kOutOfReach;
  untilArmed_ = kOutOfReach;
  pending_ = false;
}

void Machine::ReachInterruptPoint() {
  const uint64_t now = Steps();
  // Rearmed far away before delivery, since the handler takes steps itself and a remainder of 0
  // would wrap at the next decrement. Each arming therefore fires once.
  armedAt_ = now + kOutOfReach;
  untilArmed_ = kOutOfReach;
  if (cpu_.interruptFlag)
    Deliver();
  else
    pending_ = true;
}

void Machine::Deliver() {
  // Cleared first, so that a handler that sets the interrupt flag does not receive the same
  // interrupt again.
  pending_ = false;
  ++delivered_;
  // Copied while the interrupt flag is still set, so restoring it also enables interrupts again.
  const Cpu saved = cpu_;
  cpu_.interruptFlag = false;
  if (observer_) [[unlikely]]
    observer_->Interrupting(*this);
  try {
    // No arguments are pushed, so the handler has to return with an argument size of 0.
    CallFar(interruptHandler_, cpu_.sp);
  } catch (...) {
    // A fault in the handler unwinds past the interrupted code; whoever catches it finds
    // the registers, the stack and the interrupt flag as they were when it arrived.
    cpu_ = saved;
    throw;
  }
  // The handler preserves every register of the code it interrupted.
  cpu_ = saved;
}

}  // namespace quillor::platform
