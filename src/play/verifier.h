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
// it and the writes into an indicate byte after the call that lent it returned, a watch
// sees while the machine runs: a call observer in front of the trace (IndicateWatch).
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
  TaskTime,            // a request to the manager or a Bind made while handling an interrupt
};
constexpr std::size_t kContractRuleCount = 11;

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
  struct LateWrite {
    uint16_t module = 0;        // the writer, a scenario module
    std::size_t lentBy = 0;     // the traced call that lent the byte, long returned
    std::size_t seenAt = 0;     // the traced call at which the write was seen
    platform::FarPtr byte;
    uint8_t was = 0, now = 0;
  };
  std::vector<LateWrite> late;
};

// Watches the indicate bytes a module is lent: a call observer set in front of the trace,
// which it tells of every event first. Each byte lent to a module (the `indicate` of a call
// to it) is kept, after the call returned, with the value it was left; whenever the module
// gets control (a call to it, the return of a call it made, a hand-over to it) the watch
// reads its bytes, and whenever it gives control up it reads them again: a byte changed in
// between was written by the module's own code. It reads memory without steps, as the
// trace does. The last few bytes lent are kept, so its cost per call is fixed.
class IndicateWatch : public platform::CallObserver {
 public:
  IndicateWatch(platform::Machine& m, CallTrace& trace);
  ~IndicateWatch() override;
  IndicateWatch(const IndicateWatch&) = delete;
  IndicateWatch& operator=(const IndicateWatch&) = delete;

  [[nodiscard]] WatchLog Take() { return std::move(log_); }

  // The watch as it stands, for a played system kept and put back.
  struct Kept {
    std::vector<std::pair<std::optional<uint16_t>, std::vector<std::size_t>>> frames;
    std::vector<std::tuple<uint16_t, platform::FarPtr, std::size_t, uint8_t>> lent;
    WatchLog log;
  };
  [[nodiscard]] Kept Keep() const;
  void Restore(const Kept& kept);

  void Entered(platform::Machine& m, platform::FarPtr target, platform::FarPtr frame) override;
  void HandedOver(platform::Machine& m, platform::FarPtr target, platform::FarPtr frame) override;
  void Interrupting(platform::Machine& m) override;
  void Returned(platform::Machine& m, uint16_t result) override;
  void Unwound(platform::Machine& m) override;

 private:
  static constexpr std::size_t kKept = 16;  // bytes kept, the last lent
  struct Lent {
    uint16_t module = 0;
    platform::FarPtr byte;
    std::size_t call = 0;
    uint8_t value = 0;  // as the module last left it
  };
  struct Frame {
    std::optional<uint16_t> running;  // the module whose code runs in it
    std::vector<std::size_t> traced;  // the traced calls made on it
  };

  [[nodiscard]] std::optional<uint16_t> Running() const;
  [[nodiscard]] std::optional<std::size_t> NewCall(std::size_t before) const;
  void Note(std::size_t call);  // a traced call: its indicate byte as it arrived
  void Switch(std::optional<uint16_t> from, std::optional<uint16_t> to, std::size_t at);
  void Check(uint16_t module, std::size_t at);  // the module gives up control
  void Lend(std::size_t call);
  void Release();  // the bytes in stack frames that a return gave up

  platform::Machine& m_;
  CallTrace& trace_;
  platform::CallObserver* previous_;
  std::vector<Frame> frames_;
  std::vector<Lent> lent_;  // oldest first
  WatchLog log_;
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
