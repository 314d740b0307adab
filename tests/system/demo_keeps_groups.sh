#!/usr/bin/env bash
# The demo as scripts/run.sh starts it, under Xvfb with real mouse and keyboard
# input: alice makes a friend group, quits (Ctrl+Q), and the demo is started
# again the way run.sh does it. The group is in the service's database file as
# soon as the service answered, it shows after the restart, and it still shows
# after the service was killed with SIGKILL and the program forgot everything of
# its own (a fresh user folder): the service alone kept it.
# Usage: demo_keeps_groups.sh BIN_DIR SOURCE_DIR
set -euo pipefail

bin=$(cd "$1" && pwd)
src=$(cd "$2" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/demo-keeps.XXXXXX")
xvfb=
program=
fail() {
  echo "FAIL: $*" >&2
  [ -f "$work/program.out" ] && tail -30 "$work/program.out" >&2
  [ -f "${demo:-}/localservice.log" ] && tail -20 "$demo/localservice.log" >&2
  exit 1
}
note() { echo "-- $*"; }

cd "$src"
. scripts/demo-env.sh
. tests/system/x_display.sh
trap end_demo_test EXIT

start_display "$work" || fail "Xvfb did not start"
export QT_QPA_PLATFORM=xcb OMBRIX_SOUND=null
export ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}strict_string_checks=0
printf 'leak:libdbus-1.so\n' > "$work/lsan.supp"
export LSAN_OPTIONS=${LSAN_OPTIONS:+$LSAN_OPTIONS:}suppressions=$work/lsan.supp
export OMBRIX_DEMO_LOGIN=alice:alice

map=$work/map.txt
# The friend tree's top rows: a group's name and its counts, "Friends(1/2)".
group_shown() { grep -q "^item:trvFriends .* $1(" "$map" 2>/dev/null; }
shown() { awk -v n="$1" '$1 == n { found = 1 } END { exit !found }' "$map" 2>/dev/null; }
centre() {
  awk -v n="$1" -v t="${2:-}" '$1 == n && (t == "" || index($NF, t "(") == 1) {
    print int($2 + $4 / 2), int($3 + $5 / 2); exit }' "$map"
}
stored_groups() {
  python3 - "$demo"/localservice.db <<'PY'
import sqlite3, sys
db = sqlite3.connect("file:%s?mode=ro" % sys.argv[1], uri=True)
print("\n".join(r[0] for r in db.execute(
    "SELECT caption FROM friend_group WHERE number = 10001 ORDER BY position")))
PY
}
stored() { stored_groups 2>/dev/null | grep -qx "$1"; }

# What scripts/run.sh does, up to the program (on ports of the test's own, the same
# at each start); the program's output to program.out.
start_demo() {
  local try
  for try in 1 2 3; do
    demo_setup "$bin" "$work/demo" free
    demo_start_services && break
    # Before the program first ran, a port another test took between its choice and
    # the service's start is chosen again; after, the program's settings name them.
    [ "$try" -lt 3 ] && [ ! -f "$work/started" ] || fail "the service did not start"
    rm -rf "$work/demo/ports" "$work/demo/registry"
  done
  touch "$work/started"
  demo_env
  rm -f "$map"
  OMBRIX_WIDGET_MAP=$map "$demo_bin"/ombrix >> "$work/program.out" 2>&1 &
  program=$!
}
program_ended() { ! kill -0 "$program" 2>/dev/null; }

note "alice makes a group"
start_demo
wait_for 180 group_shown Friends || fail "no friend groups after the login"
# Without a sound card the program may say so in a box: closed first.
if shown window:frmAppMsgDlg; then
  read -r x y < <(centre btnOK)
  xdotool mousemove --sync "$x" "$y" click 1
fi
read -r x y < <(centre item:trvFriends Friends)
xdotool mousemove --sync "$x" "$y" click 3
wait_for 30 shown action:friendTreeItem1003 || fail "no group menu"
read -r x y < <(centre action:friendTreeItem1003)
xdotool mousemove --sync "$x" "$y" click 1
sleep 1
xdotool key --clearmodifiers ctrl+a
xdotool type --delay 50 "Climbing"
xdotool key Return
wait_for 60 stored Climbing || fail "the service did not keep the group: $(stored_groups)"
wait_for 30 group_shown Climbing || fail "the group does not show"

note "quit and start again as run.sh does"
read -r win < <(awk '$1 == "window:frmMainUI" { print $NF; exit }' "$map")
[ -n "$win" ] || win=$(awk '/^window:/ { print $NF; exit }' "$map")
xdotool windowactivate --sync "$win" 2>/dev/null || xdotool windowfocus --sync "$win"
xdotool key --clearmodifiers ctrl+q
wait_for 120 program_ended || fail "Ctrl+Q did not end the program"
wait "$program" 2>/dev/null || true
program=
demo_stop
start_demo
wait_for 180 group_shown Friends || fail "no friend groups after the second start"
wait_for 30 group_shown Climbing || fail "the group is gone after the restart"

note "the service killed, the program's own files forgotten"
kill -9 "$program" "$demo_svc" 2>/dev/null || true
wait "$program" "$demo_svc" 2>/dev/null || true
program= demo_svc=
demo_stop
demo_fresh_user
start_demo
wait_for 180 group_shown Friends || fail "no friend groups after a fresh start"
wait_for 30 group_shown Climbing || fail "the group came from the program, not the service"
echo "demo keeps groups: ok"
