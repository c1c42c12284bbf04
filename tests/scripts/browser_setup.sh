# Sourced by the browser tests (after they define fail).
#   npm_modules BUILD ROOT FOLDER PACKAGE SCRIPT
#                                       the packages pinned in tests/FOLDER (package.json
#                                       and its lock file) from npm, installed once into
#                                       the build's own folder (under a lock: two tests
#                                       may start at once) unless PACKAGE is there, with
#                                       tests/FOLDER/SCRIPT copied beside them; sets $modules
#   browser_modules BUILD ROOT SCRIPT   playwright-core so, from tests/browser
#   model_rgb                           the model's frame on input 1 in the current
#                                       folder: model.png, and its RGB bytes model.rgb
npm_modules() {
  local build="$1" root="$2" folder="$3" package="$4" script="$5"
  modules="$build/test-run/$folder"
  mkdir -p "$modules"
  (
    flock 9
    if [ ! -d "$modules/node_modules/$package" ]; then
      cp "$root/tests/$folder/package.json" "$root/tests/$folder/package-lock.json" "$modules/"
      (cd "$modules" && npm ci --no-audit --no-fund >/dev/null 2>&1) || exit 1
    fi
  ) 9>"$modules.lock" || fail "npm could not install $package"
  cp "$root/tests/$folder/$script" "$modules/"
}
browser_modules() { npm_modules "$1" "$2" browser playwright-core "$3"; }
model_rgb() {
  FRAMEGRAB_CARD=sim "$BUILD/framegrab-ctl" snap -o model.png
  /usr/bin/convert model.png -depth 8 rgb:model.rgb
}
#   served_port LOG                     waits (10 s at most) for the server started into
#                                       LOG to say its port; sets $port, or fails
#   stop_server                         SIGTERM to $server; fails unless it ends with
#                                       status 0 (its log in server.log)
served_port() {
  port=""
  for _ in $(seq 100); do
    port="$(sed -n 's|.*on http://127.0.0.1:\([0-9]*\)/.*|\1|p' "$1" 2>/dev/null || true)"
    [ -n "$port" ] && return 0
    sleep 0.1
  done
  fail "the server did not start: $(cat "$1" 2>/dev/null)"
}
stop_server() {
  kill -TERM "$server"
  local status=0
  wait "$server" || status=$?
  server=""
  [ "$status" -eq 0 ] || fail "the server ended with status $status: $(tail -n 20 server.log)"
}
