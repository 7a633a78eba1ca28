// `quillor check FILE` as the command runs it (cli::RunCheck): FILE read as far as the loader
// can read it, that text alone in a temporary boot tree, the manager started on a fresh
// machine, the outcome with its warnings, the tree removed. Its cost is that of one start of
// the machine and at most 32016 bytes of the file, whatever the file's size.
//
// BM_CheckFile/32000: a PROTOCOL.INI of 32000 bytes (the text of BM_ParseConfigText), which
// loads. BM_CheckFile/32001: one byte more, too large: the loader stops after its first chunk
// beyond the text half, and nothing is parsed. BM_CheckFile/1073741824: the same text at the
// start of a sparse file of 1 GiB, as large a file as a user may name: too large as well, and
// as cheap as 32001. The counters: the host heap the check needs at its peak (bytes beyond
// what was in use before it, as benchmarks/allocation_count counts them) and the allocations of
// one check.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "allocation_count.h"
#include "cli/check_file.h"
#include "cli/places.h"
#include "support/config_texts.h"
#include "support/temp_dir.h"

namespace quillor {
namespace {

void BM_CheckFile(benchmark::State& state) {
  const auto size = static_cast<uint64_t>(state.range(0));
  const testing::TempDir dir("bench-check");
  const std::filesystem::path file = dir.path() / "PROTOCOL.INI";
  testing::WriteHostFile(file, testing::ProtocolIni(testing::kTextSize));
  if (size != testing::kTextSize) {
    const int fd = ::open(file.c_str(), O_WRONLY);
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0) throw std::runtime_error("cannot size the file");
    ::close(fd);
  }
  const auto messageDir = cli::ProgramDataDir();
  if (!messageDir) throw std::runtime_error("no share/quillor beside the benchmark program");
  const checker::RuleSet rules = checker::RuleSet::All();
  const bool loads = size <= testing::kTextSize;

  uint64_t peak = 0;
  const uint64_t allocationsBefore = benchmarks::Allocations();
  for (auto _ : state) {
    const uint64_t before = benchmarks::HeapBytes();
    benchmarks::ResetPeakHeapBytes();
    const cli::CheckRun run = cli::RunCheck(file, *messageDir, rules);
    if (run.outcome.ok != loads) state.SkipWithError("the check did not come out as expected");
    benchmark::DoNotOptimize(run);
    peak = std::max(peak, benchmarks::PeakHeapBytes() - before);
  }
  state.counters["peak_heap_bytes"] = static_cast<double>(peak);
  state.counters["allocs_per_check"] =
      static_cast<double>(benchmarks::Allocations() - allocationsBefore) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_CheckFile)->Arg(32000)->Arg(32001)->Arg(int64_t{1} << 30)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quillor
