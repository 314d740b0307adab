// CPU seconds per call-minute per client: two processes, each one line's media
// control with the real engine and WAV sound devices, talk for a simulated
// minute (devices paced four times faster than real time). Each process tells its
// user + system time before the call starts and after it ends (the call's share; the
// whole process's time is printed beside it); its peak resident set comes from /proc
// before it quits. A's microphone is a 1 kHz tone (peak 0.5): what B hears beside it, after a
// notch at the tone, is printed per codec.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "../BenchProcess.h"
#include "AudioAnalysis.h"
#include "testsupport/TempDir.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
constexpr int kSpeed = 4;
constexpr double kCallMinutes = 1.0;

using Proc = benchutil::Child;

Proc Start(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    return benchutil::SpawnPiped(args, env, "OMBRIX_SOUND");
}

std::string ReadLine(Proc& p) {
    std::string line;
    char c;
    pollfd f{p.out, POLLIN, 0};
    while (poll(&f, 1, 30000) > 0 && read(p.out, &c, 1) == 1 && c != '\n') line.push_back(c);
    return line;
}

std::string Say(Proc& p, const std::string& cmd) {
    const std::string text = cmd + "\n";
    (void)!write(p.in, text.data(), text.size());
    return ReadLine(p);
}

// The peer's user + system seconds so far.
double Cpu(Proc& p) {
    const std::string answer = Say(p, "cpu");
    return answer.size() > 7 ? std::atof(answer.c_str() + 7) : 0;
}

struct Usage {
    double cpuSeconds = 0;      // the whole process
    double callCpuSeconds = 0;  // from the start of the call to its end
    double maxRssMb = 0;
    double switches = 0;  // voluntary and forced context switches: the process's wake-ups
};

// Resource usage of the ended process.
Usage Finish(Proc& p) {
    const double peak = benchutil::PeakRssMb(p.pid);
    Say(p, "quit");
    int status = 0;
    rusage ru{};
    wait4(p.pid, &status, 0, &ru);
    close(p.in);
    close(p.out);
    Usage u;
    u.cpuSeconds = double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                   double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    u.maxRssMb = peak;
    u.switches = double(ru.ru_nvcsw + ru.ru_nivcsw);
    return u;
}

void BM_CallCpu(benchmark::State& state) {
    const int codec = int(state.range(0));
    const ombrix::testsupport::TempDir scratch("callmedia-bench");
    const fs::path& dir = scratch.path();
    // Short tones, looped: the file device holds its whole file in memory, and a call-long
    // file would be counted as the client's memory. A's at the engine's rate and half of full
    // scale: what B hears of it beside the tone is the call's own.
    constexpr int kToneAmplitude = 16384;
    voicetest::WriteTone((dir / "micA.wav").string(), 1000, 10, kToneAmplitude, 16000);
    voicetest::WriteTone((dir / "micB.wav").string(), 1600, 10);
    Usage usageA, usageB;
    for (auto _ : state) {
        auto spawn = [&](const char* ip, const char* side, const char* direction) {
            return Start(
                {VOICE_PEER_EXE, ip, "127.0.0.1", "9", std::to_string(codec), "1",
                 "00112233445566778899aabbccddeeff", direction},
                {"OMBRIX_SOUND=wav", "OMBRIX_SOUND_LOOP=1",
                 "OMBRIX_SOUND_SPEED=" + std::to_string(kSpeed),
                 "OMBRIX_SOUND_WAV_IN=" + (dir / ("mic" + std::string(side) + ".wav")).string(),
                 "OMBRIX_SOUND_WAV_OUT=" + (dir / ("spk" + std::string(side) + ".wav")).string()});
        };
        Proc a = spawn("127.0.0.92", "A", "2"), b = spawn("127.0.0.93", "B", "1");
        const std::string readyA = ReadLine(a), readyB = ReadLine(b);
        if (readyA.size() < 7 || readyB.size() < 7) {
            state.SkipWithError("peers did not start");
            break;
        }
        Say(a, "peer 127.0.0.93 " + readyB.substr(6));
        Say(b, "peer 127.0.0.92 " + readyA.substr(6));
        const double cpuA = Cpu(a), cpuB = Cpu(b);
        Say(a, "talk");
        Say(b, "talk");
        std::this_thread::sleep_for(std::chrono::milliseconds(int(kCallMinutes * 60000 / kSpeed)));
        Say(a, "stop");
        Say(b, "stop");
        const double callA = Cpu(a) - cpuA, callB = Cpu(b) - cpuB;
        usageA = Finish(a);
        usageB = Finish(b);
        usageA.callCpuSeconds = callA;
        usageB.callCpuSeconds = callB;
    }
    // What is left of A's tone at B once the tone is taken out: 20 s from a second after it
    // is first heard.
    voicetest::ToneReport heard;
    voicetest::ToneResidual left;
    if (voicetest::AnalyseTone((dir / "spkB.wav").string(), 1000, heard) &&
        heard.firstToneAt >= 0 &&
        voicetest::AnalyseToneResidual((dir / "spkB.wav").string(), 1000, heard.firstToneAt + 1,
                                       heard.firstToneAt + 21, left)) {
        state.counters["tone_left_over_dB"] = left.residualDb;
        state.counters["tone_cleanest_second_dB"] = left.cleanestSecondDb;
        state.counters["tone_peak"] = left.peak;
    }
    state.counters["cpu_s_per_call_min_A"] = usageA.callCpuSeconds / kCallMinutes;
    state.counters["cpu_s_per_call_min_B"] = usageB.callCpuSeconds / kCallMinutes;
    state.counters["process_cpu_s_per_min_A"] = usageA.cpuSeconds / kCallMinutes;
    state.counters["process_cpu_s_per_min_B"] = usageB.cpuSeconds / kCallMinutes;
    state.counters["max_rss_MB_A"] = usageA.maxRssMb;
    state.counters["max_rss_MB_B"] = usageB.maxRssMb;
    // Per second of the call as the devices ran it (faster than real time).
    const double seconds = kCallMinutes * 60 / kSpeed;
    state.counters["wakeups_per_s_A"] = usageA.switches / seconds;
    state.counters["wakeups_per_s_B"] = usageB.switches / seconds;
}
// Codec styles: 17 Opus 8 kHz, 16 Opus 16 kHz, 3 G.729 (media control offers no G.711 slot).
BENCHMARK(BM_CallCpu)
    ->Arg(17)
    ->Arg(16)
    ->Arg(3)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
