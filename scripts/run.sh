#!/usr/bin/env bash
# Builds the project and runs what it has: the local service with its demo
# accounts and, once built, the program logged in to it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOMBRIX_BENCHMARKS=OFF
cmake --build build/release -j "$(nproc)"
bin=build/release/bin
if [ -x "$bin/ombrix-localservice" ]; then
  "$bin/ombrix-localservice" --config localservice/demo-accounts.conf &
  svc=$!
  trap 'kill $svc 2>/dev/null || true; wait $svc 2>/dev/null || true' EXIT
fi
# The call client finds the local service's locator here.
export MORVANDEL_LOCATOR1=127.0.0.1:18080
if [ -x "$bin/ombrix" ]; then
  "$bin/ombrix"
elif [ -n "${svc:-}" ]; then
  echo "ombrix-localservice is running (Ctrl-C to stop)"
  wait "$svc"
else
  echo "built: $(ls "$bin" | tr '\n' ' ')"
fi
