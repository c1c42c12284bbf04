#!/usr/bin/env bash
# serve --onvif as clients nobody here wrote reach it, on loopback:
#  - npm's onvif client (the one several camera managers use), with credentials, by
#    WS-UsernameToken and by HTTP Digest: device information, profiles, stream and
#    snapshot URIs; then ffprobe plays the stream URI and curl fetches the snapshot URI;
#    and its events: the card model's picture made to move and then still again, the
#    client's pull-point subscription gets both topics' motion start and end; five of
#    its clients from one address at once, the fifth refused as busy and not spinning;
#  - Debian's onvif-util (onvif-tools) by address, with credentials: it finds even an address it is given
#    through WS-Discovery, so it runs inside a network namespace of this test's own,
#    where a stand-in answers its probe with the server's address (no datagram leaves
#    the namespace), and asks for the profiles, the stream URI, the encoder settings,
#    the picture controls' ranges; as a viewer it may not set them, as an operator it
#    sets brightness and contrast and reads them back.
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
source "$(dirname "$0")/browser_setup.sh"  # npm_modules, served_port, stop_server

# npm's onvif, pinned by tests/onvif/package-lock.json, installed once into the build.
npm_modules "$BUILD" "$ROOT" onvif onvif npm_client.mjs
npm_modules "$BUILD" "$ROOT" onvif onvif npm_events.mjs
npm_modules "$BUILD" "$ROOT" onvif onvif npm_busy.mjs

cd "$work"
chmod 711 "$work"  # serve, as nobody, looks for the motion file here
printf 'op:Op3rator-Pw\nvic:V1ewer-Pw:view\n' >users
chmod 600 users
ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:fast_unwind_on_malloc=0}" \
  FRAMEGRAB_CARD=sim FRAMEGRAB_SIM_MOTION="$work/motion" "$BUILD/framegrab-ctl" serve --listen 127.0.0.1:0 \
  --rtsp 127.0.0.1:0 --rtsp-bitrate 1500 --onvif --auth users --motion --motion-end 1s 2>server.log &
server=$!
served_port server.log
rtsp="$(sed -n 's|.*RTSP on \(rtsp://[^ ]*\).*|\1|p' server.log)"
[ -n "$rtsp" ] || fail "no RTSP URL in the log: $(cat server.log)"

for mode in wssecurity digest; do
  node "$modules/npm_client.mjs" 127.0.0.1 "$port" vic V1ewer-Pw "$mode" >"npm-$mode.json" 2>"npm-$mode.err" ||
    fail "npm onvif ($mode): $(cat "npm-$mode.err")"
  # What the client got, against what this test knows: the card's 720 x 570, the
  # bitrate given above, the URL serve logs, the snapshot on the HTTP port.
  python3 - "npm-$mode.json" "$rtsp" "http://127.0.0.1:$port/snapshot.jpg" <<'PY' || fail "npm onvif ($mode): $(cat "npm-$mode.json")"
import json, sys
got = json.load(open(sys.argv[1]))
want_profile = {"token": "profile_h264", "encoding": "H264", "width": 720, "height": 570, "bitrate": 1500}
problems = []
if got["profiles"] != [want_profile]: problems.append(f"profiles {got['profiles']}")
if got["streamUri"] != sys.argv[2]: problems.append(f"stream {got['streamUri']}")
if got["snapshotUri"] != sys.argv[3]: problems.append(f"snapshot {got['snapshotUri']}")
if "320" not in got["serial"] or not got["manufacturer"] or not got["model"]: problems.append(f"device {got}")
if got["videoSources"] != 1 or got["warnings"]: problems.append(f"sources {got['videoSources']} warnings {got['warnings']}")
if problems: sys.exit("; ".join(problems))
PY
done
# A wrong password: the client reports the device's refusal.
if node "$modules/npm_client.mjs" 127.0.0.1 "$port" vic Wr0ng-Guess-Pw wssecurity >npm-wrong.json 2>npm-wrong.err; then
  fail "a wrong password was taken: $(cat npm-wrong.json)"
