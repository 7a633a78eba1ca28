/*
 * Turns a played run into a BindOutcome, and a plan with its outcome into the findings shown in
 * the text. A Reader works once through the run: registrations, the answer to BindAndStart, the
 * vectors, and then the binding lists, whose entries are paired with the InitiateBind calls in the
 * trace. The steps share one BindOutcome and read what earlier steps put there, so their order in
 * Run matters. Findings then puts the plan's own faults, cycles and excessive levels ahead of the
 * outcome's failures and gives each a place.
 */
#include "binding/outcome.h"

#include <algorithm>
#include <map>

#include "show/graph.h"
#include "show/escape.h"
#include "interface/records.h"
#include "interface/request.h"
#include "interface/status.h"
#include "machine/hex.h"
#include "registry/registry_state.h"
#include "vector/vector_records.h"

namespace quillor::binding {

namespace {

using bench::Party;
using bench::Played;
using bench::SlotView;
using show::EscapedText;
using interface::Code;
using interface::Status;

// Stands for a vector in a failure's names: the upper name when a MAC refused the vector's Bind,
// the lower name when a module could not bind to the vector.
constexpr std::string_view kVectorName = "VECTOR";

// Escaped, so for sentences alone. The upperName and lowerName of a failure take the raw name,
// because MarkReported compares them with the names the manager wrote.
std::string Name(const BindPlan& plan, std::size_t standIn) { return EscapedText(plan.standIns[standIn].name); }

// The InitiateBind calls of the manager, in the order it made them: to whom, with which
// table, and the answer.
struct InitiateBind {
  std::size_t upper = 0;  // a stand-in
  // Empty when the call has no param2 or its table has no known owner; Record then speaks of "its
  // lower module".
  std::optional<Party> lower;
  uint16_t result = 0;
};

std::vector<InitiateBind> InitiateBinds(const BindPlan& plan, const Played& p) {
  std::vector<InitiateBind> out;
  for (const bench::TracedCall& c : p.trace) {
    if (c.entry != "SystemRequest" || c.opcodeName != std::optional<std::string>("InitiateBind") ||
        c.from.kind != Party::Kind::Manager || c.to.kind != Party::Kind::Module || !c.result ||
        c.to.index >= plan.played.size())
      continue;
    const bench::TracedArg* table = c.Arg("param2");
    out.push_back({plan.played[c.to.index], table ? p.TableOwner(table->Far()) : std::nullopt, *c.result});
  }
  return out;
}

// Lives for one call of OutcomeOf and borrows all it works on: slots_ points into the state of p_,
// so the played run must outlive the Reader and stay unchanged.
class Reader {
 public:
  Reader(const BindPlan& plan, const Played& p, BindOutcome& out) : plan_(plan), p_(p), out_(out) {}

