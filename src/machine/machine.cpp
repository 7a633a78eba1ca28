/*
 * Simulates the protected mode of the 80286 over an array of physical memory. An access goes
 * through a table of precomputed rights, and what that refuses goes to Resolve, which allows it by
 * the descriptor or a stale register, or throws the exact fault. Descriptors are installed and
 * cleared through WriteDescriptor, which keeps the table bytes, the cache, the rights and the
 * stale marks in step. Code is host routines bound to offsets: CallFar builds the stack frame,
 * runs the routine and expects it to have called Return. Interrupts are armed for a step count,
 * and Deliver runs the handler as such a call.
 */
#include "machine/machine.h"

#include <algorithm>
#include <cstdio>

namespace quillor::platform {

namespace {
constexpr uint32_t kLowStart = 0x20000;   // first byte given out below the first megabyte
constexpr uint32_t kLowEnd = 0xA0000;     // end of conventional memory
constexpr uint32_t kHighStart = kFirstMegabyte;
// Must stay a power of two, since sizes are rounded up with a mask.
constexpr uint32_t kBlockAlign = 16;

// Pads with zeros but does not cut: 0x2B with 4 digits gives 002B, and a longer value keeps all
// its digits.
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
    case AccessKind::Load: return "segment load";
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
    case FaultKind::StackFault: return "stack fault (SS:SP outside the stack segment)";
    case FaultKind::DataPrivilege: return "data privilege (max(CPL, RPL) > DPL)";
    case FaultKind::CallPrivilege:
      return "call privilege (non-conforming code only at its own privilege, RPL <= CPL)";
    case FaultKind::GatePrivilege: return "gate privilege (max(CPL, RPL) > gate DPL)";
    case FaultKind::NotSegment: return "a gate where a segment belongs";
  }
  return "?";
}

// The width is left out for a segment load, which moves no data. A refused word read reads like
// "protection fault: beyond limit at 0047:0010, 2-byte read, CPL 3".
ProtectionFault::ProtectionFault(uint16_t sel, uint16_t off, uint16_t w, AccessKind a,
                                 FaultKind k, uint8_t privilege)
    : std::runtime_error("protection fault: " + std::string(FaultKindName(k)) + " at " +
                         Hex(sel, 4) + ":" + Hex(off, 4) + ", " +
                         (a == AccessKind::Load ? std::string()
                                                : std::to_string(w) + "-byte ") +
                         AccessName(a) + ", CPL " + std::to_string(privilege)),
      selector(sel),
      offset(off),
      width(w),
      access(a),
      kind(k),
      cpl(privilege) {}

// The two SP values show the size of the error: expected 3FF0 and found 3FEE means the callee
// removed two bytes too few.
UnbalancedCall::UnbalancedCall(FarPtr t, uint16_t expected, uint16_t actual,
                               std::string detail)
    : std::runtime_error("unbalanced far call to " + Hex(t.selector, 4) + ":" +
                         Hex(t.offset, 4) + ": " + detail + " (SP expected " +
                         Hex(expected, 4) + ", found " + Hex(actual, 4) + ")"),
      target(t),
      expectedSp(expected),
      actualSp(actual) {}

// Sets the separate flags and the access byte from the same facts, so that they agree. The base is
// cut to the 24 address bits of the 80286, and the DPL lies in bits 5 and 6 of the access byte, so
// DPL 3 adds 0x60.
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
  // One access bit has two meanings: readable for code, writable for data. Read-only data leaves
  // it clear, as data can be read without it.
  if (d.code) {
    d.access |= access::kExecutable;
    if (d.readable) d.access |= access::kReadWrite;
  } else if (d.writable) {
    d.access |= access::kReadWrite;
  }
  return d;
}

// The word count has five bits, so 33 would turn into 1 here; AllocGate refuses more than 31
// beforehand.
Descriptor Descriptor::MakeGate(FarPtr target, uint8_t words, uint8_t dpl) {
  Descriptor d;
  d.dpl = static_cast<uint8_t>(dpl & 3);
  d.present = true;
  d.gate = true;
  d.gateTarget = target;
  d.gateWords = static_cast<uint8_t>(words & 0x1F);
  d.access = static_cast<uint8_t>(access::kPresent | (d.dpl << 5) | access::kCallGate);
  return d;
}

namespace {

// A descriptor names bytes base..base+limit, all of which must lie in physical memory.
void RequireInsideMemory(uint64_t base, uint16_t limit) {
  // The base is 64 bits wide so that the sum cannot wrap. A segment whose last byte is kPhysSize -
  // 1 still passes.
  if (base + limit >= kPhysSize)
    throw std::invalid_argument("descriptor reaches beyond physical memory");
}

// What a data access, a code fetch and a stack access may do with the segment, by
// effective privilege.
AccessRights RightsOf(const Descriptor& d) {
  // Empty rights make the table refuse the access, and Resolve then finds the fault that fits.
  if (!d.present || d.gate) return AccessRights{};
  AccessRights r{d.base, d.limit, 0, 0};
  // A segment is open to its DPL and every inner privilege: DPL 2 sets the bits for 0, 1 and 2 and
  // leaves 3 out. A check is then a single AND with the bit in need_.
  for (uint8_t e = 0; e <= d.dpl; ++e) {
    if (d.readable) r.rights = static_cast<uint8_t>(r.rights | (kReadAt0 << e));
    if (d.writable && !d.code) r.rights = static_cast<uint8_t>(r.rights | (kWriteAt0 << e));
  }
  // Execution has no bit per privilege, because JumpFar and ResolveEntry test the privilege before
  // CS is set.
  if (d.code) r.code = kRightExecute;
  return r;
}

// The low four bits are reading at privilege 0 to 3, the high four writing. These masks ask for a
// right at any privilege, as for a stale register, whose privilege was tested when it was loaded.
constexpr uint8_t kAnyRead = 0x0F;
constexpr uint8_t kAnyWrite = 0xF0;
constexpr uint8_t kMaxGateWords = 31;

// The pattern AllocPhys leaves in a block: a xorshift sequence from the seed and the
// address, each byte in 1..255.
void FillPattern(uint8_t* at, uint32_t size, uint32_t seed, uint32_t address) {
  uint32_t x = seed ^ (address * 0x9E3779B9u);
  // A xorshift sequence that starts at 0 stays at 0, so that state is replaced.
  if (x == 0) x = 0x2545F491u;
  for (uint32_t i = 0; i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    // The remainder is 0 to 254 and the + 1 shifts it: 254 gives 255 and 255 gives 1. No byte of a
    // fresh block reads as zero.
    at[i] = static_cast<uint8_t>(1 + x % 255);
  }
}

}  // namespace

// The global table and the privilege must be ready before CreateContext, which allocates a stack
// descriptor. Until the kernel context exists current_ is null, which WriteDescriptor and Resync
// test for.
Machine::Machine(uint32_t fillSeed) : mem_(kPhysSize, 0), fillSeed_(fillSeed) {
  gdt_.physBase = kGdtBase;
  gdt_.cache.resize(kGdtEntries);
  // RunRightsOf indexes the rights by sel >> 3 without a bounds test, so there must be an entry
  // for each of the 8192 indices a selector can hold, beyond those in the cache.
  gdt_.rights.resize(kSelectorIndices);
  rights_[0] = gdt_.rights.data();
  SetPrivilege(0);
  frames_.reserve(64);
  contexts_.reserve(16);
  Context& kernel = CreateContext("kernel", 0, 0x4000);
  current_ = &kernel;
  rights_[1] = kernel.ldt.rights.data();
  SetSs(kernel.ss);
  cpu_.sp = kernel.sp;
  // The platform's interrupt manager: the code that calls a handler.
  const auto code = AllocPhys(16, true);
  if (!code) throw std::runtime_error("no memory for the interrupt manager");
  // Deliver puts this selector in CS while it saves and restores registers. No routine is bound in
  // the segment here; it gives the pushed return addresses a code segment to name.
  interruptCode_ = AllocGdt(*code, 15, SegmentType::CodeExecuteRead, 0);
}

