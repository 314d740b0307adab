#!/usr/bin/env bash
# The display goes away under the real program, as at the end of a desktop
# session, where the X server closes before any signal comes: alice is in a call
# with bob and has a chat window with carol open when the X server ends. Checked
# from outside: the program ends with status 0 after hanging up and logging out
# at the service, and what it stored is whole (the options and the chat history
# with carol's message).
# Usage: display_loss_e2e.sh BIN_DIR DEMO_ACCOUNTS_CONF [SIGNAL]
#   SIGNAL: how the X server ends (TERM, as at a logout, unless given).
set -euo pipefail
bin=$(cd "$1" && pwd)
accounts=$2
signal=${3:-TERM}
work=$(mktemp -d "${TMPDIR:-/tmp}/ombrix-xloss.XXXXXX")
logs=(service.log bob.log carol.out program.out map.txt)
. "$(dirname "$0")/xinput_lib.sh"

# ---- the local service, bob who answers calls, and carol who chats
service_config "$accounts"
"$bin"/ombrix-localservice --config "$work/localservice.conf" --media-port "$media_port" \
  >> "$work/service.log" 2>&1 &
pids+=($!)
wait_for 60 "the service listens" at_least service.log "Locator, listening" 1
first_port=$((20000 + ($$ % 2500) * 4 + 10000))
MORVANDEL_LOCATOR1=127.0.0.1:$locator MORVANDEL_MEDIA_FIRST_PORT=$first_port \
  "$bin"/ombrix-demo-peer 10002 bob 300 >> "$work/bob.log" 2>&1 &
pids+=($!)
wait_for 60 "bob logged in" at_least bob.log "event 1" 1
start_chat_peer 10003 carol carol.out

# ---- alice, a desktop user with a home of her own
home=$work/alice
mkdir -p "$home/.config/ombrix" "$work/run"
chmod 700 "$work/run"
printf 'REGEDIT4\n\n[HKEY_CURRENT_USER\\Software\\Tarv1511\\Ombrix\\1.0]\n"DataServer Port"=dword:%08x\n"UILanguageFile"="English.lang"\n"StartupHide"=dword:00000000\n"Playback Device"=dword:00000001\n"Record Device"=dword:00000001\n' \
  "$data" > "$home/.config/ombrix/registry.reg"
silent_wav "$work/mic.wav"
rm -f "$work/map.txt"
# Her logging rules silence Qt's warnings: the end is the program's all the same.
env -u XDG_CONFIG_HOME -u XDG_DATA_HOME -u XDG_STATE_HOME -u OMBRIX_CONFIG_DIR \
  QT_QPA_PLATFORM=xcb QT_LOGGING_RULES="*.warning=false" ASAN_OPTIONS="$asan" \
  LSAN_OPTIONS="$lsan" HOME="$home" \
  XDG_RUNTIME_DIR="$work/run" MORVANDEL_LOCATOR1=127.0.0.1:$locator \
  MORVANDEL_MEDIA_FIRST_PORT=$first_port OMBRIX_WIDGET_MAP="$work/map.txt" \
  OMBRIX_SOUND=wav OMBRIX_SOUND_LOOP=1 OMBRIX_SOUND_WAV_IN="$work/mic.wav;$work/mic.wav" \
  OMBRIX_SOUND_WAV_OUT="$work/tones.wav;$work/spk.wav" \
  "$bin"/ombrix >> "$work/program.out" 2>&1 &
program=$!
pids+=($program)
wait_for 120 "the login page" program_shows edtUserAlias
focus frmMainUI
click edtUserAlias
type_text alice
click edtPasswd
type_text alice
xdotool key Return
wait_for 120 "alice logged in" at_least service.log "10001 registered" 1
wait_for 60 "the logged-in page" program_shows cbxCalled

# ---- in a call with bob
focus frmMainUI
type_text 10002
wait_for 10 "10002 in the number box" text_has edtRemoteNumber '^10002$'
xdotool key Return
wait_for 60 "the call was admitted" at_least service.log "10001 -> 10002 admitted" 1
wait_for 60 "the call connected" at_least bob.log "event 7" 1

# ---- carol's message opens a chat window
message="Hello alice, are you there?"
# Alice online in carol's list first: a chat goes to a friend who is there.
carol_sees_alice() {
  echo "show 10001" >&7
  sleep 0.5
  grep -q '^friend 10001 [1-9]' "$work/carol.out"
}
wait_for 60 "alice online for carol" carol_sees_alice
echo "chat 10001" >&7
wait_for 60 "carol's chat with alice" logged carol.out "^event 54"
echo "send 10001 $(printf '%s' "$message" | xxd -p | tr -d '\n')" >&7
wait_for 60 "the chat window with carol" program_shows window:frmChat
sleep 1

# ---- the display goes
kill -"$signal" "$xvfb"
ended_with 0 "the X server's end (SIG$signal) during a call with a chat window open"
at_least service.log "cleared by 10001" 1 || fail "the call was not hung up"
at_least service.log "10001 unregistered" 1 || fail "no logout before the end"

# ---- what it stored is whole: the options, the chat history, its own log
log=$home/.local/state/ombrix/ombrix.log
grep -q "The display is gone: quitting" "$log" || fail "the end was not the program's own"
grep -q ", Ombrix ended" "$log" || fail "the program did not end its run"
tail -n 2 "$log" | grep -q "Shutdown\." || fail "the log was not closed: $(tail -n 3 "$log")"
python3 - "$home" "$message" <<'EOF' || fail "a stored file is not whole"
import re, sys, xml.etree.ElementTree as ET
home, message = sys.argv[1], sys.argv[2]
lines = open(home + "/.config/ombrix/registry.reg", encoding="utf-8").read().split("\n")
assert lines[0] == "REGEDIT4", "options: no header"
for line in lines[1:]:
    assert line == "" or re.fullmatch(r'\[[^]]+\]|(@|"[^"]*")=.*', line), f"options: {line!r}"
options = "\n".join(lines)
assert '"Last User"=dword:00002711' in options, "options: the user is not stored"
assert '"MainUI Top"=' in options, "options: the window's place is not stored"
# The chat history is UTF-16 XML; the parser is given it as text.
text = open(home + "/.tarv1511/ombrix/10001/MessageLog/10003.xml", "rb").read().decode("utf-16")
root = ET.fromstring(re.sub(r'^<\?xml[^>]*\?>', "", text.lstrip("\ufeff")))
said = [m.findtext("Text") for m in root.iter("Message")]
assert said == [message], f"chat history: {said}"
EOF
echo "PASS"
