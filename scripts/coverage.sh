#!/usr/bin/env bash
# Line and branch coverage of src/ by the whole test run. Builds with g++ and --coverage, no
# optimization, in its own build directory (build-coverage, or the first argument), runs
# every test there, and prints gcovr's table of each source file and the totals. Installs
# what the build needs (scripts/deps.sh) and gcovr from Debian, when they are missing; the
# package manager's output goes to a log, shown only on failure. JOBS sets the parallelism
# (default: every core). The annotated sources are written to DIR/coverage/index.html.
#
# Branches that exist only for exceptions the compiler may throw, and branches gcov marks
# as unreachable, are left out of the branch figure: each call that may throw doubles the
# branches of a line in g++'s count without a decision of the code behind it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh

if ! command -v gcovr >/dev/null 2>&1; then
  log=${QUILLOR_DEPS_LOG:-${TMPDIR:-/tmp}/quillor-deps.log}
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  echo "installing Debian package: gcovr (log: $log)"
  if ! { $SUDO apt-get update -q &&
         $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -q gcovr; } >"$log" 2>&1; then
    cat "$log" >&2
    echo "coverage.sh: installing gcovr failed" >&2
    exit 1
  fi
fi

DIR=${1:-build-coverage}
JOBS=${JOBS:-$(nproc)}
mkdir -p "$DIR"
if ! cmake -S . -B "$DIR" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=g++ \
       -DQUILLOR_BENCH=OFF -DCMAKE_CXX_FLAGS=--coverage \
       -DCMAKE_EXE_LINKER_FLAGS=--coverage >"$DIR/configure.log" 2>&1; then
  cat "$DIR/configure.log" >&2
  exit 1
fi
cmake --build "$DIR" -j "$JOBS"
# The counts of an earlier run would be added to this one's.
find "$DIR" -name '*.gcda' -delete
# The tests' output goes to DIR/ctest.log, shown only when a test fails.
if ! (cd "$DIR" && ctest -j "$JOBS" --output-on-failure) >"$DIR/ctest.log" 2>&1; then
  cat "$DIR/ctest.log" >&2
  echo "coverage.sh: a test failed" >&2
  exit 1
fi

mkdir -p "$DIR/coverage"
common=(--root . --filter 'src/' --object-directory "$DIR"
        --exclude-throw-branches --exclude-unreachable-branches)
gcovr "${common[@]}" --print-summary \
      --html-details "$DIR/coverage/index.html" --txt - |
  sed -n '/^-\{10,\}/,$p'
echo
echo "branches:"
gcovr "${common[@]}" --branches --txt - | sed -n '/^-\{10,\}/,$p'
