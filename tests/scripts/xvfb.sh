# Sourced by the test scripts that need a real X server: starts a private Xvfb on a
# free display, exports DISPLAY, and stops it when the script exits.
xvfb_start() {
  local displayfile lock
  displayfile="$(mktemp)"
  # X servers choosing a display at the same moment can take each other's socket (a
  # new one removes the socket file it finds before it learns the display is taken):
  # one start at a time on this machine, until the display is known.
  exec {lock}>/run/lock/framegrab-x-start.lock
  flock "$lock"
  Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$displayfile" 2>/dev/null {lock}>&- &
  XVFB_PID=$!
  for _ in $(seq 400); do
    [ -s "$displayfile" ] && break
    kill -0 "$XVFB_PID" 2>/dev/null || break
    sleep 0.05
  done
  exec {lock}>&-
  if [ ! -s "$displayfile" ]; then
    echo "FAIL: Xvfb did not start" >&2
    exit 1
  fi
  export DISPLAY=":$(cat "$displayfile")"
  rm -f "$displayfile"
  export QT_QPA_PLATFORM=xcb
  # The sanitized build: libdbus (used by Qt's xcb platform) has no frame pointers, so
  # whole allocation stacks need the slow unwinder for the suppressions to see them.
  [ -n "${ASAN_OPTIONS:-}" ] && export ASAN_OPTIONS="$ASAN_OPTIONS:fast_unwind_on_malloc=0"
  true
}
xvfb_stop() { [ -n "${XVFB_PID:-}" ] && kill "$XVFB_PID" 2>/dev/null && wait "$XVFB_PID" 2>/dev/null; true; }
