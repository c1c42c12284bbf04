# Sourced by the test scripts that listen: free_port prints a TCP port nobody listens
# on (from ss; nothing is sent anywhere), or nothing.
free_port() {
  local candidate
  for candidate in $(shuf -i 20000-40000 -n 20); do
    [ -z "$(ss -ltnH "sport = :$candidate")" ] && { echo "$candidate"; return; }
  done
}
