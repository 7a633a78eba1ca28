#!/usr/bin/env bash
# Installs a build into a fresh prefix and builds the external-module example that the
# prefix ships (share/quillor/examples/external-module) as an author's project of its own:
# configured in a directory outside the source and build trees with CMAKE_PREFIX_PATH set
# to the prefix, the build's compiler and build type, and warnings as errors (the kit's
# headers included as the example's own, so that they are held to its warnings too), it
# finds the quillor package there and nowhere else. Then runs its tests: its own GoogleTest
# tests, one of which plays its scenario through the bench library, and the installed
# program playing the scenario with the example's module library (`quillor run --modules`)
# against its expected run, swept clean over its interrupt's step, and its graph drawn by
# Graphviz's dot (where dot is installed). It also checks that the kit installed holds what an
# author uses and what that includes, none of the manager's own rooms, and that the example
# includes nothing but its own headers and installed ones.
# Usage: package_test.sh CMAKE CTEST SOURCE_DIR BUILD_DIR GENERATOR CXX_COMPILER [CONFIG]
set -euo pipefail
cmake=$1 ctest=$2 source=$3 build=$4 generator=$5 cxx=$6 config=${7:-}

work=$(mktemp -d "${TMPDIR:-/tmp}/quillor-package.XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix=$work/usr

# run LOG COMMAND...: the command's output goes to LOG, shown only when it fails.
run() {
  local log=$1
  shift
  if ! "$@" >"$log" 2>&1; then
    echo "failed: $*"
    cat "$log"
    exit 1
  fi
}

run "$work/install.log" "$cmake" --install "$build" --prefix "$prefix" ${config:+--config "$config"}
config_file=$(find "$prefix" -path '*/cmake/quillor/quillorConfig.cmake' -print -quit)
[ -n "$config_file" ] || { echo "no quillorConfig.cmake under $prefix"; exit 1; }
package_dir=$(dirname "$config_file")
for f in include/quillor/machine/machine.h include/quillor/kernel/kernel.h \
         include/quillor/interface/request.h include/quillor/interface/records.h \
         include/quillor/modules/network_module.h include/quillor/modules/module_library.h \
         include/quillor/modules/kit_version.h \
         include/quillor/inspect/image_view.h \
         include/quillor/scenario/scenario.h include/quillor/play/play.h \
         include/quillor/bench/module_test.h \
         share/quillor/examples/external-module/CMakeLists.txt; do
  [ -e "$prefix/$f" ] || { echo "not installed: $f"; exit 1; }
done
for f in quillorConfigVersion.cmake quillorTargets.cmake quillorModuleLibrary.cmake; do
  [ -e "$package_dir/$f" ] || { echo "not installed: $package_dir/$f"; exit 1; }
done

# The kit is what an author uses and what it includes, no more: none of the manager's own
# rooms, nor the command's or the checker's.
for room in driver report config vector registry startup shell checker cli; do
  [ ! -e "$prefix/include/quillor/$room" ] || { echo "installed beyond the kit: include/quillor/$room"; exit 1; }
done

example=$prefix/share/quillor/examples/external-module
# The example includes the installed kit's headers and its own, nothing else of this tree.
while IFS= read -r included; do
  [ -e "$example/$included" ] || [ -e "$prefix/include/quillor/$included" ] ||
    { echo "the example includes $included, which is no installed header"; exit 1; }
done < <(sed -n 's/^#include "\([^"]*\)".*/\1/p' "$example"/*.cpp "$example"/*.h | sort -u)
run "$work/configure.log" "$cmake" -S "$example" -B "$work/build" -G "$generator" \
  -DCMAKE_CXX_COMPILER="$cxx" ${config:+-DCMAKE_BUILD_TYPE="$config"} \
  -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF \
  -DCMAKE_COMPILE_WARNING_AS_ERROR=ON -DCMAKE_NO_SYSTEM_FROM_IMPORTED=ON \
  -DCMAKE_EXPORT_COMPILE_COMMANDS=ON
found=$(sed -n 's/^quillor_DIR:PATH=//p' "$work/build/CMakeCache.txt")
[ "$found" = "$package_dir" ] || { echo "found the package in $found, not in $package_dir"; exit 1; }

run "$work/build.log" "$cmake" --build "$work/build" -j 4 ${config:+--config "$config"}
# What the example compiled and linked came from the prefix, not from this tree.
if grep -rlF -e "$source/src" -e "$build/libquillor_" "$work/build" \
     --include=compile_commands.json --include=link.txt --include=build.ninja; then
  echo "the example was built with files of the source or build tree"
  exit 1
fi

# The tests the example must have: its scenario by the installed program, against its
# expected run and swept, and its graph drawn where dot is there to draw it.
expected_tests="plover_test shorebirds_test shorebirds.expected shorebirds.sweep"
[ -n "$(command -v dot)" ] && expected_tests="$expected_tests shorebirds.dot"
listed=$("$ctest" --test-dir "$work/build" -N ${config:+-C "$config"})
for t in $expected_tests; do
  grep -qE "Test +#[0-9]+: $t\$" <<<"$listed" || { echo "the example has no test $t"; echo "$listed"; exit 1; }
done

tree_files() { (cd "$example/tree" && find . -type f -exec sha256sum {} + | sort); }
tree_before=$(tree_files)
run "$work/test.log" "$ctest" --test-dir "$work/build" --output-on-failure ${config:+-C "$config"}
# The installed program left the scenario's boot tree as it was.
[ "$(tree_files)" = "$tree_before" ] || { echo "the scenario's run changed its boot tree"; exit 1; }
echo "external-module example built against the kit installed in $prefix and passed: $expected_tests"
