#!/usr/bin/env bash
# Every command example of the README's real-card, framegrab-ctl, server, RTSP,
# recording, ONVIF and GStreamer sections, run as written on the card model: long runs
# made short (-n 7200 -> 3, 10 s -> 3 s), /srv/lapse made a local folder, and pipelines
# that show a window given a private X server and a time limit. Only the loopback camera is left out: it needs a kernel
# module. The AVI recording is run three times and must come out whole each time.
set -euo pipefail
source "$(dirname "$0")/no_port_right.sh"
BUILD="$1"
SANITIZER_RUNTIME="${2:-}"  # the sanitized build: the runtime for gst-launch-1.0, which is not ours
ROOT="$(cd "$(dirname "$0")/../.." && pwd)"
source "$(dirname "$0")/xvfb.sh"
source "$(dirname "$0")/free_port.sh"
work="$(mktemp -d)"
cleanup() { [ -n "${served:-}" ] && kill "$served" 2>/dev/null; xvfb_stop; rm -rf "$work" "${card:-}"; }
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
xvfb_start
cd "$work"
mkdir lapse
export FRAMEGRAB_CARD=sim GST_PLUGIN_PATH="$BUILD/gst" GST_REGISTRY="$work/registry.bin" PATH="$BUILD:$PATH"

# The indented command lines of a part of the README (from a heading matching $1 to
# one matching $2), continuation lines joined, one a line.
examples() {
  awk -v from="$1" -v to="$2" '
    $0 ~ from { on = 1; next }
    $0 ~ to { on = 0 }
    !on { next }
    /^    [^ ]/ || (pending != "" && /^    /) {
      line = substr($0, 5)
      if (pending != "") { sub(/^ +/, "", line); line = pending " " line }
      if (line ~ /\\$/) { sub(/ *\\$/, "", line); pending = line; next }
      pending = ""
      if (line !~ /^#/) print line
    }' "$ROOT/README.md"
}
{
  examples '^### The real card' '^### Environment'
  examples '^## From a shell' '^## In any browser'
  examples '^## In GStreamer pipelines' '^## The card model'
} > examples.txt
[ "$(wc -l < examples.txt)" -ge 15 ] || fail "only $(wc -l < examples.txt) examples found"

ran=0
while IFS= read -r example; do
  case "$example" in
    sudo*|*setcap*|export\ GST_PLUGIN_PATH=*) continue ;;  # the right, and what this test sets
    *v4l2sink*) echo "skipped (needs the v4l2loopback module): $example"; continue ;;
  esac
  command="$example"
  command="${command//-n 7200/-n 3}"
  command="${command//-n 100/-n 10}"
  command="${command//\/srv\/lapse/lapse}"
  command="${command//timeout -s INT 10/timeout -s INT 3}"
  command="${command//timeout --foreground -k 10 -s INT 10/timeout --foreground -k 10 -s INT 3}"
  command="${command//framegrab-ctl stream |/framegrab-ctl stream -n 5 |}"
  allowed=0
  if [[ "$command" == *autovideosink* && "$command" != *"stream -n"* ]]; then
    command="timeout -s INT 3 $command"
    allowed=124
  fi
  [[ "$command" == timeout\ * ]] && allowed=124
  if [ -n "$SANITIZER_RUNTIME" ] && [[ "$command" == *gst-* ]]; then
    command="export LD_PRELOAD='$SANITIZER_RUNTIME' ASAN_OPTIONS='${ASAN_OPTIONS:-}:detect_leaks=0'; $command"
  fi
  status=0
  # No example may hang the test: each has a minute.
  timeout -k 5 60 bash -c "$command" >/dev/null 2>"err.txt" </dev/null || status=$?
  [ "$status" -eq 0 ] || [ "$status" -eq "$allowed" ] || fail "status $status: $example
$(tail -n 5 err.txt)"
  ran=$((ran + 1))
done < examples.txt

# The server's examples, on a port of this run's own instead of 8080.
examples '^## In any browser' '^### As a service' > serve.txt
[[ "$(head -n 1 serve.txt)" == "framegrab-ctl serve "* ]] || fail "the server's examples do not start with the server"
port="$(free_port)"
[ -n "$port" ] || fail "no free port"
framegrab-ctl serve --listen "127.0.0.1:$port" 2>serve.log &
served=$!
# Up to 60 s: the first start of a suite rebuilds GStreamer's registry, which under the
# sanitizers, with every core busy, has taken over 10 s.
for _ in $(seq 600); do grep -q "on http://127.0.0.1:$port/" serve.log && break; sleep 0.1; done
grep -q "on http://127.0.0.1:$port/" serve.log || fail "the server did not start: $(cat serve.log)"
while IFS= read -r example; do
  command="${example//127.0.0.1:8080/127.0.0.1:$port}"
  command="${command//-frames:v 100/-frames:v 10}"
  status=0
  (mkdir -p served && cd served && timeout -k 5 60 bash -c "$command" >/dev/null 2>"../err.txt" </dev/null) || status=$?
  [ "$status" -eq 0 ] || fail "status $status: $example
