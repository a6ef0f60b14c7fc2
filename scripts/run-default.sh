#!/usr/bin/env bash
# Runs the program's main job on its embedded default: Kelvara.exe on a machine root whose first
# start makes one 1 GiB virtual USB disk, the drivers deployed from the program's own cabinet.
# With a display the program opens its window there and runs until it is ended. Without one (CI,
# a server) it runs under a private X server with a tray host, leaves a screenshot of the main
# window in BUILD/screenshots/main.png, prints what it saw and ends the program through its exit
# command.
set -euo pipefail
build=${1:-build}
export KELVARA_ROOT=${KELVARA_ROOT:-$PWD/$build/default-root}
ctl="$build/src/cli/kelvaractl"
echo "machine root: $KELVARA_ROOT"
mkdir -p "$KELVARA_ROOT"
# The first start of a root makes its virtual USB disk; list what the program will show.
"$ctl" disk list
echo
"$ctl" list
echo
if [ -n "${DISPLAY:-}" ] && xdpyinfo >/dev/null 2>&1; then
  echo "starting Kelvara.exe on $DISPLAY"
  FONTCONFIG_FILE="$PWD/$build/resources/fonts.conf" exec "$build/src/app/Kelvara.exe"
fi
echo "no display: running Kelvara.exe under a private X server with a tray host"
bash "$(dirname "$0")/program-session.sh" "$build" "$build/screenshots" "$KELVARA_ROOT"
echo "screenshot of the main window: $PWD/$build/screenshots/main.png"
