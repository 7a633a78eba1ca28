/*
 * Checks what a scenario's steps state they expect against a played run, and words each mismatch
 * as the expected value beside what came. CheckFacts hands the steps that carry expectations to
 * one Checker, which compares status, macIndicate and step count first, then the step's calls,
 * then the state kept after the step. Calls are found through an index over the trace built once
 * in the constructor. Checks are counted and failures collected in the FactsChecked that the
 * Checker holds by reference, and FormatFact and FactJson turn a failure into output.
 */
#include "judge/fact_check.h"

#include <cstdio>

#include "inspect/json_text.h"
#include "judge/expect.h"
#include "play/run_json.h"
#include "play/trace.h"

namespace quillor::bench {

using inspect::JsonText;
using nlohmann::json;
using Kind = StateFact::Kind;

namespace {

// `digits` is a minimum width: 0x1F with 4 digits gives 0x001F, while a wider value is written in
// full. The buffer holds the prefix, the 16 digits of a full 64-bit value and the terminator.
std::string Hex(uint64_t v, int digits) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%0*llX", digits, static_cast<unsigned long long>(v));
  return buf;
}

// What a match asks for, its values written as the field's values are.
std::string MatchText(const Match& m, const std::string& field) {
  switch (m.kind) {
    case Match::Kind::AnyOf: {
      if (m.values.size() == 1) return ShownValue(field, json(m.values.front()));
      std::string out = "any of ";
      for (std::size_t i = 0; i < m.values.size(); ++i) out += (i ? ", " : "") + ShownValue(field, json(m.values[i]));
      return out;
    }
    case Match::Kind::BitsSet: return "bits " + Hex(m.values.front(), 4) + " set";
    case Match::Kind::BitsClear: return "bits " + Hex(m.values.front(), 4) + " clear";
  }
  return "";
}

// Written in the same form as TracedText, so that the expected call and the calls that came can be
// compared part by part. The caller and the result appear only where the fact states them.
std::string CallFactText(const CallFact& c) {
  std::string out = (c.from ? JsonText(*c.from) + " -> " : std::string()) + JsonText(c.to) + " " + c.entry + "(";
  for (std::size_t i = 0; i < c.args.size(); ++i) {
    const ArgCondition& a = c.args[i];
    out += (i ? ", " : "") + a.name + " " +
           (a.far ? (a.pointer.IsNull() ? std::string("null") : FarText(a.pointer)) : MatchText(a.word, "args." + a.name));
  }
  out += ")";
  if (c.result) out += " = " + MatchText(*c.result, "result");
  return out;
}

// `number` counts from 1 within the list StepCalls gives for the step, not within the whole trace.
std::string TracedText(const Played& p, const TracedCall& t, std::size_t number) {
  std::string out = "call " + std::to_string(number) + " " + JsonText(p.Name(t.from)) + " -> " + JsonText(p.Name(t.to)) +
                    " " + t.entry + "(";
  for (std::size_t i = 0; i < t.args.size(); ++i) {
    const TracedArg& a = t.args[i];
    out += (i ? ", " : "") + a.name + " " +
           (a.far ? (a.Far().IsNull() ? std::string("null") : FarText(a.Far())) : ShownValue("args." + a.name, json(a.value)));
  }
  out += ")";
  if (t.result) out += " = " + ShownValue("result", json(*t.result));
  return out;
}

// Without `withArgs` only the parties and the entry count, which finds the near misses shown for a
// failed fact. With it, a stated argument the call does not have, or a stated result on a call
// that has none, is a mismatch.
bool CallMatches(const Played& p, const CallFact& f, const TracedCall& t, bool withArgs) {
  if (p.Name(t.to) != f.to || t.entry != f.entry) return false;
  if (f.from && p.Name(t.from) != *f.from) return false;
  if (!withArgs) return true;
  for (const ArgCondition& a : f.args) {
    const TracedArg* got = t.Arg(a.name);
    if (!got) return false;
    if (a.far ? got->Far() != a.pointer : !a.word.Holds(got->value)) return false;
  }
  return !f.result || (t.result && f.result->Holds(*t.result));
}

class Checker {
 public:
  Checker(const Scenario& s, const Played& p, FactsChecked& out) : s_(s), p_(p), out_(out) {
    // Where each step's calls begin in the trace, which holds them in the order of the
    // steps: a step's calls are found at once, however long the run.
    firstCall_.assign(s.steps.size() + 1, p.trace.size());
    // Walking backwards makes the earliest call of a step the last one written, so it is the one
    // that stays.
    for (std::size_t k = p.trace.size(); k > 0; --k)
      if (p.trace[k - 1].step < s.steps.size()) firstCall_[p.trace[k - 1].step] = k - 1;
    // A step without calls takes the start of the next one. With 4 steps and calls in steps 0, 0
    // and 2 the starts become 0, 2, 2, 3, 3: step 1 starts at a call of step 2, so its loop in
    // StepCalls ends at once. The extra last entry lets the last step be treated like the others.
    for (std::size_t i = s.steps.size(); i > 0; --i) firstCall_[i - 1] = std::min(firstCall_[i - 1], firstCall_[i]);
  }

