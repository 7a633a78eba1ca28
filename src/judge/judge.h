// The judge of a run with an interrupt: the interrupting call, arriving inside a step, must
// leave the steps' results and the final state as one of the two serial orders leaves them:
// the call made just before the step, or just after it. A run that neither explains is
// broken, with its first difference against the nearer order; one that falls in a window
// the manager's written behaviour leaves open (the interrupt arrived while the vector was
// passing on a request whose effect it had stored before the MAC answered) is reported
// apart. The invariants of bench/sweep.h stay a second judge, and the warnings of the
// module contract a third.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "play/play.h"
#include "scenario/scenario.h"

namespace quillor::bench {

// The outcomes of a judged run, one row each: ROW(name, text). The enum, the names the text,
// the JSON and the pages give them, and the counts of each come from the rows, in their order.
//   Clean    the run equals a serial order and breaks no invariant and no rule
//   Window   it falls in a window the written behaviour leaves open
//   Broken   it breaks what the judges ask
//   Skipped  its call could not be made where it arrived
//   Lost     an exploration's run that no worker could play to its end (its worker crashed,
//            was killed, hung or went beyond the step bound, twice): it was not judged
#define QUILLOR_OUTCOMES(ROW) \
  ROW(Clean, "clean")         \
  ROW(Window, "window")       \
  ROW(Broken, "broken")       \
  ROW(Skipped, "skipped")     \
  ROW(Lost, "lost")

enum class Outcome : uint8_t {
#define QUILLOR_OUTCOME_ENUM(name, text) name,
  QUILLOR_OUTCOMES(QUILLOR_OUTCOME_ENUM)
#undef QUILLOR_OUTCOME_ENUM
};
inline constexpr std::array<Outcome, 0
#define QUILLOR_OUTCOME_COUNT(name, text) +1
    QUILLOR_OUTCOMES(QUILLOR_OUTCOME_COUNT)
#undef QUILLOR_OUTCOME_COUNT
    > kOutcomes = {
#define QUILLOR_OUTCOME_LIST(name, text) Outcome::name,
        QUILLOR_OUTCOMES(QUILLOR_OUTCOME_LIST)
#undef QUILLOR_OUTCOME_LIST
};
inline constexpr std::size_t kOutcomeCount = kOutcomes.size();

// "clean", "window", "broken", "skipped", "lost".
[[nodiscard]] constexpr const char* OutcomeName(Outcome o) {
  switch (o) {
#define QUILLOR_OUTCOME_NAME(name, text) \
  case Outcome::name:                    \
    return text;
    QUILLOR_OUTCOMES(QUILLOR_OUTCOME_NAME)
#undef QUILLOR_OUTCOME_NAME
  }
  return "?";
}
// The outcome of a name as OutcomeName gives it.
[[nodiscard]] std::optional<Outcome> OutcomeNamed(std::string_view name);

// How many runs came to each outcome.
class OutcomeCounts {
 public:
  void Add(Outcome o) { ++n_[static_cast<std::size_t>(o)]; }
  [[nodiscard]] std::size_t operator[](Outcome o) const { return n_[static_cast<std::size_t>(o)]; }
  [[nodiscard]] std::size_t Total() const;
  // "C clean, W window, B broken, S skipped", and ", L lost" where runs were lost.
  [[nodiscard]] std::string Text() const;

 private:
  std::array<std::size_t, kOutcomeCount> n_{};
};

// The serial order a run equals: "before" or "after" (the call played just before or just
// after the step it interrupted).
[[nodiscard]] const char* OrderName(Timing a);

struct Verdict {
  Outcome outcome = Outcome::Clean;
  std::optional<Timing> order;  // the serial order the run equals
  // Broken: what it broke; window: the window; skipped: why the call could not be played.
  std::vector<std::string> why;
};

// The serial orders played for an interrupt; none where the order could not be played (the
// call could not be made there).
struct SerialOrders {
  std::optional<Played> before, after;
  // The run without the call: what it breaks is the scenario's own (a later step leaning on
  // an interrupt of the scenario's that does not arrive here), not the call's.
  std::optional<Played> without;
  std::optional<std::string> unplayable;  // why an order could not be played, when one could not
};

// What differs between two runs of a scenario in the steps' results and the final state,
// each "PLACE: A here, B there", in the order of the results and then the state.
[[nodiscard]] std::vector<std::string> Differences(const Scenario& s, const Played& run,
                                                   const Played& order);

// Judges a run whose call of PlayOptions::interrupt arrived during a step. A warning of the
// module contract at a call of the interrupting MAC's means the MAC could not make the call
// then, or that the scenario's own steps of the MAC cannot follow it (a frame that turned
// the indications off before a step in which the MAC indicates): the run is skipped.
[[nodiscard]] Verdict Judge(const Scenario& s, const Played& run, const SerialOrders& orders);

}  // namespace quillor::bench
