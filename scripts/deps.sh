#!/usr/bin/env bash
# Installs the Debian packages the build needs, when they are missing; given package names
# (scripts/deps.sh graphviz), those alone. The package manager's output goes to a log
# (QUILLOR_DEPS_LOG, or /tmp/quillor-deps.log), shown only on failure.
set -euo pipefail
PACKAGES=(cmake g++ clang make libgtest-dev libgmock-dev libbenchmark-dev libinih-dev
          libcli11-dev nlohmann-json3-dev libpugixml-dev graphviz mscgen libcapstone-dev zlib1g-dev
          pkg-config)
[ $# -eq 0 ] || PACKAGES=("$@")
missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

log=${QUILLOR_DEPS_LOG:-${TMPDIR:-/tmp}/quillor-deps.log}
SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
echo "installing Debian packages: ${missing[*]} (log: $log)"
apt_install() {
  $SUDO apt-get update -q &&
    $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${missing[@]}"
}
if ! apt_install >"$log" 2>&1; then
  cat "$log" >&2
  echo "deps.sh: installing ${missing[*]} failed" >&2
  exit 1
fi
