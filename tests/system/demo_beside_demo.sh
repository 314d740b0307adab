#!/usr/bin/env bash
# scripts/run.sh beside a running demo: the second start is refused in words before
# it touches the first demo's folder, and a service that cannot bind its ports ends
# the start with the service's own words instead of a program that cannot log in.
# Usage: demo_beside_demo.sh BIN_DIR SOURCE_DIR
set -euo pipefail

bin=$(cd "$1" && pwd)
src=$(cd "$2" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/demo-beside.XXXXXX")
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
cd "$src"
. scripts/demo-env.sh
first_svc= first_peer=
cleanup() {
  demo_stop
  demo_peer=$first_peer demo_svc=$first_svc demo_stop
  [ -n "${sleeper:-}" ] && kill "$sleeper" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# The first demo, on ports of its own.
demo_setup "$bin" "$work/first" free
demo_start_services || fail "the first demo's service did not start"
first_svc=$demo_svc first_peer=$demo_peer demo_svc= demo_peer=
first_conf=$demo/localservice.conf first_media=$demo_media

# Its ports are seen as taken; a free configuration is not.
taken=$(demo_taken_ports "$first_conf")
[ -n "$taken" ] || fail "the running service's ports were not seen as taken"
grep -q "$(sed -n 's/^signalling_port = //p' "$first_conf")" <<<"$taken" ||
  fail "the signalling port is not among the taken ones: $taken"
demo_setup "$bin" "$work/spare" free
[ -z "$(demo_taken_ports "$demo"/localservice.conf)" ] || fail "free ports seen as taken"

# A second service on the same ports ends the start at once, saying why, and
# starts no answering peer.
demo_setup "$bin" "$work/second" free
cp "$first_conf" "$demo"/localservice.conf
demo_media=$first_media
if demo_start_services 2>"$work/said"; then fail "a service without its ports counted as started"; fi
grep -q "ombrix-localservice could not start" "$work/said" || fail "nothing said: $(cat "$work/said")"
[ -z "${demo_peer:-}" ] || fail "an answering peer was started beside a dead service"
[ ! -s "$demo/peer.log" ] || fail "the peer ran"

# A run.sh still running its demo is found from the demo's folder; a stale pid file is not.
sleep 60 &
sleeper=$!
echo "$sleeper" > "$work/first/run/demo.pid"
[ "$(demo_running "$work/first")" = "$sleeper" ] || fail "a running demo was not found"
kill "$sleeper"
wait "$sleeper" 2>/dev/null || true
sleeper=
[ -z "$(demo_running "$work/first" || true)" ] || fail "an ended demo counted as running"
echo "demo beside demo: ok"
