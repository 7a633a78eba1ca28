// The pages of `--html FILE` (docs/cli.md) as texts: the report of `boot` and of `check` as
// one self-contained HTML page, the start as the markup that the run's page holds too, and
// what the run's page shows beside each step. The command writes them (cli/html_pages.h).
#pragma once

#include <string>
#include <vector>

#include "inspect/boot.h"
#include "judge/fact_check.h"
#include "play/play.h"
#include "scenario/scenario.h"
#include "show/run_page.h"
#include "show/start_report.h"

namespace quillor::show {

// The start as markup of the page's own: what it came to, how it was set up, the console,
// the messages, the configuration image, the files written, the service calls and the
// logging requests.
[[nodiscard]] std::string BootMarkup(const inspect::BootReport& r, const BootContext& c);

// The page of `boot --html`.
[[nodiscard]] std::string BootPage(const inspect::BootReport& r, const BootContext& c);
// The page of `check --html`: the outcome, the error, the warnings and what the manager read.
[[nodiscard]] std::string CheckPage(const std::string& checked, const CheckOutcome& o,
                                    const inspect::BootReport& r, bool warningsFail);

// What a run's page shows beside each step: the facts of its `expect` (each that did not hold
// with what came, or that all held) and the warnings of the module contract given at it.
[[nodiscard]] std::vector<PageStepNotes> RunPageNotes(const bench::Scenario& s, const bench::Played& p,
                                                      const bench::FactsChecked& facts);

}  // namespace quillor::show
