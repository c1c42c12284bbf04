#!/usr/bin/env bash
# The suite from a clone in a folder only root may enter: serve started as root becomes
# nobody, and must still read the sanitizers' files and run GStreamer's plugin-scanner
# wrapper that the suite hands it (copied out of the clone by
# scripts/sanitizer_files.sh). A clone is made in a 0700 folder, its files made public
# as test.sh does, and serve --rtsp is run as root from there in the environment the
# suite gives it, with those files: an RTSP client gets H.264, and it ends with status 0.
set -euo pipefail
source "$(dirname "$0")/no_port_right.sh"
BUILD="$1"
ROOT="$(cd "$(dirname "$0")/../.." && pwd)"
if [ "$(id -u)" -ne 0 ]; then echo "SKIP: needs a run as root"; exit 77; fi
fail() { echo "FAIL: $*" >&2; [ -f "${log:-}" ] && cat "$log" >&2; exit 1; }
private="$(mktemp -d /tmp/framegrab-private.XXXXXX)"   # 0700, as mktemp makes it
public=""
served=""
cleanup() {
  [ -n "$served" ] && kill "$served" 2>/dev/null && wait "$served" 2>/dev/null
  rm -rf "$private" ${public:+"$public"}
}
trap cleanup EXIT
[ "$(stat -c %a "$private")" = 700 ] || fail "the private folder is $(stat -c %a "$private")"
mkdir -p "$private/clone/tests" "$private/clone/scripts"
cp -r "$ROOT/tests/sanitizers" "$private/clone/tests/"
cp "$ROOT/scripts/sanitizer_files.sh" "$private/clone/scripts/"
as_nobody() { setpriv --reuid=nobody --regid=nogroup --clear-groups "$@"; }
# The point of the test: nobody cannot reach into the clone.
if as_nobody test -r "$private/clone/tests/sanitizers/lsan.supp"; then fail "nobody can read the private clone"; fi

source "$private/clone/scripts/sanitizer_files.sh"
public="$(public_sanitizer_files "$private/clone")"
as_nobody test -r "$public/lsan.supp" || fail "nobody cannot read $public/lsan.supp"
as_nobody test -r "$public/tsan.supp" || fail "nobody cannot read $public/tsan.supp"
as_nobody test -x "$public/gst-plugin-scanner" || fail "nobody cannot run $public/gst-plugin-scanner"

# The suite's environment, pointed at the files as test.sh points it.
[ -n "${LSAN_OPTIONS:-}" ] && export LSAN_OPTIONS="suppressions=$public/lsan.supp:print_suppressions=0"
[ -n "${TSAN_OPTIONS:-}" ] && export TSAN_OPTIONS="$(echo "$TSAN_OPTIONS" | sed "s|suppressions=[^:]*|suppressions=$public/tsan.supp|")"
[ -n "${GST_PLUGIN_SCANNER:-}" ] && export GST_PLUGIN_SCANNER="$public/gst-plugin-scanner"
[ -n "${ASAN_OPTIONS:-}" ] && export ASAN_OPTIONS="$ASAN_OPTIONS:fast_unwind_on_malloc=0"
unset SUDO_UID SUDO_GID
cd "$private"
log="$private/serve.log"
FRAMEGRAB_CARD=sim "$BUILD/framegrab-ctl" serve --listen 127.0.0.1:0 --rtsp 127.0.0.1:0 2>"$log" &
served=$!
url=""
for _ in $(seq 100); do
  url="$(grep -o 'rtsp://127.0.0.1:[0-9]*/card' "$log" | head -n 1 || true)"
  [ -n "$url" ] && grep -q "on http://" "$log" && break
  kill -0 "$served" 2>/dev/null || break
  sleep 0.1
done
[ -n "$url" ] || fail "serve did not serve RTSP"
grep -q "as nobody" "$log" || fail "serve did not become nobody"
codec="$(timeout 30 ffprobe -v error -rtsp_transport tcp -show_entries stream=codec_name -of default=nw=1:nk=1 "$url" || true)"
[ "$codec" = h264 ] || fail "an RTSP client got '$codec', not H.264"
kill -TERM "$served"
status=0
wait "$served" || status=$?
served=""
[ "$status" -eq 0 ] || fail "serve ended with status $status"
echo "serve as root from a 0700 folder: RTSP served as nobody, status 0"
