// One pair of logged-in clients, call after call on the same lines (each line keeps its voice
// engine channel for the whole login), and a stranger flooding a line's media port mid-call.
// What the callee hears is read from its speaker recording, not from a log line.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "VoiceCallFixture.h"
#include "platform/sound/WavFile.h"
#include "testsupport/Loopback.h"

namespace voicetest {
namespace {

// What a speaker recording holds of a tone: tone seconds, and how long the file is (a shorter
// file than before was opened anew by the next call).
ToneReport Heard(const fs::path& path, double hz) {
    ToneReport r;
    if (!AnalyseTone(path.string(), hz, r)) r = {};
    return r;
}

// Waits until the recording holds `seconds` more of the tone than `before` did (all of it
// when the file was opened anew since).
bool HearsMore(const fs::path& path, double hz, const ToneReport& before, double seconds,
               std::chrono::milliseconds limit = 20s) {
    return ombrix::testsupport::WaitFor(
        [&] {
            const ToneReport now = Heard(path, hz);
            const double base = now.totalSeconds >= before.totalSeconds ? before.toneSeconds : 0;
            return now.toneSeconds >= base + seconds;
        },
        limit, 100ms);
}

// The level (dBFS) of each quarter second of the recording between from and to (seconds).
std::vector<double> QuarterSecondLevels(const fs::path& path, double from, double to) {
    std::vector<double> levels;
    const auto read = platform::sound::readWavFile(path);
    if (!read.ok || read.wav.sampleRate <= 0) return levels;
    const auto& wav = read.wav;
    const size_t block = size_t(wav.sampleRate / 4);
    const size_t end = std::min(wav.frames(), size_t(std::max(to, 0.0) * wav.sampleRate));
    for (size_t at = size_t(std::max(from, 0.0) * wav.sampleRate); at + block <= end; at += block) {
        double energy = 0;
        for (size_t i = 0; i < block; ++i) {
            const double x = wav.samples[(at + i) * size_t(wav.channels)] / 32768.0;
            energy += x * x;
        }
        levels.push_back(10 * std::log10(std::max(energy / double(block), 1e-12)));
    }
    return levels;
}

std::string ReadText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

size_t CountOf(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

class LineReuseTest : public VoiceCallFixture {
protected:
    // Both log in and offer one codec; B's log goes to dir/logB.txt.
    void LogIn(const std::vector<std::string>& envA) {
        a_ = Spawn("10001", "alice", case_.ipA, "A", envA);
        b_ = Spawn("10002", "bob", case_.ipB, "B",
                   {"OMBRIX_SOUND_LOOP=1", "CALL_PEER_LOG_FILE=" + (dir_ / "logB.txt").string()});
        ASSERT_TRUE(a_->WaitEvent(1)) << "A logged in";
        ASSERT_TRUE(b_->WaitEvent(1)) << "B logged in";
        ASSERT_EQ(a_->Command("setup"), 0);
        ASSERT_EQ(b_->Command("setup"), 0);
    }

    // A calls B (the nth call of the pair, from 0), B rings for `ringing`, then answers.
    void CallAndAnswer(size_t nth, std::chrono::milliseconds ringing) {
        ASSERT_EQ(a_->Command("call 10002"), 0);
        ASSERT_TRUE(b_->WaitEvent(4, nth)) << "B rings";
        ASSERT_TRUE(a_->WaitEvent(5, nth)) << "A hears B ringing";
        std::this_thread::sleep_for(ringing);
        ASSERT_EQ(b_->Command("answer"), 0);
        ASSERT_TRUE(a_->WaitEvent(7, nth));
        ASSERT_TRUE(b_->WaitEvent(7, nth));
    }

    void HangUp(size_t nth) {
        ASSERT_EQ(a_->Command("hangup"), 0);
        ASSERT_TRUE(b_->WaitEvent(6, nth)) << "B sees the call end";
    }

    std::unique_ptr<Client> a_, b_;
};

// Fifty calls in a row on one pair of logged-in clients, with SRTP: each call's SRTP sessions
// are new while the line's engine channel is not. A's channel stands near the top of the
// sequence before its first call, as after a long time of calls: a stream that went on from
// there wraps while A rings, its packets held back from B, whose new receiver would then
// decode nothing of the call. Every call must be heard, both ways.
TEST_F(LineReuseTest, FiftyCallsOnOnePairOfLinesAreEachHeardTheFirstRingingWhereTheSequenceWraps) {
    ASSERT_NO_FATAL_FAILURE(StartService(CallCase{"LineReuse", 17, 1, 60, 61, 62}));
    ASSERT_NO_FATAL_FAILURE(LogIn({"OMBRIX_SOUND_LOOP=1", "GIPSSHELL_TEST_SEQUENCE=65530"}));
    constexpr size_t kCalls = 50;
    std::vector<double> heard;
    for (size_t call = 0; call < kCalls; ++call) {
        SCOPED_TRACE("call " + std::to_string(call + 1));
        const ToneReport bBefore = Heard(dir_ / "spkB.wav", kToneA);
        const ToneReport aBefore = Heard(dir_ / "spkA.wav", kToneB);
        // Long enough for 30 ms packets from 65530 to wrap before the answer.
        ASSERT_NO_FATAL_FAILURE(CallAndAnswer(call, 500ms));
        ASSERT_TRUE(HearsMore(dir_ / "spkB.wav", kToneA, bBefore, 0.3)) << "B hears A";
        ASSERT_TRUE(HearsMore(dir_ / "spkA.wav", kToneB, aBefore, 0.3)) << "A hears B";
        ASSERT_NO_FATAL_FAILURE(HangUp(call));
        heard.push_back(Heard(dir_ / "spkB.wav", kToneA).toneSeconds);
    }
    std::printf("B heard A's tone in every call (s):");
    for (double s : heard) std::printf(" %.2f", s);
    std::printf("\n");
}

// A stranger floods B's media port at 100k datagrams a second while the call talks. B's log
// gets a line for the stranger's first datagram and one an interval, not one a datagram (a
// few hundred kilobytes would roll the program's log over and push the user's older logs
// out), and B goes on hearing A.
TEST_F(LineReuseTest, AStrangersFloodDuringACallLeavesTheLogBoundedAndTheCallGoingOn) {
    ASSERT_NO_FATAL_FAILURE(StartService(CallCase{"Flood", 17, 1, 63, 64, 65}));
    ASSERT_NO_FATAL_FAILURE(LogIn({"OMBRIX_SOUND_LOOP=1"}));
    ASSERT_NO_FATAL_FAILURE(CallAndAnswer(0, 300ms));
    ASSERT_TRUE(HearsMore(dir_ / "spkB.wav", kToneA, {}, 0.3)) << "B hears A";

    // The port B told A: the callee's media start names it.
    const fs::path logB = dir_ / "logB.txt";
    const std::string before = ReadText(logB);
    const std::string startTx = "Start TX: Local: ";
    const size_t at = before.find(startTx);
    ASSERT_NE(at, std::string::npos) << before;
    const int mediaPort = std::atoi(before.c_str() + at + startTx.size());
    ASSERT_GT(mediaPort, 0);

    const std::string strangerIp = Loopback(66);
    ombrix::testsupport::UdpSocket strangerSocket(strangerIp);
    ASSERT_GT(strangerSocket.Port(), 0);
    const int fd = strangerSocket.Fd();
    sockaddr_in to{};
    to.sin_family = AF_INET;
    ASSERT_EQ(inet_pton(AF_INET, Loopback(case_.ipB).c_str(), &to.sin_addr), 1);
    to.sin_port = htons(uint16_t(mediaPort));
    const std::string stranger = strangerIp + ":" + std::to_string(strangerSocket.Port());

    // 300,000 voice-sized RTP datagrams, 1,000 each 10 ms (100k a second where the machine
    // keeps up: three seconds).
    const ToneReport duringFrom = Heard(dir_ / "spkB.wav", kToneA);
    std::vector<uint8_t> packet(172, 0x55);
    packet[0] = 0x80;
    packet[1] = 102;
    size_t sent = 0;
    const auto start = std::chrono::steady_clock::now();
    for (int slot = 0; slot < 300; ++slot) {
        for (int i = 0; i < 1000; ++i, ++sent) {
            packet[2] = uint8_t(sent >> 8);
            packet[3] = uint8_t(sent);
            (void)::sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to),
                           sizeof to);
        }
        std::this_thread::sleep_until(start + (slot + 1) * 10ms);
    }
    const double floodSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const ToneReport floodEnd = Heard(dir_ / "spkB.wav", kToneA);

