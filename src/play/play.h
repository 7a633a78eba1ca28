// Plays a scenario: boots the machine as `quillor boot` does, puts the scenario's network
// modules on it (each a driver of its own, src/modules) as their steps register them, plays
// the steps in order with the MAC steps of interrupts arriving where the scenario says, and
// keeps what came of it: each step's result, the trace of the calls between the modules
// (bench/trace.h), and the manager's registry and vectors as they are at the end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "inspect/boot.h"
#include "play/trace.h"
#include "play/verifier.h"
#include "scenario/scenario.h"

namespace quillor::bench {

// What a step came back with; each field where the step has it.
struct StepResult {
  std::size_t step = 0;
  Action action = Action::Register;
  std::size_t module = 0;
  // The 16-bit status the acting module got back, or the request block's status.
  std::optional<uint16_t> status;
  std::optional<uint16_t> moduleId;   // register
  std::optional<bool> installed;      // register: the platform kept the module
  std::optional<std::string> upperName, lowerName;  // bindAndStart with a buffer
  std::optional<bool> pointer1Null;   // getManagerInfo, getNextMac
  std::optional<uint16_t> word1;      // getManagerInfo, getNextMac
  std::optional<std::size_t> mac;     // getNextMac: the module of the slot it gave
  std::optional<uint8_t> macIndicate;  // MAC calls: the MAC's indicate byte afterwards
  // An indication of a MAC to a vector: the vector's indication-off count as the call was
  // made, which decides whether the vector clears the MAC's indicate byte. Read host-side
  // for the judges; not part of the output.
  std::optional<uint16_t> vectorOffCount;
  std::optional<bool> interruptsOnReturn;  // protocol calls
  std::optional<bool> delivered;      // interrupt: it arrived
  // An interrupt that arrived when it could not be played (PlayOptions::skipUnplayable): why.
  std::optional<std::string> skipped;
  uint64_t steps = 0;                 // the indivisible steps the step took
  std::optional<std::string> error;   // what kept the step from being played

  // A register step whose module loaded and sent no RegisterModule: its own code ended its
  // initialization before it registered.
  [[nodiscard]] bool NotRegistered() const {
    return action == Action::Register && installed && !status && !error;
  }
};

struct SlotView {
  uint16_t slot = 0;
  std::optional<std::size_t> module;  // the scenario's module that took the slot
  std::optional<std::string> tableName;  // the moduleName in its table; none: the table is gone
  uint8_t level = 0, binderCount = 0, vectorIndex = 0;
  platform::FarPtr characteristics, bindingList;
};

struct ClientView {
  uint16_t moduleId = 0;
  std::optional<std::size_t> module;
  uint16_t packetFilter = 0;
  uint8_t indicated = 0, interruptRequested = 0;
  std::optional<uint32_t> interfaceFlags;  // read at the end through its LowerDispatch
};

struct VectorView {
  uint16_t index = 0;
  std::optional<uint16_t> macSlot;  // the MAC it stands in front of, by the module ID it took
  uint16_t macBindStatus = 0, indicationOffCount = 0, clientCount = 0;
  std::vector<ClientView> clients;  // in table order, entry 0 first
};

// Each scenario module as it stands at the end.
struct ModuleState {
  bool loaded = false;     // its register step ran
  bool installed = false;  // the platform kept it
  std::optional<uint16_t> moduleId;
  // The parties whose tables lie in its lowerTable (the one it bound to last) and upperTable
  // (the one that bound to it last).
  std::optional<Party> boundTo, boundBy;
};

struct SystemState {
  uint16_t moduleCount = 0, highestLevel = 0;
  bool started = false;  // BindAndStart has run
  std::vector<SlotView> slots;
  uint32_t vectorCount = 0;
  std::vector<VectorView> vectors;
  std::vector<ModuleState> modules;  // by the scenario's order
};

struct Played {
  inspect::BootReport boot;
  bool managerInstalled = false;
  std::vector<StepResult> results;  // one per step of the scenario that was reached
  std::vector<TracedCall> trace;
  SystemState state;
  // With PlayOptions::states: the state as the boot left it, before the first step, and the
  // state after each step played (states[i] after step i; a step after a trap has none).
  SystemState stateBefore;
  std::vector<SystemState> states;
  std::string console;
  std::optional<std::string> trap;  // a protection fault or unbalanced call that ended the play
  // Why the play ended before its last step without a trap: a step that went beyond the bound
  // on its steps (PlayOptions::maxSteps), or code not ours that failed (modules/foreign_code.h).
  // The step's result has the same as its error; the steps after it are not played.
  std::optional<std::string> stopped;
  // The scenario's module keys, and last "PROGRAM" for Scenario::Program().
  std::vector<std::string> moduleNames;
  // The state after each step whose facts (bench/facts.h) ask for it.
  std::map<std::size_t, SystemState> stateAfter;
  // The characteristics tables as the modules had them when they registered, and the vector
  // records' tables: what a pointer in a call's arguments may be.
  std::vector<std::optional<platform::FarPtr>> moduleTables;
  std::vector<platform::FarPtr> vectorTables;
  // The module contract as the verifier saw it (bench/verifier.h): what its watch saw while
  // the machine ran, and the warnings and notes of the rules it watched. Empty when it was
  // off (`verified` false).
  bool verified = false;
  // The calls of PlayOptions::interrupt: the call, then its nested call, where given.
  std::vector<StepResult> arrived;
  WatchLog watch;
  std::vector<ContractWarning> warnings;

