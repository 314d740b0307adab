# Sourced by the end-to-end tests that drive the real program under Xvfb.
#   wait_for SECONDS COMMAND...   runs COMMAND until it succeeds, at most that long
#   start_display WORK_DIR        starts Xvfb ($xvfb) on a display of its own and
#                                 exports DISPLAY; its log is WORK_DIR/xvfb.log
#   stop_display                  ends that Xvfb, if it runs
#   end_demo_test                 for a test that also started the demo's services:
#                                 kills $program, ends the services and the display,
#                                 and removes $work unless OMBRIX_KEEP is set

wait_for() {
  local limit=$1
  shift
  local end=$((SECONDS + limit))
  until "$@"; do
    [ $SECONDS -lt $end ] || return 1
    sleep 0.2
  done
}

# A display of our own, numbered by the server itself, so that X tests running
# beside this one can never take or end it; no reset when the last client goes;
# no key repeat, which a loaded machine would set off between press and release.
start_display() {
  Xvfb -displayfd 5 -screen 0 1280x1024x24 -nolisten tcp -noreset -r 5>"$1/display" \
    2>"$1/xvfb.log" &
  xvfb=$!
  wait_for 30 test -s "$1/display" || return 1
  export DISPLAY=:$(cat "$1/display")
  unset XAUTHORITY
}

stop_display() {
  if [ -n "${xvfb:-}" ]; then
    kill "$xvfb" 2>/dev/null || true
    wait "$xvfb" 2>/dev/null || true
  fi
}

end_demo_test() {
  [ -n "${program:-}" ] && kill -9 "$program" 2>/dev/null || true
  demo_stop
  stop_display
  if [ -z "${OMBRIX_KEEP:-}" ]; then rm -rf "$work"; else echo "kept $work"; fi
}
