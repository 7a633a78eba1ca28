// An exploration of a scenario: every step a module makes downward or to the manager, with
// every upward call each MAC of the scenario can make at that moment arriving before each
// of its indivisible steps; every upward step of a MAC's, and every interrupt step's
// handling, with the same MAC's calls arriving inside it (nested). Each run is judged by the
// serial orders (bench/judge.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "judge/sweep.h"
#include "play/play.h"
#include "scenario/scenario.h"

namespace quillor::bench {

// One step with one interrupting call: runs k = 1 to `steps`.
struct ExploreCell {
  std::size_t step = 0;  // the step interrupted; for a nested cell, the step whose handling is
  std::string call;      // the interrupting call as the table names it: "receiveLookahead KESTREL"
  bool nested = false;   // the call arrives inside another upward call of the same MAC
  InterruptAt at;        // where it arrives; its k is each run's
  PlayOptions base;      // the options of every run (the scenario's interrupts that do not arrive)
  uint64_t steps = 0;
  // Why no run of the cell can be played, known from the scenario as written (nothing is
  // bound to the MAC before the step nor after it): its runs are skipped unplayed.
  std::optional<std::string> unplayable;
};

struct ExplorePlan {
  std::vector<ExploreCell> cells;
  std::vector<uint64_t> first;  // the index of each cell's first run
  uint64_t runs = 0;
  // The scenario played as written: what it breaks of the invariants and the contract.
  std::vector<std::string> baseline;
  // Run n: its cell and its k.
  [[nodiscard]] std::pair<std::size_t, uint64_t> RunAt(uint64_t n) const;
};

// The cells of a scenario's exploration, from the scenario played as written.
[[nodiscard]] ExplorePlan PlanExploration(const Scenario& s, const Played& asWritten);
// The sweep of step `step` (`--sweep`) as an exploration of one cell: the scenario's own
// interrupt of that step arriving before each of its indivisible steps (SweptCallOf), from
// the scenario played without that interrupt, whose invariants are the baseline. Throws
// ScenarioError when no interrupt step arrives during the step. Its runs are the sweep's, k for k, so that
// a sweep too can be spread over processes and parts.
[[nodiscard]] ExplorePlan PlanSweep(const Scenario& s, std::size_t step, const Played& without);

// Plays the runs of a plan; the serial orders of a cell are played the first time one of its
// runs is. The runs of a cell are best asked for one after the other, as their numbers go:
// the explorer keeps the system of one cell at a time (bench/resume.h) and makes it again
// for a cell asked for anew.
class Explorer {
 public:
  Explorer(const Scenario& s, const ExplorePlan& plan, PlayWith play);
  [[nodiscard]] SweepRun Run(uint64_t n);

 private:
  const Scenario& s_;
  const ExplorePlan& plan_;
  PlayWith play_;
  std::size_t cell_ = 0;                // the cell of sweep_
  std::unique_ptr<CallSweep> sweep_;  // of the cell whose run was played last
};

}  // namespace quillor::bench
