#!/usr/bin/env bash
# Installs what is missing, builds, and starts framegrab on the card model.
set -euo pipefail
source "$(dirname "$0")/scripts/setup.sh"
install_packages "${BUILD_PACKAGES[@]}"
build

export FRAMEGRAB_CARD="${FRAMEGRAB_CARD:-sim}"
cd "$ROOT"
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
  # No display: a private X server served over VNC on loopback only.
  install_packages tigervnc-standalone-server
  exec "$ROOT/scripts/vnc_display.sh" "$ROOT/build/framegrab"
fi
exec "$ROOT/build/framegrab"
