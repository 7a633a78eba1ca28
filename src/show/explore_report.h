// What `quillor run --explore` shows of an exploration (judge/explore.h), and of a sweep
// spread over processes and parts, which is an exploration of one cell: the table of its
// steps and interrupting calls with the counts of each cell and the runs that are not
// clean, as text, as the JSON of `--json` and as the table of its page.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "judge/explore.h"
#include "judge/judge.h"
#include "judge/sweep.h"
#include "scenario/scenario.h"
#include "show/run_page.h"

namespace quillor::show {

// The runs played of a plan, by their numbers.
using PlayedRuns = std::map<uint64_t, bench::SweepRun>;

// What part of the plan was asked for and how far its play came.
struct ExploreReport {
  std::string scenarioFile;            // as the command line named it
  // What the parts of one exploration must agree on: a digest of the scenario's text and of
  // the module libraries' bytes (ExploreDigest), so that parts of an edited scenario never join.
  std::string digest;
  std::optional<std::size_t> sweep;    // the step of a sweep; none: an exploration
  uint64_t shardIndex = 0, shardCount = 1;
  uint64_t planned = 0;                // the runs of the part
  uint64_t asked = 0;                  // of them, those to play (fewer with --max-runs)
  std::optional<uint64_t> last;        // the last run asked for; none: none was
  bool cut = false;                    // --max-runs stopped the part before its end
  bool interrupted = false;            // a signal ended the runs
};

// The counts of each outcome as the JSON gives them: {clean, window, broken, skipped}.
[[nodiscard]] nlohmann::json CountsJson(const bench::OutcomeCounts& counts);

// A run as the workers of an exploration hand it on and as its JSON lists it, SweepRunJson
// (show/run_text.h), read back.
[[nodiscard]] bench::SweepRun RunOfJson(const nlohmann::json& j);

// The JSON of `--json`, {scenario, digest, sweep, runs, shard, played, complete, last, baseline,
// counts, cells, notClean}, written as it is made (its cells one at a time), as dump(2) would
// write it, without a line end after it.
void WriteExploreJson(std::ostream& out, const bench::ExplorePlan& plan, const PlayedRuns& runs,
                      const ExploreReport& report);

// The digest of the texts the runs depend on (the scenario, the module libraries), as a part
// gives it: "fnv1a64:" and 16 hexadecimal digits. It tells an edited file from the one the
// other parts played; it is no defence against a part made up on purpose.
[[nodiscard]] std::string ExploreDigest(const std::vector<std::string>& texts);
// The summary table: each cell played with its counts and the runs of it broken or in a
// window, the baseline, the counts of all, and where a part stopped.
void PrintExploration(std::ostream& out, const bench::Scenario& s, const bench::ExplorePlan& plan,
                      const PlayedRuns& runs, const ExploreReport& report);
// The table of its page: the cells of which runs were played.
[[nodiscard]] InterruptTable TableOfExploration(const bench::ExplorePlan& plan, const PlayedRuns& runs);

}  // namespace quillor::show
