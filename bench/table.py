#!/usr/bin/env python3
"""Prints the table of bench/run-all.sh from the benchmarks' JSON files in one folder."""
import json
import os
import sys

folder = sys.argv[1]
CODEC = {0: "PCMU", 8: "PCMA", 18: "G729", 102: "OPUS-NB", 103: "OPUS-WB"}
STYLE = {17: 102, 16: 103, 3: 18}  # the client's codec styles and their slots


def load(name):
    try:
        with open(os.path.join(folder, name + ".json")) as f:
            return json.load(f)["benchmarks"]
    except (OSError, ValueError, KeyError):
        return []


def find(benchmarks, prefix):
    """The benchmarks of a name; one that failed gets a row of its own and no figures."""
    found = []
    for b in benchmarks:
        if not b["name"].startswith(prefix):
            continue
        if b.get("error_occurred"):
            row(b["name"], "failed: " + b.get("error_message", ""))
        else:
            found.append(b)
    return found


def arg(b, index=0):
    return int(b["name"].split("/")[1 + index])


rows = []


def row(measure, value, goal=""):
    rows.append((measure, value, goal))


for b in find(load("login_bench"), "BM_LoginToEvent1"):
    row("login JX_RASLogin2 -> event 1, median (p90)",
        f"{b['median_ms']:.2f} ms ({b['p90_ms']:.2f})", "< 5 ms")
for b in find(load("login_bench"), "BM_FirstLoginFreshProcess"):
    row("first login of a fresh process, median (min-max)",
        f"{b['median_ms']:.2f} ms ({b['min_ms']:.2f}-{b['max_ms']:.2f})", "< 10 ms")
for b in find(load("login_bench"), "BM_IdleLoggedInClient"):
    row("idle logged-in client, CPU per minute", f"{b['idle_client_cpu_s_per_min']:.3f} s",
        "<= 0.05 s")
    row("idle logged-in client, wake-ups per second / threads",
        f"{b['idle_client_wakeups_per_s']:.1f} / {b['idle_client_threads']:.0f}", "")

for b in find(load("voice_pacing_bench"), "BM_SendPacing"):
    pt, ms = arg(b, 0), arg(b, 1)
    row(f"send pacing {CODEC[pt]} {ms} ms: max (p99) deviation, sender wake-ups/s",
        f"{b['max_dev_ms']:.2f} ms ({b['p99_dev_ms']:.2f}), {b['sender_wakeups_per_s']:.0f}/s",
        "max < 1 ms")
    if "floor_max_dev_ms" in b:
        row(f"  same seconds, a bare thread at {ms} ms: max (p99); at nice -11, 1 us slack",
            f"{b['floor_max_dev_ms']:.2f} ms ({b['floor_p99_dev_ms']:.2f}); "
            f"{b['floor_tuned_max_dev_ms']:.2f} ms ({b['floor_tuned_p99_dev_ms']:.2f})", "")

# The codec's own encode + decode of one minute: 3000 frames of 20 ms in one thread.
codec_cost = {}
for b in find(load("voice_codec_bench"), "BM_EncodeDecodeFrame"):
    scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[b.get("time_unit", "ns")]
    pt = [k for k, v in CODEC.items() if v == b.get("label")]
    if pt:
        codec_cost[pt[0]] = b["cpu_time"] * scale * 3000
for pt, cost in sorted(codec_cost.items()):
    row(f"codec {CODEC[pt]}: own encode + decode of one minute", f"{cost:.3f} s", "")

def process_cpu(b):
    """The whole process's CPU per call-minute, setting up and tearing down included."""
    if "process_cpu_s_per_min_A" not in b:
        return ""
    return f", {max(b['process_cpu_s_per_min_A'], b['process_cpu_s_per_min_B']):.3f} s"


floors = []
for b in find(load("voice_cpu_bench"), "BM_TwoProcessCall"):
    pt = arg(b)
    floor = b["floor_50Hz_wakeups_cpu_s_per_min"]
    floors.append(floor)
    cpu = max(b["cpu_s_per_call_min_A"], b["cpu_s_per_call_min_B"])
    over = cpu - codec_cost.get(pt, 0.0)
    row(f"engine-only call {CODEC[pt]}: CPU per call-minute per side (overhead / floor)",
        f"{cpu:.3f} s ({over:.3f} / {floor:.3f} = {over / floor:.1f}x)", "overhead <= 2x floor")
    row(f"engine-only call {CODEC[pt]}: peak RSS, wake-ups/s, whole process CPU/min",
        f"{max(b['max_rss_MB_A'], b['max_rss_MB_B']):.1f} MB, "
        f"{max(b['wakeups_per_s_A'], b['wakeups_per_s_B']):.0f}/s{process_cpu(b)}", "<= 10 MB")
