#include "judge/expect.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <unordered_map>

#include "machine/hex.h"
#include "play/run_json.h"
#include "scenario/json_lines.h"
#include "scenario/values.h"

namespace quillor::bench {

using nlohmann::json;

ExpectedError::ExpectedError(std::string where, std::string what, std::size_t at)
    : std::runtime_error(where.empty() ? what : where + ": " + what),
      place(std::move(where)),
      message(std::move(what)),
      line(at) {}

json ExpectedRun(const Scenario& s, const Played& p) {
  json out = json::object();
  out["results"] = ResultsJson(s, p);
  out["trace"] = TraceJson(p);
  out["state"] = StateJson(p);
  return out;
}

std::string ExpectedRunText(const Scenario& s, const Played& p) {
  // As ExpectedRunText(ExpectedRun(s, p)) writes it, each element made and written in turn.
  std::string out = "{\n  \"results\": ";
  const auto list = [&](std::size_t n, const auto& element) {
    if (n == 0) {
      out += "[]";
      return;
    }
    out += "[\n";
    for (std::size_t i = 0; i < n; ++i) out += "    " + element(i).dump() + (i + 1 < n ? ",\n" : "\n");
    out += "  ]";
  };
  list(p.results.size(), [&](std::size_t i) { return ResultJson(s, p, p.results[i]); });
  out += ",\n  \"trace\": ";
  list(p.trace.size(), [&](std::size_t i) { return CallJson(p, p.trace[i]); });
  out += ",\n  \"state\": ";
  for (const char c : StateJson(p).dump(2)) {
    out += c;
    if (c == '\n') out += "  ";
  }
  return out + "\n}\n";
}

std::string ExpectedRunText(const json& run) {
  auto list = [](const json& a) {
    if (a.empty()) return std::string("[]");
    std::string out = "[\n";
    for (std::size_t i = 0; i < a.size(); ++i)
      out += "    " + a[i].dump() + (i + 1 < a.size() ? ",\n" : "\n");
    return out + "  ]";
  };
  std::string state;
  for (const char c : run.at("state").dump(2)) {
    state += c;
    if (c == '\n') state += "  ";
  }
  return "{\n  \"results\": " + list(run.at("results")) + ",\n  \"trace\": " + list(run.at("trace")) +
         ",\n  \"state\": " + state + "\n}\n";
}

json ParseExpectedRun(std::string_view text) {
  // The text's shape first, before any value is built (bench/json_lines.h).
  try {
    (void)ListElementLines(text);
  } catch (const JsonShapeError& e) {
    throw ExpectedError(e.place, e.message, e.line);
  }
  json doc;
  try {
    doc = json::parse(text.begin(), text.end());
  } catch (const json::exception& e) {  // a syntax error, or a number too large for any type
    throw ExpectedError("", std::string("not a JSON document: ") + e.what());
  }
  if (!doc.is_object()) throw ExpectedError("", "must be an object of results, trace and state");
  for (auto it = doc.begin(); it != doc.end(); ++it)
    if (it.key() != "results" && it.key() != "trace" && it.key() != "state")
      throw ExpectedError(it.key(), "unknown field (the fields here: results, trace, state)");
  for (const char* list : {"results", "trace"}) {
    if (!doc.contains(list)) throw ExpectedError(list, "is missing");
    const json& a = doc[list];
    if (!a.is_array()) throw ExpectedError(list, "must be a list");
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!a[i].is_object() || !a[i].contains("step") || !a[i]["step"].is_number_unsigned())
        throw ExpectedError(std::string(list) + "[" + std::to_string(i) + "]",
                            "must be an object with its step (a number)");
  }
  if (!doc.contains("state")) throw ExpectedError("state", "is missing");
  if (!doc["state"].is_object()) throw ExpectedError("state", "must be an object");
  return doc;
}

