// CPU seconds per call-minute: two channels of one engine call each other over
// loopback UDP, microphone and speakers on the WAV backend, paced faster than
// real time so that a simulated minute takes a few seconds.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <thread>

#include "platform/sound/Sound.h"
#include "platform/sound/WavFile.h"
#include "voiceengine/GIPSShell.h"

namespace fs = std::filesystem;
namespace snd = platform::sound;

namespace {

constexpr double kSpeed = 20;  // a simulated minute in three seconds

int freeEvenPort(const char* ip) {
    for (int i = 0; i < 50; ++i) {
        int s = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, ip, &a.sin_addr);
        bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        socklen_t len = sizeof(a);
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
        close(s);
        const int port = ntohs(a.sin_port);
        if (port % 2 == 0 && port < 65000) return port;
    }
    return 0;
}

double cpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

void BM_CallMinute(benchmark::State& state) {
    const int pt = int(state.range(0));
    const fs::path dir =
        fs::temp_directory_path() / ("ombrix-voice-bench-" + std::to_string(getpid()));
    fs::create_directories(dir);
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
        ports[side] = freeEvenPort(ips[side]);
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
    fs::remove_all(dir);
}

// One-way latency, microphone to speaker: one channel sends to its own port, in real time.
void BM_OneWayLatency(benchmark::State& state) {
    const int pt = int(state.range(0));
    const fs::path dir =
        fs::temp_directory_path() / ("ombrix-voice-latency-" + std::to_string(getpid()));
    fs::create_directories(dir);
    constexpr double kOnset = 0.5;
    snd::WavData mic{16000, 1, std::vector<int16_t>(16000 * 2)};
    for (size_t i = size_t(kOnset * 16000); i < mic.samples.size(); ++i)
        mic.samples[i] = int16_t(10000 * std::sin(2 * M_PI * 1000 * double(i) / 16000));
    snd::writeWavFile(dir / "mic.wav", mic);
    snd::WavSoundConfig config;
    snd::WavDeviceSpec in, out;
    in.path = dir / "mic.wav";
    out.path = dir / "spk.wav";
    config.inputs = {in};
    config.outputs = {out};
    snd::setSoundSystem(snd::makeWavSoundSystem(config));
    GS_GIPSVE_Init(0, 0, 0, 0, 0, 1);
    GS_CodecInst codec{};
    for (int i = 0; i < GS_GIPSVE_GetNofCodecs(); ++i)
        if (GS_GIPSVE_GetCodec(i, &codec) == 0 && codec.pltype == pt) break;
    state.SetLabel(codec.plname);
    const int ch = GS_GIPSVE_CreateChannel();
    const int port = freeEvenPort("127.0.0.2");
    for (auto _ : state) {
        GS_GIPSVE_SetRecPort(ch, port, 0, "127.0.0.2", nullptr);
        GS_GIPSVE_StartListen(ch);
        GS_GIPSVE_SetSendCodec(ch, &codec);
        GS_GIPSVE_SetSendPort(ch, port, 0);
        GS_GIPSVE_SetSendIP(ch, "127.0.0.2");
        const auto t0 = std::chrono::steady_clock::now();
        GS_GIPSVE_StartPlayout(ch);
        const auto t1 = std::chrono::steady_clock::now();
        GS_GIPSVE_StartSend(ch);
        const double sendOffset =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        const double playOffset = std::chrono::duration<double>(t1 - t0).count();
        std::this_thread::sleep_for(std::chrono::milliseconds(1200));
        GS_GIPSVE_StopSend(ch);
        GS_GIPSVE_StopPlayout(ch);
        GS_GIPSVE_StopListen(ch);
        auto heard = snd::readWavFile(dir / "spk.wav");
        double onset = -1;
        for (size_t i = 0; heard.ok && i < heard.wav.samples.size(); ++i)
            if (std::abs(heard.wav.samples[i]) > 3000) {
                onset = double(i) / 16000;
                break;
            }
        state.counters["latency_ms"] =
            onset < 0 ? -1 : 1000 * (onset + playOffset - (kOnset + sendOffset));
    }
    GS_GIPSVE_Terminate();
    snd::setSoundSystem(nullptr);
    fs::remove_all(dir);
}

}  // namespace

BENCHMARK(BM_OneWayLatency)
    ->Arg(0)
    ->Arg(18)
    ->Arg(103)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CallMinute)
    ->Arg(0)
    ->Arg(8)
    ->Arg(18)
    ->Arg(102)
    ->Arg(103)
    ->Iterations(1)
    ->Unit(benchmark::kSecond);
BENCHMARK_MAIN();
