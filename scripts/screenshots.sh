#!/usr/bin/env bash
# Starts the program under Xvfb against the local service and writes a PNG of
# each window and dialog (logged out, logged in, in a call, menus, options,
# wizards, about, history, balance) into <build>/screenshots.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${OMBRIX_BUILD:-build/release}
if [ ! -f "$build/build.ninja" ]; then
  bash scripts/install-deps.sh
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOMBRIX_BENCHMARKS=OFF \
    -DBUILD_TESTING=OFF
fi
# The demo and the address-book tour: the tree may have been built for the demo alone.
cmake --build "$build" -j "$(nproc)" --target demo ombrix-book-screenshots
. scripts/demo-env.sh
shots=$(cd "$build" && pwd)/screenshots
rm -rf "$build/screenshot-demo" "$shots"
demo_setup "$build/bin" "$build/screenshot-demo" free
trap demo_stop EXIT
demo_start_services
demo_env
export OMBRIX_SCREENSHOTS=$shots OMBRIX_SCREENSHOT_LOGIN=alice:alice OMBRIX_SCREENSHOT_CALL=10002
export OMBRIX_SOUND=null
status=0
xvfb-run -a -s "-screen 0 1280x1024x24" "$demo_bin"/ombrix || status=$?
# The address book, its editors, import/export, user search and the language editor.
xvfb-run -a -s "-screen 0 1280x1024x24" "$build"/bin/ombrix-book-screenshots "$shots" || status=$?
echo "screenshots in $shots:"
ls "$shots"
exit "$status"
