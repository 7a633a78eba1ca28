// The scenario engine on long scenarios: a run's cost grows with its steps as they do.
//  * BM_RunScenario/N: what `quillor run` does with a scenario of N steps (TALLOW transmits
//    and KESTREL indicates by turns, every tenth step an interrupt arriving in the next): the
//    text read and checked, the machine booted and the steps played with the trace.
//    `per_step` is the time of one step; 100000 steps against 1000 gives the ratio, which
//    stays near 1 when the run is linear.
//  * BM_RunScenarioJson/N: the same, and the JSON document of `--json` written as the command
//    writes it, a result and a call at a time (into a stream that only counts its bytes).
//  * BM_PlayScenario/N and BM_PlayScenarioKinds/N: the play alone of that scenario, read
//    before, with KESTREL and TALLOW scripted, and with them modules of a kind, C++ code of
//    a module library (benchmarks/libraries/bench_kinds.cpp) that answers every entry from a
//    hook, the library loaded and the kinds checked in each run. Their ratio, per step, is
//    what C++ modules cost beside scripted ones.
//  * BM_CompareExpected/N: what `--expect` adds for a run of N steps one step shorter than the
//    expected run (one step removed from the middle): the expected file read, and the run as
//    played compared with it, as the command compares them. `differences` is the one step with
//    its calls.
//  * BM_PlayShipped/1 and /0: the five shipped scenarios played one after the other, with
//    the verifier of the module contract and without it (its watch and its rules); the
//    ratio of the two is what the verifier costs (bench.sh prints it; at most 1.3).
//  * BM_VerifyLong: the verifier's rules alone over the trace of a run of 100000 steps.
//  * BM_PlanExploration/N: the plan of `--explore` on the scenario of N steps, from the
//    scenario played as written: its cells walked once to count its runs, as the command does
//    before it says the count. `per_step` stays flat when planning is linear in the steps.
//  * BM_ExploreOneRun/N/0 against BM_RunScenario/N: `--explore --max-runs 1` on that scenario
//    (played as written, planned, and its run 0 judged) against the plain run; `peak_bytes` is
//    the most heap each held at once, which the plan must not make more than twice the plain
//    run's. BM_ExploreOneRun/N/1 judges the first run that plays instead: its cell's serial
//    orders and the run without the call, each a whole run of the scenario, are held beside
//    the run as written.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <ostream>
#include <streambuf>
#include <string>
#include <utility>
#include <vector>

#include "allocation_count.h"
#include "bench/module_libraries.h"
#include "inspect/boot.h"
#include "judge/expect.h"
#include "judge/explore.h"
#include "play/play.h"
#include "play/run_json.h"
#include "play/verifier.h"
#include "scenario/scenario.h"
#include "support/played_scenarios.h"
#include "support/temp_dir.h"

namespace quillor {
namespace {

namespace fs = std::filesystem;

// The shipped example tree as drive C:, as `quillor run` boots it.
class ExampleMachine {
 public:
  ExampleMachine() {
    fs::copy(fs::path(QUILLOR_SOURCE_DIR) / "examples" / "basic", dir_.path(),
             fs::copy_options::recursive);
    setup_.drives.push_back(inspect::Drive{'C', dir_.path()});
    setup_.loadLine = inspect::DeviceLine(testing::ReadHostFile(dir_.path() / "CONFIG.SYS"), "QUILLOR.SYS")
                          .value_or("QUILLOR.SYS");
  }
  // The log the boots append to is put back as shipped, so that no run finds it longer.
  void Reset() const {
    fs::copy_file(fs::path(QUILLOR_SOURCE_DIR) / "examples" / "basic" / "morvane.log",
                  dir_.path() / "morvane.log", fs::copy_options::overwrite_existing);
  }
  [[nodiscard]] const inspect::BootSetup& setup() const { return setup_; }