  void Step(std::size_t i, const StepFacts& f) {
    const ScenarioStep& st = s_.steps[i];
    step_ = i;
    line_ = st.line;
    const StepResult* r = i < p_.results.size() ? &p_.results[i] : nullptr;
    // The order matters: the first cause that applies is the one told, and a manager that did not
    // initialize comes before anything about the single step.
    const std::string none = !p_.managerInstalled ? "nothing (the manager did not initialize)"
                             : !r                ? "nothing (the step was not reached)"
                             : r->error          ? "none (not played: " + *r->error + ")"
                             : p_.trap && !r->status ? "nothing (the machine trapped before the step)"
                                                 : "none";
    // A field the scenario does not state is not counted as checked. A stated one with no value in
    // the run fails, with `none` as what came.
    auto value = [&](const char* field, const std::optional<Match>& m, std::optional<uint64_t> got) {
      if (!m) return;
      ++out_.checked;
      if (got && m->Holds(*got)) return;
      Fail(std::string("expect.") + field, MatchText(*m, field), got ? ShownValue(field, json(*got)) : none);
    };
    value("status", f.status, r && r->status ? std::optional<uint64_t>(*r->status) : std::nullopt);
    value("macIndicate", f.macIndicate, r && r->macIndicate ? std::optional<uint64_t>(*r->macIndicate) : std::nullopt);
    value("steps", f.steps, r ? std::optional<uint64_t>(r->steps) : std::nullopt);
    Calls(st, f.calls);
    if (f.state) {
      const auto kept = p_.stateAfter.find(i);
      if (kept == p_.stateAfter.end()) {
        // A state that was not kept counts as one check, however many facts were stated about it.
        ++out_.checked;
        Fail("expect.state", "the state after the step", none);
      } else {
        State("expect.state", *f.state, StateJson(p_, kept->second));
      }
    }
  }

 private:
  void Fail(std::string fact, std::string expected, std::string came) {
    out_.failed.push_back(FactFailure{step_, line_, std::move(fact), std::move(expected), std::move(came)});
  }

  // The calls of the step in trace order: those made while it was played, or for an
  // interrupt those of its handling inside the step it arrived in.
  std::vector<const TracedCall*> StepCalls(const ScenarioStep& st) const {
    std::vector<const TracedCall*> out;
    const bool interrupt = st.action == Action::Interrupt;
    // An interrupt's calls stand in the trace under the step it arrived in, so they are looked up
    // there and picked out by their interrupt marks. An ordinary step keeps all its calls, those
    // of an interrupt inside it included.
    const std::size_t played = interrupt ? st.during : step_;
    for (std::size_t k = firstCall_[played]; k < p_.trace.size() && p_.trace[k].step == played; ++k) {
      const TracedCall& t = p_.trace[k];
      if (!interrupt || t.interrupt || t.inInterrupt) out.push_back(&t);
    }
    return out;
  }

  // Each fact's call in order, each after the one before: the earliest call that matches
  // leaves the most for the facts after it.
  void Calls(const ScenarioStep& st, const std::vector<CallFact>& facts) {
    // An empty list checks nothing; it does not state that the step made no calls.
    if (facts.empty()) return;
    const std::vector<const TracedCall*> calls = StepCalls(st);
    std::size_t from = 0;  // the first call a fact may take
    for (std::size_t k = 0; k < facts.size(); ++k) {
      const CallFact& f = facts[k];
      ++out_.checked;
      std::size_t at = from;
      while (at < calls.size() && !CallMatches(p_, f, *calls[at], true)) ++at;
      if (at < calls.size()) {
        // `from` moves only on a match, so one missing call does not fail the facts after it. With
        // calls A, B, C and facts A, X, C, X fails and C is still found.
        from = at + 1;
        continue;
      }
      // What came instead: the calls to that party and entry after the last one taken.
      std::string came;
      std::size_t like = 0;
      for (std::size_t j = from; j < calls.size(); ++j) {
        if (!CallMatches(p_, f, *calls[j], false)) continue;
        // At most three near misses are written out; with five, the text ends in "and 2 more".
        if (++like <= 3) came += (came.empty() ? "" : "; ") + TracedText(p_, *calls[j], j + 1);
      }
      if (like > 3) came += "; and " + std::to_string(like - 3) + " more";
      // `from` is one past the index of the last call taken, which is also that call's number
      // counted from 1.
      const std::string after = from == 0 ? std::string() : " after call " + std::to_string(from);
      if (came.empty())
        came = "no call to " + JsonText(f.to) + " " + f.entry + after + " (the step made " +
               std::to_string(calls.size()) + (calls.size() == 1 ? " call)" : " calls)");
      Fail(Indexed("expect.calls", k), CallFactText(f) + after, came);
    }
  }

