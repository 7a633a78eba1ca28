#!/usr/bin/env bash
# Line and branch coverage of src/ by the whole test run. Builds with g++ and --coverage, no
# optimization, in its own build directory (build-coverage, or the first argument), runs
# every test there, and prints gcovr's tables of the lines and of the branches of each
# source file, then the figures of each directory of src/, of the driver (src/interface,
# driver, report, config, vector, registry, startup, shell) and of src/ as a whole. Installs what the build needs
# (scripts/deps.sh) and gcovr from Debian, when they are missing; the package manager's
# output goes to a log, shown only on failure. JOBS sets the parallelism (default: every
# core). The sources with their counts are written to DIR/coverage/index.html.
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
       -DQUILLOR_BENCH=OFF -DQUILLOR_COVERAGE=ON >"$DIR/configure.log" 2>&1; then
  cat "$DIR/configure.log" >&2
  exit 1
fi
# The counts of an earlier run would be added to this one's, and those of an older program
# would clash with the new one's; the listing of the tests while building counts too.
find "$DIR" -name '*.gcda' -delete
cmake --build "$DIR" -j "$JOBS"
find "$DIR" -name '*.gcda' -delete
# The tests' output goes to DIR/ctest.log, shown only when a test fails.
if ! (cd "$DIR" && ctest -j "$JOBS" --output-on-failure) >"$DIR/ctest.log" 2>&1; then
  cat "$DIR/ctest.log" >&2
  echo "coverage.sh: a test failed" >&2
  exit 1
fi

mkdir -p "$DIR/coverage"
json=$DIR/coverage/coverage.json
gcovr --root . --filter 'src/' --object-directory "$DIR" \
      --exclude-directories '.*/CMakeFiles/[0-9.]+' \
      --exclude-throw-branches --exclude-unreachable-branches \
      --json "$json" --html-details "$DIR/coverage/index.html"

echo "== lines of each file"
gcovr --root . --add-tracefile "$json" --txt - | sed -n '/^File/,$p'
echo
echo "== branches of each file"
gcovr --root . --add-tracefile "$json" --branches --txt - | sed -n '/^File/,$p'
echo
echo "== by directory"
python3 - "$json" <<'PY'
import collections, json, sys

DRIVER = ("src/interface", "src/driver", "src/report", "src/config", "src/vector", "src/registry",
          "src/startup", "src/shell")
totals = collections.defaultdict(lambda: [0, 0, 0, 0])  # lines, covered, branches, taken
for f in json.load(open(sys.argv[1]))["files"]:
    d = "/".join(f["file"].split("/")[:2])
    groups = [d, "src/ (all)"] + (["the driver"] if d in DRIVER else [])
    for line in f["lines"]:
        if line.get("gcovr/noncode") or line.get("gcovr/excluded"):
            continue
        for g in groups:
            t = totals[g]
            t[0] += 1
            t[1] += line["count"] > 0
            t[2] += len(line["branches"])
            t[3] += sum(b["count"] > 0 for b in line["branches"])

def pct(a, b):
    return f"{100.0 * a / b:5.1f}% {a:5d}/{b:<5d}" if b else "    --"

print(f"{'':16} {'lines':>18}   {'branches':>18}")
order = sorted(g for g in totals if g.startswith("src/") and g != "src/ (all)")
for g in order + ["the driver", "src/ (all)"]:
    t = totals[g]
    print(f"{g:16} {pct(t[1], t[0]):>18}   {pct(t[3], t[2]):>18}")
PY
echo
echo "annotated sources: $DIR/coverage/index.html"
