#!/usr/bin/env bash
# The served page in a real browser: Debian's Chromium, driven by playwright-core from
# npm (installed into the build's own folder on first use). Loopback only.
set -euo pipefail
source "$(dirname "$0")/no_port_right.sh"
BUILD="$1"
ROOT="$(cd "$(dirname "$0")/../.." && pwd)"
work="$(mktemp -d)"
# The filter ends when the server closes the trace, or by the signal if the server
# never opened it; either way its status is no part of the test's.
cleanup() {
  [ -n "${server:-}" ] && kill "$server" 2>/dev/null && wait "$server" 2>/dev/null
  if [ -n "${filter:-}" ]; then
    kill "$filter" 2>/dev/null || true
    wait "$filter" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
[ -x /usr/bin/chromium ] || fail "chromium is not installed"

source "$(dirname "$0")/browser_setup.sh"
browser_modules "$BUILD" "$ROOT" page_test.mjs

cd "$work"
model_rgb

# The server's port trace, through a pipe that keeps only the I2C writes (a streaming
# card's read-outs would fill the disk at about 120 MB a second).
mkfifo trace.fifo
grep --line-buffered '^W8 0x0324 ' <trace.fifo >i2c.txt &
filter=$!
# Under AddressSanitizer the server's allocations get whole stacks, so GLib's own
# leftovers are told from ours (tests/sanitizers/lsan.supp).
ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:fast_unwind_on_malloc=0}" \
  FRAMEGRAB_CARD=sim "$BUILD/framegrab-ctl" --trace trace.fifo serve --listen 127.0.0.1:0 --rtsp 127.0.0.1:0 2>server.log &
server=$!
served_port server.log
node "$modules/page_test.mjs" "http://127.0.0.1:$port/" model.rgb "$work/i2c.txt"
stop_server
