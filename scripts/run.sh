#!/usr/bin/env bash
# Builds quillor and boots the simulated machine with the example configuration. The build's
# progress goes to standard error, so standard output holds what the boot printed.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh >&2
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target quillor >&2
exec build/quillor boot --drive "C=examples/machine" --load-line 'QUILLOR.SYS /I:C:\TARVIK' "$@"