  void Run() {
    for (std::size_t i = 0; i < plan_.standIns.size(); ++i) out_.modules.push_back({i, std::nullopt, std::nullopt});
    if (!p_.managerInstalled) {
      out_.notInitialized = std::string(interface::kDeviceName) + " did not initialize (packet status " +
                            platform::Hex(p_.boot.driver.status, 4) + ")";
      return;
    }
    Registrations();
    // The scenario has one Register step for each played module and then BindAndStart, so the
    // step's index is the number of played modules: with 3 modules, steps 0 to 2 register and step
    // 3 binds.
    const std::size_t bindStep = plan_.played.size();
    if (p_.trap || bindStep >= p_.results.size() || p_.results[bindStep].error) {
      // The status stays 0 because the manager gave none; Findings turns that 0 into the code
      // "not-played".
      Failure f;
      f.kind = FailureKind::NotPlayed;
      f.text = p_.trap ? "the machine trapped: " + *p_.trap
                       : bindStep < p_.results.size() ? "BindAndStart could not be sent: " + EscapedText(*p_.results[bindStep].error)
                                                      : "BindAndStart was not sent";
      out_.failures.push_back(std::move(f));
      return;
    }
    const bench::StepResult& r = p_.results[bindStep];
    out_.played = true;
    out_.status = r.status;
    // The names are kept for a failure that concerns a pair of modules. NoBinding concerns none,
    // and MarkReported matches it without names.
    if (r.status && *r.status != 0 && *r.status != Code(Status::NoBinding)) {
      out_.upperName = r.upperName;
      out_.lowerName = r.lowerName;
    }
    // Slots without a module of the scenario are left out, which is why the later steps can
    // dereference s->module without a check.
    for (const bench::SlotView& s : p_.state.slots)
      if (s.module) slots_.push_back(&s);
    // Must come before VectorsRefused, NoVectorLeft and BindingPass: they look up MACs and clients
    // in out_.vectors.
    Vectors();
    // Failures before this index come from registration, ahead of BindAndStart, and cannot be the
    // one its status reports.
    const std::size_t firstOfRun = out_.failures.size();
    VectorsRefused();
    // Without a vector for some MAC no module was told to bind, so walking the lists would have no
    // calls to pair.
    if (!NoVectorLeft()) BindingPass();
    if (out_.status == Code(Status::NoBinding)) {
      Failure f;
      f.kind = FailureKind::NoBinding;
      f.status = *out_.status;
      f.text = "no module was told to bind: no section of a protocol (with BINDINGS) binds to a module that registered";
      out_.failures.push_back(std::move(f));
    }
    MarkReported(firstOfRun);
  }

 private:
  // A vector counts as the MAC it stands in front of, found in out_.vectors. Parties of other
  // kinds, and a vector whose MAC is unknown, give nothing.
  std::optional<std::size_t> StandInOf(const Party& party) const {
    if (party.kind == Party::Kind::Module && party.index < plan_.played.size()) return plan_.played[party.index];
    if (party.kind == Party::Kind::Vector)
      for (const VectorOutcome& v : out_.vectors)
        if (v.index == party.index) return v.mac;
    return std::nullopt;
  }

  void Registrations() {
    std::size_t registered = 0;
    // k is at once the position in plan_.played, the step that registers the module and its index
    // in the state's modules.
    for (std::size_t k = 0; k < plan_.played.size(); ++k) {
      ModuleOutcome& m = out_.modules[plan_.played[k]];
      if (k < p_.results.size()) m.registerStatus = p_.results[k].status;
      if (k < p_.state.modules.size()) m.moduleId = p_.state.modules[k].moduleId;
      // Both are required, status 0 and a module ID; anything else counts as not registered.
      if (m.registerStatus == std::optional<uint16_t>(0) && m.moduleId) {
        ++registered;
        continue;
      }
      // Keeps the rule that a module ID in the outcome means a registered module.
      m.moduleId.reset();
      Failure f;
      f.kind = FailureKind::NotRegistered;
      // A RegisterModule that was never answered has no status of its own, so GeneralFailure
      // stands in for it.
      f.status = m.registerStatus.value_or(Code(Status::GeneralFailure));
      f.upperName = plan_.standIns[plan_.played[k]].name;
      f.standIn = plan_.played[k];
      // The remark about a full registry is added when the successes counted so far fill its
      // slots; a refusal before that shows its status alone.
      f.text = Name(plan_, plan_.played[k]) + " is not registered: " +
               (m.registerStatus ? "RegisterModule answered " + bench::StatusText(*m.registerStatus) +
                                       (registered >= registry::kSlotCount
                                            ? " (the registry holds " + std::to_string(registry::kSlotCount) + " modules)"
                                            : "")
                                 : k < p_.results.size() && p_.results[k].error ? EscapedText(*p_.results[k].error)
                                                                                 : std::string("its driver was not loaded"));
      out_.failures.push_back(std::move(f));
    }
    // The stand-ins the registry would refuse as it refused the one after its last slot.
    for (std::size_t i = 0; i < plan_.standIns.size(); ++i) {
      if (!plan_.standIns[i].registers || std::find(plan_.played.begin(), plan_.played.end(), i) != plan_.played.end())
        continue;
      Failure f;
      f.kind = FailureKind::NotRegistered;
      f.status = Code(Status::GeneralFailure);
      f.upperName = plan_.standIns[i].name;
      f.standIn = i;
      f.text = Name(plan_, i) + " is not registered: the registry holds " + std::to_string(registry::kSlotCount) +
               " modules, and RegisterModule answers " + bench::StatusText(f.status) + " for every module after them";
      out_.failures.push_back(std::move(f));
    }
  }

