#!/usr/bin/env bash
# Installs what is missing, builds, and starts framegrab on the card model.
set -euo pipefail
source "$(dirname "$0")/scripts/setup.sh"
install_packages "${BUILD_PACKAGES[@]}"
build

export FRAMEGRAB_CARD="${FRAMEGRAB_CARD:-sim}"
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
  echo "No display found: the window is served over VNC on localhost:5900 (connect a VNC viewer there)."
  export QT_QPA_PLATFORM="vnc:size=1024x768"
fi
cd "$ROOT"
exec "$ROOT/build/framegrab"