$(tail -n 5 err.txt)"
  ran=$((ran + 1))
done < <(tail -n +2 serve.txt)
kill -TERM "$served"
wait "$served" && served="" || fail "the server did not end in order: $(tail -n 3 serve.log)"
[ -s served/now.png ] && [ -s served/out.mkv ] || fail "no snapshot or recording from the server"

# The RTSP examples, on ports of this run's own instead of 8554 and 8080 (the first
# example is the server, started here with them); the players each run for 4 s and
# get one SIGINT (timeout --foreground: without it the signal also goes to timeout's
# process group, and ffmpeg, counting two, leaves its recording unwritten), and
# VLC, which is not installed here, is left out.
examples '^### H.264 over RTSP' '^### HTTPS and RTSPS' > rtsp.txt
[[ "$(head -n 1 rtsp.txt)" == "framegrab-ctl serve --rtsp 8554" ]] || fail "the RTSP examples do not start with the server"
rtsp_port="$(free_port)"
port="$(free_port)"
[ -n "$rtsp_port" ] && [ -n "$port" ] || fail "no free port"
# Under AddressSanitizer without leak checks: the RTSP tests check the server's leaks,
# with the whole allocation stacks that make it too slow for the players' few seconds.
rtsp_asan="${ASAN_OPTIONS:+$ASAN_OPTIONS:detect_leaks=0}"
ASAN_OPTIONS="$rtsp_asan" framegrab-ctl serve --listen "127.0.0.1:$port" --rtsp "$rtsp_port" 2>rtsp.log &
served=$!
for _ in $(seq 600); do grep -q "RTSP on rtsp://127.0.0.1:$rtsp_port/card" rtsp.log && break; sleep 0.1; done
grep -q "RTSP on rtsp://127.0.0.1:$rtsp_port/card" rtsp.log || fail "the RTSP server did not start: $(cat rtsp.log)"
while IFS= read -r example; do
  case "$example" in
    vlc*) echo "skipped (VLC is not installed here): $example"; continue ;;
  esac
  command="timeout --foreground -s INT 4 ${example//8554/$rtsp_port}"
  if [ -n "$SANITIZER_RUNTIME" ] && [[ "$command" == *gst-* ]]; then
    command="export LD_PRELOAD='$SANITIZER_RUNTIME' ASAN_OPTIONS='${ASAN_OPTIONS:-}:detect_leaks=0'; $command"
  fi
  status=0
  timeout -k 5 60 bash -c "$command" >/dev/null 2>"err.txt" </dev/null || status=$?
  [ "$status" -eq 124 ] || fail "status $status (not still running after 4 s): $example
$(tail -n 5 err.txt)"
  ran=$((ran + 1))
done < <(tail -n +2 rtsp.txt)
kill -TERM "$served"
wait "$served" && served="" || fail "the RTSP server did not end in order: $(tail -n 3 rtsp.log)"
codec="$(ffprobe -v error -show_entries stream=codec_name -of csv=p=0 card.mkv 2>&1)" || true
[ "$codec" = h264 ] || fail "the RTSP recording card.mkv holds no H.264: $codec ($(stat -c %s card.mkv 2>&1) bytes)"

# The recording examples, each for 4 s: the server and the recorder into a folder of
# this run's (~/card; serve started as root writes as nobody), the ports this run's own,
# then the player on the first segment they made.
examples '^### Recording' '^### Metrics' > record.txt
[ "$(wc -l < record.txt)" -eq 3 ] || fail "the recording examples are not the three expected: $(cat record.txt)"
# (under /tmp: the build's own folders may lie where only root may enter)
card="$(mktemp -d /tmp/framegrab-card-XXXXXX)"
chmod 0777 "$card"
ln -s "$card" card
rtsp_port="$(free_port)"
port="$(free_port)"
while IFS= read -r example; do
  command="${example//\~\/card/$card}"
  case "$command" in
    *"serve "*) command="${command//8554/$rtsp_port} --listen 127.0.0.1:$port" ;;
    ffplay*) segment="$(ls "$card"/*.mp4 | head -n 1)"; command="ffplay -autoexit -loglevel error $segment" ;;
  esac
  status=0
  ASAN_OPTIONS="$rtsp_asan" timeout -k 5 60 bash -c "timeout --foreground -s INT 4 $command" >/dev/null 2>>"err.txt" </dev/null || status=$?
  [ "$status" -eq 124 ] || [ "$status" -eq 0 ] || fail "status $status: $command
$(tail -n 5 err.txt)"
  ran=$((ran + 1))
  # serve wrote as nobody; the recorder runs as this run's user, which may lack the
  # right to override files' modes (the port right's wrapper leaves it none).
  chmod -R a+rw "$card"
