/*
 * Checks how the modules of a played run keep the contract of their entry calls, in two stages.
 * During the run, LentWatch chains itself in front of the machine's call and access observers,
 * notes what memory each traced call lends the module it enters, and logs a module's touching it
 * once that call has ended. After the run, Verifier walks the trace in call order, keeps state per
 * party or pair of parties, and turns breaches, with the watch's log, into warnings sorted by
 * call. Calls are named throughout by their index in the trace, so a log makes sense just with the
 * trace it was recorded against. The closing functions turn warnings and the place of a trap into
 * text.
 */
#include "play/verifier.h"

#include <algorithm>
#include <map>
#include <tuple>
#include <unordered_map>

#include "inspect/peek.h"
#include "interface/records.h"
#include "machine/hex.h"
#include "modules/network_module.h"
#include "play/play.h"
#include "scenario/values.h"

namespace quillor::bench {

using interface::EntryKind;
using platform::FarPtr;
using platform::Machine;

namespace {

// InfoOf indexes this table with the rule's enum value, so the rows must stand in the order of
// ContractRule. A row out of place would give a warning another rule's name and severity.
constexpr std::array<ContractRuleInfo, kContractRuleCount> kRules{{
    {ContractRule::IndicationOn, "indication-on", Severity::Warning,
     "an IndicationOn with no indication-off request of the module outstanding there"},
    {ContractRule::IndicationsLeftOff, "indications-left-off", Severity::Note,
     "a module ends the run with indications it turned off still off"},
    {ContractRule::IndicatingWhileOff, "indicating-while-off", Severity::Warning,
     "a MAC indicates while the module above it has its indications turned off"},
    {ContractRule::IndicationComplete, "indication-complete", Severity::Warning,
     "an IndicationComplete with no indication since the last one"},
    {ContractRule::Confirmation, "confirmation", Severity::Warning,
     "a confirmation of no request the MAC answered RequestQueued, or of one confirmed before"},
    {ContractRule::ProtocolId, "protocol-id", Severity::Warning,
     "a Request or TransmitChain whose protocolId is not the caller's own module ID"},
    {ContractRule::UnboundCall, "unbound-call", Severity::Warning,
     "a call to a lower module not bound to, or to an upper module that never bound"},
    {ContractRule::BindTwice, "bind-twice", Severity::Warning,
     "a Bind answered Success a second time for the same two modules"},
    {ContractRule::IndicateByte, "indicate-byte", Severity::Warning,
     "an entry returns with its indicate byte neither 0xFF nor 0"},
    {ContractRule::IndicateLate, "indicate-late", Severity::Warning,
     "a module writes an indicate byte after the call that lent it returned"},
    {ContractRule::UseAfterReturn, "use-after-return", Severity::Warning,
     "a module reads or writes memory a call lent it after that call returned"},
    {ContractRule::TaskTime, "task-time", Severity::Warning,
     "a request to the manager or a Bind made while handling an interrupt"},
}};

constexpr uint16_t kQueued = interface::Code(interface::Status::RequestQueued);

// Visit sends a module's call for which this is false to Up, so a new downward entry has to be
// listed here or it is judged as a call up. SystemRequest never gets that far, as Visit returns
// before the choice.
bool IsUpperEntry(EntryKind k) {  // an entry of an UpperDispatch: a call down
  switch (k) {
    case EntryKind::Request:
    case EntryKind::TransmitChain:
    case EntryKind::TransferData:
    case EntryKind::ReceiveRelease:
    case EntryKind::IndicationOn:
    case EntryKind::IndicationOff:
      return true;
    default:
      return false;
  }
}
bool IsIndication(EntryKind k) {
  return k == EntryKind::ReceiveLookahead || k == EntryKind::ReceiveChain || k == EntryKind::Status;
}

std::optional<uint16_t> ModuleOf(const Party& p) {
  if (p.kind == Party::Kind::Module) return p.index;
  return std::nullopt;
}

// The kind sits above the 16-bit index, so parties of different kinds with the same index stay
// apart: kind 1, index 3 gives 0x10003.
uint32_t Key(const Party& p) { return static_cast<uint32_t>(p.kind) << 16 | p.index; }
// The order of the two matters: Pair(a, b) and Pair(b, a) are different keys. The second party is
// the low half, and Down relies on that when it casts a key to 32 bits to find the party below.
uint64_t Pair(const Party& a, const Party& b) { return uint64_t{Key(a)} << 32 | Key(b); }

}  // namespace

std::span<const ContractRuleInfo, kContractRuleCount> ContractRules() { return kRules; }

const ContractRuleInfo& InfoOf(ContractRule rule) { return kRules[static_cast<std::size_t>(rule)]; }

std::optional<ContractRule> FindContractRule(std::string_view name) {
  for (const ContractRuleInfo& r : kRules)
    if (r.name == name) return r.rule;
  return std::nullopt;
}

ContractRuleList ParseContractRuleList(std::string_view list) {
  return inspect::ParseRuleNames<ContractRuleSet>(list, kRules);
}

// ---- the watch of lent memory ---------------------------------------------------------------

std::string LentMemory::Name() const {
  // Buffers count from 0, so the third buffer of a descriptor reads as its argument's name
  // followed by " buffer 2".
  return std::string(argument) + (buffer ? " buffer " + std::to_string(*buffer) : "");
}

// Works out the physical ranges a call lends, from the argument table of its entry and the
// machine's descriptors and memory as they stand now. It therefore has to run at the call's entry,
// before the callee can change either.
std::vector<LentMemory> LentBy(const Machine& m, const TracedCall& c) {
  std::vector<LentMemory> out;
  if (!c.kind || c.interrupt) return out;
  // The traced arguments are the frame's, in the order it lists them, targetDS last.
  const std::span<const interface::FrameArg> args = interface::FrameArgs(*c.kind);
  // The loop below pairs args[i] with c.args[i] and takes the last traced argument as the data
  // segment, so a frame traced with another number of arguments lends nothing here.
  if (c.args.size() != args.size()) return out;
  bool lends = false;
  for (const interface::FrameArg& a : args) lends = lends || (a.far && a.lends.size != interface::Lending::Size::Nothing);
  // Past this point at least one argument exists, which the call to back() below needs.
  if (!lends) return out;
  const auto physical = [&m](FarPtr p, uint32_t size) -> std::optional<std::pair<uint32_t, uint32_t>> {
    if (p.IsNull()) return std::nullopt;
    const auto d = m.DescriptorOf(platform::Selector{p.selector});
    // Just a present data segment can be turned into a lent range; a null pointer, code, a gate or
    // a missing segment yields none.
    if (!d || !d->present || d->code || d->gate) return std::nullopt;
    // This test also keeps the subtraction below from wrapping. With limit 0xFF and offset 0xF0
    // the room is 16 bytes, so a stated size of 64 is cut to 16.
    if (p.offset > d->limit) return std::nullopt;
    // What lies beyond the segment is no loan: the callee cannot reach it through the pointer.
    const uint32_t room = uint32_t{d->limit} - p.offset + 1;
    return std::pair{d->base + p.offset, std::min(size, room)};
  };
  // The callee's own data segment is its own, lent by no one.
  const auto own = m.DescriptorOf(platform::Selector{static_cast<uint16_t>(c.args.back().value)});
  auto add = [&](std::string_view name, std::optional<uint16_t> buffer, FarPtr p, uint32_t size) {
    const auto at = physical(p, size);
    if (!at || at->second == 0) return;
    // A range is dropped when it lies wholly inside the callee's data segment; one that reaches
    // past either end is kept whole. The limit is widened before the 1 is added, so a limit of
    // 0xFFFF gives 0x10000 and not 0.
    if (own && own->present && !own->code && at->first >= own->base &&
        at->first + at->second <= own->base + uint32_t{own->limit} + 1)
      return;
    out.push_back(LentMemory{name, buffer, p, at->first, at->second});
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const interface::FrameArg& a = args[i];
    if (!a.far || a.lends.size == interface::Lending::Size::Nothing) continue;
    const interface::Lending& l = a.lends;
    // Some arguments point to memory under one opcode alone; with another opcode the same argument
    // is no loan.
    if (l.onlyOpcode && c.Word("opcode") != *l.onlyOpcode) continue;
    const FarPtr p = c.args[i].Far();
    switch (l.size) {
      case interface::Lending::Size::Nothing:
        break;
      case interface::Lending::Size::Bytes:
        add(a.name, std::nullopt, p, l.bytes);
        break;
      case interface::Lending::Size::SizedBy:
        // A size word the trace lacks counts as 0, and add drops an empty range.
        add(a.name, std::nullopt, p, c.Word(l.sizedBy).value_or(0));
        break;
      case interface::Lending::Size::Descriptor: {
        using interface::BufferDescriptor;
        using interface::BufferEntry;
        // The count is the first word of the descriptor itself. If it can't be read it counts as
        // 0, so no buffers are walked.
        const uint16_t count = inspect::Peek16(m, p).value_or(0);
        add(a.name, std::nullopt, p, BufferDescriptor::SizeOf(count));
        if (!l.buffers) break;
        const platform::Rec<BufferDescriptor> d{p};
        // The count comes from the run's memory and may be any 16-bit value; the walk stops at
        // kMaxBuffers whatever it says.
        for (uint16_t k = 0; k < count && k < BufferDescriptor::kMaxBuffers; ++k) {
          const platform::Rec<BufferEntry> e = d.Elem(BufferDescriptor::buffers, k);
          const auto length = inspect::PeekField(m, e, BufferEntry::length);
          const auto buffer = inspect::PeekField(m, e, BufferEntry::pointer);
          // Each buffer is a loan of its own, numbered k, since it may lie in another segment than
          // the descriptor. An entry whose length or pointer can't be read is skipped.
          if (length && buffer) add(a.name, k, *buffer, *length);
        }
        break;
      }
    }
  }
  return out;
}

// The observers already in place are kept and called first from each handler. The trace has to be
// fed by the call observer found here, because the handlers look for calls that appeared while it
// ran.
LentWatch::LentWatch(Machine& m, CallTrace& trace)
    : m_(m), trace_(trace), previous_(m.GetCallObserver()), previousAccess_(m.GetAccessObserver()) {
  m_.SetCallObserver(this);
  Watching();
}

// Takes the access observer slot while accesses matter: when an earlier observer wants them, when
// no call is open, or when the running code is a module's. Otherwise the slot goes back to
// previousAccess_, which is null in that case, so accesses by other code cost nothing. Whatever
// changes frames_ or moduleCode must call this afterwards.
void LentWatch::Watching() {
  const bool watch = previousAccess_ != nullptr || frames_.empty() || frames_.back().moduleCode;
  if (watch == observing_) return;
  observing_ = watch;
  m_.SetAccessObserver(watch ? this : previousAccess_);
}

// Puts back the observers found at construction, so watches that are nested must end in the
// reverse order of their making.
LentWatch::~LentWatch() {
  if (observing_) m_.SetAccessObserver(previousAccess_);
  m_.SetCallObserver(previous_);
}

// Keeps the ended loans and the log but not the open frames, so it fits a moment when no call is
// open.
LentWatch::Kept LentWatch::Keep() const { return Kept{returned_, log_}; }

void LentWatch::Restore(const Kept& k) {
  frames_.clear();
  returned_ = k.returned;
  log_ = k.log;
  lastKnown_ = false;
  // The slot is read again instead of trusting the flag, since the machine's observer may have
  // changed in the meantime; Watching compares against this value and would otherwise skip a
  // needed change.
  observing_ = m_.GetAccessObserver() == this;
  Watching();
}

// The index of the call the trace gained since it held `before` calls, or nothing if the observer
// recorded none.
std::optional<std::size_t> LentWatch::NewCall(std::size_t before) const {
  if (trace_.calls().size() > before) return trace_.calls().size() - 1;
  return std::nullopt;
}

// Remembers the indicate byte as it stood when the module was entered. Verifier::Received compares
// it with the byte left behind, so a module that leaves an odd value it was handed isn't blamed
// for it.
void LentWatch::Note(std::size_t call) {
  const TracedCall& c = trace_.calls()[call];
  if (!ModuleOf(c.to) || !c.kind || c.interrupt) return;
  if (const TracedArg* a = c.Arg("indicate"))
    if (const auto v = inspect::Peek8(m_, a->Far())) log_.arrived.emplace(call, *v);
}

// The call lends its callee, a module, what its frame names; what the module had been lent
// there before and given back is lent anew.
void LentWatch::Lend(Frame& f, std::size_t call) {
  const TracedCall& c = trace_.calls()[call];
  const auto module = ModuleOf(c.to);
  if (!module) return;
  for (const LentMemory& l : LentBy(m_, c)) {
    // Any overlap removes the whole ended loan, even when the new one covers part of it. Ranges
    // are half open: 100 to 116 and 116 to 120 don't meet. Loans to other modules stay.
    std::erase_if(returned_, [&](const Loan& r) {
      return r.module == *module && r.memory.physical < l.physical + l.size &&
             l.physical < r.memory.physical + r.memory.size;
    });
    f.lent.push_back(Loan{*module, call, l});
  }
}

// Moves the frame's loans to the ended ones, where Accessed looks for them. The list holds at most
// kKept; beyond that the oldest goes, and later uses of it are no longer seen. Both callers pop
// the frame right after, so its moved-from loans aren't used again.
void LentWatch::End(Frame& f) {
  for (Loan& l : f.lent) {
    if (returned_.size() == kKept) returned_.erase(returned_.begin());
    returned_.push_back(std::move(l));
  }
}

void LentWatch::Entered(Machine& m, FarPtr target, FarPtr frame) {
  // The size is taken before the earlier observer runs, since that is when the trace may gain this
  // call.
  const std::size_t before = trace_.calls().size();
  if (previous_) previous_->Entered(m, target, frame);
  lastKnown_ = false;  // a module may have loaded, or gone
  Frame f;
  f.args = frame;
  if (const auto call = NewCall(before)) {
    const TracedCall& c = trace_.calls()[*call];
    f.traced.push_back(*call);
    f.module = ModuleOf(c.to);
    if (c.kind) f.argBytes = interface::ArgumentBytes(*c.kind);
    Note(*call);
    Lend(f, *call);
  }
  // The code that runs now: the traced callee's, or whatever the target is.
  f.moduleCode = f.module.has_value() || ModuleOf(trace_.PartyOfCode(target.selector)).has_value();
  // A frame is pushed for untraced calls too, because each return or unwind pops one; without it
  // the loans of an outer call would end too early.
  frames_.push_back(std::move(f));
  Watching();
}

// One call passes control to another target without returning, so the open frame is reused. Its
// loans pile up with those of the new callee, and the single return that follows ends them
// together.
void LentWatch::HandedOver(Machine& m, FarPtr target, FarPtr frame) {
  const std::size_t before = trace_.calls().size();
  if (previous_) previous_->HandedOver(m, target, frame);
  const auto call = NewCall(before);
  if (frames_.empty()) return;
  Frame& f = frames_.back();
  f.moduleCode = ModuleOf(trace_.PartyOfCode(target.selector)).has_value();
  // With no new traced call the frame keeps its module and argument size; just the question of
  // whose code runs has changed.
  if (!call) {
    Watching();
    return;
  }
  const TracedCall& c = trace_.calls()[*call];
  f.traced.push_back(*call);
  f.module = ModuleOf(c.to);
  if (c.kind) f.argBytes = interface::ArgumentBytes(*c.kind);
  Note(*call);
  Lend(f, *call);
  Watching();
}

void LentWatch::Interrupting(Machine& m) {
  if (previous_) previous_->Interrupting(m);
}

void LentWatch::Returned(Machine& m, uint16_t result) {
  if (previous_) previous_->Returned(m, result);
  // A call entered before this watch was set, or before Restore cleared the frames, has no frame
  // to end.
  if (frames_.empty()) return;
  End(frames_.back());
  frames_.pop_back();
  Watching();
}

// A call abandoned midway ends its loans just as a return does.
void LentWatch::Unwound(Machine& m) {
  if (previous_) previous_->Unwound(m);
  if (frames_.empty()) return;
  End(frames_.back());
  frames_.pop_back();
  Watching();
}

// Finding the owner of a code segment on each access would be slow, so the last answer is reused
// while CS stays the same. Accessed fills it, and Entered and Restore drop it, as a selector may
// then belong to another module.
std::optional<uint16_t> LentWatch::ModuleRunning() const {
  const uint16_t cs = m_.cpu().cs;
  if (lastKnown_ && cs == lastCs_) return lastModule_;
  return ModuleOf(trace_.PartyOfCode(cs));
}

void LentWatch::Accessed(const Machine& m, FarPtr p, uint32_t physical, uint32_t width,
                         platform::AccessKind access) {
  if (previousAccess_) previousAccess_->Accessed(m, p, physical, width, access);
  // With no ended loan nothing can be late, which spares the lookup on most accesses early in a
  // run.
  if (returned_.empty()) return;
  const uint16_t cs = m_.cpu().cs;
  const std::optional<uint16_t> module = ModuleRunning();
  lastCs_ = cs;
  lastModule_ = module;
  lastKnown_ = true;
  if (!module) return;
  // A read of the module's own part of the stack (its innermost open call's arguments, what
  // it pushed below them) is its own, whatever lay there before; a write there through a
  // pointer is not: it lands in the module's own frame.
  for (auto f = frames_.rbegin(); f != frames_.rend() && access != platform::AccessKind::Write; ++f) {
    if (f->module != module) continue;
    // The exempt part runs from SP to the end of the arguments. With SP at 0x0FF0, arguments at
    // 0x1000 and 12 bytes of them, reads from 0x0FF0 through 0x100B pass.
    if (p.selector == m_.cpu().ss && p.selector == f->args.selector && p.offset >= m_.cpu().sp &&
        uint32_t{p.offset} + width <= uint32_t{f->args.offset} + f->argBytes)
      return;
    // Just the module's innermost frame is tried; the stack of its outer calls gets no exemption.
    break;
  }
  // Loans can overlap, so one access may be logged against several.
  for (const Loan& l : returned_) {
    const LentMemory& lent = l.memory;
    if (l.module != *module || !(lent.physical < physical + width && physical < lent.physical + lent.size)) continue;
    // The use is placed in the innermost open call that was traced, at the last one if control was
    // handed over. With none open it goes to the latest call of the trace; if the trace is empty
    // the index is 0, and Warn drops it.
    std::size_t at = trace_.calls().empty() ? 0 : trace_.calls().size() - 1;
    for (auto f = frames_.rbegin(); f != frames_.rend(); ++f)
      if (!f->traced.empty()) {
        at = f->traced.back();
        break;
      }
    WatchLog::LateUse use{*module, l.call, at, lent.Name(), lent.at, lent.size, p, width,
                          access == platform::AccessKind::Write};
    // One use of a loan in a call: the first access of it there.
    const bool seen = std::any_of(log_.late.begin(), log_.late.end(), [&](const WatchLog::LateUse& u) {
      // Address and width are left out of the comparison, so a loop over a buffer gives one entry.
      // A read and a write are logged apart.
      return u.module == use.module && u.lentBy == use.lentBy && u.seenAt == use.seenAt &&
             u.argument == use.argument && u.write == use.write;
    });
    if (!seen) log_.late.push_back(std::move(use));
  }
}

// ---- the rules over the trace ----------------------------------------------------------------

namespace {

// One pass over a finished trace. It holds the Played by reference, which must outlive it, and Run
// moves the warnings out, so an instance serves for one run.
class Verifier {
 public:
  // Numbers the calls from 1 within each step and finds for each the last call made within it. If
  // call 1 is made by call 0, call 2 by call 1, and call 3 by none, end_ becomes 2, 2, 2, 3.
  Verifier(const Played& p, const ContractRuleSet& on) : p_(p), on_(on) {
    const auto& t = p.trace;
    number_.resize(t.size());
    end_.resize(t.size());
    std::size_t step = 0, n = 0;
    for (std::size_t i = 0; i < t.size(); ++i) {
      if (i == 0 || t[i].step != step) n = 0;
      step = t[i].step;
      number_[i] = ++n;
      end_[i] = i;
      for (auto q = t[i].parent; q; q = t[*q].parent) {
        if (end_[*q] >= i) break;  // its enclosing calls reach this far already
        end_[*q] = i;
      }
    }
  }

