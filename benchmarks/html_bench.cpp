// The run's page (`quillor run --html`) of long runs: it is written in well under a second for
// ten thousand steps, and its size and time grow with the steps as they do.
//  * BM_RunPage/N: the page of a played run of N steps (TALLOW transmits and KESTREL indicates
//    by turns, every tenth step an interrupt arriving in the next, as BM_RunScenario plays
//    them), built from the run with the state after every step and written whole into a
//    file as the command writes it. The renderers are not counted: the page of a run of
//    more than 2000 calls draws no chart, and the graph of its two modules is drawn by dot in
//    what starting a program takes. `bytes` is the page's size, `bytes_per_step` that per
//    step; `per_step` the time of one step, which stays the same from 1000 to 10000 steps.
//  * BM_RunScenarioStates/N: BM_RunScenario's run with the state read after every step, as
//    --html and --states play it; against BM_RunScenario/N it gives what keeping the states
//    costs.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "cli/outputs.h"
#include "inspect/boot.h"
#include "play/play.h"
#include "scenario/scenario.h"
#include "show/run_page.h"
#include "support/played_scenarios.h"
#include "support/temp_dir.h"

namespace quillor {
namespace {

namespace fs = std::filesystem;

// The shipped example tree as drive C:, as `quillor run` boots it.
inspect::BootSetup ExampleSetup(const fs::path& dir) {
  fs::copy(fs::path(QUILLOR_SOURCE_DIR) / "examples" / "basic", dir, fs::copy_options::recursive);
  inspect::BootSetup setup;
  setup.drives.push_back(inspect::Drive{'C', dir});
  setup.loadLine =
      inspect::DeviceLine(testing::ReadHostFile(dir / "CONFIG.SYS"), "QUILLOR.SYS").value_or("QUILLOR.SYS");
  return setup;
}

void BM_RunPage(benchmark::State& state) {
  const testing::TempDir dir("page-bench");
  const auto steps = static_cast<std::size_t>(state.range(0));
  const bench::Scenario s = bench::ParseScenario(testing::LongScenarioText(steps, true));
  bench::PlayOptions options;
  options.states = true;
  const bench::Played p = bench::Play(s, ExampleSetup(dir.path() / "tree"), options);
  if (!p.Clean()) state.SkipWithError("a step could not be played");
  show::RunPageParts parts;
  parts.scenarioFile = "long.json";
  parts.graph.missing = "Not drawn in the benchmark.";
  parts.chart.missing = "Not drawn in the benchmark.";
  const std::string file = (dir.path() / "page.html").string();
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string page = show::RunPage(s, p, parts);
    cli::WriteWholeFile(file, page, "--html " + file);
    bytes = page.size();
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  state.counters["bytes_per_step"] = static_cast<double>(bytes) / static_cast<double>(steps);
  state.counters["calls"] = static_cast<double>(p.trace.size());
  state.counters["per_step"] = benchmark::Counter(static_cast<double>(steps),
                                                  benchmark::Counter::kIsIterationInvariantRate |
                                                      benchmark::Counter::kInvert);
}
BENCHMARK(BM_RunPage)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_RunScenarioStates(benchmark::State& state) {
  const testing::TempDir dir("page-bench");
  const inspect::BootSetup setup = ExampleSetup(dir.path() / "tree");
  const auto steps = static_cast<std::size_t>(state.range(0));
  const std::string text = testing::LongScenarioText(steps, true);
  bench::PlayOptions options;
  options.states = true;
  bool clean = true;
  for (auto _ : state) {
    state.PauseTiming();
    // The log the boots append to, put back as shipped.
    fs::copy_file(fs::path(QUILLOR_SOURCE_DIR) / "examples" / "basic" / "morvane.log",
                  dir.path() / "tree" / "morvane.log", fs::copy_options::overwrite_existing);
    state.ResumeTiming();
    const bench::Scenario s = bench::ParseScenario(text);
    const bench::Played p = bench::Play(s, setup, options);
    clean = p.Clean() && p.states.size() == steps;
  }
  if (!clean) state.SkipWithError("a step could not be played");
  state.counters["per_step"] = benchmark::Counter(static_cast<double>(steps),
                                                  benchmark::Counter::kIsIterationInvariantRate |
                                                      benchmark::Counter::kInvert);
}
BENCHMARK(BM_RunScenarioStates)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quillor
