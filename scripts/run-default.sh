#!/usr/bin/env bash
# Runs the program's main job on its embedded default: a fresh machine root (first start makes one
# 1 GiB virtual USB disk) and the disks the program sees on it.
set -euo pipefail
build=${1:-build}
root=${KELVARA_ROOT:-$PWD/$build/default-root}
export KELVARA_ROOT=$root
echo "machine root: $KELVARA_ROOT"
"$build/src/cli/kelvaractl" disk list
