#!/usr/bin/env bash
# Builds the benchmarks (Release, g++ unless CXX says otherwise) and runs every benchmark under
# benchmarks/ in one run of build-bench/quillor_benchmarks, pinned to one processor with taskset when
# there is one (BENCH_CPU, default the last), REPS repetitions each (default 5), the
# repetitions of all benchmarks interleaved in random order so that a slow spell of a shared
# machine falls on both sides of a ratio. Prints the medians and then each ratio against its
# counterpart measured in the same run. Arguments are passed on to the benchmark program
# (e.g. --benchmark_filter=Parse).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${BENCH_BUILD:-build-bench}
REPS=${REPS:-5}
JOBS=${JOBS:-$(nproc)}

mkdir -p "$BUILD"
if ! cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER="${CXX:-g++}" \
     -DQUILLOR_BENCH=ON -DQUILLOR_WERROR=ON >"$BUILD/configure.log" 2>&1; then
  cat "$BUILD/configure.log" >&2
  exit 1
fi
cmake --build "$BUILD" -j "$JOBS" --target quillor_benchmarks >"$BUILD/build.log" 2>&1 ||
  { cat "$BUILD/build.log" >&2; exit 1; }

pin=()
if command -v taskset >/dev/null 2>&1; then
  cpu=${BENCH_CPU:-$(($(nproc) - 1))}
  pin=(taskset -c "$cpu")
  echo "pinned to processor $cpu"
fi
out="$BUILD/bench.txt"
"${pin[@]}" "$BUILD/quillor_benchmarks" --benchmark_repetitions="$REPS" \
  --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true "$@" 2>"$BUILD/bench.err" | tee "$out" | grep -E '_median|^Benchmark|^---'

# Medians in nanoseconds, and the counters of each median line, by benchmark name.
awk '
  function ns(v, unit) {
    if (unit == "ns") return v; if (unit == "us") return v * 1000
    if (unit == "ms") return v * 1e6; if (unit == "s") return v * 1e9; return v
  }
  $1 ~ /_median$/ {
    name = $1; sub(/_median$/, "", name); sub(/\/iterations:[0-9]+$/, "", name)
    t[name] = ns($2, $3)
    for (i = 6; i <= NF; ++i) if (split($i, kv, "=") == 2) c[name, kv[1]] = kv[2]
  }
  # A counter as the benchmark program prints it: "155.3M" is 155.3e6.
  function num(v,   m) {
    m = 1
    if (v ~ /k$/) m = 1e3; else if (v ~ /M$/) m = 1e6; else if (v ~ /G$/) m = 1e9
    sub(/[kMG]$/, "", v)
    return v * m
  }
  function ratio(what, a, b) {
    if ((a in t) && (b in t) && t[b] > 0)
      printf "  %-44s %7.2f  (%s / %s)\n", what, t[a] / t[b], a, b
  }
  # The ratio of the time per element of two runs of na and nb elements.
  function ratioPer(what, a, na, b, nb) {
    if ((a in t) && (b in t) && t[b] > 0)
      printf "  %-44s %7.2f  (%s / %s, per element)\n", what, (t[a] / na) / (t[b] / nb), a, b
  }
  END {
    print ""
    print "Ratios of medians measured in this run:"
    ratio("interpreted MOV AX,[SI] / Read16 as a host step", "BM_InterpretedMovAxSi", "BM_CheckedRead16")
    ratioPer("far call: machine code to host / host", "BM_MachineCodeFarCallTwoArgs", 100, "BM_FarCallTwoArgs", 1)
    ratio("vector fan-out to four clients / direct", "BM_VectorReceiveLookahead", "BM_DirectReceiveLookahead")
    ratio("hand-over through a vector / direct call", "BM_VectorTransmitChain", "BM_DirectTransmitChain")
    ratio("parse through the machine / inih", "BM_ParseConfigText", "BM_InihParseString")
    ratio("comments only: parse / inih", "BM_ParseConfigTextCommentsOnly", "BM_InihParseStringCommentsOnly")
    ratio("parse of 32000 bytes / 3200 bytes", "BM_ParseConfigText", "BM_ParseConfigText3200")
    ratio("bind-and-start 16x4 / 1x4 modules", "BM_BindAndStart/16", "BM_BindAndStart/1")
    ratio("check warnings (image read) / parse", "BM_ReadImageAndCheckText", "BM_ParseConfigText")
    ratio("  one section of many keywords", "BM_ReadImageAndCheckManyKeywords", "BM_ParseManyKeywords")
    ratio("  a warning on every line, twice", "BM_ReadImageAndCheckManyWarnings", "BM_ParseManyWarnings")
    ratioPer("run: per step, 100000 / 1000 steps", "BM_RunScenario/100000", 100000, "BM_RunScenario/1000", 1000)
    ratioPer("  with its JSON document", "BM_RunScenarioJson/100000", 100000, "BM_RunScenarioJson/1000", 1000)
    ratio("run with the contract verifier / without", "BM_PlayShipped/1", "BM_PlayShipped/0")
    ratio("play: C++ modules / scripted, 1000 steps", "BM_PlayScenarioKinds/1000", "BM_PlayScenario/1000")
    ratio("  100000 steps", "BM_PlayScenarioKinds/100000", "BM_PlayScenario/100000")
    ratioPer("--expect: per step, 20000 / 2000 steps", "BM_CompareExpected/20000", 20000, "BM_CompareExpected/2000", 2000)
    ratioPer("exploration's plan: per step, 100000 / 1000", "BM_PlanExploration/100000", 100000, "BM_PlanExploration/1000", 1000)
    if ((("BM_ExploreOneRun/100000/0", "peak_bytes") in c) && (("BM_RunScenario/100000", "peak_bytes") in c))
      printf "  %-44s %7.2f  (peak heap, BM_ExploreOneRun/100000/0 / BM_RunScenario/100000)\n", "--explore --max-runs 1 / the plain run", \
        num(c["BM_ExploreOneRun/100000/0", "peak_bytes"]) / num(c["BM_RunScenario/100000", "peak_bytes"])
    print ""
    print "Host allocations per frame:"
    n = split("BM_VectorReceiveLookahead BM_DirectReceiveLookahead BM_VectorTransmitChain BM_DirectTransmitChain", v, " ")
    for (i = 1; i <= n; ++i)
      if ((v[i], "allocs_per_frame") in c) printf "  %-44s %s\n", v[i], c[v[i], "allocs_per_frame"]
  }' "$out"
