#!/usr/bin/env bash
# Builds quillor and boots the simulated machine with the example configuration.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target quillor >/dev/null
exec build/quillor boot --drive "C=examples/machine" --load-line 'QUILLOR.SYS /I:C:\TARVIK' "$@"