  std::vector<ContractWarning> Run() {
    const auto& t = p_.trace;
    for (std::size_t i = 0; i < t.size(); ++i) {
      // An effect is due once its call has returned, so before the first call past its last nested
      // one. If call 4 leaves its indicate byte 0 and holds calls 5 and 6, those two are judged by
      // the old state and call 7 by the new. The innermost call is pushed last and ends first, so
      // looking at the back is enough.
      while (!deferred_.empty() && deferred_.back().after < i) {
        Apply(deferred_.back());
        deferred_.pop_back();
      }
      Visit(i);
    }
    // Calls near the end of the trace still have effects waiting; Ends must see them to report
    // indications left off.
    while (!deferred_.empty()) {
      Apply(deferred_.back());
      deferred_.pop_back();
    }
    for (const WatchLog::LateUse& u : p_.watch.late) {
      const std::string who = p_.Name(Party{Party::Kind::Module, u.module});
      const std::string access = std::string(u.write ? "wrote " : "read ") + Bytes(u.width) + " at " + FarText(u.at);
      // Just a write to the indicate byte has its own rule; a late read of it falls under the
      // general one.
      if (u.argument == "indicate" && u.write) {
        Warn(ContractRule::IndicateLate, u.seenAt,
             who + " " + access + ", the indicate byte lent it, after the call that lent it returned",
             u.lentBy, "the call that lent it");
      } else {
        Warn(ContractRule::UseAfterReturn, u.seenAt,
             who + " " + access + ", in the " + u.argument + " lent it (" + Bytes(u.lentSize) + " at " +
                 FarText(u.lent) + "), after the call that lent it returned",
             u.lentBy, "the call that lent it");
      }
    }
    // Late uses were added after the walk, so they are sorted in among the calls. The stable sort
    // keeps warnings of one call in the order they were found. Ends comes after it, so its notes
    // stay last.
    std::stable_sort(out_.begin(), out_.end(), [](const ContractWarning& a, const ContractWarning& b) {
      return a.at.call < b.at.call;
    });
    Ends();
    return std::move(out_);
  }

