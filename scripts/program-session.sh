#!/usr/bin/env bash
# Runs Kelvara.exe as a person would, under a private X server with an XEmbed tray host:
# starts the program on a machine root, finds its window by caption, checks that the tray icon is
# docked, takes a screenshot, starts the program a second time (which must only bring the window
# forward and end), and ends it through the tray menu's exit command and the question that
# follows. Prints what it saw; exits non-zero at the first thing that is not as it should be.
#
#   program-session.sh BUILD-DIR OUT-DIR [KELVARA_ROOT]
set -uo pipefail
build=$(cd "${1:?build dir}" && pwd)
out=${2:?output dir}
mkdir -p "$out"
out=$(cd "$out" && pwd)
export KELVARA_ROOT=${3:-${KELVARA_ROOT:?machine root}}
mkdir -p "$KELVARA_ROOT"
program="$build/src/app/Kelvara.exe"
shot="$build/src/app/kelvara-screenshot"
log="$out/session.log"
: >"$log"
. "$(dirname "$0")/session-common.sh"
need_tools Xvfb trayer xdotool xwininfo
trap session_cleanup EXIT

start_display
say "display $DISPLAY, machine root $KELVARA_ROOT"
start_tray_host
find_tray_panel || fail "the tray host did not start"

"$program" >>"$log" 2>&1 &
main_pid=$!
pids+=($main_pid)
# The started file hands over to its working copy, which runs the program: find it by caption.
find_window "$caption" || fail "no window captioned '$caption' appeared"
window=$found
running_pid=$(xdotool getwindowpid "$window" 2>/dev/null || true)
say "window $window (pid ${running_pid:-?}): $(xwininfo -id "$window" | awk '/Width|Height/ {printf "%s%s ", $1, $2}')"

# The tray icon is a window of the program embedded in the tray host's panel.
find_tray_icon || fail "the tray icon is not docked in the tray host"
say "tray icon docked in $tray_window"

sleep 0.5
"$shot" "$window" "$out/main.png" >>"$log" 2>&1 || fail "screenshot failed"
say "screenshot $out/main.png"

# A tray host that restarts gets the icon back (after about five seconds).
old_tray_window=$tray_window
kill "$tray_pid"
wait "$tray_pid" 2>/dev/null
for _ in $(seq 50); do xwininfo -id "$old_tray_window" >/dev/null 2>&1 || break; sleep 0.1; done
start_tray_host
find_tray_panel || fail "the tray host did not start again"
start=$(date +%s%N)
find_tray_icon 150 || fail "the tray icon did not come back after the tray host restarted"
say "tray icon back $(( ($(date +%s%N) - start) / 1000000 )) ms after the tray host restarted"
# It stays once the program's own re-add (5 s after the host came) has run.
sleep 6
xwininfo -tree -id "$tray_window" | grep -q '"Kelvara.exe"' || fail "the tray icon went away after the re-add"
say "tray icon still docked after the re-add"

# A second start brings the running window forward and ends.
xdotool windowminimize "$window" >/dev/null 2>&1 || true
start=$(date +%s%N)
timeout 10 "$program" >>"$log" 2>&1
second=$?
elapsed=$(( ($(date +%s%N) - start) / 1000000 ))
[ "$second" = 0 ] || fail "the second start exited with $second"
say "second start ended in ${elapsed} ms"
sleep 0.5
xdotool search --onlyvisible --name "^${caption}\$" >/dev/null 2>&1 || fail "the window did not come forward"
[ "$(xdotool search --name "^${caption}\$" | wc -l)" = 1 ] || fail "more than one main window"

# Exit through the tray menu and the question that follows.
exit_through_tray "$running_pid"
say "the exit command ended the program"
leftover=$(find "$KELVARA_ROOT/run/window" -type s 2>/dev/null | head -n1)
[ -z "$leftover" ] || fail "the window socket was left behind: $leftover"
if grep -q " $KELVARA_ROOT/" /proc/self/mounts; then fail "mounts left under the machine root"; fi
say "no process, socket or mount left"
exit 0
