// Peak resident memory of two headless call clients (libmorvandel in a host
// process each) in an SRTP call through the local service: logged in, ringing,
// answered, talking. Direct media, and media through the relay (the relay
// client signs its requests). The microphones are one-second tones looped, so
// the file devices hold little: what is measured is the client, not the rig.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../BenchProcess.h"
#include "AudioAnalysis.h"
#include "Loopback.h"
#include "localservice/config.h"
#include "localservice/local_service.h"
#include "localservice_calls/CallRouter.h"
#include "localservice_calls/RelayedMedia.h"
#include "localservice_media/ExternalAddressResponder.h"
#include "relay/RelayServer.h"
#include "testsupport/LinePeer.h"
#include "testsupport/TempDir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using voicetest::Loopback;

// Client drives one call-client process over a line protocol. Commands are answered by "result
// <command> <code>" lines, and events arrive as "event <id>" optionally followed by data.
class Client {
public:
    Client(const std::vector<std::string>& args, const std::vector<std::string>& env)
        : peer_(args, {env, {"OMBRIX_SOUND", "MORVANDEL_"}}, "quit") {}
    // This returns true as soon as any line read so far equals text or starts with text plus a
    // space, and false after 30 s. For example "event 7" matches "event 7 x" but not "event 70".
    bool WaitFor(const std::string& text) {
        return peer_.WaitUntil(
            [&](const ombrix::testsupport::LinePeer::Lines& lines) {
                // Events carry their data after the id.
                for (auto& l : lines)
                    if (l == text || l.rfind(text + " ", 0) == 0) return true;
                return false;
            },
            30s);
    }
    // Success means a "result <first word> 0" line, e.g. "call 10002" waits for "result call 0".
    // Any other result code only fails once WaitFor times out.
    bool Command(const std::string& line) {
        peer_.Send(line);
        return WaitFor("result " + line.substr(0, line.find(' ')) + " 0");
    }
    pid_t Pid() { return peer_.Process().Pid(); }

private:
    ombrix::testsupport::LinePeer peer_;
};

// This reads /proc/<pid>/status one word at a time and skips the rest of each line whose key is
// not "Threads:". It returns 0 if the file cannot be read or has no such key.
int Threads(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    while (status >> key) {
        if (key == "Threads:") {
            int n = 0;
            status >> n;
            return n;
        }
        status.ignore(1 << 20, '\n');
    }
    return 0;
}

// The default is 5 s. atof gives 0 for text it cannot parse, which leaves no talk time.
double TalkSeconds() {
    const char* s = std::getenv("OMBRIX_BENCH_CLIENT_TALK_SECONDS");
    return s ? std::atof(s) : 5.0;
}