ExpectedFile ExpectedFile::Parse(std::string text) {
  ExpectedFile f;
  try {
    f.spans_ = ListElementSpans(text);
  } catch (const JsonShapeError& e) {
    throw ExpectedError(e.place, e.message, e.line);
  }
  if (!f.spans_.object) throw ExpectedError("", "must be an object of results, trace and state");
  for (const auto& [key, kind] : f.spans_.kinds)
    if (key != "results" && key != "trace" && key != "state")
      throw ExpectedError(key, "unknown field (the fields here: results, trace, state)");
  for (const char* list : {"results", "trace"}) {
    const auto kind = f.spans_.kinds.find(list);
    if (kind == f.spans_.kinds.end()) throw ExpectedError(list, "is missing");
    if (kind->second != 'l') throw ExpectedError(list, "must be a list");
    const std::vector<ElementSpan>& elements = f.spans_.lists[list];
    std::optional<uint64_t> previous;
    for (std::size_t i = 0; i < elements.size(); ++i) {
      const ElementSpan& e = elements[i];
      const std::string place = std::string(list) + "[" + std::to_string(i) + "]";
      if (e.end <= e.begin || text[e.begin] != '{') throw ExpectedError(place, "must be an object with its step (a number)");
      // Its step, read off the element's own text once here; the rest when it is compared.
      const json element = json::parse(text.begin() + static_cast<std::ptrdiff_t>(e.begin),
                                       text.begin() + static_cast<std::ptrdiff_t>(e.end));
      const auto step = element.find("step");
      if (step == element.end() || !step->is_number_unsigned())
        throw ExpectedError(place, "must be an object with its step (a number)");
      if (previous && step->get<uint64_t>() < *previous) f.ordered_ = false;
      previous = step->get<uint64_t>();
      (list == std::string_view("results") ? f.resultSteps_ : f.callSteps_).push_back(step->get<std::size_t>());
    }
  }
  const auto state = f.spans_.kinds.find("state");
  if (state == f.spans_.kinds.end()) throw ExpectedError("state", "is missing");
  if (state->second != 'o') throw ExpectedError("state", "must be an object");
  f.text_ = std::move(text);
  return f;
}

namespace {

using Kind = Difference::Kind;

std::string LastName(const std::string& field) {
  const std::size_t dot = field.rfind('.');
  return dot == std::string::npos ? field : field.substr(dot + 1);
}

// A value as the text output writes it: statuses with their names, bytes and words of the
// machine in hexadecimal, the rest as JSON.
std::string Shown(const std::string& field, const std::optional<json>& v) {
  if (!v) return "none";
  const json& j = *v;
  if (j.is_number_unsigned()) {
    const uint64_t n = j.get<uint64_t>();
    const std::string last = LastName(field);
    if (n <= 0xFFFF && (last == "status" || last == "result" || last == "macBindStatus"))
      return StatusText(static_cast<uint16_t>(n));
    if (n <= 0xFF && (last == "macIndicate" || last == "indicateLeft"))
      return platform::HexNumber(static_cast<uint32_t>(n), 2);
    if (n <= 0xFFFF && (field.starts_with("args.") || last == "packetFilter" || last == "packetStatus"))
      return platform::HexNumber(static_cast<uint32_t>(n), 4);
  }
  return j.dump();
}

std::string NameIn(const json& o, const char* key) {
  const auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string("?");
}

// A call as the trace names it: "VECTOR#0 -> TALLOW ReceiveLookahead".
std::string CallName(const json& c) {
  std::string out = NameIn(c, "from") + " -> " + NameIn(c, "to") + " " + NameIn(c, "entry");
  if (const auto op = c.find("opcodeName"); op != c.end() && op->is_string()) out += " " + op->get<std::string>();
  return out;
}

// Its arguments and what it returned: "(macId 0x0001, ...) = 0x0003 FrameNotRecognized".
std::string CallDetail(const json& c) {
  std::string out = "(";
  if (const auto args = c.find("args"); args != c.end() && args->is_object()) {
    bool first = true;
    for (auto it = args->begin(); it != args->end(); ++it) {
      out += (first ? "" : ", ") + it.key() + " " +
             (it->is_string() ? it->get<std::string>() : Shown("args." + it.key(), *it));
      first = false;
    }
  }
  out += ")";
  if (const auto r = c.find("result"); r != c.end() && !r->is_null()) out += " = " + Shown("result", *r);
  return out;
}

// Who called whom and which entry: calls that agree in it are the same call of a step.
json CallKey(const json& c) {
  return json::array({c.value("depth", json()), c.value("from", json()), c.value("to", json()),
                      c.value("entry", json())});
}

// The longest run of elements two lists have in common, in order, found as Myers' O(ND)
// difference ("An O(ND) Difference Algorithm and Its Variations", 1986) in linear space:
// each part of the lists is split at the middle of a shortest edit script between its two
// ends, found by searching from both ends at once, and the halves are done in turn. Its cost
// is O((N + M) D) for D differences. As GNU diff does, the search of one part gives up after
// about the square root of N + M rounds (never fewer than 4096) and splits the part where one
// of its two searches has come furthest: on lists that differ throughout the cost stays
// O((N + M)^1.5), and the pairing is close to the longest instead of exactly it. Below that
// number of differences it is exactly the longest, however long the lists. The parts to do
// are kept on a list of their own, not on the stack.
class LongestCommon {
 public:
  // The elements as numbers, equal where the elements are.
  LongestCommon(std::vector<uint32_t> a, std::vector<uint32_t> b)
      : a_(std::move(a)), b_(std::move(b)), partner_(a_.size(), kNone) {
    const std::size_t diagonals = a_.size() + b_.size() + 3;
    fd_.resize(diagonals);
    bd_.resize(diagonals);
    offset_ = static_cast<std::ptrdiff_t>(b_.size()) + 1;
    std::size_t bound = 1;
    for (std::size_t d = diagonals; d != 0; d >>= 2) bound <<= 1;
    tooExpensive_ = std::max<std::ptrdiff_t>(4096, static_cast<std::ptrdiff_t>(bound));
  }

