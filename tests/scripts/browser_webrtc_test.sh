#!/usr/bin/env bash
# The page over WebRTC in a real browser: Debian's Chromium, driven by playwright-core
# (tests/browser/webrtc_test.mjs, which starts and restarts serve on the card model,
# loopback only, and prints the browser's figures).
set -euo pipefail
source "$(dirname "$0")/no_port_right.sh"
BUILD="$1"
ROOT="$(cd "$(dirname "$0")/../.." && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
[ -x /usr/bin/chromium ] || fail "chromium is not installed"

source "$(dirname "$0")/browser_setup.sh"
browser_modules "$BUILD" "$ROOT" webrtc_test.mjs
# Once the modules are in (npm needs the registry), on a network of its own.
source "$(dirname "$0")/test_network.sh"

# A sanitized build runs the card model and the server several times slower: the
# figures of time and pace are printed, not held to their bounds.
timing=strict
grep -Eq '^FRAMEGRAB_(SANITIZE|TSAN):BOOL=ON' "$BUILD/CMakeCache.txt" && timing=print
cd "$work"
model_rgb
ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:fast_unwind_on_malloc=0}" \
  node "$modules/webrtc_test.mjs" "$BUILD/framegrab-ctl" model.rgb 2000 "$timing"
