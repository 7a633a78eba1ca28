/*
 * Records the calls that cross between the manager, the vectors and the modules, by observing the
 * machine's calls. Entered pushes an open frame for each call, traced or not, and Returned or
 * Unwound pops it, so the stack follows the machine's own nesting. Land finds what a target
 * address stands for, and Trace adds the call to calls_ and notes its index in the open frame.
 * What is known only at the end, such as the result, is filled in through those indices.
 * HandedOver changes the owner of the innermost frame without pushing one.
 */
#include "play/trace.h"

#include <stdexcept>

#include <array>

#include "driver/code_segment.h"
#include "inspect/peek.h"
#include "interface/request.h"
#include "kernel/packets.h"
#include "machine/hex.h"
#include "modules/network_module.h"
#include "shell/shell.h"

namespace quillor::bench {

using inspect::Peek16;
using inspect::Peek8;
using inspect::PeekFar;
using inspect::PeekField;
using interface::EntryKind;
using platform::FarPtr;
using platform::Machine;

namespace {

// Memory that cannot be read gives 0 or a null pointer, so a traced zero may mean either. The
// trace goes on instead of failing on a bad frame.
TracedArg ReadArg(const Machine& m, FarPtr frame, const interface::FrameArg& a) {
  TracedArg out{std::string(a.name), a.far, 0};
  if (a.far) {
    out.value = PeekFar(m, frame + a.offset).value_or(FarPtr{}).Raw();
  } else {
    out.value = Peek16(m, frame + a.offset).value_or(0);
  }
  return out;
}

// The stubs and the shared handlers are two half-open offset ranges in the manager's code segment;
// Land uses them to tell a call to a vector from one to the manager itself.
constexpr uint16_t kStubBase = driver::OffsetOf(driver::RoutineId::VectorStubs);
constexpr uint16_t kStubEnd = kStubBase + driver::RoutineSize(driver::RoutineId::VectorStubs);
constexpr uint16_t kHandlerBase = driver::OffsetOf(driver::RoutineId::VectorHandlers);
constexpr uint16_t kHandlerEnd =
    kHandlerBase + driver::RoutineSize(driver::RoutineId::VectorHandlers);

}  // namespace

// The first argument of that name, or null. The pointer goes into `args`, so adding arguments can
// make it invalid.
const TracedArg* TracedCall::Arg(std::string_view name) const {
  for (const TracedArg& a : args)
    if (a.name == name) return &a;
  return nullptr;
}

// A far pointer gives nothing, as cutting it to 16 bits would pass its offset off as a value.
std::optional<uint16_t> TracedCall::Word(std::string_view name) const {
  const TracedArg* a = Arg(name);
  if (!a || a->far) return std::nullopt;
  return static_cast<uint16_t>(a->value);
}

// Opcodes are numbered separately for each group of entries, so the entry picks the table first.
// An unknown pair gives no name, and the number stays available in the arguments.
std::optional<std::string> OpcodeName(std::string_view entry, uint16_t opcode) {
  if (entry == "SystemRequest") {
    if (opcode == interface::system_request::kInitiateBind) return "InitiateBind";
    if (opcode == interface::system_request::kBind) return "Bind";
  } else if (entry == "ManagerRequest" || entry == "ManagerEntry") {
    namespace op = interface::opcode;
    switch (opcode) {
      case op::kGetManagerInfo: return "GetManagerInfo";
      case op::kRegisterModule: return "RegisterModule";
      case op::kBindAndStart: return "BindAndStart";
      case op::kGetManagerLinkage: return "GetManagerLinkage";
      case op::kReleaseConfigImage: return "ReleaseConfigImage";
      case op::kGetNextMac: return "GetNextMac";
      default: break;
    }
  } else if (entry == "Request" || entry == "RequestConfirm") {
    namespace rq = interface::request;
    switch (opcode) {
      case rq::kOpenAdapter: return "OpenAdapter";
      case rq::kResetMac: return "ResetMac";
      case rq::kSetPacketFilter: return "SetPacketFilter";
      case rq::kRequestInterrupt: return "RequestInterrupt";
      default: break;
    }
  } else if (entry == "Status") {
    if (opcode == interface::status_indication::kInterruptStatus) return "InterruptStatus";
  }
  return std::nullopt;
}

std::string FarText(FarPtr p) { return platform::HexFar(p); }

// The observer in place is saved before this one replaces it, and the destructor puts it back.
// Traces on one machine must therefore end in the reverse order of their making. The saved
// observer is not called meanwhile.
CallTrace::CallTrace(Machine& m, uint16_t managerCode, ModuleOfCode modules)
    : m_(m), previous_(m.GetCallObserver()), managerCode_(managerCode), modules_(std::move(modules)) {
  m_.SetCallObserver(this);
}

CallTrace::~CallTrace() { m_.SetCallObserver(previous_); }

// An open frame holds indices of calls whose ends are still to be filled in, and a pending
// interrupt belongs to the next Entered. Neither is in Kept, so both are refused.
CallTrace::Kept CallTrace::Keep() const {
  if (!open_.empty() || interruptNext_) throw std::logic_error("a trace is kept only between calls");
  return Kept{step_, calls_.size()};
}

void CallTrace::Restore(const Kept& kept) {
  step_ = kept.step;
  interruptNext_ = false;
  interruptedCs_ = 0;
  open_.clear();
  // Calls are only appended, so cutting the list to its kept length brings back the trace of that
  // moment. A list already shorter is left alone.
  if (calls_.size() > kept.calls) calls_.resize(kept.calls);
}

// Never gives a Vector: vectors share the manager's code selector, and only an offset, which Land
// has, sets them apart. An empty modules_ is allowed and makes all other code None.
Party CallTrace::PartyOfCode(uint16_t cs) const {
  if (cs == managerCode_) return Party{Party::Kind::Manager, 0};
  if (modules_)
    if (const auto i = modules_(cs)) return Party{Party::Kind::Module, *i};
  return Party{};
}

CallTrace::Landing CallTrace::Land(Machine& m, FarPtr target) const {
  Landing out;
  const uint16_t off = target.offset;
  if (target.selector == managerCode_) {
    if (off >= kStubBase && off < kStubEnd) {
      // Stubs are laid out kind by kind, with one stub per vector in each kind. With 16 vectors,
      // stub 35 is vector 35 % 16 = 3 of kind 35 / 16 = 2.
      const uint16_t n = static_cast<uint16_t>((off - kStubBase) / driver::kStubSize);
      out.party = Party{Party::Kind::Vector, static_cast<uint16_t>(n % interface::kVectorCount)};
      out.kind = static_cast<EntryKind>(n / interface::kVectorCount);
    } else if (off >= kHandlerBase && off < kHandlerEnd) {
      // A shared handler: the entry point named its record in AX.
      out.party = Party{Party::Kind::Vector, m.cpu().ax};
      out.kind = static_cast<EntryKind>((off - kHandlerBase) / driver::kHandlerSize);
    } else {
      out.party = Party{Party::Kind::Manager, 0};
      out.entry = off == driver::OffsetOf(driver::RoutineId::Strategy)       ? "Strategy"
                  : off == driver::OffsetOf(driver::RoutineId::ManagerEntry) ? "ManagerEntry"
                                                                              : "Routine";
    }
  } else if (const Party p = PartyOfCode(target.selector); p.kind == Party::Kind::Module) {
    out.party = p;
    if (off == modules::kStrategyOffset) {
      out.entry = "Strategy";
    } else if (off == modules::kInterruptOffset) {
      out.entry = "Interrupt";
    } else if (off >= modules::kFirstEntryOffset && off < modules::kInterruptOffset &&
               (off - modules::kFirstEntryOffset) % modules::kEntrySpacing == 0) {
      // A module's entries lie at equal spacing from the first, so the distance divided by the
      // spacing is the kind. An offset between two entries fails the remainder test above and is a
      // "Routine".
      out.kind = static_cast<EntryKind>((off - modules::kFirstEntryOffset) / modules::kEntrySpacing);
    } else {
      out.entry = "Routine";
    }
  }
  // For a target of no party nothing was set, so the landing goes back with kind None and an empty
  // entry.
  if (out.kind) out.entry = interface::EntryName(*out.kind);
  return out;
}

// `frame` must be the last element of open_, already pushed: the search for the parent starts just
// below it, and with an empty stack its index would wrap around.
void CallTrace::Trace(Machine& m, Open& frame, FarPtr args, Party from, const Landing& to,
                      bool handOver, bool interrupt) {
  TracedCall c;
  c.step = step_;
  c.from = from;
  c.to = to.party;
  c.entry = interrupt ? "Interrupt" : to.entry;
  c.kind = interrupt ? std::nullopt : to.kind;
  c.interruptsEnabled = m.cpu().interruptFlag;
  c.handOver = handOver;
  c.interrupt = interrupt;
  c.inInterrupt = frame.inInterrupt && !interrupt;
  // A hand-over continues the call on its frame, at its place; any other call is made in
  // the innermost open call that was traced.
  const TracedCall* first = frame.traced.empty() ? nullptr : &calls_[frame.traced.front()];
  // If a module's call to a vector is call 0 at depth 0, the vector's hand-over to the MAC is call
  // 1, also at depth 0. A call the MAC then makes takes the last call traced on that frame, 1, as
  // its parent and gets depth 1.
  if (handOver && first) {
    c.parent = first->parent;
    c.depth = first->depth;
  } else {
    for (std::size_t k = open_.size() - 1; k > 0; --k) {
      const Open& below = open_[k - 1];
      if (below.traced.empty()) continue;
      c.parent = below.traced.back();
      c.depth = calls_[*c.parent].depth + 1;
      break;
    }
  }

  if (c.kind) {
    // The entry's arguments in the order they are pushed, as its frame lists them.
    for (const interface::FrameArg& a : interface::FrameArgs(*c.kind))
      c.args.push_back(ReadArg(m, args, a));
    // The address of the byte is taken now, while the arguments are on the frame, and the byte
    // itself is read in Returned, once the callee has set it. calls_.size() is the index this call
    // is about to get.
    if (const auto at = interface::IndicateOffset(*c.kind))
      if (const auto p = PeekFar(m, args + *at)) frame.indicates.emplace_back(calls_.size(), *p);
  } else if (!interrupt && c.to.kind == Party::Kind::Manager && c.entry == "Strategy") {
    // ES:BX is the packet. A generic I/O control of the manager's category and function
    // carries a request block: that is the call.
    const FarPtr packet{m.cpu().bx, m.cpu().es};
    const platform::Rec<platform::IoctlPacket> p{packet};
    const platform::Rec<platform::RequestHeader> h{packet};
    const auto command = PeekField(m, h, platform::RequestHeader::command);
    c.args.push_back(TracedArg{"command", false, command.value_or(0)});
    // A field that cannot be read compares unequal to these constants, so such a packet remains a
    // plain "Strategy" call with its command.
    if (command == platform::command::kGenericIoctl &&
        PeekField(m, p, platform::IoctlPacket::category) == interface::kIoctlCategory &&
        PeekField(m, p, platform::IoctlPacket::function) == interface::kIoctlFunction) {
      const FarPtr block = PeekField(m, p, platform::IoctlPacket::parameters).value_or(FarPtr{});
      const platform::Rec<interface::ManagerRequest> b{block};
      c.entry = "ManagerRequest";
      c.args.clear();
      c.args.push_back({"opcode", false, PeekField(m, b, interface::ManagerRequest::opcode).value_or(0)});
      c.args.push_back({"pointer1", true, PeekField(m, b, interface::ManagerRequest::pointer1).value_or(FarPtr{}).Raw()});
      c.args.push_back({"pointer2", true, PeekField(m, b, interface::ManagerRequest::pointer2).value_or(FarPtr{}).Raw()});
      c.args.push_back({"word1", false, PeekField(m, b, interface::ManagerRequest::word1).value_or(0)});
      // Keeping the block makes Returned take the result from its status field instead of AX.
      frame.block = block;
      frame.packet = packet;
    }
  } else if (!interrupt && c.entry == "ManagerEntry") {
    c.args.push_back({"request", true, PeekFar(m, args + shell::ManagerEntryFrame::request.offset).value_or(FarPtr{}).Raw()});
    c.args.push_back({"dataSelector", false, Peek16(m, args).value_or(0)});
    // Relies on `request` being the first argument pushed above. The opcode is added only if the
    // block can be read, so here a missing opcode differs from an opcode of 0.
    const platform::Rec<interface::ManagerRequest> b{c.args.front().Far()};
    if (const auto op = PeekField(m, b, interface::ManagerRequest::opcode))
      c.args.push_back({"opcode", false, *op});
  }
  // Done last because the name depends on the final entry: a Strategy call may have become a
  // "ManagerRequest" above.
  if (const auto op = c.Word("opcode")) c.opcodeName = OpcodeName(c.entry, *op);
  frame.traced.push_back(calls_.size());
  calls_.push_back(std::move(c));
}

void CallTrace::Entered(Machine& m, FarPtr target, FarPtr args) {
  const bool interrupt = interruptNext_;
  const uint16_t callerCs = interrupt ? interruptedCs_ : m.cpu().cs;
  interruptNext_ = false;
  // The owner of the innermost frame is the caller, whatever CS says. When a module calls the
  // kernel and the kernel calls the manager's strategy routine, the kernel's frame was given the
  // module as owner, so the second call is traced as going from module to manager.
  const Party caller = open_.empty() ? PartyOfCode(callerCs) : open_.back().owner;
  const bool outerInterrupt = !open_.empty() && open_.back().inInterrupt;
  const Landing to = Land(m, target);
  // Pushed before the tests below, since calls that are not traced return as well and must find
  // their own frame to pop.
  open_.push_back(Open{to.party.kind == Party::Kind::None ? caller : to.party,
                       outerInterrupt || interrupt, {}, {}, {}, {}});
  Open& frame = open_.back();
  if (interrupt) {
    Landing handler = to;
    if (handler.party.kind == Party::Kind::None) handler.party = caller;
    // An interrupt that arrives in code of no party (the bench's own, between the calls of
    // its steps) interrupted the MAC's own doing: the MAC armed it, or its device raised it.
    Trace(m, frame, args, caller.kind == Party::Kind::None ? handler.party : caller, handler, false, true);
    // Interrupts skip the tests below, so one is traced even when the handler belongs to the party
    // it interrupted.
    return;
  }
  if (to.party.kind == Party::Kind::None || caller.kind == Party::Kind::None) return;
  if (to.party == caller) return;
  Trace(m, frame, args, caller, to, false, false);
}

void CallTrace::HandedOver(Machine& m, FarPtr target, FarPtr args) {
  if (open_.empty()) return;
  Open& frame = open_.back();
  const Landing to = Land(m, target);
  if (to.party.kind == Party::Kind::None || to.party == frame.owner) {
    return;
  }
  const Party from = frame.owner;
  // The owner changes even if the hand-over itself is not traced, so that later calls on this
  // frame are charged to the code now running.
  frame.owner = to.party;
  if (from.kind == Party::Kind::None) return;
  Trace(m, frame, args, from, to, true, false);
}

// The interrupt is delivered through the platform's interrupt manager, whose code is no
// party: the interrupted code is the one CS holds now.
void CallTrace::Interrupting(Machine& m) {
  // Holds until the next Entered, which takes that call for the handler's entry and clears the
  // flag.
  interruptNext_ = true;
  interruptedCs_ = m.cpu().cs;
}

void CallTrace::Returned(Machine& m, uint16_t result) {
  // A return without an open frame, such as that of a call begun before the trace was set, is
  // ignored.
  if (open_.empty()) return;
  Open frame = std::move(open_.back());
  open_.pop_back();
  std::optional<uint16_t> status = result;
  if (frame.block) {
    status = PeekField(m, platform::Rec<interface::ManagerRequest>{*frame.block},
                       interface::ManagerRequest::status);
  }
  // One return ends the call and its hand-overs together, so all of them get the same result. An
  // interrupt entry returns no value and keeps an empty result. Statuses are read here because the
  // callee writes them while it runs.
  for (const std::size_t i : frame.traced) {
    TracedCall& c = calls_[i];
    if (c.interrupt) continue;
    c.result = status;
    if (frame.packet)
      c.packetStatus = PeekField(m, platform::Rec<platform::RequestHeader>{*frame.packet},
                                 platform::RequestHeader::status);
  }
  for (const auto& [i, byte] : frame.indicates) calls_[i].indicateLeft = Peek8(m, byte);
}

void CallTrace::Unwound(Machine&) {
  if (open_.empty()) return;
  // Closes just the innermost frame. The results stay empty, and an interrupt entry is not marked
  // as unwound.
  for (const std::size_t i : open_.back().traced) calls_[i].unwound = !calls_[i].interrupt;
  open_.pop_back();
}

}  // namespace quillor::bench