  // For each element of the first list, the element of the second it is paired with.
  std::vector<std::size_t> Run() {
    std::vector<Part> todo{{0, Ssize(a_), 0, Ssize(b_), false}};
    while (!todo.empty()) {
      Part p = todo.back();
      todo.pop_back();
      // The elements the two ends have in common are paired at once.
      while (p.xoff < p.xlim && p.yoff < p.ylim && a_[At(p.xoff)] == b_[At(p.yoff)]) Pair(p.xoff++, p.yoff++);
      while (p.xoff < p.xlim && p.yoff < p.ylim && a_[At(p.xlim - 1)] == b_[At(p.ylim - 1)]) Pair(--p.xlim, --p.ylim);
      if (p.xoff == p.xlim || p.yoff == p.ylim) continue;  // what is left is only gone or only new
      const Split mid = Middle(p);
      todo.push_back({mid.x, p.xlim, mid.y, p.ylim, mid.hiMinimal});
      todo.push_back({p.xoff, mid.x, p.yoff, mid.y, mid.loMinimal});
    }
    return std::move(partner_);
  }

  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

 private:
  struct Part {
    std::ptrdiff_t xoff, xlim, yoff, ylim;
    bool minimal;  // the search of this part may not give up
  };
  struct Split {
    std::ptrdiff_t x, y;
    bool loMinimal, hiMinimal;
  };

  static std::ptrdiff_t Ssize(const std::vector<uint32_t>& v) { return static_cast<std::ptrdiff_t>(v.size()); }
  static std::size_t At(std::ptrdiff_t i) { return static_cast<std::size_t>(i); }
  void Pair(std::ptrdiff_t x, std::ptrdiff_t y) { partner_[At(x)] = At(y); }
  std::ptrdiff_t& Fd(std::ptrdiff_t d) { return fd_[At(d + offset_)]; }
  std::ptrdiff_t& Bd(std::ptrdiff_t d) { return bd_[At(d + offset_)]; }

