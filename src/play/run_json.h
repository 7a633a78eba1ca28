// The JSON form of a played scenario (docs/cli.md): the results, the trace, the state and
// the console; `quillor run --json` puts the boot report beside them. Header for programs
// and tests that use nlohmann-json.
#pragma once

#include <ostream>

#include <nlohmann/json.hpp>

#include "play/play.h"
#include "scenario/scenario.h"

namespace quillor::bench {

[[nodiscard]] nlohmann::json ResultsJson(const Scenario& s, const Played& p);
[[nodiscard]] nlohmann::json TraceJson(const Played& p);
[[nodiscard]] nlohmann::json StateJson(const Played& p);
// The warnings of the module contract, each {rule, severity, step, call, from, to, entry,
// opcodeName, why, earlier, text}; earlier {step, call, from, to, entry, opcodeName, what}
// or null.
[[nodiscard]] nlohmann::json WarningsJson(const Played& p);
// A state of the run (the one at the end, or one of Played::states) as `state` is written.
[[nodiscard]] nlohmann::json StateJson(const Played& p, const SystemState& s);
// {results, trace, state, console, trap, trapIn, verified, warnings}.
[[nodiscard]] nlohmann::json PlayedJson(const Scenario& s, const Played& p);
// One element of `results`, and of `trace`.
[[nodiscard]] nlohmann::json ResultJson(const Scenario& s, const Played& p, const StepResult& r);
[[nodiscard]] nlohmann::json CallJson(const Played& p, const TracedCall& c);
// The document of PlayedJson with the members of `extra` beside (or in place of) its own, and
// with `states` each result's state after its step, written as dump(2) writes it but made as
// it is written, a result or a call at a time (inspect/json_stream.h): a run of a hundred
// thousand steps is never one tree of values. No line end after it.
void WritePlayedJson(std::ostream& out, const Scenario& s, const Played& p, const nlohmann::json& extra,
                     bool states);

}  // namespace quillor::bench
