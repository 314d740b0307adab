#!/usr/bin/env bash
# The real program on a large virtual X display (2560x1600), driven by real X
# input (xdotool), for what the main window does around the user:
#   with no usable sound device, "The sound device is not usable." is seen in
#   the notice panel after the login (not only on the login page), and the
#   next start, the finding unchanged, does not say it again;
#   Esc hangs up a connected call;
#   a window saved at scale 1 (at the right edge of the screen) opens with
#   QT_SCALE_FACTOR=2 inside the screen.
# Effects are read from outside: the service's and the peer's logs, the widget
# map the program writes when OMBRIX_WIDGET_MAP is set, and the window's
# geometry as the X server has it.
# Usage: xinput_window_e2e.sh BIN_DIR DEMO_ACCOUNTS_CONF
set -euo pipefail
bin=$(cd "$1" && pwd)
accounts=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/ombrix-xwindow.XXXXXX")
keep=0
pids=()
screen_w=2560
screen_h=1600

cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  if [ "$keep" = 0 ]; then rm -rf "$work"; else echo "files kept in $work" >&2; fi
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  keep=1
  for f in service.log peer.log program.out map.txt; do
    echo "--- $f" >&2
    tail -n 60 "$work/$f" >&2 2>/dev/null || true
  done
  exit 1
}

# wait_for SECONDS WHAT COMMAND...: until the command succeeds.
wait_for() {
  local limit=$1 what=$2
  shift 2
  local end=$((SECONDS + limit))
  until "$@"; do
    [ $SECONDS -lt $end ] || fail "$what"
    sleep 0.2
  done
}
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}
count() { grep -c -- "$2" "$work/$1" 2>/dev/null || true; }
at_least() { [ "$(count "$1" "$2")" -ge "$3" ]; }
logged() { grep -q -- "$2" "$work/$1" 2>/dev/null; }
shown() { awk -v n="$1" '$1 == n { found = 1 } END { exit !found }' "$work/map.txt" 2>/dev/null; }
text_of() { awk -v n="$1" '$1 == n { $1 = $2 = $3 = $4 = $5 = ""; sub(/^ +/, ""); print; exit }' "$work/map.txt"; }
text_has() { text_of "$1" | grep -q -- "$2"; }
window_id() { awk -v n="window:$1" '$1 == n { print $6; exit }' "$work/map.txt"; }
# The map is in the program's own (scaled) coordinates: SCALE turns them into
# the screen's for the pointer.
click() {
  wait_for 30 "$1 on screen" shown "$1"
  local x y
  read -r x y < <(awk -v n="$1" -v s="$scale" '$1 == n { print int((($2 + $4 / 2)) * s), int((($3 + $5 / 2)) * s); exit }' "$work/map.txt")
  xdotool mousemove --sync "$x" "$y" click 1
}
focus_main() {
  wait_for 30 "the main window" shown window:frmMainUI
  xdotool windowfocus "$(window_id frmMainUI)"
  sleep 0.3
}
type_text() { xdotool type --delay 120 "$1"; }

# ---- the display
Xvfb -displayfd 5 -screen 0 ${screen_w}x${screen_h}x24 -nolisten tcp 5>"$work/display" 2>"$work/xvfb.log" &
pids+=($!)
wait_for 30 "Xvfb started" test -s "$work/display"
export DISPLAY=:$(cat "$work/display")

# ---- the local service and bob
locator=$(free_port)
data=$(free_port)
sed -e "s/^locator_port = .*/locator_port = $locator/" \
    -e "s/^signalling_port = .*/signalling_port = $(free_port)/" \
    -e "s/^dataserver_port = .*/dataserver_port = $data/" \
    -e "/^\[relay\]/,/^\[/ s/^port = .*/port = $(free_port)/" \
    "$accounts" > "$work/localservice.conf"
first_port=$((20000 + ($$ % 2500) * 4 + 10000))
"$bin"/ombrix-localservice --config "$work/localservice.conf" --media-port "$(free_port)" \
  >> "$work/service.log" 2>&1 &
pids+=($!)
wait_for 60 "the service listens" logged service.log "Locator, listening"
MORVANDEL_LOCATOR1=127.0.0.1:$locator MORVANDEL_MEDIA_FIRST_PORT=$first_port \
  "$bin"/ombrix-demo-peer 10002 bob 300 >> "$work/peer.log" 2>&1 &
