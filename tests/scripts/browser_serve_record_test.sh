#!/usr/bin/env bash
# The served page in a real browser (Debian's Chromium through playwright-core), on
# serve --record --segment 3s on the card model, loopback only, in one of three cases:
#   browser_serve_record_test.sh BUILD layout      what a person opening the page meets:
#       one live picture at a desktop's and a phone's width whatever plays, and the
#       page's small texts (tests/browser/layout_test.mjs); the screenshots stay in
#       BUILD/test-run/screenshots/
#   browser_serve_record_test.sh BUILD no-udp      an nftables rule in the test's own
#       network namespace drops UDP, and the page still shows the picture within 2 s
#       (tests/browser/no_udp_test.mjs)
#   browser_serve_record_test.sh BUILD recordings  the page lists the segments by day and
#       plays one, seeking in it, stops and starts recording, and follows the recorder
#       (tests/browser/recordings_test.mjs)
#   browser_serve_record_test.sh BUILD events      serve --motion --motion-end 1s
#       --record-on motion --post-roll 1s: the motion mark over the picture as the card
#       model's picture moves (the file FRAMEGRAB_SIM_MOTION names made, then removed),
#       the list of the last events at both widths, and the event's recording played
#       from its line (tests/browser/events_test.mjs); the screenshots stay in
#       BUILD/test-run/event-screenshots/
set -euo pipefail
source "$(dirname "$0")/no_port_right.sh"
BUILD="$1"
case="$2"
ROOT="$(cd "$(dirname "$0")/../.." && pwd)"
work="$(mktemp -d)"
cleanup() {
  [ -n "${server:-}" ] && kill "$server" 2>/dev/null && wait "$server" 2>/dev/null
  rm -rf "$work" ${rec:+"$rec"}
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
[ -x /usr/bin/chromium ] || fail "chromium is not installed"
case "$case" in
  layout) script=layout_test.mjs ;;
  recordings) script=recordings_test.mjs ;;
  events) script=events_test.mjs ;;
  no-udp)
    script=no_udp_test.mjs
    if ! command -v nft >/dev/null; then
      DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends nftables >/dev/null 2>&1 ||
        fail "nftables could not be installed"
    fi ;;
  *) fail "no such case: $case" ;;
esac

source "$(dirname "$0")/browser_setup.sh"
browser_modules "$BUILD" "$ROOT" "$script"
browser_modules "$BUILD" "$ROOT" chromium.mjs
# Once the modules are in (npm needs the registry), on a network of its own (where the
# nftables rule drops UDP, and nowhere else).
source "$(dirname "$0")/test_network.sh"

# A sanitized build runs the card model and the server several times slower: the time
# to the first picture is printed, not held to its bound.
timing=strict
grep -Eq '^FRAMEGRAB_(SANITIZE|TSAN):BOOL=ON' "$BUILD/CMakeCache.txt" && timing=print
shots="$BUILD/test-run/screenshots"
# Serve started as root writes as nobody: a folder anyone may enter and write, under
# /tmp (the build's own folders may lie where only root may enter).
rec="$(mktemp -d /tmp/framegrab-rec-XXXXXX)"
chmod 0777 "$rec"
cd "$work"
# Motion's case: serve, as nobody, looks for the card model's motion file in this folder.
motion=()
# A pre-roll shorter than the 3 s segments, so that each event's start lies in its first.
[ "$case" = events ] && chmod 711 "$work" && motion=(--motion --motion-end 1s --record-on motion --pre-roll 2s --post-roll 1s)
ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:fast_unwind_on_malloc=0}" FRAMEGRAB_SIM_MOTION="$work/motion" \
  FRAMEGRAB_CARD=sim "$BUILD/framegrab-ctl" serve --listen 127.0.0.1:0 --record "$rec" --segment 3s "${motion[@]}" 2>server.log &
server=$!
served_port server.log
case "$case" in
  layout) rm -rf "$shots"; node "$modules/$script" "http://127.0.0.1:$port/" "$shots" ;;
  no-udp) node "$modules/$script" "http://127.0.0.1:$port/" "$timing" ;;
  recordings) node "$modules/$script" "http://127.0.0.1:$port/" "$timing" ;;
  events)
    rm -rf "$BUILD/test-run/event-screenshots"
    node "$modules/$script" "http://127.0.0.1:$port/" "$work/motion" "$BUILD/test-run/event-screenshots" "$timing" ||
      fail "the page's events; serve's last lines: $(grep -v '^ *#[0-9]' server.log | tail -n 20)" ;;
esac
stop_server
