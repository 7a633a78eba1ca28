// The scenario engine on long scenarios: a run's cost grows with its steps as they do.
//  * BM_RunScenario/N: what `quillor run` does with a scenario of N steps (TALLOW transmits
//    and KESTREL indicates by turns, every tenth step an interrupt arriving in the next): the
//    text read and checked, the machine booted and the steps played with the trace.
//    `per_step` is the time of one step; 100000 steps against 1000 gives the ratio, which
//    stays near 1 when the run is linear.
//  * BM_RunScenarioJson/N: the same, and the run made into the JSON document of `--json`
//    (and taken apart again).
//  * BM_PlayScenario/N and BM_PlayScenarioKinds/N: the play alone of that scenario, read
//    before, with KESTREL and TALLOW scripted, and with them modules of a kind, C++ code of
//    a module library (benchmarks/libraries/bench_kinds.cpp) that answers every entry from a
//    hook, the library loaded and the kinds checked in each run. Their ratio, per step, is
//    what C++ modules cost beside scripted ones.
//  * BM_CompareExpected/N: what `--expect` adds for a run of N steps one step shorter than the
//    expected run (one step removed from the middle): the expected file read, and the two runs
//    compared. `differences` is the one step with its calls.
//  * BM_PlayShipped/1 and /0: the five shipped scenarios played one after the other, with
//    the verifier of the module contract and without it (its watch and its rules); the
//    ratio of the two is what the verifier costs (bench.sh prints it; at most 1.3).
//  * BM_VerifyLong: the verifier's rules alone over the trace of a run of 100000 steps.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "bench/module_libraries.h"
#include "inspect/boot.h"
#include "judge/expect.h"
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

void RunScenario(benchmark::State& state, bool json) {
  const ExampleMachine machine;
  const auto steps = static_cast<std::size_t>(state.range(0));
  const std::string text = testing::LongScenarioText(steps, true);
  std::size_t calls = 0;
  bool clean = true;
  for (auto _ : state) {
    state.PauseTiming();
    machine.Reset();
    state.ResumeTiming();
    const bench::Scenario s = bench::ParseScenario(text);
    const bench::Played p = bench::Play(s, machine.setup());
    if (json) {
      const nlohmann::json out = bench::PlayedJson(s, p);
      benchmark::DoNotOptimize(out.size());
    }
    calls = p.trace.size();
    clean = p.Clean();
  }
  if (!clean) state.SkipWithError("a step could not be played");
  state.counters["calls"] = static_cast<double>(calls);
  state.counters["per_step"] = benchmark::Counter(static_cast<double>(steps),
                                                  benchmark::Counter::kIsIterationInvariantRate |
                                                      benchmark::Counter::kInvert);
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
  state.counters["per_step"] = benchmark::Counter(static_cast<double>(steps),
                                                  benchmark::Counter::kIsIterationInvariantRate |
                                                      benchmark::Counter::kInvert);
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
  const nlohmann::json run = bench::ExpectedRun(cut, bench::Play(cut, machine.setup()));
  std::size_t differences = 0;
  for (auto _ : state) {
    const nlohmann::json expected = bench::ParseExpectedRun(expectedText);
    differences = bench::CompareRuns(cut, expected, run).size();
  }
  state.counters["differences"] = static_cast<double>(differences);
  state.counters["per_step"] = benchmark::Counter(static_cast<double>(steps),
                                                  benchmark::Counter::kIsIterationInvariantRate |
                                                      benchmark::Counter::kInvert);
}
BENCHMARK(BM_CompareExpected)->Arg(2000)->Arg(20000)->Unit(benchmark::kMillisecond);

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

}  // namespace
}  // namespace quillor