Machine::~Machine() = default;

// ---- physical memory -------------------------------------------------------------------

std::optional<uint32_t> Machine::AllocPhys(uint32_t size, bool below) {
  const uint32_t start = below ? kLowStart : kHighStart;
  const uint32_t end = below ? kLowEnd : kPhysSize;
  // Refused before rounding, so that no size wraps around to a small block.
  if (size == 0 || size > end - start) return std::nullopt;
  const uint32_t want = (size + kBlockAlign - 1) & ~(kBlockAlign - 1);
  uint32_t at = start;
  for (auto it = blocks_.lower_bound(0); it != blocks_.end(); ++it) {
    const uint32_t bEnd = it->first + ((it->second + kBlockAlign - 1) & ~(kBlockAlign - 1));
    // Skips blocks that end before the candidate address, among them the whole low range when the
    // search is in the high one.
    if (bEnd <= at) continue;
    if (it->first >= end) break;
    // The gap before this block is large enough, so the candidate stands.
    if (it->first >= at + want) break;
    at = std::max(at, bEnd);
  }
  if (at + want > end) return std::nullopt;
  // Records the size asked for, not the rounded one, so BlockSize answers with the caller's
  // number; the loop above rounds again when it needs the end.
  blocks_[at] = size;
  FillPattern(&mem_[at], want, fillSeed_, at);
  return at;
}

// Takes only the start address of a block; any other gives false and changes nothing. Every
// descriptor that overlaps the block is cleared in the global table and in all contexts, so a
// later load of its selector fails. A register of the current context that already holds one goes
// stale and keeps its rights.
bool Machine::FreePhys(uint32_t address) {
  auto it = blocks_.find(address);
  if (it == blocks_.end()) return false;
  const uint32_t end = address + it->second;
  blocks_.erase(it);
  auto invalidate = [&](DescriptorTable& t) {
    for (uint16_t i = 0; i < t.cache.size(); ++i) {
      const Descriptor& d = t.cache[i];
      if (!d.present || d.gate) continue;
      const uint32_t dEnd = d.base + uint32_t{d.limit} + 1;
      // Both ranges end one past their last byte, so mere neighbours do not match: a segment
      // ending at 0x1FF has dEnd 0x200 and is left alone when the block starts at 0x200.
      if (d.base < end && address < dEnd) WriteDescriptor(t, i, Descriptor{});
    }
  };
  invalidate(gdt_);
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
  // The size is compared with what remains after the address, because address + size could wrap
  // around 32 bits and pass.
  if (address > kPhysSize || size > kPhysSize - address)
    throw std::out_of_range("physical read beyond memory");
  std::memcpy(dst, &mem_[address], size);
}

// Goes by physical address, past descriptors and privilege. WriteDescriptor uses it for the bytes
// of a table.
void Machine::PhysWrite(uint32_t address, const void* src, uint32_t size) {
  if (address > kPhysSize || size > kPhysSize - address)
    throw std::out_of_range("physical write beyond memory");
  std::memcpy(&mem_[address], src, size);
}

// ---- descriptors and selectors ---------------------------------------------------------

void Machine::WriteDescriptor(DescriptorTable& table, uint16_t index, const Descriptor& d) {
  // Tested before anything is written, so a refused descriptor leaves the old one whole. Gates and
  // absent descriptors name no memory and skip the test.
  if (d.present && !d.gate) RequireInsideMemory(d.base, d.limit);
  // The 80286 layout, low byte first: limit, 24-bit base, access byte and two zero bytes. Base
  // 0x123456 is stored as 56 34 12.
  uint8_t raw[8] = {
      static_cast<uint8_t>(d.limit), static_cast<uint8_t>(d.limit >> 8),
      static_cast<uint8_t>(d.base), static_cast<uint8_t>(d.base >> 8),
      static_cast<uint8_t>(d.base >> 16), d.access, 0, 0};
  // A gate uses the first five bytes for offset, selector and word count instead; the access byte
  // stays where it is.
  if (d.gate) {
    raw[0] = static_cast<uint8_t>(d.gateTarget.offset);
    raw[1] = static_cast<uint8_t>(d.gateTarget.offset >> 8);
    raw[2] = static_cast<uint8_t>(d.gateTarget.selector);
    raw[3] = static_cast<uint8_t>(d.gateTarget.selector >> 8);
    raw[4] = d.gateWords;
  }
  PhysWrite(table.physBase + uint32_t{index} * 8, raw, 8);
  // Lookup reads this cache and not the bytes in memory, so both have to be written together.
  table.cache[index] = d;
  // A segment register that holds this descriptor keeps what it loaded: it goes stale
  // when that differs from the descriptor now.
  const bool local = &table != &gdt_;
  // The segment registers refer to the global table or the current local one; the table of another
  // context cannot be held by them. The null test covers the constructor.
  if (!local || (current_ != nullptr && &table == &current_->ldt)) {
    const AccessRights now = RightsOf(d);
    for (SegmentRegister* r : {&cpu_.es, &cpu_.cs, &cpu_.ss, &cpu_.ds}) {
      // Skips null selectors, the other table (bit 2 tells local from global) and other indices.
      // The RPL is ignored, since it does not change which descriptor is meant.
      if ((r->selector_ & 0xFFFC) == 0 || ((r->selector_ & 4) != 0) != local ||
          (r->selector_ >> 3) != index)
        continue;
      // The mark can also go away: lowering a limit from 0xFF to 0x7F makes the register stale,
      // and raising it back to 0xFF makes the two equal again.
      r->stale_ = r->hidden_ != now;
    }
  }
  // Follows the loop because Resync reads the stale marks set there.
  Resync(table, local, index);
}

// Matches the whole selector, RPL included, while Resync empties the rights by index. An access
// with another RPL therefore also takes the slow path, finds no register here and is judged by the
// descriptor. The order of the list decides when two registers hold the same selector.
const SegmentRegister* Machine::StaleHolder(uint16_t sel) const {
  for (const SegmentRegister* r : {&cpu_.ds, &cpu_.es, &cpu_.ss, &cpu_.cs})
    if (r->stale_ && r->selector_ == sel) return r;
  return nullptr;
}

// Has to run after each change of a descriptor or of a stale mark on its index. If DS holds 0x47
// and is stale, local entry 8 is emptied, so accesses through 0x47 reach Resolve, which uses the
// older rights in DS.
void Machine::Resync(DescriptorTable& table, bool local, uint16_t index) {
  // An index that a stale register holds has no rights in the table, so that every access
  // through it takes the slow path, which finds the register.
  bool trapped = false;
  if (!local || (current_ != nullptr && &table == &current_->ldt)) {
    for (const SegmentRegister* r : {&cpu_.es, &cpu_.cs, &cpu_.ss, &cpu_.ds})
      trapped = trapped || (r->stale_ && ((r->selector_ & 4) != 0) == local &&
                            (r->selector_ >> 3) == index);
  }
  table.rights[index] = trapped ? AccessRights{} : RightsOf(table.cache[index]);
  // A remembered range may have been computed from the entry just replaced.
  ForgetRecentRights();
}

void Machine::Resync(uint16_t sel) {
  const bool local = (sel & 4) != 0;
  DescriptorTable& t = local ? current_->ldt : gdt_;
  const uint16_t index = static_cast<uint16_t>(sel >> 3);
  // An index past the table has no descriptor, and its rights stay empty.
  if (index < t.cache.size()) Resync(t, local, index);
}

// Callers pass 1 as first, because index 0 of the global table is the null selector. A freed index
// is handed out again at once, so an index alone does not identify a descriptor over time.
uint16_t Machine::AllocIndex(DescriptorTable& table, uint16_t first) {
  for (uint16_t i = first; i < table.cache.size(); ++i)
    if (!table.cache[i].present) return i;
  throw std::runtime_error("descriptor table full");
}

