/*
 * Runs a two-process tone call and reads what each side recorded. The constructor starts a local
 * service holding an address responder on Loopback(1); Run spawns two peer programs, hands each
 * the other's relay port from its "ready" line, steps both through receive, send, talk, stop and
 * quit in a fixed order, then analyses the speaker files. CpuLoad keeps two cores busy for its
 * lifetime, and HeldToneCall writes the microphone files a held-tone call needs.
 */
#include "ToneCall.h"

#include <sys/wait.h>

#include <cmath>

#include "Loopback.h"
#include "localservice_media/ExternalAddressResponder.h"
#include "testsupport/LinePeer.h"

namespace voicetest {

namespace {

using namespace std::chrono_literals;

class Peer {
public:
    Peer(const std::vector<std::string>& args, const std::vector<std::string>& env)
        : peer_(args, {env, {"OMBRIX_SOUND", "MORVANDEL_MEDIA"}}) {}
    // The next line from the child, or "" after 30 s.
    std::string ReadLine() {
        // next_ indexes everything the child has printed so far, so each line is returned once;
        // after 30 s with nothing new the result is "".
        peer_.WaitUntil([&](const auto& lines) { return lines.size() > next_; }, 30s);
        const auto lines = peer_.Printed();
        return next_ < lines.size() ? lines[next_++] : std::string();
    }
    bool Command(const std::string& cmd) {
        if (!peer_.Send(cmd)) return false;
        return ReadLine() == "ok " + cmd.substr(0, cmd.find(' '));
    }
    // Exit status 0 within 30 s.
    bool Quit() {
        if (!Command("quit")) return false;
        // An empty status (no exit within 30 s) fails, like a nonzero exit.
        const auto status = peer_.Process().WaitFor(30s);
        return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
    }

private:
    ombrix::testsupport::LinePeer peer_;
    size_t next_ = 0;  // lines already read
};

}  // namespace

CpuLoad::CpuLoad() {
    CPU_ZERO(&before_);
    pinned_ = sched_getaffinity(0, sizeof(before_), &before_) == 0;
    cpu_set_t two;
    CPU_ZERO(&two);
    int taken = 0;
    // Takes the first two CPUs of the current affinity; a set with one CPU pins to that one, and
    // when the affinity cannot be read nothing is pinned but the threads still spin.
    for (int cpu = 0; pinned_ && cpu < CPU_SETSIZE && taken < 2; ++cpu) {
        if (CPU_ISSET(cpu, &before_)) {
            CPU_SET(cpu, &two);
            ++taken;
        }
    }
    if (pinned_) pinned_ = sched_setaffinity(0, sizeof(two), &two) == 0;
    for (int i = 0; i < 2; ++i)
        threads_.emplace_back([this] {
            // volatile keeps the arithmetic from being dropped, so each thread really spins until
            // stop_ is set.
            volatile double x = 1;
            while (!stop_.load(std::memory_order_relaxed))
                for (int k = 0; k < 10000; ++k) x = std::sqrt(x + k);
        });
}

// Threads are joined before the old affinity is restored, so the spinning never runs on the wider
// set.
CpuLoad::~CpuLoad() {
    stop_ = true;
    for (auto& t : threads_) t.join();
    if (pinned_) sched_setaffinity(0, sizeof(before_), &before_);
}

std::optional<CallSetup> HeldToneCall(const std::filesystem::path& dir, int codec, int srtp,
                                      int ipA, int ipB, std::chrono::milliseconds talking) {
    // B's microphone has amplitude 0, silent at the default rate; A's is written at 16000 Hz.
    if (!WriteTone((dir / "micA.wav").string(), kToneA, 60, kHeldToneAmplitude, 16000) ||
        !WriteTone((dir / "micB.wav").string(), kToneB, 60, 0))
        return std::nullopt;
    CallSetup s;
    s.ipA = Loopback(ipA);
    s.ipB = Loopback(ipB);
    s.codec = codec;
    s.srtp = srtp;
    s.ringing = 500ms;
    s.talking = talking;
    return s;
}

ToneCall::ToneCall(std::filesystem::path dir) : dir_(std::move(dir)) {
    // The raw pointer is kept before the move empties the unique_ptr; the service owns the
    // responder from then on, and Run asks it for its port.
    auto responder = std::make_unique<localservice::ExternalAddressResponder>(0);
    responder_ = responder.get();
    service_.AddComponent(std::move(responder));
    service_.Start(Loopback(1));
}

ToneCall::~ToneCall() {
    service_.Stop();
}

std::string ToneCall::Run(const CallSetup& s, CallResult& r) {
    auto spawn = [&](const std::string& ip, const char* side, const std::string& session,
                     const char* direction) {
        return std::make_unique<Peer>(
            std::vector<std::string>{VOICE_PEER_EXE, ip, Loopback(1),
                                     std::to_string(responder_->Port()), std::to_string(s.codec),
                                     std::to_string(s.srtp), session, direction},
            std::vector<std::string>{
                "OMBRIX_SOUND=wav",
                "OMBRIX_SOUND_WAV_IN=" + (dir_ / ("mic" + std::string(side) + ".wav")).string(),
                "OMBRIX_SOUND_WAV_OUT=" + (dir_ / ("spk" + std::string(side) + ".wav")).string(),
                // Below the range the system hands out to port-0 sockets.
                "MORVANDEL_MEDIA_FIRST_PORT=28000"});
    };
    auto a = spawn(s.ipA, "A", s.sessionA, "2");
    auto b = spawn(s.ipB, "B", s.sessionB, "1");
    const std::string readyA = a->ReadLine(), readyB = b->ReadLine();
    if (readyA.rfind("ready ", 0) != 0) return "A is not ready: " + readyA;
    if (readyB.rfind("ready ", 0) != 0) return "B is not ready: " + readyB;
    // substr(6) skips "ready ", leaving the relay port the other side prints.
    if (!a->Command("peer " + s.ipB + " " + readyB.substr(6))) return "A took no peer";
    if (!b->Command("peer " + s.ipA + " " + readyA.substr(6))) return "B took no peer";

    // A receives before B sends, then B's sending runs alone for s.ringing before both talk.
    if (!a->Command("receive")) return "A did not receive";
    if (!b->Command("send")) return "B did not send";
    // Ringing and talking last as long as a user lets them: the recordings are analysed.
    std::this_thread::sleep_for(s.ringing);
    if (!b->Command("talk") || !a->Command("talk")) return "a side did not talk";
    std::this_thread::sleep_for(s.talking);
    if (!a->Command("stop") || !b->Command("stop")) return "a side did not stop";
    // Both quits run before either is checked, so a failing A does not leave B unasked.
    const bool quitA = a->Quit(), quitB = b->Quit();
    if (!quitA || !quitB) return "a side did not end cleanly";

    // The recordings are read only after both children have exited.
    if (!AnalyseTone((dir_ / "spkA.wav").string(), kToneB, r.aHearsB) ||
        !AnalyseTone((dir_ / "spkA.wav").string(), kRingback, r.aHearsRingback) ||
        !AnalyseTone((dir_ / "spkB.wav").string(), kToneA, r.bHearsA))
        return "a recording cannot be read";
    return {};
}

}  // namespace voicetest
