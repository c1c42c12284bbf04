#!/usr/bin/env bash
# The service's system call filter and W^X against what serve really does: serve runs
# on the card model under strace while clients stream, ask for the state, snapshots
# and registers and drive the controls, then stops; every system call it made must be
# in the unit's allow list and in none of its denied groups, and no mapping may be
# writable and executable at once. (These machines have no systemd to start the unit
# itself; systemd-analyze expands the groups as systemd does.)
#   unit_syscalls_test.sh BUILD_DIR UNIT_FILE
set -euo pipefail
build="$1" unit="$2"
source "$(dirname "$0")/free_port.sh"
work="$(mktemp -d)"
pid=""
cleanup() {
  [ -n "$pid" ] && kill -9 "$pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# The unit's lists: "SystemCallFilter=A B" allows, "SystemCallFilter=~C D" denies.
allow="$(sed -n 's/^SystemCallFilter=\([^~].*\)$/\1/p' "$unit")"
deny="$(sed -n 's/^SystemCallFilter=~\(.*\)$/\1/p' "$unit")"
[ -n "$allow" ] || fail "the unit has no allow list"
grep -qx 'MemoryDenyWriteExecute=yes' "$unit" || fail "the unit does not ask for W^X"

# Every system call of the named groups and calls, nested groups expanded.
systemd-analyze syscall-filter --no-pager > "$work/groups"
expand() {
  awk -v want="$*" '
    BEGIN { n = split(want, w, " "); for (i = 1; i <= n; i++) todo[w[i]] = 1 }
    /^@/ { group = $1; next }
    /^ +[^#]/ { sub(/^ +/, ""); members[group] = members[group] " " $0 }
    END {
      changed = 1
      while (changed) {
        changed = 0
        for (t in todo) if (t ~ /^@/ && !(t in done)) {
          done[t] = 1; changed = 1
          m = split(members[t], list, " ")
          for (i = 1; i <= m; i++) todo[list[i]] = 1
        }
      }
      for (t in todo) if (t !~ /^@/) print t
    }' "$work/groups" | sort -u
}
expand $allow > "$work/allowed"
expand $deny > "$work/denied"
[ "$(wc -l < "$work/allowed")" -gt 100 ] || fail "the allow list expanded to too little"

port="$(free_port)"
[ -n "$port" ] || fail "no free port"
base="http://127.0.0.1:$port"
FRAMEGRAB_CARD=sim strace -f -qq -o "$work/trace" "$build/framegrab-ctl" serve --listen "127.0.0.1:$port" \
  2> "$work/log" &
pid=$!
for _ in $(seq 100); do grep -q "serving the card" "$work/log" 2>/dev/null && break; sleep 0.1; done
grep -q "serving the card" "$work/log" || fail "serve did not start: $(cat "$work/log")"
timeout 3 curl -s -o /dev/null "$base/stream" || true
curl -sf -o /dev/null "$base/state"
curl -sf -o /dev/null "$base/snapshot.jpg"
curl -sf -o /dev/null "$base/snapshot.png"
curl -sf -o /dev/null "$base/register?sub=2"
curl -sf -o /dev/null -H 'Content-Type: application/json' -d '{"brightness": 99, "input": "svideo"}' "$base/control"
curl -sf -o /dev/null -H 'Content-Type: application/json' -d '{"sub": 17, "value": 1}' "$base/register"
curl -s -o /dev/null -H 'Host: elsewhere.example' "$base/state"
# The server itself (strace's child) is stopped; strace ends with its status.
server="$(pgrep -P "$pid" -f framegrab-ctl || true)"
[ -n "$server" ] || fail "no server process under strace"
kill -TERM "$server"
status=0
wait "$pid" || status=$?
pid=""
[ "$status" -eq 0 ] || fail "serve ended with status $status: $(cat "$work/log")"

# The calls made, by name (strace's own lines of signals and exits aside).
sed -n 's/^[0-9]\+ \+\([a-z_0-9]\+\)(.*/\1/p' "$work/trace" | sort -u > "$work/used"
[ "$(wc -l < "$work/used")" -gt 20 ] || fail "strace saw too little: $(head -5 "$work/trace")"
outside="$(comm -23 "$work/used" "$work/allowed")"
[ -z "$outside" ] || fail "system calls outside the unit's allow list: $outside"
denied="$(comm -12 "$work/used" "$work/denied")"
[ -z "$denied" ] || fail "system calls the unit denies: $denied"
wx="$(grep -E '(mmap|mprotect)\(.*PROT_WRITE\|PROT_EXEC|(mmap|mprotect)\(.*PROT_EXEC\|PROT_WRITE' "$work/trace" || true)"
[ -z "$wx" ] || fail "a mapping writable and executable at once: $wx"
echo "PASS: $(wc -l < "$work/used") system calls, all allowed by the unit; no writable code"
