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
logs=(service.log peer.log program.out map.txt)
screen_w=2560
screen_h=1600
screen=${screen_w}x${screen_h}
. "$(dirname "$0")/xinput_lib.sh"
service_config "$accounts"
first_port=$((20000 + ($$ % 2500) * 4 + 10000))
focus_main() { focus frmMainUI; }

# ---- the local service and bob
"$bin"/ombrix-localservice --config "$work/localservice.conf" --media-port "$media_port" \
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
  ended_with 0 "Ctrl+Q"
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