  // Where a shortest edit script of the part crosses its middle: diagonal k holds the points
  // x - y = k; the forward search keeps in Fd(k) the furthest x it reached on k, the backward
  // search in Bd(k) the least, each one more difference per round, until the two overlap.
  Split Middle(const Part& p) {
    const std::ptrdiff_t dmin = p.xoff - p.ylim, dmax = p.xlim - p.yoff;
    const std::ptrdiff_t fmid = p.xoff - p.yoff, bmid = p.xlim - p.ylim;
    std::ptrdiff_t fmin = fmid, fmax = fmid, bmin = bmid, bmax = bmid;
    const bool odd = ((fmid - bmid) & 1) != 0;
    Fd(fmid) = p.xoff;
    Bd(bmid) = p.xlim;
    for (std::ptrdiff_t c = 1;; ++c) {
      // One more difference forward.
      if (fmin > dmin) Fd(--fmin - 1) = -1; else ++fmin;
      if (fmax < dmax) Fd(++fmax + 1) = -1; else --fmax;
      for (std::ptrdiff_t d = fmax; d >= fmin; d -= 2) {
        const std::ptrdiff_t lo = Fd(d - 1), hi = Fd(d + 1);
        std::ptrdiff_t x = lo >= hi ? lo + 1 : hi;
        std::ptrdiff_t y = x - d;
        while (x < p.xlim && y < p.ylim && a_[At(x)] == b_[At(y)]) ++x, ++y;
        Fd(d) = x;
        if (odd && bmin <= d && d <= bmax && Bd(d) <= x) return {x, y, true, true};
      }
      // And backward.
      if (bmin > dmin) Bd(--bmin - 1) = PTRDIFF_MAX; else ++bmin;
      if (bmax < dmax) Bd(++bmax + 1) = PTRDIFF_MAX; else --bmax;
      for (std::ptrdiff_t d = bmax; d >= bmin; d -= 2) {
        const std::ptrdiff_t lo = Bd(d - 1), hi = Bd(d + 1);
        std::ptrdiff_t x = lo < hi ? lo : hi - 1;
        std::ptrdiff_t y = x - d;
        while (x > p.xoff && y > p.yoff && a_[At(x - 1)] == b_[At(y - 1)]) --x, --y;
        Bd(d) = x;
        if (!odd && fmin <= d && d <= fmax && x <= Fd(d)) return {x, y, true, true};
      }
      if (p.minimal || c < tooExpensive_) continue;
      // Too many differences to search on: the part is split where the search that came
      // further reached, and its half on that side is done exactly.
      std::ptrdiff_t fxy = -1, fx = 0;
      for (std::ptrdiff_t d = fmax; d >= fmin; d -= 2) {
        std::ptrdiff_t x = std::min(Fd(d), p.xlim), y = x - d;
        if (p.ylim < y) x = p.ylim + d, y = p.ylim;
        if (fxy < x + y) fxy = x + y, fx = x;
      }
      std::ptrdiff_t bxy = PTRDIFF_MAX, bx = 0;
      for (std::ptrdiff_t d = bmax; d >= bmin; d -= 2) {
        std::ptrdiff_t x = std::max(p.xoff, Bd(d)), y = x - d;
        if (y < p.yoff) x = p.yoff + d, y = p.yoff;
        if (x + y < bxy) bxy = x + y, bx = x;
      }
      if ((p.xlim + p.ylim) - bxy < fxy - (p.xoff + p.yoff)) return {fx, fxy - fx, true, false};
      return {bx, bxy - bx, false, true};
    }
  }

  std::vector<uint32_t> a_, b_;
  std::vector<std::size_t> partner_;
  std::vector<std::ptrdiff_t> fd_, bd_;
  std::ptrdiff_t offset_ = 0;
  std::ptrdiff_t tooExpensive_ = 4096;
};

}  // namespace

std::vector<std::optional<std::size_t>> CommonRun(std::vector<uint32_t> a, std::vector<uint32_t> b) {
  const std::vector<std::size_t> partner = LongestCommon(std::move(a), std::move(b)).Run();
  std::vector<std::optional<std::size_t>> out(partner.size());
  for (std::size_t i = 0; i < partner.size(); ++i)
    if (partner[i] != LongestCommon::kNone) out[i] = partner[i];
  return out;
}

