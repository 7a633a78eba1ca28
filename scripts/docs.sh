#!/usr/bin/env bash
# Makes the pictures the docs show from the program as built (BUILD, default build): for
# docs/cli.md, docs/run-page.png, the page of `quillor run --html` of the shipped scenario
# shared-adapter as headless Chromium draws it, the state after its last step beside the steps.
# Needs the built program and Chromium (scripts/deps.sh installs it; QUILLOR_CHROMIUM names
# another).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${BUILD:-build}
program=$BUILD/quillor
[ -x "$program" ] || { echo "docs.sh: no program at $program; build it first" >&2; exit 1; }
chromium=${QUILLOR_CHROMIUM:-$(command -v chromium || command -v chromium-browser || true)}
[ -n "$chromium" ] || { echo "docs.sh: no Chromium (install Debian's chromium)" >&2; exit 1; }

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
"$program" run examples/scenarios/shared-adapter.json --html "$out/page.html" >/dev/null
# The sandbox needs a user who is not root.
sandbox=()
[ "$(id -u)" -eq 0 ] && sandbox=(--no-sandbox)
"$chromium" --headless --disable-gpu --no-first-run --no-default-browser-check \
  --disable-background-networking --disable-component-update --disable-sync --disable-extensions \
  --user-data-dir="$out/profile" "${sandbox[@]}" --hide-scrollbars --window-size=1280,1100 \
  --screenshot="$out/run-page.png" "file://$out/page.html" >"$out/chromium.log" 2>&1 ||
  { cat "$out/chromium.log" >&2; exit 1; }
cp "$out/run-page.png" docs/run-page.png
echo "docs/run-page.png: written"
