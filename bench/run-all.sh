#!/usr/bin/env bash
# Runs the voice and login benchmarks of one build tree and prints one table.
# Usage: bench/run-all.sh [build-dir]   (default build/release, a RelWithDebInfo tree with
# the benchmarks built: cmake --build build/release --target benchmarks)
# OMBRIX_BENCH_CALL_SECONDS sets the length of the real-time engine calls (default 20) and
# of the program's measured call; OMBRIX_BENCH_IDLE_SECONDS the program's idle window (60).
# The program rows need ombrix-demo, ombrix-localservice and ombrix-demo-peer built in the tree.
set -euo pipefail
build=${1:-build/release}
bin=$build/bin
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

run() {
    local name=$1
    shift
    echo "running $name ..." >&2
    "$bin/$name" --benchmark_out="$out/$name.json" --benchmark_out_format=json "$@" \
        >/dev/null 2>"$out/$name.err" || echo "$name failed (see its output)" >&2
}

run login_bench
run voice_codec_bench
run voice_pacing_bench
OMBRIX_BENCH_CALL_SECONDS=${OMBRIX_BENCH_CALL_SECONDS:-20} run voice_cpu_bench
run callmedia_cpu_bench
run voice_clean_tone_bench
run voice_call_bench --benchmark_filter=BM_OneWayLatency
run callmedia_latency_bench
run callclient_memory_bench

# The program a person runs, measured from outside: idle, in a call, first login, memory.
if [ -x "$bin/ombrix-demo" ] && [ -x "$bin/ombrix-localservice" ] && [ -x "$bin/ombrix-demo-peer" ]; then
    echo "running the program (idle, then in a call) ..." >&2
    OMBRIX_BENCH_CALL_SECONDS=${OMBRIX_BENCH_CALL_SECONDS:-20} \
        python3 "$(dirname "$0")/program_bench.py" "$bin" "$out/program_bench.json" \
        2>"$out/program_bench.err" || echo "program_bench failed (see its output)" >&2
else
    echo "program rows skipped: build ombrix-demo, ombrix-localservice and ombrix-demo-peer" >&2
fi

python3 "$(dirname "$0")/table.py" "$out"
[ -f "$out/program_bench.err" ] && { echo; cat "$out/program_bench.err"; }
if [ -x "$bin/echo_bench" ]; then
    echo
    "$bin/echo_bench" 3
fi