  void Vectors() {
    for (const bench::VectorView& v : p_.state.vectors) {
      VectorOutcome o;
      o.index = v.index;
      if (v.macSlot)
        if (const auto k = p_.ModuleOfSlot(*v.macSlot)) o.mac = StandInOf({Party::Kind::Module, static_cast<uint16_t>(*k)});
      o.macBindStatus = v.macBindStatus;
      // The order of the clients is kept, since it is their priority; a client that is no module
      // of the scenario is dropped.
      for (const bench::ClientView& c : v.clients)
        if (c.module) o.clients.push_back(plan_.played[*c.module]);
      out_.vectors.push_back(std::move(o));
    }
  }

  void VectorsRefused() {
    for (const VectorOutcome& v : out_.vectors) {
      if (v.macBindStatus == 0) continue;
      Failure f;
      f.kind = FailureKind::VectorRefused;
      f.status = v.macBindStatus;
      // The vector is the upper side here: it binds to the MAC as a protocol would, and the MAC
      // refused.
      f.upperName = kVectorName;
      f.lowerName = v.mac ? plan_.standIns[*v.mac].name : "";
      f.standIn = v.mac;
      f.text = (v.mac ? Name(plan_, *v.mac) : std::string("a MAC")) + " refused the Bind of VECTOR#" +
               std::to_string(v.index) + " with " + bench::StatusText(v.macBindStatus);
      out_.failures.push_back(std::move(f));
    }
  }

  // A MAC named more than once that got no vector: the sixteen were given out, and the
  // engine ended before it told any module to bind.
  bool NoVectorLeft() {
    for (const SlotView* s : slots_) {
      // A vector is needed by a MAC, at level 1, that more than one binding names; a single binder
      // does without.
      if (s->level != 1 || s->binderCount <= 1) continue;
      const bool hasVector = std::any_of(out_.vectors.begin(), out_.vectors.end(), [&](const VectorOutcome& v) {
        return v.mac == plan_.played[*s->module];
      });
      if (hasVector) continue;
      Failure f;
      f.kind = FailureKind::NoVectorLeft;
      f.status = Code(Status::GeneralFailure);
      // Takes the names BindAndStart wrote, which may belong to an earlier failure, instead of the
      // MAC's own name.
      f.upperName = out_.upperName.value_or("");
      f.lowerName = out_.lowerName.value_or("");
      f.standIn = plan_.played[*s->module];
      f.text = Name(plan_, *f.standIn) + " is named by " + std::to_string(s->binderCount) +
               " bindings and needs a vector, but all " + std::to_string(interface::kVectorCount) +
               " are given out: bind-and-start ends with " + bench::StatusText(f.status) +
               " and tells no module to bind";
      out_.failures.push_back(std::move(f));
      // The first such MAC ends the search, as it ended the engine's run.
      return true;
    }
    return false;
  }

  // The registered module a binding-list name finds: the first slot of that name.
  std::optional<std::size_t> Lookup(std::string_view name) const {
    for (const SlotView* s : slots_)
      if (s->tableName && SameModuleName(*s->tableName, name)) return plan_.played[*s->module];
    return std::nullopt;
  }

