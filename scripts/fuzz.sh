#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer and UndefinedBehaviorSanitizer,
# optimised with debug information) and runs each for SECONDS (default 60), PARALLEL at a
# time (default 4). Each target starts from its seeds in fuzz/corpus/<target>/ and keeps what
# it finds in build-fuzz/corpus/<target>/ (the seeds are never written); a crash is written
# to build-fuzz/crashes/<target>/ and fails the run. TARGETS names some of them (default:
# every fuzz/*_fuzz.cpp). With SECONDS 0 each target runs every seed once and nothing else
# (what the test command does, so that the targets never rot).
#
#   scripts/fuzz.sh 480                 # eight minutes each
#   TARGETS="parser boot" scripts/fuzz.sh 60
#   scripts/fuzz.sh 0                   # every seed once
set -euo pipefail
cd "$(dirname "$0")/.."
SECONDS_EACH=${1:-60}
PARALLEL=${PARALLEL:-4}
BUILD=${FUZZ_BUILD:-build-fuzz}
JOBS=${JOBS:-$(nproc)}
if [ -z "${TARGETS:-}" ]; then
  TARGETS=$(for f in fuzz/*_fuzz.cpp; do basename "$f" _fuzz.cpp; done)
fi

mkdir -p "$BUILD"
if ! cmake -S . -B "$BUILD" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
     -DQUILLOR_FUZZ=ON -DQUILLOR_BENCH=OFF -DQUILLOR_WERROR=ON >"$BUILD/configure.log" 2>&1; then
  cat "$BUILD/configure.log" >&2
  exit 1
fi
cmake --build "$BUILD" -j "$JOBS" --target quillor_fuzzers

# seeds TARGET: every seed of the target once.
seeds() {
  local t=$1
  mkdir -p "$BUILD/logs"
  if "$BUILD/quillor_${t}_fuzz" fuzz/corpus/"$t"/* >"$BUILD/logs/$t-seeds.log" 2>&1; then
    echo "$t: $(ls fuzz/corpus/"$t" | wc -l) seeds, no crash"
  else
    tail -30 "$BUILD/logs/$t-seeds.log" >&2
    echo "$t: CRASH on a seed, see $BUILD/logs/$t-seeds.log" >&2
    return 1
  fi
}

if [ "$SECONDS_EACH" = 0 ]; then
  status=0
  for t in $TARGETS; do seeds "$t" || status=1; done
  exit $status
fi

# run TARGET: one target for SECONDS_EACH, its output in $BUILD/logs/TARGET.log.
run() {
  local t=$1
  local dict=()
  case $t in
    parser|boot|loadline) dict=(-dict=fuzz/protocol_ini.dict) ;;
    scenario) dict=(-dict=fuzz/scenario.dict) ;;
    merge) dict=(-dict=fuzz/merge.dict) ;;
  esac
  mkdir -p "$BUILD/corpus/$t" "$BUILD/crashes/$t" "$BUILD/logs"
  if "$BUILD/quillor_${t}_fuzz" "${dict[@]}" -max_total_time="$SECONDS_EACH" -print_final_stats=1 \
       -timeout=20 -rss_limit_mb=4096 -artifact_prefix="$BUILD/crashes/$t/" \
       "$BUILD/corpus/$t" "fuzz/corpus/$t" >"$BUILD/logs/$t.log" 2>&1; then
    echo "$t: $(grep -E '^stat::number_of_executed_units' "$BUILD/logs/$t.log" | awk '{print $2}') runs," \
         "$(grep -E '^#[0-9]+.*(DONE|pulse|NEW|REDUCE)' "$BUILD/logs/$t.log" | tail -1 | grep -oE 'cov: [0-9]+ ft: [0-9]+')," \
         "corpus $(ls "$BUILD/corpus/$t" | wc -l) files, no crash"
  else
    echo "$t: CRASH, see $BUILD/logs/$t.log and $BUILD/crashes/$t/" >&2
    return 1
  fi
}

status=0
pids=()
names=()
for t in $TARGETS; do
  run "$t" &
  pids+=($!)
  names+=("$t")
  if [ ${#pids[@]} -ge "$PARALLEL" ]; then
    wait "${pids[0]}" || status=1
    pids=("${pids[@]:1}")
    names=("${names[@]:1}")
  fi
done
for p in "${pids[@]}"; do wait "$p" || status=1; done
exit $status
