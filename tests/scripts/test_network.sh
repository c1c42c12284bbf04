# Sourced by the test scripts whose browser plays WebRTC, once their npm modules are in:
# the script runs again from its start on a network of its own (a new network
# namespace), where a browser's mDNS announcements and gathering on every interface
# never reach the machine's network. Loopback with
# multicast on, and a veth pair inside the namespace to give Chromium an address
# besides loopback to gather on (it gathers nothing on loopback alone). Needs root.
if [ -z "${FRAMEGRAB_TEST_NETWORK:-}" ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "FAIL: this test makes a network namespace of its own: run it as root" >&2
    exit 1
  fi
  export FRAMEGRAB_TEST_NETWORK=1
  [ -z "${work:-}" ] || rm -rf "$work"  # the run inside makes its own
  exec unshare --net bash -c '
    set -e
    ip link set lo up multicast on
    ip link add d0 type veth peer name d1
    ip addr add 10.99.0.1/24 dev d0
    ip link set d0 up multicast on
    ip link set d1 up
    ip route add 224.0.0.0/4 dev d0
    exec bash "$0" "$@"' "$0" "$@"
fi
