#!/usr/bin/env bash
# The real program on a virtual X display, driven by real X input events
# (xdotool) the way a person uses it, against the local service and the
# answering demo peer bob:
#   a wrong password shows the refused-login text in an error box that waits;
#   the right one logs in, and the number box has the keyboard focus;
#   typing 10002 and Enter calls bob and the call connects; the hang-up button
#   ends it; typing again and clicking the call button calls again;
#   the redial key after a call places the call once more;
#   the clock shows the time of day while idle;
#   the presence button opens its menu and Away changes the presence;
#   File > Quit (Ctrl+Q) ends the program with exit status 0;
#   started again (the service too, as scripts/run.sh does), it logs in by
#   itself and still shows the three friend groups;
#   logged out, a wrong password for a typed number keeps that number;
#   a call link ("ombrix nuvcall://10002") with no program running starts it,
#   logs in and calls.
# Effects are read from outside: the service's and the peer's logs, the exit
# status, and the widget map the program writes when OMBRIX_WIDGET_MAP is set.
# Usage: xinput_e2e.sh BIN_DIR DEMO_ACCOUNTS_CONF
set -euo pipefail
bin=$(cd "$1" && pwd)
accounts=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/ombrix-xinput.XXXXXX")
logs=(service.log peer.log program.out map.txt)
. "$(dirname "$0")/xinput_lib.sh"

# ---- the local service and bob
service_config "$accounts"
first_port=$((20000 + ($$ % 2500) * 4 + 10000))
# start_services N: the service and bob for the Nth time (their logs go on).
start_services() {
  "$bin"/ombrix-localservice --config "$work/localservice.conf" --media-port "$media_port" \
    >> "$work/service.log" 2>&1 &
  service=$!
  pids+=($service)
  wait_for 60 "the service listens" at_least service.log "Locator, listening" "$1"
  MORVANDEL_LOCATOR1=127.0.0.1:$locator MORVANDEL_MEDIA_FIRST_PORT=$first_port \
    "$bin"/ombrix-demo-peer 10002 bob 300 >> "$work/peer.log" 2>&1 &
  peer=$!
  pids+=($peer)
  wait_for 60 "bob logged in" at_least peer.log "event 1" "$1"
}
# As scripts/run.sh does between two runs: the service starts afresh.
stop_services() {
  kill "$peer" "$service" 2>/dev/null || true
  wait "$peer" 2>/dev/null || true
  wait "$service" 2>/dev/null || true
}
start_services 1

# ---- the program, with a home of its own
mkdir -p "$work"/home "$work"/config "$work"/data "$work"/state "$work"/registry "$work"/run
chmod 700 "$work"/run
printf 'REGEDIT4\n\n[HKEY_CURRENT_USER\\Software\\Tarv1511\\Ombrix\\1.0]\n"DataServer Port"=dword:%08x\n"UILanguageFile"="English.lang"\n"StartupHide"=dword:00000000\n"Playback Device"=dword:00000001\n"Record Device"=dword:00000001\n' \
  "$data" > "$work/registry/registry.reg"
silent_wav "$work/mic.wav"
# start_program [ARG]: the program (a fresh widget map), its output appended.
start_program() {
  rm -f "$work/map.txt"
  env QT_QPA_PLATFORM=xcb ASAN_OPTIONS="$asan" LSAN_OPTIONS="$lsan" HOME="$work/home" XDG_CONFIG_HOME="$work/config" \
    XDG_DATA_HOME="$work/data" XDG_STATE_HOME="$work/state" XDG_RUNTIME_DIR="$work/run" \
    OMBRIX_CONFIG_DIR="$work/registry" MORVANDEL_LOCATOR1=127.0.0.1:$locator \
    MORVANDEL_MEDIA_FIRST_PORT=$first_port OMBRIX_WIDGET_MAP="$work/map.txt" \
    OMBRIX_SOUND=wav OMBRIX_SOUND_LOOP=1 \
    OMBRIX_SOUND_WAV_IN="$work/mic.wav;$work/mic.wav" \
    OMBRIX_SOUND_WAV_OUT="$work/tones.wav;$work/spk.wav" \
    "$bin"/ombrix "$@" >> "$work/program.out" 2>&1 &
  program=$!
  pids+=($program)
}
# File > Quit from the keyboard: exit status 0, and logged out at the service
# when it was logged in (LOGGED_IN, 1 unless given).
quit_program() {
  local unregistered
  unregistered=$(( $(count service.log "10001 unregistered") + ${1:-1} ))
  focus frmMainUI
  xdotool key ctrl+q
  ended_with 0 "Ctrl+Q"
  at_least service.log "10001 unregistered" "$unregistered" ||
    fail "the program quit without logging out"
}
# The friend tree's top rows, one a line.
groups() { awk '$1 == "item:trvFriends" { $1 = $2 = $3 = $4 = $5 = ""; sub(/^ +/, ""); print }' "$work/map.txt"; }
three_groups() { [ "$(groups | grep -c -e '^Friends' -e '^Family' -e '^Colleagues')" = 3 ]; }

