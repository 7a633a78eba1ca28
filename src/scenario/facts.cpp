/*
 * Reads the facts a scenario expects of a step from JSON into StepFacts, checking names, types and
 * ranges on the way; nothing is compared with a run here. ReadFacts sends each key to its reader:
 * plain numbers to ReadMatch, calls to ReadCall, and the state to ReadState, which walks the JSON
 * together with the tree of shapes from StateShape. Names of modules and parties are checked
 * against the scenario, so its modules must be known before its facts are read. A fault throws
 * ScenarioError with the place of the value.
 */
#include "scenario/facts.h"

#include <algorithm>
#include <cstdio>

#include "inspect/json_text.h"
#include "scenario/answers.h"

namespace quillor::bench {

using inspect::JsonText;
using nlohmann::json;
using Kind = StateFact::Kind;

namespace {



// ---- the shape of the state, as StateJson writes it ------------------------------------------

// What a state fact may name: the members of an object, the element of a list, or a value.
struct Shape {
  // Module allows only a module of the scenario, Party also the manager's device name and the
  // vectors; Any is not checked.
  enum class Names : uint8_t { Any, Module, Party };
  Kind kind = Kind::Object;
  bool nullable = false;
  Names names = Names::Any;  // a Text: which names it holds
  // For an Object, keys[i] names the member whose shape is values[i], so the two lists must grow
  // together. A List has no keys and exactly one shape, which serves all its elements.
  std::vector<std::string> keys;
  std::vector<Shape> values;  // Object: the members' shapes; List: the element's
};

Shape Value(Kind k, bool nullable = false, Shape::Names names = Shape::Names::Any) {
  Shape s;
  s.kind = k;
  s.nullable = nullable;
  s.names = names;
  return s;
}
Shape Object(std::vector<std::pair<std::string, Shape>> members) {
  Shape s;
  for (auto& [k, v] : members) {
    s.keys.push_back(k);
    s.values.push_back(std::move(v));
  }
  return s;
}
Shape List(Shape element) {
  Shape s;
  s.kind = Kind::List;
  s.values.push_back(std::move(element));
  return s;
}

// Built on the first call and shared from then on. A field added to or renamed in the state's
// output needs the same change here, or a fact that names it is refused as unknown.
const Shape& StateShape() {
  static const Shape shape = [] {
    // The inner shapes are copied into the ones that hold them, so they have to be built from the
    // inside out: client before vector, slot before registry.
    const Shape n = Value(Kind::Number), b = Value(Kind::Boolean), f = Value(Kind::Far);
    const Shape slot = Object({{"slot", n}, {"name", Value(Kind::Text, true)}, {"level", n},
                               {"binderCount", n}, {"vectorIndex", n}, {"tablePresent", b},
                               {"characteristics", f}, {"bindingList", f}});
    const Shape client = Object({{"module", Value(Kind::Text, true, Shape::Names::Module)},
                                 {"moduleId", n}, {"packetFilter", n}, {"indicated", n},
                                 {"interruptRequested", n}, {"interfaceFlags", Value(Kind::Number, true)}});
    const Shape vector = Object({{"index", n}, {"mac", Value(Kind::Text, true, Shape::Names::Module)},
                                 {"macBindStatus", n}, {"indicationOffCount", n}, {"clientCount", n},
                                 {"clients", List(client)}});
    const Shape module = Object({{"module", Value(Kind::Text, false, Shape::Names::Module)},
                                 {"loaded", b}, {"installed", b}, {"moduleId", Value(Kind::Number, true)},
                                 {"boundTo", Value(Kind::Text, true, Shape::Names::Party)},
                                 {"boundBy", Value(Kind::Text, true, Shape::Names::Party)}});
    return Object({{"registry", Object({{"moduleCount", n}, {"highestLevel", n}, {"started", b}, {"slots", List(slot)}})},
                   {"vectorCount", n},
                   {"vectors", List(vector)},
                   {"modules", List(module)}});
  }();
  return shape;
}

// A party as the output names it: a module by its key, "QUILLOR$", "VECTOR#n" or "PROGRAM".
bool IsParty(const Scenario& s, const std::string& name, bool program) {
  if (s.FindModule(name)) return true;
  // `program` is true for the parties of a call and false for names in the state, where the
  // program is not accepted as something a module is bound to.
  if (name == interface::kDeviceName || (program && name == kProgramName)) return true;
  // The prefix has seven characters, so a length of 8 or 9 leaves one or two digits.
  if (!name.starts_with("VECTOR#") || name.size() < 8 || name.size() > 9) return false;
  const std::string n = name.substr(7);
  // A leading zero is refused so that each vector has one spelling: "VECTOR#7" passes, "VECTOR#07"
  // does not. The digit check also keeps stoul from throwing.
  if (!std::all_of(n.begin(), n.end(), [](char c) { return c >= '0' && c <= '9'; }) || (n.size() == 2 && n[0] == '0')) return false;
  return std::stoul(n) < interface::kVectorCount;
}

std::string PartyList(const Scenario& s) {
  std::string out;
  // At most six modules are listed to keep the message short; a seventh or later one shows only as
  // "...".
  for (std::size_t i = 0; i < s.modules.size() && i < 6; ++i) out += JsonText(s.modules[i].Key()) + ", ";
  if (s.modules.size() > 6) out += "..., ";
  return out + "QUILLOR$, VECTOR#0 to VECTOR#15, PROGRAM";
}

// Recurses along the shape, so the depth is bounded by StateShape and not by the JSON. The result
// repeats the form of the fact, holding just the fields the scenario wrote.
StateFact ReadState(const json& v, const std::string& place, const Shape& shape, const Scenario& s) {
  StateFact f;
  f.kind = shape.kind;
  // A null object or list is let through to the switch, where the type check refuses it with a
  // message that says what belongs there.
  if (v.is_null() && shape.kind != Kind::Object && shape.kind != Kind::List) {
    if (!shape.nullable) throw ScenarioError(place, "is never null in the state");
    // The kind changes from the shape's to Null, which is how an expected null differs from an
    // expected value of the field's own type.
    f.kind = Kind::Null;
    return f;
  }
  switch (shape.kind) {
    case Kind::Object: {
      if (!v.is_object()) throw ScenarioError(place, "must be an object of the state's fields (" + Join(shape.keys) + "), not " + Excerpt(v));
      // Fields left out are no error. {"vectorCount": 2} alone is a valid state fact and gives one
      // key and one value.
      for (auto it = v.begin(); it != v.end(); ++it) {
        const auto at = std::find(shape.keys.begin(), shape.keys.end(), it.key());
        if (at == shape.keys.end())
          throw ScenarioError(Member(place, it.key()), "no field of the state here (the fields: " + Join(shape.keys) + ")");
        f.keys.push_back(it.key());
        // The position found in the shape's keys picks the member's shape, while the fact's own
        // lists follow the order of the JSON.
        f.values.push_back(ReadState(it.value(), Member(place, it.key()),
                                     shape.values[static_cast<std::size_t>(at - shape.keys.begin())], s));
      }
      return f;
    }
    case Kind::List: {
      if (!v.is_array()) throw ScenarioError(place, "must be a list, not " + Excerpt(v));
      for (std::size_t i = 0; i < v.size(); ++i) {
        StateFact e = ReadState(v[i], Indexed(place, i), shape.values.front(), s);
        // An element that names its module, as those of `modules` and `clients` can, carries that
        // name itself as well, so it can be identified without searching its fields. A null module
        // leaves byModule unset.
        for (std::size_t k = 0; k < e.keys.size(); ++k)
          if (e.keys[k] == "module" && e.values[k].kind == Kind::Text) e.byModule = e.values[k].text;
        f.values.push_back(std::move(e));
      }
      return f;
    }
    case Kind::Number:
      // One limit of 32 bits serves all numbers of the state, whatever the width of the field.
      f.number = ReadMatch(v, place, 0xFFFFFFFF);
      return f;
    case Kind::Boolean:
      if (!v.is_boolean()) throw ScenarioError(place, "must be true or false, not " + Excerpt(v));
      f.boolean = v.get<bool>();
      return f;
    case Kind::Far:
      // As a rule's `when` reads a pointer.
      f.far = ReadFarPointer(v, place);
      return f;
    case Kind::Text: {
      // The raw bytes are looked up in the scenario, but the fact keeps the JsonText form;
      // swapping the two would break the lookup of names that need escaping.
      const std::string name = ReadBytes(v, place);
      if (shape.names == Shape::Names::Module && !s.FindModule(name))
        throw ScenarioError(place, "unknown module \"" + JsonText(name) + "\"");
      if (shape.names == Shape::Names::Party && !IsParty(s, name, false))
        throw ScenarioError(place, "names no module or vector \"" + JsonText(name) + "\"");
      f.text = JsonText(name);
      return f;
    }
    // No shape has this kind, as null was dealt with before the switch; the case is here to cover
    // the whole enum.
    case Kind::Null:
      break;
  }
  return f;
}

// The arguments of a ManagerRequest as the trace names them (they are the block's).
const std::vector<ArgumentSpec>& ManagerRequestArguments() {
  // These arguments are found by name only. The offsets are all 0, so conditions read with this
  // list must not go to Meets, which would read every one of them from the same spot in the frame.
  static const std::vector<ArgumentSpec> args = {
      {"opcode", 0, false}, {"pointer1", 0, true}, {"pointer2", 0, true}, {"word1", 0, false}};
  return args;
}

// The names of all entry kinds in the enum's order, then two that are no module entries. ReadCall
// both checks against this list and prints it when a name is unknown.
const std::vector<std::string>& CallEntries() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (std::size_t k = 0; k < interface::kEntryKinds; ++k)
      out.emplace_back(interface::EntryName(static_cast<interface::EntryKind>(k)));
    out.emplace_back("ManagerRequest");
    out.emplace_back("Interrupt");
    return out;
  }();
  return names;
}

