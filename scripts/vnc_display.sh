#!/usr/bin/env bash
# Runs a program on a private X server that is served over VNC on loopback only:
#   scripts/vnc_display.sh PROGRAM [ARGS...]
# The VNC server (TigerVNC's Xvnc) listens on 127.0.0.1:${FRAMEGRAB_VNC_PORT:-5900}
# and nowhere else; X clients reach it only through its local socket. With a VNC
# password file (~/.vnc/passwd, made by vncpasswd) a viewer must give that password.
# From another machine, tunnel the port: ssh -L 5900:localhost:5900 HOST.
set -euo pipefail
port="${FRAMEGRAB_VNC_PORT:-5900}"
security=(-SecurityTypes None)
if [ -r "$HOME/.vnc/passwd" ]; then
  security=(-SecurityTypes VncAuth -PasswordFile "$HOME/.vnc/passwd")
fi
displayfile="$(mktemp)"
xvnc=""
program=""
finish() {
  [ -n "$program" ] && kill "$program" 2>/dev/null && wait "$program" 2>/dev/null
  [ -n "$xvnc" ] && kill "$xvnc" 2>/dev/null && wait "$xvnc" 2>/dev/null
  rm -f "$displayfile"
}
trap finish EXIT
stop_requested=""
trap 'stop_requested=1; [ -n "$program" ] && kill -TERM "$program" 2>/dev/null' INT TERM HUP
source "$(dirname "$0")/x_display.sh"
x_display_reserve
Xvnc ":$X_DISPLAY" -displayfd 3 -geometry 1024x768 -depth 24 -nolisten tcp -localhost -interface 127.0.0.1 \
  -UseIPv6=0 -rfbport "$port" "${security[@]}" 3>"$displayfile" 2>/dev/null {X_START_LOCK}>&- &
xvnc=$!
for _ in $(seq 200); do
  [ -s "$displayfile" ] && break
  kill -0 "$xvnc" 2>/dev/null || { echo "The VNC server did not start (is port $port taken?)" >&2; exit 1; }
  sleep 0.05
done
x_display_release
[ -s "$displayfile" ] || { echo "The VNC server did not start" >&2; exit 1; }
export DISPLAY=":$(cat "$displayfile")" QT_QPA_PLATFORM=xcb
if [ "${security[1]}" = None ]; then
  echo "The window is served over VNC on 127.0.0.1:$port only, without a password (make one with vncpasswd)."
else
  echo "The window is served over VNC on 127.0.0.1:$port only, with the password of ~/.vnc/passwd."
fi
[ -n "$stop_requested" ] && exit 0
"$@" &
program=$!
status=0
# A signal ends a wait early (the trap has passed it on): wait again for the end.
while kill -0 "$program" 2>/dev/null; do
  status=0
  wait "$program" || status=$?
done
program=""
exit "$status"
