#!/usr/bin/env bash
# Builds the project and runs the program logged in to the local service as the
# demo account alice; bob is online and answers calls by himself, echoing what
# he hears. The demo keeps its settings and database in build/release/demo, and
# the service keeps what its users made (friends, groups) there too.
#   scripts/run.sh [nuvcall://NUMBER]   a call link dials NUMBER once alice is
#                                       logged in; given while a demo runs, that
#                                       demo's program dials it.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${OMBRIX_BUILD:-build/release}
link=${1:-}
. scripts/demo-env.sh
# A second demo beside a running one would find the service's ports taken and share
# its folder: say so instead.
if pid=$(demo_running "$build/demo"); then
  if [ -n "$link" ]; then
    # The program started again with the link hands it to the running one.
    demo=$(cd "$build/demo" && pwd)
    demo_locator=127.0.0.1:$(sed -n 's/^locator_port = //p' "$demo"/localservice.conf)
    demo_env
    exec "$demo"/bin/ombrix "$link"
  fi
  echo "An Ombrix demo is already running (scripts/run.sh, pid $pid): use its window," \
    "or quit it first." >&2
  exit 1
fi
taken=$(demo_taken_ports localservice/demo-accounts.conf | tr '\n' ' ')
if [ -n "$taken" ]; then
  echo "The demo's service ports are in use (${taken% }): another demo or program holds" \
    "them. End it first." >&2
  exit 1
fi
bash scripts/install-deps.sh
# The compiler cache serves every clone and tree of the project alike: paths are
# taken relative to the clone, and the build folder is left out of the key.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
# Configured once, from the "release" preset (CI tests the same configuration); after
# that the build itself notices changed build files.
if [ ! -f "$build/build.ninja" ]; then
  cmake --preset release -B "$build"
fi
# Only what the demo runs.
cmake --build "$build" -j "$(nproc)" --target demo
demo_setup "$build/bin" "$build/demo"
echo $$ > "$demo"/run/demo.pid
trap 'demo_stop; rm -f "$demo"/run/demo.pid' EXIT
demo_start_services
demo_env
export OMBRIX_DEMO_LOGIN=alice:alice
echo "Ombrix demo: logged in as alice (10001); call bob at 10002. Its files: $demo"
"$demo_bin"/ombrix ${link:+"$link"}
