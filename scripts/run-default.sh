#!/usr/bin/env bash
# Runs the program's main job on its embedded default: a machine root whose first start makes one
# 1 GiB virtual USB disk, and the disks and disk map the program sees on it.
set -euo pipefail
build=${1:-build}
export KELVARA_ROOT=${KELVARA_ROOT:-$PWD/$build/default-root}
ctl="$build/src/cli/kelvaractl"
echo "machine root: $KELVARA_ROOT"
echo
"$ctl" disk list
echo
"$ctl" list