 private:
  // An effect that takes place when a call has returned: the indicate byte it left.
  struct Deferred {
    std::size_t after = 0;  // the last call made within it
    std::size_t call = 0;
  };
  struct Off {  // the indication-off requests of a module at the party below it
    // Used as a stack: an IndicationOn takes the newest away, so the front stays the oldest one
    // not cancelled.
    std::vector<std::size_t> requests;  // the calls that made them, oldest first
    std::optional<std::size_t> cancelledBy;  // the IndicationOn or ResetMac that last cancelled
    bool byReset = false;
  };
  struct Queued {
    std::size_t call = 0;
    // A confirmed request stays recorded, which lets a second confirmation be told from one of a
    // request never queued.
    std::optional<std::size_t> confirmedBy;
  };

  static std::string Bytes(uint32_t n) { return std::to_string(n) + (n == 1 ? " byte" : " bytes"); }
  static std::string Hex2(uint8_t v) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    return {kDigits[v >> 4], kDigits[v & 15]};
  }
  [[nodiscard]] CallPlace Place(std::size_t i) const { return {i, p_.trace[i].step, number_[i]}; }
  [[nodiscard]] std::string Name(const Party& x) const { return p_.Name(x); }

  void Warn(ContractRule rule, std::size_t at, std::string why,
            std::optional<std::size_t> earlier = std::nullopt, std::string what = {}) {
    // Disabled rules are dropped here and not in the checks, so the state that other rules depend
    // on is kept whichever rules are on.
    if (!on_.Has(rule) || at >= p_.trace.size()) return;
    ContractWarning w;
    w.rule = rule;
    w.at = Place(at);
    w.why = std::move(why);
    if (earlier && *earlier < p_.trace.size()) {
      w.earlier = Place(*earlier);
      w.earlierWhat = std::move(what);
    }
    out_.push_back(std::move(w));
  }

