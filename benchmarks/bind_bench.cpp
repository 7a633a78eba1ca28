// Bind-and-start over a registry of MACs with four protocols each: BM_BindAndStart/1 one MAC
// and its four protocols, BM_BindAndStart/16 sixteen of each (the most vectors there are).
// Every protocol binds to its MAC, so each MAC gets a vector in front of it and each protocol
// binds to the vector. The engine runs once per start, so every iteration loads a fresh
// manager and its modules with the timer stopped and times the one BindAndStart request.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "interface/request.h"
#include "modules/network_module.h"
#include "support/scripted_modules.h"

namespace quillor {
namespace {

std::vector<modules::ModuleDescription> MacsWithFour(int macs) {
  std::vector<modules::ModuleDescription> out;
  for (int i = 0; i < macs; ++i) {
    const std::string mac = "KESTREL" + std::to_string(i);
    modules::ModuleDescription d = modules::Mac(mac);
    d.recordsCalls = false;
    out.push_back(d);
    for (int p = 0; p < 4; ++p) {
      modules::ModuleDescription proto =
          modules::Protocol("TALLOW" + std::to_string(i) + "_" + std::to_string(p), 2, {mac});
      proto.recordsCalls = false;
      out.push_back(proto);
    }
  }
  return out;
}

void BM_BindAndStart(benchmark::State& state) {
  const int macs = static_cast<int>(state.range(0));
  uint16_t status = 0;
  uint64_t steps = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto bench = std::make_unique<testing::ScriptedModules>(MacsWithFour(macs));
    const uint64_t before = bench->m.Steps();
    state.ResumeTiming();
    status = bench->client.Send(interface::opcode::kBindAndStart).status;
    state.PauseTiming();
    steps = bench->m.Steps() - before;
    bench.reset();
    state.ResumeTiming();
  }
  if (status != 0) state.SkipWithError("bind-and-start failed");
  state.counters["modules"] = macs * 5;
  state.counters["steps"] = static_cast<double>(steps);
}
BENCHMARK(BM_BindAndStart)->Arg(1)->Arg(16)->Iterations(100)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace quillor