  // The engine's binding pass walked as it walks: level by level from 2, each level in slot
  // order, each module's entries in list order; an entry that names a registered module is
  // answered by the next InitiateBind of that module, one that names none is a failure.
  void BindingPass() {
    // byUpper keeps pointers into this vector, so it must not change while the walk goes on.
    const std::vector<InitiateBind> calls = InitiateBinds(plan_, p_);
    std::map<std::size_t, std::vector<const InitiateBind*>> byUpper;
    for (const InitiateBind& c : calls) byUpper[c.upper].push_back(&c);
    std::map<std::size_t, std::size_t> taken;  // calls of each upper paired so far
    // Hands out an upper's calls one by one in trace order, and null once they are used up.
    auto take = [&](std::size_t upper) -> const InitiateBind* {
      std::vector<const InitiateBind*>& mine = byUpper[upper];
      std::size_t& n = taken[upper];
      return n < mine.size() ? mine[n++] : nullptr;
    };
    uint16_t highest = 0;
    for (const SlotView* s : slots_) highest = std::max<uint16_t>(highest, s->level);
    // The counter is wider than a level of at most 255, so it can pass the highest one and end the
    // loop.
    for (uint16_t level = 2; level <= highest; ++level) {
      for (const SlotView* s : slots_) {
        if (s->level != level) continue;
        const std::size_t u = plan_.played[*s->module];
        const StandIn& in = plan_.standIns[u];
        if (!in.bindings) continue;
        for (std::size_t e = 0; e < in.bindings->size(); ++e) {
          const std::string& name = (*in.bindings)[e].name;
          // A missing name takes no call, which keeps the later entries in step: for a list A, B,
          // C with B unregistered and two calls, A gets the first and C the second.
          if (!Lookup(name)) {
            Failure f;
            f.kind = FailureKind::Missing;
            f.status = Code(Status::IncompleteBinding);
            f.upperName = in.name;
            f.lowerName = name;
            f.standIn = u;
            f.entry = e;
            const auto section = plan_.Find(name);
            f.text = Name(plan_, u) + " binds to " + EscapedText(name) + ", which " +
                     (section ? "does not register: " + plan_.standIns[*section].notLoaded
                              : std::string("no section that names a driver gives")) +
                     ": " + bench::StatusText(f.status);
            out_.failures.push_back(std::move(f));
            continue;
          }
          // An entry with no call left is passed over: it yields neither a binding nor a failure.
          if (const InitiateBind* c = take(u)) Record(*c, e);
        }
      }
    }
    // What the walk did not pair: the two-module case's one InitiateBind, told to a module
    // whose list is empty.
    for (const InitiateBind& c : calls)
      if (taken[c.upper] < byUpper[c.upper].size()) Record(*take(c.upper), std::nullopt);
  }

  // Adds a binding whatever the answer was, and a failure as well when the status is not 0.
  void Record(const InitiateBind& c, std::optional<std::size_t> entry) {
    BindingOutcome b;
    b.upper = c.upper;
    b.entry = entry;
    b.status = c.result;
    if (c.lower) {
      b.lower = StandInOf(*c.lower);
      if (c.lower->kind == Party::Kind::Vector) b.vector = c.lower->index;
    }
    out_.bindings.push_back(b);
    if (b.Made()) return;
    Failure f;
    f.kind = FailureKind::Refused;
    f.status = c.result;
    f.upperName = plan_.standIns[c.upper].name;
    f.lowerName = b.vector ? std::string(kVectorName) : b.lower ? plan_.standIns[*b.lower].name : "";
    f.standIn = c.upper;
    f.entry = entry;
    const std::string to = b.vector ? "VECTOR#" + std::to_string(*b.vector) +
                                          (b.lower ? " in front of " + Name(plan_, *b.lower) : std::string())
                                    : b.lower ? Name(plan_, *b.lower) : std::string("its lower module");
    std::string why;
    // The reason is given when the vector holds its full number of clients at the end of the run;
    // otherwise the sentence carries the status alone.
    if (b.vector)
      for (const VectorOutcome& v : out_.vectors)
        if (v.index == *b.vector && v.clients.size() >= vector::kMaxClients) {
          why = ": the vector has its " + std::to_string(vector::kMaxClients) + " clients (";
          for (std::size_t k = 0; k < v.clients.size(); ++k) why += (k ? ", " : "") + Name(plan_, v.clients[k]);
          why += "), the most a vector serves";
        }
    f.text = Name(plan_, c.upper) + " could not bind to " + to + why + ": its InitiateBind answered " +
             bench::StatusText(c.result);
    out_.failures.push_back(std::move(f));
  }

