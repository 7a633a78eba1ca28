// A scenario played up to a step once, and the rest of it played from there as often as a
// sweep or an exploration asks, each time with other interrupts armed.
#pragma once

#include <cstddef>
#include <functional>

#include "bench/play.h"
#include "bench/scenario.h"

namespace quillor::bench {

// Boots a machine and plays the scenario on it with the options given.
using PlayFrom = std::function<Played(const PlayOptions&)>;

// Plays a scenario up to the start of step `from` once and keeps the system as it stood
// there; each PlayRest plays the rest of the scenario from that point with the options
// given (interrupts armed where they say), as a run from a fresh boot would. The steps
// before `from` are played with `base`; what the options of a PlayRest say of them (an
// interrupt step that arrives before `from`) must be what `base` says. The sweeps and
// explorations arm their calls in step `from` or later (PlayOptions::interrupt's `during`).
class ScenarioSession {
 public:
  ScenarioSession(const Scenario& s, PlayFrom boot, std::size_t from, const PlayOptions& base = {});
  [[nodiscard]] Played PlayRest(const PlayOptions& options);
  [[nodiscard]] std::size_t from() const { return from_; }

 private:
  const Scenario& s_;
  PlayFrom boot_;
  std::size_t from_;
  PlayOptions base_;
};

}  // namespace quillor::bench
