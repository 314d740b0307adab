#!/usr/bin/env python3
"""The program a person runs, measured from outside through /proc.

Usage: bench/program_bench.py BIN_DIR OUT_JSON

Starts the local service and the answering demo peer, then `ombrix` twice on a virtual
display (Xvfb; the offscreen platform when Xvfb is missing), with WAV sound devices:
  1. logged in and left alone: CPU seconds per minute, wake-ups per second (every thread's
     context switches) with the threads that wake most, threads, resident memory and where
     it goes (the mappings of /proc/<pid>/smaps grouped by what they are);
  2. in a call with the answering peer, echo control on: CPU seconds per call-minute over
     the talk, resident memory in the call.
OMBRIX_BENCH_IDLE_SECONDS and OMBRIX_BENCH_CALL_SECONDS set the windows (default 60, 30).
Writes the figures as a benchmark JSON file for table.py; prints the details to stderr.
"""
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(predicate, seconds):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if predicate():
            return True
        time.sleep(0.1)
    return False


def read(path):
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except OSError:
        return ""


def threads(pid):
    """{tid: (name, wake-ups, CPU seconds)} of every thread of the process.

    A wake-up is a voluntary context switch (the thread slept and was woken again);
    a switch forced by other work on the machine is no wake-up of ours. The CPU time
    is the scheduler's own count in nanoseconds: the process's total in
    /proc/<pid>/stat comes in 10 ms ticks, too coarse for an idle minute."""
    out = {}
    try:
        tids = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return out
    for tid in tids:
        status = read(f"/proc/{pid}/task/{tid}/status")
        name = re.search(r"^Name:\s*(.*)$", status, re.M)
        switches = re.search(r"^voluntary_ctxt_switches:\s*(\d+)", status, re.M)
        switches = int(switches.group(1)) if switches else 0
        sched = read(f"/proc/{pid}/task/{tid}/schedstat").split()
        ran = int(sched[0]) / 1e9 if sched else 0.0
        out[tid] = (name.group(1) if name else "?", switches, ran)
    return out


def status_kb(pid, key):
    m = re.search(rf"^{key}:\s*(\d+)", read(f"/proc/{pid}/status"), re.M)
    return int(m.group(1)) if m else 0


def memory_groups(pid):
    """Resident kB of the process's mappings grouped by what they hold."""
    groups = {}
    current = None
    for line in read(f"/proc/{pid}/smaps").splitlines():
        head = re.match(r"^[0-9a-f]+-[0-9a-f]+ \S+ \S+ \S+ \S+\s*(.*)$", line)
        if head:
            current = classify(head.group(1))
            continue
        m = re.match(r"^Rss:\s+(\d+) kB", line)
        if m and current:
            groups[current] = groups.get(current, 0) + int(m.group(1))
    return groups


def classify(path):
    name = os.path.basename(path)
    rules = [
        (r"libQt6", "Qt libraries"), (r"\.(ttf|otf|ttc|pcf)", "fonts (mapped files)"),
        (r"libfontconfig|libfreetype|libharfbuzz|libpng|libbrotli", "font and picture libraries"),
        (r"libnss|libsoftokn|libfreebl|libnspr|libplc|libplds|libsmime|libssl3|libnssutil",
         "NSS"), (r"libsqlcipher", "SQLCipher"), (r"libcrypto|libssl", "OpenSSL"),
        (r"libgipsshell|libmorvandel|libparlovine|libpelkomora|libjxmd5|libCM_|libPcSmart",
         "our libraries"), (r"^ombrix$", "the program"),
        (r"libicu", "ICU data and libraries"), (r"libstdc|libc\.|libm\.|ld-linux|libgcc", "C/C++ runtime"),
        (r"libX|libxcb|libxkb|libGL|libEGL|libdrm|libgbm", "X11 and GL"),
        (r"libopus|libbcg729|libspeex|libsrtp", "codecs and SRTP"),
    ]
    if path == "[heap]":
        return "heap"
    if path.startswith("[stack"):
        return "stacks"
    if path == "":
        return "anonymous (heap arenas, thread stacks, pictures)"
    if path.startswith("/dev/shm") or "SYSV" in path or path.startswith("/memfd"):
        return "shared memory (window surfaces)"
    for pattern, group in rules:
        if re.search(pattern, name):
            return group
    if path.startswith("["):
        return "kernel ([vdso] ...)"
    return "other files: " + name if name.endswith((".so", ".cache")) or ".so." in name else "other files"


