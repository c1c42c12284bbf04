#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test; exits non-zero on any failure.
#   ./test.sh           every suite: the normal build (build/), the same tests built
#                       with AddressSanitizer and UBSan (build-asan/), and the threaded
#                       parts' tests built with ThreadSanitizer (build-tsan/)
#   ./test.sh normal    the normal build's suite alone
#   ./test.sh asan      the AddressSanitizer suite alone
#   ./test.sh tsan      the ThreadSanitizer suite alone
set -euo pipefail
source "$(dirname "$0")/scripts/setup.sh"
SUITES="${1:-all}"
case "$SUITES" in
  all|normal|asan|tsan) ;;
  *) echo "usage: $0 [normal|asan|tsan]" >&2; exit 2 ;;
esac
TEST_PACKAGES=(libjpeg-turbo-progs imagemagick poppler-utils clang libclang-rt-dev
  cups cups-client cups-bsd printer-driver-cups-pdf xvfb xdotool ffmpeg
  gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-x gstreamer1.0-libav
  desktop-file-utils man-db groff-base dpkg-dev libcap2-bin tigervnc-standalone-server iproute2 curl chromium lintian systemd
  strace pipewire pipewire-bin wireplumber gstreamer1.0-pipewire dbus pipewire-v4l2
  xdg-desktop-portal xdg-desktop-portal-gtk libglib2.0-bin valgrind python3-opencv python3-gst-1.0 python3-numpy gnutls-bin)
TEST_PACKAGES+=(prometheus)  # promtool checks serve's /metrics
TEST_PACKAGES+=(openssl)  # a TLS receiver of its own for the web hook tests
# ONVIF: Debian's own client (onvif-util) against serve --onvif.
TEST_PACKAGES+=(onvif-tools)
# Discovery's tests: unshare and nsenter make their network.
TEST_PACKAGES+=(util-linux)
# MQTT: the tests' own broker and its client.
TEST_PACKAGES+=(mosquitto mosquitto-clients)
install_packages "${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}"
[ "$SUITES" = asan ] || [ "$SUITES" = tsan ] || build

if [ "$SUITES" = all ] || [ "$SUITES" = asan ]; then
  # The sanitized build: every test program and every program the tests start, no
  # benchmarks. A sanitizer report ends the program with status 99, so its test fails.
  if [ ! -f "$ROOT/build-asan/CMakeCache.txt" ]; then
    cmake -S "$ROOT" -B "$ROOT/build-asan" -DFRAMEGRAB_SANITIZE=ON -DFRAMEGRAB_BENCHMARKS=OFF \
      -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g"
  fi
  cmake --build "$ROOT/build-asan" -j"$(nproc)"
fi

# The ThreadSanitizer build: the tests of every threaded outlet (the capture engine,
# the server's HTTP and RTSP sides, the PipeWire camera, the element and the window's
# live view), and the programs they start; nothing else.
TSAN_TARGETS=(core_tests serve_tests rtsp_tests webrtc_tests record_tests discovery_tests onvif_tests onvif_serve_tests mqtt_tests event_hook_tests motion_tests events_serve_tests camera_tests gst_tests window_tests framegrab-ctl framegrab gstframegrab)
TSAN_TESTS='^(CaptureEngine|EventBus|SharedEncoder|Serve|ServeMetrics|ServeStop|ServeAccess|ServeLimits|ServeFaults|ServeControls|ServePrivileges|DecoderVocabulary|RtspServe|Whep[A-Za-z]*|Outlets|Record|RecordServe|MotionRecordServe|CameraTest|Camera|Suite|FramegrabSrc|FrameWindow|ServeTls|Pairs/ServeTlsRefused|Discovery|DiscoveryServe|OnvifToken|OnvifEvents|OnvifServe|MqttPublisherTest|MqttServe|MqttRecordServe|HookEvent|WebHook|EventCommand|ServeEventHooks|ConditionWatch|Snapshots|EventsServe)\.'
# What measures the encoder's output (its picture, its rate, its key frames' times, a
# joiner's pace) rather than threads runs in the other two suites only: under ThreadSanitizer the
# server is too slow for the figures to mean anything.
TSAN_EXCLUDE='^RtspServe\.(H264At720x570WithTheModelsPictureAndTheState|NoiseStaysUnderTheBitrateCap|AKeyFrameAtEachJoinThenOneASecondAndNoRateClaimed|ALateJoinerSeesAPictureAtOnceAndAStalledClientIsDropped)$'
if [ "$SUITES" = all ] || [ "$SUITES" = tsan ]; then
  # Configured every time: the targets named below must be known to the build files of
  # a tree made before they existed.
  cmake -S "$ROOT" -B "$ROOT/build-tsan" -DFRAMEGRAB_TSAN=ON -DFRAMEGRAB_BENCHMARKS=OFF \
    -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" >/dev/null
  cmake --build "$ROOT/build-tsan" -j"$(nproc)" --target "${TSAN_TARGETS[@]}"
fi