CallFact ReadCall(const json& v, const std::string& place, const Scenario& s) {
  if (!v.is_object()) throw ScenarioError(place, "must be a call, an object of to, entry and any of from, args, result; not " + Excerpt(v));
  for (auto it = v.begin(); it != v.end(); ++it)
    if (it.key() != "from" && it.key() != "to" && it.key() != "entry" && it.key() != "args" && it.key() != "result")
      throw ScenarioError(Member(place, it.key()), "unknown field (the fields of a call: from, to, entry, args, result)");
  CallFact c;
  // Reads a field that must be present: `v` is const, and its operator[] may not be used with a
  // missing key. That is why `to` and `entry` are checked first and `from` is tested before it is
  // read.
  auto party = [&](const char* field) {
    const std::string name = ReadBytes(v[field], Member(place, field));
    if (!IsParty(s, name, true))
      throw ScenarioError(Member(place, field), "names no party of the run \"" + JsonText(name) + "\" (the parties: " + PartyList(s) + ")");
    return name;
  };
  for (const char* required : {"to", "entry"})
    if (!v.contains(required)) throw ScenarioError(Member(place, required), "is missing (a call is named by to and entry)");
  c.to = party("to");
  if (v.contains("from")) c.from = party("from");
  if (!v["entry"].is_string()) throw ScenarioError(Member(place, "entry"), "must be an entry's name, not " + Excerpt(v["entry"]));
  c.entry = v["entry"].get<std::string>();
  const auto& entries = CallEntries();
  if (std::find(entries.begin(), entries.end(), c.entry) == entries.end())
    throw ScenarioError(Member(place, "entry"), "unknown entry \"" + c.entry + "\" (the entries: " + Join(entries) + ")");
  if (v.contains("args")) {
    // Stays empty for an Interrupt, so that any argument named there is refused with the remark
    // that it takes none, while an empty object passes.
    std::vector<ArgumentSpec> args;
    if (c.entry == "ManagerRequest") {
      args = ManagerRequestArguments();
    } else if (c.entry != "Interrupt") {
      for (std::size_t k = 0; k < interface::kEntryKinds; ++k)
        if (c.entry == interface::EntryName(static_cast<interface::EntryKind>(k)))
          args = EntryArguments(static_cast<interface::EntryKind>(k));
    }
    c.args = ReadArgConditions(v["args"], Member(place, "args"), args, c.entry);
  }
  // A result is a 16-bit word, like a step's status.
  if (v.contains("result")) c.result = ReadMatch(v["result"], Member(place, "result"), 0xFFFF);
  return c;
}

}  // namespace