fi
grep -q "NotAuthorized\|not authorized" npm-wrong.err || fail "the refusal: $(cat npm-wrong.err)"

# The URIs the client got, used as a recorder uses them (RTSP credentials in the URL).
stream="$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["streamUri"])' npm-wssecurity.json)"
snapshot="$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["snapshotUri"])' npm-wssecurity.json)"
probe="$(timeout 20 ffprobe -v error -rtsp_transport tcp -show_entries stream=codec_name,width,height -of default=nw=1 \
  "${stream/rtsp:\/\//rtsp://vic:V1ewer-Pw@}")" || fail "ffprobe could not play $stream"
[ "$probe" = "$(printf 'codec_name=h264\nwidth=720\nheight=570')" ] || fail "the stream: $probe"
curl -s --max-time 10 --digest -u vic:V1ewer-Pw -o snapshot.jpg "$snapshot" || fail "curl $snapshot"
jpeg="$(ffprobe -v error -show_entries stream=codec_name,width,height -of default=nw=1 snapshot.jpg)"
[ "$jpeg" = "$(printf 'codec_name=mjpeg\nwidth=720\nheight=570')" ] || fail "the snapshot: $jpeg"

# Events through the client's own pull-point loop, as a viewer: each topic's state
# first, then motion's start once the picture moves and its end a second (--motion-end)
# after it is still again.
node "$modules/npm_events.mjs" 127.0.0.1 "$port" vic V1ewer-Pw "$work/motion" >npm-events.json 2>npm-events.err ||
  fail "npm onvif events: $(cat npm-events.err) $(cat npm-events.json)"
python3 - npm-events.json <<'PY' || fail "npm onvif events: $(cat npm-events.json)"
import datetime, json, sys
lines = [json.loads(l) for l in open(sys.argv[1])]
got = [(l["topic"], l["operation"], l["name"], l["value"]) for l in lines[:-1]]
alarm, cell = "tns1:VideoSource/MotionAlarm", "tns1:RuleEngine/CellMotionDetector/Motion"
want = [(alarm, "Initialized", "State", False), (cell, "Initialized", "IsMotion", False),
        (alarm, "Changed", "State", True), (cell, "Changed", "IsMotion", True),
        (alarm, "Changed", "State", False), (cell, "Changed", "IsMotion", False)]
problems = []
if got != want: problems.append(f"messages {got}")
if lines[-1] != {"topics": ["ruleEngine", "videoSource"]}: problems.append(f"properties {lines[-1]}")
if not problems:
    utc = [datetime.datetime.fromisoformat(l["utc"].replace("Z", "+00:00")) for l in lines[:-1]]
    if not lines[2]["after"] < 5: problems.append(f"motion told {lines[2]['after']} s after it began")
    # The end comes once the picture has been still for the second asked, not before.
    if not 1.0 <= lines[4]["after"] < 10: problems.append(f"its end told {lines[4]['after']} s after the picture stopped")
    if (utc[4] - utc[2]).total_seconds() < 1.0: problems.append(f"start {utc[2]} and end {utc[4]}")
if problems: sys.exit("; ".join(problems))
print(f"[ figures ] npm onvif: motion told {lines[2]['after']:.2f} s after the picture began to move, "
      f"its end {lines[4]['after']:.2f} s after it stopped (--motion-end 1s)")
PY
# Five clients of one address take events at once: four pulls wait, the fifth is
# refused as busy, and that client (which subscribes again at once after a failed pull)
# goes round its loop a few times a second, not once a round trip.
node "$modules/npm_busy.mjs" 127.0.0.1 "$port" vic V1ewer-Pw 3 >npm-busy.json 2>npm-busy.err ||
  fail "npm onvif, five clients: $(cat npm-busy.err)"
python3 - npm-busy.json <<'PY' || fail "npm onvif, five clients: $(cat npm-busy.json)"
import json, sys
got = json.load(open(sys.argv[1]))
problems = []
if sorted(got["errors"])[:4] != [0, 0, 0, 0] or max(got["errors"]) < 1: problems.append(f"errors {got['errors']}")
if "pull again in 5 s" not in got["error"]: problems.append(f"the error {got['error']!r}")
if max(got["requests"]) > 8 * got["seconds"]: problems.append(f"requests {got['requests']} in {got['seconds']} s")
if problems: sys.exit("; ".join(problems))
print(f"[ figures ] npm onvif, five clients of one address: requests {got['requests']} in {got['seconds']} s")
PY
grep -q "V1ewer-Pw\|Wr0ng-Guess-Pw\|Op3rator-Pw" server.log && fail "a password in the log"
stop_server

# onvif-util in a network namespace of its own.
cat >namespace.sh <<EOS
set -euo pipefail
ip link set lo up
ip link set lo multicast on
ip route add 224.0.0.0/4 dev lo
ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:fast_unwind_on_malloc=0}" \
  FRAMEGRAB_CARD=sim "$BUILD/framegrab-ctl" serve --listen 127.0.0.1:0 --rtsp 127.0.0.1:0 --rtsp-bitrate 1500 --onvif \
  --auth users 2>ns-server.log &
