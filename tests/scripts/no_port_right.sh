# Sourced first by every test script: the script runs again without CAP_SYS_RAWIO (in
# none of its sets, bounding set included), so nothing it starts can reach the host's
# ports, as root too. Paths that need the real ports run under the port emulator.
if [ "$(id -u)" -eq 0 ] &&
   (( (0x$(awk '/^CapBnd:/ {print $2}' /proc/self/status) >> 17) & 1 )); then
  exec setpriv --bounding-set -sys_rawio --inh-caps -sys_rawio -- bash "$0" "$@"
fi
