/*
 * Compares a played run with the one kept in a file and reports it as text or JSON. ReadExpected
 * comes before the play and CompareWithExpected after it, joined by the optional expected run: it
 * is empty only under --update, when there was nothing usable to compare with. Results go to
 * standard output, and a failure adds one line on standard error.
 */
#include "cli/expected_run.h"

#include <cstddef>
#include <filesystem>
#include <iostream>
#include <string>
#include <system_error>
#include <vector>

#include "cli/outputs.h"
#include "cli/places.h"
#include "judge/expect.h"
#include "show/escape.h"
#include "show/run_text.h"

namespace quillor::cli {

namespace fs = std::filesystem;
using bench::Difference;
using show::EscapedText;

namespace {

std::string Differences(std::size_t n) {
  return std::to_string(n) + (n == 1 ? " difference" : " differences");
}

// The comparison as text: each difference, then what became of the file or that the run is
// the expected one.
void PrintComparison(const RunOptions& o, const std::vector<Difference>& diffs, bool hadExpected,
                     bool equal) {
  for (const Difference& d : diffs)
    std::cout << EscapedText(bench::FormatDifference(o.scenario, d)) << "\n";
  // Without --update an unequal run gets no closing line here; CompareWithExpected says it on
  // standard error.
  if (!o.update) {
    if (equal) std::cout << o.scenario << ": the run is the one " << o.expect << " expects\n";
  } else if (!hadExpected) {
    std::cout << o.expect << ": written\n";
  } else if (equal) {
    std::cout << o.expect << ": written; the run is the one it held\n";
  } else {
    std::cout << o.expect << ": written; it held another run (" << Differences(diffs.size())
              << " above)\n";
  }
}

void PrintComparisonJson(const RunOptions& o, const std::vector<Difference>& diffs, bool equal,
                         const bench::FactsChecked& facts) {
  // Made an array outright, so that no differences are written as [] and not as null.
  nlohmann::json list = nlohmann::json::array();
  for (const Difference& d : diffs) list.push_back(bench::DifferenceJson(d));
  const nlohmann::json out{{"scenario", o.scenario},
                           {"expected", o.expect},
                           {"equal", equal},
                           {"updated", o.update},
                           {"differences", list},
                           {"factsChecked", facts.checked},
                           {"facts", show::FactsJson(facts)}};
  std::cout << out.dump(2) << "\n";
}

}  // namespace

std::optional<bench::ExpectedFile> ReadExpected(const RunOptions& o) {
  std::error_code ec;
  if (!fs::is_regular_file(o.expect, ec)) {
    // A path where nothing exists is left for --update to make; a directory there is refused even
    // then.
    if (o.update && !fs::exists(o.expect, ec)) return std::nullopt;
    throw UsageError("--expect " + o.expect + " is not a file" +
                     (o.update ? std::string() : " (--update writes it from the run)"));
  }
  try {
    return bench::ExpectedFile::Parse(ReadFile(o.expect));
  } catch (const bench::ExpectedError& e) {
    if (o.update) return std::nullopt;
    throw UsageError(o.expect + ": " + EscapedText(e.what()) +
                     " (--update writes it from the run)");
  }
}

ExitStatus CompareWithExpected(const CommonOptions& common, const RunOptions& o,
                               const bench::Scenario& s, const bench::Played& p,
                               const std::optional<bench::ExpectedFile>& expected,
                               const bench::FactsChecked& facts) {
  // The run is compared and written as it was played, a step at a time, never as values of
  // the whole (docs/performance.md).
  const std::vector<Difference> diffs =
      expected ? bench::CompareRuns(s, *expected, p) : std::vector<Difference>{};
  // `expected` was read earlier, so writing over the file does not touch the comparison; the write
  // comes before the output, so `written` is said only once it is.
  if (o.update) WriteWholeFile(o.expect, bench::ExpectedRunText(s, p), "--expect " + o.expect);
  // A first write has no differences and still is not equal: the JSON then says equal false,
  // updated true and an empty list.
  const bool equal = expected && diffs.empty();
  if (common.json) {
    PrintComparisonJson(o, diffs, equal, facts);
  } else {
    PrintComparison(o, diffs, expected.has_value(), equal);
    for (const bench::FactFailure& f : facts.failed)
      std::cout << EscapedText(bench::FormatFact(o.scenario, f)) << "\n";
  }
  // With --update a difference is no failure, but a fact that does not hold still is one.
  const bool differs = !o.update && !equal;
  if (!differs && facts.failed.empty()) return ExitStatus::kSuccess;
  // Both causes share one line: with two differences and failed facts it reads `the run of S
  // differs from E (2 differences), and S: ` and then the facts.
  std::cerr << "quillor: ";
  if (differs)
    std::cerr << "the run of " << o.scenario << " differs from " << o.expect << " (" << Differences(diffs.size()) << ")";
  if (differs && !facts.failed.empty()) std::cerr << ", and ";
  if (!facts.failed.empty()) std::cerr << o.scenario << ": " << show::FactsNotHolding(facts);
  std::cerr << "\n";
  return ExitStatus::kFailed;
}

}  // namespace quillor::cli
