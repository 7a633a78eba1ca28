/*
 * Turns the played runs of an exploration plan into JSON, a text summary and the table of a page.
 * All three walk the plan's cells in order and pick each cell's runs out of the one map by run
 * number, so they depend on a cell's runs being numbered without gaps. Counts are added up afresh
 * from the runs for each output. A plan may be played only in part: the JSON still lists every
 * cell, while the text and the page leave out cells without a played run.
 */
#include "show/explore_report.h"

#include <iterator>

#include "inspect/json_stream.h"
#include "show/escape.h"
#include "show/run_text.h"

namespace quillor::show {

namespace {

using nlohmann::json;

// The runs played of one cell of a plan, by number, in the order of their numbers.
struct CellRuns {
  PlayedRuns::const_iterator from, to;
  [[nodiscard]] auto begin() const { return from; }
  [[nodiscard]] auto end() const { return to; }
  // Map iterators cannot be subtracted, so this steps through the cell's runs each time it is
  // called.
  [[nodiscard]] std::size_t size() const { return static_cast<std::size_t>(std::distance(from, to)); }
};
// The range is half open: a cell whose first run is 10 with 5 steps covers 10 to 14, and if only
// 12 and 13 were played it yields those two. The iterators point into `runs`, which must outlive
// the result.
CellRuns RunsOfCell(const PlayedRuns& runs, const bench::ExplorePlan::Walk& walk) {
  return {runs.lower_bound(walk.first()), runs.lower_bound(walk.first() + walk.cell().steps)};
}

bench::OutcomeCounts CountsOf(const PlayedRuns& runs) {
  bench::OutcomeCounts c;
  for (const auto& [n, r] : runs) c.Add(r.outcome);
  return c;
}

}  // namespace

// An outcome that never occurred still gets its key, with a zero count.
json CountsJson(const bench::OutcomeCounts& counts) {
  json out = json::object();
  for (const bench::Outcome o : bench::kOutcomes) out[bench::OutcomeName(o)] = counts[o];
  return out;
}

// A missing key or a value of another type makes the JSON library throw. An "order" that is no
// string, such as null, leaves the field as SweepRun sets it up.
bench::SweepRun RunOfJson(const json& j) {
  bench::SweepRun r;
  r.k = j.at("k").get<uint64_t>();
  r.delivered = j.at("delivered").get<bool>();
  if (const auto o = bench::OutcomeNamed(j.at("outcome").get<std::string>())) r.outcome = *o;
  if (j.at("order").is_string())
    r.order = j.at("order") == "before" ? bench::Timing::Before : bench::Timing::After;
  r.why = j.at("why").get<std::vector<std::string>>();
  r.broken = j.at("broken").get<std::vector<std::string>>();
  return r;
}

InterruptTable TableOfExploration(const bench::ExplorePlan& plan, const PlayedRuns& runs) {
  InterruptTable table;
  table.baseline = plan.baseline;
  for (bench::ExplorePlan::Walk walk(plan); walk.Next();) {
    const CellRuns cellRuns = RunsOfCell(runs, walk);
    if (cellRuns.size() == 0) continue;
    InterruptCell cell;
    cell.step = walk.cell().step;
    cell.call = (walk.cell().nested ? "inside it " : "") + walk.cell().call;
    for (const auto& [n, r] : cellRuns) cell.runs.push_back(r);
    table.cells.push_back(std::move(cell));
  }
  return table;
}

void WriteExploreJson(std::ostream& out, const bench::ExplorePlan& plan, const PlayedRuns& runs,
                      const ExploreReport& report) {
  const json counts = CountsJson(CountsOf(runs));
  json last = nullptr;
  if (report.last) {
    const auto [cell, k] = plan.RunAt(*report.last);
    last = json{{"run", *report.last}, {"step", cell.step}, {"call", cell.call}, {"k", k}};
  }
  // The nulls of "cells" and "notClean" only hold their places; the writers in `lists` below
  // supply both.
  const json doc{{"scenario", report.scenarioFile},
                 {"digest", report.digest},
                 {"sweep", report.sweep ? json(*report.sweep) : json(nullptr)},
                 {"runs", plan.runs},
                 {"shard", {{"index", report.shardIndex}, {"count", report.shardCount}}},
                 {"played", runs.size()},
                 {"complete", !report.cut && !report.interrupted},
                 {"last", last},
                 {"baseline", plan.baseline},
                 {"counts", counts},
                 {"cells", nullptr},
                 {"notClean", nullptr}};
  const inspect::JsonLists lists{
      {"cells",
       [&](inspect::JsonListWriter& list) {
         for (bench::ExplorePlan::Walk walk(plan); walk.Next();) {
           bench::OutcomeCounts cc;
           for (const auto& [n, r] : RunsOfCell(runs, walk)) cc.Add(r.outcome);
           // "runs" is the cell's size in the plan, while the counts cover what was played: a cell
           // of 5 steps with 2 runs played gives 5 beside counts for 2.
           json cell{{"step", walk.cell().step},
                     {"call", walk.cell().call},
                     {"nested", walk.cell().nested},
                     {"runs", walk.cell().steps}};
           cell.update(CountsJson(cc));
           list.Add(cell);
         }
       }},
      {"notClean", [&](inspect::JsonListWriter& list) {
         // The map gives the runs in rising order, so one walk can be moved along for the whole
         // list. Clean runs are passed over before the walk is moved.
         bench::ExplorePlan::Walk walk(plan);
         for (const auto& [n, r] : runs) {
           if (r.outcome == bench::Outcome::Clean || !walk.To(n)) continue;
           json j = SweepRunJson(r);
           j["run"] = n;
           j["step"] = walk.cell().step;
           j["call"] = walk.cell().call;
           list.Add(j);
         }
       }}};
  inspect::WriteJsonDocument(out, doc, lists);
}

std::string ExploreDigest(const std::vector<std::string>& texts) {
  // FNV-1a over each text's length and bytes, so that no two lists of texts run together.
  uint64_t h = 0xcbf29ce484222325ULL;
  const auto add = [&](unsigned char b) {
    h ^= b;
    h *= 0x100000001b3ULL;
  };
  for (const std::string& t : texts) {
    // The length goes in first as eight bytes, lowest first. The lists {"ab", "c"} and {"a", "bc"}
    // hold the same bytes, but their lengths 2, 1 and 1, 2 feed the hash differently.
    for (int i = 0; i < 8; ++i) add(static_cast<unsigned char>(t.size() >> (8 * i)));
    for (const char c : t) add(static_cast<unsigned char>(c));
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "fnv1a64:";
  // Takes the highest four bits first and keeps leading zeros, so the text is the same length for
  // any hash.
  for (int i = 15; i >= 0; --i) out.push_back(kHex[(h >> (4 * i)) & 0xF]);
  return out;
}

void PrintExploration(std::ostream& out, const bench::Scenario& s, const bench::ExplorePlan& plan,
                      const PlayedRuns& runs, const ExploreReport& report) {
  const bench::OutcomeCounts counts = CountsOf(runs);
  // What the baseline's runs are: the scenario as written, or a sweep's without its interrupt.
  const std::string baselineName =
      report.sweep ? "the scenario without the interrupt" : "the scenario as written";
  if (!s.description.empty()) out << "scenario: " << EscapedText(s.description) << "\n";
  out << "step  call  runs: clean window broken skipped\n";
  for (bench::ExplorePlan::Walk walk(plan); walk.Next();) {
    const CellRuns cellRuns = RunsOfCell(runs, walk);
    const std::size_t n = cellRuns.size();
    if (n == 0) continue;
    const bench::ExploreCell& cell = walk.cell();
    bench::OutcomeCounts cc;
    for (const auto& [number, r] : cellRuns) cc.Add(r.outcome);
    // The cell's step indexes `s.steps`, so `s` must be the scenario the plan was made from.
    out << "  steps[" << cell.step << "] " << bench::ActionKey(s.steps[cell.step].action) << ", "
        << (cell.nested ? "inside it " : "") << EscapedText(cell.call) << ": " << n << " runs: " << cc.Text()
        << "\n";
    for (const auto& [number, r] : cellRuns) {
      // Runs of other outcomes show only in the cell's counts above.
      if (r.outcome != bench::Outcome::Broken && r.outcome != bench::Outcome::Window &&
          r.outcome != bench::Outcome::Lost)
        continue;
      out << "    k = " << r.k << ": " << bench::OutcomeName(r.outcome);
      for (const std::string& w : r.why) out << ": " << EscapedText(w);
      out << "\n";
      for (const std::string& b : r.broken) out << "      " << EscapedText(b) << "\n";
    }
  }
  out << baselineName << ": " << (plan.baseline.empty() ? "clean" : "broken") << "\n";
  for (const std::string& b : plan.baseline) out << "  " << EscapedText(b) << "\n";
  out << runs.size() << " runs: " << counts.Text() << "\n";
  if (report.cut) {
    // With 250 runs planned and 100 asked for, this reads "stopped after 100 of 250 runs".
    out << "stopped after " << report.asked << " of " << report.planned << " runs (--max-runs)";
    if (report.last) {
      const auto [cell, k] = plan.RunAt(*report.last);
      out << ", the last of them steps[" << cell.step << "] with " << (cell.nested ? "inside it " : "")
          << EscapedText(cell.call) << " at k = " << k;
    }
    out << "\n";
  }
  // Measured against the runs asked for, not those planned: with 100 asked for and 40 played it
  // says 40 of 100. It can follow the line about --max-runs.
  if (report.interrupted) out << "interrupted after " << runs.size() << " of " << report.asked << " runs\n";
}

}  // namespace quillor::show
