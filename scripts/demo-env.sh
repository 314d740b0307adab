# Sourced by run.sh and screenshots.sh: a demo of the program against the
# local service, with everything it keeps in $demo under the build tree (the
# user's own settings, database, log and message bus are never touched).
#   demo_setup BIN DEMO_DIR [free]   prepares the folder and the service config
#                                    (free: on ports of its own, kept for the folder);
#                                    $demo_bin is the demo's program folder
#                                    (BIN's files plus the demo's OEM file)
#   demo_fresh_user                  forgets the demo user's options, login and database
#   demo_start_services              starts ombrix-localservice and the answering peer
#   demo_env                         exports the program's environment
#   demo_stop                        ends what demo_start_services started
#   demo_running DEMO_DIR            prints the pid of a run.sh still running that demo
#   demo_taken_ports CONF            prints the service ports of CONF another program holds

demo_setup() {
  local built
  built=$(cd "$1" && pwd)
  mkdir -p "$2"
  demo=$(cd "$2" && pwd)
  mkdir -p "$demo"/home "$demo"/config "$demo"/data "$demo"/state "$demo"/registry "$demo"/run
  chmod 700 "$demo"/run
  # The program reads a reseller's OEM file from its own folder: the demo runs a
  # copy of it in a folder of links to the build's files, beside the demo's
  # OEM file, so the build's own folder (used by the tests) stays plain. The
  # copy is the program's demo build (ombrix-demo: the first login and the
  # screenshot tour), under the program's name.
  demo_bin=$demo/bin
  rm -rf "$demo_bin"
  mkdir -p "$demo_bin"
  ln -s "$built"/* "$demo_bin"/
  rm -f "$demo_bin"/ombrix "$demo_bin"/ombrix-demo "$demo_bin"/OEMFiles
  cp "$built"/ombrix-demo "$demo_bin"/ombrix
  cp -r scripts/demo/OEMFiles "$demo_bin"/OEMFiles
  local locator=18080 signalling=18100 data=18107 relay=18478
  demo_media=18160
  if [ "${3:-}" = free ]; then
    # Chosen once per folder: a demo set up again keeps its ports, which its
    # registry names.
    if [ -f "$demo"/ports ]; then
      . "$demo"/ports
    else
      read -r locator signalling data relay demo_media < <(python3 scripts/free-ports.py 5)
      [ -n "$demo_media" ] || return 1
      printf 'locator=%s signalling=%s data=%s relay=%s demo_media=%s\n' \
        "$locator" "$signalling" "$data" "$relay" "$demo_media" > "$demo"/ports
    fi
  fi
  # It holds the accounts' and the relay's passwords: for the user alone.
  install -m 600 /dev/null "$demo"/localservice.conf
  sed -e "s/^locator_port = .*/locator_port = $locator/" \
      -e "s/^signalling_port = .*/signalling_port = $signalling/" \
      -e "s/^dataserver_port = .*/dataserver_port = $data/" \
      -e "/^\[relay\]/,/^\[/ s/^port = .*/port = $relay/" \
      localservice/demo-accounts.conf > "$demo"/localservice.conf
  demo_locator=127.0.0.1:$locator
  demo_data_port=$data
  # The demo's web site (banner, account pages, help), served by the service on
  # the locator's port: the demo never looks up the real site's name.
  demo_site=127.0.0.1:$locator
  rm -rf "$demo"/site
  cp -r scripts/demo/site "$demo"/site
  rsvg-convert -w 96 -h 48 scripts/demo/banner-offer.svg -o "$demo"/site/banner-offer.png
  demo_user_files
}

# The program's options: the local data server, the demo's web site and the
# English texts. A registry the program wrote already is kept (it remembers the
# login); only its web site is set to this demo's.
demo_user_files() {
  mkdir -p "$demo"/home "$demo"/config "$demo"/data "$demo"/state "$demo"/registry
  if [ ! -f "$demo"/registry/registry.reg ]; then
    printf 'REGEDIT4\n\n[HKEY_CURRENT_USER\\Software\\Tarv1511\\Ombrix\\1.0]\n"DataServer Port"=dword:%08x\n"UILanguageFile"="English.lang"\n"StartupHide"=dword:00000000\n' \
      "$demo_data_port" > "$demo"/registry/registry.reg
  fi
  python3 - "$demo"/registry/registry.reg "$demo_site" <<'PY'
import sys
path, site = sys.argv[1], sys.argv[2]
key = "[HKEY_CURRENT_USER\\Software\\Tarv1511\\Ombrix\\1.0]"
lines = open(path, encoding="utf-8", newline="").read().split("\n")
out, inside = [], False
for line in lines:
    bare = line.rstrip("\r")
    if bare.startswith("["):
        inside = bare == key
    if inside and bare.startswith('"Web Site"='):
        continue
    out.append(line)
    if bare == key:
        out.append('"Web Site"="%s"' % site + line[len(bare):])
open(path + ".new", "w", encoding="utf-8", newline="").write("\n".join(out))
PY
  mv "$demo"/registry/registry.reg.new "$demo"/registry/registry.reg
}

# Forgets what the program kept of the demo user (options, login, database,
# log), as on a first start.
demo_fresh_user() {
  rm -rf "$demo"/home "$demo"/config "$demo"/data "$demo"/state "$demo"/registry
  demo_user_files
}

demo_running() {
  local pid
  pid=$(cat "$1"/run/demo.pid 2>/dev/null) || return 1
  [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null && echo "$pid"
}

demo_taken_ports() {
  python3 - "$1" <<'PY'
import re, socket, sys
ports = [int(p) for p in re.findall(r"^\s*(?:locator_port|signalling_port|dataserver_port|port)\s*=\s*(\d+)",
                                     open(sys.argv[1]).read(), re.M)]
for port in ports:
    for kind in (socket.SOCK_STREAM, socket.SOCK_DGRAM):
        s = socket.socket(socket.AF_INET, kind)
        if kind == socket.SOCK_STREAM:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("127.0.0.1", port))
        except OSError:
            print(port)
            break
        finally:
            s.close()
PY
}

# The service is ready once it printed its last address; when it ends first (a port
# it needs is taken), its own words are said and nothing else is started.
demo_start_services() {
  # What the demo's users made (friends, groups, requests) is kept in
  # localservice.db across starts.
  "$demo_bin"/ombrix-localservice --config "$demo"/localservice.conf --media-port "$demo_media" \
    --data-file "$demo"/localservice.db --web-root "$demo"/site > "$demo"/localservice.log 2>&1 &
  demo_svc=$!
  local i
  for i in $(seq 200); do
    grep -q '^external-address' "$demo"/localservice.log 2>/dev/null && break
    if ! kill -0 "$demo_svc" 2>/dev/null; then
      wait "$demo_svc" 2>/dev/null || true
      demo_svc=
      echo "ombrix-localservice could not start: $(grep . "$demo"/localservice.log | tail -n 1)" >&2
      return 1
    fi
    sleep 0.1
  done
  if ! grep -q '^external-address' "$demo"/localservice.log 2>/dev/null; then
    echo "ombrix-localservice did not get ready in 20 s; its log: $demo/localservice.log" >&2
    return 1
  fi
  # bob answers every call and sends back what he hears.
  MORVANDEL_LOCATOR1=$demo_locator MORVANDEL_LOCATOR2=$demo_locator \
    "$demo_bin"/ombrix-demo-peer 10002 bob 700 > "$demo"/peer.log 2>&1 &
  demo_peer=$!
  sleep 1
}

demo_env() {
  export XAUTHORITY=${XAUTHORITY:-$HOME/.Xauthority}
  export HOME=$demo/home XDG_CONFIG_HOME=$demo/config XDG_DATA_HOME=$demo/data
  export XDG_STATE_HOME=$demo/state
  export XDG_RUNTIME_DIR=$demo/run OMBRIX_CONFIG_DIR=$demo/registry
  # Both service addresses are the demo's own: with its service gone the program
  # tries nothing else (the call client's built-in second address is not ours).
  export MORVANDEL_LOCATOR1=$demo_locator MORVANDEL_LOCATOR2=$demo_locator
}

demo_stop() {
  for p in ${demo_peer:-} ${demo_svc:-}; do
    kill "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
  done
}
