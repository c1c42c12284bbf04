# Sourced by the test scripts that need a real X server: starts a private Xvfb on a
# free display, exports DISPLAY, and stops it when the script exits.
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/x_display.sh"
xvfb_start() {
  x_display_reserve
  # -noreset: the server stays as it is when its last client goes (a window closed
  # before the next one starts) instead of regenerating, a path that can leave it
  # taking no connections. Its output goes nowhere, so that nothing it leaves behind
  # holds the test's output open.
  local ready
  ready="$(mktemp)"
  Xvfb ":$X_DISPLAY" -displayfd 3 -noreset -screen 0 1024x768x24 -nolisten tcp 3>"$ready" >/dev/null 2>&1 {X_START_LOCK}>&- &
  XVFB_PID=$!
  for _ in $(seq 400); do
    [ -s "$ready" ] && break
    xvfb_running || break
    sleep 0.05
  done
  x_display_release
  local started
  started="$(cat "$ready")"
  rm -f "$ready"
  if [ "$started" != "$X_DISPLAY" ]; then
    echo "FAIL: Xvfb did not start on :$X_DISPLAY" >&2
    exit 1
  fi
  export DISPLAY=":$X_DISPLAY"
  export QT_QPA_PLATFORM=xcb
  # The sanitized build: libdbus (used by Qt's xcb platform) has no frame pointers, so
  # whole allocation stacks need the slow unwinder for the suppressions to see them.
  [ -n "${ASAN_OPTIONS:-}" ] && export ASAN_OPTIONS="$ASAN_OPTIONS:fast_unwind_on_malloc=0"
  true
}
# Whether the X server still runs (an ended one stays a zombie until waited for, and
# kill -0 cannot tell the two apart).
xvfb_running() {
  local state
  state="$(awk '{print $3}' "/proc/$XVFB_PID/stat" 2>/dev/null)" || return 1
  [ -n "$state" ] && [ "$state" != Z ]
}
# Stops the server: SIGTERM, SIGKILL if it is still there after 2 s, and a wait that is
# bounded too (a process that cannot end at once, one dumping core say, is left to
# end alone rather than holding up the test).
xvfb_stop() {
  [ -n "${XVFB_PID:-}" ] || return 0
  kill "$XVFB_PID" 2>/dev/null || true
  for _ in $(seq 40); do xvfb_running || break; sleep 0.05; done
  xvfb_running && kill -KILL "$XVFB_PID" 2>/dev/null
  for _ in $(seq 100); do xvfb_running || break; sleep 0.05; done
  if xvfb_running; then
    echo "warning: the X server (pid $XVFB_PID) did not end" >&2
  else
    wait "$XVFB_PID" 2>/dev/null || true
  fi
  XVFB_PID=""
}
