/*
 * Combines the reports of an exploration's separately played parts into one report of the same
 * form. Each text is parsed by a Part and checked by Check for agreement with itself; then the
 * parts are compared with the first one, and their indices must be distinct and complete. Only
 * after that are counts added and lists joined, so a refusal, thrown as a MergeError, leaves no
 * partial result. The checks rest on one rule: run r belongs to part r % count.
 */
#include "show/explore_merge.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <set>
#include <string_view>

#include "judge/judge.h"
#include "scenario/json_lines.h"
#include "show/escape.h"

namespace quillor::show {

namespace {

using nlohmann::json;

// The largest count a part may give: JSON's whole numbers that every reader takes exactly.
constexpr uint64_t kMostRuns = uint64_t{1} << 53;

std::string Sub(const std::string& at, std::string_view member) {
  return at.empty() ? std::string(member) : at + "." + std::string(member);
}
std::string Index(const std::string& at, std::size_t i) { return at + "[" + std::to_string(i) + "]"; }

// One part's document, read field by field with its checks.
class Part {
 public:
  // The initializer sets file_ before the body runs, because Fail already needs it here. The shape
  // check comes before the parse, and its list of lines is dropped: only its errors, which carry a
  // place, matter.
  Part(const ExplorePart& part) : file_(part.file) {
    try {
      (void)bench::ListElementLines(part.text);
    } catch (const bench::JsonShapeError& e) {
      Fail(e.place, e.message);
    }
    try {
      doc_ = json::parse(part.text);
    } catch (const json::exception& e) {
      Fail("", std::string("not a JSON document: ") + e.what());
    }
  }

  [[noreturn]] void Fail(const std::string& field, const std::string& message) const {
    throw MergeError(file_, field, message);
  }
  [[nodiscard]] const json& doc() const { return doc_; }
  [[nodiscard]] const std::string& file() const { return file_; }

  // An object with exactly these members.
  const json& Object(const json& j, const std::string& at, std::initializer_list<std::string_view> members) const {
    // Both directions are checked, unknown members and missing ones. Callers rely on the second:
    // they read members with operator[] on a const json, which requires the key to exist.
    if (!j.is_object()) Fail(at, "must be an object");
    for (auto it = j.begin(); it != j.end(); ++it)
      if (std::find(members.begin(), members.end(), it.key()) == members.end())
        Fail(Sub(at, it.key()), "is no member of an exploration's report");
    for (const std::string_view m : members)
      if (!j.contains(m)) Fail(Sub(at, m), "is missing");
    return j;
  }
  // A whole number from 0 to `most`, checked before it is converted.
  uint64_t Count(const json& j, const std::string& at, uint64_t most = kMostRuns) const {
    // Unsigned has to be asked first, since is_number_integer is true of unsigned numbers too;
    // what reaches that test below is a negative number. An integer too large for 64 bits is
    // parsed as a float and refused as such.
    if (j.is_number_unsigned()) {
      const auto v = j.get<uint64_t>();
      if (v > most) Fail(at, "is " + std::to_string(v) + ", more than " + std::to_string(most));
      return v;
    }
    if (j.is_number_integer()) Fail(at, "cannot be negative (it is " + std::to_string(j.get<int64_t>()) + ")");
    if (j.is_number_float()) Fail(at, "must be a whole number, not " + j.dump());
    Fail(at, "must be a number");
  }
  bool Bool(const json& j, const std::string& at) const {
    if (!j.is_boolean()) Fail(at, "must be true or false");
    return j.get<bool>();
  }
  const std::string& String(const json& j, const std::string& at) const {
    if (!j.is_string()) Fail(at, "must be a text");
    return j.get_ref<const std::string&>();
  }
  const json& Strings(const json& j, const std::string& at) const {
    if (!j.is_array()) Fail(at, "must be a list");
    for (std::size_t i = 0; i < j.size(); ++i) (void)String(j[i], Index(at, i));
    return j;
  }
  const json& Array(const json& j, const std::string& at) const {
    if (!j.is_array()) Fail(at, "must be a list");
    return j;
  }

