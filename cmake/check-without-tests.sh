#!/usr/bin/env bash
# Configures the source tree with -DBUILD_TESTING=OFF alone and checks that the
# default build compiles nothing from a tests/ folder or from testsupport/.
set -euo pipefail
src=$1 work=$2
rm -rf "$work"
cmake -S "$src" -B "$work" -G Ninja -DBUILD_TESTING=OFF > "$work.configure.log" 2>&1 || {
  cat "$work.configure.log"
  echo "configuring with -DBUILD_TESTING=OFF failed"
  exit 1
}
test_sources=$(ninja -C "$work" -t commands all | grep -o -- ' -c [^ ]*' | sed 's/^ -c //' |
  grep -E "^$src/(.*/)?tests/|^$src/testsupport/" || true)
rm -rf "$work" "$work.configure.log"
if [ -n "$test_sources" ]; then
  echo "built without tests, yet compiled:"
  echo "$test_sources"
  exit 1
fi
echo "without tests: configures, and builds no test code"
