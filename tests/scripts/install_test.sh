#!/usr/bin/env bash
# `cmake --install` into a temporary DESTDIR: every file where it belongs, a desktop
# entry that desktop-file-validate accepts, manual pages that render without a
# warning, and installed programs that run.
set -euo pipefail
source "$(dirname "$0")/no_port_right.sh"
BUILD="$1"
PRELOAD="${2:-}"  # the sanitized build's runtime, for gst-inspect-1.0 to load its plugin
dest="$(mktemp -d)"
trap 'rm -rf "$dest"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

DESTDIR="$dest" cmake --install "$BUILD" --prefix /opt/fg >/dev/null
root="$dest/opt/fg"
multiarch="$(gcc -print-multiarch)"
for file in bin/framegrab bin/framegrab-ctl "lib/$multiarch/gstreamer-1.0/libgstframegrab.so" \
    share/applications/framegrab.desktop share/icons/hicolor/scalable/apps/framegrab.svg \
    share/icons/hicolor/48x48/apps/framegrab.png share/man/man1/framegrab.1.gz share/man/man1/framegrab-ctl.1.gz \
    share/doc/framegrab/copyright share/doc/framegrab/changelog.gz lib/systemd/system/framegrab-serve.service \
    lib/systemd/user/framegrab-camera.service; do
  [ -f "$root/$file" ] || fail "$file was not installed"
done
[ -x "$root/bin/framegrab-ctl" ] || fail "framegrab-ctl is not executable"
# Nothing is granted on the way.
if command -v getcap >/dev/null; then
  [ -z "$(getcap "$root/bin/framegrab" "$root/bin/framegrab-ctl")" ] || fail "a capability was granted unasked"
fi

# The tool and the element link no Qt library.
for file in "$root/bin/framegrab-ctl" "$root/lib/$multiarch/gstreamer-1.0/libgstframegrab.so"; do
  ! ldd "$file" | grep -qi 'libQt' || fail "$file links Qt"
done

desktop-file-validate "$root/share/applications/framegrab.desktop" || fail "desktop entry not valid"
grep -qx 'Exec=framegrab' "$root/share/applications/framegrab.desktop" || fail "desktop entry does not start framegrab"
for page in framegrab framegrab-ctl; do
  warnings="$(MANWIDTH=80 man --warnings -l "$root/share/man/man1/$page.1.gz" 2>&1 >/dev/null)"
  [ -z "$warnings" ] || fail "$page.1: $warnings"
  text="$(MANWIDTH=80 man -l "$root/share/man/man1/$page.1.gz" 2>/dev/null)"
  for section in NAME SYNOPSIS OPTIONS ENVIRONMENT "EXIT STATUS" FILES EXAMPLES; do
    grep -q "^$section" <<<"$text" || fail "$page.1 has no $section section"
  done
done

"$root/bin/framegrab-ctl" --version | grep -q '^framegrab-ctl [0-9]' || fail "installed framegrab-ctl --version"
FRAMEGRAB_CARD=sim "$root/bin/framegrab-ctl" reg get 0x0B | grep -qx 0x47 || fail "installed framegrab-ctl does not drive the model"
"$root/bin/framegrab" --version | grep -q '^framegrab [0-9]' || fail "installed framegrab --version"
LD_PRELOAD="$PRELOAD" ASAN_OPTIONS="${ASAN_OPTIONS:-}:fast_unwind_on_malloc=0" GST_PLUGIN_PATH="$root/lib/$multiarch/gstreamer-1.0" GST_REGISTRY="$dest/registry.bin" \
  gst-inspect-1.0 framegrabsrc >/dev/null || fail "the installed plugin does not load"
echo "PASS: install"
