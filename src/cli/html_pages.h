// The pages of `--html FILE` (docs/cli.md): the report of `boot`, `check` and `run` as one
// self-contained HTML file, written whole as every output is (outputs.h). The run's page
// draws the binding graph and the sequence chart with the renderers where they are
// installed (draw.h) and holds their SVG inline once it is found plain; where a renderer is
// missing or fails, the page says so and keeps the rest.
#pragma once

#include <string>

#include "inspect/boot.h"
#include "judge/fact_check.h"
#include "judge/sweep.h"
#include "play/play.h"
#include "scenario/scenario.h"
#include "show/run_page.h"
#include "show/start_report.h"

namespace quillor::cli {

// The most calls and modules the page draws: a chart of more calls is taller than a page is
// read, and a graph of more modules takes the renderer longer than the run; the page says so
// and keeps the text to draw them with.
inline constexpr std::size_t kPageChartCalls = 2000;
inline constexpr std::size_t kPageGraphModules = 400;

// The graph and the chart of a played scenario for its page, drawn where the renderers are
// found on PATH.
[[nodiscard]] show::PageDrawing PageGraph(const bench::Scenario& s, const bench::Played& p);
[[nodiscard]] show::PageDrawing PageChart(const bench::Scenario& s, const bench::Played& p);

// The pages, each written whole into `file`; an OutputError names "--html FILE" and the cause.
// The page of a run, with the facts of its steps as they came out.
void WriteRunPage(const std::string& file, const std::string& scenarioFile, const bench::Scenario& s,
                  const bench::Played& p, const show::BootContext& context,
                  const bench::FactsChecked& facts);
void WriteSweepPage(const std::string& file, const std::string& scenarioFile, const bench::Scenario& s,
                    const bench::SweepReport& r);
// The page of an exploration: its table of steps and interrupting calls, and its runs.
void WriteInterruptPage(const std::string& file, const std::string& scenarioFile, const bench::Scenario& s,
                        const show::InterruptTable& t);
void WriteBootPage(const std::string& file, const inspect::BootReport& r, const show::BootContext& c);
void WriteCheckPage(const std::string& file, const std::string& checked, const show::CheckOutcome& o,
                    const inspect::BootReport& r, bool warningsFail);

}  // namespace quillor::cli