class Demo:
    def __init__(self, bin_dir, work):
        self.bin = bin_dir
        self.work = work
        self.procs = []
        self.display = None
        ports = {k: free_port() for k in ("locator", "signalling", "data", "relay", "media")}
        self.ports = ports
        conf = read(os.path.join(ROOT, "localservice", "demo-accounts.conf"))
        conf = re.sub(r"(?m)^locator_port = .*", f"locator_port = {ports['locator']}", conf)
        conf = re.sub(r"(?m)^signalling_port = .*", f"signalling_port = {ports['signalling']}", conf)
        conf = re.sub(r"(?m)^dataserver_port = .*", f"dataserver_port = {ports['data']}", conf)
        conf = re.sub(r"(?m)^port = .*", f"port = {ports['relay']}", conf)
        with open(os.path.join(work, "localservice.conf"), "w") as f:
            f.write(conf)

    def start(self, args, log, env=None):
        out = open(os.path.join(self.work, log), "w")
        p = subprocess.Popen(args, stdout=out, stderr=subprocess.STDOUT,
                             env={**os.environ, **(env or {})})
        self.procs.append(p)
        return p

    def services(self):
        self.start([os.path.join(self.bin, "ombrix-localservice"), "--config",
                    os.path.join(self.work, "localservice.conf"), "--media-port",
                    str(self.ports["media"])], "localservice.log")
        if not wait_for(lambda: "Locator, listening" in read(self.log("localservice.log")), 20):
            raise RuntimeError("the local service did not start")
        self.locator = f"127.0.0.1:{self.ports['locator']}"
        self.start([os.path.join(self.bin, "ombrix-demo-peer"), "10002", "bob", "300"], "peer.log",
                   {"MORVANDEL_LOCATOR1": self.locator, "OMBRIX_SOUND": "null"})
        if not wait_for(lambda: "event 1\n" in read(self.log("peer.log")), 20):
            raise RuntimeError("the demo peer did not log in")
        if shutil.which("Xvfb"):
            # A display number of our own, clear of the other runs on this machine.
            for n in range(100 + os.getpid() % 400, 1000):
                if not os.path.exists(f"/tmp/.X11-unix/X{n}") and not os.path.exists(
                        f"/tmp/.X{n}-lock"):
                    break
            self.start(["Xvfb", f":{n}", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"],
                       "xvfb.log")
            if wait_for(lambda: os.path.exists(f"/tmp/.X11-unix/X{n}"), 20):
                self.display = f":{n}"

    def log(self, name):
        return os.path.join(self.work, name)

    def program(self, name, env):
        run = os.path.join(self.work, name)
        for d in ("home", "config", "data", "run", "registry"):
            os.makedirs(os.path.join(run, d), exist_ok=True)
        os.chmod(os.path.join(run, "run"), 0o700)
        with open(os.path.join(run, "registry", "registry.reg"), "w") as f:
            f.write("REGEDIT4\n\n[HKEY_CURRENT_USER\\Software\\Tarv1511\\Ombrix\\1.0]\n"
                    f"\"DataServer Port\"=dword:{self.ports['data']:08x}\n"
                    "\"UILanguageFile\"=\"English.lang\"\n\"StartupHide\"=dword:00000000\n"
                    "\"AEC Enabled\"=dword:00000001\n")
        tone = os.path.join(self.work, "mic.wav")
        if not os.path.exists(tone):
            subprocess.run(["sox", "-n", "-r", "16000", "-c", "1", "-b", "16", tone, "synth", "3",
                            "sine", "440", "vol", "0.3"], check=False)
        base = {"HOME": run + "/home", "XDG_CONFIG_HOME": run + "/config",
                "XDG_DATA_HOME": run + "/data", "XDG_RUNTIME_DIR": run + "/run",
                "OMBRIX_CONFIG_DIR": run + "/registry", "MORVANDEL_LOCATOR1": self.locator,
                "OMBRIX_SOUND": "wav", "OMBRIX_SOUND_LOOP": "1",
                "OMBRIX_SOUND_WAV_IN": f"{tone};{tone}",
                "OMBRIX_SOUND_WAV_OUT": f"{run}/tones.wav;{run}/spk.wav"}
        if self.display:
            base["DISPLAY"] = self.display
        else:
            base["QT_QPA_PLATFORM"] = "offscreen"
        # The demo build: the program with the first login and the tour that drive it.
        return self.start([os.path.join(self.bin, "ombrix-demo")], name + ".log", {**base, **env})

    def stop(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(20)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()


def logged_in(demo):
    return "10001 registered from " in read(demo.log("localservice.log"))


def measure(pid, seconds):
    """CPU and wake-ups of every thread over the window. The threads are read twice a
    second, so a thread that ends in the window keeps what it did until its last
    reading (the process's own total comes in 10 ms ticks, too coarse for an idle
    minute); what a thread does in its last half second is lost, a thread's exit."""
    t0, s0 = time.monotonic(), threads(pid)
    seen = dict(s0)
    end = t0 + seconds
    while True:
        now = time.monotonic()
        if now >= end:
            break
        time.sleep(min(0.5, end - now))
        seen.update(threads(pid))
    t1 = time.monotonic()
    s1 = threads(pid)
    seen.update(s1)
    span = t1 - t0
    per_thread = []
    ran = 0.0
    for tid, (name, switches, cpu) in seen.items():
        _, switches0, cpu0 = s0.get(tid, (name, 0, 0.0))
        per_thread.append(((switches - switches0) / span, name, tid, (cpu - cpu0) * 60 / span))
        ran += cpu - cpu0
    per_thread.sort(reverse=True)
    ended = [(tid, seen[tid][0]) for tid in seen if tid not in s1]
    return {"cpu_per_min": ran * 60 / span, "wakeups": sum(t[0] for t in per_thread),
            "threads": len(s1), "per_thread": per_thread, "ended": ended}


def main():
    bin_dir, out_json = sys.argv[1], sys.argv[2]
    idle_s = float(os.environ.get("OMBRIX_BENCH_IDLE_SECONDS", "60"))
    call_s = float(os.environ.get("OMBRIX_BENCH_CALL_SECONDS", "30"))
    work = tempfile.mkdtemp(prefix="ombrix-program-bench-")
    demo = Demo(bin_dir, work)
    result = {"name": "BM_Program"}
    try:
        demo.services()
        # 1. Logged in and idle.
        p = demo.program("idle", {"OMBRIX_DEMO_LOGIN": "alice:alice"})
        if not wait_for(lambda: logged_in(demo), 60):
            raise RuntimeError("the program did not log in")
        # The login's own work is over, and the text cursor has stopped blinking (it
        # stops after 10 s without input, as desktops do).
        time.sleep(15)
        idle = measure(p.pid, idle_s)
        print(f"idle: the program's own process ({p.pid}) and its threads over {idle_s:.0f} s "
              "from 15 s after the login; the local service, the demo peer and the display "
              "are not counted", file=sys.stderr)
        result.update(idle_cpu_s_per_min=idle["cpu_per_min"], idle_wakeups_per_s=idle["wakeups"],
                      idle_threads=idle["threads"], idle_rss_MB=status_kb(p.pid, "VmRSS") / 1024)
        groups = memory_groups(p.pid)
        print(f"idle: {idle['cpu_per_min']:.3f} CPU-s/min, {idle['wakeups']:.2f} wake-ups/s, "
              f"{idle['threads']} threads, RSS {result['idle_rss_MB']:.1f} MB", file=sys.stderr)
        print("threads that woke (wake-ups per second, CPU-s per minute):", file=sys.stderr)
        for rate, name, tid, cpu in idle["per_thread"]:
            if rate > 0 or cpu > 0.0005:
                print(f"  {rate:7.2f}  {cpu:6.4f}  {name} ({tid})", file=sys.stderr)
        for tid, name in idle["ended"]:
            print(f"  ended in the window: {name} ({tid})", file=sys.stderr)
        print("resident memory by mapping:", file=sys.stderr)
        for group, kb in sorted(groups.items(), key=lambda g: -g[1]):
            if kb >= 100:
                print(f"  {kb / 1024:7.1f} MB  {group}", file=sys.stderr)
        result["rss_groups_MB"] = {g: kb / 1024 for g, kb in groups.items()}
        p.send_signal(signal.SIGTERM)
        p.wait(30)

        # 2. In a call with the answering peer, echo control on.
        shots = os.path.join(work, "shots")
        p = demo.program("call", {"OMBRIX_SCREENSHOTS": shots,
                                  "OMBRIX_SCREENSHOT_LOGIN": "alice:alice",
                                  "OMBRIX_SCREENSHOT_CALL": "10002",
                                  "OMBRIX_SCREENSHOT_TALK_MS": str(int((call_s + 10) * 1000))})
        if not wait_for(lambda: os.path.exists(os.path.join(shots, "main-in-call.png")), 120):
            raise RuntimeError("the call did not start")
        time.sleep(2)
        print(f"call: the program's process is {p.pid}", file=sys.stderr, flush=True)
        call = measure(p.pid, call_s)
        result.update(call_cpu_s_per_min=call["cpu_per_min"], call_wakeups_per_s=call["wakeups"],
                      call_rss_MB=status_kb(p.pid, "VmRSS") / 1024)
        print(f"call: {call['cpu_per_min']:.3f} CPU-s per call-minute, {call['wakeups']:.1f} "
              f"wake-ups/s, RSS {result['call_rss_MB']:.1f} MB", file=sys.stderr)
        print("threads in the call (wake-ups per second, CPU-s per call-minute):", file=sys.stderr)
        for rate, name, tid, cpu in call["per_thread"]:
            if rate > 0 or cpu > 0.001:
                print(f"  {rate:7.2f}  {cpu:6.3f}  {name} ({tid})", file=sys.stderr)
        p.wait(120)
    except Exception as e:  # the table shows the failure
        result.update(error_occurred=True, error_message=str(e))
        print(f"program bench: {e} (files in {work})", file=sys.stderr)
    finally:
        demo.stop()
    with open(out_json, "w") as f:
        json.dump({"benchmarks": [result]}, f, indent=1)
    if not result.get("error_occurred"):
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
