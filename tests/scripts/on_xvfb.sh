#!/usr/bin/env bash
# Runs a command on a private Xvfb server (Qt's xcb platform), stopping the server after.
set -euo pipefail
source "$(dirname "$0")/no_port_right.sh"
source "$(dirname "$0")/xvfb.sh"
trap xvfb_stop EXIT
xvfb_start
"$@"