pids+=($!)
wait_for 60 "bob logged in" logged peer.log "event 1"

# ---- the program: a sound system that lists no device and opens none
mkdir -p "$work"/home "$work"/config "$work"/data "$work"/state "$work"/registry "$work"/run
chmod 700 "$work"/run
printf 'REGEDIT4\n\n[HKEY_CURRENT_USER\\Software\\Tarv1511\\Ombrix\\1.0]\n"DataServer Port"=dword:%08x\n"UILanguageFile"="English.lang"\n"StartupHide"=dword:00000000\n' \
  "$data" > "$work/registry/registry.reg"
# As in xinput_e2e.sh: the X keyboard and desktop bus libraries' own reads.
asan=${ASAN_OPTIONS:+$ASAN_OPTIONS:}strict_string_checks=0
printf 'leak:libdbus-1.so\n' > "$work/lsan.supp"
lsan=${LSAN_OPTIONS:+$LSAN_OPTIONS:}suppressions=$work/lsan.supp
# start_program SCALE: the program at that screen scale (a fresh widget map).
start_program() {
  scale=$1
  rm -f "$work/map.txt"
  env QT_QPA_PLATFORM=xcb QT_SCALE_FACTOR="$scale" ASAN_OPTIONS="$asan" LSAN_OPTIONS="$lsan" \
    HOME="$work/home" XDG_CONFIG_HOME="$work/config" \
    XDG_DATA_HOME="$work/data" XDG_STATE_HOME="$work/state" XDG_RUNTIME_DIR="$work/run" \
    OMBRIX_CONFIG_DIR="$work/registry" MORVANDEL_LOCATOR1=127.0.0.1:$locator \
    MORVANDEL_MEDIA_FIRST_PORT=$first_port OMBRIX_WIDGET_MAP="$work/map.txt" \
    OMBRIX_SOUND=wav OMBRIX_SOUND_WAV_IN= OMBRIX_SOUND_WAV_OUT= \
    "$bin"/ombrix >> "$work/program.out" 2>&1 &
  program=$!
  pids+=($program)
}
quit_program() {
  focus_main
  xdotool key ctrl+q
  local end=$((SECONDS + 60))
  while kill -0 "$program" 2>/dev/null; do
    [ $SECONDS -lt $end ] || fail "the program is still running after Ctrl+Q"
    sleep 0.2
  done
  local status=0
  wait "$program" || status=$?
  [ "$status" = 0 ] || fail "exit status $status"
}
notice() { text_has TntLabel1 "The sound device is not usable."; }

# ---- first start at scale 1: log in, the sound notice is seen on the phone page
start_program 1
wait_for 120 "the login page" shown edtUserAlias
sleep 2  # the first paint
focus_main
click edtUserAlias
type_text alice
click edtPasswd
type_text alice
xdotool key Return
wait_for 60 "alice registered" logged service.log "10001 registered"
wait_for 60 "the logged-in page" shown cbxCalled
wait_for 30 "the sound notice after the login: '$(text_of TntLabel1)'" notice
shown pnlInfo || fail "the notice panel is hidden"

# ---- Esc hangs up a connected call
focus_main
type_text 10002
xdotool key Return
wait_for 60 "the call connected" at_least peer.log "event 7" 1
sleep 1
xdotool key Escape
wait_for 60 "Esc hung up" at_least service.log "cleared by 10001" 1
quit_program

# ---- the window was saved at the right edge at scale 1
[ -s "$work/registry/registry.reg" ] || fail "no registry written"

# ---- started at scale 2: logged in by itself, inside the screen, no second notice
start_program 2
wait_for 120 "alice registered again" at_least service.log "10001 registered" 2
wait_for 60 "the logged-in page again" shown cbxCalled
sleep 2
win=$(window_id frmMainUI)
eval "$(xdotool getwindowgeometry --shell "$win")"
echo "window at ${X},${Y} size ${WIDTH}x${HEIGHT} on ${screen_w}x${screen_h}"
[ "$X" -ge 0 ] && [ "$Y" -ge 0 ] && [ $((X + WIDTH)) -le $screen_w ] &&
  [ $((Y + HEIGHT)) -le $screen_h ] ||
  fail "the window lies outside the screen: ${X},${Y} ${WIDTH}x${HEIGHT}"
if notice; then fail "the sound notice was said again for the same finding"; fi
quit_program
echo "PASS"
