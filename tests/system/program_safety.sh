#!/usr/bin/env bash
# The real program under Xvfb, as one desktop user, against the local service,
# checked only from outside (process arguments, the service's log, the windows
# on the display, the files on disk):
#   1. while account pages open, neither the program nor what it starts holds
#      "pwd=" or the key in its arguments;
#   2. a CALL over the message bus from another process, and a second
#      `ombrix nuvcall://...`, dial (the local service logs the admissions);
#   3. a damaged registry and a User.dat the key does not open each put up a
#      window naming the file, and neither file is changed;
#   4. kill -9 at random moments during starts, logins and options saves:
#      the registry stays well-formed, what was saved before stays, and the next
#      start leaves no temporary file behind.
# Usage: program_safety.sh BIN_DIR SOURCE_DIR [KILL_RUNS]
set -euo pipefail

bin_src=$(cd "$1" && pwd)
src=$(cd "$2" && pwd)
runs=${3:-30}

work=$(mktemp -d "${TMPDIR:-/tmp}/program-safety.XXXXXX")
xvfb=
fail() {
  echo "FAIL: $*" >&2
  # What the program and the display said last, so that a failure on another
  # machine can be read.
  [ -f "$work/program.out" ] && tail -40 "$work/program.out" >&2
  if [ -n "$xvfb" ] && ! kill -0 "$xvfb" 2>/dev/null; then echo "the X server has ended" >&2; fi
  [ -s "$work/xvfb.log" ] && tail -20 "$work/xvfb.log" >&2
  exit 1
}
note() { echo "-- $*"; }

# The program in a folder of its own: it writes its log beside itself. It is the
# demo build, which types the first login from OMBRIX_DEMO_LOGIN.
bin=$work/bin
mkdir -p "$bin"
cp "$bin_src"/ombrix-demo "$bin"/ombrix
cp "$bin_src"/ombrix-demo "$bin_src"/ombrix-localservice "$bin_src"/ombrix-demo-peer \
  "$bin_src"/ui_api_client "$bin_src"/Ombrix.epr "$bin_src"/*.lang \
  "$bin_src"/Language.Template.dat "$bin_src"/lib*.so "$bin"/
[ -d "$bin_src"/data ] && cp -r "$bin_src"/data "$bin"/

cd "$src"
. scripts/demo-env.sh
. "$src"/tests/system/x_display.sh
# A port another test took between its choice and the service's start is chosen again.
for try in 1 2 3; do
  demo_setup "$bin" "$work/demo" free
  # dave has no friends: the messaging plug-in offers the account's guide page,
  # which carries the password key, as an entry of his empty friend list.
  printf '[account]\nnumber = 10004\nalias = dave\npassword = dave\nname = Dave Demo\n' \
    >> "$demo"/localservice.conf
  demo_start_services && break
  [ "$try" -lt 3 ] || fail "the service did not start"
  rm -rf "$work/demo/ports" "$work/demo/registry"
done

program=
trap end_demo_test EXIT

demo_env
# Real X windows (the suite runs off screen), found from outside by name. The X
# keyboard library reads a string past its end inside itself, and the desktop bus
# library keeps a buffer to the end on purpose: neither is ours.
export QT_QPA_PLATFORM=xcb
log=$XDG_STATE_HOME/ombrix/ombrix.log
export ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}strict_string_checks=0
printf 'leak:libdbus-1.so\n' > "$work/lsan.supp"
export LSAN_OPTIONS=${LSAN_OPTIONS:+$LSAN_OPTIONS:}suppressions=$work/lsan.supp
# A browser stand-in. While the page opens it records the arguments of the
# processes that could carry the key: its own, the program's (its starter) and
# those of everything else the program runs at that moment. It writes that
# record before it notes the page, so the record is complete once a page is noted.
mkdir -p "$work/path"
cat > "$work/path/xdg-open" <<EOF
#!/bin/sh
for p in \$\$ \$PPID \$(cat /proc/\$PPID/task/*/children 2>/dev/null); do
  printf '%s: ' "\$p"; tr '\\0' ' ' < /proc/\$p/cmdline 2>/dev/null; echo