floor = sorted(floors)[len(floors) // 2] if floors else 0.0
if floors:
    row("floor: a thread waking every 20 ms, CPU per minute (median)", f"{floor:.3f} s", "")
exchange = sorted(b["floor_50Hz_exchange_cpu_s_per_min"]
                  for b in find(load("voice_cpu_bench"), "BM_TwoProcessCall")
                  if "floor_50Hz_exchange_cpu_s_per_min" in b)
if exchange and floor:
    least = exchange[len(exchange) // 2]
    row("the same thread also sending and reading one 172-byte packet per wake (median)",
        f"{least:.3f} s = {least / floor:.1f}x floor", "")

for b in find(load("callmedia_cpu_bench"), "BM_CallCpu"):
    pt = STYLE.get(arg(b), 0)
    cpu = max(b["cpu_s_per_call_min_A"], b["cpu_s_per_call_min_B"])
    over = cpu - codec_cost.get(pt, 0.0)
    ratio = f" = {over / floor:.1f}x" if floor else ""
    row(f"through two clients {CODEC[pt]}: CPU per call-minute per side (overhead / floor)",
        f"{cpu:.3f} s ({over:.3f} / {floor:.3f}{ratio})", "overhead <= 2x floor")
    if "max_rss_MB_A" in b:
        row(f"through two clients {CODEC[pt]}: peak RSS, wake-ups/s, whole process CPU/min",
            f"{max(b['max_rss_MB_A'], b['max_rss_MB_B']):.1f} MB, "
            f"{max(b['wakeups_per_s_A'], b['wakeups_per_s_B']):.0f}/s{process_cpu(b)}",
            "<= 10 MB")
    if "tone_left_over_dB" in b:
        row(f"through two clients {CODEC[pt]}: 1 kHz tone (peak 0.5) left over beside it, "
            "20 s / cleanest second, peak",
            f"{b['tone_left_over_dB']:.1f} dB / {b['tone_cleanest_second_dB']:.1f} dB, "
            f"{b['tone_peak']:.3f}",
            # G.729 itself leaves about -30 dB of a pure tone: what the call adds is the gap
            # between the two figures.
            "the cleanest second's, peak <= 0.5" if pt == 18 else "<= -35 dB, peak <= 0.5")

for b in find(load("voice_clean_tone_bench"), "BM_CleanTone"):
    name = b.get("label", str(arg(b)))
    row(f"real-time call on a loaded two-core machine {name}: 1 kHz tone (peak 0.5) left over "
        "beside it without the worst 100 ms / first half second, peak",
        f"{b['without_worst_100ms_dB']:.1f} dB / {b['first_half_second_dB']:.1f} dB, "
        f"{b['peak']:.3f}",
        f"<= {-35.5 if name == 'OpusNarrow' else -37} dB / <= -30 dB, peak <= 0.540")

for b in find(load("voice_call_bench"), "BM_OneWayLatency"):
    # G.729's own look-ahead and onset hold it at 43-44 ms: no goal for it.
    row(f"one-way latency engine to engine {CODEC[arg(b)]} 20 ms: median (min-max)",
        f"{b['median_ms']:.1f} ms ({b['min_ms']:.1f}-{b['max_ms']:.1f})",
        "none (the codec's own delay)" if arg(b) == 18 else "<= 40 ms")
for b in find(load("callmedia_latency_bench"), "BM_OneWayLatency"):
    pt = STYLE.get(arg(b), 0)
    row(f"one-way latency through two clients {CODEC[pt]}: median (min-max)",
        f"{b['median_ms']:.1f} ms ({b['min_ms']:.1f}-{b['max_ms']:.1f})",
        "<= packet time + 30 ms")

for b in find(load("callclient_memory_bench"), "BM_ClientInCall"):
    pt = STYLE.get(arg(b), 0)
    route = "relayed" if arg(b, 1) else "direct"
    row(f"headless client in a call {CODEC[pt]} {route}: peak RSS, threads",
        f"{max(b['max_rss_MB_A'], b['max_rss_MB_B']):.1f} MB, "
        f"{max(b['threads_A'], b['threads_B']):.0f}", "<= 10 MB")

for b in find(load("program_bench"), "BM_Program"):
    row("ombrix logged in, idle: CPU per minute", f"{b['idle_cpu_s_per_min']:.3f} s", "<= 0.05 s")
    row("ombrix logged in, idle: wake-ups per second / threads",
        f"{b['idle_wakeups_per_s']:.2f} / {b['idle_threads']:.0f}", "<= 1.5/s")
    row("ombrix in a call, echo control on: CPU per call-minute",
        f"{b['call_cpu_s_per_min']:.3f} s", "<= 0.8x another softphone (compare-softphone.sh)")
    row("ombrix RSS idle / in a call", f"{b['idle_rss_MB']:.1f} / {b['call_rss_MB']:.1f} MB", "")

width = max(len(r[0]) for r in rows) if rows else 10
vwidth = max(len(r[1]) for r in rows) if rows else 10
print(f"{'measure':<{width}}  {'figure':<{vwidth}}  goal")
print("-" * (width + vwidth + 20))
for measure, value, goal in rows:
    print(f"{measure:<{width}}  {value:<{vwidth}}  {goal}")
