#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test; exits non-zero on any failure.
set -euo pipefail
source "$(dirname "$0")/scripts/setup.sh"
TEST_PACKAGES=(libjpeg-turbo-progs imagemagick poppler-utils clang libclang-rt-dev
  cups cups-client cups-bsd printer-driver-cups-pdf xvfb xdotool ffmpeg
  gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-good)
install_packages "${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}"
build

# The bitmap reader under the sanitizers: every seed and every crash input ever found.
cmake -S "$ROOT/fuzz" -B "$ROOT/build-fuzz" -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$ROOT/build-fuzz" >/dev/null
echo "Replaying the bitmap fuzz corpus under AddressSanitizer and UBSan"
shopt -s nullglob
"$ROOT/build-fuzz/bmp_fuzz" -timeout=10 "$ROOT"/fuzz/corpus/* "$ROOT"/fuzz/crashes/* 2>&1 | tail -n 2

# A CUPS server of our own with a PDF printer as the default, for the print tests.
source "$ROOT/tests/cups/cups-server.sh"
trap cups_stop EXIT
cups_start

cd "$ROOT/build"
export QT_QPA_PLATFORM=offscreen
ctest --output-on-failure --timeout 300
