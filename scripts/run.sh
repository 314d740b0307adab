#!/usr/bin/env bash
# Builds the project and runs the program logged in to the local service as the
# demo account alice; bob is online and answers calls by himself, echoing what
# he hears. The demo keeps its settings and database in build/release/demo.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
build=${OMBRIX_BUILD:-build/release}
# Configured once; after that the build itself notices changed build files.
if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOMBRIX_BENCHMARKS=OFF \
    -DBUILD_TESTING=OFF
fi
# Only what the demo runs.
cmake --build "$build" -j "$(nproc)" --target demo
. scripts/demo-env.sh
demo_setup "$build/bin" "$build/demo"
trap demo_stop EXIT
demo_start_services
demo_env
export OMBRIX_DEMO_LOGIN=alice:alice
echo "Ombrix demo: logged in as alice (10001); call bob at 10002. Its files: $demo"
"$demo_bin"/ombrix
