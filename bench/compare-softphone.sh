#!/usr/bin/env bash
# Another softphone on the same machine, measured as bench/program_bench.py measures ombrix:
# idle CPU per minute and wake-ups per second, then CPU per call-minute of a loopback call
# between two of its instances (file audio in, no sound card), Opus where it has it.
# Uses baresip (Debian package baresip-core) when installed; skipped otherwise.
# Usage: bench/compare-softphone.sh [idle-seconds] [call-seconds]   (default 60 and 30)
set -euo pipefail
idle=${1:-60}
call=${2:-30}
if ! command -v baresip >/dev/null; then
    echo "compare-softphone: baresip is not installed; skipped"
    exit 0
fi
work=$(mktemp -d)
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

free_port() {
    python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

# CPU seconds (user + system) of a process.
cpu() { awk -v t="$(getconf CLK_TCK)" '{ split($0, a, ") "); split(a[2], f, " "); printf "%.3f", (f[12] + f[13]) / t }' "/proc/$1/stat"; }
# Context switches of all its threads.
switches() {
    local n=0 v
    for s in /proc/"$1"/task/*/status; do
        v=$(awk '/ctxt_switches/ { n += $2 } END { print n + 0 }' "$s" 2>/dev/null || echo 0)
        n=$((n + v))
    done
    echo "$n"
}
rss() { awk '/^VmRSS/ { printf "%.1f", $2 / 1024 }' "/proc/$1/status"; }
# Prints "CPU-s per minute, wake-ups per second" of pid over the given seconds.
measure() {
    local pid=$1 seconds=$2 c0 s0 c1 s1
    c0=$(cpu "$pid"); s0=$(switches "$pid")
    sleep "$seconds"
    c1=$(cpu "$pid"); s1=$(switches "$pid")
    python3 -c "print(f'{($c1 - $c0) * 60 / $seconds:.3f} CPU-s per minute, {($s1 - $s0) / $seconds:.2f} wake-ups/s')"
}

# One instance: its own folder, a local SIP port, file audio, auto-answer.
instance() {
    local name=$1 port=$2 dir=$work/$1
    mkdir -p "$dir"
    # Stereo, as the Opus stream is; long enough for the whole call.
    sox -n -r 48000 -c 2 -b 16 "$dir/in.wav" synth $((call + 10)) sine 440 vol 0.3
    cat > "$dir/config" <<EOF
sip_listen 127.0.0.1:$port
audio_player aufile,$dir/out.wav
audio_source aufile,$dir/in.wav
audio_alert aufile,$dir/alert.wav
module_path /usr/lib/baresip/modules
module stdio.so
module opus.so
module g711.so
module aufile.so
module speex_pp.so
module srtp.so
module account.so
module menu.so
module_app contact.so
EOF
    echo "<sip:$name@127.0.0.1:$port>;regint=0;answermode=auto;mediaenc=srtp;audio_codecs=opus/48000/2,PCMU" \
        > "$dir/accounts"
    : > "$dir/contacts"
}

pa=$(free_port); pb=$(free_port)
instance alice "$pa"
instance bob "$pb"
# Not as a daemon (its pid would be gone): in the foreground on a pipe held open.
mkfifo "$work/bob.in"
baresip -f "$work/bob" <"$work/bob.in" >"$work/bob.log" 2>&1 &
pids+=($!); bob=$!
exec 4>"$work/bob.in"
sleep 2
echo "baresip idle:    $(measure "$bob" "$idle"), RSS $(rss "$bob") MB"
mkfifo "$work/alice.in"
baresip -f "$work/alice" -e "/dial sip:bob@127.0.0.1:$pb" <"$work/alice.in" >"$work/alice.log" 2>&1 &
pids+=($!); alice=$!
exec 3>"$work/alice.in"
sleep 3
if ! grep -q "Call established" "$work/alice.log"; then
    echo "baresip in call: the call did not start (see below)"
    tail -5 "$work/alice.log"
fi
echo "baresip in call: $(measure "$alice" "$call"), RSS $(rss "$alice") MB (the calling side)"
exec 3>&- 4>&-