  // A module's own ID as the manager gave it.
  [[nodiscard]] std::optional<uint16_t> OwnId(const Party& x) const {
    if (x.kind != Party::Kind::Module || x.index >= p_.state.modules.size()) return std::nullopt;
    return p_.state.modules[x.index].moduleId;
  }

  void Visit(std::size_t i) {
    const TracedCall& c = p_.trace[i];
    if (c.interrupt) return;
    // A call reached by a hand-over isn't counted as made by the module: its callee's side is
    // followed in Received, but Down and Up don't judge it.
    const bool byModule = c.from.kind == Party::Kind::Module && !c.handOver;
    if (byModule && c.inInterrupt &&
        (c.entry == "ManagerRequest" || c.entry == "ManagerEntry" ||
         (c.kind == EntryKind::SystemRequest &&
          c.Word("opcode") == interface::system_request::kBind)))
      Warn(ContractRule::TaskTime, i,
           Name(c.from) + " made " + (c.opcodeName ? *c.opcodeName : c.entry) +
               " while handling an interrupt; requests to the manager and binds are made at task time");
    if (!c.kind) {
      // Remembered so that a protocolId warning can point to the registration.
      if (byModule && c.entry == "ManagerRequest" &&
          c.Word("opcode") == interface::opcode::kRegisterModule && c.result == 0)
        registered_[Key(c.from)] = i;
      return;
    }
    const EntryKind k = *c.kind;
    // Binds are recorded whoever made them, since a party that is no module can bind too and is
    // looked up in Up.
    if (k == EntryKind::SystemRequest) {
      if (c.Word("opcode") == interface::system_request::kBind && c.result == 0 && !c.unwound) Bound(i);
      return;
    }
    // A call from one module to another is followed from both sides: here as received, below as
    // made.
    if (c.to.kind == Party::Kind::Module) Received(i);
    if (!byModule) return;
    if (IsUpperEntry(k)) {
      Down(i);
    } else {
      Up(i);
    }
  }