done < record.txt
[ "$(ls card/*.mp4 | wc -l)" -ge 2 ] || fail "the recording examples made $(ls card | wc -l) segments: $(cat err.txt)"
for segment in card/*.mp4; do
  errors="$(ffmpeg -v error -i "$segment" -f null - 2>&1)" || fail "$segment does not decode: $errors"
  [ -z "$errors" ] || fail "$segment decodes with errors: $errors"
done

# The ONVIF examples as written, on a network of this run's own: serve's machine at
# 192.168.1.20 in one new network namespace, the machine that runs onvif-util at
# 192.168.1.21 in another, one veth pair between them (onvif-util finds the camera by a
# WS-Discovery probe, which never loops back to its own machine). Nothing leaves them.
examples '^### ONVIF' '^##' > onvif.txt
[ "$(wc -l < onvif.txt)" -eq 3 ] && [[ "$(sed -n 2p onvif.txt)" == "framegrab-ctl serve "*--onvif* ]] &&
  [[ "$(sed -n 3p onvif.txt)" == *onvif-util* ]] || fail "the ONVIF examples are not the three expected: $(cat onvif.txt)"
mkdir onvif
cat >onvif/network.sh <<'EOS'
set -euo pipefail
ip link set lo up
unshare --net sleep 60 &
other=$!
trap 'kill "$other" ${server:+"$server"} 2>/dev/null || true' EXIT
while [ "$(readlink /proc/$other/ns/net)" = "$(readlink /proc/self/ns/net)" ]; do sleep 0.01; done
ip link add d0 type veth peer name d1 netns "$other"
ip addr add 192.168.1.20/24 dev d0
ip link set d0 up multicast on
ip route add 224.0.0.0/4 dev d0
nsenter --net=/proc/$other/ns/net sh -c 'ip link set lo up && ip addr add 192.168.1.21/24 dev d1 &&
  ip link set d1 up multicast on && ip route add 224.0.0.0/4 dev d1'
bash -c "$(sed -n 1p onvif.txt)"
bash -c "$(sed -n 2p onvif.txt)" 2>serve.log &
server=$!
for _ in $(seq 600); do grep -q "ONVIF (device" serve.log && break; sleep 0.1; done
status=0
timeout -k 5 30 nsenter --net=/proc/$other/ns/net bash -c "$(sed -n 3p onvif.txt)" >onvif-util.txt 2>&1 </dev/null || status=$?
kill -TERM "$server"
wait "$server" || { echo "serve did not end in order: $(tail -n 3 serve.log)"; exit 1; }
server=""
[ "$status" -eq 0 ] || { echo "status $status: $(sed -n 3p onvif.txt)"; exit 1; }
EOS
cp onvif.txt onvif/
(cd onvif && ASAN_OPTIONS="$rtsp_asan" timeout -k 5 60 unshare --net bash network.sh) >onvif/err.txt 2>&1 ||
  fail "the ONVIF examples: $(tail -n 5 onvif/err.txt; tail -n 5 onvif/serve.log; cat onvif/onvif-util.txt)"
for want in "successfully connected to host" "Token 0: profile_h264" "rtsp://192.168.1.20:8554/card" \
            "Resolution: 720 x 570" "Brightness was set to 100"; do
  grep -qF "$want" onvif/onvif-util.txt || fail "onvif-util did not show '$want': $(cat onvif/onvif-util.txt)"
done
! grep -q "ERROR" onvif/onvif-util.txt || fail "onvif-util reported an error: $(cat onvif/onvif-util.txt)"
ran=$((ran + 3))

# What the examples left behind is what they promise.
[ -s picture.png ] && [ -s grid.png ] && [ -s out.mkv ] && [ -s frame.png ] || fail "an example made no file"
[ "$(ls lapse | wc -l)" -eq 3 ] || fail "the time-lapse copied $(ls lapse | wc -l) files, not 3"
duration="$(ffprobe -v error -show_entries format=duration -of csv=p=0 out.mkv)"
awk -v d="$duration" 'BEGIN { exit !(d > 0.2 && d < 10) }' ||
  fail "10 frames recorded at the card's pace last $duration s"

# The AVI recording, stopped by timeout's SIGINT: whole and as long as it ran, each time.
recording="$(grep -F 'avimux' examples.txt)"
recording="${recording//timeout --foreground -k 10 -s INT 10/timeout --foreground -k 10 -s INT 3}"
[ -n "$SANITIZER_RUNTIME" ] && recording="export LD_PRELOAD='$SANITIZER_RUNTIME' ASAN_OPTIONS='${ASAN_OPTIONS:-}:detect_leaks=0'; $recording"
for run in 1 2 3; do
  rm -f card.avi
  timeout -k 5 60 bash -c "$recording" >/dev/null 2>&1 </dev/null || true
  duration="$(ffprobe -v error -show_entries format=duration -of csv=p=0 card.avi 2>&1)" ||
    fail "run $run: the AVI does not read: $duration"
  # Whole: its index written, so it has a duration, no longer than the run (a slow
  # machine starts the pipeline late, so the lower bound is loose).
  awk -v d="$duration" 'BEGIN { exit !(d > 0.5 && d < 3.5) }' || fail "run $run: a 3 s recording lasts $duration s"
done
echo "PASS: $ran README examples ran as written; the AVI came out whole three times"
