// A played scenario as one page (`quillor run --html`, docs/cli.md): the scenario's
// description and each step with its result, the calls of each step as a tree (the calls a
// call made folded under it) with their arguments, results and the interrupt flag, the state
// after every step with what the step changed marked, the binding graph and the sequence
// chart as the renderers drew them, and the start. A sweep's page is the table of its runs.
//
// The page reads without scripts: every step, call and change is in its markup, and the
// state is shown as it stood after the last step. Its script only folds, filters the calls
// by module and entry, and steps through the run: the state after every step is kept as
// differences, each step's changes to the state before it, in one JSON block that the script
// reads (`#step=N` in the page's address shows the state after step N), so that a long run
// gives a page that grows with its steps and their changes, not with steps times state.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "judge/sweep.h"
#include "play/play.h"
#include "scenario/scenario.h"

namespace quillor::show {

// A drawing on the page: the renderer's plain SVG (inspect::PlainSvg), or why there is none;
// and the text it is drawn from, which the page keeps beside it.
struct PageDrawing {
  std::optional<std::string> svg;
  std::string missing;  // a text of the program's own
  std::string source;   // DOT or mscgen text; empty: none
};

// What a step's facts said and what was warned of it, shown with the step where a run has
// them.
struct PageFact {
  std::string text;
  bool held = true;
  std::string outcome;  // what was found, when it did not hold
};
struct PageStepNotes {
  std::vector<PageFact> facts;
  std::vector<std::string> warnings;
};

struct RunPageParts {
  std::string scenarioFile;  // as the command line named it
  std::string bootMarkup;    // the start, as markup of the page's own; empty: left out
  PageDrawing graph, chart;
  std::vector<PageStepNotes> notes;  // by step; may be shorter than the steps, or empty
};

// The page of a played scenario. The state after every step is that of bench::Played::states
// (bench::PlayOptions::states); a step with none (after a trap) is said to be not played.
[[nodiscard]] std::string RunPage(const bench::Scenario& s, const bench::Played& p, const RunPageParts& parts);

// The state as the page shows it, one cell per field of a row ("registry",
// "registry.slots[0]", "vectors[0]", "vectors[0].clients[1]", "modules[2]"): a row's own
// key stands for the row being there, and each field is "ROW.FIELD" with its text as the
// page writes it (names as their bytes). In the order the page's tables show them.
struct StateCell {
  std::string key;
  std::string text;
};
[[nodiscard]] std::vector<StateCell> StateCells(const bench::Played& p, const bench::SystemState& state);

// The interrupts of a sweep or an exploration: each swept step with each interrupting
// call, and the runs of that pair.
struct InterruptCell {
  std::size_t step = 0;       // the step interrupted
  std::size_t interrupt = 0;  // the interrupt step whose call arrives in it
  std::string call;           // an exploration's call, as its table names it; empty: `interrupt`
  std::vector<bench::SweepRun> runs;
};
struct InterruptTable {
  bool exploration = false;           // the cells of an exploration, not of one sweep
  std::vector<std::string> baseline;  // what the run without interrupts broke
  uint64_t steps = 0;                 // the indivisible steps of a swept step, without interrupts
  std::vector<InterruptCell> cells;
};
[[nodiscard]] InterruptTable TableOfSweep(const bench::SweepReport& r);

// The page of a sweep: the table of steps and interrupting calls with each cell's counts,
// then every run, each that is not clean opening to what it broke.
[[nodiscard]] std::string SweepPage(const bench::Scenario& s, const std::string& scenarioFile,
                                    const InterruptTable& table);

}  // namespace quillor::show
