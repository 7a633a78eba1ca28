/*
 * A session decides once, in its constructor, whether to keep a played system, and PlayRest
 * follows that choice on every call.
 */
#include "play/resume.h"

#include <algorithm>
#include <utility>

namespace quillor::bench {

bool Keepable(const Scenario& s, const PlayOptions& base) {
  return !base.behave && std::none_of(s.modules.begin(), s.modules.end(),
                                      [](const ScenarioModule& m) { return !m.kind.empty(); });
}

ScenarioSession::ScenarioSession(const Scenario& s, PlayWith play, std::size_t from,
                                 const PlayOptions& base)
    : play_(std::move(play)), from_(from) {
  // Returning here leaves kept_ null, which sends each PlayRest through a full play.
  if (!play_.setup || !play_.complete || !Keepable(s, base)) return;
  PreparedSetup prepared = play_.setup();
  holds_ = std::move(prepared.holds);
  kept_ = std::make_unique<PlaySnapshot>(s, prepared.setup, from, play_.complete(base));
}

ScenarioSession::~ScenarioSession() = default;

Played ScenarioSession::PlayRest(const PlayOptions& options) {
  // The snapshot bypasses play_.play, so the caller's additions are put into the options here.
  if (kept_) return kept_->PlayRest(play_.complete(options));
  return play_(options);
}

}  // namespace quillor::bench