  void Bound(std::size_t i) {
    const TracedCall& c = p_.trace[i];
    const TracedArg* caller = c.Arg("param1");
    // The binder is the owner of the table passed in param1, so a Bind relayed by another party
    // counts for the one that will use it. The caller stands in when the pointer is missing or has
    // no known owner.
    const Party binder = caller ? p_.TableOwner(caller->Far()).value_or(c.from) : c.from;
    // emplace leaves an existing entry alone, so at->second is still the first Bind when a repeat
    // arrives.
    const auto [at, fresh] = bound_.emplace(Pair(binder, c.to), i);
    if (!fresh)
      Warn(ContractRule::BindTwice, i,
           Name(c.to) + " answered a second Bind of " + Name(binder) +
               " with Success; the two are bound already",
           at->second, "the first Bind");
    lastBind_[Key(binder)] = i;
  }

  // A call to a module, from whoever made it.
  void Received(std::size_t i) {
    const TracedCall& c = p_.trace[i];
    const EntryKind k = *c.kind;
    const uint32_t mac = Key(c.to);
    // macOff_ holds the latest cause, not a count: one IndicationOn clears it however many
    // requests came before. The count per requester is kept in off_.
    if (k == EntryKind::IndicationOff) macOff_[mac] = i;
    if (k == EntryKind::IndicationOn) macOff_.erase(mac);
    if (k == EntryKind::Request && c.Word("opcode") == interface::request::kResetMac) macOff_.erase(mac);
    // The trace is complete, so the result is known here already, and a confirmation made from
    // within the request itself finds its entry. Reusing the same key starts a fresh entry that
    // may be confirmed again.
    if (k == EntryKind::Request && c.result == kQueued)
      queued_[RequestKey(c.to, c, true)] = Queued{i, std::nullopt};
    if (k == EntryKind::TransmitChain && c.result == kQueued)
      queued_[RequestKey(c.to, c, false)] = Queued{i, std::nullopt};
    if (IsIndication(k) && c.result && !c.unwound) {
      if (c.indicateLeft && *c.indicateLeft != 0 && *c.indicateLeft != 0xFF) {
        // An odd value equal to the one on arrival isn't reported: 0x5A in and 0x5A out passes,
        // 0xFF in and 0x5A out does not. If the arrival value wasn't recorded, the odd byte is
        // reported.
        const auto arrived = p_.watch.arrived.find(i);
        if (arrived == p_.watch.arrived.end() || arrived->second != *c.indicateLeft)
          Warn(ContractRule::IndicateByte, i,
               Name(c.to) + " returned with its indicate byte 0x" + Hex2(*c.indicateLeft) +
                   "; an entry leaves it 0xFF, or 0 to ask that indications stay off");
      }
      if (c.indicateLeft == 0) deferred_.push_back(Deferred{end_[i], i});
    }
  }

