#!/usr/bin/env bash
# Builds everything and runs the whole test suite:
#   1. Debug with AddressSanitizer + UndefinedBehaviorSanitizer, every test;
#   2. ThreadSanitizer, the tests that start threads;
#   3. every test again in the tree of the program users run (the "release" preset
#      scripts/run.sh builds, with tests on and nothing else changed): only optimised
#      code has cold parts and the unwind tables a linker can spoil, the sanitizers
#      change the code they test, and this tree compiles every file on its own;
#   4. clang libFuzzer targets, each for a bounded time.
# The ThreadSanitizer, release and fuzz trees are configured and built at the lowest
# priority while the tests before them run, on the cores the tests leave idle;
# a failure there still fails the run. Each stage prints when it is done.
set -euo pipefail
cd "$(dirname "$0")/.."
start=$(date +%s)
stage() { echo "test.sh: $1 done after $(( $(date +%s) - start )) s"; }

bash scripts/install-deps.sh
stage "install"

jobs=$(nproc)
# Most tests wait (on peers, timers, a display) more than they compute: two at a
# core keep the cores busy once no tree is left to build beside them.
tests=$(( jobs * 2 ))
# The compiler cache serves every clone and tree of the project alike: paths are
# taken relative to the clone, and the build folder is left out of the key.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
export CTEST_OUTPUT_ON_FAILURE=1
export QT_QPA_PLATFORM=offscreen
export ASAN_OPTIONS=detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

# Every tree comes from CMakePresets.json: asan, tsan and fuzz are Debug trees with
# line tables only, compiled in batches; release-suite is scripts/run.sh's tree (the
# "release" preset) with tests on, compiled file by file, so it also proves that
# every file compiles on its own.
fuzz=0
if [ -f fuzz/CMakeLists.txt ]; then fuzz=1; fi

cmake --preset asan
stage "asan configure"
cmake --build --preset asan -j "$jobs"
stage "asan build"

# The later trees, one after the other; each writes its outcome to
# build/<tree>.built (0: built) and its output to build/<tree>.log.
later_tree() {
  local tree=$1
  if { cmake --preset "$tree" && cmake --build --preset "$tree" -j "$jobs"; } \
      > "build/$tree.log" 2>&1; then
    echo 0 > "build/$tree.built"
    stage "$tree build"
  else
    echo 1 > "build/$tree.built"
    return 1
  fi
}
build_later() {
  later_tree tsan || return 1
  later_tree release-suite || return 1
  if [ "$fuzz" = 1 ]; then
    later_tree fuzz || return 1
  fi
}
# Waits until the tree is built; its log and a failure otherwise.
wait_built() {
  while [ ! -s "build/$1.built" ]; do
    if ! kill -0 "$builder" 2>/dev/null && [ ! -s "build/$1.built" ]; then
      echo "test.sh: the builder of the later trees ended early"
      exit 1
    fi
    sleep 2
  done
  if [ "$(cat "build/$1.built")" != 0 ]; then
    tail -n 80 "build/$1.log"
    echo "test.sh: the $1 tree did not build"
    exit 1
  fi
}
rm -f build/tsan.built build/release-suite.built build/fuzz.built
# A process group of its own, so that it ends with this script.
export -f stage later_tree build_later
export start jobs fuzz
setsid nice -n 19 bash -c build_later &
builder=$!
trap 'kill -- -"$builder" 2>/dev/null || true' EXIT

ctest --preset asan -j "$tests"
stage "asan tests"

wait_built tsan
ctest --preset tsan -j "$tests"
stage "tsan tests"

wait_built release-suite
ctest --preset release-suite -j "$tests"
stage "release tests"

if [ "$fuzz" = 1 ]; then
  wait_built fuzz
  # Each target runs for a fixed time on one core; four at once keeps memory bounded.
  ctest --preset fuzz -j "$(( jobs < 4 ? jobs : 4 ))"
  stage "fuzz tests"
fi
wait "$builder"
trap - EXIT
