# Sourced by the browser tests (after they define fail).
#   browser_modules BUILD ROOT SCRIPT   playwright-core from npm, installed once into the
#                                       build's own folder (under a lock: two browser
#                                       tests may start at once), with tests/browser/SCRIPT
#                                       copied beside it; sets $modules
#   model_rgb                           the model's frame on input 1 in the current
#                                       folder: model.png, and its RGB bytes model.rgb
browser_modules() {
  local build="$1" root="$2" script="$3"
  modules="$build/test-run/browser"
  mkdir -p "$modules"
  (
    flock 9
    if [ ! -d "$modules/node_modules/playwright-core" ]; then
      cp "$root/tests/browser/package.json" "$root/tests/browser/package-lock.json" "$modules/"
      (cd "$modules" && npm ci --no-audit --no-fund >/dev/null 2>&1) || exit 1
    fi
  ) 9>"$modules.lock" || fail "npm could not install playwright-core"
  cp "$root/tests/browser/$script" "$modules/"
}
model_rgb() {
  FRAMEGRAB_CARD=sim "$BUILD/framegrab-ctl" snap -o model.png
  /usr/bin/convert model.png -depth 8 rgb:model.rgb
}
