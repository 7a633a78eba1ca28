// A scenario played up to a step once, and the rest of it played from there as often as a
// sweep or an exploration asks, each time with other interrupts armed.
#pragma once

#include <concepts>
#include <cstddef>
#include <functional>
#include <memory>
#include <type_traits>

#include "inspect/boot.h"
#include "play/play.h"
#include "play/snapshot.h"
#include "scenario/scenario.h"

namespace quillor::bench {

// A boot's setup, and what must stay while a machine booted from it runs (the copy of a
// tree that its drives map, say).
struct PreparedSetup {
  inspect::BootSetup setup;
  std::shared_ptr<void> holds;
};

// How a caller plays a scenario. `play` boots a machine and plays the whole scenario with
// the options given. A caller that can also say how it boots gives `setup` (a boot's setup,
// made afresh for each call) and `complete` (what it adds to the options of every play: the
// rules it verifies, the kinds it loaded); a session then keeps the played system instead of
// booting for every run. Any function of the options converts to a PlayWith that boots.
struct PlayWith {
  std::function<Played(const PlayOptions&)> play;
  std::function<PreparedSetup()> setup;
  std::function<PlayOptions(PlayOptions)> complete;

  PlayWith() = default;
  template <typename F>
    requires(!std::same_as<std::remove_cvref_t<F>, PlayWith> &&
             std::is_invocable_r_v<Played, F&, const PlayOptions&>)
  PlayWith(F f) : play(std::move(f)) {}  // NOLINT: a function of the options is a PlayWith
  Played operator()(const PlayOptions& o) const { return play(o); }
};

// Plays a scenario up to the start of step `from` once and keeps the system as it stood
// there; each PlayRest plays the rest of the scenario from that point with the options
// given (interrupts armed where they say), as a run from a fresh boot would. The steps
// before `from` are played with `base`; what the options of a PlayRest say of them (an
// interrupt step that arrives before `from`) must be what `base` says. The sweeps and
// explorations arm their calls in step `from` or later (PlayOptions::interrupt's `during`).
//
// The system is kept (bench/snapshot.h) when the caller says how it boots, and the
// scenario's modules are all scripted and `base` gives them no code of its own (`behave`):
// the own state of C++ code, a module library's or the hooks', is beyond what the bench can
// put back. Otherwise each run boots afresh and plays the whole scenario, which gives the
// same run at the cost of the whole scenario.
class ScenarioSession {
 public:
  ScenarioSession(const Scenario& s, PlayWith play, std::size_t from, const PlayOptions& base = {});
  ~ScenarioSession();
  ScenarioSession(const ScenarioSession&) = delete;
  ScenarioSession& operator=(const ScenarioSession&) = delete;

  [[nodiscard]] Played PlayRest(const PlayOptions& options);
  [[nodiscard]] std::size_t from() const { return from_; }
  // Whether runs are played from a kept system rather than from a boot each.
  [[nodiscard]] bool Kept() const { return kept_ != nullptr; }

 private:
  PlayWith play_;
  std::size_t from_;
  std::shared_ptr<void> holds_;  // declared before kept_: it outlives the kept machine
  std::unique_ptr<PlaySnapshot> kept_;
};

// Whether a session can keep the system of a scenario played with `base`.
[[nodiscard]] bool Keepable(const Scenario& s, const PlayOptions& base);

}  // namespace quillor::bench