  // A module's call down, to the module or vector below it.
  void Down(std::size_t i) {
    const TracedCall& c = p_.trace[i];
    const EntryKind k = *c.kind;
    if (!bound_.count(Pair(c.from, c.to))) {
      const auto last = lastBind_.find(Key(c.from));
      Warn(ContractRule::UnboundCall, i,
           Name(c.from) + " called the " + c.entry + " of " + Name(c.to) +
               ", to which it has not bound (no Bind of it answered Success there)",
           last == lastBind_.end() ? std::nullopt : std::optional(last->second),
           "the Bind it made");
    }
    if (k == EntryKind::Request || k == EntryKind::TransmitChain) {
      // The check needs both the traced word and the module's ID; if either is unknown it is
      // skipped.
      const auto given = c.Word("protocolId");
      const auto own = OwnId(c.from);
      if (given && own && *given != *own) {
        const auto reg = registered_.find(Key(c.from));
        Warn(ContractRule::ProtocolId, i,
             Name(c.from) + " passed protocolId " + std::to_string(*given) + "; its own module ID is " +
                 std::to_string(*own),
             reg == registered_.end() ? std::nullopt : std::optional(reg->second),
             "the RegisterModule that gave it");
      }
    }
    Off& off = off_[Pair(c.from, c.to)];
    if (k == EntryKind::IndicationOff) off.requests.push_back(i);
    if (k == EntryKind::IndicationOn) {
      if (off.requests.empty()) {
        Warn(ContractRule::IndicationOn, i,
             Name(c.from) + " has no indication-off request outstanding at " + Name(c.to) +
                 "; the count of requests would pass below 0",
             off.cancelledBy,
             off.byReset ? "the ResetMac that cancelled them all" : "the IndicationOn that cancelled the last");
      } else {
        // After requests at calls 3 and 8, an IndicationOn at call 10 removes 8 and leaves 3
        // outstanding.
        off.requests.pop_back();
      }
      off.cancelledBy = i;
      off.byReset = false;
    }
    if (k == EntryKind::Request && c.Word("opcode") == interface::request::kResetMac) {
      // The reset cancels every request outstanding there, of every module.
      const uint32_t below = Key(c.to);
      // The low half of each key is the party below, so this reaches the requests of other modules
      // as well. Pairs with nothing outstanding keep their earlier cancelledBy.
      for (auto& [pair, o] : off_)
        if (static_cast<uint32_t>(pair) == below && !o.requests.empty()) {
          o.requests.clear();
          o.cancelledBy = i;
          o.byReset = true;
        }
    }
  }

