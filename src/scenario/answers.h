// What a scripted module of a scenario answers (docs/cli.md, "answers"): a status, a list of
// statuses used one per call, or rules that depend on the call, {"when": {...}, "status": S,
// "then": [...]} or a list of them tried in order. `when` names the call's arguments as the
// trace does; the first rule whose `when` matches answers with its status, and the module
// makes the rule's `then` actions from inside the entry before it returns. A call no rule
// matches is answered as an unscripted entry answers it.
//
// The rules are read with the scenario (ReadRules, the actions by the scenario's own reader
// of steps) and put on the module as hooks of its entries (ScriptAnswers); they take no step
// of the machine: a rule is chosen from the frame the entry recorded.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "interface/entry_kinds.h"
#include "modules/network_module.h"
#include "scenario/scenario.h"

namespace quillor::bench {

// An argument of a module entry as the trace names it: its name, where it lies in the frame
// (from the last-pushed argument) and whether it is a far pointer. In the order pushed.
struct ArgumentSpec {
  std::string_view name;
  uint16_t offset;
  bool far;
};
[[nodiscard]] std::vector<ArgumentSpec> EntryArguments(interface::EntryKind kind);

// Whether an entry's value in `answers` is given as rules: an object, or a list of objects.
[[nodiscard]] bool IsRules(const nlohmann::json& v);

// Reads the arguments a rule's `when` or a fact names, each by its name among `args` (a far
// pointer null or "SSSS:OOOO", any other a match of 16-bit values). Throws ScenarioError.
[[nodiscard]] std::vector<ArgCondition> ReadArgConditions(const nlohmann::json& v, const std::string& place,
                                                          const std::vector<ArgumentSpec>& args,
                                                          const std::string& entry);
// A far pointer as the trace writes it, "SSSS:OOOO", or null. Throws ScenarioError.
[[nodiscard]] platform::FarPtr ReadFarPointer(const nlohmann::json& v, const std::string& place);
// Whether a call's frame (as modules::ModuleCall keeps it) meets every condition.
[[nodiscard]] bool Meets(const std::vector<ArgCondition>& when, const modules::ModuleCall& call);

// The reader of a `then` action at its place, as a step of the acting module.
using ActionReader = std::function<ScenarioStep(const nlohmann::json& v, const std::string& place)>;

// The rules of one entry's value at `place` ("modules[1].answers.Request"): a rule or a list
// of rules, its `when` by the arguments of `entry` (SystemRequest for Bind and InitiateBind).
// Throws ScenarioError.
[[nodiscard]] std::vector<AnswerRule> ReadRules(const nlohmann::json& v, const std::string& place,
                                                interface::EntryKind entry, const ActionReader& read);

// Makes a `then` action from inside an entry, with the place of the action.
using ThenAction = std::function<void(const ScenarioStep& action, const std::string& place)>;

// Puts the module's scripted answers on it: the entries whose answers are lists or rules get
// hooks that choose the answer for each call and then answer as the module does
// (NetworkModule::OwnAnswer); a rule's actions are made through `act` once the entry's own
// work is done. Entries answered by one status need nothing: the module's description holds
// it.
// Returns the count of calls its hooks keep (of each entry, then of Bind and InitiateBind), for
// a player that keeps and puts back the whole played system.
using AnswerCounts = std::array<std::size_t, interface::kEntryKinds + 2>;
std::shared_ptr<AnswerCounts> ScriptAnswers(modules::NetworkModule& mod, const ScenarioModule& sm,
                                            ThenAction act);

}  // namespace quillor::bench
