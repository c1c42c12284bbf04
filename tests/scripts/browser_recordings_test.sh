#!/usr/bin/env bash
# The recordings on the served page in a real browser (Debian's Chromium through
# playwright-core): serve --record, the page lists the segments by day and plays one,
# seeking in it, and stops and starts recording. Loopback only.
set -euo pipefail
source "$(dirname "$0")/no_port_right.sh"
BUILD="$1"
ROOT="$(cd "$(dirname "$0")/../.." && pwd)"
work="$(mktemp -d)"
cleanup() {
  [ -n "${server:-}" ] && kill "$server" 2>/dev/null && wait "$server" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
[ -x /usr/bin/chromium ] || fail "chromium is not installed"

source "$(dirname "$0")/browser_setup.sh"
browser_modules "$BUILD" "$ROOT" recordings_test.mjs

# Serve started as root writes as nobody: a folder anyone may enter and write.
chmod 0755 "$work"
mkdir -m 0777 "$work/rec"
cd "$work"
ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:fast_unwind_on_malloc=0}" \
  FRAMEGRAB_CARD=sim "$BUILD/framegrab-ctl" serve --listen 127.0.0.1:0 --record "$work/rec" --segment 3s 2>server.log &
server=$!
port=""
for _ in $(seq 100); do
  port="$(sed -n 's|.*on http://127.0.0.1:\([0-9]*\)/.*|\1|p' server.log)"
  [ -n "$port" ] && break
  sleep 0.1
done
[ -n "$port" ] || fail "the server did not start: $(cat server.log)"
node "$modules/recordings_test.mjs" "http://127.0.0.1:$port/"
kill -TERM "$server"
status=0
wait "$server" || status=$?
server=""
[ "$status" -eq 0 ] || fail "the server ended with status $status: $(tail -n 20 server.log)"
