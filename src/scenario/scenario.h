// A scenario for `quillor run`: the network modules to put on the machine beside the manager
// and the steps they take, read from a JSON document and checked whole before anything runs
// (docs/cli.md gives the format). A document that is not a valid scenario is refused with
// the place that is wrong, such as `steps[3].request: unknown module "X"`.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "kernel/services.h"
#include "scenario/actions.h"
#include "modules/module_library.h"
#include "modules/network_module.h"
#include "scenario/values.h"

namespace quillor::bench {

struct ModuleRules;  // below: a module's answers that depend on the call
struct StepFacts;    // bench/facts.h: what a step's `expect` holds

// What is wrong with a scenario, and where: `place` is a path into the document
// ("steps[3].request", "modules[1].answers.Bind"), empty for the document as a whole; `line`
// the line of the text (from 1) of the step or module the place lies in, or of the fault
// itself where the text's shape is wrong (nested too deep, a member given twice); 0 for
// none.
struct ScenarioError : std::runtime_error {
  ScenarioError(std::string place, std::string message, std::size_t line = 0);
  std::string place;
  std::string message;
  std::size_t line = 0;
};

// The most modules a scenario may have: each is a device of its own, NET0001$ to NET9999$.
constexpr std::size_t kMaxScenarioModules = 9999;

struct ScenarioModule {
  std::string name;   // the bytes of its moduleName: up to 15, or 16 given as nameHex
  std::string label;  // how steps and the output name it; empty: by its name
  uint8_t level = 1;  // upperLevel; 1 is a MAC
  std::optional<std::vector<std::string>> bindings;  // none: no binding list
  uint32_t interfaceFlags = 1;
  bool lowerDispatch = true;
  uint16_t serviceFlags = interface::ServiceCharacteristics::kOffersOpenAdapter;
  uint16_t macStatus = 0;
  // The status each entry answers, one per call, the last repeating; empty: unscripted.
  // Indexed by entry; the SystemRequest element is unused (Bind and InitiateBind below).
  std::array<std::vector<uint16_t>, interface::kEntryKinds> answers{};
  std::vector<uint16_t> bindAnswers;
  std::vector<uint16_t> initiateBindAnswers;  // empty: binds for real
  std::array<bool, interface::kEntryKinds> leaveIndicateZero{};
  bool failInit = false;
  // Its answers given as rules (bench/answers.h); none where every answer is a number or a
  // list of numbers.
  std::shared_ptr<const ModuleRules> rules;
  // A module of a kind (modules/module_library.h): made by the kind's factory, which is given
  // `config`; empty: a scripted module.
  std::string kind;
  nlohmann::json config = nlohmann::json::object();
  std::size_t line = 0;  // where its element begins in the scenario's text, from 1

