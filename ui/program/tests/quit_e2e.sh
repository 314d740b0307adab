#!/usr/bin/env bash
# Starting and ending the real program on a virtual X display without a tray,
# checked from outside (exit status, the widget map, the service's log, files):
#   a first start in an empty home shows the main window, and so does the
#   second start, whose settings the first one saved;
#   with a friend request's window open, File > Quit (Ctrl+Q), SIGTERM and
#   SIGHUP (a closing terminal or session) each end the program with status 0
#   after logging out at the service;
#   a box that ends the start (the instance lock refused) goes on SIGTERM;
#   no run leaves a file in the temporary folder.
# Usage: quit_e2e.sh BIN_DIR DEMO_ACCOUNTS_CONF
set -euo pipefail
bin=$(cd "$1" && pwd)
accounts=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/ombrix-quit.XXXXXX")
logs=(service.log peer.out program.out map.txt)
. "$(dirname "$0")/xinput_lib.sh"
unset XAUTHORITY

# The program's temporary folder, to see what it leaves there.
mkdir -p "$work/tmp"
# start_program HOME [VAR=VALUE...]: the program as a desktop user starts it,
# with nothing but a home (and what is given), its output appended.
start_program() {
  local home=$1
  shift
  rm -f "$work/map.txt"
  env -u XDG_CONFIG_HOME -u XDG_DATA_HOME -u XDG_STATE_HOME -u XDG_RUNTIME_DIR \
    -u OMBRIX_CONFIG_DIR -u QT_QPA_PLATFORM \
    QT_QPA_PLATFORM=xcb ASAN_OPTIONS="$asan" LSAN_OPTIONS="$lsan" HOME="$home" \
    TMPDIR="$work/tmp" OMBRIX_WIDGET_MAP="$work/map.txt" OMBRIX_SOUND=wav \
    OMBRIX_SOUND_WAV_OUT="$work/out.wav" "$@" \
    "$bin"/ombrix >> "$work/program.out" 2>&1 &
  program=$!
  pids+=($program)
}

# ---- a first start in an empty home, and the second one
mkdir -p "$work/fresh" "$work/run"
chmod 700 "$work/run"
for run in first second; do
  start_program "$work/fresh" XDG_RUNTIME_DIR="$work/run"
  wait_for 120 "the main window at the $run start in a fresh home" program_shows window:frmMainUI
  kill -TERM "$program"
  ended_with 0 "SIGTERM at the $run start"
done
grep -q '"New Install"=dword:00000000' "$work/fresh/.config/ombrix/registry.reg" ||
  fail "the first start saved no settings"

# ---- a box that ends the start goes on SIGTERM: the instance lock is refused
# (its folder belongs to another user)
if [ "$(id -u)" = 0 ]; then
  mkdir -p "$work/locked/.local/state/ombrix/run"
  chown 4243:4243 "$work/locked/.local/state/ombrix/run"
  start_program "$work/locked"
  wait_for 60 "the start-failure box" bash -c "xdotool search --onlyvisible --name Ombrix >/dev/null 2>&1"
  kill -TERM "$program"
  ended_with 1 "SIGTERM with the start-failure box open"
fi

# ---- the local service and dave, a stranger who asks alice to be his friend
service_config "$accounts"
printf '[account]\nnumber = 10004\nalias = dave\npassword = dave\nname = Dave Demo\n' \
  >> "$work/localservice.conf"
"$bin"/ombrix-localservice --config "$work/localservice.conf" --media-port "$media_port" \
  >> "$work/service.log" 2>&1 &
pids+=($!)
wait_for 60 "the service listens" at_least service.log "Locator, listening" 1
start_chat_peer 10004 dave peer.out

# ---- alice: her settings name the local data server
home=$work/alice
mkdir -p "$home/.config/ombrix"
printf 'REGEDIT4\n\n[HKEY_CURRENT_USER\\Software\\Tarv1511\\Ombrix\\1.0]\n"DataServer Port"=dword:%08x\n"UILanguageFile"="English.lang"\n"StartupHide"=dword:00000000\n' \
  "$data" > "$home/.config/ombrix/registry.reg"
alice() { start_program "$home" XDG_RUNTIME_DIR="$work/run" MORVANDEL_LOCATOR1=127.0.0.1:$locator; }
# request_open N: logged in for the Nth time, dave's request shows its window.
request_open() {
  wait_for 120 "alice logged in ($1)" at_least service.log "10001 registered" "$1"
  # Her friend list is there once the messaging library has her login.
  wait_for 60 "alice's friend list ($1)" program_shows item:trvFriends
  echo "request 10001 Hello alice" >&7
  wait_for 60 "the friend request's window ($1)" program_shows window:frmAddFriendMsg
  sleep 1
}
# logged_out N: the Nth logout reached the service.
logged_out() { at_least service.log "10001 unregistered" "$1" || fail "no logout before the end ($2)"; }

alice
wait_for 120 "the login page" program_shows edtUserAlias
focus frmMainUI
click edtUserAlias
type_text alice
click edtPasswd
type_text alice
xdotool key Return
request_open 1
focus frmMainUI
xdotool key ctrl+q
ended_with 0 "File > Quit with a friend request open"
logged_out 1 "File > Quit"

for signal in TERM HUP; do
  n=$(( $(count service.log "10001 registered") + 1 ))
  alice
  request_open "$n"
  kill -"$signal" "$program"
  ended_with 0 "SIG$signal with a friend request open"
  logged_out "$n" "SIG$signal"
done

# ---- nothing left in the temporary folder
left=$(ls -A "$work/tmp" | grep '^jx' || true)
[ -z "$left" ] || fail "files left in the temporary folder: $left"
echo "PASS"