namespace {

using Pairs = std::vector<std::pair<std::optional<std::size_t>, std::optional<std::size_t>>>;

// Pairs two lists by their keys: the longest run of keys in common, in order; each element of
// either list paired with its like or with none. With pairGaps, the elements left between two
// pairs are paired in their order as far as both sides have some, so that an element changed
// in place is one pair and not one gone and one new.
Pairs Align(const std::vector<json>& ka, const std::vector<json>& kb, bool pairGaps) {
  // Each key a number, the same for equal keys, so that the search compares numbers.
  std::unordered_map<json, uint32_t> numbers;
  auto numbered = [&](const std::vector<json>& keys) {
    std::vector<uint32_t> out;
    out.reserve(keys.size());
    for (const json& k : keys) out.push_back(numbers.try_emplace(k, static_cast<uint32_t>(numbers.size())).first->second);
    return out;
  };
  std::vector<uint32_t> a = numbered(ka);
  std::vector<uint32_t> b = numbered(kb);
  const std::vector<std::optional<std::size_t>> partner = CommonRun(std::move(a), std::move(b));

  Pairs out;
  const std::size_t n = ka.size(), m = kb.size();
  std::vector<std::size_t> goneGap, newGap;  // the unpaired elements since the last pair
  auto closeGap = [&] {
    const std::size_t both = pairGaps ? std::min(goneGap.size(), newGap.size()) : 0;
    for (std::size_t k = 0; k < both; ++k) out.emplace_back(goneGap[k], newGap[k]);
    for (std::size_t k = both; k < goneGap.size(); ++k) out.emplace_back(goneGap[k], std::nullopt);
    for (std::size_t k = both; k < newGap.size(); ++k) out.emplace_back(std::nullopt, newGap[k]);
    goneGap.clear();
    newGap.clear();
  };
  std::size_t i = 0, j = 0;
  while (i < n || j < m) {
    if (i < n && !partner[i]) {
      goneGap.push_back(i++);
    } else if (i < n && partner[i] == j) {
      closeGap();
      out.emplace_back(i++, j++);
    } else {
      newGap.push_back(j++);
    }
  }
  closeGap();
  return out;
}

// The members of two objects, those a person looks at first leading, the rest by name.
std::vector<std::string> Keys(const json& a, const json& b) {
  static const std::vector<std::string> kFirst = {"action", "module", "call", "status", "result", "error"};
  std::set<std::string> all;
  for (auto it = a.begin(); it != a.end(); ++it) all.insert(it.key());
  for (auto it = b.begin(); it != b.end(); ++it) all.insert(it.key());
  std::vector<std::string> out;
  for (const std::string& k : kFirst)
    if (all.erase(k)) out.push_back(k);
  out.insert(out.end(), all.begin(), all.end());
  return out;
}

class Comparer {
 public:
  Comparer(const Scenario& s, std::vector<Difference>& out) : s_(s), out_(out) {}

 private:
  // A step of a run: its result (none when only calls name it) and its calls in order.
  struct Step {
    std::size_t number;
    const json* result = nullptr;
    std::vector<const json*> calls;
  };
  static std::size_t StepOf(const json& o) { return o.at("step").get<std::size_t>(); }
  static std::vector<Step> Steps(const json& run) {
    // Both lists in the order of their steps, as a run and the file --update writes give
    // them: one pass over each.
    const json& results = run.at("results");
    const json& trace = run.at("trace");
    const auto ordered = [](const json& list) {
      for (std::size_t i = 1; i < list.size(); ++i)
        if (StepOf(list[i]) < StepOf(list[i - 1])) return false;
      return true;
    };
    if (ordered(results) && ordered(trace)) {
      std::vector<Step> out;
      std::size_t r = 0, c = 0;
      while (r < results.size() || c < trace.size()) {
        const std::size_t step = r < results.size() && (c >= trace.size() || StepOf(results[r]) <= StepOf(trace[c]))
                                     ? StepOf(results[r])
                                     : StepOf(trace[c]);
        Step st;
        st.number = step;
        for (; r < results.size() && StepOf(results[r]) == step; ++r) st.result = &results[r];
        for (; c < trace.size() && StepOf(trace[c]) == step; ++c) st.calls.push_back(&trace[c]);
        out.push_back(std::move(st));
      }
      return out;
    }
    std::map<std::size_t, Step> byNumber;
    for (const json& r : run.at("results")) {
      Step& st = byNumber[StepOf(r)];
      st.number = StepOf(r);
      st.result = &r;
    }
    for (const json& c : run.at("trace")) {
      Step& st = byNumber[StepOf(c)];
      st.number = StepOf(c);
      st.calls.push_back(&c);
    }
    std::vector<Step> out;
    for (auto& [number, st] : byNumber) out.push_back(std::move(st));
    return out;
  }
  // Two objects equal in every member but `skip` (a result or call once its step is paired:
  // the step's number is where the step stands, which a step more or less before it moves),
  // compared in place, without a copy.
  static bool EqualBut(const json& a, const json& b, const char* skip) {
    const std::size_t sa = a.size() - (a.contains(skip) ? 1 : 0), sb = b.size() - (b.contains(skip) ? 1 : 0);
    if (sa != sb) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      if (it.key() == skip) continue;
      const auto other = b.find(it.key());
      if (other == b.end() || *other != it.value()) return false;
    }
    return true;
  }
  static json StepKey(const Step& st) {
    if (!st.result) return json();
    return json::array({st.result->value("action", json()), st.result->value("call", json()),
                        st.result->value("module", json())});
  }

  // "steps[6] receiveLookahead KESTREL", "steps[6] interrupt receiveLookahead KESTREL".
  static std::string StepName(std::size_t step, const json* result) {
    std::string out = "steps[" + std::to_string(step) + "]";
    if (!result) return out;
    out += " " + NameIn(*result, "action");
    if (result->contains("call")) out += " " + NameIn(*result, "call");
    return out + " " + NameIn(*result, "module");
  }

