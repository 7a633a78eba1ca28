#!/usr/bin/env bash
# Installs what is missing, then builds with warnings as errors and runs every test in three
# builds: the normal one (RelWithDebInfo, g++), the AddressSanitizer and UndefinedBehavior-
# Sanitizer one (Debug, g++) and a Release build with clang++; then builds the fuzzers and runs
# each over its seeds (scripts/fuzz.sh 0). JOBS sets the parallelism
# (default: every core). Each configure step's output goes to a log in its build directory,
# shown only on failure; the builds show their progress.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
# The pages' tests load them in a real browser: Debian's headless Chromium; the language
# server's test talks to a real editor: Debian's Neovim, headless. For the tests only (the
# main job does not need them).
scripts/deps.sh chromium neovim

JOBS=${JOBS:-$(nproc)}

# build DIR NAME CMAKE-ARGS...: configure, build and test one configuration.
build() {
  local dir=$1 name=$2
  shift 2
  echo "== $name: configure $dir"
  mkdir -p "$dir"
  if ! cmake -S . -B "$dir" -DQUILLOR_WERROR=ON "$@" >"$dir/configure.log" 2>&1; then
    cat "$dir/configure.log" >&2
    exit 1
  fi
  echo "== $name: build ($JOBS jobs)"
  cmake --build "$dir" -j "$JOBS"
  echo "== $name: test"
  (cd "$dir" && ctest --output-on-failure -j "$JOBS")
}

build build "RelWithDebInfo, g++" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=g++

ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  build build-san "Debug, g++, AddressSanitizer and UndefinedBehaviorSanitizer" \
  -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=g++ -DQUILLOR_SANITIZE=ON

build build-clang "Release, clang++" -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=clang++

# The fuzzers (clang, libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer), each run
# over every seed of its corpus once, so that they build and run with the rest.
echo "== fuzzers: build with clang++ and run every seed"
JOBS=$JOBS scripts/fuzz.sh 0

echo "== all builds and tests passed"
