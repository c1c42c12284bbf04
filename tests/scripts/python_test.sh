#!/usr/bin/env bash
# The card from Python (OpenCV and GStreamer's bindings), with this build's element.
set -euo pipefail
source "$(dirname "$0")/no_port_right.sh"
BUILD="$1"
ROOT="$(cd "$(dirname "$0")/../.." && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
export GST_PLUGIN_PATH="$BUILD/gst" GST_REGISTRY="$work/registry.bin" FRAMEGRAB_CARD=sim
# Debian's own Python, whose packages hold OpenCV and the bindings.
/usr/bin/python3 "$ROOT/tests/python/python_test.py" "$BUILD/framegrab-ctl" "$work"
# The README's own Python examples, as written.
/usr/bin/python3 "$ROOT/tests/python/readme_examples.py" "$ROOT/README.md" "$work"
