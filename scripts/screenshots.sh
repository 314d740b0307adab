#!/usr/bin/env bash
# Starts the program under Xvfb against the local service and writes a PNG of
# each window and dialog (logged out, logged in, in a call, menus, options,
# wizards, about, history, balance, address book) into <build>/screenshots,
# then the same under a dark palette into screenshots/dark and at device pixel
# ratio 2 into screenshots/2x.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${OMBRIX_BUILD:-build/release}
if [ ! -f "$build/build.ninja" ]; then
  bash scripts/install-deps.sh
  cmake --preset release -B "$build"
fi
# The demo and the address-book tour: the tree may have been built for the demo alone.
cmake --build "$build" -j "$(nproc)" --target demo ombrix-book-screenshots
. scripts/demo-env.sh
shots=$(cd "$build" && pwd)/screenshots
book=$(cd "$build" && pwd)/bin/ombrix-book-screenshots
rm -rf "$build/screenshot-demo" "$shots"
demo_setup "$build/bin" "$build/screenshot-demo" free
trap demo_stop EXIT
demo_start_services
demo_env
export OMBRIX_SCREENSHOT_LOGIN=alice:alice OMBRIX_SCREENSHOT_CALL=10002
# The demo's web site (the banner page among them) is served by the service,
# which is ready before the program starts.
export OMBRIX_SCREENSHOT_BANNER=1
export OMBRIX_SOUND=null
status=0

# One pass: NAME FOLDER SCREEN [VAR=VALUE ...] (the variables for this pass only).
pass() {
  local name=$1 folder=$2 screen=$3
  shift 3
  mkdir -p "$folder"
  demo_fresh_user
  echo "screenshots: $name"
  env "$@" OMBRIX_SCREENSHOTS="$folder" \
    xvfb-run -a -s "-screen 0 ${screen}x24" "$demo_bin"/ombrix || status=$?
  # The address book, its editors, import/export, user search and the language editor.
  env "$@" xvfb-run -a -s "-screen 0 ${screen}x24" "$book" "$folder" || status=$?
}

pass light "$shots" 1280x1024 OMBRIX_SCREENSHOT_THEME=light
pass dark "$shots/dark" 1280x1024 OMBRIX_SCREENSHOT_THEME=dark
pass "pixel ratio 2" "$shots/2x" 2560x2048 QT_SCALE_FACTOR=2
echo "screenshots in $shots (dark/ and 2x/ beside):"
ls "$shots"
exit "$status"
