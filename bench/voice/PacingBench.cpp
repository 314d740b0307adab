// Send pacing: one engine process sends a stream to a socket of ours on an idle loopback;
// the kernel's receive stamps of its packets give the inter-departure times. For 20, 30 and
// 50 ms packets: the largest and the 99th-percentile deviation from the packet time, after
// the first second (goal: max below 1 ms). Also the sender's wake-ups per second.
// Beside it, in the same seconds, the machine's own floor: two bare threads of this process
// that sleep to the same packet times and send a datagram at each wake, one as threads
// start (nice 0, the default 50 us timer slack), one as the engine's audio thread runs
// (nice -11 where allowed) with 1 us slack. When the bare threads see the same outliers,
// they are the machine's, not the engine's.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "../BenchProcess.h"
#include "platform/sound/WavFile.h"
#include "testsupport/TempDir.h"

namespace fs = std::filesystem;

namespace {

constexpr double kSeconds = 6;

bool awaitReady(benchutil::Child& p) {
    std::string text;
    char c;
    while (text.find("READY\n") == std::string::npos && read(p.out, &c, 1) == 1) text += c;
    return text.find("READY\n") != std::string::npos;
}

// A loopback socket that stamps what it receives; its port in `a`.
int StampingSink(sockaddr_in& a) {
    const int sink = socket(AF_INET, SOCK_DGRAM, 0);
    a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(sink, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(sink, reinterpret_cast<sockaddr*>(&a), &len);
    const int on = 1, buffer = 1 << 20;
    setsockopt(sink, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    setsockopt(sink, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    return sink;
}

// Kernel receive stamps (ms) of the datagrams on the socket (of payload type pt, or any
// when pt < 0), until it stays quiet for waitMs.
std::vector<double> ReceiveStamps(int sink, int pt, int waitMs) {
    std::vector<double> arrivals;
    uint8_t buf[2048];
    char control[256];
    pollfd p{sink, POLLIN, 0};
    while (poll(&p, 1, waitMs) > 0) {
        iovec iov{buf, sizeof buf};
        msghdr m{};
        m.msg_iov = &iov;
        m.msg_iovlen = 1;
        m.msg_control = control;
        m.msg_controllen = sizeof control;
        if (recvmsg(sink, &m, 0) < 12) continue;
        if (pt >= 0 && (buf[1] & 0x7F) != pt) continue;  // voice only, no RTCP
        for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
                timespec ts;
                std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
                arrivals.push_back(double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6);
            }
        }
    }
    return arrivals;
}

void AddDeviations(const std::vector<double>& arrivals, int packetMs, std::vector<double>& into) {
    const size_t skip = size_t(1000 / packetMs);
    for (size_t i = skip + 1; i < arrivals.size(); ++i)
        into.push_back(std::abs(arrivals[i] - arrivals[i - 1] - packetMs));
}

// A bare thread that sleeps to every packet time and sends a 12-byte datagram to `to`.
std::thread FloorSender(sockaddr_in to, int packetMs, bool tuned) {
    return std::thread([to, packetMs, tuned] {
        if (tuned) {
            (void)!setpriority(PRIO_PROCESS, pid_t(syscall(SYS_gettid)), -11);
            prctl(PR_SET_TIMERSLACK, 1000UL);
        }
        const int fd = socket(AF_INET, SOCK_DGRAM, 0);
        const uint8_t packet[12] = {0x80};
        timespec next;
        clock_gettime(CLOCK_MONOTONIC, &next);
        const int count = int(kSeconds * 1000 / packetMs);
        for (int i = 0; i < count; ++i) {
            next.tv_nsec += long(packetMs) * 1000000;
            while (next.tv_nsec >= 1000000000) next.tv_nsec -= 1000000000, ++next.tv_sec;
            while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) == EINTR) {
            }
            sendto(fd, packet, sizeof packet, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        }
        close(fd);
    });
}

double Percentile(std::vector<double>& v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(double(v.size()) * p))];
}