if [ "$SUITES" = all ] || [ "$SUITES" = normal ]; then
  # The bitmap reader and serve's request parsing under the sanitizers: every seed and
  # every crash input ever found.
  cmake -S "$ROOT/fuzz" -B "$ROOT/build-fuzz" -DCMAKE_CXX_COMPILER=clang++ >/dev/null
  cmake --build "$ROOT/build-fuzz" >/dev/null
  echo "Replaying the bitmap fuzz corpus under AddressSanitizer and UBSan"
  shopt -s nullglob
  "$ROOT/build-fuzz/bmp_fuzz" -timeout=10 "$ROOT"/fuzz/corpus/* "$ROOT"/fuzz/crashes/* 2>&1 | tail -n 2
  echo "Replaying the request-parsing fuzz corpus of serve under AddressSanitizer and UBSan"
  "$ROOT/build-fuzz/serve_fuzz" -timeout=10 "$ROOT"/fuzz/serve_corpus/* "$ROOT"/fuzz/serve_crashes/* 2>&1 | tail -n 2
  echo "Replaying the ONVIF SOAP fuzz corpus under AddressSanitizer and UBSan"
  "$ROOT/build-fuzz/onvif_fuzz" -timeout=10 "$ROOT"/fuzz/onvif_corpus/* "$ROOT"/fuzz/onvif_crashes/* 2>&1 | tail -n 2
fi

# A CUPS server of our own with a PDF printer as the default, for the print tests.
source "$ROOT/tests/cups/cups-server.sh"
trap cups_stop EXIT
cups_start

# The suite never holds the port right, as root too: CAP_SYS_RAWIO leaves every set,
# the bounding set included, so nothing it starts can reach the host's ports (the test
# programs and scripts check this themselves as well).
no_port_right=()
[ "$(id -u)" -eq 0 ] && no_port_right=(setpriv --bounding-set -sys_rawio --inh-caps -sys_rawio --)

# A package test killed by a timeout cannot purge what it installed: do it here.
purge_left_package() {
  local build="$1"
  if [ -f "$build/test-run/package-installed" ]; then
    echo "Purging the framegrab package a killed package test left installed"
    (flock 9; apt-get purge -y -q framegrab >/dev/null 2>&1) 9>/run/lock/framegrab-package-test.lock
    rm -f "$build/test-run/package-installed"
  fi
}
on_exit() {
  cups_stop
  [ -z "${SANITIZER_FILES:-}" ] || rm -rf "$SANITIZER_FILES"
  purge_left_package "$ROOT/build"
}
trap on_exit EXIT

# The sanitizers' files where the unprivileged user serve becomes can read them, however
# private the clone's folder is.
source "$ROOT/scripts/sanitizer_files.sh"
SANITIZER_FILES="$(public_sanitizer_files "$ROOT")"

export QT_QPA_PLATFORM=offscreen
status=0
jobs="$(nproc)"
if [ "$SUITES" = all ] || [ "$SUITES" = normal ]; then
  echo "== The test suite (build/)"
  rm -f "$ROOT/build/gst-test-registry.bin"
  (cd "$ROOT/build" && "${no_port_right[@]}" ctest -j"$jobs" --output-on-failure --timeout 300) || status=1
  purge_left_package "$ROOT/build"
fi
if [ "$SUITES" = all ] || [ "$SUITES" = asan ]; then
  echo "== The test suite under AddressSanitizer and UBSan (build-asan/)"
  rm -f "$ROOT/build-asan/gst-test-registry.bin"
  (cd "$ROOT/build-asan" &&
    GST_PLUGIN_SCANNER="$SANITIZER_FILES/gst-plugin-scanner" \
    ASAN_OPTIONS=detect_leaks=1:exitcode=99 \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:exitcode=99 \
    LSAN_OPTIONS="suppressions=$SANITIZER_FILES/lsan.supp:print_suppressions=0" \
    "${no_port_right[@]}" ctest -j"$jobs" --output-on-failure --timeout 300) || status=1
fi
if [ "$SUITES" = all ] || [ "$SUITES" = tsan ]; then
  echo "== The threaded parts' tests under ThreadSanitizer (build-tsan/)"
  # GLib, GStreamer and Qt are not built with ThreadSanitizer: their own locks are
  # futexes it cannot see, so what their code touches is left out
  # (ignore_noninstrumented_modules); our code, and every lock it takes, is checked.
  # The outlets that encode (RTSP, the camera, the page in the browser) run apart from
  # the rest, whose bounds on time (a stop within milliseconds, stamps that follow the
  # clock) would otherwise share two cores with several encoders slowed by the tool.
  rm -f "$ROOT/build-tsan/gst-test-registry.bin"
  export TSAN_OPTIONS="suppressions=$SANITIZER_FILES/tsan.supp:halt_on_error=0:exitcode=66:second_deadlock_stack=1:ignore_noninstrumented_modules=1"
  # GLib's slice allocator hands a freed GstBuffer's memory to the next one without
  # free and malloc, which ThreadSanitizer would see: two threads that stamp buffers
  # (an encoder's feed, a WebRTC session's) would look as if they raced on one.
  export G_SLICE=always-malloc
  encoding='^(SharedEncoder|RtspServe|ServeMetrics|OnvifServe|ServeTls|WhepSessionTest|WhepServe|Outlets|Record|RecordServe|MotionRecordServe|MqttRecordServe|CameraTest|Camera|Suite)\.|Chromium'
  (cd "$ROOT/build-tsan" &&
    "${no_port_right[@]}" ctest -j"$jobs" --output-on-failure --timeout 300 -R "$TSAN_TESTS" -E "$TSAN_EXCLUDE|$encoding") || status=1
  (cd "$ROOT/build-tsan" &&
    "${no_port_right[@]}" ctest -j"$jobs" --output-on-failure --timeout 300 -R "$encoding" -E "$TSAN_EXCLUDE") || status=1
  unset TSAN_OPTIONS G_SLICE
fi
exit "$status"
