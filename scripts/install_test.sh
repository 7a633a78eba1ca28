#!/usr/bin/env bash
# Installs a build into a fresh prefix and boots the shipped example with the installed
# program, from a directory that is neither the source nor the build tree. Then checks that
# the program takes its data from beside itself: the boot leaves the installed example as
# it was (it boots a copy); without its data the program refuses to boot, and
# --message-dir and --root still choose other directories.
# Usage: install_test.sh CMAKE BUILD_DIR [CONFIG]
set -euo pipefail
cmake=$1 build=$2 config=${3:-}

prefix=$(mktemp -d "${TMPDIR:-/tmp}/quillor-install.XXXXXX")
trap 'rm -rf "$prefix"' EXIT

if ! "$cmake" --install "$build" --prefix "$prefix/usr" ${config:+--config "$config"} \
    >"$prefix/install.log" 2>&1; then
  cat "$prefix/install.log"
  exit 1
fi
share=usr/share/quillor
for f in usr/bin/quillor $share/kvd.msg $share/examples/basic/CONFIG.SYS \
         $share/examples/basic/NETCFG/PROTOCOL.INI $share/examples/basic/morvane.log; do
  [ -e "$prefix/$f" ] || { echo "not installed: $f"; exit 1; }
done

cd "$prefix"
cp "$share/examples/basic/morvane.log" log.before
"$prefix/usr/bin/quillor" boot >out.txt || { echo "the installed program did not boot:"; cat out.txt; exit 1; }
grep -q 'QUILLOR\$ installed' out.txt || { echo "unexpected output:"; cat out.txt; exit 1; }
cmp -s log.before "$share/examples/basic/morvane.log" ||
  { echo "booting the shipped example changed it"; exit 1; }

# The program's data goes with the program, not with the tree it was built in.
mv $share usr/share/quillor.away
if "$prefix/usr/bin/quillor" boot >out.txt 2>&1; then
  echo "the installed program booted without its data:"; cat out.txt; exit 1
fi
grep -q -- '--message-dir' out.txt || { echo "unexpected failure:"; cat out.txt; exit 1; }
cp -r usr/share/quillor.away/examples/basic tree
"$prefix/usr/bin/quillor" boot --message-dir "$prefix/usr/share/quillor.away" --root tree >booted.txt
echo "installed program boots from $prefix/usr"
