// --expect of `quillor run`: the expected run kept in a file, read before anything is played;
// the run compared with it and each difference shown, or with --update the run written into
// the file (docs/cli.md).
#pragma once

#include <nlohmann/json.hpp>
#include <optional>

#include "cli/options.h"
#include "judge/expect.h"
#include "cli/status.h"
#include "judge/fact_check.h"
#include "play/play.h"
#include "scenario/scenario.h"

namespace quillor::cli {

// The expected run of o.expect. With --update a file that is missing or holds no expected run
// is replaced without a word: none is returned. Anything else that is no expected run is a
// UsageError.
[[nodiscard]] std::optional<bench::ExpectedFile> ReadExpected(const RunOptions& o);

// The run compared with `expected`, the differences and the outcome shown, then the facts of
// the scenario that do not hold; with --update the run written into the file. Success when
// the run is the expected one or was written, and every fact holds.
ExitStatus CompareWithExpected(const CommonOptions& common, const RunOptions& o,
                               const bench::Scenario& s, const bench::Played& p,
                               const std::optional<bench::ExpectedFile>& expected,
                               const bench::FactsChecked& facts);

}  // namespace quillor::cli
