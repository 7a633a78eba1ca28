// The machine kept and put back: a copy of its whole state, and a restore in place that
// copies back only what was written since, as the machine tracked it.
#include <cstring>
#include <stdexcept>

#include "machine/hex.h"
#include "machine/machine.h"

namespace quillor::platform {

// A plain copy holds everything, so taking one costs the whole memory, while putting it back costs
// only what was tracked as changed. Nothing here is altered after Keep returns it, and one copy
// can serve several restores.
struct Machine::Kept {
  // Compared by address in Restore, never followed.
  const Machine* of = nullptr;
  std::vector<uint8_t> mem;
  std::map<uint32_t, uint32_t> blocks;
  DescriptorTable gdt;
  std::vector<Context> contexts;  // whole, local tables included, in the machine's order
  std::size_t current = 0;        // the index of the current context
  std::optional<Cpu> cpu;  // a register is copied, never assigned
  uint8_t cpl = 0;
  uint8_t need[2][4] = {};
  std::vector<Frame> frames;
  std::vector<std::size_t> routines;  // per code binding, how many routines it had
  uint32_t serial = 0;
  uint32_t fillSeed = 0;
  std::vector<std::pair<Selector, uint32_t>> temporaries;
  Selector interruptCode{};
  uint64_t armedAt = 0, untilArmed = 0, inhibitedStep = 0, wantedAt = 0, boundAt = 0;
  FarPtr interruptHandler{};
  bool pending = false;
  uint32_t delivered = 0;
  // Not owned: Restore puts this pointer back, so the observer has to be alive still when the
  // machine runs on.
  CallObserver* observer = nullptr;
};

namespace {

// Every field of a context but its local table, which is put back entry by entry.
void PutScalars(Context& to, const Context& from) {
  to.id = from.id;
  to.name = from.name;
  to.privilege = from.privilege;
  to.ss = from.ss;
  to.sp = from.sp;
  to.stackPhys = from.stackPhys;
  to.innerSs = from.innerSs;
  to.innerSp = from.innerSp;
  to.cs = from.cs;
  to.ip = from.ip;
  to.ds = from.ds;
  to.es = from.es;
}

}  // namespace

// The size is widened before the 1 is added: a limit of 0xFFFF gives 0x10000 bytes, where 16 bits
// would wrap to 0. An SS without any write right marks nothing, as no store can pass through it.
void Machine::MarkStack() const {
  const AccessRights& s = cpu_.ss.hidden_;
  if ((s.rights & kAnyWrite) != 0) MarkWritten(s.base, uint32_t{s.limit} + 1);
}

std::shared_ptr<const Machine::Kept> Machine::Keep() {
  auto k = std::make_shared<Kept>();
  k->of = this;
  k->mem = mem_;
  k->blocks = blocks_;
  k->gdt = gdt_;
  k->contexts.reserve(contexts_.size());
  for (std::size_t i = 0; i < contexts_.size(); ++i) {
    k->contexts.push_back(*contexts_[i]);
    // Kept as an index because the copied contexts live at other addresses than the machine's own.
    if (contexts_[i].get() == current_) k->current = i;
  }
  k->cpu.emplace(cpu_);
  k->cpl = cpl_;
  std::memcpy(k->need, need_, sizeof need_);
  k->frames = frames_;
  for (const CodeBinding& b : code_) k->routines.push_back(b.routines.size());
  k->serial = serial_;
  k->fillSeed = fillSeed_;
  k->temporaries = temporaries_;
  k->interruptCode = interruptCode_;
  k->armedAt = armedAt_;
  k->untilArmed = untilArmed_;
  k->inhibitedStep = inhibitedStep_;
  k->wantedAt = wantedAt_;
  k->boundAt = boundAt_;
  k->interruptHandler = interruptHandler_;
  k->pending = pending_;
  k->delivered = delivered_;
  k->observer = observer_;
  // Tracking starts here.
  for (const uint32_t page : writtenPages_) written_[page] = 0;
  // The flags in written_ and this list go together: a flag left at 1 without its list entry would
  // keep MarkWritten from ever listing that page again.
  writtenPages_.clear();
  rewritten_.clear();
  // Has to be set before MarkStack, since MarkWritten returns at once while it is false.
  keeping_ = true;
  // A new round outdates the marks in the descriptor tables; with the old ones, MarkSegment would
  // return early and leave unlisted the pages just cleared.
  ++keepRound_;
  // Within hands out a recent selector's address without marking pages, so the next access must go
  // through the rights table again.
  ForgetRecentRights();
  // SS stays loaded across the keep, so no load of it would mark its pages in the new round.
  MarkStack();
  return k;
}

// Works by undoing tracked changes, so k has to be the state from which the current tracking
// began. Both checks come before the first change, so a refused restore leaves the machine
// untouched.
void Machine::Restore(const Kept& k) {
  if (k.of != this) throw std::invalid_argument("Restore: kept from another machine");
  if (contexts_.size() < k.contexts.size())
    throw std::logic_error("Restore: a context kept is gone");
  // Contexts made since go, with their tables; their memory comes back with the blocks.
  contexts_.resize(k.contexts.size());
  // Page 5, for example, starts at 5 << 10 = 5120, and the copy covers bytes 5120 to 6143.
  for (const uint32_t page : writtenPages_) {
    const uint32_t at = page << kPageBits;
    std::memcpy(&mem_[at], &k.mem[at], uint32_t{1} << kPageBits);
    written_[page] = 0;
  }
  writtenPages_.clear();
  // A listed table may belong to a context just dropped, so its pointer is only compared with live
  // tables and never dereferenced. An entry listed twice is simply copied twice.
  for (const auto& [table, index] : rewritten_) {
    const DescriptorTable* from = nullptr;
    DescriptorTable* to = nullptr;
    if (table == &gdt_) {
      from = &k.gdt;
      to = &gdt_;
    }
    for (std::size_t i = 0; i < contexts_.size() && to == nullptr; ++i)
      if (table == &contexts_[i]->ldt) {
        from = &k.contexts[i].ldt;
        to = &contexts_[i]->ldt;
      }
    if (to == nullptr) continue;  // the table of a context that went
    to->cache[index] = from->cache[index];
    to->rights[index] = from->rights[index];
    // Rounds start at 1, so 0 makes the next use of this entry mark its segment's pages again.
    to->marked[index] = 0;
  }
  rewritten_.clear();
  // The Context objects are filled in place, so references to the kept ones stay valid.
  for (std::size_t i = 0; i < contexts_.size(); ++i) PutScalars(*contexts_[i], k.contexts[i]);
  blocks_ = k.blocks;
  current_ = contexts_[k.current].get();
  // Follows the choice of current_, whose local table the second pointer must name.
  rights_[0] = gdt_.rights.data();
  rights_[1] = current_->ldt.rights.data();
  cpu_.ax = k.cpu->ax, cpu_.bx = k.cpu->bx, cpu_.cx = k.cpu->cx, cpu_.dx = k.cpu->dx;
  cpu_.si = k.cpu->si, cpu_.di = k.cpu->di, cpu_.bp = k.cpu->bp;
  // Assignment of a segment register is deleted, so its parts are copied singly. Going past Set
  // also avoids its Resync of the old selector, and a register that was stale at the keep gets
  // back its older hidden part.
  for (auto [to, from] : {std::pair{&cpu_.es, &k.cpu->es}, std::pair{&cpu_.cs, &k.cpu->cs},
                          std::pair{&cpu_.ss, &k.cpu->ss}, std::pair{&cpu_.ds, &k.cpu->ds}}) {
    to->selector_ = from->selector_;
    to->stale_ = from->stale_;
    to->hidden_ = from->hidden_;
  }
  cpu_.sp = k.cpu->sp, cpu_.ip = k.cpu->ip;
  cpu_.carry = k.cpu->carry;
  cpu_.interruptFlag = k.cpu->interruptFlag;
  cpl_ = k.cpl;
  std::memcpy(need_, k.need, sizeof need_);
  frames_ = k.frames;
  while (code_.size() > k.routines.size()) code_.pop_back();
  for (std::size_t b = 0; b < code_.size(); ++b) {
    CodeBinding& binding = code_[b];
    // With 3 routines kept and 5 now, the offsets holding slots 3 and 4 become -1 and two routines
    // are popped; slots 0 to 2 keep their meaning.
    if (binding.routines.size() == k.routines[b]) continue;
    // Entries bound to a kept segment since the keep: the offsets they took lose them.
    for (int32_t& slot : binding.slotAt)
      if (slot >= static_cast<int32_t>(k.routines[b])) slot = -1;
    while (binding.routines.size() > k.routines[b]) binding.routines.pop_back();
  }
  serial_ = k.serial;
  fillSeed_ = k.fillSeed;
  temporaries_ = k.temporaries;
  interruptCode_ = k.interruptCode;
  armedAt_ = k.armedAt;
  untilArmed_ = k.untilArmed;
  inhibitedStep_ = k.inhibitedStep;
  wantedAt_ = k.wantedAt;
  boundAt_ = k.boundAt;
  interruptHandler_ = k.interruptHandler;
  pending_ = k.pending;
  delivered_ = k.delivered;
  observer_ = k.observer;
  ++keepRound_;
  ForgetRecentRights();
  // Needs the restored SS and the cleared page list, both settled above.
  MarkStack();
#ifndef NDEBUG
  if (const auto at = FirstDifference(k))
    throw std::logic_error("Restore: the machine differs from what was kept at " +
                           Hex(*at, 6) + " (a write the machine did not track)");
#endif
}

// Results below kPhysSize (0x400000) are addresses; kPhysSize itself means the global table, and
// kPhysSize + 1 + i the local table of context i, so context 2 gives 0x400003.
std::optional<uint32_t> Machine::FirstDifference(const Kept& k) const {
  // The quick whole compare settles the usual case; the byte loop runs only to find where a
  // difference lies.
  if (std::memcmp(mem_.data(), k.mem.data(), kPhysSize) != 0) {
    for (uint32_t i = 0; i < kPhysSize; ++i)
      if (mem_[i] != k.mem[i]) return i;
  }
  auto sameTable = [](const DescriptorTable& a, const DescriptorTable& b) {
    if (a.cache.size() != b.cache.size() || a.rights != b.rights) return false;
    for (std::size_t i = 0; i < a.cache.size(); ++i) {
      const Descriptor& x = a.cache[i];
      const Descriptor& y = b.cache[i];
      if (x.base != y.base || x.limit != y.limit || x.access != y.access || x.present != y.present ||
          x.codeBinding != y.codeBinding || x.serial != y.serial || x.gate != y.gate)
        return false;
    }
    return true;
  };
  if (!sameTable(gdt_, k.gdt)) return kPhysSize;
  // Stops at the shorter list, so that a differing count is left to the next test.
  for (std::size_t i = 0; i < contexts_.size() && i < k.contexts.size(); ++i)
    if (!sameTable(contexts_[i]->ldt, k.contexts[i].ldt)) return kPhysSize + 1 + static_cast<uint32_t>(i);
  if (contexts_.size() != k.contexts.size()) return kPhysSize + 1 + static_cast<uint32_t>(k.contexts.size());
  return std::nullopt;
}

}  // namespace quillor::platform
