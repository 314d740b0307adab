// CPU seconds per call-minute per side and resident memory: two engine processes call each
// other on 127.0.0.2 and 127.0.0.3 with WAV files as microphone (a speech-like signal) and
// speaker, in real time. Each peer counts its own user + system time from the call's start
// to its end (setting up and tearing down the process are not the call's; the whole
// process's time is printed beside it); its peak resident set comes from /proc.
// OMBRIX_BENCH_CALL_SECONDS sets the call length (default 20 s; 60 s is the full measure),
// scaled to one minute. Beside it, the same run measures what a thread that only wakes every
// 20 ms costs on this machine (any client sending 20 ms packets wakes at least that often):
// the floor the figures stand on here; and what two threads cost that also send each other one
// packet per wake: the least one side of a call does, before any audio work.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "../BenchProcess.h"
#include "platform/sound/WavFile.h"
#include "testsupport/TempDir.h"

extern char** environ;
namespace fs = std::filesystem;
namespace snd = platform::sound;

namespace {

double callSeconds() {
    const char* v = std::getenv("OMBRIX_BENCH_CALL_SECONDS");
    const double s = v ? std::atof(v) : 0;
    return s > 0 ? s : 20;
}

using Peer = benchutil::Child;

// The engine peer, with our sound settings left out of its environment.
Peer spawnPeer(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    std::vector<std::string> all{VOICE_PEER_EXE};
    all.insert(all.end(), args.begin(), args.end());
    return benchutil::SpawnPiped(all, env, "OMBRIX_SOUND");
}

bool awaitReady(Peer& p) {
    std::string text;
    char c;
    while (text.find("READY\n") == std::string::npos && read(p.out, &c, 1) == 1) text += c;
    return text.find("READY\n") != std::string::npos;
}

double threadCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// A thread waking every 20 ms until told to stop; its CPU seconds per minute.
class WakeFloor {
public:
    WakeFloor()
        : thread_([this] {
              const double cpu0 = threadCpuSeconds();
              const auto start = std::chrono::steady_clock::now();
              auto due = start;
              while (!stop_) {
                  due += std::chrono::milliseconds(20);
                  std::this_thread::sleep_until(due);
              }
              const double wall =
                  std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
              perMinute_ = (threadCpuSeconds() - cpu0) * 60 / wall;
          }) {}
    ~WakeFloor() {
        if (thread_.joinable()) finish();
    }
    double finish() {
        stop_ = true;
        thread_.join();
        return perMinute_;
    }

private:
    std::atomic<bool> stop_{false};
    double perMinute_ = 0;
    std::thread thread_;
};

// Two threads that each wake every 20 ms, send the other one 172-byte datagram (a 20 ms PCMU
// packet) and read what came: the least one side of a call does in a period, with no audio
// work. Their CPU seconds per minute, the mean of the two.
class ExchangeFloor {
public:
    ExchangeFloor() {
        const char* ips[2] = {"127.0.0.4", "127.0.0.5"};
        for (int i = 0; i < 2; ++i) {
            fds_[i] = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            inet_pton(AF_INET, ips[i], &a.sin_addr);
            socklen_t len = sizeof a;
            if (fds_[i] < 0 || bind(fds_[i], reinterpret_cast<sockaddr*>(&a), len) != 0 ||
                getsockname(fds_[i], reinterpret_cast<sockaddr*>(&addr_[i]), &len) != 0)
                return;
        }
        const auto start = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
        for (int i = 0; i < 2; ++i) threads_[i] = std::thread([this, i, start] { run(i, start); });
    }
    ~ExchangeFloor() {
        finish();
        for (const int fd : fds_)
            if (fd >= 0) close(fd);
    }
    double finish() {
        stop_ = true;
        for (auto& t : threads_)
            if (t.joinable()) t.join();
        return (perMinute_[0] + perMinute_[1]) / 2;
    }

private:
    void run(int side, std::chrono::steady_clock::time_point start) {
        std::array<uint8_t, 172> packet{};
        std::array<std::array<uint8_t, 1500>, 8> bufs{};
        std::array<iovec, 8> iov{};
        std::array<mmsghdr, 8> msgs{};
        for (size_t i = 0; i < bufs.size(); ++i) {
            iov[i] = {bufs[i].data(), bufs[i].size()};
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
        }
        const sockaddr_in& to = addr_[1 - side];
        std::this_thread::sleep_until(start);
        const double cpu0 = threadCpuSeconds();
        auto due = start;
        while (!stop_) {
            due += std::chrono::milliseconds(20);
            std::this_thread::sleep_until(due);
            (void)!sendto(fds_[side], packet.data(), packet.size(), 0,
                          reinterpret_cast<const sockaddr*>(&to), sizeof to);
            (void)!recvmmsg(fds_[side], msgs.data(), unsigned(msgs.size()), MSG_DONTWAIT, nullptr);
        }
        const double wall =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        perMinute_[side] = (threadCpuSeconds() - cpu0) * 60 / wall;
    }

