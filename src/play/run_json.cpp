/*
 * Turns a played scenario into JSON, with one builder each for a result, a traced call, a system
 * state and a warning's place, which the list and document builders combine. PlayedJson makes the
 * whole document as one tree, while WritePlayedJson takes the same members without the two long
 * lists and adds their elements as it writes, so both go through ResultJson and CallJson. The
 * builders refer to steps, modules and calls by index, so the Scenario passed in must be the one
 * the Played came from.
 */
#include "play/run_json.h"

#include "inspect/json_stream.h"

#include "inspect/json_text.h"
#include "play/verifier.h"

namespace quillor::bench {

using inspect::JsonText;
using nlohmann::json;

namespace {

// A null pointer becomes JSON null rather than the text of a zero address, so a reader can test
// for it without parsing.
json Far(platform::FarPtr p) {
  if (p.IsNull()) return nullptr;
  return FarText(p);
}

// An absent party and one of kind None both come out as null.
json NameOf(const Played& p, const std::optional<Party>& party) {
  if (!party || party->kind == Party::Kind::None) return nullptr;
  return JsonText(p.Name(*party));
}

// The index is checked by at(), so one beyond moduleNames throws std::out_of_range instead of
// naming a wrong module.
json ModuleName(const Played& p, const std::optional<std::size_t>& module) {
  if (!module) return nullptr;
  return JsonText(p.moduleNames.at(*module));
}

}  // namespace

json ResultsJson(const Scenario& s, const Played& p) {
  json out = json::array();
  for (const StepResult& r : p.results) out.push_back(ResultJson(s, p, r));
  return out;
}

json ResultJson(const Scenario& s, const Played& p, const StepResult& r) {
  // Some members come from the scenario's step and not from the result, so r.step must index the
  // scenario that was played; at() throws if it does not.
  const ScenarioStep& st = s.steps.at(r.step);
  json j;
  j["step"] = r.step;
  j["action"] = ActionKey(r.action);
  j["module"] = ModuleName(p, r.module);
  // Both arms are wrapped in json because a conditional expression needs one common type. The key
  // stays, as null, when the step gave no status.
  j["status"] = r.status ? json(*r.status) : json(nullptr);
  j["steps"] = r.steps;
  if (!st.note.empty()) j["note"] = st.note;
  if (r.action == Action::FailNext) {
    j["module"] = nullptr;  // no module acts: the platform's service fails
    j["service"] = platform::ServiceName(st.service);
  }
  if (r.action == Action::Interrupt) {
    // An Interrupt step must hold at least one inner step, as front() has no meaning on an empty
    // list.
    j["call"] = ActionKey(st.inner.front().action);
    j["during"] = st.during;
    j["beforeStep"] = st.beforeStep;
  }
  // From here on a value the step did not give leaves its key out altogether, unlike `status`
  // above, which is then null.
  if (r.moduleId) j["moduleId"] = *r.moduleId;
  if (r.installed) j["installed"] = *r.installed;
  if (r.upperName) j["upperName"] = JsonText(*r.upperName);
  if (r.lowerName) j["lowerName"] = JsonText(*r.lowerName);
  if (r.pointer1Null) j["pointer1Null"] = *r.pointer1Null;
  if (r.word1) j["word1"] = *r.word1;
  // Two absences are told apart here: a GetNextMac with a status but no MAC writes `mac` as null,
  // and one without a status has no `mac` key.
  if (r.action == Action::GetNextMac && r.status) j["mac"] = ModuleName(p, r.mac);
  if (r.macIndicate) j["macIndicate"] = *r.macIndicate;
  if (r.interruptsOnReturn) j["interruptsOnReturn"] = *r.interruptsOnReturn;
  if (r.delivered) j["delivered"] = *r.delivered;
  if (r.skipped) j["skipped"] = JsonText(*r.skipped);
  if (r.error) j["error"] = JsonText(*r.error);
  return j;
}

json TraceJson(const Played& p) {
  json out = json::array();
  for (const TracedCall& c : p.trace) out.push_back(CallJson(p, c));
  return out;
}

json CallJson(const Played& p, const TracedCall& c) {
  json j;
  j["step"] = c.step;
  j["depth"] = c.depth;
  j["from"] = NameOf(p, c.from);
  j["to"] = NameOf(p, c.to);
  j["entry"] = c.entry;
  if (c.opcodeName) j["opcodeName"] = *c.opcodeName;
  json args = json::object();
  // nlohmann::json keeps object keys sorted, so the arguments are found by name and their pushed
  // order is not kept. Two arguments of one name would leave just the later one.
  for (const TracedArg& a : c.args) args[a.name] = a.far ? Far(a.Far()) : json(a.value);
  j["args"] = std::move(args);
  j["result"] = c.result ? json(*c.result) : json(nullptr);
  j["interruptsEnabled"] = c.interruptsEnabled;
  // A flag is written when it is true; a missing key means false. `interruptsEnabled` above is the
  // exception and is written either way.
  if (c.handOver) j["handOver"] = true;
  if (c.inInterrupt) j["inInterrupt"] = true;
  if (c.indicateLeft) j["indicateLeft"] = *c.indicateLeft;
  if (c.packetStatus) j["packetStatus"] = *c.packetStatus;
  if (c.unwound) j["unwound"] = true;
  return j;
}

json StateJson(const Played& p) { return StateJson(p, p.state); }

json StateJson(const Played& p, const SystemState& s) {
  // Vectors name their MAC by registry slot, not by module number, so the slot list is searched
  // for it. The result is empty both for an unknown slot and for a slot that has no module.
  auto moduleOfSlot = [&](uint16_t id) -> std::optional<std::size_t> {
    for (const SlotView& v : s.slots)
      if (v.slot == id) return v.module;
    return std::nullopt;
  };
  json slots = json::array();
  for (const SlotView& v : s.slots) {
    json j;
    j["slot"] = v.slot;
    // The scenario's module name wins over the name read from the module's table, which serves for
    // slots that no known module owns. `tablePresent` still tells whether the table name was
    // there.
    j["name"] = v.module ? json(JsonText(p.moduleNames.at(*v.module)))
                         : v.tableName ? json(JsonText(*v.tableName)) : json(nullptr);
    j["level"] = v.level;
    j["binderCount"] = v.binderCount;
    j["vectorIndex"] = v.vectorIndex;
    j["tablePresent"] = v.tableName.has_value();
    j["characteristics"] = Far(v.characteristics);
    j["bindingList"] = Far(v.bindingList);
    slots.push_back(std::move(j));
  }
  json vectors = json::array();
  for (const VectorView& v : s.vectors) {
    json clients = json::array();
    for (const ClientView& c : v.clients) {
      json cj;
      cj["module"] = ModuleName(p, c.module);
      cj["moduleId"] = c.moduleId;
      cj["packetFilter"] = c.packetFilter;
      cj["indicated"] = c.indicated;
      cj["interruptRequested"] = c.interruptRequested;
      cj["interfaceFlags"] = c.interfaceFlags ? json(*c.interfaceFlags) : json(nullptr);
      clients.push_back(std::move(cj));
    }
    json j;
    j["index"] = v.index;
    j["mac"] = v.macSlot ? ModuleName(p, moduleOfSlot(*v.macSlot)) : json(nullptr);
    j["macBindStatus"] = v.macBindStatus;
    j["indicationOffCount"] = v.indicationOffCount;
    j["clientCount"] = v.clientCount;
    j["clients"] = std::move(clients);
    vectors.push_back(std::move(j));
  }
  json modules = json::array();
  // SystemState::modules and Played::moduleNames run in parallel: entry i of one is named by entry
  // i of the other.
  for (std::size_t i = 0; i < s.modules.size(); ++i) {
    const ModuleState& m = s.modules[i];
    json j;
    j["module"] = JsonText(p.moduleNames.at(i));
    j["loaded"] = m.loaded;
    j["installed"] = m.installed;
    j["moduleId"] = m.moduleId ? json(*m.moduleId) : json(nullptr);
    j["boundTo"] = NameOf(p, m.boundTo);
    j["boundBy"] = NameOf(p, m.boundBy);
    modules.push_back(std::move(j));
  }
  json registry;
  registry["moduleCount"] = s.moduleCount;
  registry["highestLevel"] = s.highestLevel;
  registry["started"] = s.started;
  registry["slots"] = std::move(slots);
  json out;
  out["registry"] = std::move(registry);
  out["vectorCount"] = s.vectorCount;
  out["vectors"] = std::move(vectors);
  out["modules"] = std::move(modules);
  return out;
}

// `at.call` is the index into the trace and `at.number` is what is written as `call`, so a reader
// should not use the written number as an index without checking how it was counted.
json PlaceJson(const Played& p, const CallPlace& at) {
  const TracedCall& c = p.trace.at(at.call);
  json j;
  j["step"] = at.step;
  j["call"] = at.number;
  j["from"] = NameOf(p, c.from);
  j["to"] = NameOf(p, c.to);
  j["entry"] = c.entry;
  j["opcodeName"] = c.opcodeName ? json(*c.opcodeName) : json(nullptr);
  return j;
}

json WarningsJson(const Played& p) {
  json out = json::array();
  for (const ContractWarning& w : p.warnings) {
    json j = PlaceJson(p, w.at);
    j["rule"] = InfoOf(w.rule).name;
    j["severity"] = w.severity() == Severity::Note ? "note" : "warning";
    j["why"] = JsonText(w.why);
    // `earlier` is present in each warning, as null when the warning refers to no earlier call.
    // `what` is added to that place alone, since PlaceJson is shared with the warning's own place
    // and with `trapIn`.
    if (w.earlier) {
      json e = PlaceJson(p, *w.earlier);
      e["what"] = w.earlierWhat;
      j["earlier"] = std::move(e);
    } else {
      j["earlier"] = nullptr;
    }
    j["text"] = JsonText(FormatContractWarning(p, w));
    out.push_back(std::move(j));
  }
  return out;
}

namespace {

// The document without its two long lists, which `lists` says how to make.
json PlayedMembers(const Scenario& s, const Played& p, bool lists) {
  json out;
  out["description"] = s.description;
  out["played"] = p.managerInstalled;
  // With `lists` false both keys hold null and no element is built; WritePlayedJson supplies the
  // elements under the same two names.
  out["results"] = lists ? ResultsJson(s, p) : json(nullptr);
  out["trace"] = lists ? TraceJson(p) : json(nullptr);
  out["state"] = StateJson(p);
  out["console"] = JsonText(p.console);
  out["trap"] = p.trap ? json(*p.trap) : json(nullptr);
  // The trap and its place are separate: `trapIn` is null whenever TrapPlace finds no call,
  // whatever `trap` holds.
  const auto trapAt = TrapPlace(p);
  out["trapIn"] = trapAt ? PlaceJson(p, *trapAt) : json(nullptr);
  out["verified"] = p.verified;
  out["warnings"] = WarningsJson(p);
  return out;
}

}  // namespace

json PlayedJson(const Scenario& s, const Played& p) { return PlayedMembers(s, p, true); }

void WritePlayedJson(std::ostream& out, const Scenario& s, const Played& p, const json& extra, bool states) {
  json doc = PlayedMembers(s, p, false);
  // `extra` must be an object, or null, which adds nothing; key() throws on the iterator of an
  // array with elements. A key already in the document is replaced.
  for (auto it = extra.begin(); it != extra.end(); ++it) doc[it.key()] = it.value();
  const inspect::JsonLists lists{
      {"results",
       [&](inspect::JsonListWriter& list) {
         for (std::size_t i = 0; i < p.results.size(); ++i) {
           json r = ResultJson(s, p, p.results[i]);
           // states[i] belongs to results[i]. The bound check lets a run that kept fewer states,
           // or none, be written with those results lacking `state`.
           if (states && i < p.states.size()) r["state"] = StateJson(p, p.states[i]);
           list.Add(r);
         }
       }},
      {"trace", [&](inspect::JsonListWriter& list) {
         for (const TracedCall& c : p.trace) list.Add(CallJson(p, c));
       }}};
  inspect::WriteJsonDocument(out, doc, lists);
}

}  // namespace quillor::bench
