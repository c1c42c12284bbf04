#!/usr/bin/env bash
# The served page in a real browser with credentials (--auth): Debian's Chromium,
# driven by playwright-core from npm (installed into the build's own folder on first
# use). Loopback only.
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
browser_modules "$BUILD" "$ROOT" auth_page_test.mjs
# Once the modules are in (npm needs the registry), on a network of its own.
source "$(dirname "$0")/test_network.sh"

cd "$work"
model_rgb
printf 'op:Op3rator-Pw\nvic:V1ewer-Pw:view\n' >auth
chmod 600 auth
# The log exists before the server starts: the shell opens it in the child, which may
# come after the first look below.
: >server.log
ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:fast_unwind_on_malloc=0}" \
  FRAMEGRAB_CARD=sim "$BUILD/framegrab-ctl" serve --listen 127.0.0.1:0 --auth auth 2>>server.log &
server=$!
served_port server.log
node "$modules/auth_page_test.mjs" "http://127.0.0.1:$port/" model.rgb
stop_server
if grep -q -e 'Op3rator-Pw' -e 'V1ewer-Pw' server.log; then fail "a password in the server's log: $(cat server.log)"; fi
