#!/usr/bin/env bash
# The camera in a real browser: Debian's Chromium (headless, driven by playwright-core)
# takes the card model's camera node through getUserMedia, by way of the desktop
# portal, as on a desktop where the camera was allowed once, and the page reads a frame.
# Everything runs in a private session: a session bus, PipeWire and WirePlumber in a
# temporary XDG_RUNTIME_DIR, the portal's permission store in a temporary XDG_DATA_HOME,
# and the portal's GTK backend on a private Xvfb.
#   browser_camera_test.sh BUILD_DIR
set -euo pipefail
source "$(dirname "$0")/no_port_right.sh"
source "$(dirname "$0")/xvfb.sh"
BUILD="$1"
ROOT="$(cd "$(dirname "$0")/../.." && pwd)"

fail() { echo "FAIL: $*" >&2; exit 1; }
for program in /usr/bin/chromium /usr/bin/pipewire /usr/bin/wireplumber /usr/bin/dbus-daemon /usr/bin/gdbus \
               /usr/libexec/xdg-desktop-portal /usr/libexec/xdg-desktop-portal-gtk /usr/libexec/xdg-permission-store; do
  [ -x "$program" ] || fail "$program is not installed"
done

work="$(mktemp -d /tmp/framegrab-browser-camera-XXXXXX)"
chmod 700 "$work"
# Every process this script starts, in the order started; each is ended by its PID, the
# last started first: SIGTERM, SIGKILL if it is still there after 3 s.
started=()
start() {  # start NAME COMMAND...: in the background, output in $work/NAME.log
  local name="$1"
  shift
  "$@" >"$work/$name.log" 2>&1 &
  started+=("$!:$name")
  eval "pid_$name=$!"
}
running() {
  local state
  state="$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null)" || return 1
  [ -n "$state" ] && [ "$state" != Z ]
}
stop_pid() {
  [ -n "$1" ] || return 0
  kill "$1" 2>/dev/null || return 0
  for _ in $(seq 60); do running "$1" || break; sleep 0.05; done
  running "$1" && kill -KILL "$1" 2>/dev/null
  wait "$1" 2>/dev/null || true
}
cleanup() {
  local status=$?
  for ((i = ${#started[@]} - 1; i >= 0; i--)); do stop_pid "${started[$i]%%:*}"; done
  xvfb_stop
  if [ "$status" -ne 0 ]; then
    for log in "$work"/*.log; do
      [ -s "$log" ] && { echo "--- $(basename "$log"):"; tail -n 30 "$log"; } >&2
    done
  fi
  rm -rf "$work"
}
trap cleanup EXIT
# Until the command succeeds, up to the seconds given; false if it never did.
until_ok() {
  local seconds="$1"
  shift
  for _ in $(seq $((seconds * 10))); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  return 1
}
alive() {  # alive NAME: the process started as NAME still runs
  local pid="pid_$1"
  running "${!pid}" || fail "$1 ended early: $(tail -n 20 "$work/$1.log")"
}

source "$(dirname "$0")/browser_setup.sh"
browser_modules "$BUILD" "$ROOT" camera_test.mjs

cd "$work"
model_rgb

# The private session: nothing here reads or writes the user's own.
mkdir -m 700 runtime data config cache home
export XDG_RUNTIME_DIR="$work/runtime" XDG_DATA_HOME="$work/data" XDG_CONFIG_HOME="$work/config"
export XDG_CACHE_HOME="$work/cache" HOME="$work/home"
export DBUS_SESSION_BUS_ADDRESS="unix:path=$XDG_RUNTIME_DIR/bus"
export XDG_CURRENT_DESKTOP=GNOME
unset PIPEWIRE_REMOTE WAYLAND_DISPLAY
# The session bus starts no service of its own accord (no service folders): every
# service is a process this script starts and ends.
mkdir services
cat >bus.conf <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>$DBUS_SESSION_BUS_ADDRESS</listen>
  <servicedir>$work/services</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
EOF
# GTK asks for no accessibility bus.
export NO_AT_BRIDGE=1 GTK_A11Y=none
start dbus dbus-daemon --config-file="$work/bus.conf" --nofork --nopidfile
until_ok 10 test -S "$XDG_RUNTIME_DIR/bus" || fail "the session bus did not start"
bus_has() {
  gdbus call --session --timeout 5 --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.NameHasOwner "$1" | grep -q true
}

# The camera allowed for programs outside a sandbox (app id ""), as the portal stores it
# after the first "allow": no dialog comes.
start permission_store /usr/libexec/xdg-permission-store
until_ok 10 bus_has org.freedesktop.impl.portal.PermissionStore || fail "the permission store did not start"
gdbus call --session --timeout 5 --dest org.freedesktop.impl.portal.PermissionStore \
  --object-path /org/freedesktop/impl/portal/PermissionStore \
  --method org.freedesktop.impl.portal.PermissionStore.SetPermission devices true camera "" "['yes']" >/dev/null ||
  fail "the permission store did not take the camera's permission"

start pipewire pipewire
until_ok 10 test -S "$XDG_RUNTIME_DIR/pipewire-0" || fail "PipeWire did not start"
start wireplumber wireplumber
until_ok 10 sh -c 'timeout 5 pw-cli ls Metadata | grep -q default' || fail "WirePlumber did not start"

start camera "$BUILD/framegrab-ctl" --card sim camera
until_ok 10 grep -q "is the PipeWire camera" camera.log || { alive camera; fail "the camera did not start"; }
until_ok 10 sh -c 'timeout 5 pw-cli ls Node | grep -q "node.name = \"framegrab\""' || fail "the camera node did not appear"

# The portal, once the node exists (it reads the cameras as it starts), with its GTK
# backend (the Access backend that the Camera portal needs) on the private X server.
xvfb_start
start portal_gtk /usr/libexec/xdg-desktop-portal-gtk
until_ok 10 bus_has org.freedesktop.impl.portal.desktop.gtk || { alive portal_gtk; fail "the portal's GTK backend did not start"; }
start portal /usr/libexec/xdg-desktop-portal
until_ok 10 bus_has org.freedesktop.portal.Desktop || { alive portal; fail "the portal did not start"; }
camera_present() {
  gdbus call --session --timeout 5 --dest org.freedesktop.portal.Desktop --object-path /org/freedesktop/portal/desktop \
    --method org.freedesktop.DBus.Properties.Get org.freedesktop.portal.Camera IsCameraPresent | grep -q true
}
until_ok 15 camera_present || { alive portal; fail "the portal does not count the camera node as a camera"; }

# The page, from a file (a secure context, where getUserMedia is offered).
echo '<!DOCTYPE html><title>camera</title>' >page.html
# Bounded as a whole too (Playwright closes the browser on SIGTERM).
status=0
timeout -k 10 120 node "$modules/camera_test.mjs" "file://$work/page.html" model.rgb || status=$?
[ "$status" -ne 124 ] || fail "the browser's part did not end within 120 s"
[ "$status" -eq 0 ] || fail "the browser's part failed (status $status; see above)"
echo "the camera's $(grep -o 'format: .*' camera.log | head -n 1), as the browser chose it"

# The camera ends in order on SIGTERM (under AddressSanitizer: with nothing leaked).
alive camera
kill -TERM "$pid_camera"
status=0
for _ in $(seq 100); do running "$pid_camera" || break; sleep 0.05; done
running "$pid_camera" && fail "the camera did not end within 5 s of SIGTERM"
wait "$pid_camera" || status=$?
started=("${started[@]/#$pid_camera:camera/}")  # ended and waited for: not to be ended again
[ "$status" -eq 0 ] || fail "the camera ended with status $status"