// The lowest free index of the context's own table: every process numbers its local
// segments from 1.
uint16_t Machine::AllocLocalIndex(const Context& ctx) {
  for (uint16_t i = 1; i < ctx.ldt.cache.size(); ++i)
    if (!ctx.ldt.cache[i].present) return i;
  throw std::runtime_error("local descriptor table full");
}

Selector Machine::Install(DescriptorTable& table, uint16_t index, const Descriptor& d,
                          bool local) {
  Descriptor made = d;
  // A new number for each installation tells a descriptor from a later one at the same index;
  // EndTemporaries depends on it.
  made.serial = ++serial_;
  WriteDescriptor(table, index, made);
  // The RPL is set to the DPL: local index 8 at DPL 3 gives 0x47, which is 8 * 8 + 4 + 3.
  return Selector::Make(index, local, made.dpl);
}

Selector Machine::AllocGdt(uint32_t base, uint16_t limit, SegmentType type, uint8_t dpl) {
  // Tested on the full 32-bit base, before Descriptor::Make cuts it to 24 bits and could turn one
  // that is too large into a valid one.
  RequireInsideMemory(base, limit);
  return Install(gdt_, AllocIndex(gdt_, 1), Descriptor::Make(base, limit, type, dpl), false);
}

Selector Machine::AllocLdt(Context& ctx, uint32_t base, uint16_t limit, SegmentType type,
                           uint8_t dpl) {
  RequireInsideMemory(base, limit);
  return Install(ctx.ldt, AllocLocalIndex(ctx), Descriptor::Make(base, limit, type, dpl),
                 true);
}

Selector Machine::AllocGate(FarPtr target, uint8_t words, uint8_t dpl) {
  if (words > kMaxGateWords) throw std::invalid_argument("a gate copies at most 31 words");
  return Install(gdt_, AllocIndex(gdt_, 1), Descriptor::MakeGate(target, words, dpl), false);
}

Selector Machine::AllocTemporary(uint32_t base, uint16_t limit, SegmentType type) {
  const Selector sel = AllocGdt(base, limit, type, 0);
  // The serial is stored with the selector so that EndTemporaries can tell whether the index still
  // holds this descriptor.
  temporaries_.emplace_back(sel, gdt_.cache[sel.Index()].serial);
  return sel;
}

std::size_t Machine::EndTemporaries() {
  std::size_t ended = 0;
  for (const auto& [sel, serial] : temporaries_) {
    const Descriptor& d = gdt_.cache[sel.Index()];
    // Already freed, or freed and given to another segment since: clearing it would take away a
    // descriptor that is not a temporary. It is not counted either.
    if (!d.present || d.serial != serial) continue;
    WriteDescriptor(gdt_, sel.Index(), Descriptor{});
    ++ended;
  }
  temporaries_.clear();
  return ended;
}

// A null context means the current one, and it matters only for local selectors.
DescriptorTable& Machine::TableOf(Selector sel, Context* ctx) {
  if (!sel.IsLocal()) return gdt_;
  return ctx ? ctx->ldt : current_->ldt;
}

// Index 0 and indices past the table are ignored, unlike in SetLimit, which throws. Registers that
// hold the segment keep their access, as WriteDescriptor marks them stale.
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
  // Changing a copy keeps the base, the serial and the code binding. WriteDescriptor then checks
  // the new range and marks holders stale: a loaded register works with the old limit until it is
  // loaded again.
  Descriptor d = t.cache[sel.Index()];
  d.limit = limit;
  WriteDescriptor(t, sel.Index(), d);
}

// Finds a present descriptor, gates included, and makes no privilege test; that is left to the
// caller. The pointer leads into the cache, so a later WriteDescriptor to the same index changes
// what it shows.
const Descriptor* Machine::Lookup(Selector sel, const Context* ctx) const {
  // Only index 0 of the global table is null; in a local table it is an entry like the others.
  if (sel.IsNull() && !sel.IsLocal()) return nullptr;
  const DescriptorTable& t = sel.IsLocal() ? (ctx ? ctx->ldt : current_->ldt) : gdt_;
  if (sel.Index() >= t.cache.size() || !t.cache[sel.Index()].present) return nullptr;
  return &t.cache[sel.Index()];
}

// Returns a copy, which later changes to the table do not reach.
std::optional<Descriptor> Machine::DescriptorOf(Selector sel, const Context* ctx) const {
  const Descriptor* d = Lookup(sel, ctx);
  if (!d) return std::nullopt;
  return *d;
}

// Answers for the given context, with its privilege and its local table, and neither throws a
// protection fault nor takes a step. Stale registers play no part: the descriptor as it stands
// decides.
bool Machine::CanAccess(const Context& ctx, FarPtr ptr, uint32_t size, bool write) const {
  const Selector sel{ptr.selector};
  const Descriptor* d = Lookup(sel, &ctx);
  if (!d || d->gate) return false;
  if (std::max(ctx.privilege, sel.Rpl()) > d->dpl) return false;
  if (write && !d->writable) return false;
  if (!write && d->code && !d->readable) return false;
  if (size == 0) return true;
  // Computed in 32 bits: offset 0xFFFF with size 2 gives 0x10000, which is above any limit. Size 0
  // has to leave earlier, as the - 1 would otherwise wrap at offset 0.
  return uint32_t{ptr.offset} + size - 1 <= d->limit;
}