// Args: codec style (17 Opus 8 kHz, 16 Opus 16 kHz, 3 G.729), relayed (0/1).
void BM_ClientInCall(benchmark::State& state) {
    // range(0) is passed to both clients as their codec argument. A nonzero range(1) selects media
    // through the relay.
    const int codec = int(state.range(0));
    const bool relayed = state.range(1) != 0;
    const fs::path dir = ombrix::testsupport::MakeTempFolder("client-memory-bench");
    // These are one-second tones at different pitches (1000 Hz for A, 1600 Hz for B), looped by
    // the sound device.
    voicetest::WriteTone((dir / "micA.wav").string(), 1000, 1);
    voicetest::WriteTone((dir / "micB.wav").string(), 1600, 1);
    // These are the last parts of the loopback addresses: the service's, and each client's media
    // bind address.
    const int service = 60, ipA = 61, ipB = 62;
    auto r = localservice::ParseConfig(
        "[account]\nnumber = 10001\npassword = alice\n"
        "[account]\nnumber = 10002\npassword = bob\n");
    if (r.error) {
        state.SkipWithError("service configuration");
        return;
    }
    r.config->listOwnServer = !relayed;
    localservice::LocalService svc(*r.config);
    auto router = localservice::InstallCallRouting(svc);
    svc.AddComponent(std::make_unique<localservice::ExternalAddressResponder>());
    const std::string ip = Loopback(service);
    svc.Start(ip);
    relay::RelayServer relay;
    if (relayed) {
        // Nothing listens on port 1: the clients log in through the relay, and the
        // router hands out addresses that probing cannot reach, so media is relayed.
        relay.MapPeer(ip, 1, ip, svc.SignallingPort());
        if (!relay.Start(ip, 0, {{"ruser", "rpass"}})) {
            state.SkipWithError("relay did not start");
            return;
        }
        localservice::RouteEntry server;
        server.host = ip;
        server.port = 1;
        const auto relayEntry = localservice::RelayRoute(ip, relay.Port(), "ruser", "rpass");
        svc.SetRoutes({server, relayEntry});
        bool installed = false;
        // The check below reads installed as soon as RunOnLoop returns, so it relies on the lambda
        // having run on the service loop by then.
        svc.RunOnLoop([&] { installed = localservice::InstallRelayedMedia(*router, relay, ip); });
        if (!installed) {
            state.SkipWithError("relayed media policy");
            return;
        }
    }
    // Both locator variables point at the same service address.
    const std::string locator = ip + ":" + std::to_string(svc.LocatorPort());
    // Each client gets its number, password, codec and "1" as arguments. Its media is bound to its
    // own loopback address, and its microphone and speaker files are named by side (A or B) under
    // dir.
    auto spawn = [&](const char* number, const char* password, int last, const char* side) {
        return std::make_unique<Client>(
            std::vector<std::string>{VOICE_CALL_PEER_EXE, number, password, std::to_string(codec),
                                     "1"},
            std::vector<std::string>{
                "MORVANDEL_LOCATOR1=" + locator, "MORVANDEL_LOCATOR2=" + locator,
                "MORVANDEL_APPDIR=" + dir.string(), "MORVANDEL_MEDIA_BIND=" + Loopback(last),
                "MORVANDEL_MEDIA_FIRST_PORT=27000", "OMBRIX_SOUND=wav", "OMBRIX_SOUND_LOOP=1",
                "OMBRIX_SOUND_WAV_IN=" + (dir / ("mic" + std::string(side) + ".wav")).string(),
                "OMBRIX_SOUND_WAV_OUT=" + (dir / ("spk" + std::string(side) + ".wav")).string()});
    };
    double rssA = 0, rssB = 0;
    int threadsA = 0, threadsB = 0;
    // The benchmark runs one iteration. The order is: both clients log in (event 1) and are set
    // up, A calls B, B rings (event 4) and answers, and both report the call up (event 7). Any
    // failure skips the run, and break destroys both clients.
    for (auto _ : state) {
        auto a = spawn("10001", "alice", ipA, "A");
        auto b = spawn("10002", "bob", ipB, "B");
        if (!a->WaitFor("event 1") || !b->WaitFor("event 1") || !a->Command("setup") ||
            !b->Command("setup") || !a->Command("call 10002") || !b->WaitFor("event 4") ||
            !b->Command("answer") || !a->WaitFor("event 7") || !b->WaitFor("event 7")) {
            state.SkipWithError("the call was not set up");
            break;
        }
        std::this_thread::sleep_for(std::chrono::duration<double>(TalkSeconds()));
        // Peak RSS and thread counts are taken after the talk time, while the call is still up.
        rssA = benchutil::PeakRssMb(a->Pid());
        rssB = benchutil::PeakRssMb(b->Pid());
        threadsA = Threads(a->Pid());
        threadsB = Threads(b->Pid());
        // The hangup result and B's event 6 are not checked.
        a->Command("hangup");
        b->WaitFor("event 6");
    }
    // The counters keep the last iteration's values, which stay 0 if the call was never set up.
    state.counters["max_rss_MB_A"] = rssA;
    state.counters["max_rss_MB_B"] = rssB;
    state.counters["threads_A"] = threadsA;
    state.counters["threads_B"] = threadsB;
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing.
    fs::remove_all(dir, ec);
}
// There are four runs: the three codecs with direct media, then codec 17 through the relay.
BENCHMARK(BM_ClientInCall)
    ->Args({17, 0})
    ->Args({16, 0})
    ->Args({3, 0})
    ->Args({17, 1})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
