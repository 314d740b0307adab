#!/usr/bin/env bash
# Builds everything and runs the whole test suite:
#   1. Debug with AddressSanitizer + UndefinedBehaviorSanitizer, every test;
#   2. ThreadSanitizer, the tests that start threads;
#   3. clang libFuzzer targets, each for a bounded time.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

jobs=$(nproc)
export CTEST_OUTPUT_ON_FAILURE=1
export QT_QPA_PLATFORM=offscreen
export ASAN_OPTIONS=detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DOMBRIX_SANITIZE=address,undefined -DOMBRIX_WERROR=ON -DBUILD_TESTING=ON
cmake --build build/asan -j "$jobs"
ctest --test-dir build/asan -j "$jobs" --timeout 300

cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DOMBRIX_SANITIZE=thread -DOMBRIX_WERROR=ON -DOMBRIX_BENCHMARKS=OFF -DBUILD_TESTING=ON
cmake --build build/tsan -j "$jobs" --target threaded_tests
ctest --test-dir build/tsan -j "$jobs" -L threads --timeout 300

if [ -f fuzz/CMakeLists.txt ]; then
  CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DOMBRIX_FUZZERS=ON -DOMBRIX_BENCHMARKS=OFF -DOMBRIX_WERROR=ON -DBUILD_TESTING=ON
  cmake --build build/fuzz -j "$jobs" --target fuzzers
  # Each target runs for a fixed time on one core; four at once keeps memory bounded.
  ctest --test-dir build/fuzz -L fuzz -j "$(( jobs < 4 ? jobs : 4 ))" --timeout 300
fi