    int fds_[2] = {-1, -1};
    sockaddr_in addr_[2]{};
    std::atomic<bool> stop_{false};
    double perMinute_[2] = {0, 0};
    std::thread threads_[2];
};

struct Usage {
    double cpuSeconds = 0;      // the whole process
    double callCpuSeconds = 0;  // the call alone
    double maxRssMb = 0;
    double switches = 0;  // voluntary and forced context switches: the process's wake-ups
    bool ok = false;
};

Usage finish(Peer& p, benchutil::PeakRssWatch* watch = nullptr) {
    Usage u;
    if (p.in >= 0) close(p.in);
    std::string text;
    char buf[256];
    for (ssize_t n; (n = read(p.out, buf, sizeof buf)) > 0;) text.append(buf, size_t(n));
    close(p.out);
    // The peer's own count for the call, from its start to its end: setting up and tearing
    // down the process are not a call's cost.
    if (const auto at = text.find("CPU:"); at != std::string::npos)
        u.callCpuSeconds = std::atof(text.c_str() + at + 4);
    int status = 0;
    rusage ru{};
    if (p.pid > 0 && wait4(p.pid, &status, 0, &ru) == p.pid) {
        u.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        u.cpuSeconds = double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                       double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
        u.maxRssMb = watch ? watch->finish() : 0;
        u.switches = double(ru.ru_nvcsw + ru.ru_nivcsw);
    }
    return u;
}

void BM_TwoProcessCall(benchmark::State& state) {
    const int pt = int(state.range(0));
    const double seconds = callSeconds();
    const ombrix::testsupport::TempDir scratch("ombrix-voice-cpu");
    const fs::path& dir = scratch.path();
    snd::WavData mic{16000, 1, std::vector<int16_t>(16000 * 10)};
    for (size_t i = 0; i < mic.samples.size(); ++i) {
        const double t = double(i) / 16000;
        mic.samples[i] = int16_t(6000 * std::sin(2 * M_PI * (200 + 100 * std::sin(t)) * t) *
                                 (0.5 + 0.5 * std::sin(2 * M_PI * 0.7 * t)));
    }
    snd::writeWavFile(dir / "mic.wav", mic);
    const char* ips[2] = {"127.0.0.2", "127.0.0.3"};
    Usage usage[2];
    double floor = 0, exchangeFloor = 0;
    for (auto _ : state) {
        WakeFloor wakeFloor;
        ExchangeFloor exchange;
        const int ports[2] = {benchutil::FreeEvenPort(ips[0]), benchutil::FreeEvenPort(ips[1])};
        Peer peers[2];
        for (int side = 0; side < 2; ++side) {
            peers[side] =
                spawnPeer({"--pt", std::to_string(pt), "--ip", ips[side], "--port",
                           std::to_string(ports[side]), "--peer-ip", ips[1 - side], "--peer-port",
                           std::to_string(ports[1 - side]), "--seconds", std::to_string(seconds)},
                          {"OMBRIX_SOUND=wav", "OMBRIX_SOUND_LOOP=1",
                           "OMBRIX_SOUND_WAV_IN=" + (dir / "mic.wav").string(),
                           "OMBRIX_SOUND_WAV_OUT=" +
                               (dir / ("spk" + std::to_string(side) + ".wav")).string()});
        }
        if (!awaitReady(peers[0]) || !awaitReady(peers[1])) {
            finish(peers[0]);
            finish(peers[1]);
            state.SkipWithError("peers did not start");
            break;
        }
        benchutil::PeakRssWatch watchA(peers[0].pid), watchB(peers[1].pid);
        const auto start = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now().time_since_epoch())
                               .count() +
                           200;
        for (auto& p : peers) {
            const std::string line = std::to_string(start) + "\n";
            (void)!write(p.in, line.data(), line.size());
        }
        usage[0] = finish(peers[0], &watchA);
        usage[1] = finish(peers[1], &watchB);
        floor = wakeFloor.finish();
        exchangeFloor = exchange.finish();
        if (!usage[0].ok || !usage[1].ok) state.SkipWithError("a peer failed");
    }
    const double perMinute = 60.0 / seconds;
    state.counters["cpu_s_per_call_min_A"] = usage[0].callCpuSeconds * perMinute;
    state.counters["cpu_s_per_call_min_B"] = usage[1].callCpuSeconds * perMinute;
    state.counters["process_cpu_s_per_min_A"] = usage[0].cpuSeconds * perMinute;
    state.counters["process_cpu_s_per_min_B"] = usage[1].cpuSeconds * perMinute;
    state.counters["floor_50Hz_wakeups_cpu_s_per_min"] = floor;
    state.counters["floor_50Hz_exchange_cpu_s_per_min"] = exchangeFloor;
    state.counters["max_rss_MB_A"] = usage[0].maxRssMb;
    state.counters["max_rss_MB_B"] = usage[1].maxRssMb;
    state.counters["wakeups_per_s_A"] = usage[0].switches / seconds;
    state.counters["wakeups_per_s_B"] = usage[1].switches / seconds;
}

}  // namespace

// Every codec slot, at its default packet time.
BENCHMARK(BM_TwoProcessCall)
    ->Arg(0)
    ->Arg(8)
    ->Arg(18)
    ->Arg(102)
    ->Arg(103)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

BENCHMARK_MAIN();