 private:
  std::string file_;
  json doc_;
};

// An unknown name gives nullopt, which Check turns into a refusal of the field.
std::optional<bench::Outcome> OutcomeNamed(const std::string& name) {
  for (const bench::Outcome o : bench::kOutcomes)
    if (name == bench::OutcomeName(o)) return o;
  return std::nullopt;
}

// The runs of cell [first, first + runs) that belong to part `index` of `count`.
uint64_t RunsOfPart(uint64_t first, uint64_t runs, uint64_t index, uint64_t count) {
  // Counts the runs below n that leave remainder index. For first 5, runs 4, part 1 of 3: upTo(9)
  // is 7 / 3 + 1 = 3 (runs 1, 4, 7) and upTo(5) is 3 / 3 + 1 = 2 (runs 1, 4), so the cell has one
  // run of the part, run 7. The count must not be 0.
  const auto upTo = [&](uint64_t n) { return n > index ? (n - index - 1) / count + 1 : 0; };  // below n
  return upTo(first + runs) - upTo(first);
}

// A part checked in itself; what the parts must share is compared after.
struct Checked {
  // The counts are the sums over all cells, indexed by the numeric value of the outcome.
  uint64_t index = 0, count = 1, runs = 0, played = 0;
  bool complete = true;
  std::vector<uint64_t> counts = std::vector<uint64_t>(bench::kOutcomeCount, 0);
};

// Throws at the first contradiction in the report. The order matters: the shard is settled before
// any share is computed, and the cells before the totals and the single runs that are compared
// with them.
Checked Check(const Part& p) {
  static const std::initializer_list<std::string_view> kTop = {
      "scenario", "digest", "sweep", "runs", "shard", "played", "complete", "last", "baseline", "counts", "cells",
      "notClean"};
  const json& d = p.Object(p.doc(), "", kTop);
  Checked c;
  (void)p.String(d["scenario"], "scenario");
  (void)p.String(d["digest"], "digest");
  if (!d["sweep"].is_null()) (void)p.Count(d["sweep"], "sweep");
  c.runs = p.Count(d["runs"], "runs");
  const json& shard = p.Object(d["shard"], "shard", {"index", "count"});
  c.count = p.Count(shard["count"], "shard.count");
  // A count of 0 must stop here, since RunsOfPart divides by it and the run checks below take a
  // remainder by it.
  if (c.count == 0) p.Fail("shard.count", "is 0; an exploration has 1 part or more");
  c.index = p.Count(shard["index"], "shard.index");
  if (c.index >= c.count)
    p.Fail("shard.index", "is " + std::to_string(c.index) + "; part " + std::to_string(c.index) + " of " +
                              std::to_string(c.count) + " does not exist (parts are 0 to " +
                              std::to_string(c.count - 1) + ")");
  // Of 10 runs in 3 parts, part 0 has 4 (0, 3, 6, 9) and the other two have 3 each.
  const uint64_t mine = RunsOfPart(0, c.runs, c.index, c.count);
  c.played = p.Count(d["played"], "played");
  if (c.played > mine)
    p.Fail("played", "is " + std::to_string(c.played) + ", more than the " + std::to_string(mine) +
                         " runs of part " + std::to_string(c.index) + " of " + std::to_string(c.count));
  c.complete = p.Bool(d["complete"], "complete");
  // A part that is not complete may have played fewer runs than its share; a complete one must
  // have played exactly that many.
  if (c.complete && c.played != mine)
    p.Fail("complete", "is true, but the part played " + std::to_string(c.played) + " of its " +
                           std::to_string(mine) + " runs");
  (void)p.Strings(d["baseline"], "baseline");

  // The cells: each count whole, within the cell's runs of this part; their runs the plan's.
  const json& cells = p.Array(d["cells"], "cells");
  std::vector<std::vector<uint64_t>> cellCounts;
  std::vector<uint64_t> firsts;
  uint64_t first = 0;
  for (std::size_t i = 0; i < cells.size(); ++i) {
    const std::string at = Index("cells", i);
    // The list must hold every name that OutcomeName gives for kOutcomes, because the loop below
    // looks each one up. A new outcome has to be added here and to the list for the totals.
    const json& cell = p.Object(cells[i], at, {"step", "call", "nested", "runs", "clean", "window", "broken",
                                               "skipped", "lost"});
    (void)p.Count(cell["step"], Sub(at, "step"));
    (void)p.String(cell["call"], Sub(at, "call"));
    (void)p.Bool(cell["nested"], Sub(at, "nested"));
    const uint64_t runs = p.Count(cell["runs"], Sub(at, "runs"));
    if (runs == 0) p.Fail(Sub(at, "runs"), "is 0; a cell has 1 run or more");
    // Written as a subtraction from what is left: first never passes c.runs, as this very check
    // stops it, so the difference cannot wrap.
    if (runs > c.runs - first) p.Fail(Sub(at, "runs"), "takes the cells' runs beyond the " + std::to_string(c.runs) + " of runs");
    const uint64_t ofPart = RunsOfPart(first, runs, c.index, c.count);
    std::vector<uint64_t> counts;
    uint64_t sum = 0;
    for (const bench::Outcome o : bench::kOutcomes) {
      const std::string field = Sub(at, bench::OutcomeName(o));
      const uint64_t n = p.Count(cell[bench::OutcomeName(o)], field, ofPart);
      sum += n;
      // Tested after each outcome, so the message names the field that passes the share. A smaller
      // sum is allowed here, for a part that stopped early.
      if (sum > ofPart)
        p.Fail(field, "makes " + std::to_string(sum) + " runs counted in a cell of which part " +
                          std::to_string(c.index) + " has " + std::to_string(ofPart));
      // Stored in the order of kOutcomes but read further down by the outcome's numeric value, so
      // the two orders have to agree.
      counts.push_back(n);
      c.counts[static_cast<std::size_t>(o)] += n;
    }
    cellCounts.push_back(std::move(counts));
    firsts.push_back(first);
    first += runs;
  }
  // The cells must cover the runs from 0 to c.runs - 1 without a gap. An exploration of no runs
  // therefore has no cells.
  if (first != c.runs) p.Fail("cells", "hold " + std::to_string(first) + " runs; runs says " + std::to_string(c.runs));

  // The totals are the cells'.
  const json& counts = p.Object(d["counts"], "counts", {"clean", "window", "broken", "skipped", "lost"});
  uint64_t total = 0;
  for (const bench::Outcome o : bench::kOutcomes) {
    const std::string field = Sub("counts", bench::OutcomeName(o));
    const uint64_t n = p.Count(counts[bench::OutcomeName(o)], field);
    if (n != c.counts[static_cast<std::size_t>(o)])
      p.Fail(field, "is " + std::to_string(n) + "; the cells count " + std::to_string(c.counts[static_cast<std::size_t>(o)]));
    total += n;
  }
  // Each total has just been matched with its cells, so this ties the stated number of played runs
  // to the cells as well.
  if (total != c.played) p.Fail("played", "is " + std::to_string(c.played) + "; the cells count " + std::to_string(total));

  // The runs not clean: the part's own, in order, each in its cell, as many as the cells say.
  const json& notClean = p.Array(d["notClean"], "notClean");
  std::vector<std::vector<uint64_t>> seen(cellCounts.size(), std::vector<uint64_t>(bench::kOutcomeCount, 0));
  std::optional<uint64_t> previous;
  // Only moves forward, which suffices because the run numbers must rise. It always names a real
  // cell when used: without cells there are no runs, and such an entry is refused first.
  std::size_t cell = 0;
  for (std::size_t i = 0; i < notClean.size(); ++i) {
    const std::string at = Index("notClean", i);
    const json& r = p.Object(notClean[i], at, {"run", "step", "call", "k", "delivered", "outcome", "clean", "order", "why", "broken"});
    // With no runs the limit is 0 rather than 0 - 1, which would wrap; run 0 then passes this line
    // and is refused by the next.
    const uint64_t run = p.Count(r["run"], Sub(at, "run"), c.runs == 0 ? 0 : c.runs - 1);
    if (c.runs == 0) p.Fail(Sub(at, "run"), "names a run of an exploration of none");
    if (run % c.count != c.index)
      p.Fail(Sub(at, "run"), "is run " + std::to_string(run) + ", which is not one of part " + std::to_string(c.index));
    // Strictly rising numbers also rule out a run listed twice.
    if (previous && run <= *previous) p.Fail(Sub(at, "run"), "does not come after run " + std::to_string(*previous));
    previous = run;
    while (cell + 1 < firsts.size() && firsts[cell + 1] <= run) ++cell;
    if (p.Count(r["step"], Sub(at, "step")) != cells[cell]["step"].get<uint64_t>() ||
        p.String(r["call"], Sub(at, "call")) != cells[cell]["call"].get_ref<const std::string&>())
      p.Fail(Sub(at, "call"), "is not the call of the cell of run " + std::to_string(run));
    // k counts from 1 over all runs of the cell, not only this part's: in a cell that starts at
    // run 5, run 7 has k 3.
    if (p.Count(r["k"], Sub(at, "k")) != run - firsts[cell] + 1)
      p.Fail(Sub(at, "k"), "is not the k of run " + std::to_string(run) + " in its cell");
    (void)p.Bool(r["delivered"], Sub(at, "delivered"));
    const auto outcome = OutcomeNamed(p.String(r["outcome"], Sub(at, "outcome")));
    if (!outcome || *outcome == bench::Outcome::Clean) p.Fail(Sub(at, "outcome"), "is no outcome of a run that is not clean");
    if (p.Bool(r["clean"], Sub(at, "clean"))) p.Fail(Sub(at, "clean"), "is true of a run that is not clean");
    if (!r["order"].is_null() && r["order"] != "before" && r["order"] != "after")
      p.Fail(Sub(at, "order"), "must be null, \"before\" or \"after\"");
    (void)p.Strings(r["why"], Sub(at, "why"));
    (void)p.Strings(r["broken"], Sub(at, "broken"));
    const auto o = static_cast<std::size_t>(*outcome);
    // Catches a surplus at the entry that causes it; a shortage can only be seen after the whole
    // list, in the loop below.
    if (++seen[cell][o] > cellCounts[cell][o])
      p.Fail(at, "is one more " + std::string(bench::OutcomeName(*outcome)) + " run than cells[" +
                     std::to_string(cell) + "] counts");
  }
  for (std::size_t i = 0; i < cellCounts.size(); ++i)
    for (const bench::Outcome o : bench::kOutcomes) {
      // Clean runs are counted in the cells but never listed, so there is nothing to compare for
      // them.
      if (o == bench::Outcome::Clean) continue;
      const auto n = static_cast<std::size_t>(o);
      if (seen[i][n] != cellCounts[i][n])
        p.Fail(Sub(Index("cells", i), bench::OutcomeName(o)),
               "is " + std::to_string(cellCounts[i][n]) + "; notClean lists " + std::to_string(seen[i][n]));
    }

  // Where the part stopped: one of its runs, in its cell.
  const json& last = d["last"];
  if (!last.is_null()) {
    const json& l = p.Object(last, "last", {"run", "step", "call", "k"});
    const uint64_t run = p.Count(l["run"], "last.run", c.runs == 0 ? 0 : c.runs - 1);
    // The test for no runs refuses any last in an empty exploration, even run 0, which part 0
    // would otherwise be granted.
    if (c.runs == 0 || run % c.count != c.index) p.Fail("last.run", "is no run of part " + std::to_string(c.index));
    (void)p.Count(l["step"], "last.step");
    (void)p.String(l["call"], "last.call");
    (void)p.Count(l["k"], "last.k");
  }
  return c;
}

// The plan's cells as the parts give them, without their counts: the same in every part.
json Skeleton(const json& cells) {
  // The outcome counts are left out because they rightly differ from part to part; step, call,
  // nested, runs and the order of the cells must not.
  json out = json::array();
  for (const json& cell : cells)
    out.push_back({{"step", cell["step"]}, {"call", cell["call"]}, {"nested", cell["nested"]}, {"runs", cell["runs"]}});
  return out;
}

}  // namespace

// The base class is built before the members, so f and at are still whole when the message is put
// together and are moved from only afterwards. An empty file or field leaves out its piece and the
// colon.
MergeError::MergeError(std::string f, std::string at, const std::string& message)
    : std::runtime_error((f.empty() ? "" : EscapedText(f) + ": ") + (at.empty() ? "" : at + ": ") + message),
      file(std::move(f)),
      field(std::move(at)) {}

json MergeExploreParts(const std::vector<ExplorePart>& given) {
  if (given.empty()) throw MergeError("", "", "no part given");
  std::vector<Part> parts;
  std::vector<Checked> checked;
  for (const ExplorePart& g : given) {
    parts.emplace_back(g);
    checked.push_back(Check(parts.back()));
  }
  // Taken only after the loop, since emplace_back may move the Parts and would leave an earlier
  // reference dangling.
  const json& first = parts.front().doc();
  const json skeleton = Skeleton(first["cells"]);
  const uint64_t count = checked.front().count;
  std::set<uint64_t> indices;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const Part& p = parts[i];
    const json& d = p.doc();
    const std::string other = "is not the one of " + EscapedText(parts.front().file()) +
                              ": a part of another exploration (or of an edited scenario or module library)";
    if (d["digest"] != first["digest"]) p.Fail("digest", other);
    // Compared as JSON values, so two null sweeps agree, while null and a number do not.
    if (d["sweep"] != first["sweep"]) p.Fail("sweep", other);
    if (d["runs"] != first["runs"]) p.Fail("runs", other);
    if (checked[i].count != count) p.Fail("shard.count", other);
    if (d["baseline"] != first["baseline"]) p.Fail("baseline", other);
    if (Skeleton(d["cells"]) != skeleton) p.Fail("cells", other);
    if (!indices.insert(checked[i].index).second)
      p.Fail("shard.index", "part " + std::to_string(checked[i].index) + " is given twice");
  }
  // The indices are distinct and each below count, so an equal number of parts means that none is
  // absent. Otherwise the lowest gap is named: with parts 0 and 2 of 4 given, it is part 1.
  if (count != parts.size()) {
    uint64_t missing = 0;
    while (indices.contains(missing)) ++missing;
    throw MergeError("", "", "part " + std::to_string(missing) + " of " + std::to_string(count) +
                                              " is missing");
  }

