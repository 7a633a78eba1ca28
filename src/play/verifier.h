// The module contract watched while a scenario plays, as lockdep and KASAN watch a kernel's
// drivers: what every network module on the bench does and is done to (scripted modules and
// modules with code of their own alike) is held against the rules a module keeps towards
// the manager, the vectors and the modules beside it. Each broken rule is a warning that
// names the rule, the call where it was broken (its step, its number in the step, caller,
// callee and entry) and the earlier call it conflicts with; docs/module-kit.md gives the
// rules and their reasons.
//
// Most rules are read off the call trace after the play (bench/trace.h), so they see every
// call whoever made it. What the trace does not keep, the indicate byte as a callee found
// it and a module's accesses to memory lent it by a call that has returned, a watch sees
// while the machine runs: a call observer in front of the trace and the machine's observer
// of data accesses (LentWatch).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "machine/machine.h"
#include "inspect/kind_set.h"
#include "play/trace.h"

namespace quillor::bench {

struct Played;

// The rules, in the order of the table that ContractRules() gives.
enum class ContractRule : uint8_t {
  IndicationOn,        // an IndicationOn with no indication-off request of the module outstanding
  IndicationsLeftOff,  // a module ends the run with indications it turned off still off (note)
  IndicatingWhileOff,  // a MAC indicates while the module above it has its indications off
  IndicationComplete,  // an IndicationComplete with no indication since the last one
  Confirmation,        // a confirmation of no request the MAC queued, or one confirmed twice
  ProtocolId,          // a request or transmit whose protocolId is not the caller's module ID
  UnboundCall,         // a call to a lower table not bound to, or an upper one that never bound
  BindTwice,           // a second Bind answered Success for the same two modules
  IndicateByte,        // an entry leaves its indicate byte neither 0xFF nor 0
  IndicateLate,        // a module writes an indicate byte after the call that lent it returned
  UseAfterReturn,      // a module uses memory lent it by a call that has returned
  TaskTime,            // a request to the manager or a Bind made while handling an interrupt
};
constexpr std::size_t kContractRuleCount = 12;

enum class Severity : uint8_t { Warning, Note };

struct ContractRuleInfo {
  ContractRule rule;
  std::string_view name;  // stable identifier: "[name]" in the output, --no-warn name
  Severity severity;
  std::string_view description;  // one line, for --help and the docs
};

[[nodiscard]] std::span<const ContractRuleInfo, kContractRuleCount> ContractRules();
[[nodiscard]] const ContractRuleInfo& InfoOf(ContractRule rule);
[[nodiscard]] std::optional<ContractRule> FindContractRule(std::string_view name);

// A set of rules: those watched.
using ContractRuleSet = inspect::KindSet<ContractRule, kContractRuleCount>;

// The rules named in a comma-separated list such as "indication-on,bind-twice"; "all" names
// every rule. An unknown or empty name leaves `error` set to one line naming it and listing
// the known names, as `quillor check --no-warn` does.
using ContractRuleList = inspect::NamedRules<ContractRuleSet>;
[[nodiscard]] ContractRuleList ParseContractRuleList(std::string_view list);

// A call of the trace, as the output names it: steps[step] call number (from 1, in the
// order of the trace within its step).
struct CallPlace {
  std::size_t call = 0;  // index into the trace
  std::size_t step = 0;
  std::size_t number = 0;
};

struct ContractWarning {
  ContractRule rule = ContractRule::IndicationOn;
  CallPlace at;                    // where the rule was broken
  std::string why;                 // a short sentence
  std::optional<CallPlace> earlier;  // the earlier call it conflicts with
  std::string earlierWhat;         // what that call was ("IndicationOff", "the Bind")
  [[nodiscard]] Severity severity() const { return InfoOf(rule).severity; }
};

// What the watch saw while the machine ran.
struct WatchLog {
  // The indicate byte as the callee found it, by traced call.
  std::unordered_map<std::size_t, uint8_t> arrived;
  // An access by a module's code to memory a call lent it, after that call returned.
  struct LateUse {
    uint16_t module = 0;        // the module whose code made the access, a scenario module
    std::size_t lentBy = 0;     // the traced call that lent the memory, returned
    std::size_t seenAt = 0;     // the traced call in which the access was made
    std::string argument;       // the argument that lent it ("indicate", "param2", ...)
    platform::FarPtr lent;      // the memory lent: where it begins and its size
    uint32_t lentSize = 0;
    platform::FarPtr at;        // the access: where, how wide, a read or a write
    uint32_t width = 0;
    bool write = false;
    friend bool operator==(const LateUse&, const LateUse&) = default;
  };
  std::vector<LateUse> late;
};

// What a call to a module lends it for the duration of the call, from the entry's frame
// (interface/frames.h, each far pointer's Lending): the memory each far pointer names, of
// the size its entry says, the buffers of a buffer descriptor where the entry lends them;
// none of the callee's own data segment, which is no loan. Read as a debugger reads, no step.
struct LentMemory {
  std::string_view argument;  // the frame's name of it (interface/frames.h)
  std::optional<uint16_t> buffer;  // a buffer its descriptor names: which one
  platform::FarPtr at;
  uint32_t physical = 0, size = 0;
  // "param2", "bufferDescriptor buffer 0": what the warnings call it.
  [[nodiscard]] std::string Name() const;
};
[[nodiscard]] std::vector<LentMemory> LentBy(const platform::Machine& m, const TracedCall& call);

// Watches the memory lent to the modules: a call observer set in front of the trace, which
// it tells of every event first, and the machine's observer of data accesses. Each call to
// a module (a hand-over through a vector too) lends it what LentBy gives for as long as the
// call is open; once the call returned, every access of the module's own code (the module
// whose code segment CS holds) to that memory is a late use, until a call lends it again, as
// a kernel sanitizer reports a use after return. A read of the module's own part of the
// stack (from SP to the end of the arguments of its innermost open call: its arguments, its
// pushes) is its own whatever lay there before; a write there through a pointer is not. The last kKept loans returned are kept, so that the cost of
// an access is fixed; the indicate byte as each callee found it is kept too. It reads memory
// without steps, as the trace does, so a run takes the same steps watched or not.
class LentWatch : public platform::CallObserver, public platform::AccessObserver {
 public:
  LentWatch(platform::Machine& m, CallTrace& trace);
  ~LentWatch() override;
  LentWatch(const LentWatch&) = delete;
  LentWatch& operator=(const LentWatch&) = delete;

