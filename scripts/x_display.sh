# Sourced by the scripts that start a private X server (scripts/vnc_display.sh, the
# tests' xvfb.sh). X servers choosing a display at the same moment can take each
# other's socket (a new one removes the socket file it finds before it learns the
# display is taken), so a start happens one at a time on this machine, on a display
# whose lock and socket are both free, until the server takes connections:
#   x_display_reserve              sets X_DISPLAY, holds the start lock (fd X_START_LOCK)
#   Xserver ":$X_DISPLAY" -displayfd 3 ... {X_START_LOCK}>&- &
#   (wait for the display number on fd 3: the socket file comes before it listens)
#   x_display_release
x_display_reserve() {
  exec {X_START_LOCK}>/run/lock/framegrab-x-start.lock
  flock "$X_START_LOCK"
  for X_DISPLAY in $(seq 20 99); do
    [ -e "/tmp/.X$X_DISPLAY-lock" ] || [ -e "/tmp/.X11-unix/X$X_DISPLAY" ] || break
  done
}
x_display_release() {
  exec {X_START_LOCK}>&-
}