  // The copy brings along what the parts have in common, such as the digest, the baseline and the
  // plan of the cells. What belongs to the first part alone is reset or replaced below.
  json out = first;
  // The result presents itself as part 0 of 1, the part to which every run belongs.
  out["shard"] = {{"index", 0}, {"count", 1}};
  out["last"] = nullptr;
  uint64_t played = 0;
  bool complete = true;
  json counts = json::object();
  for (const bench::Outcome o : bench::kOutcomes) counts[bench::OutcomeName(o)] = 0;
  // The copied cells still hold the first part's counts; without zeroing, the loop below would add
  // that part twice.
  for (json& c : out["cells"])
    for (const bench::Outcome o : bench::kOutcomes) c[bench::OutcomeName(o)] = 0;
  std::vector<json> notClean;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const json& d = parts[i].doc();
    // The parts' shares do not overlap, so the sum stays within the number of runs and cannot
    // overflow.
    played += checked[i].played;
    complete = complete && checked[i].complete;
    for (const bench::Outcome o : bench::kOutcomes) {
      const char* k = bench::OutcomeName(o);
      counts[k] = counts[k].get<uint64_t>() + checked[i].counts[static_cast<std::size_t>(o)];
      // The same position means the same cell in every part, because the skeletons were found
      // equal.
      for (std::size_t c = 0; c < d["cells"].size(); ++c)
        out["cells"][c][k] = out["cells"][c][k].get<uint64_t>() + d["cells"][c][k].get<uint64_t>();
    }
    for (const json& r : d["notClean"]) notClean.push_back(r);
    // Keeps the highest run at which a part stopped: of 12 and 10 it is 12. It stays null when no
    // part gives one.
    if (!d["last"].is_null() && (out["last"].is_null() || d["last"]["run"].get<uint64_t>() > out["last"]["run"].get<uint64_t>()))
      out["last"] = d["last"];
  }
  // Each list is in order already, but the parts' runs interleave. No two entries compare equal,
  // as a run belongs to one part only, so the result does not depend on the order in which the
  // parts were given.
  std::sort(notClean.begin(), notClean.end(), [](const json& a, const json& b) {
    return a["run"].get<uint64_t>() < b["run"].get<uint64_t>();
  });
  out["played"] = played;
  out["complete"] = complete;
  out["counts"] = counts;
  out["notClean"] = notClean;
  return out;
}

}  // namespace quillor::show