  void Calls(const Difference& step, const std::vector<const json*>& was, const std::vector<const json*>& now) {
    std::vector<json> wasKeys, nowKeys;
    for (const json* c : was) wasKeys.push_back(CallKey(*c));
    for (const json* c : now) nowKeys.push_back(CallKey(*c));
    for (const auto& [w, n] : Align(wasKeys, nowKeys, false)) {
      Difference d = step;
      const json& c = n ? *now[*n] : *was[*w];
      d.call = (n ? *n : *w) + 1;
      d.place += ", call " + std::to_string(*d.call) + " " + CallName(c);
      if (w && n) {
        Values(d, "", *was[*w], *now[*n], false, "step");
      } else if (w) {
        Whole(d, Kind::Gone, "expected, but not made: " + CallDetail(c), c);
      } else {
        Whole(d, Kind::New, "made, but not expected: " + CallDetail(c), c);
      }
    }
  }

  void Whole(Difference d, Kind kind, std::string text, const json& value) {
    d.kind = kind;
    (kind == Kind::Gone ? d.was : d.now) = value;
    d.text = std::move(text);
    out_.push_back(std::move(d));
  }

  void Changed(const Difference& base, const std::string& field, std::optional<json> was,
               std::optional<json> now) {
    Difference d = base;
    d.field = field;
    d.text = (field.empty() ? std::string() : field + " ") + "was " + Shown(field, was) + ", now " +
             Shown(field, now);
    d.was = std::move(was);
    d.now = std::move(now);
    out_.push_back(std::move(d));
  }

  // Two values at a place: objects member by member, lists of the state element by element
  // (each named by its module where it has one), anything else as a whole. `skip`: a member
  // of the two objects given that is not compared.
  void Values(const Difference& base, const std::string& field, const json& was, const json& now,
              bool elements, const char* skip = nullptr) {
    if (skip && was.is_object() && now.is_object() ? EqualBut(was, now, skip) : was == now) return;
    if (was.is_object() && now.is_object()) {
      for (const std::string& key : Keys(was, now)) {
        if (skip && key == skip) continue;
        const std::string sub = field.empty() ? key : field + "." + key;
        if (!was.contains(key)) {
          Changed(base, sub, std::nullopt, now[key]);
        } else if (!now.contains(key)) {
          Changed(base, sub, was[key], std::nullopt);
        } else {
          Values(base, sub, was[key], now[key], elements);
        }
      }
      return;
    }
    if (elements && was.is_array() && now.is_array()) {
      for (std::size_t i = 0; i < std::max(was.size(), now.size()); ++i) {
        const json& e = i < now.size() ? now[i] : was[i];
        Difference d = base;
        d.place += (field.empty() ? "" : "." + field) + "[" + std::to_string(i) + "]";
        for (const char* key : {"module", "name"})
          if (e.is_object() && e.contains(key) && e[key].is_string()) {
            d.place += " " + e[key].get<std::string>();
            break;
          }
        if (base.place == "state" && field == "modules" && i < s_.modules.size()) d.line = s_.modules[i].line;
        if (i >= now.size()) {
          Whole(d, Kind::Gone, "expected, but not in the run: " + e.dump(), e);
        } else if (i >= was.size()) {
          Whole(d, Kind::New, "in the run, but not expected: " + e.dump(), e);
        } else {
          Values(d, "", was[i], now[i], elements);
        }
      }
      return;
    }
    Changed(base, field, was, now);
  }

 public:
  // One side of the comparison: its steps in order, each with its key, its number, its
  // result and its calls, the last two as the side makes them when asked.
  struct Side {
    std::vector<json> keys;
    std::vector<std::size_t> numbers;
    virtual ~Side() = default;
    virtual const json* Result(std::size_t i) = 0;
    virtual std::vector<const json*> Calls(std::size_t i) = 0;
    virtual const json& State() = 0;
  };

  // A run as values (an expected file, or a run made into values).
  struct JsonSide : Side {
    explicit JsonSide(const json& run) : run_(run), steps_(Steps(run)) {
      for (const Step& st : steps_) {
        keys.push_back(StepKey(st));
        numbers.push_back(st.number);
      }
    }
    const json* Result(std::size_t i) override { return steps_[i].result; }
    std::vector<const json*> Calls(std::size_t i) override { return steps_[i].calls; }
    const json& State() override { return run_.at("state"); }

