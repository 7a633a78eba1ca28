/*
 * Turns a module's scripted answers from JSON into AnswerRule values and hooks them onto the
 * module's entries. ReadRules checks each rule against the arguments of its entry and leaves the
 * `then` actions to the caller's reader. ScriptAnswers installs hooks that pick the first matching
 * rule or the next status of a list, store it in the module's answers, let OwnAnswer do the
 * entry's work and only then make the rule's actions. The hooks of one module share one array of
 * call counts, which the caller gets as well.
 */
#include "scenario/answers.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>

#include "scenario/values.h"

namespace quillor::bench {

using interface::EntryKind;
using nlohmann::json;
using platform::FarPtr;
using platform::Machine;

std::vector<ArgumentSpec> EntryArguments(EntryKind kind) {
  std::vector<ArgumentSpec> out;
  for (const interface::FrameArg& a : interface::FrameArgs(kind)) out.push_back({a.name, a.offset, a.far});
  return out;
}

// "SSSS:OOOO", four hexadecimal digits each, as the trace writes a far pointer; or null.
FarPtr ReadFarPointer(const json& v, const std::string& place) {
  if (v.is_null()) return FarPtr{};
  auto hex = [](std::string_view t) {
    // isxdigit is undefined for a negative argument, so a char above 0x7F has to pass through
    // unsigned char first.
    return t.size() == 4 && std::all_of(t.begin(), t.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
  };
  if (v.is_string()) {
    const std::string& t = v.get_ref<const std::string&>();
    // The text has the segment first, but FarPtr takes the offset first: "1234:00A0" gives offset
    // 0x00A0 and segment 0x1234. With eight hexadecimal digits assured here, stoul cannot fail and
    // each half fits 16 bits.
    if (t.size() == 9 && t[4] == ':' && hex(std::string_view(t).substr(0, 4)) && hex(std::string_view(t).substr(5)))
      return FarPtr{static_cast<uint16_t>(std::stoul(t.substr(5), nullptr, 16)),
                    static_cast<uint16_t>(std::stoul(t.substr(0, 4), nullptr, 16))};
  }
  throw ScenarioError(place, R"(is a far pointer: must be null or "SSSS:OOOO" as the trace writes it, not )" + Excerpt(v));
}

namespace {

std::string Names(const std::vector<ArgumentSpec>& args) {
  std::string out;
  for (const ArgumentSpec& a : args) out += (out.empty() ? "" : ", ") + std::string(a.name);
  return out;
}

AnswerRule ReadRule(const json& v, const std::string& place, const std::vector<ArgumentSpec>& args,
                    const std::string& entry, const ActionReader& read) {
  if (!v.is_object()) throw ScenarioError(place, "must be a rule, an object of when, status and then, not " + Excerpt(v));
  for (auto it = v.begin(); it != v.end(); ++it)
    if (it.key() != "when" && it.key() != "status" && it.key() != "then")
      throw ScenarioError(Member(place, it.key()), "unknown field (the fields of a rule: when, status, then)");
  AnswerRule rule;
  // Kept for MakeThen, which builds the place of each action from it when the rule is applied
  // during the run.
  rule.place = place;
  // Each field may be left out. Without `when` the condition list stays empty and the rule matches
  // every call, so rules after it in a list are never reached.
  if (v.contains("when")) rule.when = ReadArgConditions(v["when"], Member(place, "when"), args, entry);
  if (v.contains("status")) rule.status = static_cast<uint16_t>(ReadNumber(v["status"], Member(place, "status"), 0xFFFF));
  if (v.contains("then")) {
    const std::string at = Member(place, "then");
    const json& list = v["then"];
    if (!list.is_array()) throw ScenarioError(at, "must be a list of actions the module makes, not " + Excerpt(list));
    for (std::size_t i = 0; i < list.size(); ++i) rule.then.push_back(read(list[i], Indexed(at, i)));
  }
  return rule;
}

// The result points into `rules` and is good only while that vector lives unchanged; the hooks
// hold theirs through a shared pointer.
const AnswerRule* FirstMatching(const std::vector<AnswerRule>& rules, const modules::ModuleCall& call) {
  for (const AnswerRule& r : rules)
    if (Meets(r.when, call)) return &r;
  return nullptr;
}

void MakeThen(const AnswerRule* rule, const ThenAction& act) {
  if (!rule) return;
  for (std::size_t i = 0; i < rule->then.size(); ++i) act(rule->then[i], Indexed(rule->place + ".then", i));
}

}  // namespace

bool IsRules(const json& v) {
  if (v.is_object()) return true;
  // One object makes the whole list count as rules, so a mix such as [0, {"status": 1}] reaches
  // ReadRules and is refused there with the place of the odd element. An empty list does not count
  // as rules.
  return v.is_array() && !v.empty() && std::any_of(v.begin(), v.end(), [](const json& e) { return e.is_object(); });
}

std::vector<ArgCondition> ReadArgConditions(const json& v, const std::string& place,
                                            const std::vector<ArgumentSpec>& args,
                                            const std::string& entry) {
  if (!v.is_object())
    throw ScenarioError(place, "must be an object of " + entry + "'s arguments by name, not " + Excerpt(v));
  std::vector<ArgCondition> out;
  for (auto it = v.begin(); it != v.end(); ++it) {
    const auto known = std::find_if(args.begin(), args.end(), [&](const ArgumentSpec& a) { return it.key() == a.name; });
    if (known == args.end())
      throw ScenarioError(Member(place, it.key()), "no argument of " + entry +
                                                       (args.empty() ? std::string(" (it takes none)")
                                                                     : " (its arguments: " + Names(args) + ")"));
    ArgCondition c;
    c.name = known->name;
    c.offset = known->offset;
    c.far = known->far;
    // The argument's kind decides which member is filled, and Meets looks at the same flag: a far
    // pointer is compared for equality, a word by a match of up to 0xFFFF.
    if (c.far) {
      c.pointer = ReadFarPointer(it.value(), Member(place, it.key()));
    } else {
      c.word = ReadMatch(it.value(), Member(place, it.key()), 0xFFFF);
    }
    out.push_back(std::move(c));
  }
  return out;
}

bool Meets(const std::vector<ArgCondition>& when, const modules::ModuleCall& call) {
  // All conditions must hold; an empty list holds for every call.
  return std::all_of(when.begin(), when.end(), [&](const ArgCondition& c) {
    return c.far ? call.Far(c.offset) == c.pointer : c.word.Holds(call.Word(c.offset));
  });
}

std::vector<AnswerRule> ReadRules(const json& v, const std::string& place, EntryKind entry,
                                  const ActionReader& read) {
  const std::vector<ArgumentSpec> args = EntryArguments(entry);
  const std::string name = interface::EntryName(entry);
  std::vector<AnswerRule> out;
  if (v.is_object()) {
    out.push_back(ReadRule(v, place, args, name, read));
    return out;
  }
  // Any value that is not an object is walked as a list, the other form IsRules accepts.
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (!v[i].is_object())
      throw ScenarioError(Indexed(place, i), "must be a rule like the others of the list (a list holds statuses or rules, not both), not " + Excerpt(v[i]));
    out.push_back(ReadRule(v[i], Indexed(place, i), args, name, read));
  }
  return out;
}

// The hooks refer to `mod` itself, so the module must outlive them. What they need of `sm` is
// copied or shared, so `sm` need not.
std::shared_ptr<AnswerCounts> ScriptAnswers(modules::NetworkModule& mod, const ScenarioModule& sm,
                                            ThenAction act) {
  // The calls of each entry so far, for the answers given one per call.
  auto counter = std::make_shared<AnswerCounts>();
  // Counts the call and gives its status; the last one repeats once the list runs out. Three
  // statuses are used at indexes 0, 1, 2, 2 and so on. The list must not be empty, or size() - 1
  // would wrap; the callers ask for more than one element.
  auto next = [counter](const std::vector<uint16_t>& list, std::size_t at) {
    const std::size_t n = (*counter)[at]++;
    return list[std::min(n, list.size() - 1)];
  };
  const std::shared_ptr<const ModuleRules> rules = sm.rules;
  // SystemRequest gets its hook after the loop, because its answer depends on the opcode as well.
  for (std::size_t e = 1; e < interface::kEntryKinds; ++e) {
    if (rules && !rules->dispatch[e].empty()) {
      mod.OnCall(static_cast<EntryKind>(e), [&mod, rules, e, act](Machine& m, const modules::ModuleCall& call) {
        const AnswerRule* rule = FirstMatching(rules->dispatch[e], call);
        // Written on every call, even when no rule matches, since the slot still holds the answer
        // chosen for the call before.
        mod.answers().dispatch[e] = rule && rule->status ? *rule->status : interface::Code(interface::Status::Success);
        // The status is taken before the `then` actions run. They may come back into this entry
        // and overwrite the stored answer, which must not change what this call returns.
        const uint16_t status = mod.OwnAnswer(m, call);
        MakeThen(rule, act);
        return status;
      });
    } else if (sm.answers[e].size() > 1) {
      mod.OnCall(static_cast<EntryKind>(e), [&mod, list = sm.answers[e], e, next](Machine& m, const modules::ModuleCall& call) {
        mod.answers().dispatch[e] = next(list, e);
        return mod.OwnAnswer(m, call);
      });
    }
  }
  const bool bindRules = rules && !rules->bind.empty();
  const bool initiateRules = rules && !rules->initiateBind.empty();
  // With at most one status for each of the two and no rules, there is nothing to choose per call
  // and no hook is set.
  if (sm.bindAnswers.size() < 2 && sm.initiateBindAnswers.size() < 2 && !bindRules && !initiateRules)
    return counter;
  mod.OnCall(EntryKind::SystemRequest, [&mod, rules, bind = sm.bindAnswers, initiate = sm.initiateBindAnswers,
                                        next, act](Machine& m, const modules::ModuleCall& call) {
    namespace op = interface::system_request;
    // Bind and InitiateBind share this entry and are told apart by the opcode in the recorded
    // frame. Any other opcode leaves the answers as they are and has no rule.
    const uint16_t opcode = call.Word(interface::SystemRequestFrame::opcode.offset);
    const AnswerRule* rule = nullptr;
    if (opcode == op::kBind) {
      if (rules && !rules->bind.empty()) {
        rule = FirstMatching(rules->bind, call);
        mod.answers().bind = rule && rule->status ? *rule->status : interface::Code(interface::Status::Success);
      } else if (bind.size() > 1) {
        // The two extra counters after those of the entries belong to Bind and InitiateBind, so
        // that each moves through its own list.
        mod.answers().bind = next(bind, interface::kEntryKinds);
      }
    } else if (opcode == op::kInitiateBind) {
      if (rules && !rules->initiateBind.empty()) {
        // Without a status (or a rule) the module binds for real.
        rule = FirstMatching(rules->initiateBind, call);
        // The empty value is assigned too; otherwise a status set by an earlier call would stay
        // and keep the module from binding.
        mod.answers().initiateBind = rule ? rule->status : std::nullopt;
      } else if (initiate.size() > 1) {
        mod.answers().initiateBind = next(initiate, interface::kEntryKinds + 1);
      }
    }
    const uint16_t status = mod.OwnAnswer(m, call);
    MakeThen(rule, act);
    return status;
  });
  return counter;
}

}  // namespace quillor::bench