  // A module's call up, to the module or vector that bound to it.
  void Up(std::size_t i) {
    const TracedCall& c = p_.trace[i];
    const EntryKind k = *c.kind;
    // bound_ is keyed by binder first, and here the binder is the callee; the maps used below are
    // keyed by the MAC first, hence the other order in pair.
    if (!bound_.count(Pair(c.to, c.from)))
      Warn(ContractRule::UnboundCall, i,
           Name(c.from) + " called the " + c.entry + " of " + Name(c.to) +
               ", which never bound to it (no Bind of it answered Success)");
    const uint64_t pair = Pair(c.from, c.to);
    if (IsIndication(k)) {
      // An interrupt status is allowed while indications are off, but it still counts as an
      // indication for IndicationComplete.
      const bool interruptStatus =
          k == EntryKind::Status && c.Word("opcode") == interface::status_indication::kInterruptStatus;
      const auto off = macOff_.find(Key(c.from));
      if (off != macOff_.end() && !interruptStatus) {
        const TracedCall& why = p_.trace[off->second];
        Warn(ContractRule::IndicatingWhileOff, i,
             Name(c.from) + " indicated while its indications are off (no IndicationOn since)",
             off->second,
             why.kind == EntryKind::IndicationOff ? "the IndicationOff it received"
                                                 : "its indicate byte left 0 by " + why.entry);
      }
      indicated_[pair] = true;
      // The vector above clears the MAC's own byte to ask it, once for all its clients (a
      // module above asks in Received).
      if (c.to.kind != Party::Kind::Module && c.indicateLeft == 0 && c.result && !c.unwound)
        deferred_.push_back(Deferred{end_[i], i});
    }
    if (k == EntryKind::IndicationComplete) {
      // A pair seen for the first time starts at false, so an IndicationComplete with no
      // indication ever made is reported, with no earlier place to name.
      auto& since = indicated_[pair];
      const auto last = completed_.find(pair);
      if (!since)
        Warn(ContractRule::IndicationComplete, i,
             Name(c.from) + " made no indication to " + Name(c.to) + " since its last IndicationComplete",
             last == completed_.end() ? std::nullopt : std::optional(last->second),
             "the IndicationComplete before");
      since = false;
      completed_[pair] = i;
    }
    if (k == EntryKind::RequestConfirm || k == EntryKind::TransmitConfirm) {
      const bool request = k == EntryKind::RequestConfirm;
      // The MAC is the caller here and was the callee when the request was queued, so both sides
      // build the same key.
      const auto q = queued_.find(RequestKey(c.from, c, request));
      // The words as the trace writes them.
      const std::string what = std::string(request ? "request" : "transmit") + " of protocolId " +
                               platform::HexNumber(c.Word("protocolId").value_or(0), 4) + " with handle " +
                               platform::HexNumber(c.Word("requestHandle").value_or(0), 4) +
                               (request ? " and opcode " + platform::HexNumber(c.Word("opcode").value_or(0), 4) : "");
      if (q == queued_.end()) {
        Warn(ContractRule::Confirmation, i,
             Name(c.from) + " confirmed a " + what + " that it never answered RequestQueued");
      } else if (q->second.confirmedBy) {
        Warn(ContractRule::Confirmation, i, Name(c.from) + " confirmed the " + what + " a second time",
             q->second.confirmedBy, "the first confirmation");
      } else {
        q->second.confirmedBy = i;
      }
    }
  }

  // The indicate byte a call left at 0: the callee asks that indications stay off.
  void Apply(const Deferred& d) {
    const TracedCall& c = p_.trace[d.call];
    // The module above asks it of the party below it.
    if (c.to.kind == Party::Kind::Module) off_[Pair(c.to, c.from)].requests.push_back(d.call);
    // And the MAC below finds its own byte cleared: its indications are off.
    if (c.from.kind == Party::Kind::Module) macOff_[Key(c.from)] = d.call;
  }

  // A request is known by the module that queued it, the protocol, the handle and the
  // opcode; a transmit by the first three (its opcode is none: 0x10000).
  using RequestId = std::tuple<uint32_t, uint16_t, uint16_t, uint32_t>;
  // 0x10000 is beyond any 16-bit opcode, so a transmit can't be mistaken for a request with the
  // same protocol and handle. A word missing from the trace counts as 0 on both sides.
  static RequestId RequestKey(const Party& mac, const TracedCall& c, bool withOpcode) {
    return {Key(mac), c.Word("protocolId").value_or(0), c.Word("requestHandle").value_or(0),
            withOpcode ? c.Word("opcode").value_or(0) : 0x10000u};
  }