   private:
    const json& run_;
    std::vector<Step> steps_;
  };

  // A played run, each step's values made as it is compared and dropped after, so that a
  // run of a hundred thousand steps is never held as values.
  struct PlayedSide : Side {
    PlayedSide(const Scenario& s, const Played& p) : s_(s), p_(p) {
      std::size_t r = 0, c = 0;
      while (r < p.results.size() || c < p.trace.size()) {
        const std::size_t step = r < p.results.size() && (c >= p.trace.size() || p.results[r].step <= p.trace[c].step)
                                     ? p.results[r].step
                                     : p.trace[c].step;
        Group g;
        for (; r < p.results.size() && p.results[r].step == step; ++r) g.result = r;
        g.firstCall = c;
        for (; c < p.trace.size() && p.trace[c].step == step; ++c) {
        }
        g.endCall = c;
        numbers.push_back(step);
        if (g.result) {
          const json j = ResultJson(s, p, p.results[*g.result]);
          keys.push_back(json::array({j.value("action", json()), j.value("call", json()), j.value("module", json())}));
        } else {
          keys.push_back(json());
        }
        groups_.push_back(g);
      }
    }
    const json* Result(std::size_t i) override {
      if (!groups_[i].result) return nullptr;
      result_ = ResultJson(s_, p_, p_.results[*groups_[i].result]);
      return &result_;
    }
    std::vector<const json*> Calls(std::size_t i) override {
      calls_.clear();
      for (std::size_t c = groups_[i].firstCall; c < groups_[i].endCall; ++c) calls_.push_back(CallJson(p_, p_.trace[c]));
      std::vector<const json*> out;
      for (const json& c : calls_) out.push_back(&c);
      return out;
    }
    const json& State() override {
      state_ = StateJson(p_);
      return state_;
    }

   private:
    struct Group {
      std::optional<std::size_t> result;
      std::size_t firstCall = 0, endCall = 0;
    };
    const Scenario& s_;
    const Played& p_;
    std::vector<Group> groups_;
    json result_, state_;
    std::vector<json> calls_;
  };

  // An expected run as its file gives it: each step's result and calls parsed from their
  // places in the text when the step is compared.
  struct FileSide : Side {
    FileSide(const std::string& text, const std::vector<ElementSpan>& results, const std::vector<ElementSpan>& trace,
             const ElementSpan& state, const std::vector<std::size_t>& resultSteps,
             const std::vector<std::size_t>& callSteps)
        : text_(text), results_(results), trace_(trace), state_(state) {
      std::size_t r = 0, c = 0;
      std::optional<std::size_t> resultStep, callStep;
      const auto peekResult = [&] { return r < resultSteps.size() ? std::optional(resultSteps[r]) : std::nullopt; };
      const auto peekCall = [&] { return c < callSteps.size() ? std::optional(callSteps[c]) : std::nullopt; };
      resultStep = peekResult();
      callStep = peekCall();
      while (resultStep || callStep) {
        const std::size_t step = resultStep && (!callStep || *resultStep <= *callStep) ? *resultStep : *callStep;
        Group g;
        json key;
        while (resultStep && *resultStep == step) {
          const json j = Element(results[r]);
          key = json::array({j.value("action", json()), j.value("call", json()), j.value("module", json())});
          g.result = r++;
          resultStep = peekResult();
        }
        g.firstCall = c;
        while (callStep && *callStep == step) {
          ++c;
          callStep = peekCall();
        }
        g.endCall = c;
        numbers.push_back(step);
        keys.push_back(std::move(key));
        groups_.push_back(g);
      }
    }
    const json* Result(std::size_t i) override {
      if (!groups_[i].result) return nullptr;
      result_ = Element(results_[*groups_[i].result]);
      return &result_;
    }
    std::vector<const json*> Calls(std::size_t i) override {
      calls_.clear();
      for (std::size_t c = groups_[i].firstCall; c < groups_[i].endCall; ++c) calls_.push_back(Element(trace_[c]));
      std::vector<const json*> out;
      for (const json& c : calls_) out.push_back(&c);
      return out;
    }
    const json& State() override {
      stateValue_ = Element(state_);
      return stateValue_;
    }

