// Interrupts swept over a step: the scenario is played once for every indivisible step k of
// one of its steps, with the scenario's interrupt for that step arriving before k, and each
// run is checked against the invariants that hold however an indication falls between the
// vector's steps:
//  * no indication-off request is lost or counted twice: each vector's indicationOffCount
//    is what the IndicationOff and IndicationOn calls and the indicate bytes its clients left
//    at 0 make of it (a ResetMac clears it at some point between its arrival and its
//    hand-over to the MAC);
//  * each client offered a frame or a status is called at most once for it, in table order,
//    and a frame is offered to no client after one took it; the MAC gets the status of the
//    client that ended the offer (GeneralFailure when none was offered it);
//  * the filters are consistent: each client's packetFilter is the one it last asked for
//    (0 after a refusal or a failed confirmation), and each SetPacketFilter the vector
//    sends to the MAC carries the OR of its clients' filters.
// Each run is judged first by the serial orders (bench/judge.h): the interrupt's call made
// just before the swept step, or just after it. A run with the interrupt in which the
// verifier found a module breaking its contract (a warning of bench/verifier.h, not a note)
// counts as broken too; of the run without it, which is not the scenario as written, only
// the invariants are asked. A run whose interrupt could not be played when it arrived (the
// MAC had nothing bound yet, or its indications were off) is skipped, never broken.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "judge/judge.h"
#include "play/play.h"
#include "play/resume.h"
#include "scenario/scenario.h"

namespace quillor::bench {

// What a played scenario breaks of the invariants, one line each; empty when it keeps them.
// A step that could not be played counts as broken too.
[[nodiscard]] std::vector<std::string> CheckInvariants(const Played& p);

struct SweepRun {
  uint64_t k = 0;           // the interrupt arrived before this step of the swept step
  bool delivered = false;   // it arrived at all
  std::vector<std::string> broken;  // what a broken run broke
  Outcome outcome = Outcome::Clean;
  std::optional<Timing> order;     // the serial order a clean run equals
  std::vector<std::string> why;     // a window's or a skipped run's reason
};

// Plays and judges the runs of one interrupting call over steps 1 to `steps` of its step:
// `at` says which call arrives where (its k is set for each run), `base` the options of
// every run (the scenario's interrupts that do not arrive). The serial orders and the run
// without the call are played once; every run is the rest of a session kept at the start of
// the step (bench/resume.h).
class CallSweep {
 public:
  CallSweep(const Scenario& s, const PlayWith& play, InterruptAt at, PlayOptions base);
  [[nodiscard]] SweepRun Run(uint64_t k);
  // The warnings of the module contract in the serial orders, each once: a module's own
  // breach, which every run that equals an order has too, is reported here and not with
  // each run.
  [[nodiscard]] std::vector<std::string> OrderWarnings() const;

 private:
  const Scenario& s_;
  InterruptAt at_;
  PlayOptions base_;
  ScenarioSession session_;
  SerialOrders orders_;
};

struct SweepReport {
  std::size_t step = 0;       // the step swept
  std::size_t interrupt = 0;  // the interrupt step that arrives in it
  uint64_t steps = 0;         // the indivisible steps of the swept step without the interrupt
  std::vector<std::string> baseline;  // what the run without the interrupt breaks
  std::vector<std::string> orders;    // the contract's warnings in the serial orders
  std::vector<SweepRun> runs;         // k = 1 to steps
  [[nodiscard]] bool Clean() const;
};


// What a sweep of step `step` plays: its interrupting call, the scenario's interrupt of that
// step, and the options of its runs (`without`: that interrupt arrives where the sweep puts it
// and nowhere else). Throws ScenarioError when the step is no step of the scenario or no
// interrupt arrives in it.
struct SweptCall {
  InterruptAt at;
  PlayOptions without;
};
[[nodiscard]] SweptCall SweptCallOf(const Scenario& s, std::size_t step);

// Sweeps the interrupt of step `step` over every indivisible step of it. Throws
// ScenarioError when the step is no step of the scenario or no interrupt arrives in it.
[[nodiscard]] SweepReport Sweep(const Scenario& s, std::size_t step, const PlayWith& play);

}  // namespace quillor::bench
