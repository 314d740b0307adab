// Inside one engine: CPU seconds per simulated call-minute (two channels call each other over
// loopback UDP, WAV microphone and speakers paced faster than real time, echo cancelling and
// noise suppression on), and the one-way latency of each codec with 20 ms packets.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <thread>

#include "../BenchProcess.h"
#include "../ClockSound.h"
#include "platform/sound/Sound.h"
#include "platform/sound/WavFile.h"
#include "testsupport/TempDir.h"
#include "voiceengine/GIPSShell.h"

namespace fs = std::filesystem;
namespace snd = platform::sound;

namespace {

constexpr double kSpeed = 20;  // a simulated minute in three seconds

double cpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

void BM_CallMinute(benchmark::State& state) {
    const int pt = int(state.range(0));
    const ombrix::testsupport::TempDir scratch("ombrix-voice-bench");
    const fs::path& dir = scratch.path();
    snd::WavData mic{16000, 1, std::vector<int16_t>(16000 * 10)};
    for (size_t i = 0; i < mic.samples.size(); ++i) {
        const double t = double(i) / 16000;
        mic.samples[i] = int16_t(6000 * std::sin(2 * M_PI * (200 + 100 * std::sin(t)) * t) *
                                 (0.5 + 0.5 * std::sin(2 * M_PI * 0.7 * t)));
    }
    snd::writeWavFile(dir / "mic.wav", mic);
    snd::WavSoundConfig config;
    snd::WavDeviceSpec in, out;
    in.path = dir / "mic.wav";
    out.path = dir / "spk.wav";
    config.inputs = {in};
    config.outputs = {out};
    config.speed = kSpeed;
    config.loopInputs = true;
    snd::setSoundSystem(snd::makeWavSoundSystem(config));

    GS_GIPSVE_Init(0, 0, 0, 0, 0, 1);
    GS_GIPSVE_SetECStatus(2);
    GS_GIPSVE_SetNRStatus(1);
    GS_CodecInst codec{};
    for (int i = 0; i < GS_GIPSVE_GetNofCodecs(); ++i)
        if (GS_GIPSVE_GetCodec(i, &codec) == 0 && codec.pltype == pt) break;
    state.SetLabel(codec.plname);
    const char* ips[2] = {"127.0.0.2", "127.0.0.3"};
    int ports[2], ch[2];
    for (int side = 0; side < 2; ++side) {
        ports[side] = benchutil::FreeEvenPort(ips[side]);
        ch[side] = GS_GIPSVE_CreateChannel();
    }
    for (auto _ : state) {
        for (int side = 0; side < 2; ++side) {
            GS_GIPSVE_SetRecPort(ch[side], ports[side], 0, ips[side], nullptr);
            GS_GIPSVE_StartListen(ch[side]);
            GS_GIPSVE_StartPlayout(ch[side]);
            GS_GIPSVE_SetSendCodec(ch[side], &codec);
            GS_GIPSVE_SetSendPort(ch[side], ports[1 - side], 0);
            GS_GIPSVE_SetSendIP(ch[side], ips[1 - side]);
            GS_GIPSVE_StartSend(ch[side]);
        }
        const double cpu0 = cpuSeconds();
        std::this_thread::sleep_for(std::chrono::duration<double>(60.0 / kSpeed));
        const double cpu = cpuSeconds() - cpu0;
        for (int side = 0; side < 2; ++side) {
            GS_GIPSVE_StopListen(ch[side]);
            GS_GIPSVE_StopPlayout(ch[side]);
            GS_GIPSVE_StopSend(ch[side]);
        }
        // Both sides run in this process: halve for one side.
        state.counters["cpu_s_per_call_minute_per_side"] = cpu / 2;
    }
    GS_GIPSVE_Terminate();
    snd::setSoundSystem(nullptr);
}

// One-way latency, microphone to speaker: one channel sends 20 ms packets to its own port, in
// real time, with sound devices that keep the monotonic clock (a late playout write costs the
// time it was late, as on a real device). The microphone starts a 200 ms tone burst every
// second; the latency of each is when its onset is heard less when it was played. Median,
// minimum and maximum over the bursts.
void BM_OneWayLatency(benchmark::State& state) {
    constexpr int kBursts = 8;
    constexpr int64_t kPeriodNs = 1000000000;
    const int pt = int(state.range(0));
    clocksound::Shared shared;
    snd::setSoundSystem(std::make_shared<clocksound::ClockSoundSystem>(shared));
    GS_GIPSVE_Init(0, 0, 0, 0, 0, 1);
    GS_CodecInst codec{};
    for (int i = 0; i < GS_GIPSVE_GetNofCodecs(); ++i)
        if (GS_GIPSVE_GetCodec(i, &codec) == 0 && codec.pltype == pt) break;
    codec.pacsize = codec.plfreq / 50;
    state.SetLabel(codec.plname);
    const int ch = GS_GIPSVE_CreateChannel();
    const int port = benchutil::FreeEvenPort("127.0.0.2");
    std::vector<double> latenciesMs;
    for (auto _ : state) {
        GS_GIPSVE_SetRecPort(ch, port, 0, "127.0.0.2", nullptr);
        GS_GIPSVE_StartListen(ch);
        GS_GIPSVE_SetSendCodec(ch, &codec);
        GS_GIPSVE_SetSendPort(ch, port, 0);
        GS_GIPSVE_SetSendIP(ch, "127.0.0.2");
        GS_GIPSVE_StartPlayout(ch);
        GS_GIPSVE_StartSend(ch);
        const int64_t first = clocksound::Ns(clocksound::Clock::now()) + kPeriodNs;
        {
            std::lock_guard lock(shared.mu);
            shared.burstStartNs = first;
            shared.periodNs = kPeriodNs;
        }
        std::this_thread::sleep_for(std::chrono::nanoseconds(kPeriodNs * (kBursts + 1)) +
                                    std::chrono::milliseconds(500));
        GS_GIPSVE_StopSend(ch);
        GS_GIPSVE_StopPlayout(ch);
        GS_GIPSVE_StopListen(ch);
        std::lock_guard lock(shared.mu);
        for (int64_t t : shared.onsetsNs) {
            if (t < first) continue;
            const int64_t burst = (t - first) / kPeriodNs, into = (t - first) % kPeriodNs;
            // Bursts last 200 ms: an onset late in a period is noise, not a burst.
            if (burst < kBursts && into < kPeriodNs * 8 / 10)
                latenciesMs.push_back(double(into) / 1e6);
        }
    }
    GS_GIPSVE_Terminate();
    snd::setSoundSystem(nullptr);
    if (latenciesMs.empty()) {
        state.SkipWithError("no burst was heard");
        return;
    }
    std::sort(latenciesMs.begin(), latenciesMs.end());
    state.counters["median_ms"] = latenciesMs[latenciesMs.size() / 2];
    state.counters["min_ms"] = latenciesMs.front();
    state.counters["max_ms"] = latenciesMs.back();
    state.counters["bursts_heard"] = double(latenciesMs.size());
}

}  // namespace

BENCHMARK(BM_OneWayLatency)
    ->Arg(0)
    ->Arg(18)
    ->Arg(102)
    ->Arg(103)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);
BENCHMARK(BM_CallMinute)
    ->Arg(0)
    ->Arg(8)
    ->Arg(18)
    ->Arg(102)
    ->Arg(103)
    ->Iterations(1)
    ->Unit(benchmark::kSecond);
BENCHMARK_MAIN();
