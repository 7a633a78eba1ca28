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

// The plan of an exploration: how many runs it has and what the scenario as written breaks,
// and its cells, walked in the order of their runs rather than kept, so that a plan costs
// time linear in the scenario's steps and memory of one step's cells, whatever the runs. Its
// runs are numbered cell by cell from 0.
class ExplorePlan {
 public:
  ExplorePlan() = default;
  // The scenario played as written: what it breaks of the invariants and the contract.
  std::vector<std::string> baseline;
  uint64_t runs = 0;
  std::size_t cellCount = 0;

  // The cells one after the other, each with the number of its first run.
  class Walk {
   public:
    explicit Walk(const ExplorePlan& plan);
    // The next cell; false after the last.
    bool Next();
    [[nodiscard]] const ExploreCell& cell() const { return cells_[at_]; }
    [[nodiscard]] uint64_t first() const { return first_; }
    // Walks on to the cell of run n (not before the cell it is at); false when there is none.
    bool To(uint64_t n);

   private:
    void StepCells(std::size_t i);
    const ExplorePlan* plan_;
    std::size_t step_ = 0;  // the next step whose cells are made
    std::vector<ExploreCell> cells_;  // of the step walked
    std::size_t at_ = 0;
    bool started_ = false;
    uint64_t first_ = 0;
    // The confirmations each MAC owes at the start of step_: the trace read so far.
    std::size_t traced_ = 0;
    std::vector<std::vector<ScenarioStep>> owed_;
  };
  // Run n: its cell and its k (one walk from the start).
  [[nodiscard]] std::pair<ExploreCell, uint64_t> RunAt(uint64_t n) const;

 private:
  friend ExplorePlan PlanExploration(const Scenario& s, Played asWritten);
  friend ExplorePlan PlanSweep(const Scenario& s, std::size_t step, const Played& without);
  const Scenario* s_ = nullptr;
  std::shared_ptr<const Played> asWritten_;  // an exploration's: the cells are read off it
  std::vector<std::size_t> macs_;            // the scenario's MACs
  std::vector<std::size_t> boundIn_;         // the step in which something first bound to each module
  std::optional<ExploreCell> only_;          // a sweep's one cell
};

// The plan of a scenario's exploration, from the scenario played as written (kept by the
// plan, which reads its cells off it as it is walked).
[[nodiscard]] ExplorePlan PlanExploration(const Scenario& s, Played asWritten);
// The sweep of step `step` (`--sweep`) as an exploration of one cell: the scenario's own
// interrupt of that step arriving before each of its indivisible steps (SweptCallOf), from
// the scenario played without that interrupt, whose invariants are the baseline. Throws
// ScenarioError when no interrupt step arrives during the step. Its runs are the sweep's, k for k, so that
// a sweep too can be spread over processes and parts.
[[nodiscard]] ExplorePlan PlanSweep(const Scenario& s, std::size_t step, const Played& without);

// Plays the runs of a plan; the serial orders of a cell are played the first time one of its
// runs is. The runs are best asked for in the order of their numbers: the explorer walks the
// plan along (again from the start for a run before the last one's cell) and keeps the system
// of one cell at a time (bench/resume.h), made again for a cell asked for anew.
class Explorer {
 public:
  Explorer(const Scenario& s, const ExplorePlan& plan, PlayWith play);
  [[nodiscard]] SweepRun Run(uint64_t n);

 private:
  const Scenario& s_;
  const ExplorePlan& plan_;
  PlayWith play_;
  std::optional<ExplorePlan::Walk> walk_;
  uint64_t cellFirst_ = 0;              // the first run of the cell of sweep_
  std::unique_ptr<CallSweep> sweep_;  // of the cell whose run was played last
};

}  // namespace quillor::bench
