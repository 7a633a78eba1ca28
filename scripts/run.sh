#!/usr/bin/env bash
# The main job: installs what the build needs, builds quillor, and boots the simulated
# machine with the shipped example tree (examples/basic), as `quillor boot` does with no
# arguments: a temporary copy of the tree is booted, so the checkout stays as it is. The
# build's progress goes to standard error, so standard output holds what the boot printed.
# Arguments are passed to `quillor boot` (for instance --json, or --root DIR).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh >&2
if [ ! -f build/CMakeCache.txt ]; then
  echo "configuring build/ (RelWithDebInfo)" >&2
  mkdir -p build
  cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >build/configure.log 2>&1 ||
    { cat build/configure.log >&2; exit 1; }
fi
cmake --build build -j "$(nproc)" --target quillor >&2
exec build/quillor boot "$@"
