#include "binding/bind_report.h"

#include "show/graph.h"
#include "show/escape.h"
#include "inspect/json_text.h"

namespace quillor::binding {

using show::EscapedText;
using inspect::JsonText;
using show::QuotedText;
using nlohmann::json;

namespace {

// The index is not checked: s must be below plan.standIns.size().
std::string Name(const BindPlan& plan, std::size_t s) { return EscapedText(plan.standIns[s].name); }

std::string Lower(const BindPlan& plan, const BindingOutcome& b) {
  std::string to = b.lower ? Name(plan, *b.lower) : std::string("?");
  if (b.vector) to += " through VECTOR#" + std::to_string(*b.vector);
  return to;
}

std::string Clients(const BindPlan& plan, const VectorOutcome& v) {
  std::string text;
  for (std::size_t k = 0; k < v.clients.size(); ++k)
    text += (k ? ", " : "") + std::to_string(k + 1) + ". " + Name(plan, v.clients[k]);
  return text.empty() ? "no client" : text;
}

std::string OrderText(const BindPlan& plan) {
  return plan.orderFromConfigSys ? "in the order of the DEVICE= lines of CONFIG.SYS" : "in the order of the sections";
}

// These strings are values in the JSON, so changing one changes what its readers get. The switch
// has no default, which lets a compiler warn when a new enumerator has no case; the empty string
// is for a value that matches none.
const char* LevelFromName(LevelFrom f) {
  switch (f) {
    case LevelFrom::NoBindings: return "no-bindings";
    case LevelFrom::Above: return "above";
    case LevelFrom::Given: return "given";
  }
  return "";
}

const char* KindName(FailureKind k) {
  switch (k) {
    case FailureKind::NotRegistered: return "not-registered";
    case FailureKind::Missing: return "missing";
    case FailureKind::Refused: return "refused";
    case FailureKind::NoVectorLeft: return "no-vector-left";
    case FailureKind::VectorRefused: return "vector-refused";
    case FailureKind::NoBinding: return "no-binding";
    case FailureKind::NotPlayed: return "not-played";
  }
  return "";
}

// Makes the object that BindJson starts its entries from; the other keys are added to it
// afterwards.
json Place(const TextPlace& p) { return {{"line", p.line}, {"column", p.column}}; }

json NameOrNull(const BindPlan& plan, std::optional<std::size_t> s) {
  return s ? json(JsonText(plan.standIns[*s].name)) : json(nullptr);
}

}  // namespace

// The order of the tests matters: a manager that did not initialize is told first, then a missing
// status, and only after that is the status dereferenced. The names are added only when both are
// there.
std::string AnswerText(const BindOutcome& o) {
  if (!o.notInitialized.empty()) return o.notInitialized + "; nothing was bound";
  if (!o.status) return "BindAndStart was not answered";
  std::string text = bench::StatusText(*o.status);
  if (o.upperName && o.lowerName)
    text += ", upperName " + QuotedText(*o.upperName) + ", lowerName " + QuotedText(*o.lowerName);
  return text;
}

void PrintBind(std::ostream& out, const BindPlan& plan, const BindOutcome* o) {
  std::size_t registering = 0;
  for (const StandIn& s : plan.standIns) registering += s.registers;
  out << "modules: " << plan.standIns.size() << (plan.standIns.size() == 1 ? " section names" : " sections name")
      << " a driver; " << registering << " register, " << OrderText(plan) << "\n";
  for (std::size_t i = 0; i < plan.standIns.size(); ++i) {
    const StandIn& s = plan.standIns[i];
    out << "  " << Name(plan, i) << " (" << EscapedText(s.driver) << ", line " << s.header.line << "): ";
    out << LevelText(plan, s);
    // A module without an ID gets no mention here; BindJson gives null for it.
    if (o && o->modules[i].moduleId) out << "; module ID " << *o->modules[i].moduleId;
    if (!s.registers) out << "; not registered: " << s.notLoaded;
    out << "\n";
  }
  for (const std::string& name : plan.unusedLevels)
    out << "  a level was given for " << EscapedText(name) << ", which no section that names a driver is\n";
  for (const Cycle& c : plan.cycles) out << "cycle: " << CycleText(plan, c) << ", which no levels can order\n";
  for (const TooDeep& t : plan.tooDeep)
    out << "too deep: " << Name(plan, t.standIn) << " would have level 256, past the 255 a module has\n";
  // Everything below dereferences o, so this return must stay ahead of it. The levels, cycles and
  // depths above need the plan alone.
  if (!o) {
    out << "nothing was played: the manager is asked only once every module has a level\n";
    return;
  }
  if (!o->bindings.empty()) out << "bindings:\n";
  for (const BindingOutcome& b : o->bindings) {
    out << "  " << Name(plan, b.upper) << " -> " << Lower(plan, b);
    // A refused binding keeps its line, with the status that refused it at the end.
    if (!b.Made()) out << ": refused, " << bench::StatusText(b.status);
    out << "\n";
  }
  if (!o->vectors.empty()) out << "vectors:\n";
  for (const VectorOutcome& v : o->vectors) {
    out << "  VECTOR#" << v.index << " in front of " << (v.mac ? Name(plan, *v.mac) : std::string("?"));
    if (v.macBindStatus != 0) out << " (the MAC refused it: " << bench::StatusText(v.macBindStatus) << ")";
    out << ": " << Clients(plan, v) << "\n";
  }
  if (!o->failures.empty()) out << "failures:\n";
  for (const Failure& f : o->failures)
    out << "  " << f.text << (f.reported ? " (the failure bind-and-start reports)" : "") << "\n";
  out << "bind-and-start: " << AnswerText(*o) << "\n";
}

std::string FindingLine(std::string_view file, const Finding& f) {
  return EscapedText(file) + ":" + std::to_string(f.place.line) + ":" + std::to_string(f.place.column) +
         ": error: " + f.text + " [" + f.code + "]";
}

// The object has the same keys whether or not the plan was played, so a reader need not test for a
// missing one.
json BindJson(const BindPlan& plan, const BindOutcome* o) {
  json standIns = json::array();
  for (std::size_t i = 0; i < plan.standIns.size(); ++i) {
    const StandIn& s = plan.standIns[i];
    // Null and an empty array differ: null when the section has no bindings entry at all, [] when
    // it has one that names nothing.
    json bindings = nullptr;
    if (s.bindings) {
      bindings = json::array();
      for (const BindingName& b : *s.bindings) {
        json one = Place(b.place);
        one["name"] = JsonText(b.name);
        one["module"] = NameOrNull(plan, b.target);
        bindings.push_back(one);
      }
    }
    json one = Place(s.header);
    one.update({{"name", JsonText(s.name)},
                {"section", s.section + 1},
                {"driver", JsonText(s.driver)},
                {"level", s.leveled ? json(s.level) : json(nullptr)},
                {"levelFrom", LevelFromName(s.levelFrom)},
                {"above", NameOrNull(plan, s.above)},
                {"bindings", bindings},
                {"registers", s.registers},
                {"notLoaded", s.registers ? json(nullptr) : json(s.notLoaded)},
                {"moduleId", o && o->modules[i].moduleId ? json(*o->modules[i].moduleId) : json(nullptr)}});
    standIns.push_back(one);
  }
  json faults = json::array();
  for (const ConfigFault& f : plan.faults) {
    json one = Place(f.place);
    one["text"] = f.text;
    faults.push_back(one);
  }
  json cycles = json::array();
  for (const Cycle& c : plan.cycles) {
    json names = json::array();
    for (std::size_t s : c.standIns) names.push_back(JsonText(plan.standIns[s].name));
    cycles.push_back(names);
  }
  json tooDeep = json::array();
  for (const TooDeep& t : plan.tooDeep) tooDeep.push_back(JsonText(plan.standIns[t.standIn].name));
  json unused = json::array();
  for (const std::string& name : plan.unusedLevels) unused.push_back(JsonText(name));

  // The last four lists start out as they stay when nothing was played. In "fails", !o is tested
  // before o->Fails(), so a null outcome counts as a failure and is never dereferenced.
  json out{{"order", plan.orderFromConfigSys ? "CONFIG.SYS" : "sections"},
           {"standIns", standIns},
           {"unusedLevels", unused},
           {"faults", faults},
           {"cycles", cycles},
           {"tooDeep", tooDeep},
           {"bindAndStart", nullptr},
           {"bindings", json::array()},
           {"vectors", json::array()},
           {"failures", json::array()},
           {"fails", !plan.Playable() || !o || o->Fails()}};
  if (!o) return out;
  if (o->status)
    out["bindAndStart"] = {{"status", *o->status},
                           {"statusName", bench::StatusName(*o->status)},
                           {"upperName", o->upperName ? json(JsonText(*o->upperName)) : json(nullptr)},
                           {"lowerName", o->lowerName ? json(JsonText(*o->lowerName)) : json(nullptr)}};
  for (const BindingOutcome& b : o->bindings)
    out["bindings"].push_back({{"upper", JsonText(plan.standIns[b.upper].name)},
                               {"lower", NameOrNull(plan, b.lower)},
                               {"vector", b.vector ? json(*b.vector) : json(nullptr)},
                               {"status", b.status}});
  for (const VectorOutcome& v : o->vectors) {
    json clients = json::array();
    for (std::size_t c : v.clients) clients.push_back(JsonText(plan.standIns[c].name));
    out["vectors"].push_back(
        {{"index", v.index}, {"mac", NameOrNull(plan, v.mac)}, {"macBindStatus", v.macBindStatus}, {"clients", clients}});
  }
  for (const Failure& f : o->failures) {
    const StandIn* s = f.standIn ? &plan.standIns[*f.standIn] : nullptr;
    json one = s ? Place(f.entry ? (*s->bindings)[*f.entry].place : s->header) : json{{"line", nullptr}, {"column", nullptr}};
    one.update({{"kind", KindName(f.kind)},
                {"status", f.status},
                {"statusName", bench::StatusName(f.status)},
                {"upperName", JsonText(f.upperName)},
                {"lowerName", JsonText(f.lowerName)},
                {"module", NameOrNull(plan, f.standIn)},
                {"binding", f.entry ? json(*f.entry) : json(nullptr)},
                {"reported", f.reported},
                {"text", f.text}});
    out["failures"].push_back(one);
  }
  return out;
}

std::string StandInText(const BindPlan& plan, const BindOutcome* o, std::size_t i) {
  const StandIn& s = plan.standIns[i];
  std::string text = Name(plan, i) + " (driver " + EscapedText(s.driver) + "): " + LevelText(plan, s);
  if (!s.registers) return text + "; not registered: " + s.notLoaded + ".";
  if (!o) return text + "; nothing was played.";
  if (o->modules[i].moduleId) text += "; module ID " + std::to_string(*o->modules[i].moduleId);
  text += ".";
  for (const BindingOutcome& b : o->bindings) {
    if (b.upper == i)
      text += " Binds to " + Lower(plan, b) + (b.Made() ? "." : ": refused, " + bench::StatusText(b.status) + ".");
    else if (b.lower == i)
      text += " " + Name(plan, b.upper) + " binds to it" + (b.vector ? " through VECTOR#" + std::to_string(*b.vector) : "") +
              (b.Made() ? "." : ": refused, " + bench::StatusText(b.status) + ".");
  }
  for (const VectorOutcome& v : o->vectors)
    if (v.mac == i) text += " VECTOR#" + std::to_string(v.index) + " stands in front of it: " + Clients(plan, v) + ".";
  // Missing and refused bindings are left out of this text, though PrintBind and BindJson list
  // them; a refusal recorded among the bindings was already told with its status in the loop
  // above.
  for (const Failure& f : o->failures)
    if (f.standIn == i && f.kind != FailureKind::Missing && f.kind != FailureKind::Refused) text += " " + f.text + ".";
  return text;
}

}  // namespace quillor::binding
