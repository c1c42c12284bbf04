#!/usr/bin/env bash
# Without a display, ./run.sh serves the window over VNC on loopback only: the window
# comes up on the VNC server's display, and every socket it listens on is bound to
# 127.0.0.1 (read from ss; nothing is sent anywhere).
set -euo pipefail
source "$(dirname "$0")/no_port_right.sh"
BUILD="$1"
ROOT="$(cd "$(dirname "$0")/../.." && pwd)"
work="$(mktemp -d)"
cleanup() { [ -n "${served:-}" ] && kill "$served" 2>/dev/null && wait "$served" 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
command -v Xvnc >/dev/null || fail "Xvnc (tigervnc-standalone-server) is not installed"

source "$(dirname "$0")/free_port.sh"
port="$(free_port)"
[ -n "$port" ] || fail "no free port"

cd "$work"
unset DISPLAY WAYLAND_DISPLAY QT_QPA_PLATFORM
# As xvfb.sh: whole allocation stacks through libdbus for the leak suppressions.
[ -n "${ASAN_OPTIONS:-}" ] && export ASAN_OPTIONS="$ASAN_OPTIONS:fast_unwind_on_malloc=0"
FRAMEGRAB_VNC_PORT="$port" FRAMEGRAB_CARD=sim HOME="$work" \
  "$ROOT/scripts/vnc_display.sh" "$BUILD/framegrab" >served.txt 2>&1 &
served=$!
listening=""
for _ in $(seq 100); do
  listening="$(ss -ltnH "sport = :$port" | awk '{print $4}')"
  [ -n "$listening" ] && break
  sleep 0.1
done
[ -n "$listening" ] || fail "nothing listens on port $port: $(cat served.txt)"
while read -r address; do
  [ "$address" = "127.0.0.1:$port" ] || fail "the VNC server listens on $address"
done <<<"$listening"
for _ in $(seq 100); do grep -q "127.0.0.1:$port only" served.txt && break; sleep 0.1; done
grep -q "127.0.0.1:$port only" served.txt || fail "the message does not say where: $(cat served.txt)"
# The window is up once it handles SIGTERM (its start-up is done by then).
window=""
for _ in $(seq 100); do
  # Only the script's own child: another test's window may run from the same build.
  window="$(pgrep -P "$served" -f "^$BUILD/framegrab\$" || true)"
  [ -n "$window" ] && (( (0x$(awk '/^SigCgt:/ {print $2}' "/proc/$window/status" 2>/dev/null || echo 0) >> 14) & 1 )) && break
  sleep 0.1
done
[ -n "$window" ] || fail "the window did not start: $(cat served.txt)"
kill -TERM "$served"
status=0
wait "$served" || status=$?
served=""
[ "$status" -eq 0 ] || fail "the window ended with status $status"
echo "PASS: the window served on 127.0.0.1:$port only"
