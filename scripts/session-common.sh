# Pieces of the end-to-end sessions under a private X server, sourced by program-session.sh and
# install-session.sh. The caller sets $log (where the tools write) and $build, and defines nothing
# else these use; every started process goes into the array pids, which session_cleanup ends.
caption="Kelvara : Vantoria"
pids=()

say() { echo "session: $*"; }
fail() { echo "session: FAILED: $*" >&2; [ -s "$log" ] && tail -n 30 "$log" >&2; exit 1; }
session_cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  wait 2>/dev/null
  # The drivers the program started are services of this machine root and outlive the program,
  # as drivers do: the session stops them, so that none is left running on a removed root.
  if [ -n "${KELVARA_ROOT:-}" ] && [ -x "$build/src/cli/kelvaractl" ]; then
    "$build/src/cli/kelvaractl" --root "$KELVARA_ROOT" driver stop >>"$log" 2>&1 || true
  fi
}

need_tools() {
  for tool in "$@"; do
    command -v "$tool" >/dev/null || fail "$tool is missing (scripts/setup-deps.sh installs it)"
  done
}

# A display of our own: Xvfb picks a free number and tells it on a pipe. -noreset: by default an
# X server resets itself each time its last client leaves, and a client that connects during the
# reset is refused; the check below is such a last client, and on a busy machine the tray host
# started after it found no display (19 of 300 back-to-back connections failed on one CPU without
# it, none with it).
start_display() {
  local displayfile
  displayfile=$(mktemp)
  Xvfb -displayfd 1 -noreset -screen 0 1280x900x24 -nolisten tcp >"$displayfile" 2>>"$log" &
  local xvfb=$!
  pids+=($xvfb)
  for _ in $(seq 50); do grep -q '^[0-9][0-9]*$' "$displayfile" && break; sleep 0.1; done
  grep -q '^[0-9][0-9]*$' "$displayfile" || fail "Xvfb did not start"
  export DISPLAY=":$(head -n1 "$displayfile")"
  rm -f "$displayfile"
  # The server has said it is ready; a client must also get through before anything relies on it
  # (a tray host that cannot connect ends at once).
  for _ in $(seq 50); do xdotool getdisplaygeometry >/dev/null 2>&1 && break; sleep 0.1; done
  xdotool getdisplaygeometry >/dev/null 2>>"$log" ||
    fail "display $DISPLAY does not answer (Xvfb $(kill -0 "$xvfb" 2>/dev/null && echo runs || echo has ended))"
  unset WAYLAND_DISPLAY
  export QT_QPA_PLATFORM=xcb
  export FONTCONFIG_FILE=${FONTCONFIG_FILE:-$build/resources/fonts.conf}
}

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

# The visible window whose title is exactly $1, into $found (waits up to $2 tenths of a second).
find_window() {
  found=""
  for _ in $(seq "${2:-300}"); do
    found=$(xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | head -n1)
    [ -n "$found" ] && return 0
    sleep 0.1
  done
  return 1
}

# The tray icon of the program, embedded in the tray host's panel, into $icon.
find_tray_icon() {
  icon=""
  for _ in $(seq "${1:-50}"); do
    icon=$(xwininfo -tree -id "$tray_window" | awk '/"Kelvara.exe"/ {print $1; exit}')
    [ -n "$icon" ] && return 0
    sleep 0.1
  done
  return 1
}

# Exit through the tray menu: right click on the icon, the last item, then Yes to the question;
# waits until process $1 has ended.
exit_through_tray() {
  eval "$(xdotool getwindowgeometry --shell "$icon")"
  xdotool mousemove $((X + WIDTH / 2)) $((Y + HEIGHT / 2)) click 3
  sleep 0.7
  xdotool key Up Return
  find_window '확인' 50 || fail "the exit question did not appear"
  xdotool windowactivate --sync "$found" key Return 2>/dev/null || xdotool key Return
  for _ in $(seq 100); do
    [ -n "$1" ] && ! kill -0 "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  fail "the program still runs after the exit command"
}