server=\$!
for _ in \$(seq 100); do
  port="\$(sed -n 's|.*on http://127.0.0.1:\([0-9]*\)/.*|\1|p' ns-server.log)"
  [ -n "\$port" ] && break
  sleep 0.1
done
[ -n "\$port" ] || { echo "the server did not start: \$(cat ns-server.log)"; kill \$server; exit 1; }
sed -n 's|.*RTSP on \(rtsp://[^ ]*\).*|\1|p' ns-server.log >ns-rtsp.txt
python3 "$ROOT/tests/onvif/probe_responder.py" "http://127.0.0.1:\$port/onvif/device_service" 30 >responder.log 2>&1 &
responder=\$!
for _ in \$(seq 50); do grep -q listening responder.log && break; sleep 0.1; done
printf 'get profiles\nget rtsp\nget video\nget imaging options\nset brightness 100\nquit\n' |
  timeout 30 onvif-util -u vic -p V1ewer-Pw 127.0.0.1 >onvif-util.txt 2>&1 || true
printf 'set brightness 100\nset contrast 50\nget imaging\nquit\n' |
  timeout 30 onvif-util -u op -p Op3rator-Pw 127.0.0.1 >onvif-util-op.txt 2>&1 || true
kill \$responder 2>/dev/null || true
kill -TERM \$server
wait \$server
EOS
unshare --net bash namespace.sh || fail "the namespace's run: $(cat ns-server.log 2>/dev/null)"
ns_rtsp="$(cat ns-rtsp.txt)"
for want in "successfully connected to host" "serial: FG-320" "Token 0: profile_h264" "$ns_rtsp" \
            "Resolution: 720 x 570" "Bit Rate:   1500" "Max Brightness: 255" "Max Contrast: 127" \
            "ERROR: set brightness - ter:NotAuthorized"; do
  grep -qF "$want" onvif-util.txt || fail "onvif-util did not show '$want':
$(cat onvif-util.txt)
$(cat responder.log)"
done
# The viewer's one error is the picture control it may not set; the operator's settings
# are taken and read back.
[ "$(grep -c "ERROR" onvif-util.txt)" = 1 ] || fail "onvif-util reported an error:
$(cat onvif-util.txt)"
for want in "Brightness: 100" "Contrast:   50"; do
  grep -qF "$want" onvif-util-op.txt || fail "onvif-util as an operator did not show '$want':
$(cat onvif-util-op.txt)"
done
grep -q "ERROR" onvif-util-op.txt && fail "onvif-util as an operator reported an error:
$(cat onvif-util-op.txt)"
echo "PASS"
