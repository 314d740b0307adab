# Sourced by the tests that drive the real program on a virtual X display with
# xdotool. Before sourcing: `work` (the test's folder) and `logs` (the files in
# it whose ends a failure prints); optionally `screen` (WxH of the display).
# Sets `keep` and `pids` (killed at the end), starts the display (DISPLAY), and
# defines the helpers below. The program's widget map is "$work/map.txt", in the
# program's own coordinates: `scale` is its screen scale. `program` is the
# program's pid; `xvfb` is the X server's; `asan` and `lsan` are its sanitizer options.
keep=0
pids=()
# A display that went away is read from its server's log.
logs+=(xvfb.log)
scale=1

cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  if [ "$keep" = 0 ]; then rm -rf "$work"; else echo "files kept in $work" >&2; fi
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  keep=1
  for f in "${logs[@]}"; do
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

free_ports=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../../scripts" && pwd)/free-ports.py
# count FILE TEXT: lines of the file with the text (0 while there is no file).
count() {
  local n
  n=$(grep -c -- "$2" "$work/$1" 2>/dev/null) || true
  echo "${n:-0}"
}
at_least() { [ "$(count "$1" "$2")" -ge "$3" ]; }
logged() { grep -q -- "$2" "$work/$1" 2>/dev/null; }
shown() { awk -v n="$1" '$1 == n { found = 1 } END { exit !found }' "$work/map.txt" 2>/dev/null; }
gone() { ! shown "$1"; }
program_shows() {
  kill -0 "$program" 2>/dev/null || fail "the program ended at its start"
  shown "$1"
}
# The text after the geometry on a widget's line.
text_of() { awk -v n="$1" '$1 == n { $1 = $2 = $3 = $4 = $5 = ""; sub(/^ +/, ""); print; exit }' "$work/map.txt"; }
text_has() { text_of "$1" | grep -q -- "$2"; }
window_id() { awk -v n="window:$1" '$1 == n { print $6; exit }' "$work/map.txt"; }

click() {
  wait_for 30 "$1 on screen" shown "$1"
  local x y
  read -r x y < <(awk -v n="$1" -v s="$scale" '$1 == n { print int(($2 + $4 / 2) * s), int(($3 + $5 / 2) * s); exit }' "$work/map.txt")
  xdotool mousemove --sync "$x" "$y" click 1
}
focus() {
  wait_for 30 "window $1" shown "window:$1"
  xdotool windowfocus "$(window_id "$1")"
  sleep 0.3
}
type_text() { xdotool type --delay 120 "$1"; }

# ended_with STATUS WHAT: the program ends by itself, after WHAT, with that status.
ended_with() {
  local end=$((SECONDS + 60))
  while kill -0 "$program" 2>/dev/null; do
    [ $SECONDS -lt $end ] || fail "the program is still running after $2"
    sleep 0.2
  done
  local status=0
  wait "$program" || status=$?
  [ "$status" = "$1" ] || fail "exit status $status after $2"
}

# The program's sanitizer options: the X keyboard library reads a string past
# its end inside itself (strict string checks would stop the program at its
# start), and the desktop bus library keeps a buffer to the end on purpose.
asan=${ASAN_OPTIONS:+$ASAN_OPTIONS:}strict_string_checks=0
printf 'leak:libdbus-1.so\n' > "$work/lsan.supp"
lsan=${LSAN_OPTIONS:+$LSAN_OPTIONS:}suppressions=$work/lsan.supp

# service_config ACCOUNTS: the local service's accounts on free ports, in
# "$work/localservice.conf"; sets `locator`, `data` (the data server's port) and
# `media_port` (for --media-port). The ports are picked together so that they differ.
service_config() {
  local signalling relay
  read -r locator data signalling relay media_port < <(python3 "$free_ports" 5)
  [ -n "$media_port" ] || fail "no free ports"
  sed -e "s/^locator_port = .*/locator_port = $locator/" \
      -e "s/^signalling_port = .*/signalling_port = $signalling/" \
      -e "s/^dataserver_port = .*/dataserver_port = $data/" \
      -e "/^\[relay\]/,/^\[/ s/^port = .*/port = $relay/" \
      "$1" > "$work/localservice.conf"
}

# start_chat_peer NUMBER NAME OUT: a headless chat peer with a home of its own, logged in to
# the local service; its commands go to file descriptor 7, what it sees to "$work/OUT".
start_chat_peer() {
  local number=$1 name=$2 out=$3
  mkdir -p "$work/$name/run" "$work/$name/cfg"
  chmod 700 "$work/$name/run"
  mkfifo "$work/$name.in"
  env -u XDG_DATA_HOME -u XDG_STATE_HOME QT_QPA_PLATFORM=offscreen HOME="$work/$name" \
    XDG_RUNTIME_DIR="$work/$name/run" XDG_CONFIG_HOME="$work/$name/cfg" \
    OMBRIX_CONFIG_DIR="$work/$name/cfg" MORVANDEL_APPDIR="$work/$name" \
    MORVANDEL_LOCATOR1=127.0.0.1:$locator \
    "$bin"/parlovine_peer "$number" "$name" "$data" < "$work/$name.in" > "$work/$out" 2>&1 &
  pids+=($!)
  exec 7> "$work/$name.in"
  wait_for 60 "$name logged in" at_least service.log "$number registered" 1
}

# silent_wav FILE: one second of silence, the program's microphone in a call.
silent_wav() {
  python3 - "$1" <<'PY'
import sys, wave
w = wave.open(sys.argv[1], "wb")
w.setnchannels(1); w.setsampwidth(2); w.setframerate(8000)
w.writeframes(b"\0\0" * 8000)
w.close()
PY
}

# ---- the display: a bare X server (no window manager, no tray), numbered by
# the server itself. No reset when its last client goes: a server that resets
# closes every connection, also that of a program which connected just before
# the server saw the last one go (a program started as the one before it ended,
# on a loaded machine), and that program cannot open the display. No key
# repeat: on a loaded machine xdotool's press and release of one key can lie
# further apart than the repeat delay, and "alice" became "alllll...".
Xvfb -displayfd 5 -screen 0 "${screen:-1280x1024}x24" -nolisten tcp -noreset -r 5>"$work/display" \
  2>"$work/xvfb.log" &
xvfb=$!
pids+=($xvfb)
wait_for 30 "Xvfb started" test -s "$work/display"
export DISPLAY=:$(cat "$work/display")