   private:
    struct Group {
      std::optional<std::size_t> result;
      std::size_t firstCall = 0, endCall = 0;
    };
    [[nodiscard]] json Element(const ElementSpan& e) const {
      return json::parse(text_.begin() + static_cast<std::ptrdiff_t>(e.begin),
                         text_.begin() + static_cast<std::ptrdiff_t>(e.end));
    }
    const std::string& text_;
    const std::vector<ElementSpan>& results_;
    const std::vector<ElementSpan>& trace_;
    ElementSpan state_;
    std::vector<Group> groups_;
    json result_, stateValue_;
    std::vector<json> calls_;
  };

  void Run(const json& expected, const json& run) {
    JsonSide was(expected), now(run);
    Run(was, now);
  }
  void Run(FileSide& was, const Played& run) {
    PlayedSide now(s_, run);
    Run(was, now);
  }
  void Run(const json& expected, const Played& run) {
    JsonSide was(expected);
    PlayedSide now(s_, run);
    Run(was, now);
  }

  void Run(Side& was, Side& now) {
    // The steps of both runs are paired by what they are (action, call and module), so that
    // a step more or less in the middle is one difference with its calls.
    for (const auto& [w, n] : Align(was.keys, now.keys, true)) {
      const json* wasResult = w ? was.Result(*w) : nullptr;
      const json* nowResult = n ? now.Result(*n) : nullptr;
      const std::size_t step = n ? now.numbers[*n] : was.numbers[*w];
      Difference base;
      base.step = step;
      base.line = n && step < s_.steps.size() ? s_.steps[step].line : 0;
      base.place = StepName(step, nowResult ? nowResult : wasResult);
      if (wasResult && nowResult) {
        Values(base, "", *wasResult, *nowResult, false, "step");
      } else if (wasResult) {
        Whole(base, Kind::Gone, "expected, but not in the run (its status was " + Shown("status", wasResult->value("status", json())) + ")", *wasResult);
      } else if (nowResult) {
        Whole(base, Kind::New, "in the run, but not expected (status " + Shown("status", nowResult->value("status", json())) + ")", *nowResult);
      }
      Calls(base, w ? was.Calls(*w) : std::vector<const json*>{}, n ? now.Calls(*n) : std::vector<const json*>{});
    }
    Difference state;
    state.place = "state";
    Values(state, "", was.State(), now.State(), true);
  }

 private:
  const Scenario& s_;
  std::vector<Difference>& out_;
};

}  // namespace

std::string ShownValue(const std::string& field, const json& v) { return Shown(field, v); }

std::vector<Difference> CompareRuns(const Scenario& s, const ExpectedFile& expected, const Played& run) {
  std::vector<Difference> out;
  if (!expected.ordered_) {
    // Steps out of their order, as a file edited by hand may give them: read as values.
    Comparer(s, out).Run(ParseExpectedRun(expected.text_), run);
    return out;
  }
  const DocumentSpans& spans = expected.spans_;
  Comparer::FileSide was(expected.text_, spans.lists.at("results"), spans.lists.at("trace"), spans.members.at("state"),
                         expected.resultSteps_, expected.callSteps_);
  Comparer(s, out).Run(was, run);
  return out;
}

std::vector<Difference> CompareRuns(const Scenario& s, const json& expected, const Played& run) {
  std::vector<Difference> out;
  Comparer(s, out).Run(expected, run);
  return out;
}

std::vector<Difference> CompareRuns(const Scenario& s, const json& expected, const json& run) {
  std::vector<Difference> out;
  Comparer(s, out).Run(expected, run);
  return out;
}

std::string FormatDifference(std::string_view scenarioFile, const Difference& d) {
  std::string out(scenarioFile);
  if (d.line) out += ":" + std::to_string(d.line);
  return out + ": " + d.place + ": " + d.text;
}

json DifferenceJson(const Difference& d) {
  json j;
  j["kind"] = d.kind == Kind::Changed ? "changed" : d.kind == Kind::Gone ? "gone" : "new";
  j["step"] = d.step ? json(*d.step) : json(nullptr);
  j["line"] = d.line ? json(d.line) : json(nullptr);
  j["call"] = d.call ? json(*d.call) : json(nullptr);
  j["place"] = d.place;
  j["field"] = d.field.empty() ? json(nullptr) : json(d.field);
  if (d.was) j["was"] = *d.was;
  if (d.now) j["now"] = *d.now;
  j["text"] = d.text;
  return j;
}

}  // namespace quillor::bench
