#!/usr/bin/env bash
# Builds everything and runs the whole test suite:
#   1. Debug with AddressSanitizer + UndefinedBehaviorSanitizer, every test;
#   2. ThreadSanitizer, the tests that start threads;
#   3. every test again, compiled with the optimisation flags and linked with the
#      linker of the program users run (scripts/run.sh's RelWithDebInfo build): only
#      optimised code has cold parts and the unwind tables a linker can spoil, and
#      the sanitizers change the code they test;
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
export CTEST_OUTPUT_ON_FAILURE=1
export QT_QPA_PLATFORM=offscreen
export ASAN_OPTIONS=detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

# Line tables are all a sanitizer report needs (function, file, line); full debug
# information makes every object and link several times larger. Nothing that no
# stage runs is built: the benchmarks print figures and no test runs them.
common=(-G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_FLAGS_DEBUG=-g1 -DCMAKE_CXX_FLAGS_DEBUG=-g1
  -DOMBRIX_WERROR=ON -DOMBRIX_BENCHMARKS=OFF -DBUILD_TESTING=ON -DOMBRIX_UNITY=ON)
fuzz=0
if [ -f fuzz/CMakeLists.txt ]; then fuzz=1; fi

cmake -S . -B build/asan "${common[@]}" -DOMBRIX_SANITIZE=address,undefined
stage "asan configure"
cmake --build build/asan -j "$jobs"
stage "asan build"

# The later trees, one after the other; each writes its outcome to
# build/<tree>.built (0: built) and its output to build/<tree>.log.
later_tree() {
  local tree=$1 target=$2
  shift 2
  if { cmake -S . -B "build/$tree" "${common[@]}" "$@" &&
       cmake --build "build/$tree" -j "$jobs" --target "$target"; } > "build/$tree.log" 2>&1; then
    echo 0 > "build/$tree.built"
    stage "$tree build"
  else
    echo 1 > "build/$tree.built"
    return 1
  fi
}
build_later() {
  later_tree tsan threaded_tests -DOMBRIX_SANITIZE=thread || return 1
  # -O2 -DNDEBUG as in scripts/run.sh's tree (build/release, the demo's, without
  # tests). No debug information: GCC makes the same code with and without it, and
  # writing it costs a quarter of each compile here.
  later_tree release-suite all -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -DNDEBUG" \
    "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -DNDEBUG" || return 1
  if [ "$fuzz" = 1 ]; then
    (export CC=clang CXX=clang++; later_tree fuzz fuzzers -DOMBRIX_FUZZERS=ON) || return 1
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
common_env=$(printf '%q ' "${common[@]}")
setsid nice -n 19 bash -c "common=($common_env); build_later" &
builder=$!
trap 'kill -- -"$builder" 2>/dev/null || true' EXIT

ctest --test-dir build/asan -j "$jobs" --timeout 300
stage "asan tests"

wait_built tsan
ctest --test-dir build/tsan -j "$jobs" -L threads --timeout 300
stage "tsan tests"

wait_built release-suite
ctest --test-dir build/release-suite -j "$jobs" --timeout 300
stage "release tests"

if [ "$fuzz" = 1 ]; then
  wait_built fuzz
  # Each target runs for a fixed time on one core; four at once keeps memory bounded.
  ctest --test-dir build/fuzz -L fuzz -j "$(( jobs < 4 ? jobs : 4 ))" --timeout 300
  stage "fuzz tests"
fi
wait "$builder"
trap - EXIT