  [[nodiscard]] WatchLog Take() { return std::move(log_); }

  // A loan: to a module, of memory (its physical place, for the accesses), by a traced call.
  struct Loan {
    uint16_t module = 0;
    std::size_t call = 0;
    LentMemory memory;
  };
  // The watch as it stands between two steps (no call open), for a played system kept and
  // put back.
  struct Kept {
    std::vector<Loan> returned;
    WatchLog log;
  };
  [[nodiscard]] Kept Keep() const;
  void Restore(const Kept& kept);

  void Entered(platform::Machine& m, platform::FarPtr target, platform::FarPtr frame) override;
  void HandedOver(platform::Machine& m, platform::FarPtr target, platform::FarPtr frame) override;
  void Interrupting(platform::Machine& m) override;
  void Returned(platform::Machine& m, uint16_t result) override;
  void Unwound(platform::Machine& m) override;
  void Accessed(const platform::Machine& m, platform::FarPtr p, uint32_t physical, uint32_t width,
                platform::AccessKind access) override;

 private:
  static constexpr std::size_t kKept = 64;  // loans returned, the last kept
  // A call in progress: the traced calls on its frame, its callee when that is a module, its
  // argument frame and what it lends.
  struct Frame {
    std::vector<std::size_t> traced;
    std::optional<uint16_t> module;
    bool moduleCode = false;  // the code that runs in it is a module's (traced or not)
    platform::FarPtr args;
    uint16_t argBytes = 0;
    std::vector<Loan> lent;
  };

  [[nodiscard]] std::optional<std::size_t> NewCall(std::size_t before) const;
  void Note(std::size_t call);  // a traced call: its indicate byte as it arrived
  void Lend(Frame& f, std::size_t call);
  void End(Frame& f);  // its loans returned
  [[nodiscard]] std::optional<uint16_t> ModuleRunning() const;
  // The machine tells of accesses only while a module's code may run: in a call to one, or
  // between calls (where a module's code calls out); the manager's and the kernel's own
  // accesses, most of a run's, are not told.
  void Watching();

  platform::Machine& m_;
  CallTrace& trace_;
  platform::CallObserver* previous_;
  platform::AccessObserver* previousAccess_;
  std::vector<Frame> frames_;
  std::vector<Loan> returned_;  // oldest first
  WatchLog log_;
  uint16_t lastCs_ = 0;  // the code selector asked last, and its module
  std::optional<uint16_t> lastModule_;
  bool lastKnown_ = false;
  bool observing_ = false;
};

// The warnings of the rules in `enabled` for a played scenario, in the order of the calls
// they name (the notes of the end last). Uses the watch log kept in the Played.
[[nodiscard]] std::vector<ContractWarning> VerifyContract(const Played& p,
                                                          const ContractRuleSet& enabled);

// "steps[N] call K FROM -> TO ENTRY: warning: WHY; EARLIER at steps[M] call J [rule]", with
// "note" for a note; names unescaped.
[[nodiscard]] std::string FormatContractWarning(const Played& p, const ContractWarning& w);

// Warnings, not notes, among them: what --werror fails and a sweep counts as broken.
[[nodiscard]] std::size_t WarningCount(std::span<const ContractWarning> warnings);

// Where a trap struck: the innermost call a fault unwound, whose callee's code ran (or
// called code of no party) when the machine trapped; none when no traced call was open.
[[nodiscard]] std::optional<CallPlace> TrapPlace(const Played& p);
// "in TALLOW's ReceiveLookahead (steps[6] call 3, called by VECTOR#0)", or empty.
[[nodiscard]] std::string TrapPlaceText(const Played& p);

}  // namespace quillor::bench