  [[nodiscard]] const std::string& Key() const { return label.empty() ? name : label; }
  [[nodiscard]] bool IsMac() const { return level == 1; }
};

struct ScenarioStep {
  Action action = Action::Register;
  // The acting module (of an interrupt: its MAC step's); for a request the program sends,
  // Scenario::Program().
  std::size_t module = 0;
  bool byProgram = false;  // a manager request whose action names no module (null)
  platform::Service service = platform::Service::kCount;  // failNext
  std::string note;
  // Arguments, each for the actions that take it (docs/cli.md).
  uint16_t opcode = 0;
  uint16_t param1 = 0;
  uint16_t handle = 0;
  uint16_t status = 0;
  std::optional<uint16_t> protocolId;  // default: the acting module's ID (request, transmitChain)
  std::optional<std::size_t> protocol;  // confirmations: the module whose ID is passed
  std::optional<uint16_t> macId;        // MAC calls; default: the MAC's own ID
  uint16_t frameSize = 60;
  uint16_t bytesAvailable = 32;
  uint16_t frameOffset = 0;
  // transferData: the bytes of the protocol's buffer (the rest of a frame of the default
  // size beyond the default lookahead).
  uint16_t length = 28;
  uint16_t after = 0;           // getNextMac
  bool failingModules = true;   // bindAndStart
  // An interrupt: its MAC step, the step it arrives in and before which of its steps.
  std::vector<ScenarioStep> inner;  // one element
  std::size_t during = 0;
  uint64_t beforeStep = 0;
  std::shared_ptr<const StepFacts> expect;  // the facts checked after it; none: no `expect`
  std::size_t line = 0;  // where its element begins in the scenario's text, from 1
};

// One argument of a call as a rule's `when` or a fact names it (bench/trace.h gives the
// names): a word must match `word`, a far pointer be `pointer` (null or "SSSS:OOOO").
struct ArgCondition {
  std::string name;
  uint16_t offset = 0;  // in the frame, from the last-pushed argument
  bool far = false;
  Match word;
  platform::FarPtr pointer;
};

// A rule of an entry's answers: when the call's arguments match `when` (every condition;
// none: every call), the entry answers `status` and the module makes the actions of `then`,
// in order, from inside the entry before it returns. Without a status the entry answers as
// an unscripted one (Success; an InitiateBind binds for real).
struct AnswerRule {
  std::vector<ArgCondition> when;
  std::optional<uint16_t> status;
  std::vector<ScenarioStep> then;
  std::string place;  // "modules[1].answers.Request[0]"
};

// A module's rules, by entry as its `answers` name them; the first rule that matches answers.
struct ModuleRules {
  std::array<std::vector<AnswerRule>, interface::kEntryKinds> dispatch;  // by entry kind
  std::vector<AnswerRule> bind, initiateBind;  // the SystemRequest opcodes
};

// The most actions made from inside entries that may be open at once: an action of a `then`
// made while this many are under way (its entry was reached, directly or through a vector,
// from the action of another `then`) is refused, so that a chain of rules that call each
// other ends.
constexpr std::size_t kMaxThenDepth = 8;

// The name of the program that sends the manager requests whose action names no module.
constexpr std::string_view kProgramName = "PROGRAM";

struct Scenario {
  std::string description;
  std::optional<std::string> root;      // the boot's root, as written
  std::optional<std::string> loadLine;
  // The module libraries that give its kinds, as written: a relative one is named from the
  // scenario file's directory.
  std::vector<std::string> moduleLibraries;
  std::vector<ScenarioModule> modules;
  std::vector<ScenarioStep> steps;

  // The number that stands for the program in a step's `module` (one past the modules).
  [[nodiscard]] std::size_t Program() const { return modules.size(); }
  // Whether a step of the scenario is sent by the program.
  [[nodiscard]] bool UsesProgram() const;

  // The module a step names by its key (its label, or its name), as ParseScenario took it.
  [[nodiscard]] std::optional<std::size_t> FindModule(std::string_view key) const;
  // The interrupt step that arrives during step `step`, if there is one.
  [[nodiscard]] std::optional<std::size_t> InterruptDuring(std::size_t step) const;

  // Builds what FindModule and InterruptDuring look in, once, so that each answers at once
  // however many modules and steps there are. ParseScenario calls it; a program that
  // changes `modules` or `steps` afterwards calls it again.
  void Index();

 private:
  std::map<std::string, std::size_t, std::less<>> byKey_;
  std::unordered_map<std::size_t, std::size_t> interruptDuring_;  // the step -> its interrupt
};

// Reads and checks a scenario; throws ScenarioError. Everything that can be known from the
// scenario alone is checked here, before anything is booted: its text (nested no deeper
// than kMaxJsonDepth, no member given twice), every field, and what the module kit and the
// player need of it (the sizes of a module's segments, its binding list, the load line).
// Each module and step keeps the line of the text it was read from (bench/json_lines.h).
[[nodiscard]] Scenario ParseScenario(std::string_view text);

// Checks the steps of a scenario built in C++ as ParseScenario checks those it reads: each
// step names modules of the scenario, none before its register step or after a `failInit`
// module registered, each interrupt arrives in a later step that has no other; throws
// ScenarioError. Indexes the scenario first (Scenario::Index).
void CheckSteps(Scenario& s);

// Each module of a kind has a kind that `kinds` gives, and a config its factory takes (the
// factory is called once for each); throws ScenarioError with the module's place and line,
// as `modules[1].kind: no module library gives kind "PLOVER"`.
void CheckKinds(const Scenario& s, const modules::ModuleKinds& kinds);

// The size of the buffer the bench lends from each module in its steps and actions (its
// largest lookahead, chain frame, transmit frame or TransferData buffer), by the scenario's
// order of the modules, in one pass over the steps: a MAC's frames, at least of the
// defaults, which the calls of an exploration take; a protocol's buffers, none when none of
// its steps lends one (modules::BenchArea).
[[nodiscard]] std::vector<std::optional<uint16_t>> BenchBufferBytes(const Scenario& s);

// The names a scenario gives the entries in `answers` and `leaveIndicateZero`.
[[nodiscard]] std::optional<interface::EntryKind> EntryNamed(std::string_view name);

}  // namespace quillor::bench