void BM_SendPacing(benchmark::State& state) {
    const int pt = int(state.range(0));
    const int packetMs = int(state.range(1));
    const int rate = pt == 103 ? 16000 : 8000;
    const ombrix::testsupport::TempDir scratch("ombrix-pacing");
    const fs::path& dir = scratch.path();
    platform::sound::WavData mic{16000, 1, std::vector<int16_t>(16000 * 2)};
    for (size_t i = 0; i < mic.samples.size(); ++i)
        mic.samples[i] = int16_t(6000 * std::sin(2 * M_PI * 300 * double(i) / 16000));
    platform::sound::writeWavFile(dir / "mic.wav", mic);

    std::vector<double> deviations, floorPlain, floorTuned;
    double wakeups = 0;
    for (auto _ : state) {
        sockaddr_in a{}, plainTo{}, tunedTo{};
        const int sink = StampingSink(a);
        const int plainSink = StampingSink(plainTo), tunedSink = StampingSink(tunedTo);

        const int port = benchutil::FreeEvenPort("127.0.0.2");
        auto peer = benchutil::SpawnPiped(
            {VOICE_PEER_EXE, "--pt", std::to_string(pt), "--pacsize",
             std::to_string(rate * packetMs / 1000), "--ip", "127.0.0.2", "--port",
             std::to_string(port), "--peer-ip", "127.0.0.1", "--peer-port",
             std::to_string(ntohs(a.sin_port)), "--seconds", std::to_string(kSeconds)},
            {"OMBRIX_SOUND=wav", "OMBRIX_SOUND_LOOP=1",
             "OMBRIX_SOUND_WAV_IN=" + (dir / "mic.wav").string(),
             "OMBRIX_SOUND_WAV_OUT=" + (dir / "spk.wav").string()},
            "OMBRIX_SOUND");
        if (peer.pid <= 0 || !awaitReady(peer)) {
            state.SkipWithError("peer did not start");
            break;
        }
        const auto start = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now().time_since_epoch())
                               .count() +
                           100;
        const std::string line = std::to_string(start) + "\n";
        (void)!write(peer.in, line.data(), line.size());
        std::thread plain = FloorSender(plainTo, packetMs, false);
        std::thread tuned = FloorSender(tunedTo, packetMs, true);

        const std::vector<double> arrivals = ReceiveStamps(sink, pt, 1000);
        plain.join();
        tuned.join();
        AddDeviations(ReceiveStamps(plainSink, -1, 0), packetMs, floorPlain);
        AddDeviations(ReceiveStamps(tunedSink, -1, 0), packetMs, floorTuned);
        close(sink);
        close(plainSink);
        close(tunedSink);
        close(peer.in);
        close(peer.out);
        int status = 0;
        rusage ru{};
        wait4(peer.pid, &status, 0, &ru);
        wakeups = double(ru.ru_nvcsw + ru.ru_nivcsw) / kSeconds;
        AddDeviations(arrivals, packetMs, deviations);
    }
    state.counters["floor_max_dev_ms"] = Percentile(floorPlain, 1);
    state.counters["floor_p99_dev_ms"] = Percentile(floorPlain, 0.99);
    state.counters["floor_tuned_max_dev_ms"] = Percentile(floorTuned, 1);
    state.counters["floor_tuned_p99_dev_ms"] = Percentile(floorTuned, 0.99);
    std::sort(deviations.begin(), deviations.end());
    if (!deviations.empty()) {
        state.counters["max_dev_ms"] = deviations.back();
        state.counters["p99_dev_ms"] = deviations[deviations.size() * 99 / 100];
        state.counters["median_dev_ms"] = deviations[deviations.size() / 2];
    }
    state.counters["sender_wakeups_per_s"] = wakeups;
}

}  // namespace

// PCMU at 20 ms, OPUS-NB at 30 ms, G.729 at 50 ms.
BENCHMARK(BM_SendPacing)
    ->Args({0, 20})
    ->Args({102, 30})
    ->Args({18, 50})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

BENCHMARK_MAIN();
