// Sweeps from a kept system (bench/snapshot.h) against sweeps that boot for every run.
//  * BM_SweepRunBooted: one run of the sweep of the bind-and-start of 4 MACs and 8 protocols
//    (tests/support/played_scenarios.h) as the sweep plays it from a fresh boot: the machine
//    booted, the modules registered, the bind-and-start played with the frame arriving at
//    its k, the verifier over the run. The k go round the swept step's.
//  * BM_SweepRunKept: the same run from the system kept at the start of the bind-and-start.
//  * BM_SweptStep: the bind-and-start played once, without the interrupt: a run from the
//    kept system without it, less a run from the system kept just after it (what both pay
//    beside the step: the restore, the state read and the run's results). The ratio of
//    BM_SweepRunKept to it is what one run of a sweep costs against the swept step (goal: at
//    most 3).
//  * BM_SweepKept: the whole sweep of that step, every k, from the kept system.
//  * BM_SweepJudged/1: the whole sweep as `quillor run --sweep` makes it (bench::Sweep): every
//    k played from the session's kept system and judged by the two serial orders, the
//    invariants and the module contract; /0: the same with a boot for every run.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>

#include "judge/sweep.h"
#include "play/play.h"
#include "play/snapshot.h"
#include "scenario/scenario.h"
#include "support/played_scenarios.h"

namespace quillor {
namespace {

constexpr std::size_t kMacs = 4, kProtocols = 8;

struct Sweep {
  testing::ExampleTreeCopy boot;
  bench::Scenario s = bench::ParseScenario(testing::BindAndStartText(kMacs, kProtocols));
  std::size_t step = testing::BindAndStartStep(kMacs, kProtocols);
  std::size_t interrupt = step - 1;
};

bench::PlayOptions At(std::size_t interrupt, uint64_t k) {
  bench::PlayOptions o;
  o.beforeStep[interrupt] = k;
  return o;
}

uint64_t StepsOf(const bench::Played& p, std::size_t step) { return p.results.at(step).steps; }

void BM_SweepRunBooted(benchmark::State& state) {
  const Sweep w;
  const uint64_t steps = StepsOf(bench::Play(w.s, w.boot.setup, At(w.interrupt, 0)), w.step);
  uint64_t k = 0;
  for (auto _ : state) {
    k = k % steps + 1;
    const bench::Played p = bench::Play(w.s, w.boot.setup, At(w.interrupt, k));
    benchmark::DoNotOptimize(p.trace.size());
  }
  state.counters["steps"] = static_cast<double>(steps);
}
BENCHMARK(BM_SweepRunBooted)->Unit(benchmark::kMillisecond);

void BM_SweepRunKept(benchmark::State& state) {
  const Sweep w;
  bench::PlaySnapshot kept(w.s, w.boot.setup, w.step);
  const uint64_t steps = StepsOf(kept.PlayRest(At(w.interrupt, 0)), w.step);
  uint64_t k = 0;
  for (auto _ : state) {
    k = k % steps + 1;
    const bench::Played p = kept.PlayRest(At(w.interrupt, k));
    benchmark::DoNotOptimize(p.trace.size());
  }
  state.counters["steps"] = static_cast<double>(steps);
}
BENCHMARK(BM_SweepRunKept)->Unit(benchmark::kMicrosecond);

// range(0) 0: from the start of the step; 1: from just after it.
void BM_SweptStep(benchmark::State& state) {
  const Sweep w;
  bench::PlaySnapshot kept(w.s, w.boot.setup, w.step + static_cast<std::size_t>(state.range(0)));
  bench::PlayOptions o = At(w.interrupt, 0);
  o.verify.reset();
  for (auto _ : state) {
    const bench::Played p = kept.PlayRest(o);
    benchmark::DoNotOptimize(p.trace.size());
  }
}
BENCHMARK(BM_SweptStep)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_SweepKept(benchmark::State& state) {
  const Sweep w;
  uint64_t runs = 0;
  for (auto _ : state) {
    bench::PlaySnapshot kept(w.s, w.boot.setup, w.step);
    const uint64_t steps = StepsOf(kept.PlayRest(At(w.interrupt, 0)), w.step);
    for (uint64_t k = 1; k <= steps; ++k) {
      const bench::Played p = kept.PlayRest(At(w.interrupt, k));
      benchmark::DoNotOptimize(p.trace.size());
    }
    runs = steps;
  }
  state.counters["runs"] = static_cast<double>(runs);
}
BENCHMARK(BM_SweepKept)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_SweepJudged(benchmark::State& state) {
  const Sweep w;
  bench::PlayWith play = [&](const bench::PlayOptions& o) { return bench::Play(w.s, w.boot.setup, o); };
  if (state.range(0) != 0) {
    play.setup = [&] { return bench::PreparedSetup{w.boot.setup, nullptr}; };
    play.complete = [](bench::PlayOptions o) { return o; };
  }
  std::size_t runs = 0, clean = 0;
  for (auto _ : state) {
    const bench::SweepReport r = bench::Sweep(w.s, w.step, play);
    runs = r.runs.size();
    clean = static_cast<std::size_t>(std::count_if(r.runs.begin(), r.runs.end(), [](const bench::SweepRun& run) {
      return run.outcome == bench::Outcome::Clean;
    }));
  }
  state.counters["runs"] = static_cast<double>(runs);
  state.counters["clean"] = static_cast<double>(clean);
}
BENCHMARK(BM_SweepJudged)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_SweepJudged)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace quillor
