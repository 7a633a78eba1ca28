#include "show/explore_report.h"

#include <iterator>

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
  [[nodiscard]] std::size_t size() const { return static_cast<std::size_t>(std::distance(from, to)); }
};
CellRuns RunsOfCell(const PlayedRuns& runs, const bench::ExplorePlan& plan, std::size_t c) {
  return {runs.lower_bound(plan.first[c]), runs.lower_bound(plan.first[c] + plan.cells[c].steps)};
}

}  // namespace

json CountsJson(const bench::OutcomeCounts& counts) {
  json out = json::object();
  for (const bench::Outcome o : bench::kOutcomes) out[bench::OutcomeName(o)] = counts[o];
  return out;
}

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
  for (std::size_t c = 0; c < plan.cells.size(); ++c) {
    InterruptCell cell;
    cell.step = plan.cells[c].step;
    cell.call = (plan.cells[c].nested ? "inside it " : "") + plan.cells[c].call;
    for (const auto& [n, r] : RunsOfCell(runs, plan, c)) cell.runs.push_back(r);
    if (!cell.runs.empty()) table.cells.push_back(std::move(cell));
  }
  return table;
}

json ExploreJson(const bench::ExplorePlan& plan, const PlayedRuns& runs, const ExploreReport& report) {
  bench::OutcomeCounts counts;
  for (const auto& [n, r] : runs) counts.Add(r.outcome);
  json cells = json::array();
  json notClean = json::array();
  for (std::size_t c = 0; c < plan.cells.size(); ++c) {
    bench::OutcomeCounts cc;
    for (const auto& [n, r] : RunsOfCell(runs, plan, c)) {
      cc.Add(r.outcome);
      if (r.outcome != bench::Outcome::Clean) {
        json j = SweepRunJson(r);
        j["run"] = n;
        j["step"] = plan.cells[c].step;
        j["call"] = plan.cells[c].call;
        notClean.push_back(std::move(j));
      }
    }
    json cell = {{"step", plan.cells[c].step},
                 {"call", plan.cells[c].call},
                 {"nested", plan.cells[c].nested},
                 {"runs", plan.cells[c].steps}};
    cell.update(CountsJson(cc));
    cells.push_back(std::move(cell));
  }
  const auto last = report.last;
  return json{{"scenario", report.scenarioFile},
              {"sweep", report.sweep ? json(*report.sweep) : json(nullptr)},
              {"runs", plan.runs},
              {"shard", {{"index", report.shardIndex}, {"count", report.shardCount}}},
              {"played", runs.size()},
              {"complete", !report.cut && !report.interrupted},
              {"last", !last ? json(nullptr)
                             : json{{"run", *last},
                                    {"step", plan.cells[plan.RunAt(*last).first].step},
                                    {"call", plan.cells[plan.RunAt(*last).first].call},
                                    {"k", plan.RunAt(*last).second}}},
              {"baseline", plan.baseline},
              {"counts", CountsJson(counts)},
              {"cells", cells},
              {"notClean", notClean}};
}

void PrintExploration(std::ostream& out, const bench::Scenario& s, const bench::ExplorePlan& plan,
                      const PlayedRuns& runs, const ExploreReport& report) {
  bench::OutcomeCounts counts;
  for (const auto& [n, r] : runs) counts.Add(r.outcome);
  // What the baseline's runs are: the scenario as written, or a sweep's without its interrupt.
  const std::string baselineName =
      report.sweep ? "the scenario without the interrupt" : "the scenario as written";
  if (!s.description.empty()) out << "scenario: " << EscapedText(s.description) << "\n";
  out << "step  call  runs: clean window broken skipped\n";
  for (std::size_t c = 0; c < plan.cells.size(); ++c) {
    const auto cellRuns = RunsOfCell(runs, plan, c);
    bench::OutcomeCounts cc;
    for (const auto& [n, r] : cellRuns) cc.Add(r.outcome);
    const std::size_t n = cellRuns.size();
    if (n == 0) continue;
    out << "  steps[" << plan.cells[c].step << "] "
        << bench::ActionKey(s.steps[plan.cells[c].step].action) << ", "
        << (plan.cells[c].nested ? "inside it " : "") << EscapedText(plan.cells[c].call) << ": " << n
        << " runs: " << cc.Text() << "\n";
    for (const auto& [number, r] : cellRuns) {
      if (r.outcome != bench::Outcome::Broken && r.outcome != bench::Outcome::Window) continue;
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
    out << "stopped after " << report.asked << " of " << report.planned << " runs (--max-runs)";
    if (report.last) {
      const auto [cell, k] = plan.RunAt(*report.last);
      out << ", the last of them steps[" << plan.cells[cell].step << "] with "
          << (plan.cells[cell].nested ? "inside it " : "") << EscapedText(plan.cells[cell].call)
          << " at k = " << k;
    }
    out << "\n";
  }
  if (report.interrupted) out << "interrupted after " << runs.size() << " of " << report.asked << " runs\n";
}

}  // namespace quillor::show