std::shared_ptr<const StepFacts> ReadFacts(const json& v, const std::string& place, Action action,
                                           const Scenario& s) {
  if (!v.is_object())
    throw ScenarioError(place, "must be an object of facts (status, macIndicate, steps, calls, state), not " + Excerpt(v));
  auto f = std::make_shared<StepFacts>();
  for (auto it = v.begin(); it != v.end(); ++it) {
    const std::string& key = it.key();
    const std::string at = Member(place, key);
    if (key == "status") {
      // FailNext only arranges for a later platform call to fail, so it returns nothing that could
      // be compared.
      if (action == Action::FailNext) throw ScenarioError(at, "a failNext step has no status");
      f->status = ReadMatch(it.value(), at, 0xFFFF);
    } else if (key == "macIndicate") {
      // An Interrupt step is allowed besides the MAC calls because it stands for a MAC step that
      // arrives inside a later one.
      if (!IsMacCall(action) && action != Action::Interrupt)
        throw ScenarioError(at, std::string("is the indicate byte of a MAC's call; ") + ActionKey(action) + " is none");
      // The indicate value is one byte, hence the limit of 0xFF where the status has 0xFFFF.
      f->macIndicate = ReadMatch(it.value(), at, 0xFF);
    } else if (key == "steps") {
      // The step count is the one fact that takes the full 64 bits.
      f->steps = ReadMatch(it.value(), at, UINT64_MAX);
    } else if (key == "calls") {
      if (!it.value().is_array()) throw ScenarioError(at, "must be a list of calls, not " + Excerpt(it.value()));
      for (std::size_t i = 0; i < it.value().size(); ++i) f->calls.push_back(ReadCall(it.value()[i], Indexed(at, i), s));
    } else if (key == "state") {
      f->state = ReadState(it.value(), at, StateShape(), s);
    } else {
      throw ScenarioError(at, "unknown fact (the facts: status, macIndicate, steps, calls, state)");
    }
  }
  // An empty object is accepted and gives facts with nothing filled in. The caller gets them as
  // const, so they can be shared without being changed.
  return f;
}

}  // namespace quillor::bench
