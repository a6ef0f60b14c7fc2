#!/usr/bin/env bash
# The installation as a person meets it, on a private machine root with HOME and the XDG folders
# inside it, under a private X server with a tray host: "Kelvara.exe /INSTALL" installs without a
# question; the installed menu entry, started the desktop's way (gio launch runs its Exec line),
# starts the installed program; after its exit, the "Kelvara 삭제" entry starts "/UNINSTALL", which
# hands over to "/UNINSTALLTRUE"; Yes to its question removes the program and every entry.
#
#   install-session.sh BUILD-DIR OUT-DIR KELVARA_ROOT
set -uo pipefail
build=$(cd "${1:?build dir}" && pwd)
out=${2:?output dir}
mkdir -p "$out"
out=$(cd "$out" && pwd)
export KELVARA_ROOT=${3:?machine root}
mkdir -p "$KELVARA_ROOT"
export HOME=$KELVARA_ROOT/home XDG_DATA_HOME=$KELVARA_ROOT/home/.local/share
export XDG_CONFIG_HOME=$KELVARA_ROOT/home/.config XDG_DESKTOP_DIR=$KELVARA_ROOT/home/Desktop
mkdir -p "$HOME"
program="$build/src/app/Kelvara.exe"
ctl="$build/src/cli/kelvaractl"
log="$out/install-session.log"
: >"$log"
. "$(dirname "$0")/session-common.sh"
need_tools Xvfb trayer xdotool xwininfo gio
trap session_cleanup EXIT

installed="$KELVARA_ROOT/opt/NORVEX/Kelvara/Kelvara.exe"
entry="$XDG_DATA_HOME/applications/norvex-kelvara.desktop"
uninstall_entry="$XDG_DATA_HOME/applications/norvex-kelvara-uninstall.desktop"
message_caption="Kelvara.Remote 2.0"

start_display
start_tray_host
find_tray_panel || fail "the tray host did not start"

timeout 30 "$program" /INSTALL >>"$log" 2>&1 || fail "Kelvara.exe /INSTALL exited with $?"
[ -x "$installed" ] || fail "no installed program at $installed"
for file in "$entry" "$uninstall_entry" "$XDG_DESKTOP_DIR/norvex-kelvara.desktop"; do
  [ -f "$file" ] || fail "missing $file"
done
say "installed $installed, entries in $XDG_DATA_HOME/applications and on the desktop"

# The menu entry as a desktop starts it.
gio launch "$entry" >>"$log" 2>&1 || fail "gio could not start $entry"
find_window "$caption" || fail "the menu entry started no window captioned '$caption'"
window=$found
running_pid=$(xdotool getwindowpid "$window" 2>/dev/null || true)
started=$("$ctl" reg query 'HKLM\SOFTWARE\NORVEX\KELVARA' /v AppPath 2>>"$log" | awk '/AppPath/ {sub(/.*REG_SZ +/, ""); print}')
[ "$started" = "$installed" ] || fail "the entry started '$started', not the installed program"
say "the menu entry started the installed program (window $window, pid ${running_pid:-?})"
find_tray_icon || fail "the tray icon is not docked"
exit_through_tray "$running_pid"
say "the program ended through the tray menu"

# The uninstall entry: "/UNINSTALL" hands over to the working copy, which asks message 201.
gio launch "$uninstall_entry" >>"$log" 2>&1 || fail "gio could not start $uninstall_entry"
find_window "$message_caption" 150 || fail "the uninstall question did not appear"
xdotool windowactivate --sync "$found" key Return 2>/dev/null || xdotool key Return
question=$found
for _ in $(seq 50); do xwininfo -id "$question" >/dev/null 2>&1 || break; sleep 0.1; done
find_window "$message_caption" 150 || fail "the uninstalled message did not appear"
xdotool windowactivate --sync "$found" key Return 2>/dev/null || xdotool key Return
for _ in $(seq 100); do
  pgrep -f "$KELVARA_ROOT/temp/Norvault/Kelvara.exe" >/dev/null || break
  sleep 0.1
done
[ ! -e "$installed" ] || fail "the installed program is still there"
[ ! -e "$KELVARA_ROOT/opt/NORVEX" ] || fail "the install folders are still there"
left=$(find "$HOME" -type f 2>/dev/null | grep -v '/\.cache/\|/dconf/\|/\.local/share/recently-used' | head -n1)
[ -z "$left" ] || fail "a file of the installation was left: $left"
say "uninstalled: no program, no folder, no entry left"
exit 0