 private:
  testing::TempDir dir_{"scenario-bench"};
  inspect::BootSetup setup_;
};

// The time of one of `steps` steps, as a counter.
benchmark::Counter PerStep(std::size_t steps) {
  return benchmark::Counter(static_cast<double>(steps),
                            benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// A stream that keeps nothing of what is written to it but its length.
class CountingStream : public std::ostream {
 public:
  CountingStream() : std::ostream(&buffer_) {}
  [[nodiscard]] std::size_t bytes() const { return buffer_.bytes; }

 private:
  struct Buffer : std::streambuf {
    std::size_t bytes = 0;
    std::streamsize xsputn(const char*, std::streamsize n) override {
      bytes += static_cast<std::size_t>(n);
      return n;
    }
    int_type overflow(int_type c) override {
      if (c != traits_type::eof()) ++bytes;
      return c;
    }
  } buffer_;
};

void RunScenario(benchmark::State& state, bool json) {
  const ExampleMachine machine;
  std::size_t bytes = 0;
  uint64_t peak = 0;
  const auto steps = static_cast<std::size_t>(state.range(0));
  const std::string text = testing::LongScenarioText(steps, true);
  std::size_t calls = 0;
  bool clean = true;
  for (auto _ : state) {
    state.PauseTiming();
    machine.Reset();
    state.ResumeTiming();
    benchmarks::ResetPeakHeapBytes();
    const uint64_t heldBefore = benchmarks::HeapBytes();
    const bench::Scenario s = bench::ParseScenario(text);
    const bench::Played p = bench::Play(s, machine.setup());
    if (json) {
      CountingStream out;
      bench::WritePlayedJson(out, s, p, nlohmann::json::object(), false);
      bytes = out.bytes();
    }
    calls = p.trace.size();
    clean = p.Clean();
    peak = benchmarks::PeakHeapBytes() - heldBefore;
  }
  if (!clean) state.SkipWithError("a step could not be played");
  state.counters["calls"] = static_cast<double>(calls);
  state.counters["peak_bytes"] = static_cast<double>(peak);
  if (json) state.counters["bytes"] = static_cast<double>(bytes);
  state.counters["per_step"] = PerStep(steps);
}
void BM_RunScenario(benchmark::State& state) { RunScenario(state, false); }
void BM_RunScenarioJson(benchmark::State& state) { RunScenario(state, true); }
BENCHMARK(BM_RunScenario)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RunScenarioJson)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond);

// The long scenario with its two modules made by the kinds of the benchmarks' library.
std::string KindsScenarioText(std::size_t steps) {
  std::string text = testing::LongScenarioText(steps, true);
  for (const auto& [from, to] :
       {std::pair<std::string, std::string>{R"({"name": "KESTREL", "level": 1})",
                                            R"({"name": "KESTREL", "level": 1, "kind": "BENCH_MAC"})"},
        {R"({"name": "TALLOW", "level": 2,)", R"({"name": "TALLOW", "level": 2, "kind": "BENCH_PROTOCOL",)"}}) {
    const std::size_t at = text.find(from);
    if (at == std::string::npos) return "";
    text.replace(at, from.size(), to);
  }
  return text;
}

void PlayScenario(benchmark::State& state, bool kinds) {
  const ExampleMachine machine;
  const auto steps = static_cast<std::size_t>(state.range(0));
  const bench::Scenario s =
      bench::ParseScenario(kinds ? KindsScenarioText(steps) : testing::LongScenarioText(steps, true));
  std::size_t calls = 0;
  bool clean = true;
  for (auto _ : state) {
    state.PauseTiming();
    machine.Reset();
    state.ResumeTiming();
    bench::ModuleLibraries libraries;
    bench::PlayOptions options;
    if (kinds) {
      libraries.Load(QUILLOR_BENCH_KINDS);
      bench::CheckKinds(s, libraries.kinds());
      options.kinds = &libraries.kinds();
    }
    const bench::Played p = bench::Play(s, machine.setup(), options);
    calls = p.trace.size();
    clean = p.Clean();
  }
  if (!clean) state.SkipWithError("a step could not be played");
  state.counters["calls"] = static_cast<double>(calls);
  state.counters["per_step"] = PerStep(steps);
}
void BM_PlayScenario(benchmark::State& state) { PlayScenario(state, false); }
void BM_PlayScenarioKinds(benchmark::State& state) { PlayScenario(state, true); }
BENCHMARK(BM_PlayScenario)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlayScenarioKinds)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_CompareExpected(benchmark::State& state) {
  const ExampleMachine machine;
  const auto steps = static_cast<std::size_t>(state.range(0));
  const std::size_t removed = steps / 2 + 1;
  const bench::Scenario full = bench::ParseScenario(testing::LongScenarioText(steps, false));
  const bench::Scenario cut = bench::ParseScenario(testing::LongScenarioText(steps, false, removed));
  const std::string expectedText =
      bench::ExpectedRunText(bench::ExpectedRun(full, bench::Play(full, machine.setup())));
  machine.Reset();
  const bench::Played run = bench::Play(cut, machine.setup());
  std::size_t differences = 0;
  for (auto _ : state) {
    const bench::ExpectedFile expected = bench::ExpectedFile::Parse(expectedText);
    differences = bench::CompareRuns(cut, expected, run).size();
  }
  state.counters["differences"] = static_cast<double>(differences);
  state.counters["per_step"] = PerStep(steps);
}
BENCHMARK(BM_CompareExpected)->Arg(1000)->Arg(2000)->Arg(20000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_PlayShipped(benchmark::State& state) {
  const ExampleMachine machine;
  std::vector<bench::Scenario> shipped;
  for (const char* name :
       {"shared-adapter", "three-levels", "bind-failure", "equal-flags", "interrupt-in-indication-off"})
    shipped.push_back(testing::ShippedScenario(name));
  bench::PlayOptions options;
  if (state.range(0) == 0) options.verify.reset();
  std::size_t warnings = 0;
  bool clean = true;
  for (auto _ : state) {
    state.PauseTiming();
    machine.Reset();
    state.ResumeTiming();
    warnings = 0;
    for (const bench::Scenario& s : shipped) {
      const bench::Played p = bench::Play(s, machine.setup(), options);
      warnings += p.warnings.size();
      clean = clean && p.Clean();
    }
  }
  if (!clean) state.SkipWithError("a step could not be played");
  state.counters["warnings"] = static_cast<double>(warnings);
}
BENCHMARK(BM_PlayShipped)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

void BM_VerifyLong(benchmark::State& state) {
  const ExampleMachine machine;
  const bench::Scenario s = bench::ParseScenario(testing::LongScenarioText(100000, true));
  const bench::Played p = bench::Play(s, machine.setup());
  std::size_t warnings = 0;
  for (auto _ : state) warnings = bench::VerifyContract(p, bench::ContractRuleSet::All()).size();
  state.counters["warnings"] = static_cast<double>(warnings);
  state.counters["per_call"] = benchmark::Counter(static_cast<double>(p.trace.size()),
                                                  benchmark::Counter::kIsIterationInvariantRate |
                                                      benchmark::Counter::kInvert);
}
BENCHMARK(BM_VerifyLong)->Unit(benchmark::kMillisecond);

void BM_PlanExploration(benchmark::State& state) {
  const ExampleMachine machine;
  const auto steps = static_cast<std::size_t>(state.range(0));
  const bench::Scenario s = bench::ParseScenario(testing::LongScenarioText(steps, true));
  const bench::Played asWritten = bench::Play(s, machine.setup());
  uint64_t runs = 0;
  std::size_t cells = 0;
  for (auto _ : state) {
    state.PauseTiming();
    bench::Played copy = asWritten;
    state.ResumeTiming();
    const bench::ExplorePlan plan = bench::PlanExploration(s, std::move(copy));
    runs = plan.runs;
    cells = plan.cellCount;
  }
  state.counters["runs"] = static_cast<double>(runs);
  state.counters["cells"] = static_cast<double>(cells);
  state.counters["per_step"] = PerStep(steps);
}
BENCHMARK(BM_PlanExploration)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_ExploreOneRun(benchmark::State& state) {
  const ExampleMachine machine;
  const auto steps = static_cast<std::size_t>(state.range(0));
  const std::string text = testing::LongScenarioText(steps, true);
  uint64_t peak = 0, runs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    machine.Reset();
    state.ResumeTiming();
    benchmarks::ResetPeakHeapBytes();
    const uint64_t heldBefore = benchmarks::HeapBytes();
    const bench::Scenario s = bench::ParseScenario(text);
    const bench::PlayWith play = [&](const bench::PlayOptions& o) { return bench::Play(s, machine.setup(), o); };
    const bench::ExplorePlan plan = bench::PlanExploration(s, play({}));
    // Run 0, or the first run that plays: the first of the cells of the first transmit.
    uint64_t n = 0;
    if (state.range(1) == 1) {
      bench::ExplorePlan::Walk walk(plan);
      while (walk.Next() && (walk.cell().unplayable || walk.cell().step < 3)) {
      }
      n = walk.first();
    }
    bench::Explorer explorer(s, plan, play);
    benchmark::DoNotOptimize(explorer.Run(n));
    runs = plan.runs;
    peak = benchmarks::PeakHeapBytes() - heldBefore;
  }
  state.counters["runs"] = static_cast<double>(runs);
  state.counters["peak_bytes"] = static_cast<double>(peak);
}
BENCHMARK(BM_ExploreOneRun)->Args({1000, 0})->Args({100000, 0})->Args({100000, 1})->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quillor
