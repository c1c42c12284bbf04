#!/usr/bin/env bash
# The window's port trace is whole whenever the window waits for its operator, and
# after SIGTERM, SIGINT or SIGHUP ends it: the real program on a real X server, driven by real clicks.
set -euo pipefail
source "$(dirname "$0")/no_port_right.sh"
FRAMEGRAB="$1"
source "$(dirname "$0")/xvfb.sh"
source "$(dirname "$0")/trace.sh"
work="$(mktemp -d)"
cleanup() { [ -n "${app:-}" ] && kill "$app" 2>/dev/null; xvfb_stop; rm -rf "$work"; }
trap cleanup EXIT
xvfb_start

fail() { echo "FAIL: $*" >&2; exit 1; }

# Waits until the trace shows $1 transactions, and stays so.
wait_for() {
  for _ in $(seq 100); do
    [ "$(transactions "$work/t.txt")" -ge "$1" ] && return 0
    sleep 0.1
  done
  fail "the trace shows $(transactions "$work/t.txt") transactions, $1 expected"
}

cd "$work"

# Starts the window with a fresh trace; sets $app and $window.
start_window() {
  rm -f "$work/t.txt"
  FRAMEGRAB_CARD=sim FRAMEGRAB_PORT_TRACE="$work/t.txt" "$FRAMEGRAB" &
  app=$!
  window=""
  for _ in $(seq 100); do
    window="$(xdotool search --name 'Karta zainstalowana' 2>/dev/null | head -n 1)" && [ -n "$window" ] && break
    sleep 0.1
  done
  if [ -z "$window" ]; then
    xvfb_running || fail "the window did not appear: the X server is gone"
    fail "the window did not appear"
  fi
}

# The live view ("START" at 728,280): grab, a read-out of 205,200 reads and a show
# every 200 ms. The signal ends the window at once, with status 0 (a capture in
# progress is abandoned at a row), and the trace holds every access made, each line
# whole, the read-outs in whole rows.
live_view_then() {
  local signal="$1"
  xdotool mousemove --window "$window" 770 290 click 1
  for _ in $(seq 100); do
    [ "$(grep -c '^R32 ' t.txt || true)" -ge 205200 ] && break
    sleep 0.1
  done
  kill -"$signal" "$app"
  local status=0
  wait "$app" || status=$?
  app=""
  [ "$status" -eq 0 ] || fail "SIG$signal ended the window with status $status"
  reads="$(grep -c '^R32 ' t.txt || true)"
  [ "$reads" -ge 205200 ] && [ $((reads % 720)) -eq 0 ] || fail "after SIG$signal the trace holds $reads reads, not whole rows"
  [ -z "$(tail -c 1 t.txt)" ] || fail "after SIG$signal the trace ends inside a line"
  local whole='^(W8 0x03(20|24) 0x0[0-9A-F]|R8 0x03(20|24) 0x[0-9A-F]{2}|R32 0x0328 0x[0-9A-F]{8})$'
  if grep -qvE "$whole" t.txt; then
    fail "after SIG$signal the trace has a line cut short: $(grep -vE "$whole" t.txt | head -n 1)"
  fi
}

start_window

# Start-up set the decoder up: 18 whole transactions, the last one ended by a stop.
wait_for 18
sleep 0.3  # nothing more comes while the window waits
[ "$(transactions "$work/t.txt")" -eq 18 ] || fail "start-up left $(transactions "$work/t.txt") transactions"
[ "$(tail -n 1 t.txt)" = "W8 0x0324 0x03" ] || fail "the trace stops inside a transaction: $(tail -n 1 t.txt)"

# "Init. dekodera" (728,8 89x17 on the form): 18 more, visible while the window waits.
xdotool mousemove --window "$window" 770 16 click 1
wait_for 36
[ "$(tail -n 1 t.txt)" = "W8 0x0324 0x03" ] || fail "the trace stops inside a transaction after the click"

live_view_then TERM
# SIGINT (Ctrl+C in the terminal) and SIGHUP (the terminal gone) end it alike.
for signal in INT HUP; do
  start_window
  wait_for 18
  live_view_then "$signal"
done
echo "PASS: the trace is whole at every wait and after SIGTERM, SIGINT and SIGHUP"