start_program
wait_for 120 "the login page" program_shows edtUserAlias
sleep 2  # the first paint

# ---- a wrong password: the refused-login text, in a box that waits
focus frmMainUI
click edtUserAlias
type_text alice
wait_for 10 "alice in the number-or-alias box" text_has edtUserAlias '^alice$'
click edtPasswd
type_text wrong
xdotool key Return
wait_for 60 "the service refused the login" logged service.log "refused"
wait_for 60 "the refused-login message" shown lblMsgText
text_has lblMsgText "check your number or alias and your password" ||
  fail "refused-login text: $(text_of lblMsgText)"
sleep 6
shown lblMsgText || fail "the error box closed by itself"
focus frmAppMsgDlg
xdotool key Return
wait_for 30 "the error box closes on Enter" gone lblMsgText

# ---- the right one: the alias typed before is still there
focus frmMainUI
text_has edtUserAlias '^alice$' || fail "the alias was lost: $(text_of edtUserAlias)"
click edtPasswd
type_text alice
xdotool key Return
wait_for 60 "alice registered" logged service.log "10001 registered"
wait_for 60 "the logged-in page" shown cbxCalled

# ---- typed number and Enter: bob answers
focus frmMainUI
type_text 10002
wait_for 10 "10002 in the number box" text_has edtRemoteNumber '^10002$'
xdotool key Return
wait_for 60 "the typed call was admitted" at_least service.log "10001 -> 10002 admitted" 1
wait_for 60 "the typed call connected" at_least peer.log "event 7" 1
sleep 1
click btnHangup
wait_for 60 "the hang-up reached the service" at_least service.log "cleared by 10001" 1

# ---- typed again, the call button clicked
type_text 10002
wait_for 10 "10002 typed again" text_has edtRemoteNumber '^10002$'
click btnCallout
wait_for 60 "the clicked call was admitted" at_least service.log "10001 -> 10002 admitted" 2
wait_for 60 "the clicked call connected" at_least peer.log "event 7" 2
sleep 1
click btnHangup
wait_for 60 "the second hang-up" at_least service.log "cleared by 10001" 2

# ---- the redial key after the call: the same call once more
click btnKeyRedial
wait_for 60 "the redialled call was admitted" at_least service.log "10001 -> 10002 admitted" 3
wait_for 60 "the redialled call connected" at_least peer.log "event 7" 3
sleep 1
click btnHangup
wait_for 60 "the third hang-up" at_least service.log "cleared by 10001" 3

# ---- idle: the clock shows the time of day
wait_for 10 "the clock shows the time" text_has lblNowTime '^[0-9][0-9]:[0-9][0-9]:[0-9][0-9]$'

# ---- presence: the button opens its menu, Away is taken
wait_for 60 "the presence row" shown btnPresence
click btnPresence
wait_for 30 "the presence menu" shown action:mnuState5
click action:mnuState5
wait_for 30 "the presence says Away" text_has lblPresence "Away"
wait_for 60 "the three friend groups" three_groups
quit_program

# ---- started again with a fresh service: logged in by itself, the empty
# groups are still there
stop_services
start_services 2
start_program
wait_for 120 "alice registered again" at_least service.log "10001 registered" 2
wait_for 60 "the logged-in page again" shown cbxCalled
wait_for 60 "the three friend groups after the restart: $(groups | tr '\n' ' ')" three_groups

# ---- logged out, a typed number with a wrong password stays typed
click action:menuItemFile
wait_for 30 "the File menu" shown action:actLogout
click action:actLogout
wait_for 60 "logged out" at_least service.log "10001 unregistered" 2
wait_for 60 "the login page after the logout" shown edtUserAlias
click edtUserAlias
xdotool key ctrl+a BackSpace
type_text 10001
wait_for 10 "10001 typed" text_has edtUserAlias '^10001$'
click edtPasswd
xdotool key ctrl+a BackSpace
type_text wrong
xdotool key Return
wait_for 60 "the refused-login message again" shown lblMsgText
focus frmAppMsgDlg
xdotool key Return
wait_for 30 "the error box closes" gone lblMsgText
focus frmMainUI
text_has edtUserAlias '^10001$' || fail "the typed number was replaced: $(text_of edtUserAlias)"
quit_program 0

# ---- a call link with no program running: it starts, logs in and calls
start_program nuvcall://10002
wait_for 120 "alice registered by the call link's start" at_least service.log "10001 registered" 3
wait_for 60 "the call link's call was admitted" at_least service.log "10001 -> 10002 admitted" 4
wait_for 60 "the call link's call connected" at_least peer.log "event 7" 4
sleep 1
click btnHangup
wait_for 60 "the call link's hang-up" at_least service.log "cleared by 10001" 4
quit_program
echo "PASS"
