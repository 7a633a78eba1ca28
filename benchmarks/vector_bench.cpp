// A vector's two hot paths beside their direct counterparts, in the same run:
//
// BM_VectorReceiveLookahead: the MAC's ReceiveLookahead through a vector to four clients, each
// with a filter set and each answering FrameNotRecognized, so that the frame is offered to all
// four. BM_DirectReceiveLookahead: the MAC's four far calls to the same four clients, as it
// would make them bound to each directly.
// BM_VectorTransmitChain: a protocol's TransmitChain through a vector, handed over to the MAC.
// BM_DirectTransmitChain: the same call made to the MAC's entry directly.
//
// The modules answer as scripted and keep no record of their calls, so the figures are the
// cost of the calls and of the vector. Each benchmark reports the host allocations made per
// frame (`allocs_per_frame`), counted by the program's operator new, and the machine's steps
// per frame (`steps_per_frame`).
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <vector>

#include "allocation_count.h"
#include "interface/records.h"
#include "modules/network_module.h"
#include "support/bound_vector.h"
#include "vector/vector_records.h"

namespace quillor {
namespace {

using interface::EntryKind;
using modules::ModuleDescription;
using platform::FarPtr;
using platform::Rec;

constexpr std::size_t kClients = 4;

ModuleDescription Quiet(ModuleDescription d) {
  d.recordsCalls = false;
  return d;
}

// A MAC with a vector in front of it and four protocols bound to the vector, each with a
// packet filter set through the vector.
struct Stack {
  testing::BoundVector s{Quiet(modules::Mac("KESTREL")), [] {
                           std::vector<ModuleDescription> out;
                           const char* names[] = {"ALDER", "BRACKEN", "CLOVER", "DAPHNE"};
                           for (std::size_t i = 0; i < kClients; ++i) {
                             ModuleDescription p = Quiet(testing::BindingProtocol(
                                 names[i], static_cast<uint32_t>(i + 1)));
                             constexpr auto kLookahead =
                                 static_cast<std::size_t>(EntryKind::ReceiveLookahead);
                             p.answers.dispatch[kLookahead] =
                                 interface::Code(interface::Status::FrameNotRecognized);
                             out.push_back(p);
                           }
                           return out;
                         }()};
  platform::Machine& m = s.m;

  Stack() {
    for (std::size_t i = 0; i < kClients; ++i) s.SetFilter(i, 1);
  }
  [[nodiscard]] FarPtr VectorEntry(platform::Field<FarPtr> lower) const {
    return Rec<interface::LowerDispatch>{s.Record().Sub(vector::VectorRecord::lowerDispatch).ptr}
        .Get(m, lower);
  }
  [[nodiscard]] FarPtr VectorUpper(platform::Field<FarPtr> upper) const {
    return Rec<interface::UpperDispatch>{s.Record().Sub(vector::VectorRecord::upperDispatch).ptr}
        .Get(m, upper);
  }
};

// What a benchmark measured beside its time: host allocations and machine steps per frame.
struct Counts {
  uint64_t allocations;
  uint64_t steps;
};
Counts Now(platform::Machine& m) { return Counts{benchmarks::Allocations(), m.Steps()}; }
void Report(benchmark::State& state, platform::Machine& m, Counts before) {
  const auto frames = static_cast<double>(state.iterations());
  state.counters["allocs_per_frame"] =
      static_cast<double>(benchmarks::Allocations() - before.allocations) / frames;
  state.counters["steps_per_frame"] = static_cast<double>(m.Steps() - before.steps) / frames;
}

void BM_VectorReceiveLookahead(benchmark::State& state) {
  Stack st;
  platform::Machine& m = st.m;
  const FarPtr entry = st.VectorEntry(interface::LowerDispatch::ReceiveLookahead);
  const uint16_t ds = st.s.bench.ManagerDs();
  const FarPtr buffer = st.s.MacBuffer();
  const FarPtr indicate = st.s.Mac().IndicateByte();
  uint16_t result = 0;
  const Counts before = Now(m);
  for (auto _ : state) {
    result = m.Call(entry, uint16_t{1}, uint16_t{60}, uint16_t{32}, buffer, indicate, ds);
    benchmark::DoNotOptimize(result);
  }
  Report(state, m, before);
  if (result != interface::Code(interface::Status::FrameNotRecognized))
    state.SkipWithError("the frame was not offered to every client");
}
BENCHMARK(BM_VectorReceiveLookahead);

void BM_DirectReceiveLookahead(benchmark::State& state) {
  Stack st;
  platform::Machine& m = st.m;
  std::array<FarPtr, kClients> entries{};
  std::array<uint16_t, kClients> ds{};
  for (std::size_t i = 0; i < kClients; ++i) {
    entries[i] = st.s.Proto(i).EntryPoint(EntryKind::ReceiveLookahead);
    ds[i] = st.s.Proto(i).DataSelector();
  }
  const FarPtr buffer = st.s.MacBuffer();
  const FarPtr indicate = st.s.Mac().IndicateByte();
  uint16_t result = 0;
  const Counts before = Now(m);
  for (auto _ : state) {
    for (std::size_t i = 0; i < kClients; ++i)
      result = m.Call(entries[i], uint16_t{1}, uint16_t{60}, uint16_t{32}, buffer, indicate, ds[i]);
    benchmark::DoNotOptimize(result);
  }
  Report(state, m, before);
}
BENCHMARK(BM_DirectReceiveLookahead);

// A protocol's TransmitChain to `entry`, with `ds` as targetDS: the same call every time.
void TimeTransmitChain(benchmark::State& state, Stack& st, FarPtr entry, uint16_t ds) {
  platform::Machine& m = st.m;
  const FarPtr descriptor{0x0010, st.s.Proto(0).DataSelector()};
  uint16_t result = 0;
  const Counts before = Now(m);
  for (auto _ : state) {
    result = m.Call(entry, testing::BoundVector::Id(0), uint16_t{7}, descriptor, ds);
    benchmark::DoNotOptimize(result);
  }
  Report(state, m, before);
}

void BM_VectorTransmitChain(benchmark::State& state) {
  Stack st;
  TimeTransmitChain(state, st, st.VectorUpper(interface::UpperDispatch::TransmitChain),
                    st.s.bench.ManagerDs());
}
BENCHMARK(BM_VectorTransmitChain);

void BM_DirectTransmitChain(benchmark::State& state) {
  Stack st;
  TimeTransmitChain(state, st, st.s.Mac().EntryPoint(EntryKind::TransmitChain),
                    st.s.Mac().DataSelector());
}
BENCHMARK(BM_DirectTransmitChain);

}  // namespace
}  // namespace quillor
