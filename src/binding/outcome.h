// What the manager made of a configuration's stand-ins (binding/stand_ins.h) once they were
// played on the machine: each module with its level and module ID, each binding made and
// through which vector, the vectors with their clients in priority order, and every
// failure with the manager's status and the two names it reports, each at the BINDINGS
// value that causes it. Read from the played run alone (its trace and the state at the
// end), as a debugger reads it: the answer is the manager's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "play/play.h"
#include "binding/stand_ins.h"

namespace quillor::binding {

struct ModuleOutcome {
  std::size_t standIn = 0;
  std::optional<uint16_t> moduleId;  // none: it did not register
  std::optional<uint16_t> registerStatus;  // the status of its RegisterModule, when it was sent
};

// A binding the engine asked for: the upper module told to bind, to the lower module or to
// the vector in front of it, and what came of it.
struct BindingOutcome {
  std::size_t upper = 0;                // a stand-in
  std::optional<std::size_t> entry;     // the upper's binding-list entry it serves
  std::optional<std::size_t> lower;     // the stand-in bound to, or the vector's MAC
  std::optional<uint16_t> vector;       // the vector it was handed, if it was one
  uint16_t status = 0;                  // what its InitiateBind answered
  [[nodiscard]] bool Made() const { return status == 0; }
};

struct VectorOutcome {
  uint16_t index = 0;
  std::optional<std::size_t> mac;    // the stand-in it stands in front of
  uint16_t macBindStatus = 0;
  std::vector<std::size_t> clients;  // stand-ins, in priority order (entry 0 first)
};

enum class FailureKind : uint8_t {
  NotRegistered,     // RegisterModule refused it (the registry is full), or it was never sent
  Missing,           // a binding-list entry that names no registered module
  Refused,           // an InitiateBind answered with a failure (a vector with four clients)
  NoVectorLeft,      // a MAC named more than once when the sixteen vectors are given out
  VectorRefused,     // a MAC refused its vector's Bind
  NoBinding,         // no module was asked to bind
  NotPlayed,         // a step of the run could not be played, or the machine trapped
};

struct Failure {
  FailureKind kind = FailureKind::Missing;
  uint16_t status = 0;
  std::string upperName, lowerName;  // as the manager would report them for this failure
  std::optional<std::size_t> standIn;  // the module whose binding list or registration it is
  std::optional<std::size_t> entry;    // the entry of that list that causes it
  // The manager's own report: the first failure, whose status and names BindAndStart gave.
  bool reported = false;
  std::string text;  // what happened, in a sentence
};

struct BindOutcome {
  bool played = false;  // the manager initialized and BindAndStart was sent
  std::optional<uint16_t> status;  // BindAndStart's status
  std::optional<std::string> upperName, lowerName;  // the names it wrote, when it failed
  std::vector<ModuleOutcome> modules;  // by the plan's stand-ins
  std::vector<BindingOutcome> bindings;  // in the order the engine asked for them
  std::vector<VectorOutcome> vectors;
  std::vector<Failure> failures;  // in the order the manager met them
  std::string notInitialized;  // why the manager did not start, when it did not

  // The bind fails: a failure, or BindAndStart not Success.
  [[nodiscard]] bool Fails() const { return !failures.empty() || status != std::optional<uint16_t>(0); }
};

// The outcome of the plan's scenario as played.
[[nodiscard]] BindOutcome OutcomeOf(const BindPlan& plan, const bench::Played& p);

// What a user is shown at a place of the text: a fault of the configuration, a cycle (at
// each binding of it), a level past 255, and each failure of the outcome (at the BINDINGS
// value that causes it, or at the section's header); in that order. `code` names the kind:
// "configuration", "cycle", "level", or the status's name ("IncompleteBinding", ...).
struct Finding {
  TextPlace place;
  std::string code;
  std::string text;
  bool reported = false;  // the failure the manager reports
};
[[nodiscard]] std::vector<Finding> Findings(const BindPlan& plan, const BindOutcome* outcome);

// The cycle as its bindings read: "TALLOW -> OSPREY -> TALLOW".
[[nodiscard]] std::string CycleText(const BindPlan& plan, const Cycle& c);

}  // namespace quillor::binding