  // The notes of the end: requests that no IndicationOn cancelled.
  void Ends() {
    std::vector<std::pair<std::size_t, std::string>> notes;
    for (const auto& [pair, o] : off_) {
      if (o.requests.empty()) continue;
      const TracedCall& first = p_.trace[o.requests.front()];
      // The module that asked: the caller of an IndicationOff, the callee of an indication.
      const Party who = first.kind == EntryKind::IndicationOff ? first.from : first.to;
      const Party below = first.kind == EntryKind::IndicationOff ? first.to : first.from;
      if (who.kind != Party::Kind::Module) continue;
      notes.emplace_back(o.requests.front(),
                         Name(who) + " ends the run with its indications off at " + Name(below) + ": " +
                             std::to_string(o.requests.size()) +
                             (o.requests.size() == 1 ? " request" : " requests") +
                             " never cancelled by an IndicationOn, the first this one");
    }
    // off_ is ordered by its party keys; sorting puts the notes in the order of the calls they
    // point to.
    std::sort(notes.begin(), notes.end());
    for (auto& [at, why] : notes) Warn(ContractRule::IndicationsLeftOff, at, std::move(why));
  }

  const Played& p_;
  ContractRuleSet on_;
  // By call index: its number within its step, and the last call made within it.
  std::vector<std::size_t> number_, end_;
  // Innermost call at the back.
  std::vector<Deferred> deferred_;
  std::unordered_map<uint64_t, std::size_t> bound_;      // binder, callee -> the Bind
  std::unordered_map<uint32_t, std::size_t> lastBind_;   // binder -> its last Bind
  std::unordered_map<uint32_t, std::size_t> registered_;  // module -> its RegisterModule
  std::map<uint64_t, Off> off_;                           // module, below -> its requests
  std::unordered_map<uint32_t, std::size_t> macOff_;      // MAC -> what turned it off
  std::unordered_map<uint64_t, bool> indicated_;          // MAC, above -> since the last complete
  std::unordered_map<uint64_t, std::size_t> completed_;   // MAC, above -> the last complete
  std::map<RequestId, Queued> queued_;
  std::vector<ContractWarning> out_;
};

// The step is the index counted from 0 and the call is counted from 1, as in "steps[2] call 5".
std::string PlaceText(const CallPlace& at) {
  return "steps[" + std::to_string(at.step) + "] call " + std::to_string(at.number);
}

}  // namespace

std::vector<ContractWarning> VerifyContract(const Played& p, const ContractRuleSet& enabled) {
  return Verifier(p, enabled).Run();
}

// The warning must come from the same Played: at() throws std::out_of_range for a call index the
// trace doesn't have.
std::string FormatContractWarning(const Played& p, const ContractWarning& w) {
  const TracedCall& c = p.trace.at(w.at.call);
  std::string out = PlaceText(w.at) + " " + p.Name(c.from) + " -> " + p.Name(c.to) + " " + c.entry;
  if (c.opcodeName) out += " " + *c.opcodeName;
  out += w.severity() == Severity::Note ? ": note: " : ": warning: ";
  out += w.why;
  if (w.earlier) {
    const TracedCall& e = p.trace.at(w.earlier->call);
    out += "; " + w.earlierWhat + " at " + PlaceText(*w.earlier) + " (" + p.Name(e.from) + " -> " +
           p.Name(e.to) + " " + e.entry + (e.opcodeName ? " " + *e.opcodeName : "") + ")";
  }
  return out + " [" + std::string(InfoOf(w.rule).name) + "]";
}

// Notes are left out, so a run with notes alone counts 0.
std::size_t WarningCount(std::span<const ContractWarning> warnings) {
  return static_cast<std::size_t>(std::count_if(warnings.begin(), warnings.end(), [](const ContractWarning& w) {
    return w.severity() == Severity::Warning;
  }));
}

// Takes the last unwound call of the trace; a nested call is recorded after the one that made it,
// so this is the deepest of a chain that was unwound together. Gives nothing when the run had no
// trap or when no call was unwound.
std::optional<CallPlace> TrapPlace(const Played& p) {
  if (!p.trap) return std::nullopt;
  for (std::size_t i = p.trace.size(); i-- > 0;) {
    if (!p.trace[i].unwound) continue;
    std::size_t n = 0;
    // Counts back to the start of the step, which gives the same number as the Verifier's: for i =
    // 5 in steps 0, 0, 0, 1, 1, 1 it is 3.
    for (std::size_t j = i + 1; j-- > 0 && p.trace[j].step == p.trace[i].step;) ++n;
    return CallPlace{i, p.trace[i].step, n};
  }
  return std::nullopt;
}

// Empty when TrapPlace finds no call, even if the run did trap.
std::string TrapPlaceText(const Played& p) {
  const auto at = TrapPlace(p);
  if (!at) return "";
  const TracedCall& c = p.trace[at->call];
  return "in " + p.Name(c.to) + "'s " + c.entry + " (" + PlaceText(*at) + ", called by " +
         p.Name(c.from) + ")";
}

}  // namespace quillor::bench
