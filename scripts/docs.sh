#!/usr/bin/env bash
# Draws the pictures of docs/ from their sources, so that each drawing committed beside its
# source is that source's own:
#
#   scripts/docs.sh           draws every docs/NAME.dot into docs/NAME.svg with Graphviz's
#                             dot, through Graphviz's tred first when the source has the
#                             line "// docs.sh: tred" (an edge that a road of other edges
#                             makes is left out of the drawing); installs Graphviz through
#                             scripts/deps.sh when dot is missing
#   scripts/docs.sh --check   draws nothing and needs no Graphviz: names each drawing that is
#                             missing or was drawn from another text of its source (the test
#                             command runs it)
#
# Drawing also takes docs/run-page.png, the picture docs/cli.md shows: the page of
# `quillor run --html` of the shipped scenario shared-adapter as headless Chromium draws it.
# It needs the built program (BUILD, default build) and Chromium (scripts/deps.sh chromium
# installs Debian's; QUILLOR_CHROMIUM names another); without them the screenshot is left as
# it is and the script says so. --check does not look at it: a browser's drawing is not a
# text that a source gives byte for byte.
#
# A drawing names the SHA-256 of the source it was drawn from in a comment below its first
# line, which is what --check compares. Each is written to a temporary file beside it and
# renamed over it when whole; a failure or a signal leaves the old drawing and no temporary.
# Another kind of picture is one more function beside draw_dot and its sources in the loop.
set -euo pipefail
cd "$(dirname "$0")/.."
mode=${1:-draw}
case $mode in
  draw | --check) ;;
  *) echo "usage: scripts/docs.sh [--check]" >&2; exit 2 ;;
esac

shopt -s nullglob
dot_sources=(docs/*.dot)

# The comment that names the source of a drawing.
stamp() {
  local sum
  sum=$(sha256sum <"$1")
  echo "<!-- drawn by scripts/docs.sh from $(basename "$1"), sha256 ${sum%% *} -->"
}

if [ "$mode" = --check ]; then
  status=0
  for src in "${dot_sources[@]}"; do
    svg=${src%.dot}.svg
    if [ ! -f "$svg" ]; then
      echo "docs: $svg is missing; draw it with scripts/docs.sh"
      status=1
    elif ! grep -qxF -- "$(stamp "$src")" "$svg"; then
      echo "docs: $svg was not drawn from $src as it is now; draw it with scripts/docs.sh"
      status=1
    fi
  done
  [ "$status" -ne 0 ] || echo "docs: every picture is drawn from its source"
  exit "$status"
fi

if ! command -v dot >/dev/null 2>&1 || ! command -v tred >/dev/null 2>&1; then
  echo "docs.sh: Graphviz is missing; installing the Debian package graphviz"
  if ! scripts/deps.sh graphviz || ! command -v dot >/dev/null 2>&1; then
    echo "docs.sh: the pictures need Graphviz's dot and tred: install Graphviz (on Debian" \
         "the package graphviz: sudo apt-get install graphviz) and run scripts/docs.sh again" >&2
    exit 1
  fi
fi

tmp=""
shots=""
trap '[ -z "$tmp" ] || rm -f -- "$tmp"; [ -z "$shots" ] || rm -rf -- "$shots"' EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM
mode_bits=$(printf '%o' $((0666 & ~$(umask))))

# draw_dot SOURCE DRAWING: false, with the drawing left as it was, when anything fails.
draw_dot() {
  local src=$1 svg=$2
  tmp=$(mktemp "$(dirname "$svg")/.$(basename "$svg").XXXXXX") || return 1
  if ! {
    if grep -qx '// docs.sh: tred' "$src"; then
      tred "$src" | dot -Tsvg
    else
      dot -Tsvg "$src"
    fi
  } | {
    IFS= read -r first && printf '%s\n' "$first" && stamp "$src" && cat
  } >"$tmp"; then
    return 1
  fi
  chmod "$mode_bits" "$tmp" && sync -- "$tmp" && mv -f -- "$tmp" "$svg" || return 1
  tmp=""
  echo "drew $svg"
}

for src in "${dot_sources[@]}"; do
  draw_dot "$src" "${src%.dot}.svg" ||
    { echo "docs.sh: $src could not be drawn; its drawing is left as it was" >&2; exit 1; }
done

# The page of a run in a browser, for docs/cli.md.
shoot_page() {
  local program=${BUILD:-build}/quillor png=docs/run-page.png chromium
  chromium=${QUILLOR_CHROMIUM:-$(command -v chromium || command -v chromium-browser || true)}
  if [ ! -x "$program" ] || [ -z "$chromium" ]; then
    echo "docs.sh: $png left as it is (it needs the built $program and Chromium:" \
         "scripts/deps.sh chromium)"
    return 0
  fi
  shots=$(mktemp -d)
  "$program" run examples/scenarios/shared-adapter.json --html "$shots/page.html" >/dev/null
  # Chromium's sandbox needs a user who is not root.
  local sandbox=()
  [ "$(id -u)" -ne 0 ] || sandbox=(--no-sandbox)
  "$chromium" --headless --disable-gpu --no-first-run --no-default-browser-check \
    --disable-background-networking --disable-component-update --disable-sync \
    --disable-extensions --user-data-dir="$shots/profile" "${sandbox[@]}" --hide-scrollbars \
    --window-size=1280,1100 --screenshot="$shots/run-page.png" "file://$shots/page.html" \
    >"$shots/chromium.log" 2>&1 || { cat "$shots/chromium.log" >&2; return 1; }
  tmp=$(mktemp "docs/.run-page.png.XXXXXX") || return 1
  cp -- "$shots/run-page.png" "$tmp" && chmod "$mode_bits" "$tmp" && sync -- "$tmp" &&
    mv -f -- "$tmp" "$png" || return 1
  tmp=""
  echo "took $png"
}

shoot_page || { echo "docs.sh: docs/run-page.png could not be taken; it is left as it was" >&2; exit 1; }