// The shared test of Verr and Lsl, which answer a question and so get nullptr where a load would
// fault. Gates lack the segment bit and are not visible.
const Descriptor* Machine::Visible(uint16_t sel) const {
  const Selector s{sel};
  if (s.IsNull() && !s.IsLocal()) return nullptr;
  const DescriptorTable& t = TableFor(sel);
  if (s.Index() >= t.cache.size()) return nullptr;
  const Descriptor& d = t.cache[s.Index()];
  if ((d.access & access::kSegment) == 0) return nullptr;
  // Conforming code can be seen from any privilege, so it skips the comparison with the DPL.
  const bool conforming = (d.access & access::kExecutable) && (d.access & access::kConforming);
  const uint8_t cpl = static_cast<uint8_t>(cpu_.cs & 3);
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

std::optional<uint16_t> Machine::Lsl(uint16_t sel) {
  Step();
  const Descriptor* d = Visible(sel);
  if (!d) return std::nullopt;
  // The limit is the last valid offset, not the size: a segment of 256 bytes gives 0xFF.
  return d->limit;
}

// Checks byte by byte, so a string that ends just before the segment does is accepted even when
// max reaches beyond. The terminator counts towards max: with max 8 the longest string has 7
// characters. On failure out holds what was read so far.
Machine::StringRead Machine::ReadCallerString(const Context& ctx, FarPtr p, uint32_t max,
                                              std::string* out) {
  out->clear();
  for (uint32_t i = 0; i < max; ++i) {
    // Stops before the 16-bit offset would wrap and go on reading at the start of the segment.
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

namespace {
constexpr uint16_t kInnerStackSize = 0x1000;
}  // namespace

Context& Machine::CreateContext(const std::string& name, uint8_t privilege,
                                uint16_t stackSize) {
  auto ctx = std::make_unique<Context>();
  ctx->id = static_cast<uint16_t>(contexts_.size());
  ctx->name = name;
  ctx->privilege = static_cast<uint8_t>(privilege & 3);
  const auto ldtPhys = AllocPhys(uint32_t{kLdtEntries} * 8, true);
  if (!ldtPhys) throw std::runtime_error("no memory for a local descriptor table");
  // The kernel initializes the table it makes: every descriptor not present.
  const std::vector<uint8_t> empty(uint32_t{kLdtEntries} * 8, 0);
  // AllocPhys leaves a nonzero pattern in the block, which would stand in the table as junk
  // descriptors.
  PhysWrite(*ldtPhys, empty.data(), static_cast<uint32_t>(empty.size()));
  ctx->ldt.physBase = *ldtPhys;
  ctx->ldt.cache.resize(kLdtEntries);
  ctx->ldt.rights.resize(kSelectorIndices);
  // An even size keeps SP on words. For 0x4000 the limit is 0x3FFF and SP starts at 0x4000, so the
  // first push writes at 0x3FFE. A size of 0 or 1 becomes 0, which AllocPhys refuses.
  const uint16_t size = static_cast<uint16_t>(stackSize & ~1u);
  const auto stack = AllocPhys(size, true);
  if (!stack) throw std::runtime_error("no memory for a stack");
  ctx->stackPhys = *stack;
  // A stack at privilege 0 gets a global selector. Any other takes the first local index of the
  // context, so at privilege 3 its selector is 0x0F.
  const Selector ss = ctx->privilege == 0
                          ? AllocGdt(*stack, static_cast<uint16_t>(size - 1),
                                     SegmentType::DataReadWrite, 0)
                          : AllocLdt(*ctx, *stack, static_cast<uint16_t>(size - 1),
                                     SegmentType::DataReadWrite, ctx->privilege);
  ctx->ss = ss.raw;
  ctx->sp = size;
  // Gate calls to an inner privilege and interrupts switch to this second stack. Code at privilege
  // 0 has no inner level to enter and needs none.
  if (ctx->privilege != 0) {
    const auto inner = AllocPhys(kInnerStackSize, true);
    if (!inner) throw std::runtime_error("no memory for a stack");
    ctx->innerSs =
        AllocGdt(*inner, kInnerStackSize - 1, SegmentType::DataReadWrite, 0).raw;
    ctx->innerSp = kInnerStackSize;
  }
  ctx->cs = ctx->privilege;  // the null selector at the process's privilege
  // The vector holds pointers, so the reference returned stays valid when it grows.
  contexts_.push_back(std::move(ctx));
  return *contexts_.back();
}

// Saves and loads the segment registers, SP and IP; the general registers and the flags carry over
// unchanged. The context left is returned, so a caller can switch back.
Context& Machine::SwitchTo(Context& ctx) {
  Context& previous = *current_;
  previous.cs = cpu_.cs.selector_;
  previous.ip = cpu_.ip;
  previous.ss = cpu_.ss.selector_;
  previous.sp = cpu_.sp;
  previous.ds = cpu_.ds.selector_;
  previous.es = cpu_.es.selector_;
  // The registers leave the tables of the previous context: nothing there is held stale.
  for (SegmentRegister* r : {&cpu_.es, &cpu_.cs, &cpu_.ss, &cpu_.ds}) {
    if (!r->stale_) continue;
    r->stale_ = false;
    // The mark must already be clear, so that the entry gets its normal rights back, and current_
    // must still be the old context, because a local selector is looked up through it.
    Resync(r->selector_);
  }
  current_ = &ctx;
  // Moves together with current_, or local selectors would be checked against the table of the
  // previous context.
  rights_[1] = ctx.ldt.rights.data();
  ForgetRecentRights();
  // CS goes first: it sets the CPL against which LoadQuiet then judges DS and ES.
  SetCs(ctx.cs);
  cpu_.ip = ctx.ip;
  SetSs(ctx.ss);
  cpu_.sp = ctx.sp;
  LoadQuiet(cpu_.ds, ctx.ds);
  LoadQuiet(cpu_.es, ctx.es);
  return previous;
}

// ---- segment registers -----------------------------------------------------------------

void Machine::SetPrivilege(uint8_t cpl) {
  cpl_ = static_cast<uint8_t>(cpl & 3);
  // Works out once, for each RPL, the bit that max(CPL, RPL) needs. At CPL 1, RPL 0 and 1 need
  // privilege 1, RPL 2 needs 2 and RPL 3 needs 3.
  for (uint8_t rpl = 0; rpl < 4; ++rpl) {
    const uint8_t e = std::max(cpl_, rpl);
    need_[0][rpl] = static_cast<uint8_t>(kReadAt0 << e);
    need_[1][rpl] = static_cast<uint8_t>(kWriteAt0 << e);
  }
  // The remembered ranges were granted under the old CPL.
  ForgetRecentRights();
}


// The tests come before Set, so a fault leaves the register as it was. Their order decides which
// fault is reported when several apply.
void Machine::LoadData(SegmentRegister& r, uint16_t sel) {
  if ((sel & 0xFFFC) == 0) {
    // Loading null is allowed and leaves empty rights; the fault comes when the register is used.
    Set(r, sel, AccessRights{});
    return;
  }
  const FarPtr at{0, sel};
  const Descriptor* d = Lookup(Selector{sel}, nullptr);
  if (!d) Fault(at, 0, AccessKind::Load, FaultKind::InvalidSelector);
  if (d->gate) Fault(at, 0, AccessKind::Load, FaultKind::NotSegment);
  if (d->code && !d->readable) Fault(at, 0, AccessKind::Load, FaultKind::ExecuteOnly);
  if (std::max<uint8_t>(cpl_, sel & 3) > d->dpl)
    Fault(at, 0, AccessKind::Load, FaultKind::DataPrivilege);
  Set(r, sel, RightsOf(*d));
}

// Makes the tests of LoadData but ends with a null register where that would fault. It serves
// context switches and unwinding, where no instruction is there to take the fault.
void Machine::LoadQuiet(SegmentRegister& r, uint16_t sel) {
  const Descriptor* d = (sel & 0xFFFC) == 0 ? nullptr : Lookup(Selector{sel}, nullptr);
  if (!d || d->gate || (d->code && !d->readable) ||
      std::max<uint8_t>(cpl_, sel & 3) > d->dpl) {
    // A null selector keeps its RPL bits, so 3 stays 3, while a refused one becomes 0.
    Set(r, (sel & 0xFFFC) == 0 ? sel : 0, AccessRights{});
    return;
  }
  Set(r, sel, RightsOf(*d));
}

// Does not ask whether the transfer is allowed; JumpFar and ResolveEntry do that before CS is set.
// A selector that names no code leaves empty rights, so execution through it is refused later.
void Machine::SetCsFromDescriptor(uint16_t sel) {
  const Descriptor* d = (sel & 0xFFFC) == 0 ? nullptr : Lookup(Selector{sel}, nullptr);
  Set(cpu_.cs, sel, d && d->code ? RightsOf(*d) : AccessRights{});
  // The low two bits of CS are the CPL, so need_ has to follow them.
  if ((sel & 3) != cpl_) SetPrivilege(static_cast<uint8_t>(sel & 3));
}

// Raises no fault itself: a null, absent or code selector leaves empty rights, and the next stack
// access is refused.
void Machine::SetSs(uint16_t sel) {
  const Descriptor* d = (sel & 0xFFFC) == 0 ? nullptr : Lookup(Selector{sel}, nullptr);
  Set(cpu_.ss, sel, d && !d->code ? RightsOf(*d) : AccessRights{});
}

// Puts the hidden part back as saved instead of reloading it, so a register that was stale keeps
// its older rights. Whether it is stale is worked out anew, since its descriptor may have changed
// in the meantime.
void Machine::RestoreSegment(SegmentRegister& r, const SegmentRegister& saved) noexcept {
  const uint16_t old = r.selector_;
  const bool wasStale = r.stale_;
  r.selector_ = saved.selector_;
  r.hidden_ = saved.hidden_;
  const Descriptor* d =
      (r.selector_ & 0xFFFC) == 0 ? nullptr : Lookup(Selector{r.selector_}, nullptr);
  r.stale_ = (r.selector_ & 0xFFFC) != 0 && (d ? RightsOf(*d) : AccessRights{}) != r.hidden_;
  // The index the register leaves regains its rights, and below the one it now holds is emptied if
  // it is stale.
  if (wasStale) Resync(old);
  if (r.stale_) Resync(r.selector_);
  if (&r == &cpu_.cs && (r.selector_ & 3) != cpl_)
    SetPrivilege(static_cast<uint8_t>(r.selector_ & 3));
}

// Deliver calls this from a catch block, so it loads nothing through the checked path, which could
// throw a second fault.
void Machine::RestoreRegisters(const Cpu& saved) noexcept {
  cpu_.ax = saved.ax, cpu_.bx = saved.bx, cpu_.cx = saved.cx, cpu_.dx = saved.dx;
  cpu_.si = saved.si, cpu_.di = saved.di, cpu_.bp = saved.bp;
  RestoreSegment(cpu_.cs, saved.cs);
  RestoreSegment(cpu_.ss, saved.ss);
  RestoreSegment(cpu_.ds, saved.ds);
  RestoreSegment(cpu_.es, saved.es);
  cpu_.sp = saved.sp;
  cpu_.ip = saved.ip;
  cpu_.carry = saved.carry;
  cpu_.interruptFlag = saved.interruptFlag;
}

void Machine::LoadDs(uint16_t selector) {
  Step();
  LoadData(cpu_.ds, selector);
}

void Machine::LoadEs(uint16_t selector) {
  Step();
  LoadData(cpu_.es, selector);
}

// CS and IP change only after all tests have passed. Gates are not followed: a gate is not code
// and gives NotCode.
void Machine::JumpFar(FarPtr target) {
  Step();
  const uint16_t sel = target.selector;
  if ((sel & 0xFFFC) == 0) Fault(target, 1, AccessKind::Execute, FaultKind::NullSelector);
  const Descriptor* d = Lookup(Selector{sel}, nullptr);
  if (!d) Fault(target, 1, AccessKind::Execute, FaultKind::InvalidSelector);
  if (!d->code) Fault(target, 1, AccessKind::Execute, FaultKind::NotCode);
  if (d->dpl != cpl_ || (sel & 3) > cpl_)
    Fault(target, 1, AccessKind::Execute, FaultKind::CallPrivilege);
  if (target.offset > d->limit) Fault(target, 1, AccessKind::Execute, FaultKind::BeyondLimit);
  // The CPL replaces the RPL, so a jump cannot change privilege: target selector 0x48 at CPL 3
  // puts 0x4B in CS.
  SetCs(static_cast<uint16_t>((sel & 0xFFFC) | cpl_));
  cpu_.ip = target.offset;
}

// ---- flags -------------------------------------------------------------------------------

void Machine::Cli() {
  Step();
  cpu_.interruptFlag = false;
}

void Machine::EnableInterrupts() {
  cpu_.interruptFlag = true;
  // One more instruction runs before an interrupt is taken: none arrives before the next
  // step; a pending one arrives before the step after it.
  inhibitedStep_ = Steps() + 1;
  if (pending_) ArmPending();
}

// Arms for the very next step, which EnableInterrupts has just inhibited, so ReachInterruptPoint
// moves it one further: enabled at step 100, inhibited and armed at 101, delivered at 102.
void Machine::ArmPending() {
  pending_ = false;
  armedAt_ = Steps() + 1;
  untilArmed_ = 1;
}

void Machine::Sti() {
  Step();
  // With interrupts already on nothing changes, so repeated STIs do not keep putting an interrupt
  // off.
  if (!cpu_.interruptFlag) EnableInterrupts();
}

uint16_t Machine::SaveFlags() {
  Step();
  // Bit 1 of the FLAGS word is set at all times on the 80286.
  return static_cast<uint16_t>((cpu_.carry ? kFlagCarry : 0) |
                               (cpu_.interruptFlag ? kFlagInterrupt : 0) | 0x0002);
}

void Machine::RestoreFlags(uint16_t flags) {
  Step();
  cpu_.carry = (flags & kFlagCarry) != 0;
  const bool on = (flags & kFlagInterrupt) != 0;
  // Only a change from off to on holds back one instruction, as with STI; restoring flags that
  // were already on does not.
  if (on && !cpu_.interruptFlag)
    EnableInterrupts();
  else
    cpu_.interruptFlag = on;
}

// ---- checked access ----------------------------------------------------------------------

void Machine::Fault(FarPtr p, uint16_t width, AccessKind access, FaultKind kind) const {
  throw ProtectionFault(p.selector, p.offset, width, access, kind, cpl_);
}

// The fetch has already failed, and this finds the reason. If the hidden part of CS is executable
// only the offset can be wrong, whatever the descriptor says by now, so that is tested before the
// descriptor.
void Machine::FetchRefused(uint16_t offset) const {
  const FarPtr at{offset, cpu_.cs};
  const Descriptor* d = (cpu_.cs & 0xFFFC) == 0 ? nullptr : Lookup(Selector{cpu_.cs}, nullptr);
  Fault(at, 1, AccessKind::Execute,
        (cpu_.cs & 0xFFFC) == 0                 ? FaultKind::NullSelector
        : (cpu_.cs.hidden_.code & kRightExecute) != 0 ? FaultKind::BeyondLimit
        : !d                                    ? FaultKind::InvalidSelector
                                                : FaultKind::NotCode);
}

// Translates through the rights table and remembers the result for the two selectors used last,
// the newest in front. What the table refuses goes to Resolve, which can still allow it.
uint32_t Machine::CheckTable(FarPtr p, uint32_t width, AccessKind access) const {
  const AccessRights* d = TableAllows(p, width, access);
  if (d == nullptr) [[unlikely]]
    return Resolve(p, width, access);
  recent_[1] = recent_[0];
  RecentRights& r = recent_[0];
  r.selector = p.selector;
  r.base = d->base;
  const uint32_t end = uint32_t{d->limit} + 1;
  // One past the last offset, or 0 when the right is missing, so that no access fits. Limit 0xFF
  // gives 0x100. Both directions are recorded whichever was asked for.
  r.readEnd = (d->rights & need_[0][p.selector & 3]) != 0 ? end : 0;
  r.writeEnd = (d->rights & need_[1][p.selector & 3]) != 0 ? end : 0;
  return d->base + p.offset;
}

// Returns the physical address or throws. It can allow what the table refused, because Resync
// empties the entries of stale registers. The order of the tests decides the fault reported when
// several apply.
uint32_t Machine::Resolve(FarPtr p, uint32_t width, AccessKind access) const {
  const uint16_t sel = p.selector;
  const auto w = static_cast<uint16_t>(width);
  const bool write = access == AccessKind::Write;
  if (const SegmentRegister* r = StaleHolder(sel)) {
    // Through a register loaded before its descriptor changed: the load was checked then;
    // the access is checked against what the register holds.
    const AccessRights& h = r->hidden_;
    if (write && (h.code & kRightExecute) != 0) Fault(p, w, access, FaultKind::WriteToCode);
    if (write && (h.rights & kAnyWrite) == 0) Fault(p, w, access, FaultKind::ReadOnly);
    if (!write && (h.rights & kAnyRead) == 0) Fault(p, w, access, FaultKind::ExecuteOnly);
    if (uint32_t{p.offset} + width - 1 > h.limit) Fault(p, w, access, FaultKind::BeyondLimit);
    return h.base + p.offset;
  }
  // A load of the selector and the access, in the CPU's order.
  if ((sel & 0xFFFC) == 0) Fault(p, w, access, FaultKind::NullSelector);
  const Descriptor* d = Lookup(Selector{sel}, nullptr);
  if (!d) Fault(p, w, access, FaultKind::InvalidSelector);
  if (d->gate) Fault(p, w, access, FaultKind::NotSegment);
  if (write) {
    if (d->code) Fault(p, w, access, FaultKind::WriteToCode);
    if (!d->writable) Fault(p, w, access, FaultKind::ReadOnly);
  } else if (d->code && !d->readable) {
    Fault(p, w, access, FaultKind::ExecuteOnly);
  }
  if (std::max<uint8_t>(cpl_, sel & 3) > d->dpl) Fault(p, w, access, FaultKind::DataPrivilege);
  // Widened to 32 bits: a word at offset 0xFFFF gives 0x10000 and is refused instead of wrapping
  // to the start of the segment.
  if (uint32_t{p.offset} + width - 1 > d->limit) Fault(p, w, access, FaultKind::BeyondLimit);
  return d->base + p.offset;
}

// Resolve is expected to throw here. If it returns, the rights table and the descriptor have
// fallen out of step, which is an error of the simulation and not a protection fault.
void Machine::Refuse(FarPtr p, uint32_t width, AccessKind access) const {
  (void)Resolve(p, width, access);
  throw std::logic_error("access refused by the rights table but allowed by its descriptor");
}

// Gives the host address of a segment's first byte and how many bytes may be read from it. It does
// not fault: without the right to read, the length is 0.
Machine::RunRights Machine::RunRightsOf(uint16_t sel) const {
  AccessRights r = rights_[(sel >> 2) & 1][sel >> 3];
  bool ok = (r.rights & need_[0][sel & 3]) != 0;
  if (!ok) {
    if (const SegmentRegister* h = StaleHolder(sel)) {
      r = h->hidden_;
      ok = (r.rights & kAnyRead) != 0;
    } else if ((sel & 0xFFFC) != 0) {
      // Reached, for one, when a stale register with another RPL has emptied the entry; the
      // descriptor itself then decides.
      if (const Descriptor* d = Lookup(Selector{sel}, nullptr)) {
        r = RightsOf(*d);
        ok = (r.rights & need_[0][sel & 3]) != 0;
      }
    }
  }
  return RunRights{mem_.data() + (ok ? r.base : 0), ok ? uint32_t{r.limit} + 1 : 0};
}

// Moves one byte per step, so an interrupt can arrive between two bytes, as in a repeated string
// instruction.
void Machine::MoveBytes(Move kind, FarPtr dst, FarPtr src, uint8_t* host,
                        const uint8_t* hostSrc, uint8_t value, uint16_t size) {
  // An empty move still counts as one instruction, and its pointers are not checked.
  if (size == 0) {
    Step();
    return;
  }
  const bool reads = kind == Move::Read || kind == Move::Copy;
  const bool writes = kind != Move::Read;
  bool check = true;
  for (uint16_t i = 0; i < size; ++i) {
    // A changed count after Step shows that a handler ran, and a handler may have changed
    // descriptors.
    const uint32_t delivered = delivered_;
    Step();
    if (check || delivered_ != delivered) {
      // The whole rest of the move, before its first byte and again after an interrupt.
      const uint32_t rest = uint32_t{size} - i;
      // A range that does not fit faults before its first byte moves. With 10 bytes and an
      // interrupt before byte 4, the remaining 6 are checked again.
      if (reads) (void)Check(src + i, rest, AccessKind::Read);
      if (writes) (void)Check(dst + i, rest, AccessKind::Write);
      check = false;
    }
    switch (kind) {
      case Move::Read: host[i] = mem_[Check(src + i, 1, AccessKind::Read)]; break;
      case Move::Write: mem_[Check(dst + i, 1, AccessKind::Write)] = hostSrc[i]; break;
      case Move::Copy: {
        // Each byte is stored before the next is read, so a copy to src + 1 spreads the first byte
        // over the whole range.
        const uint8_t b = mem_[Check(src + i, 1, AccessKind::Read)];
        mem_[Check(dst + i, 1, AccessKind::Write)] = b;
        break;
      }
      case Move::Fill: mem_[Check(dst + i, 1, AccessKind::Write)] = value; break;
    }
  }
}

// Reading and writing share one step, so no interrupt can come between them. Checking for writing
// is enough, since a writable segment is also readable.
uint8_t Machine::Exchange8(FarPtr p, uint8_t v) {
  Step();
  const uint32_t a = Check(p, 1, AccessKind::Write);
  const uint8_t old = mem_[a];
  mem_[a] = v;
  return old;
}

uint16_t Machine::Exchange16(FarPtr p, uint16_t v) {
  Step();
  // Checked for both bytes at once, so a word that straddles the limit faults with neither
  // changed.
  const uint32_t a = Check(p, 2, AccessKind::Write);
  const uint16_t old = static_cast<uint16_t>(mem_[a] | (mem_[a + 1] << 8));
  mem_[a] = static_cast<uint8_t>(v);
  mem_[a + 1] = static_cast<uint8_t>(v >> 8);
  return old;
}

uint16_t Machine::Increment16(FarPtr p) {
  Step();
  const uint32_t a = Check(p, 2, AccessKind::Write);
  // Wraps from 0xFFFF to 0; the carry flag is left alone, as by INC.
  const uint16_t v = static_cast<uint16_t>((mem_[a] | (mem_[a + 1] << 8)) + 1);
  mem_[a] = static_cast<uint8_t>(v);
  mem_[a + 1] = static_cast<uint8_t>(v >> 8);
  return v;
}

uint16_t Machine::Decrement16(FarPtr p) {
  Step();
  const uint32_t a = Check(p, 2, AccessKind::Write);
  // Wraps from 0 to 0xFFFF, again without touching carry.
  const uint16_t v = static_cast<uint16_t>((mem_[a] | (mem_[a + 1] << 8)) - 1);
  mem_[a] = static_cast<uint8_t>(v);
  mem_[a + 1] = static_cast<uint8_t>(v >> 8);
  return v;
}

// ---- the stack ---------------------------------------------------------------------------

void Machine::StackRefused(uint16_t offset, uint16_t width, AccessKind access) const {
  Fault(FarPtr{offset, cpu_.ss}, width, access, FaultKind::StackFault);
}

void Machine::PushAll() {
  Step();
  // The whole 16 bytes are checked first, so a PUSHA that does not fit pushes nothing.
  (void)StackCheck(static_cast<uint16_t>(cpu_.sp - 16), 16, AccessKind::Write);
  // PUSHA stores the SP from before its first push, so it is read before StackPush16 moves it.
  const uint16_t sp = cpu_.sp;
  for (const uint16_t v : {cpu_.ax, cpu_.cx, cpu_.dx, cpu_.bx, sp, cpu_.bp, cpu_.si, cpu_.di})
    StackPush16(v);
}

// Takes the words in the reverse order of PushAll. All 16 bytes are checked first, so a fault
// leaves every register as it was.
void Machine::PopAll() {
  Step();
  (void)StackCheck(cpu_.sp, 16, AccessKind::Read);
  cpu_.di = StackPop16();
  cpu_.si = StackPop16();
  cpu_.bp = StackPop16();
  (void)StackPop16();  // the SP that PUSHA stored
  cpu_.bx = StackPop16();
  cpu_.dx = StackPop16();
  cpu_.cx = StackPop16();
  cpu_.ax = StackPop16();
}

void Machine::PushSegment(SegmentName r) {
  Step();
  StackPush16(r == SegmentName::Ds ? cpu_.ds.selector_ : cpu_.es.selector_);
}

void Machine::PopSegment(SegmentName r) {
  Step();
  const uint16_t v = StackLoad16(cpu_.sp);
  LoadData(r == SegmentName::Ds ? cpu_.ds : cpu_.es, v);
  // SP moves only once the load has succeeded; after a refused selector the word is still on the
  // stack.
  cpu_.sp = static_cast<uint16_t>(cpu_.sp + 2);
}

// ---- code segments and far calls ---------------------------------------------------------

void Machine::BindEntries(Selector cs, std::vector<std::pair<uint16_t, Routine>> entries) {
  DescriptorTable& t = TableOf(cs, nullptr);
  if (cs.Index() >= t.cache.size() || !t.cache[cs.Index()].present ||
      !t.cache[cs.Index()].code)
    throw std::invalid_argument("BindEntries: not a code segment");
  Descriptor& d = t.cache[cs.Index()];
  // The first binding gives the segment one slot per offset, all -1: limit 0xFF makes 256. Its
  // number is stored in the descriptor, so a later call adds to the same binding.
  if (d.codeBinding < 0) {
    d.codeBinding = static_cast<int32_t>(code_.size());
    code_.push_back(CodeBinding{cs.raw, std::vector<int32_t>(uint32_t{d.limit} + 1, -1), {}});
  }
  CodeBinding& b = code_[static_cast<std::size_t>(d.codeBinding)];
  for (auto& [offset, routine] : entries) {
    if (offset >= b.slotAt.size()) throw std::invalid_argument("entry beyond the segment");
    // Routines are only appended here. Binding an offset again points its slot at the new routine,
    // and the older one stays in the list unused.
    b.slotAt[offset] = static_cast<int32_t>(b.routines.size());
    b.routines.push_back(std::move(routine));
  }
}

// Finds the routine, the new CS:IP and the privilege for a call or a jump, and throws before any
// register has changed.
Machine::Resolved Machine::ResolveEntry(FarPtr target, bool call) {
  const uint16_t sel = target.selector;
  if ((sel & 0xFFFC) == 0) Fault(target, 1, AccessKind::Execute, FaultKind::NullSelector);
  const Descriptor* d = Lookup(Selector{sel}, nullptr);
  if (!d) Fault(target, 1, AccessKind::Execute, FaultKind::InvalidSelector);
  const Descriptor* gate = nullptr;
  FarPtr entry = target;
  if (d->gate) {
    if (std::max<uint8_t>(cpl_, sel & 3) > d->dpl)
      Fault(target, 1, AccessKind::Execute, FaultKind::GatePrivilege);
    gate = d;
    // Through a gate the offset given by the caller is ignored and the gate's own target counts.
    // Faults from here on name that target.
    entry = d->gateTarget;
    d = (entry.selector & 0xFFFC) == 0 ? nullptr : Lookup(Selector{entry.selector}, nullptr);
    if (!d) Fault(entry, 1, AccessKind::Execute, FaultKind::InvalidSelector);
    if (!d->code) Fault(entry, 1, AccessKind::Execute, FaultKind::NotCode);
    // A gate leads to code at the caller's privilege or an inner one, never outward; a jump
    // through it only to code at the same privilege.
    if (d->dpl > cpl_ || (!call && d->dpl != cpl_))
      Fault(entry, 1, AccessKind::Execute, FaultKind::CallPrivilege);
  } else {
    if (!d->code) Fault(target, 1, AccessKind::Execute, FaultKind::NotCode);
    // Without a gate, non-conforming code only at its own privilege.
    if (d->dpl != cpl_ || (sel & 3) > cpl_)
      Fault(target, 1, AccessKind::Execute, FaultKind::CallPrivilege);
  }
  if (entry.offset > d->limit) Fault(entry, 1, AccessKind::Execute, FaultKind::BeyondLimit);
  if (d->codeBinding < 0) Fault(entry, 1, AccessKind::Execute, FaultKind::NoEntry);
  const CodeBinding& b = code_[static_cast<std::size_t>(d->codeBinding)];
  // The slots were sized by the limit at the first binding, and SetLimit may have raised it since,
  // so their number is tested as well.
  if (entry.offset >= b.slotAt.size() || b.slotAt[entry.offset] < 0)
    Fault(entry, 1, AccessKind::Execute, FaultKind::NoEntry);
  // The DPL of the code replaces the RPL and so becomes the CPL: a gate to 0x4B at DPL 0 enters
  // with CS 0x48.
  return Resolved{&b.routines[static_cast<std::size_t>(b.slotAt[entry.offset])],
                  FarPtr{entry.offset, static_cast<uint16_t>((entry.selector & 0xFFFC) | d->dpl)},
                  d->dpl, gate};
}

// Asks whether a target leads to a bound routine, without faults or privilege tests. One gate is
// followed; a gate behind it is not code and gives false.
bool Machine::IsEntry(FarPtr target) const {
  const Descriptor* d = Lookup(Selector{target.selector}, nullptr);
  if (d && d->gate) {
    target = d->gateTarget;
    d = Lookup(Selector{target.selector}, nullptr);
  }
  if (!d || !d->code || d->codeBinding < 0 || target.offset > d->limit) return false;
  const CodeBinding& b = code_[static_cast<std::size_t>(d->codeBinding)];
  return target.offset < b.slotAt.size() && b.slotAt[target.offset] >= 0;
}

// The far call, with the observer told of it or not: the test for an observer is made once,
// in CallFar, and the call without one is the plain path.
template <bool kObserved>
uint16_t Machine::CallFarAs(FarPtr target, uint16_t spBeforeArgs) {
  Step();  // CALL FAR is one instruction
  Resolved r{};
  try {
    r = ResolveEntry(target, true);
  } catch (const ProtectionFault&) {
    cpu_.sp = spBeforeArgs;  // as for a fault inside the callee: the arguments are gone
    throw;
  }
  const uint16_t retCs = cpu_.cs.selector_;
  const uint16_t retIp = cpu_.ip;
  const uint16_t callerDs = cpu_.ds.selector_;
  const uint16_t callerEs = cpu_.es.selector_;
  const uint16_t outerSs = cpu_.ss.selector_;
  const std::size_t depth = frames_.size();
  const bool inward = r.dpl < cpl_;
  if constexpr (kObserved) observer_->Entered(*this, target, FarPtr{cpu_.sp, cpu_.ss.selector_});
  // Back to the caller as before the call: its stack, code and data segments.
  auto unwind = [&] {
    if constexpr (kObserved) observer_->Unwound(*this);
    frames_.resize(depth);
    // Reloaded only when it changed, here as for DS and ES: a reload would swap the rights a stale
    // register holds for those of the descriptor now.
    if (cpu_.ss.selector_ != outerSs) SetSs(outerSs);
    cpu_.sp = spBeforeArgs;
    SetCs(retCs);
    cpu_.ip = retIp;
    if (cpu_.ds.selector_ != callerDs) LoadQuiet(cpu_.ds, callerDs);
    if (cpu_.es.selector_ != callerEs) LoadQuiet(cpu_.es, callerEs);
  };
  try {
    if (inward) {
      // Through a gate to an inner privilege: the context's inner stack, with the caller's
      // SS and SP on it and the gate's argument words copied from the caller's stack.
      uint16_t words[kMaxGateWords];
      const uint8_t count = r.gate->gateWords;
      const uint16_t outerSp = cpu_.sp;
      // The arguments are read while SS still names the caller's stack.
      for (uint8_t k = 0; k < count; ++k)
        words[k] = StackLoad16(static_cast<uint16_t>(outerSp + 2 * k));
      // Each entry starts at the top of the inner stack. With innerSp 0x1000 and two argument
      // words, SS lies at 0x0FFE, SP at 0x0FFC, the arguments at 0x0FFA and 0x0FF8, the return CS
      // at 0x0FF6 and IP at 0x0FF4.
      SetSs(current_->innerSs);
      cpu_.sp = current_->innerSp;
      StackPush16(outerSs);
      StackPush16(outerSp);
      // Pushed from the last to the first, so they lie in the same order as on the caller's stack.
      for (uint8_t k = count; k > 0; --k) StackPush16(words[k - 1]);
    }
    // CS goes before IP, so that Return finds IP at SP and CS two bytes above it.
    StackPush16(retCs);
    StackPush16(retIp);
    frames_.push_back(Frame{target, spBeforeArgs, retCs, retIp, inward ? outerSs : uint16_t{0},
                            false});
    SetCs(r.entry.selector);
    cpu_.ip = r.entry.offset;
    (*r.routine)(*this);
  } catch (...) {
    // A fault ends the call chain: the platform unwinds to whoever catches it.
    unwind();
    throw;
  }
  const Frame f = frames_.back();
  frames_.pop_back();
  // Read before unwind resets SP, since the exception reports the value the callee left.
  const uint16_t sp = cpu_.sp;
  const bool sameStack = cpu_.ss.selector_ == outerSs;
  // With SP at 0x3FF0 before 4 bytes of arguments, the call enters the callee at 0x3FE8, and
  // Return has to add 4 + 4 to reach 0x3FF0 again. The stack segment, CS and IP must match as
  // well.
  if (!f.returned || !sameStack || sp != spBeforeArgs || cpu_.cs.selector_ != retCs ||
      cpu_.ip != retIp) {
    unwind();
    throw UnbalancedCall(target, spBeforeArgs, sp,
                         !f.returned ? "the callee did not return"
                         : !sameStack || sp != spBeforeArgs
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

// Does the RETF in the simulated state only. The host routine goes on running afterwards and
// should simply come back to CallFarAs, which checks the result.
void Machine::Return(uint16_t result, uint16_t argBytes) {
  Step();  // RETF n is one instruction
  if (frames_.empty()) throw std::logic_error("Return outside a far call");
  if (frames_.back().returned)
    throw UnbalancedCall(frames_.back().target, frames_.back().spBeforeArgs, cpu_.sp,
                         "the callee returned twice");
  const uint16_t ip = StackLoad16(cpu_.sp);
  const uint16_t cs = StackLoad16(static_cast<uint16_t>(cpu_.sp + 2));
  // The RPL of the stored CS is the caller's privilege, so a higher number means the call came in
  // through a gate.
  if ((cs & 3) > cpl_) {
    // To an outer privilege: the caller's SS and SP lie behind the copied arguments.
    const auto at = static_cast<uint16_t>(cpu_.sp + 4 + argBytes);
    // With inner SP at 0x0FF4 and 4 argument bytes this reads 0x0FFC, where CallFarAs stored the
    // caller's SP; SS lies just above.
    const uint16_t outerSp = StackLoad16(at);
    const uint16_t outerSs = StackLoad16(static_cast<uint16_t>(at + 2));
    SetCs(cs);
    SetSs(outerSs);
    // The arguments lie on both stacks: the inner copy is abandoned with that stack, and the
    // caller's own are removed here.
    cpu_.sp = static_cast<uint16_t>(outerSp + argBytes);
    // A data segment the outer privilege may not use is not left in DS or ES.
    for (SegmentRegister* r : {&cpu_.ds, &cpu_.es})
      if ((r->selector_ & 0xFFFC) != 0 && (r->hidden_.rights & (kReadAt0 << cpl_)) == 0)
        Set(*r, 0, AccessRights{});
  } else {
    cpu_.sp = static_cast<uint16_t>(cpu_.sp + 4 + argBytes);
    SetCs(cs);
  }
  cpu_.ip = ip;
  cpu_.ax = result;
  // Tells CallFarAs that the callee returned, and makes a second Return or a HandOver after it
  // throw.
  frames_.back().returned = true;
}

// Jumps from a callee to another routine and adds no frame: the return address and arguments stay
// on the stack, and the Return of the new routine answers the original call.
void Machine::HandOver(FarPtr target) {
  Step();  // JMP FAR is one instruction
  if (frames_.empty()) throw std::logic_error("HandOver outside a far call");
  if (frames_.back().returned)
    throw UnbalancedCall(target, frames_.back().spBeforeArgs, cpu_.sp,
                         "hand-over after return");
  const Resolved r = ResolveEntry(target, false);
  SetCs(r.entry.selector);
  cpu_.ip = r.entry.offset;
  if (observer_) [[unlikely]]
    observer_->HandedOver(*this, target, Args());
  (*r.routine)(*this);
}

// ---- interrupts --------------------------------------------------------------------------

void Machine::ArmInterrupt(uint64_t step, FarPtr handler) {
  const uint64_t now = Steps();
  if (step <= now) {  // a step already taken never comes again
    DisarmInterrupt();
  } else {
    armedAt_ = step;
    // Kept as a distance beside the absolute step: at step 100, arming for 120 stores 20.
    untilArmed_ = step - now;
  }
  // Stored even when the step has passed and nothing was armed.
  interruptHandler_ = handler;
  pending_ = false;
}

void Machine::DisarmInterrupt() {
  // Wherever the two fields are set here, armedAt_ less untilArmed_ is the current step count, so
  // they have to change together, from a count read beforehand.
  const uint64_t now = Steps();
  armedAt_ = now + kOutOfReach;
  untilArmed_ = kOutOfReach;
  pending_ = false;
}

// Handles the armed step in one of three ways: right after STI it moves on by one, with interrupts
// enabled it delivers, and with them disabled it leaves the interrupt pending for
// EnableInterrupts.
void Machine::ReachInterruptPoint() {
  const uint64_t now = Steps();
  if (cpu_.interruptFlag && now == inhibitedStep_) {
    // Right after STI: the instruction runs first, the interrupt comes before the next.
    armedAt_ = now + 1;
    untilArmed_ = 1;
    return;
  }
  // Disarmed before delivery, because the handler takes steps itself and must not meet the same
  // point again.
  armedAt_ = now + kOutOfReach;
  untilArmed_ = kOutOfReach;
  if (cpu_.interruptFlag)
    Deliver();
  else
    pending_ = true;
}

// Saves the state on the simulated stack, runs the handler through CallFar and returns as IRET
// does. The copy of the registers made here is used only when something throws.
void Machine::Deliver() {
  pending_ = false;
  // MoveBytes compares this count to notice that a handler ran between two bytes.
  ++delivered_;
  const Cpu saved = cpu_;
  const std::size_t depth = frames_.size();
  if (observer_) [[unlikely]]
    observer_->Interrupting(*this);
  try {
    // The CPU: to privilege 0, on the inner stack when the code ran at an outer one;
    // FLAGS, CS and IP pushed, the interrupt flag cleared.
    const uint16_t flags = static_cast<uint16_t>((cpu_.carry ? kFlagCarry : 0) |
                                                 kFlagInterrupt | 0x0002);
    const bool outer = cpl_ > 0;
    if (outer) {
      const uint16_t ss = cpu_.ss.selector_, sp = cpu_.sp;
      // Only for code at an outer privilege; at privilege 0 the interrupt goes on using the
      // current stack.
      SetSs(current_->innerSs);
      cpu_.sp = current_->innerSp;
      StackPush16(ss);
      StackPush16(sp);
    }
    StackPush16(flags);
    StackPush16(cpu_.cs.selector_);
    StackPush16(cpu_.ip);
    cpu_.interruptFlag = false;
    SetCs(interruptCode_.raw);
    cpu_.ip = 0;
    // The platform's interrupt manager keeps every register of the interrupted code on
    // the stack around the handler.
    PushAll();
    PushSegment(SegmentName::Es);
    PushSegment(SegmentName::Ds);
    // There are no arguments, so the SP expected afterwards is the present one, and the handler
    // has to return with 0 argument bytes.
    CallFar(interruptHandler_, cpu_.sp);
    // The reverse order of the pushes, since the values lie on the stack of the interrupted code
    // or its inner one.
    PopSegment(SegmentName::Ds);
    PopSegment(SegmentName::Es);
    PopAll();
    Step();  // IRET
    const uint16_t ip = StackPop16();
    const uint16_t cs = StackPop16();
    const uint16_t restored = StackPop16();
    if (outer) {
      // SP and SS are both popped before SetSs, while SS still names the inner stack they lie on.
      const uint16_t sp = StackPop16();
      const uint16_t ss = StackPop16();
      SetSs(ss);
      cpu_.sp = sp;
    }
    // Brings back the interrupted privilege, so it comes after the pops from the inner stack.
    SetCs(cs);
    cpu_.ip = ip;
    cpu_.carry = (restored & kFlagCarry) != 0;
    // Set directly and not through EnableInterrupts, so returning from a handler holds back no
    // further step.
    cpu_.interruptFlag = (restored & kFlagInterrupt) != 0;
  } catch (...) {
    // A fault in the handler unwinds past the interrupted code; whoever catches it finds
    // the registers, the stack and the interrupt flag as they were when it arrived.
    frames_.resize(depth);
    // Puts back the hidden parts too, so a segment register that was stale when the interrupt came
    // keeps its older rights.
    RestoreRegisters(saved);
    throw;
  }
}

}  // namespace quillor::platform
