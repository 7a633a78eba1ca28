// `quillor run --explore`: the runs of an exploration (bench/explore.h) spread over worker
// processes, the summary table or the JSON of every run that is not clean.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "cli/options.h"
#include "cli/status.h"
#include "cli/supervise.h"
#include "judge/sweep.h"
#include "scenario/scenario.h"

namespace quillor::cli {

// The part of the runs to play: the I-th of N (from 0).
struct Shard {
  uint64_t index = 0, count = 1;
};
// --shard I/N, or QUILLOR_SHARD_INDEX and QUILLOR_TOTAL_SHARDS; refuses what is no part.
[[nodiscard]] Shard ShardOf(const RunOptions& o);
// --max-runs N: a positive count of runs; none when not given. 0, a negative number and what
// is no number are refused.
[[nodiscard]] std::optional<uint64_t> MaxRunsOf(const RunOptions& o);

// What an exploration takes beside its options: how code not ours is watched in its workers,
// and the digest of its inputs that its parts carry (show::ExploreDigest).
struct ExploreSetup {
  Supervision supervision;
  std::string digest;
};

// With `sweep`, the runs of the sweep of that step (--sweep with -j, --max-runs or --shard),
// reported as an exploration of one cell.
[[nodiscard]] ExitStatus ExploreScenario(const CommonOptions& common, const RunOptions& o,
                                         const bench::Scenario& s, const bench::PlayWith& play,
                                         const ExploreSetup& setup,
                                         std::optional<std::size_t> sweep = std::nullopt);

// `quillor explore-merge FILE...`: the parts' JSON reports joined into the one report the
// whole exploration gives, on standard output; refuses parts of different explorations, a
// part given twice and a part missing.
[[nodiscard]] ExitStatus MergeExplorations(const std::vector<std::string>& files);

}  // namespace quillor::cli
