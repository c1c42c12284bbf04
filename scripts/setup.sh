#!/usr/bin/env bash
# Shared set-up for run.sh and test.sh: installs the missing Debian packages, then
# configures and builds in build/. Sourced, with PACKAGES naming what the caller needs.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

BUILD_PACKAGES=(cmake g++ make pkg-config qt6-base-dev qt6-base-dev-tools libgl-dev
  libgtest-dev libgmock-dev libbenchmark-dev libjpeg62-turbo-dev libpng-dev fonts-dejavu-core fonts-liberation2
  libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev libmicrohttpd-dev nlohmann-json3-dev libfreetype-dev
  libpipewire-0.3-dev libyuv-dev libgstrtspserver-1.0-dev gstreamer1.0-plugins-ugly
  libgstreamer-plugins-bad1.0-dev gstreamer1.0-plugins-bad gstreamer1.0-nice libgnutls28-dev)
BUILD_PACKAGES+=(prometheus-cpp-dev)  # serve's /metrics: the registry and the text format
# ONVIF: libxml2 reads the SOAP requests.
BUILD_PACKAGES+=(libxml2-dev)
# serve --on-event: libcurl posts to the web hook (http and https).
BUILD_PACKAGES+=(libcurl4-openssl-dev)
# MQTT: Debian's libmosquitto.
BUILD_PACKAGES+=(libmosquitto-dev)

install_packages() {
  local missing=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "These Debian packages are missing. Install them as root, then run this again:" >&2
    echo "  apt-get update && apt-get install -y --no-install-recommends ${missing[*]}" >&2
    exit 1
  fi
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
}

build() {
  if [ ! -f "$ROOT/build/CMakeCache.txt" ]; then
    cmake -S "$ROOT" -B "$ROOT/build" -DCMAKE_BUILD_TYPE=Release
  fi
  cmake --build "$ROOT/build" -j"$(nproc)"
}
