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
caption="Kelvara : Vantoria"
log="$out/session.log"
: >"$log"

say() { echo "session: $*"; }
fail() { echo "session: FAILED: $*" >&2; [ -s "$log" ] && tail -n 30 "$log" >&2; exit 1; }
for tool in Xvfb trayer xdotool xwininfo; do
  command -v "$tool" >/dev/null || fail "$tool is missing (scripts/setup-deps.sh installs it)"
done

pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  wait 2>/dev/null
}
trap cleanup EXIT

# A display of our own: Xvfb picks a free number and tells it on a pipe.
displayfile=$(mktemp)
Xvfb -displayfd 1 -screen 0 1280x900x24 -nolisten tcp >"$displayfile" 2>>"$log" &
pids+=($!)
for _ in $(seq 50); do [ -s "$displayfile" ] && break; sleep 0.1; done
[ -s "$displayfile" ] || fail "Xvfb did not start"
export DISPLAY=":$(head -n1 "$displayfile")"
rm -f "$displayfile"
unset WAYLAND_DISPLAY
export QT_QPA_PLATFORM=xcb
export FONTCONFIG_FILE=${FONTCONFIG_FILE:-$build/resources/fonts.conf}
say "display $DISPLAY, machine root $KELVARA_ROOT"

start_tray_host() {
  trayer --edge top --align right --widthtype request --height 32 --SetDockType true --transparent false \
    >>"$log" 2>&1 &
  tray_pid=$!
  pids+=($tray_pid)
}
# The tray host's panel: the window the icons are embedded in.
find_tray_panel() {
  tray_window=""
  for _ in $(seq 50); do
    tray_window=$(xdotool search --name '^panel$' 2>/dev/null | head -n1)
    [ -n "$tray_window" ] && return 0
    sleep 0.1
  done
  return 1
}
start_tray_host
find_tray_panel || fail "the tray host did not start"

"$program" >>"$log" 2>&1 &
main_pid=$!
pids+=($main_pid)
# The started file hands over to its working copy, which runs the program: find it by caption.
window=""
for _ in $(seq 300); do
  window=$(xdotool search --onlyvisible --name "^${caption}\$" 2>/dev/null | head -n1)
  [ -n "$window" ] && break
  sleep 0.1
done
[ -n "$window" ] || fail "no window captioned '$caption' appeared"
running_pid=$(xdotool getwindowpid "$window" 2>/dev/null || true)
say "window $window (pid ${running_pid:-?}): $(xwininfo -id "$window" | awk '/Width|Height/ {printf "%s%s ", $1, $2}')"

# The tray icon is a window of the program embedded in the tray host's panel.
docked=0
icon=""
for _ in $(seq 50); do
  icon=$(xwininfo -tree -id "$tray_window" | awk '/"Kelvara.exe"/ {print $1; exit}')
  [ -n "$icon" ] && docked=1 && break
  sleep 0.1
done
[ "$docked" = 1 ] || fail "the tray icon is not docked in the tray host"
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
icon=""
start=$(date +%s%N)
for _ in $(seq 150); do
  icon=$(xwininfo -tree -id "$tray_window" | awk '/"Kelvara.exe"/ {print $1; exit}')
  [ -n "$icon" ] && break
  sleep 0.1
done
[ -n "$icon" ] || fail "the tray icon did not come back after the tray host restarted"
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

# Exit through the tray menu: right click on the icon, the last item, then Yes to the question.
eval "$(xdotool getwindowgeometry --shell "$icon")"
xdotool mousemove $((X + WIDTH / 2)) $((Y + HEIGHT / 2)) click 3
sleep 0.7
xdotool key Up Return
question=""
for _ in $(seq 50); do
  question=$(xdotool search --onlyvisible --name '^확인$' 2>/dev/null | head -n1)
  [ -n "$question" ] && break
  sleep 0.1
done
[ -n "$question" ] || fail "the exit question did not appear"
xdotool windowactivate --sync "$question" key Return 2>/dev/null || xdotool key Return
for _ in $(seq 100); do
  [ -n "$running_pid" ] && ! kill -0 "$running_pid" 2>/dev/null && break
  sleep 0.1
done
if [ -n "$running_pid" ] && kill -0 "$running_pid" 2>/dev/null; then fail "the program still runs after the exit command"; fi
say "the exit command ended the program"
leftover=$(find "$KELVARA_ROOT/run/window" -type s 2>/dev/null | head -n1)
[ -z "$leftover" ] || fail "the window socket was left behind: $leftover"
if grep -q " $KELVARA_ROOT/" /proc/self/mounts; then fail "mounts left under the machine root"; fi
say "no process, socket or mount left"
exit 0