  // "QUILLOR$", "VECTOR#n" or the module's key; empty for no party.
  [[nodiscard]] std::string Name(const Party& p) const;
  // The party whose characteristics table p is.
  [[nodiscard]] std::optional<Party> TableOwner(platform::FarPtr p) const;
  // The scenario's module that took registry slot (module ID) `id`.
  [[nodiscard]] std::optional<std::size_t> ModuleOfSlot(uint16_t id) const;
  // Every step was played and none failed.
  [[nodiscard]] bool Clean() const;
};

// A MAC's upward call and the indivisible step of a handling before which it arrives.
struct ArrivingCall {
  ScenarioStep call;  // a MAC step: its action, its module (the MAC) and its arguments
  uint64_t k = 1;     // from 1
  // The scenario's interrupt step the call stands for, where it is one: a MAC whose code has
  // interrupt handling of its own (NetworkModule::OnInterrupt) handles it so, and `call` is
  // played only for a MAC without.
  std::optional<std::size_t> step;
};

// How an interrupt of PlayOptions::interrupt comes: as an interrupt inside its step, or as
// a step of its own played just before it or just after it (the two serial orders).
enum class Timing : uint8_t { During, Before, After };

// An upward call of a MAC's arriving as an interrupt during a step of the scenario, any MAC
// step beside the scenario's own interrupt steps.
struct InterruptAt {
  ArrivingCall arriving;   // before step k of the step `during`
  std::size_t during = 0;  // the step it arrives in; the scenario's interrupt there does not
  Timing timing = Timing::During;
  // Another upward call of the same MAC arriving before step k of this one's handling: the
  // MAC enables interrupts in its handler before it calls up, as a MAC that takes the next
  // frame while it indicates one does.
  std::optional<ArrivingCall> nested;
  // How the nested call comes: inside the first one's handling, or as a call of its own
  // made just before or just after it in the same handler.
  Timing nestedTiming = Timing::During;
};

// The bound on the steps of one scenario step unless one is given: far beyond any step of a
// real stack (the bind-and-start of 16 MACs with 4 protocols each takes 76825), some seconds of
// the machine.
inline constexpr uint64_t kDefaultMaxSteps = 1'000'000'000;

struct PlayOptions {
  // An interrupt step's beforeStep, taken in place of the scenario's (by the interrupt
  // step's index); 0: the interrupt does not arrive at all.
  std::map<std::size_t, uint64_t> beforeStep;
  // An interrupt of the caller's; its results are in Played::arrived.
  std::optional<InterruptAt> interrupt;
  // An interrupt whose call cannot be made when it arrives (nothing is bound to the MAC yet,
  // or its indications are off and the call is an indication) is not played: its result
  // says why (StepResult::skipped). Off, the call is made whatever the MAC's state.
  bool skipUnplayable = false;
  // The rules of the module contract the verifier watches; none: the verifier is off, and
  // the run is played without its watch.
  std::optional<ContractRuleSet> verify = ContractRuleSet::All();
  // Behaviour of the modules' own beyond what the scenario scripts, given with the kit's
  // hooks (OnCall, OnInterrupt) as a module of code of its own has it: called once, with
  // the scenario's modules in its order, before anything is booted or played.
  std::function<void(std::span<const std::unique_ptr<modules::NetworkModule>>)> behave;
  // Keep the state before the first step and after every step (Played::states).
  bool states = false;
  // The kinds that make the scenario's modules of a kind (CheckKinds has checked them);
  // none: the scenario has no module of a kind.
  const modules::ModuleKinds* kinds = nullptr;
  // The most indivisible steps one step of the scenario may take (an interrupt's handling in
  // it included): a module's code that goes on without end is stopped there, and the play
  // with it (Played::stopped).
  uint64_t maxSteps = kDefaultMaxSteps;
};

// Plays the scenario on a machine started with the setup. The steps run only when the
// manager initialized. A module of a kind that `options.kinds` does not give, or whose
// factory refuses it, is a std::invalid_argument before anything is played.
[[nodiscard]] Played Play(const Scenario& scenario, const inspect::BootSetup& setup,
                          const PlayOptions& options = {});

// The vectors of the manager whose data segment is `managerDs`, as they stand: every
// record given out, its clients in table order, read as a debugger reads memory (no step
// taken). `moduleOfSlot` names the module that took a registry slot, for the clients'
// `module`; none leaves it unset.
using ModuleOfSlot = std::function<std::optional<std::size_t>(uint16_t slot)>;
[[nodiscard]] std::vector<VectorView> ReadVectors(const platform::Machine& m, uint16_t managerDs,
                                                  const ModuleOfSlot& moduleOfSlot = {});
// The registry and the vectors of that manager as they stand, read the same way: the state
// of a played scenario but for its modules (SystemState::modules is left empty).
[[nodiscard]] SystemState ReadManagerState(const platform::Machine& m, uint16_t managerDs,
                                           const ModuleOfSlot& moduleOfSlot = {});

}  // namespace quillor::bench
