#include "bench/resume.h"

#include <utility>

namespace quillor::bench {

// Keeps nothing yet: each run boots afresh and plays the whole scenario, the steps before
// `from` included, which gives the same run at the cost of the whole scenario.
ScenarioSession::ScenarioSession(const Scenario& s, PlayFrom boot, std::size_t from,
                                 const PlayOptions& base)
    : s_(s), boot_(std::move(boot)), from_(from), base_(base) {}

Played ScenarioSession::PlayRest(const PlayOptions& options) {
  (void)s_;
  return boot_(options);
}

}  // namespace quillor::bench
