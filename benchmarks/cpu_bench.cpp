// The cost of the processor: an interpreted instruction that makes one memory access against
// that access made as a host step (BM_CheckedRead16 in platform_bench.cpp), and a far call of
// machine code into a host routine against the host's far call (BM_FarCallTwoArgs).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "machine/machine.h"
#include "sum_routine.h"

namespace quillor::platform {
namespace {

// A machine running machine code: a code segment holding `code` (HLT behind it), CS loaded
// with it, DS a 32000-byte data segment.
struct CodeBench {
  Machine m;
  Selector cs, data;

  explicit CodeBench(const std::vector<uint8_t>& code) {
    const auto size = static_cast<uint32_t>(code.size() + 1);
    const uint32_t phys = *m.AllocPhys(size, true);
    m.PhysWrite(phys, code.data(), static_cast<uint32_t>(code.size()));
    const uint8_t hlt = 0xF4;
    m.PhysWrite(phys + size - 1, &hlt, 1);
    cs = m.AllocGdt(phys, static_cast<uint16_t>(size - 1), SegmentType::CodeExecuteRead);
    m.MarkMachineCode(cs);
    const uint32_t dataPhys = *m.AllocPhys(32000, false);
    data = m.AllocGdt(dataPhys, 32000 - 1, SegmentType::DataReadWrite);
    m.LoadDs(data.raw);
    m.JumpFar(FarPtr{0, cs.raw});
  }
  // Runs the code from its start to the HLT.
  void Run(uint64_t instructions) {
    m.cpu().ip = 0;
    (void)m.RunUntilHalt(instructions + 1);
  }
};

benchmark::Counter PerInstruction(double perIteration) {
  return benchmark::Counter(perIteration, benchmark::Counter::kIsIterationInvariantRate |
                                              benchmark::Counter::kInvert);
}

// 16000 interpreted MOV AX,[SI] (8B 04): as many accesses as BM_CheckedRead16 makes, each
// one instruction and one step.
void BM_InterpretedMovAxSi(benchmark::State& state) {
  constexpr uint32_t kInstructions = 16000;
  std::vector<uint8_t> code;
  for (uint32_t i = 0; i < kInstructions; ++i) code.insert(code.end(), {0x8B, 0x04});
  CodeBench b(code);
  for (auto _ : state) {
    b.m.cpu().si = 0x100;
    b.Run(kInstructions);
    benchmark::DoNotOptimize(b.m.cpu().ax);
  }
  state.counters["per_instruction"] = PerInstruction(kInstructions);
}
BENCHMARK(BM_InterpretedMovAxSi);

// 100 far calls of machine code into the host routine of BM_FarCallTwoArgs, each with its
// two pushes: push 1 / push 2 / call far entry.
void BM_MachineCodeFarCallTwoArgs(benchmark::State& state) {
  constexpr uint32_t kCalls = 100;
  // The code's room first, then the routine's segment, whose selector goes into the code.
  CodeBench b(std::vector<uint8_t>(kCalls * 9, 0x90));
  const FarPtr host = SumOfTwoArgs(b.m);
  std::vector<uint8_t> code;
  for (uint32_t i = 0; i < kCalls; ++i)
    code.insert(code.end(), {0x6A, 0x01, 0x6A, 0x02, 0x9A, static_cast<uint8_t>(host.offset),
                             static_cast<uint8_t>(host.offset >> 8),
                             static_cast<uint8_t>(host.selector),
                             static_cast<uint8_t>(host.selector >> 8)});
  b.m.PhysWrite(b.m.DescriptorOf(b.cs)->base, code.data(), static_cast<uint32_t>(code.size()));
  for (auto _ : state) {
    b.Run(kCalls * 3);
    benchmark::DoNotOptimize(b.m.cpu().ax);
  }
  state.counters["per_call"] = PerInstruction(kCalls);
}
BENCHMARK(BM_MachineCodeFarCallTwoArgs);

}  // namespace
}  // namespace quillor::platform