done >> "$work/arguments"
printf '%s\n' "\$*" >> "$work/opened"
case "\$1" in file://*) cat "\${1#file://}" >> "$work/pages" ;; esac
EOF
chmod +x "$work/path/xdg-open"
export PATH=$work/path:$PATH
export OMBRIX_DEMO_LOGIN=dave:dave
key=$(printf 'dave' | md5sum | cut -c1-32)

start_display "$work" || fail "Xvfb did not start"

start_program() {
  "$bin"/ombrix > "$work/program.out" 2>&1 &
  program=$!
}
stop_program() {
  if [ -n "$program" ]; then
    kill -TERM "$program" 2>/dev/null || true
    wait_for 120 bash -c "! kill -0 $program 2>/dev/null" || fail "the program ignores SIGTERM"
    wait "$program" 2>/dev/null || true
    program=
  fi
}
service_logged() { grep -q -- "$1" "$demo"/localservice.log; }
window_named() { xdotool search --onlyvisible --name "$1" > /dev/null 2>&1; }
# Where the program's named widgets are on screen (it writes the map when asked).
map=$work/map.txt
shown() { awk -v n="$1" '$1 == n { found = 1 } END { exit !found }' "$map" 2>/dev/null; }
gone() { ! shown "$1"; }
# click NAME [WINDOW]: the centre of a widget, of the named window when given.
click() {
  local x y
  read -r x y < <(awk -v n="$1" -v w="${2:-}" '
    /^window:/ { inside = (w == "" || $1 == "window:" w); next }
    inside && $1 == n { print int($2 + $4 / 2), int($3 + $5 / 2); exit }' "$map")
  xdotool mousemove --sync "$x" "$y" click 1
}

# ---- 1. account pages: the key stays out of the arguments of the program and what it starts
note "account pages"
OMBRIX_WIDGET_MAP=$map start_program
wait_for 120 shown friendTreeGuide || fail "no guide entry after the login: $(tail -5 "$log")"
# Nothing opens by itself: the page waits for the user's click.
sleep 2
[ ! -s "$work/opened" ] || fail "a page was opened without being asked for: $(cat "$work/opened")"
# Without a sound card the program says so in a box that may cover the list
# (shown before or after the click): closed first, then the entry clicked again.
for attempt in 1 2 3; do
  if shown window:frmAppMsgDlg; then
    click btnOK frmAppMsgDlg
    wait_for 30 gone window:frmAppMsgDlg || fail "the program's message box did not close"
  fi
  click friendTreeGuide
  wait_for 20 test -s "$work/opened" && break
done
[ -s "$work/opened" ] || fail "the guide entry opened no page: $(tail -5 "$log")"
# The stand-in's own record, made while the page opened.
grep -q "xdg-open" "$work/arguments" ||
  fail "the browser stand-in left no record of the arguments: $(cat "$work/arguments" 2>&1)"
if grep -i -F -e "pwd=" -e "$key" "$work/arguments" >&2; then
  fail "a process shows the key in its arguments (above)"
fi
grep -q '^file://' "$work/opened" || fail "the browser got more than a private page: $(cat "$work/opened")"
grep -q "page_id=guide" "$work/pages" || fail "the private page does not forward to the guide page"
for page in $(sed -n 's|^file://||p' "$work/opened"); do
  dir=$(dirname "$page")
  [ "$(stat -c %a "$dir")" = 700 ] || fail "$dir is not private"
  if [ -e "$page" ]; then [ "$(stat -c %a "$page")" = 600 ] || fail "$page is readable by others"; fi
done

# ---- 2. the control interface: another process and a second start dial
note "control interface"
# The stand-in for another program ends with the program's answer: 1 taken.
taken=0
"$bin"/ui_api_client "$XDG_RUNTIME_DIR/ombrix-bus" "CALL 10002" 1 > /dev/null || taken=$?
[ "$taken" = 1 ] || fail "the running program did not take CALL from another process ($taken)"
wait_for 60 service_logged "10004 -> 10002 admitted" || fail "CALL over the bus did not dial"
stop_program
# A fresh run, so that the phone is idle again for the call link.
start_program
wait_for 120 service_logged "10004 registered.*endpoint 1002\|10004 registered.*endpoint 100[2-9]" ||
  fail "no second login"
sleep 3
"$bin"/ombrix nuvcall://10003 || fail "the second start failed"
wait_for 60 service_logged "10004 -> 10003" || fail "the call link did not dial"
stop_program

registry=$OMBRIX_CONFIG_DIR/registry.reg
[ -s "$registry" ] || fail "no registry after a run"
userdat=$(find "$HOME" -name User.dat | head -1)
[ -n "$userdat" ] || fail "no User.dat after a login"

# ---- 3. damaged files: told in a window, kept as they are
note "damaged registry"
cp "$registry" "$work/registry.good"
printf 'REGEDIT4\n[HKEY_CURRENT_USER\\Software\\Tarv1511\n"half' > "$registry"
cp "$registry" "$work/registry.damaged"
start_program
wait_for 120 window_named "registry.reg" || fail "no window names the damaged registry"
# The quit signal ends the program with the message still open.
stop_program
cmp -s "$registry" "$work/registry.damaged" || fail "the damaged registry was changed"
cp "$work/registry.good" "$registry"

note "User.dat the key does not open"
cp "$userdat" "$work/User.dat.before"
keyfile=$XDG_CONFIG_HOME/ombrix/userdb.key
[ -f "$keyfile" ] || keyfile=$(find "$work/demo" -name userdb.key | head -1)
[ -f "$keyfile" ] || fail "no database key file"
cp "$keyfile" "$work/userdb.key.good"
printf '%064d\n' 7 > "$keyfile"
start_program
wait_for 120 window_named "User.dat" || fail "no window names User.dat"
stop_program
cmp -s "$userdat" "$work/User.dat.before" || fail "User.dat was changed"
cp "$work/userdb.key.good" "$keyfile"

# ---- 4. kill -9 during starts, logins and saves
note "kill -9, $runs runs"
well_formed() {
  python3 - "$1" << 'EOF'
import re, sys
text = open(sys.argv[1], encoding="utf-8", errors="strict").read()
lines = text.split("\n")
assert lines[0] == "REGEDIT4", "header"
for line in lines[1:]:
    line = line.strip()
    if not line or line.startswith(";"):
        continue
    assert re.match(r'^\[HKEY_(CURRENT_USER|CLASSES_ROOT)(\\[^\]]*)?\]$', line) \
        or re.match(r'^(@|"([^"\\]|\\.)*")=("([^"\\]|\\.)*"|dword:[0-9a-f]{8}|hex(\(1\))?:.*)$', line) \
        or re.match(r'^[0-9a-f]{2}(,[0-9a-f]{2})*,?\\?$', line), line
EOF
}
saved_value() { grep -q '"DataServer Port"=dword:' "$registry" && grep -q '"UILanguageFile"="English.lang"' "$registry"; }
log_before=$(stat -c %s "$log")
for run in $(seq 1 "$runs"); do
  start_program
  sleep "$(awk -v r=$RANDOM 'BEGIN { printf "%.2f", 0.3 + (r % 400) / 100 }')"
  kill -9 "$program" 2>/dev/null || true
  wait "$program" 2>/dev/null || true
  program=
  well_formed "$registry" || fail "run $run: the registry is not well-formed"
  saved_value || fail "run $run: a saved value was lost"
  # dave (10004) logged in and was saved before the first run.
  grep -q '"Last User"=dword:00002714' "$registry" || fail "run $run: the last user was lost"
done
start_program
wait_for 120 grep -q "Ombrix started" "$log" || fail "no start after the kills"
sleep 3
stop_program
well_formed "$registry" || fail "the registry is not well-formed after a clean end"
stray=$(find "$OMBRIX_CONFIG_DIR" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" \
  -name 'registry.reg.??????' -o -name '*.tmp[0-9]*' 2> /dev/null | grep -v '\.bad$' || true)
[ -z "$stray" ] || fail "temporary files left: $stray"
tail -c +$((log_before + 1)) "$log" | grep -q "corrupt registry" &&
  fail "a start after a kill found the registry corrupt"
echo "program safety: all checks passed"
