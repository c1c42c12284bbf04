#!/usr/bin/env bash
# A second window on a real card that another program holds: no port access, one
# error box naming the holder, and the no-card title; SIGTERM still ends it in order.
# Both windows run on the real-ports path under the port emulator.
set -euo pipefail
source "$(dirname "$0")/no_port_right.sh"
BUILD="$1"
source "$(dirname "$0")/xvfb.sh"
work="$(mktemp -d)"
cleanup() {
  # Ended and waited for, so nothing of the test outlives it.
  [ -n "${holder:-}" ] && kill "$holder" 2>/dev/null && wait "$holder" 2>/dev/null
  [ -n "${second:-}" ] && kill "$second" 2>/dev/null && wait "$second" 2>/dev/null
  xvfb_stop
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  xvfb_running || echo "(the X server $DISPLAY is gone)" >&2
  exit 1
}
xvfb_start
cd "$work"
export FRAMEGRAB_CARD=ports FRAMEGRAB_LOCK_DIR="$work"
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"

# The holder: a window on the real-ports path (under the emulator), offscreen.
QT_QPA_PLATFORM=offscreen "$BUILD/port-emulator" -- "$BUILD/framegrab" &
holder=$!
for _ in $(seq 100); do [ -s framegrab-0320.lock ] && break; sleep 0.05; done
read -r holder_pid holder_name < framegrab-0320.lock || fail "the holder did not take the lock"

# The second window on the real-ports path too, under an emulator of its own, whose
# trace shows any access that would have reached the card.
FRAMEGRAB_PORT_TRACE="$work/second.txt" "$BUILD/port-emulator" --trace "$work/second-emulator.txt" -- "$BUILD/framegrab" &
second=$!
box=""
for _ in $(seq 100); do
  box="$(xdotool search --name '^framegrab$' 2>/dev/null | head -n 1)" && [ -n "$box" ] && break
  sleep 0.1
done
[ -n "$box" ] || fail "no error box"
visible=0
for _ in $(seq 100); do
  visible="$( (xdotool search --onlyvisible --name '^framegrab$' 2>/dev/null || true) | wc -l)"
  [ "$visible" -ge 1 ] && break
  sleep 0.1
done
sleep 0.3  # and no second box follows
visible="$( (xdotool search --onlyvisible --name '^framegrab$' 2>/dev/null || true) | wc -l)"
[ "$visible" -eq 1 ] || fail "$visible error boxes on the screen, one expected"
xdotool search --name '^  Brak karty w systemie$' >/dev/null || fail "the window does not show the no-card title"
[ ! -s second.txt ] || fail "the refused window touched a port"
[ ! -s second-emulator.txt ] || fail "the refused window made a port access"

kill -TERM "$second"
status=0
wait "$second" || status=$?
second=""
[ "$status" -eq 0 ] || fail "SIGTERM ended the refused window with status $status"
kill -TERM "$holder"
wait "$holder" || fail "the holder did not end in order"
holder=""
[ "$holder_name" = framegrab ] || fail "the lock names $holder_name"
echo "PASS: the second window was refused the card held by $holder_name (PID $holder_pid)"