  // The failure the manager reports: the first of the run whose status is the one it gave
  // (a run out of vectors reports the status of that, with the names of any failure before).
  void MarkReported(std::size_t first) {
    // Without a status, or with success, the manager reported no failure and none is marked.
    if (!out_.status || *out_.status == 0) return;
    for (std::size_t i = first; i < out_.failures.size(); ++i) {
      Failure& f = out_.failures[i];
      // NoVectorLeft and NoBinding match by status alone. For the rest both names must agree too,
      // the lower one cut to kNameSize characters, because a failure may hold a longer section
      // name.
      const bool names = f.kind == FailureKind::NoVectorLeft || f.kind == FailureKind::NoBinding ||
                         (out_.upperName && out_.lowerName && SameModuleName(*out_.upperName, f.upperName) &&
                          *out_.lowerName == f.lowerName.substr(0, interface::kNameSize));
      if (f.status == *out_.status && names) {
        f.reported = true;
        // Stops here so that at most one failure is marked, even when several share the status and
        // names.
        return;
      }
    }
  }

  const BindPlan& plan_;
  const Played& p_;
  BindOutcome& out_;
  std::vector<const SlotView*> slots_;  // the slots of the stand-ins, in slot order
};

}  // namespace

BindOutcome OutcomeOf(const BindPlan& plan, const Played& p) {
  BindOutcome out;
  Reader(plan, p, out).Run();
  return out;
}

std::string CycleText(const BindPlan& plan, const Cycle& c) {
  std::string text;
  for (std::size_t s : c.standIns) text += Name(plan, s) + " -> ";
  // The first name is repeated to close the circle; a cycle without members gives an empty text.
  return text + (c.standIns.empty() ? std::string() : Name(plan, c.standIns.front()));
}

// A null outcome means the scenario has not been played: the findings of the plan alone are
// returned.
std::vector<Finding> Findings(const BindPlan& plan, const BindOutcome* outcome) {
  std::vector<Finding> out;
  for (const ConfigFault& f : plan.faults) out.push_back({f.place, "configuration", f.text});
  for (const Cycle& c : plan.cycles) {
    const std::string text = "a cycle of bindings that no levels can order: " + CycleText(plan, c) +
                             "; give one of them its level (--level NAME=N)";
    for (std::size_t k = 0; k < c.standIns.size(); ++k) {
      const StandIn& s = plan.standIns[c.standIns[k]];
      const std::size_t next = c.standIns[(k + 1) % c.standIns.size()];
      for (const BindingName& b : *s.bindings)
        if (b.target == next) {
          out.push_back({b.place, "cycle", text});
          // A list that names the next member twice is marked at the first of the two.
          break;
        }
    }
  }
  for (const TooDeep& t : plan.tooDeep) {
    const StandIn& s = plan.standIns[t.standIn];
    // Points at the BINDINGS keyword, or at the section's header when there is none.
    out.push_back({s.bindingsKeyword.value_or(s.header), "level",
                   EscapedText(s.name) + " would have level 256: the bindings below it pass the 255 levels a module has"});
  }
  if (!outcome) return out;
  const TextPlace start{};
  for (const Failure& f : outcome->failures) {
    const std::string code = f.status != 0 ? bench::StatusName(f.status) : "not-played";
    const StandIn* s = f.standIn ? &plan.standIns[*f.standIn] : nullptr;
    const TextPlace at = s ? (f.entry ? (*s->bindings)[*f.entry].place : s->header)
                           : plan.standIns.empty() ? start : plan.standIns.front().header;
    // A status without a name is shown as its hexadecimal number, so the code is not left empty.
    out.push_back({at, code.empty() ? platform::HexNumber(f.status, 4) : code, f.text, f.reported});
    // A MAC that found no vector: also at each binding that names it.
    if (f.kind == FailureKind::NoVectorLeft)
      for (std::size_t i = 0; i < plan.standIns.size(); ++i)
        if (plan.standIns[i].bindings)
          for (const BindingName& b : *plan.standIns[i].bindings)
            if (b.target == f.standIn) out.push_back({b.place, code, f.text, false});
  }
  return out;
}

}  // namespace quillor::binding
