#!/usr/bin/env bash
# The recordings on the served page in a real browser (Debian's Chromium through
# playwright-core): serve --record, the page lists the segments by day and plays one,
# seeking in it, and stops and starts recording. Loopback only.
set -euo pipefail
source "$(dirname "$0")/no_port_right.sh"
BUILD="$1"
ROOT="$(cd "$(dirname "$0")/../.." && pwd)"
work="$(mktemp -d)"
# Serve started as root writes as nobody: a folder anyone may enter and write, under
# /tmp (the build's own folders may lie where only root may enter).
rec="$(mktemp -d /tmp/framegrab-rec-XXXXXX)"
chmod 0777 "$rec"
cleanup() {
  [ -n "${server:-}" ] && kill "$server" 2>/dev/null && wait "$server" 2>/dev/null
  rm -rf "$work" "$rec"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
[ -x /usr/bin/chromium ] || fail "chromium is not installed"

source "$(dirname "$0")/browser_setup.sh"
browser_modules "$BUILD" "$ROOT" recordings_test.mjs
# Once the modules are in (npm needs the registry), on a network of its own.
source "$(dirname "$0")/test_network.sh"

cd "$work"
ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:fast_unwind_on_malloc=0}" \
  FRAMEGRAB_CARD=sim "$BUILD/framegrab-ctl" serve --listen 127.0.0.1:0 --record "$rec" --segment 3s 2>server.log &
server=$!
served_port server.log
node "$modules/recordings_test.mjs" "http://127.0.0.1:$port/"
stop_server
