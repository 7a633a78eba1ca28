#!/usr/bin/env bash
# Installs what is missing, builds the normal and the sanitizer build, and runs every test in both.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh

JOBS=$(nproc)
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$JOBS"
(cd build && ctest --output-on-failure -j "$JOBS")

cmake -S . -B build-san -DCMAKE_BUILD_TYPE=Debug -DQUILLOR_SANITIZE=ON
cmake --build build-san -j "$JOBS"
(cd build-san && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j "$JOBS")
