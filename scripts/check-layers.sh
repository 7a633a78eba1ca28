#!/usr/bin/env bash
# Checks the layers of the source tree by its include lines:
# - no file of the base or a subsystem (driver, registry, vector, config, startup) includes
#   the shell;
# - no file of the driver (driver, shell, registry, vector, config, startup) includes the
#   kernel's implementation, only its calling interface and the machine;
# - nothing of the machine includes the kernel, and nothing of either a header of the driver,
#   the modules or the tools.
set -euo pipefail
cd "$(dirname "$0")/.."
status=0
complain() { echo "layering: $1"; status=1; }

while IFS= read -r hit; do complain "$hit includes the shell"; done < <(
  grep -Hn '#include "shell/' src/driver src/registry src/vector src/config src/startup -r || true)
while IFS= read -r hit; do complain "$hit includes the kernel"; done < <(
  grep -Hn '#include "kernel/kernel.h"' src/driver src/shell src/registry src/vector \
    src/config src/startup -r || true)
while IFS= read -r hit; do complain "$hit includes the kernel"; done < <(
  grep -Hn '#include "kernel/' src/machine -r || true)
while IFS= read -r hit; do complain "$hit includes a header above the platform"; done < <(
  grep -Hn '#include "\(interface\|driver\|shell\|registry\|vector\|config\|startup\|modules\|inspect\|checker\|bench\|cli\)/' \
    src/machine src/kernel -r || true)
[ "$status" -eq 0 ] && echo "layering: clean"
exit "$status"
