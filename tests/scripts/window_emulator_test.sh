#!/usr/bin/env bash
# The window on the real-ports path: FRAMEGRAB_CARD=ports under the port emulator, on
# a real X server. The title finds the card, start-up sets the decoder up, a grab, a
# read-out and a show put the card's frame on the screen, and the program's own trace
# is exactly what crossed the instruction boundary.
set -euo pipefail
source "$(dirname "$0")/no_port_right.sh"
BUILD="$1"
source "$(dirname "$0")/xvfb.sh"
source "$(dirname "$0")/trace.sh"
work="$(mktemp -d)"
cleanup() { [ -n "${emulator:-}" ] && kill "$emulator" 2>/dev/null; xvfb_stop; rm -rf "$work"; }
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
xvfb_start
cd "$work"

# A leak check would ptrace the program, which the emulator already does.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
FRAMEGRAB_CARD=ports FRAMEGRAB_LOCK_DIR="$work" FRAMEGRAB_PORT_TRACE="$work/program.txt" \
  "$BUILD/port-emulator" --trace "$work/emulator.txt" -- "$BUILD/framegrab" &
emulator=$!

window=""
for _ in $(seq 150); do
  window="$(xdotool search --name 'Karta zainstalowana pod adresem  -  \$0320' 2>/dev/null | head -n 1)" &&
    [ -n "$window" ] && break
  sleep 0.1
done
[ -n "$window" ] || fail "no window with the card-found title"

for _ in $(seq 100); do [ "$(transactions program.txt)" -ge 18 ] && break; sleep 0.1; done
[ "$(transactions program.txt)" -eq 18 ] || fail "start-up made $(transactions program.txt) decoder transactions"

# "Zlap klatke", "Wpisz do pamieci" (205,200 emulated reads), "Wyswietl".
# The trace reaches the file whenever the window waits, so each step is seen done there.
xdotool mousemove --window "$window" 770 44 click 1
for _ in $(seq 100); do grep -q '^W8 0x0320 0x01$' program.txt && break; sleep 0.1; done
grep -q '^W8 0x0320 0x01$' program.txt || fail "the grab did not happen"
xdotool mousemove --window "$window" 770 76 click 1
for _ in $(seq 300); do [ "$(grep -c '^R32 ' program.txt || true)" -eq 205200 ] && break; sleep 0.1; done
[ "$(grep -c '^R32 ' program.txt || true)" -eq 205200 ] || fail "the read-out did not finish"
xdotool mousemove --window "$window" 770 108 click 1

# The picture at (2, 2) of the window is the model's frame, as the card model gives it
# (looked at until it is there, for at most 10 s).
FRAMEGRAB_CARD=sim "$BUILD/framegrab-ctl" snap -o expected.png
eval "$(xdotool getwindowgeometry --shell "$window")"
differing=""
for _ in $(seq 50); do
  import -window root -crop "720x570+$((X + 2))+$((Y + 2))" shown.png
  differing="$(/usr/bin/compare -metric AE shown.png expected.png null: 2>&1 || true)"
  [ "$differing" = "0" ] && break
  sleep 0.2
done
[ "$differing" = "0" ] || fail "the shown picture differs from the model's frame in $differing pixels"

kill -TERM "$emulator"
status=0
wait "$emulator" || status=$?
emulator=""
[ "$status" -eq 0 ] || fail "SIGTERM to the emulator ended the window with status $status"
cmp -s program.txt emulator.txt || fail "the program's trace differs from what crossed the instruction boundary"
echo "PASS: the window on the real-ports path, $(wc -l < program.txt) accesses traced alike"