  void State(const std::string& fact, const StateFact& f, const json& got) {
    switch (f.kind) {
      case Kind::Object:
        // Members the fact does not name are ignored. A missing member is passed down as null, so
        // a Null fact holds for it too.
        for (std::size_t k = 0; k < f.keys.size(); ++k)
          State(Member(fact, f.keys[k]), f.values[k], got.is_object() && got.contains(f.keys[k]) ? got[f.keys[k]] : json());
        return;
      case Kind::List:
        // Elements beyond those stated are not looked at, so a longer list can still hold.
        for (std::size_t i = 0; i < f.values.size(); ++i) {
          const StateFact& e = f.values[i];
          const json* element = nullptr;
          std::string at = Indexed(fact, i);
          if (e.byModule) {
            at = fact + "[" + *e.byModule + "]";
            for (const json& g : got)
              if (g.value("module", json()) == json(*e.byModule)) {
                element = &g;
                break;
              }
          } else if (i < got.size()) {
            element = &got[i];
          }
          if (element) {
            State(at, e, *element);
            continue;
          }
          // A missing element is one failed check; the facts inside it are not counted.
          ++out_.checked;
          std::string which = e.byModule ? "an element of " + *e.byModule : "an element at " + std::to_string(i);
          std::string held;
          for (const json& g : got)
            if (g.contains("module") && g["module"].is_string()) held += (held.empty() ? "" : ", ") + g["module"].get<std::string>();
          Fail(at, which, "a list of " + std::to_string(got.size()) + (held.empty() ? "" : " (" + held + ")"));
        }
        return;
      default:
        break;
    }
    ++out_.checked;
    const std::string field = fact.substr(fact.rfind('.') + 1);
    bool holds = false;
    std::string expected;
    switch (f.kind) {
      case Kind::Number:
        // The type is tested before the value is read, so a value of another type fails the fact
        // instead of throwing.
        holds = got.is_number_unsigned() && f.number.Holds(got.get<uint64_t>());
        expected = MatchText(f.number, field);
        break;
      case Kind::Boolean:
        holds = got.is_boolean() && got.get<bool>() == f.boolean;
        expected = f.boolean ? "true" : "false";
        break;
      case Kind::Text:
        holds = got.is_string() && got.get<std::string>() == f.text;
        expected = json(f.text).dump();
        break;
      case Kind::Far:
        holds = f.far.IsNull() ? got.is_null() : got == json(FarText(f.far));
        expected = f.far.IsNull() ? "null" : FarText(f.far);
        break;
      case Kind::Null:
        holds = got.is_null();
        expected = "null";
        break;
      default:
        break;
    }
    if (!holds) Fail(fact, expected, got.is_string() ? got.get<std::string>() : ShownValue(field, got));
  }

  const Scenario& s_;
  const Played& p_;
  FactsChecked& out_;
  // Set by Step before any check, since Fail stamps them on each failure.
  std::size_t step_ = 0, line_ = 0;
  std::vector<std::size_t> firstCall_;  // by step: its first call in the trace, or the next step's
};

}  // namespace

FactsChecked CheckFacts(const Scenario& s, const Played& p) {
  FactsChecked out;
  Checker checker(s, p, out);
  for (std::size_t i = 0; i < s.steps.size(); ++i)
    if (s.steps[i].expect) checker.Step(i, *s.steps[i].expect);
  return out;
}

std::string FormatFact(std::string_view scenarioFile, const FactFailure& f) {
  std::string out(scenarioFile);
  if (f.line) out += ":" + std::to_string(f.line);
  return out + ": steps[" + std::to_string(f.step) + "]: " + f.fact + ": expected " + f.expected + ", came " + f.came;
}

// `text` is the line FormatFact writes without the file and line prefix. A line of 0 means none
// and becomes null.
json FactJson(const FactFailure& f) {
  json j;
  j["step"] = f.step;
  j["line"] = f.line ? json(f.line) : json(nullptr);
  j["fact"] = f.fact;
  j["expected"] = f.expected;
  j["came"] = f.came;
  j["text"] = "steps[" + std::to_string(f.step) + "]: " + f.fact + ": expected " + f.expected + ", came " + f.came;
  return j;
}

}  // namespace quillor::bench
