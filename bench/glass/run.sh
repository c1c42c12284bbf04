#!/usr/bin/env bash
# Control to glass in Chromium, WebRTC beside MJPEG (control_to_glass.mjs), on a network
# namespace of its own; prints the script's one JSON line.
#   bash bench/glass/run.sh BUILD ROUNDS
set -euo pipefail
BUILD="$1"
ROUNDS="${2:-8}"
ROOT="$(cd "$(dirname "$0")/../.." && pwd)"
fail() { echo "FAIL: $*" >&2; exit 1; }
[ -x /usr/bin/chromium ] || fail "chromium is not installed"
source "$ROOT/tests/scripts/browser_setup.sh"
browser_modules "$BUILD" "$ROOT" webrtc_test.mjs
cp "$ROOT/bench/glass/control_to_glass.mjs" "$modules/"
source "$ROOT/tests/scripts/test_network.sh"
exec node "$modules/control_to_glass.mjs" "$BUILD/framegrab-ctl" "$ROUNDS"
