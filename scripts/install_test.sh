#!/usr/bin/env bash
# Installs a build into a fresh prefix and boots the example machine with the installed
# program, from a directory that is neither the source nor the build tree. Then checks that
# the program takes its message files from beside itself: without them it refuses to boot,
# and --message-dir still chooses another directory.
# Usage: install_test.sh CMAKE BUILD_DIR EXAMPLE_MACHINE_DIR [CONFIG]
set -euo pipefail
cmake=$1 build=$2 machine=$3 config=${4:-}

prefix=$(mktemp -d "${TMPDIR:-/tmp}/quillor-install.XXXXXX")
trap 'rm -rf "$prefix"' EXIT

if ! "$cmake" --install "$build" --prefix "$prefix/usr" ${config:+--config "$config"} \
    >"$prefix/install.log" 2>&1; then
  cat "$prefix/install.log"
  exit 1
fi
for f in usr/bin/quillor usr/share/quillor/kvd.msg; do
  [ -e "$prefix/$f" ] || { echo "not installed: $f"; exit 1; }
done

cd "$prefix"
boot=("$prefix/usr/bin/quillor" boot --drive "C=$machine" --load-line 'QUILLOR.SYS /I:C:\TARVIK')
"${boot[@]}"

# The program's data goes with the program, not with the tree it was built in.
mv usr/share/quillor usr/share/quillor.away
if "${boot[@]}" >out.txt 2>&1; then
  echo "the installed program booted without its message files:"; cat out.txt; exit 1
fi
grep -q -- '--message-dir' out.txt || { echo "unexpected failure:"; cat out.txt; exit 1; }
"${boot[@]}" --message-dir "$prefix/usr/share/quillor.away" >/dev/null
echo "installed program boots from $prefix/usr"
