# Sourced by the test scripts that need a real X server: starts a private Xvfb on a
# free display, exports DISPLAY, and stops it when the script exits.
xvfb_start() {
  local lock display
  # X servers choosing a display at the same moment can take each other's socket (a
  # new one removes the socket file it finds before it learns the display is taken):
  # one start at a time on this machine, on a display whose lock and socket are both
  # free, until it takes connections.
  exec {lock}>/run/lock/framegrab-x-start.lock
  flock "$lock"
  for display in $(seq 20 99); do
    [ -e "/tmp/.X$display-lock" ] || [ -e "/tmp/.X11-unix/X$display" ] || break
  done
  # -displayfd says when the server takes connections (its socket file comes earlier).
  local ready
  ready="$(mktemp)"
  Xvfb ":$display" -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$ready" 2>/dev/null {lock}>&- &
  XVFB_PID=$!
  for _ in $(seq 400); do
    [ -s "$ready" ] && break
    kill -0 "$XVFB_PID" 2>/dev/null || break
    sleep 0.05
  done
  exec {lock}>&-
  local started
  started="$(cat "$ready")"
  rm -f "$ready"
  if [ "$started" != "$display" ]; then
    echo "FAIL: Xvfb did not start on :$display" >&2
    exit 1
  fi
  export DISPLAY=":$display"
  export QT_QPA_PLATFORM=xcb
  # The sanitized build: libdbus (used by Qt's xcb platform) has no frame pointers, so
  # whole allocation stacks need the slow unwinder for the suppressions to see them.
  [ -n "${ASAN_OPTIONS:-}" ] && export ASAN_OPTIONS="$ASAN_OPTIONS:fast_unwind_on_malloc=0"
  true
}
xvfb_stop() {
  [ -n "${XVFB_PID:-}" ] || return 0
  kill "$XVFB_PID" 2>/dev/null || true
  for _ in $(seq 40); do kill -0 "$XVFB_PID" 2>/dev/null || break; sleep 0.05; done
  kill -KILL "$XVFB_PID" 2>/dev/null || true
  wait "$XVFB_PID" 2>/dev/null || true
  XVFB_PID=""
}
