/*
 * Turns the JSON text of a scenario into a checked Scenario, refusing at the first fault with an
 * error that carries the place and, where one can be found, the line. The text's shape is passed
 * over first, then the modules are read, then their answer rules, then the steps, because rules
 * and steps name modules and are resolved to indices as they are read. Checks over the whole
 * scenario come last: the order of registrations and interrupts, and the size of each data
 * segment. The Scenario keeps lookup tables that Index rebuilds from its modules and steps, so
 * they hold only what stood there at the last call.
 */
#include "scenario/scenario.h"

#include "modules/foreign_code.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "inspect/boot.h"
#include "inspect/json_text.h"
#include "scenario/answers.h"
#include "scenario/facts.h"
#include "scenario/json_lines.h"
#include "scenario/values.h"

namespace quillor::bench {

using inspect::JsonText;
using inspect::kMaxLoadLine;
using interface::EntryKind;
using nlohmann::json;

// The base class is built before any member, so the text is joined from `where` and `what` while
// both are still whole; only afterwards are they moved into the members.
ScenarioError::ScenarioError(std::string where, std::string what, std::size_t at)
    : std::runtime_error(where.empty() ? what : where + ": " + what),
      place(std::move(where)),
      message(std::move(what)),
      line(at) {}

namespace {

// Adds the quotes and escapes nothing, so bytes that came from a module's name go through
// QuotedName instead.
std::string Quoted(std::string_view s) { return "\"" + std::string(s) + "\""; }
// A module's name or label, as the scenario wrote it.
std::string QuotedName(std::string_view bytes) { return Quoted(JsonText(bytes)); }

std::string Shown(const json& v) { return Excerpt(v); }


// A JSON object whose members are looked up by the fields a place may hold.
void OnlyKnown(const json& obj, const std::string& place, const std::vector<std::string>& known) {
  // The library keeps an object's members sorted by key, so of several unknown fields the first in
  // that order is reported, which need not be the first in the text.
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (std::find(known.begin(), known.end(), it.key()) == known.end())
      throw ScenarioError(Member(place, it.key()),
                          "unknown field (the fields here: " + Join(known) + ")");
  }
}

// Hands back the same value it was given, not a copy: the reference is good only as long as the
// document lives.
const json& Object(const json& v, const std::string& place) {
  if (!v.is_object()) throw ScenarioError(place, "must be an object, not " + Shown(v));
  return v;
}

// A JSON integer, or a string of C form (bench/values.h).
uint64_t Number(const json& v, const std::string& place, uint64_t max) { return ReadNumber(v, place, max); }
// The limit of 0xFFFF given to Number is what keeps the cast from dropping bits.
uint16_t Word(const json& v, const std::string& place) {
  return static_cast<uint16_t>(Number(v, place, 0xFFFF));
}
// Takes only the JSON values true and false: 0, 1 and "true" are refused, not converted.
bool Boolean(const json& v, const std::string& place) {
  if (!v.is_boolean()) throw ScenarioError(place, "must be true or false, not " + Shown(v));
  return v.get<bool>();
}
std::string Text(const json& v, const std::string& place) {
  if (!v.is_string()) throw ScenarioError(place, "must be a string, not " + Shown(v));
  return v.get<std::string>();
}

// A string of the document as the machine's bytes (bench/values.h).
std::string Bytes(const json& v, const std::string& place) { return ReadBytes(v, place); }

// Each pair of digits, in either case, becomes one byte: "4E45..." starts with 0x4E, 0x45. The
// result is 16 bytes long whatever they are, zero bytes included, so it must be handled by its
// length and not as a C string. The cast to unsigned char is needed because isxdigit is undefined
// for a negative char.
std::string HexName(const json& v, const std::string& place) {
  const std::string hex = Text(v, place);
  if (hex.size() != 32 || !std::all_of(hex.begin(), hex.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }))
    throw ScenarioError(place, "must be 32 hexadecimal digits (the 16 bytes of the name field)");
  std::string out;
  for (std::size_t i = 0; i < 32; i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// Brings both forms to one list: 5 becomes {5}, and [0, 5] becomes {0, 5}. The result is never
// empty, as an empty list is refused. Answers written as rules don't come here; ReadModule leaves
// those for ReadModuleRules.
std::vector<uint16_t> Answers(const json& v, const std::string& place) {
  if (v.is_array()) {
    if (v.empty()) throw ScenarioError(place, "must hold at least one status");
    std::vector<uint16_t> out;
    for (std::size_t i = 0; i < v.size(); ++i) out.push_back(Word(v[i], Indexed(place, i)));
    return out;
  }
  // Only a lone value is tested here, to give a message that lists every form an answer may take.
  // The elements of a list are judged by Word, each under its own index.
  if (!v.is_number_integer() && !v.is_string())
    throw ScenarioError(place, "must be a status, a list of statuses, a rule or a list of rules, not " + Shown(v));
  return {Word(v, place)};
}

// "Bind" and "InitiateBind" are handled by name where answers are stored. Every other name here
// must be one EntryNamed finds, because ReadModule and ReadModuleRules dereference its result
// without a test; a name added here without a matching entry would break both.
const std::vector<std::string> kAnswerNames = {
    "Bind",         "InitiateBind",    "Request",          "TransmitChain", "TransferData",
    "ReceiveRelease", "IndicationOn",  "IndicationOff",    "RequestConfirm", "TransmitConfirm",
    "ReceiveLookahead", "ReceiveChain", "Status",          "IndicationComplete"};
// The entries with an indicate byte, as their rows say.
const std::vector<std::string> kIndicateNames = [] {
  // The names come from the interface's own table, so an entry that gains an indicate byte is
  // accepted without a change here. ReadModule looks each of them up again with EntryNamed, which
  // doesn't search kind 0.
  std::vector<std::string> names;
  for (uint16_t k = 0; k < interface::kEntryKinds; ++k)
    if (const auto e = static_cast<EntryKind>(k); interface::IndicateOffset(e))
      names.emplace_back(interface::EntryName(e));
  return names;
}();

// The fields are read in an order that later ones depend on: kind before config, label before
// nameHex, level before the MAC's service fields. The module comes back without its rules and
// without its line, which ReadModuleRules and ParseScenario add once all modules are read.
ScenarioModule ReadModule(const json& v, const std::string& place) {
  const json& o = Object(v, place);
  OnlyKnown(o, place,
            {"name", "nameHex", "label", "level", "bindings", "interfaceFlags", "lowerDispatch",
             "serviceFlags", "macStatus", "answers", "leaveIndicateZero", "failInit", "kind",
             "config"});
  ScenarioModule m;
  if (o.contains("kind")) {
    m.kind = Text(o["kind"], Member(place, "kind"));
    if (m.kind.empty()) throw ScenarioError(Member(place, "kind"), "must not be empty");
  }
  // Only the outer shape is checked here. The content stays JSON, since its meaning belongs to the
  // module's kind; CheckKinds hands it to the kind's factory, which may refuse it.
  if (o.contains("config")) {
    if (m.kind.empty())
      throw ScenarioError(Member(place, "config"), "is for a module of a kind (give kind with it)");
    m.config = Object(o["config"], Member(place, "config"));
  }
  if (o.contains("name") && o.contains("nameHex"))
    throw ScenarioError(Member(place, "nameHex"), "give name or nameHex, not both");
  if (o.contains("label")) {
    m.label = Bytes(o["label"], Member(place, "label"));
    if (m.label.empty()) throw ScenarioError(Member(place, "label"), "must not be empty");
  }
  // The length is counted after the conversion to the machine's bytes, so the limit is 15 bytes
  // and not 15 characters of the JSON text. A name that needs all 16 has to be given as nameHex,
  // and then a label must stand with it for steps and messages to use.
  if (o.contains("name")) {
    m.name = Bytes(o["name"], Member(place, "name"));
    if (m.name.empty()) throw ScenarioError(Member(place, "name"), "must not be empty");
    if (m.name.size() > 15)
      throw ScenarioError(Member(place, "name"),
                          "has " + std::to_string(m.name.size()) +
                              " characters; a name has at most 15 (nameHex gives all 16 bytes)");
  } else if (o.contains("nameHex")) {
    m.name = HexName(o["nameHex"], Member(place, "nameHex"));
    if (m.label.empty())
      throw ScenarioError(Member(place, "label"), "is required with nameHex");
  } else {
    throw ScenarioError(Member(place, "name"), "is missing");
  }
  if (!o.contains("level")) throw ScenarioError(Member(place, "level"), "is missing");
  m.level = static_cast<uint8_t>(Number(o["level"], Member(place, "level"), 0xFF));
  if (o.contains("bindings")) {
    const std::string at = Member(place, "bindings");
    const json& list = o["bindings"];
    if (!list.is_array()) throw ScenarioError(at, "must be a list of module names, not " + Shown(list));
    // The count is tested before any name is converted, so an overlong list is refused as a whole
    // and not at one of its elements.
    if (list.size() > modules::kMaxBindingNames)
      throw ScenarioError(at, "has " + std::to_string(list.size()) + " names; a binding list holds at most " +
                                  std::to_string(modules::kMaxBindingNames) +
                                  " (it ends the module's data segment, of at most 65535 bytes)");
    // Makes the list present even when it has no names: "bindings": [] gives an empty list, while
    // leaving the field out gives none at all. Code that reads the module can tell the two apart.
    m.bindings.emplace();
    for (std::size_t i = 0; i < list.size(); ++i) {
      std::string name = Bytes(list[i], Indexed(at, i));
      if (name.empty() || name.size() > interface::kNameSize)
        throw ScenarioError(Indexed(at, i), "must have 1 to 16 characters");
      m.bindings->push_back(std::move(name));
    }
  }
  if (o.contains("interfaceFlags"))
    m.interfaceFlags = static_cast<uint32_t>(Number(o["interfaceFlags"], Member(place, "interfaceFlags"), 0xFFFFFFFF));
  if (o.contains("lowerDispatch")) m.lowerDispatch = Boolean(o["lowerDispatch"], Member(place, "lowerDispatch"));
  for (const char* key : {"serviceFlags", "macStatus"}) {
    if (!o.contains(key)) continue;
    // Whether the module is a MAC follows from its level, so this test is only right after the
    // level has been read above.
    if (!m.IsMac())
      throw ScenarioError(Member(place, key), "only a MAC (level 1) has service tables that a vector reads");
    (std::string_view(key) == "serviceFlags" ? m.serviceFlags : m.macStatus) = Word(o[key], Member(place, key));
  }
  if (o.contains("answers")) {
    const std::string at = Member(place, "answers");
    const json& a = Object(o["answers"], at);
    OnlyKnown(a, at, kAnswerNames);
    for (auto it = a.begin(); it != a.end(); ++it) {
      // An action inside a rule may name a module that stands later in the list and can't be found
      // yet, so the rule is skipped for now. The name of the entry has already been checked by
      // OnlyKnown.
      if (IsRules(it.value())) continue;  // read once every module is known (ReadModuleRules)
      std::vector<uint16_t> values = Answers(it.value(), Member(at, it.key()));
      if (it.key() == "Bind") {
        m.bindAnswers = std::move(values);
      } else if (it.key() == "InitiateBind") {
        m.initiateBindAnswers = std::move(values);
      } else {
        // The dereference relies on OnlyKnown having let through only names of kAnswerNames, and
        // on the two bind names having been taken by the branches before it.
        m.answers[static_cast<std::size_t>(*EntryNamed(it.key()))] = std::move(values);
      }
    }
  }
  if (o.contains("leaveIndicateZero")) {
    const std::string at = Member(place, "leaveIndicateZero");
    const json& list = o["leaveIndicateZero"];
    if (!list.is_array()) throw ScenarioError(at, "must be a list of entry names, not " + Shown(list));
    for (std::size_t i = 0; i < list.size(); ++i) {
      const std::string name = Text(list[i], Indexed(at, i));
      if (std::find(kIndicateNames.begin(), kIndicateNames.end(), name) == kIndicateNames.end())
        throw ScenarioError(Indexed(at, i), "unknown entry " + Quoted(name) + " (the entries with an indicate byte: " + Join(kIndicateNames) + ")");
      // An entry listed twice sets the same flag again and is no error.
      m.leaveIndicateZero[static_cast<std::size_t>(*EntryNamed(name))] = true;
    }
  }
  if (o.contains("failInit")) m.failInit = Boolean(o["failInit"], Member(place, "failInit"));
  return m;
}

// Where a step's object stands: a step of the list, the MAC step an interrupt holds, or an
// action a module makes from inside one of its entries (a rule's `then`).
enum class StepMode : uint8_t { Step, Interrupt, Then };

// Reads one step or action and turns the names in it into module indices at once. It keeps a
// reference to the scenario still being filled, so all modules must be in place and Index must
// have run before the first Read. Whether a step makes sense among the others is left to
// CheckOrder.
class StepReader {
 public:
  explicit StepReader(const Scenario& s) : s_(s) {}

  // `self`: for an action of a `then`, the module that makes it.
  ScenarioStep Read(const json& v, const std::string& place, StepMode mode,
                    std::size_t self = 0) {
    const json& o = Object(v, place);
    const bool inInterrupt = mode == StepMode::Interrupt;
    // "status" is an action (a MAC's status indication) and a field of the confirmations:
    // beside another action it is that action's field.
    std::vector<Action> named;
    // Collects every action key the object holds, in the order of the table, so that two actions
    // in one step are noticed and the step isn't quietly taken for the first.
    for (const ActionRow& row : action_rows::kRows)
      if (o.contains(row.key)) named.push_back(row.action);
    // Must come before the test for two actions. A confirmation with a status names two at first,
    // itself and Status, and keeps only itself; an object with "status" alone keeps Status as its
    // action.
    if (named.size() > 1) std::erase(named, Action::Status);
    if (named.size() > 1)
      throw ScenarioError(place, std::string("names two actions, ") + ActionKey(named[0]) +
                                     " and " + ActionKey(named[1]) + "; a step takes one");
    std::optional<Action> action;
    if (!named.empty()) action = named.front();
    // With no action found, any member other than note and expect is most likely a misspelt
    // action, so it is reported by its own name. An object holding just those two, or nothing,
    // gets the plainer message. The list offered depends on where the object stands, so it doesn't
    // suggest what that place would refuse.
    if (!action) {
      std::vector<std::string> keys = ActionKeysOf({ActionMaker::ManagerRequest, ActionMaker::ProtocolCall,
                                                    ActionMaker::MacCall, ActionMaker::Interrupt,
                                                    ActionMaker::Platform});
      if (inInterrupt) keys = MacActions();
      if (mode == StepMode::Then) keys = CallActions();
      for (auto it = o.begin(); it != o.end(); ++it)
        if (it.key() != "note" && it.key() != "expect")
          throw ScenarioError(Member(place, it.key()),
                              "unknown action (the actions: " + Join(keys) + ")");
      throw ScenarioError(place, "names no action (the actions: " + Join(keys) + ")");
    }
    ScenarioStep st;
    st.action = *action;
    const std::string key = ActionKey(*action);
    const std::string at = Member(place, key);
    // The fields allowed are the action's key and those of its table row; note and expect are
    // added for a step of the list only, so inside an interrupt or a `then` they are refused as
    // unknown.
    std::vector<std::string> known = FieldsOf(*action);
    known.insert(known.begin(), key);
    if (mode == StepMode::Step) {
      known.push_back("note");
      known.push_back("expect");
    }
    OnlyKnown(o, place, known);
    // Missing fields are looked for after unknown ones, so a misspelt required field is reported
    // under the name the user wrote. The [] lookups further down rely on this test, because a
    // const JSON object must not be indexed with a key it lacks.
    for (const std::string& r : FieldsOf(*action, true))
      if (!o.contains(r)) throw ScenarioError(Member(place, r), std::string("is missing (") + key + " needs it)");
    if (o.contains("note")) st.note = Text(o["note"], Member(place, "note"));
    if (o.contains("expect")) st.expect = ReadFacts(o["expect"], Member(place, "expect"), *action, s_);

    // The MAC step is read by a second call, which can't go deeper, as an interrupt inside an
    // interrupt is refused on the next line. The outer step takes over the inner one's module.
    // `during` is only read as a number here: the step it points to may not have been read yet, so
    // CheckOrder judges it.
    if (*action == Action::Interrupt) {
      if (inInterrupt) throw ScenarioError(at, "an interrupt holds a MAC step, not another interrupt");
      if (mode == StepMode::Then)
        throw ScenarioError(at, "an interrupt is no action a module makes (the actions here: " + Join(CallActions()) + ")");
      st.inner.push_back(Read(o[key], at, StepMode::Interrupt));
      st.module = st.inner.front().module;
      st.during = static_cast<std::size_t>(Number(o["during"], Member(place, "during"), 0xFFFFFFFF));
      st.beforeStep = Number(o["beforeStep"], Member(place, "beforeStep"), 0xFFFFFFFF);
      if (st.beforeStep == 0) throw ScenarioError(Member(place, "beforeStep"), "counts from 1");
      return st;
    }
    if (inInterrupt && !IsMacCall(*action))
      throw ScenarioError(at, "an interrupt holds a MAC step (" + Join(MacActions()) + "), not " + key);
    if (mode == StepMode::Then && !IsProtocolCall(*action) && !IsMacCall(*action))
      throw ScenarioError(at, key + " is not made from inside an entry (the actions here: " +
                                  Join(CallActions()) + (IsManagerRequest(*action) ? "; the manager serves one request at a time" : "") + ")");
    // The key's value names a platform service and no module, so it has to be taken before the
    // code below reads it as one. CheckOrder passes over such steps for the same reason.
    if (*action == Action::FailNext) {
      const std::string name = Text(o[key], at);
      const auto service = platform::ServiceNamed(name);
      if (!service) {
        std::vector<std::string> names;
        for (std::size_t i = 0; i < platform::kServiceCount; ++i)
          names.emplace_back(platform::ServiceName(static_cast<platform::Service>(i)));
        throw ScenarioError(at, "no service " + Quoted(name) + " (the services: " + Join(names) + ")");
      }
      st.service = *service;
      st.module = s_.Program();
      return st;
    }
    // A null is settled here for manager requests, before the value is read as a module's name.
    // The byProgram flag, not the module index, is what marks the step from now on: CheckOrder and
    // BenchBufferBytes both skip it by that flag.
    if (IsManagerRequest(*action) && o[key].is_null()) {
      // Sent by a program of its own, which is no module.
      st.byProgram = true;
      st.module = s_.Program();
      word("after", o, place, st.after);
      if (o.contains("failingModules")) st.failingModules = Boolean(o["failingModules"], Member(place, "failingModules"));
      return st;
    }

    if (mode == StepMode::Then) {
      // The acting module is the one whose entry makes the action: true, or its own key.
      const json& who = o[key];
      // A name that is unknown is refused by the same comparison as another module's name, since
      // an empty result of FindModule equals no index. A value of false isn't taken as "not this
      // module"; it goes on to Bytes as any other value would.
      if (!(who.is_boolean() && who.get<bool>())) {
        const std::string name = Bytes(who, at);
        if (s_.FindModule(name) != self)
          throw ScenarioError(at, "names " + QuotedName(name) + "; an action from inside an entry is made by the module itself (give true or " +
                                      QuotedName(s_.modules[self].Key()) + ")");
      }
      st.module = self;
    } else {
      // Named as the module's own name or label is kept: the bytes its characters stand for.
      const json& who = o[key];
      // Tested ahead of Bytes so that null, which is valid for other actions, gets a message
      // saying who may use it.
      if (who.is_null() && !IsManagerRequest(*action))
        throw ScenarioError(at, "must name the module that " + std::string(IsMacCall(*action) ? "indicates" : "calls") +
                                    "; only a manager request may be sent by the program (null)");
      const std::string name = Bytes(who, at);
      const auto mod = s_.FindModule(name);
      if (!mod) throw ScenarioError(at, "unknown module " + QuotedName(name));
      st.module = *mod;
    }
    const ScenarioModule& m = s_.modules[st.module];
    const std::string name = m.Key();
    // Calls of a protocol go down and those of a MAC go up, so the acting module's level must fit
    // the action. The test also covers actions in a `then`, where the acting module is the owner
    // of the rule.
    if (IsProtocolCall(*action) && m.IsMac())
      throw ScenarioError(at, "module " + QuotedName(name) + " is a MAC (level 1); " + key +
                                  " is a protocol's call to the module below it");
    if (IsMacCall(*action) && !m.IsMac())
      throw ScenarioError(at, "module " + QuotedName(name) + " is no MAC (level " +
                                  std::to_string(m.level) + "); " + key +
                                  " is a MAC's call to the module above it");

    // These lines run for every action that gets here, whether or not it takes the field. That
    // does no harm: OnlyKnown has refused fields the action doesn't have, and a field that is
    // absent leaves the step's default as it was.
    word("opcode", o, place, st.opcode);
    word("param1", o, place, st.param1);
    word("handle", o, place, st.handle);
    // For the Status action this member is the action's own key and holds the module, so reading
    // it as a number would refuse a correct step.
    if (*action != Action::Status) word("status", o, place, st.status);
    word("frameSize", o, place, st.frameSize);
    word("bytesAvailable", o, place, st.bytesAvailable);
    word("frameOffset", o, place, st.frameOffset);
    word("length", o, place, st.length);
    word("after", o, place, st.after);
    if (o.contains("protocolId")) st.protocolId = Word(o["protocolId"], Member(place, "protocolId"));
    if (o.contains("macId")) st.macId = Word(o["macId"], Member(place, "macId"));
    if (o.contains("failingModules")) st.failingModules = Boolean(o["failingModules"], Member(place, "failingModules"));
    // The name is resolved to a module index, while protocolId is kept as a bare number that need
    // not belong to any module. Both at once would leave open which one the confirmation carries.
    if (o.contains("protocol")) {
      if (o.contains("protocolId"))
        throw ScenarioError(Member(place, "protocolId"), "give protocol or protocolId, not both");
      const std::string pname = Bytes(o["protocol"], Member(place, "protocol"));
      const auto p = s_.FindModule(pname);
      if (!p) throw ScenarioError(Member(place, "protocol"), "unknown module " + QuotedName(pname));
      if (s_.modules[*p].IsMac())
        throw ScenarioError(Member(place, "protocol"),
                            "module " + QuotedName(pname) + " is a MAC (level 1); protocol names the protocol "
                            "whose module ID the confirmation carries (protocolId gives any other value)");
      st.protocol = *p;
    }
    // The action's table row can mark single fields as required but can't say "one of these two",
    // so that rule is kept here.
    if ((*action == Action::RequestConfirm || *action == Action::TransmitConfirm) && !st.protocol &&
        !st.protocolId)
      throw ScenarioError(Member(place, "protocol"), std::string("is missing (") + key +
                                                         " needs protocol or protocolId)");
    return st;
  }

 private:
  // Leaves `into` alone when the field is absent, which is how the defaults of ScenarioStep come
  // through.
  static void word(const char* field, const json& o, const std::string& place, uint16_t& into) {
    if (o.contains(field)) into = Word(o[field], Member(place, field));
  }
  static std::vector<std::string> MacActions() { return ActionKeysOf({ActionMaker::MacCall}); }
  static std::vector<std::string> CallActions() {
    return ActionKeysOf({ActionMaker::ProtocolCall, ActionMaker::MacCall});
  }

  const Scenario& s_;
};

// Which modules have registered, and which are gone, before each step; the steps that name
// a module before it registered or after it was discarded are refused. A module has
// registered before step `at` when its first register step comes before it; a module that
// fails its initialization is gone from that first register step on.
void CheckOrder(const Scenario& s) {
  // The largest index there is, so `first < at` is false for a module that never registers and the
  // tests below need no case of their own for it.
  constexpr std::size_t kNever = static_cast<std::size_t>(-1);
  std::vector<std::size_t> firstRegister(s.modules.size(), kNever);
  for (std::size_t i = 0; i < s.steps.size(); ++i) {
    const ScenarioStep& st = s.steps[i];
    // Keeps the earliest register step only. A request sent by the program stands for no module,
    // so it doesn't count as a registration.
    if (st.action == Action::Register && !st.byProgram && firstRegister[st.module] == kNever) firstRegister[st.module] = i;
  }
  auto place = [&](std::size_t i, bool inner) {
    const ScenarioStep& st = s.steps[i];
    std::string at = Indexed("steps", i) + "." + ActionKey(st.action);
    if (inner) at += std::string(".") + ActionKey(st.inner.front().action);
    return at;
  };
  auto check = [&](std::size_t at, std::size_t module, const std::string& where, bool mayRegister) {
    const std::string key = QuotedName(s.modules[module].Key());
    const std::size_t first = firstRegister[module];
    // Failure is tested first, so a module that is gone isn't described as one still to register.
    // With a first register at step 2, step 1 is refused and step 3 passes; if the module fails
    // its initialization, step 3 is refused too, even when it registers again. Step 2 itself
    // passes in both cases, because 2 < 2 is false and a register step may come before
    // registration.
    if (s.modules[module].failInit && first < at)
      throw ScenarioError(where, "module " + key + " failed its initialization at " +
                                     Indexed("steps", first) + " and is gone");
    if (!mayRegister && !(first < at))
      throw ScenarioError(where, "module " + key + " has not registered before this step");
  };

  std::set<std::size_t> interrupted;
  for (std::size_t i = 0; i < s.steps.size(); ++i) {
    const ScenarioStep& st = s.steps[i];
    if (st.byProgram || st.action == Action::FailNext) continue;  // no module of the scenario acts
    if (st.action != Action::Interrupt) {
      check(i, st.module, place(i, false), st.action == Action::Register);
      if (st.protocol)
        check(i, *st.protocol, Indexed("steps", i) + ".protocol", false);
      continue;
    }
    const std::string during = Indexed("steps", i) + ".during";
    // This must stand before `during` is used as an index below. In a list of 5 steps an interrupt
    // at index 2 may name 3 or 4: its own index and earlier ones are refused, as is 5, which is
    // past the end.
    if (st.during <= i || st.during >= s.steps.size())
      throw ScenarioError(during, "must be the index of a later step (" + std::to_string(i + 1) +
                                      " to " + std::to_string(s.steps.size() - 1) + "), not " +
                                      std::to_string(st.during));
    if (s.steps[st.during].action == Action::Interrupt)
      throw ScenarioError(during, "names another interrupt; an interrupt arrives inside a step that runs");
    if (s.steps[st.during].action == Action::FailNext)
      throw ScenarioError(during, "names a failNext step, which runs no code for an interrupt to arrive in");
    // One step can take one interrupt only. Index keeps a single interrupt for each step, so a
    // second would be dropped there without notice.
    if (!interrupted.insert(st.during).second)
      throw ScenarioError(during, "another interrupt already arrives during " + Indexed("steps", st.during));
    const ScenarioStep& mac = st.inner.front();
    // The MAC acts while the step named by `during` runs, so it is judged by that step's position
    // and not by the interrupt's. With the interrupt at 2 and `during` 5, a MAC that registers at
    // step 4 is accepted; one that first registers at step 5 itself is refused.
    check(st.during, mac.module, place(i, true), false);
    if (mac.protocol) check(st.during, *mac.protocol, Indexed("steps", i) + ".interrupt.protocol", false);
  }
}

// Each module's data segment holds its tables, its binding list and what the bench lends
// from it in its steps (BenchBufferBytes).
void CheckSegments(const Scenario& s) {
  // The list runs parallel to the modules, one element for each, so both are read with the same
  // index.
  const std::vector<std::optional<uint16_t>> buffers = BenchBufferBytes(s);
  for (std::size_t i = 0; i < s.modules.size(); ++i) {
    const ScenarioModule& m = s.modules[i];
    const std::optional<uint16_t> buffer = buffers[i];
    const uint32_t bytes = modules::DataSegmentBytes(m.bindings ? m.bindings->size() : 0, 0, buffer);
    // The sum is held in 32 bits so that a total beyond 65535 shows as such and doesn't wrap to a
    // small number. While a document is being parsed the module's line is still 0, and
    // ParseScenario then fills it in from the place.
    if (bytes > 0xFFFF)
      throw ScenarioError(Indexed("modules", i),
                          "module " + QuotedName(m.Key()) + " lends a buffer of " + std::to_string(buffer.value_or(0)) +
                              " bytes in its steps (its largest frame or buffer), which with its tables and "
                              "binding list takes " + std::to_string(bytes) +
                              " bytes of its data segment; a segment holds 65535",
                          m.line);
  }
}

}  // namespace

// The keys come out in the order of the action table, whatever the order of `makers`, and an empty
// `makers` gives an empty list.
std::vector<std::string> ActionKeysOf(std::initializer_list<ActionMaker> makers) {
  std::vector<std::string> out;
  for (const ActionRow& row : action_rows::kRows)
    if (std::find(makers.begin(), makers.end(), row.maker) != makers.end()) out.emplace_back(row.key);
  return out;
}

// Finds the largest buffer each module must lend, over its steps, the MAC steps held by interrupts
// and the actions of rules. A module that transmits 60 and then 1514 bytes gets 1514. No value
// means that it lends nothing, which is kept apart from a buffer of 0 bytes. The rules must have
// been read before this is called, or their actions are missed.
std::vector<std::optional<uint16_t>> BenchBufferBytes(const Scenario& s) {
  std::vector<std::optional<uint16_t>> most(s.modules.size());
  auto size = [&](std::size_t module, uint16_t bytes) {
    // A module index past the end is passed over, not written.
    if (module < most.size()) most[module] = std::max(most[module].value_or(0), bytes);
  };
  // A MAC's frames: the calls an exploration makes take the defaults.
  const ScenarioStep defaults;
  // Sets a floor for each MAC, even one with no step at all: its buffer is never smaller than the
  // defaults of a step need.
  for (std::size_t m = 0; m < s.modules.size(); ++m)
    if (s.modules[m].IsMac()) size(m, std::max(defaults.frameSize, defaults.bytesAvailable));
  auto take = [&](const ScenarioStep& st) {
    if (st.byProgram) return;
    // Each action lends by a different field. An interrupt falls to the default because it lends
    // nothing itself; the MAC step it holds is taken by the loop below.
    switch (st.action) {
      case Action::ReceiveLookahead: size(st.module, st.bytesAvailable); break;
      case Action::ReceiveChain:
      case Action::TransmitChain: size(st.module, st.frameSize); break;
      case Action::TransferData: size(st.module, st.length); break;
      default: break;
    }
  };
  for (const ScenarioStep& st : s.steps) {
    take(st);
    for (const ScenarioStep& inner : st.inner) take(inner);
  }
  for (const ScenarioModule& m : s.modules) {
    if (!m.rules) continue;
    auto rules = [&](const std::vector<AnswerRule>& list) {
      for (const AnswerRule& rule : list)
        for (const ScenarioStep& action : rule.then) take(action);
    };
    for (const auto& list : m.rules->dispatch) rules(list);
    rules(m.rules->bind);
    rules(m.rules->initiateBind);
  }
  return most;
}

// Splits the row's text at spaces; a '!' at the end marks a required field and is cut off. For
// "protocol status! length" the result is all three names, or just "status" when `required` is
// set. The minimum turns "no space found" into the end of the text, and empty pieces from doubled
// spaces are dropped.
std::vector<std::string> FieldsOf(Action a, bool required) {
  std::vector<std::string> out;
  const std::string_view fields = RowOf(a).fields;
  for (std::size_t at = 0; at < fields.size();) {
    const std::size_t end = std::min(fields.find(' ', at), fields.size());
    std::string_view field = fields.substr(at, end - at);
    const bool needed = field.ends_with('!');
    if (needed) field.remove_suffix(1);
    if (!field.empty() && (needed || !required)) out.emplace_back(field);
    at = end + 1;
  }
  return out;
}

// Checks steps that already hold module indices and not names. The indices are tested before
// CheckOrder and CheckSegments run, as CheckOrder uses them to index the modules without a test of
// its own. The scenario is changed only in its lookup tables, which are rebuilt first.
void CheckSteps(Scenario& s) {
  s.Index();
  auto module = [&](std::size_t i, const std::string& place) {
    if (i >= s.modules.size())
      throw ScenarioError(place, "module " + std::to_string(i) + " is no module of the scenario (it has " +
                                     std::to_string(s.modules.size()) + ")");
  };
  for (std::size_t i = 0; i < s.steps.size(); ++i) {
    const ScenarioStep& st = s.steps[i];
    const std::string place = Indexed("steps", i);
    module(st.module, place);
    if (st.protocol) module(*st.protocol, place + ".protocol");
    if (st.action == Action::Interrupt) {
      // The count is tested first because the rest of the block, and CheckOrder after it, take the
      // front of this list, which must not be empty.
      if (st.inner.size() != 1 || !IsMacCall(st.inner.front().action))
        throw ScenarioError(place + ".interrupt", "an interrupt holds one MAC step");
      module(st.inner.front().module, place + ".interrupt");
      if (st.inner.front().protocol) module(*st.inner.front().protocol, place + ".interrupt.protocol");
    }
  }
  CheckOrder(s);
  CheckSegments(s);
}

// Has each module with a kind made once by its factory, so that a wrong config is refused with its
// place before it is needed. The result is only tested for being there and isn't kept.
// ParseScenario doesn't call this, since it needs the loaded kinds; the caller has to do so after
// parsing.
void CheckKinds(const Scenario& s, const modules::ModuleKinds& kinds) {
  for (std::size_t i = 0; i < s.modules.size(); ++i) {
    const ScenarioModule& m = s.modules[i];
    if (m.kind.empty()) continue;
    const std::string place = Indexed("modules", i);
    const modules::ModuleKinds::Kind* kind = kinds.Find(m.kind);
    if (kind == nullptr)
      throw ScenarioError(Member(place, "kind"),
                          "no module library gives kind " + QuotedName(m.kind) +
                              (kinds.empty() ? std::string(" (no module library is loaded)")
                                             : " (the kinds: " + kinds.Names() + ")"),
                          m.line);
    const std::string who = m.Key() + " (a module of kind " + m.kind +
                            (kind->library.empty() ? std::string() : ", " + kind->library) + ")";
    const auto refused = [&](const std::string& why) {
      return ScenarioError(Member(place, "config"), "kind " + QuotedName(m.kind) + " refused the module: " + why,
                           m.line);
    };
    // Declared outside the try block, so it is still there while the handlers below run, and `who`
    // outlives it.
    const modules::ForeignCall call(who, "its kind's factory");
    try {
      // A factory that returns nothing is turned into an exception here, so it ends in the same
      // handler and the same form of message as one that throws.
      if (!kind->Make(modules::ModuleArguments{m.name, m.level, m.bindings, m.config}))
        throw std::invalid_argument("kind " + m.kind + " made no module");
    } catch (const modules::ConfigError& e) {
      // A config the kind's declaration refuses, by the member it is wrong in.
      throw ScenarioError(e.member.empty() ? Member(place, "config") : Member(Member(place, "config"), e.member),
                          e.what(), m.line);
    } catch (const std::exception& e) {
      throw refused(e.what());
    } catch (...) {
      // The factory belongs to a module library and may throw any type; without this handler such
      // a value would leave as something callers don't expect in place of a ScenarioError.
      throw refused("its factory threw something that is no std::exception");
    }
  }
}

// Matches the spelling exactly, case included, and starts at 1, so kind 0 can't be reached by
// name. Callers that take "Bind" or "InitiateBind" must deal with them before asking here.
std::optional<EntryKind> EntryNamed(std::string_view name) {
  for (std::size_t k = 1; k < interface::kEntryKinds; ++k)
    if (name == interface::EntryName(static_cast<EntryKind>(k))) return static_cast<EntryKind>(k);
  return std::nullopt;
}

// Searches the table built by Index, so a module added since then isn't found.
std::optional<std::size_t> Scenario::FindModule(std::string_view key) const {
  const auto it = byKey_.find(key);
  if (it == byKey_.end()) return std::nullopt;
  return it->second;
}

// Gives the index of the interrupt step that arrives during `step`, not that of the MAC step
// inside it. It also depends on the last call of Index.
std::optional<std::size_t> Scenario::InterruptDuring(std::size_t step) const {
  const auto it = interruptDuring_.find(step);
  if (it == interruptDuring_.end()) return std::nullopt;
  return it->second;
}

// Must be called again after modules or steps change. Of two modules with one key, or two
// interrupts in one step, the first is kept silently; refusing them is the work of ReadScenario
// and CheckOrder.
void Scenario::Index() {
  byKey_.clear();
  for (std::size_t i = 0; i < modules.size(); ++i) byKey_.try_emplace(modules[i].Key(), i);
  interruptDuring_.clear();
  for (std::size_t i = 0; i < steps.size(); ++i)
    if (steps[i].action == Action::Interrupt) interruptDuring_.try_emplace(steps[i].during, i);
}

// True only when a manager request was given null as its module; a failNext step doesn't make it
// so.
bool Scenario::UsesProgram() const {
  return std::any_of(steps.begin(), steps.end(), [](const ScenarioStep& st) { return st.byProgram; });
}

namespace {

// The answers of each module given as rules, read once every module is known: an action of a
// `then` may name another module (a confirmation's protocol).
void ReadModuleRules(const json& modules, Scenario& s, StepReader& reader) {
  // The index is used for the document's list and the scenario's alike, so both must have the same
  // order and length. ReadModule has already made sure that the answers are an object with known
  // names.
  for (std::size_t i = 0; i < modules.size(); ++i) {
    const json& o = modules[i];
    if (!o.contains("answers")) continue;
    const std::string at = Member(Indexed("modules", i), "answers");
    auto rules = std::make_shared<ModuleRules>();
    bool any = false;
    // Passes the module's own index along, so that an action in its `then` can be held to this
    // module and no other.
    const ActionReader read = [&](const json& v, const std::string& place) {
      return reader.Read(v, place, StepMode::Then, i);
    };
    for (auto it = o["answers"].begin(); it != o["answers"].end(); ++it) {
      if (!IsRules(it.value())) continue;
      const std::string place = Member(at, it.key());
      any = true;
      if (it.key() == "Bind") {
        // The two binds have no entry kind of their own here: both are read as a SystemRequest and
        // told apart by the list they are stored in.
        rules->bind = ReadRules(it.value(), place, EntryKind::SystemRequest, read);
      } else if (it.key() == "InitiateBind") {
        rules->initiateBind = ReadRules(it.value(), place, EntryKind::SystemRequest, read);
      } else {
        const EntryKind e = *EntryNamed(it.key());
        rules->dispatch[static_cast<std::size_t>(e)] = ReadRules(it.value(), place, e, read);
      }
    }
    // A module whose answers are all plain statuses keeps a null pointer, which is why
    // BenchBufferBytes tests it before looking at the lists.
    if (any) s.modules[i].rules = std::move(rules);
  }
}

// The program is named "PROGRAM" in the output: no module of a scenario that uses it may be.
void RefuseProgramName(const Scenario& s) {
  // This can only be answered once the steps are read. A module may be called PROGRAM as long as
  // no request comes from the program, since nothing is ambiguous then.
  if (!s.UsesProgram()) return;
  for (std::size_t i = 0; i < s.modules.size(); ++i)
    if (s.modules[i].Key() == kProgramName)
      throw ScenarioError(Indexed("modules", i) + (s.modules[i].label.empty() ? ".name" : ".label"),
                          "\"PROGRAM\" names the program that sends the requests whose module is null; "
                          "give this module a label of its own");
}

// The document's values, read and checked into the scenario.
void ReadScenario(const json& doc, Scenario& s) {
  const json& o = Object(doc, "scenario");
  OnlyKnown(o, "", {"description", "boot", "moduleLibraries", "modules", "steps"});
  if (o.contains("description")) s.description = Text(o["description"], "description");
  if (o.contains("moduleLibraries")) {
    const json& list = o["moduleLibraries"];
    if (!list.is_array())
      throw ScenarioError("moduleLibraries", "must be a list of file names, not " + Shown(list));
    for (std::size_t i = 0; i < list.size(); ++i) {
      std::string file = Text(list[i], Indexed("moduleLibraries", i));
      if (file.empty()) throw ScenarioError(Indexed("moduleLibraries", i), "an empty file name");
      s.moduleLibraries.push_back(std::move(file));
    }
  }
  if (o.contains("boot")) {
    const json& b = Object(o["boot"], "boot");
    OnlyKnown(b, "boot", {"root", "loadLine"});
    if (b.contains("root")) s.root = Text(b["root"], "boot.root");
    if (b.contains("loadLine")) {
      // The limit is compared with the string's size in bytes, so a character outside ASCII counts
      // as more than one.
      s.loadLine = Text(b["loadLine"], "boot.loadLine");
      if (s.loadLine->size() > kMaxLoadLine)
        throw ScenarioError("boot.loadLine", "has " + std::to_string(s.loadLine->size()) +
                                                 " bytes; a segment holds a load line of at most " +
                                                 std::to_string(kMaxLoadLine));
    }
  }
  if (!o.contains("modules")) throw ScenarioError("modules", "is missing");
  const json& modules = o["modules"];
  if (!modules.is_array()) throw ScenarioError("modules", "must be a list of modules");
  // The place given is the first module beyond the limit, an element that exists in the text, so
  // the error can be given its line.
  if (modules.size() > kMaxScenarioModules)
    throw ScenarioError(Indexed("modules", kMaxScenarioModules),
                        "is one module too many: a scenario has at most " +
                            std::to_string(kMaxScenarioModules) +
                            " (each is a device of its own, NET0001$ to NET9999$)");
  // A second table beside the scenario's own is needed because Index would keep the first of two
  // equal keys without a word. It also remembers which module took the key, for the message.
  std::map<std::string, std::size_t, std::less<>> keys;
  for (std::size_t i = 0; i < modules.size(); ++i) {
    ScenarioModule m = ReadModule(modules[i], Indexed("modules", i));
    if (const auto [taken, fresh] = keys.try_emplace(m.Key(), i); !fresh)
      throw ScenarioError(Indexed("modules", i) + (m.label.empty() ? ".name" : ".label"),
                          QuotedName(m.Key()) + " names " + Indexed("modules", taken->second) +
                              " already; give each module a label of its own");
    s.modules.push_back(std::move(m));
  }
  // The rules and steps below look modules up by name, so the table has to be filled at this
  // point. It is built again at the end, when the interrupts are known too.
  s.Index();
  if (!o.contains("steps")) throw ScenarioError("steps", "is missing");
  const json& steps = o["steps"];
  if (!steps.is_array()) throw ScenarioError("steps", "must be a list of steps");
  StepReader reader(s);
  ReadModuleRules(modules, s, reader);
  s.steps.reserve(steps.size());
  for (std::size_t i = 0; i < steps.size(); ++i)
    s.steps.push_back(reader.Read(steps[i], Indexed("steps", i), StepMode::Step));
  // These checks need all steps and rules in place. CheckOrder goes before the last Index, so two
  // interrupts in one step are refused before the table can drop one of them.
  CheckOrder(s);
  CheckSegments(s);
  RefuseProgramName(s);
  s.Index();
}

}  // namespace

Scenario ParseScenario(std::string_view text) {
  // The text's shape first, before any value is built: a document nested without bound
  // would exhaust the stack in the building and in every walk of it.
  ElementLines lines;
  // The faults found in this pass are passed on as ScenarioErrors with place and line intact, so
  // callers have one type of error to catch for a bad text.
  try {
    lines = ListElementLines(text);
  } catch (const JsonShapeError& e) {
    throw ScenarioError(e.place, e.message, e.line);
  }
  json doc;
  try {
    doc = json::parse(text.begin(), text.end());
  } catch (const json::exception& e) {
    throw ScenarioError("", std::string("not a JSON document: ") + e.what());
  }
  Scenario s;
  try {
    ReadScenario(doc, s);
  } catch (ScenarioError& e) {
    // Most checks know only the place, so the line is looked up here: "steps[3].expect" gets the
    // line on which the fourth step begins. A line the error already has is kept, and a place
    // outside the lists, such as "boot.root", stays at 0. The error is caught by reference and
    // thrown on as the same object, so the change goes with it.
    if (e.line == 0) e.line = LineOfPlace(lines, e.place);
    throw;
  }
  // Gives 0, meaning no known line, when the list or the element isn't in the table.
  auto lineOf = [&](const char* list, std::size_t i) -> std::size_t {
    const auto it = lines.find(list);
    return it != lines.end() && i < it->second.size() ? it->second[i] : 0;
  };
  for (std::size_t i = 0; i < s.modules.size(); ++i) s.modules[i].line = lineOf("modules", i);
  for (std::size_t i = 0; i < s.steps.size(); ++i) {
    s.steps[i].line = lineOf("steps", i);
    // The step held by an interrupt isn't an element of the list and has no line in the table, so
    // it takes that of the interrupt around it.
    for (ScenarioStep& inner : s.steps[i].inner) inner.line = s.steps[i].line;
  }
  return s;
}

}  // namespace quillor::bench