    // The call goes on: B hears more of A after the flood.
    EXPECT_TRUE(HearsMore(dir_ / "spkB.wav", kToneA, floodEnd, 1.0)) << "B still hears A";
    ASSERT_NO_FATAL_FAILURE(HangUp(0));
    ASSERT_TRUE(ombrix::testsupport::WaitFor(
        [&] { return ReadText(logB).find(" in ") != std::string::npos; }, 10s, 50ms));

    const std::string after = ReadText(logB);
    ASSERT_EQ(after.compare(0, before.size(), before), 0) << "what was logged before stays";
    const std::string grown = after.substr(before.size());
    const size_t strangerLines = CountOf(grown, "invalid address " + stranger);
    std::printf(
        "flood: %zu datagrams in %.1f s; B's log grew by %zu bytes, %zu lines about the "
        "stranger; B heard A's tone %.2f s of the flood's %.2f s\n",
        sent, floodSeconds, grown.size(), strangerLines,
        floodEnd.toneSeconds - duringFrom.toneSeconds, floodSeconds);
    // A figure for the record, not a claim: how far the tone fell during the flood.
    const auto steady = QuarterSecondLevels(dir_ / "spkB.wav", 0, duringFrom.totalSeconds);
    const auto flooded =
        QuarterSecondLevels(dir_ / "spkB.wav", duringFrom.totalSeconds, floodEnd.totalSeconds);
    if (!steady.empty() && !flooded.empty())
        std::printf(
            "tone level: %.1f dBFS before the flood, its lowest quarter second during "
            "it %.1f dBFS\n",
            steady.back(), *std::min_element(flooded.begin(), flooded.end()));
    EXPECT_GE(strangerLines, 1u);
    // A source's first datagram of each 5 s interval, and the interval's summary.
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LE(strangerLines, 2 * (1 + size_t(elapsed / 5)));
    // The call's own end and media stop log a few dozen lines; 600k datagrams made 50 MB.
    EXPECT_LT(grown.size(), 32u * 1024);
}

}  // namespace
}  // namespace voicetest
