#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test; exits non-zero on any failure.
set -euo pipefail
source "$(dirname "$0")/scripts/setup.sh"
TEST_PACKAGES=(libjpeg-turbo-progs imagemagick poppler-utils)
install_packages "${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}"
build

cd "$ROOT/build"
export QT_QPA_PLATFORM=offscreen
ctest --output-on-failure --timeout 300
