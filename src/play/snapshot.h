// A scenario played up to the start of one of its steps and kept there whole, so that the
// steps from there on are played again and again, each time from the same point, for what
// those steps cost rather than for a boot and the steps before.
//
// What is kept, and put back in place before each run (nothing is booted again):
//  * the machine (Machine::Keep): its memory, copied back only where it was written since,
//    the blocks given out, the descriptor tables with their caches and rights, the contexts,
//    the registers, the calls under way, the entries bound to code, the interrupt armed;
//  * the kernel (Kernel::Keep): the record, the calls counted and failures armed, the bound
//    messages, the packet slots, the devices, the handles of the file system;
//  * each module's host side (NetworkModule::Keep): description and scripted answers, the
//    driver made of it, its initialization report, the calls it saw, its hooks; and the
//    counts of the answers scripted one per call, which its hooks share;
//  * the player's own: which module owns which code segment and registry slot, how far each
//    module's loading went, the scenario's program (made since: it goes again), the trace
//    and the verifier's watch as they stood, and what the run had come to (results, states).
// Not kept: the files of the host directories the drives map (a step that writes one leaves
// it written), the requests the logging device recorded after the boot (no run reads them),
// and the own state of hooks that PlayOptions::behave gives (behave is called once, when the
// system is first built: a run from the kept point sees its hooks as the last run left them).
#pragma once

#include <cstddef>
#include <memory>

#include "inspect/boot.h"
#include "play/play.h"
#include "scenario/scenario.h"

namespace quillor::bench {

// A machine booted as Play boots it, kept as the boot left it (the machine and the kernel), to
// play any scenario on: each Play puts the boot back first, so that it gives what Play gives
// on a fresh boot of the same setup, for a restore instead of a boot. For callers that play
// many scenarios on one setup (a fuzzer, one input a scenario).
class KeptBoot {
 public:
  explicit KeptBoot(const inspect::BootSetup& setup);
  ~KeptBoot();
  KeptBoot(const KeptBoot&) = delete;
  KeptBoot& operator=(const KeptBoot&) = delete;

  [[nodiscard]] Played Play(const Scenario& s, const PlayOptions& options = {});

 private:
  struct System;
  std::unique_ptr<System> system_;
};

class PlaySnapshot {
 public:
  // Boots as Play does, plays the steps before `from` with `base`, and keeps the system at
  // the start of step `from` (from == the number of steps: at the end). Throws
  // std::invalid_argument for a `from` beyond the steps.
  PlaySnapshot(const Scenario& s, const inspect::BootSetup& setup, std::size_t from,
               const PlayOptions& base = {});
  ~PlaySnapshot();
  PlaySnapshot(const PlaySnapshot&) = delete;
  PlaySnapshot& operator=(const PlaySnapshot&) = delete;

  // Puts the system back at the start of step from() and plays the rest with `options`:
  // what Play would give with the same options, when those of the steps before from() are
  // `base`'s. The interrupts of the steps from from() on arrive as `options` says, the
  // verifier is on or off and the states kept or not as it says; `options.behave` is not
  // called again (base's hooks stay). A process may fork once the snapshot is made and play
  // runs from it in each child.
  [[nodiscard]] Played PlayRest(const PlayOptions& options);
  [[nodiscard]] std::size_t from() const;

 private:
  struct System;
  std::unique_ptr<System> system_;
};

}  // namespace quillor::bench
