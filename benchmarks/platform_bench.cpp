// The cost of the simulated machine's hot paths: one checked access, a byte-by-byte walk of
// a 32000-byte segment (what the configuration parser does), block copies and a far call.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "machine/machine.h"
#include "sum_routine.h"

namespace quillor::platform {
namespace {

constexpr uint16_t kConfigSize = 32000;

// A machine with one 32000-byte data segment filled with text-like bytes.
struct Bench {
  Machine m;
  Selector data;

  Bench() {
    const uint32_t phys = *m.AllocPhys(kConfigSize, false);
    data = m.AllocGdt(phys, kConfigSize - 1, SegmentType::DataReadWrite);
    std::vector<uint8_t> bytes(kConfigSize);
    for (uint32_t i = 0; i < kConfigSize; ++i) bytes[i] = static_cast<uint8_t>('A' + i % 26);
    m.PhysWrite(phys, bytes.data(), kConfigSize);
  }
  [[nodiscard]] FarPtr At(uint16_t offset) const { return FarPtr{offset, data.raw}; }
};

// Per-access time as a counter: the benchmark's time divided by the accesses it made.
benchmark::Counter PerAccess(double accessesPerIteration) {
  return benchmark::Counter(accessesPerIteration,
                            benchmark::Counter::kIsIterationInvariantRate |
                                benchmark::Counter::kInvert);
}

// Every word of the segment through a checked 16-bit read.
void BM_CheckedRead16(benchmark::State& state) {
  Bench b;
  for (auto _ : state) {
    uint32_t sum = 0;
    for (uint16_t i = 0; i < kConfigSize; i = static_cast<uint16_t>(i + 2))
      sum += b.m.Read16(b.At(i));
    benchmark::DoNotOptimize(sum);
  }
  state.counters["per_access"] = PerAccess(kConfigSize / 2);
}
BENCHMARK(BM_CheckedRead16);

// Every byte of the segment through a checked 8-bit read, as the parser reads its input.
void BM_CheckedRead8Walk32000(benchmark::State& state) {
  Bench b;
  for (auto _ : state) {
    uint32_t sum = 0;
    for (uint16_t i = 0; i < kConfigSize; ++i) sum += b.m.Read8(b.At(i));
    benchmark::DoNotOptimize(sum);
  }
  state.counters["per_access"] = PerAccess(kConfigSize);
}
BENCHMARK(BM_CheckedRead8Walk32000);

// The same walk as one run of reads (a string instruction in a loop): one step and one
// limit check per byte, the descriptor's rights taken once.
void BM_ReadRunWalk32000(benchmark::State& state) {
  Bench b;
  for (auto _ : state) {
    uint32_t sum = 0;
    Machine::ReadRun run(b.m, b.At(0).selector);
    for (uint16_t i = 0; i < kConfigSize; ++i) sum += run.Read8(b.At(i).offset);
    run.Close();
    benchmark::DoNotOptimize(sum);
  }
  state.counters["per_access"] = PerAccess(kConfigSize);
}
BENCHMARK(BM_ReadRunWalk32000);

// The same walk over a host array: the floor that the checked walk is compared with.
void BM_NativeRead8Walk32000(benchmark::State& state) {
  std::vector<uint8_t> bytes(kConfigSize);
  for (uint32_t i = 0; i < kConfigSize; ++i) bytes[i] = static_cast<uint8_t>('A' + i % 26);
  for (auto _ : state) {
    uint32_t sum = 0;
    for (uint16_t i = 0; i < kConfigSize; ++i) {
      benchmark::DoNotOptimize(bytes.data());
      sum += bytes[i];
    }
    benchmark::DoNotOptimize(sum);
  }
  state.counters["per_access"] = PerAccess(kConfigSize);
}
BENCHMARK(BM_NativeRead8Walk32000);

void BM_CopyBlock(benchmark::State& state) {
  Bench b;
  const auto size = static_cast<uint16_t>(state.range(0));
  for (auto _ : state) {
    b.m.CopyBlock(b.At(1000), b.At(20000), size);
    benchmark::ClobberMemory();
  }
  state.counters["per_copy"] = PerAccess(1);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
}
BENCHMARK(BM_CopyBlock)->Arg(16)->Arg(256);

// A far call with two word arguments: the callee reads both from the stack and returns their
// sum, removing the 4 argument bytes.
void BM_FarCallTwoArgs(benchmark::State& state) {
  Bench b;
  const FarPtr entry = SumOfTwoArgs(b.m);
  uint16_t a = 1;
  for (auto _ : state) {
    benchmark::DoNotOptimize(b.m.Call(entry, a, uint16_t{2}));
    ++a;
  }
  state.counters["per_call"] = PerAccess(1);
}
BENCHMARK(BM_FarCallTwoArgs);

}  // namespace
}  // namespace quillor::platform

BENCHMARK_MAIN();
