#!/usr/bin/env bash
# The Debian package: its dependencies and files, and (as root, where the package is
# not installed already) a real install and purge that leaves the machine as it was.
set -euo pipefail
source "$(dirname "$0")/no_port_right.sh"
BUILD="$1"
work="$(mktemp -d)"
# While the package is in /usr, a marker in the build says so: test.sh purges it after
# the suite should this script be killed (a CTest timeout) before its own clean-up.
marker="$BUILD/test-run/package-installed"
installed_by_us=""
cleanup() {
  if [ -n "$installed_by_us" ]; then
    apt-get purge -y -q framegrab >/dev/null 2>&1 && rm -f "$marker"
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 143' TERM INT HUP
fail() { echo "FAIL: $*" >&2; exit 1; }

(cd "$work" && cpack --config "$BUILD/CPackConfig.cmake" -B "$work" >/dev/null)
deb="$(ls "$work"/framegrab_*_amd64.deb)"
[ -f "$deb" ] || fail "no framegrab_<version>_amd64.deb"
info="$(dpkg-deb --info "$deb")"
depends="$(sed -n 's/^ Depends: //p' <<<"$info")"
for dependency in libqt6widgets6 libqt6printsupport6 libjpeg62-turbo libpng16-16 libgstreamer1.0-0 libmicrohttpd12 libgnutls30 fonts-liberation2 gstreamer1.0-plugins-bad gstreamer1.0-nice libmosquitto1 libcurl4; do
  grep -q "$dependency" <<<"$depends" || fail "Depends lacks $dependency: $depends"
done
contents="$(dpkg-deb --contents "$deb" | awk '{print $6}')"
multiarch="$(gcc -print-multiarch)"
for file in ./usr/bin/framegrab ./usr/bin/framegrab-ctl "./usr/lib/$multiarch/gstreamer-1.0/libgstframegrab.so" \
    ./usr/share/applications/framegrab.desktop ./usr/share/icons/hicolor/scalable/apps/framegrab.svg \
    ./usr/share/man/man1/framegrab.1.gz ./usr/share/man/man1/framegrab-ctl.1.gz \
    ./usr/lib/systemd/system/framegrab-serve.service ./usr/lib/systemd/user/framegrab-camera.service \
    ./usr/share/doc/framegrab/copyright \
    ./usr/share/doc/framegrab/changelog.gz; do
  grep -qx "$file" <<<"$contents" || fail "the package lacks $file"
done
dpkg-deb --ctrl-tarfile "$deb" | tar -t | grep -q postinst && fail "the package has a postinst"

# Debian's own checks: no error, no warning.
if command -v lintian >/dev/null; then
  findings="$(lintian --tag-display-limit 0 "$deb" 2>&1 | grep -E '^(E|W): ' || true)"
  [ -z "$findings" ] || fail "lintian: $findings"
fi

# Every dependency resolves on this Debian.
apt-get install -s "$deb" >/dev/null 2>&1 || fail "apt-get cannot install the package"

# One package test on the machine at a time: two runs side by side share /usr.
exec 9>/run/lock/framegrab-package-test.lock
flock 9
if [ "$(id -u)" -eq 0 ] && ! dpkg -s framegrab >/dev/null 2>&1; then
  mkdir -p "$(dirname "$marker")" && : > "$marker"
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "$deb" >/dev/null 2>&1 ||
    fail "apt-get install failed"
  installed_by_us=1
  /usr/bin/framegrab-ctl --version >/dev/null || fail "installed framegrab-ctl"
  GST_REGISTRY="$work/registry.bin" gst-inspect-1.0 framegrabsrc >/dev/null || fail "GStreamer does not find the installed element"
  # The service as systemd reads it (not enabled, not started).
  if command -v systemd-analyze >/dev/null; then
    verdict="$(systemd-analyze verify /usr/lib/systemd/system/framegrab-serve.service 2>&1)" ||
      fail "systemd-analyze verify: $verdict"
    [ -z "$verdict" ] || fail "systemd-analyze verify: $verdict"
    systemctl is-enabled framegrab-serve.service >/dev/null 2>&1 && fail "the service was enabled on install"
    # Its exposure as systemd rates it: at most 2.0 (0 is the least exposed, 10 the most).
    exposure="$(systemd-analyze security --offline=yes --no-pager /usr/lib/systemd/system/framegrab-serve.service 2>&1 |
      sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p')"
    [ -n "$exposure" ] || fail "systemd-analyze security gave no exposure level"
    awk -v e="$exposure" 'BEGIN { exit !(e <= 2.0) }' || fail "the service's exposure is $exposure, more than 2.0"
    echo "the service's exposure: $exposure"
  fi
  apt-get purge -y -q framegrab >/dev/null 2>&1 || fail "purge failed"
  installed_by_us=""
  rm -f "$marker"
  [ ! -e /usr/bin/framegrab ] || fail "the purge left /usr/bin/framegrab"
fi
echo "PASS: package"
