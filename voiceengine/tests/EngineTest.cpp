// The engine in this process, driven through its C interface, with peers made
// of plain UDP sockets on loopback.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <tuple>

#include "AudioCheck.h"
#include "platform/sound/Sound.h"
#include "platform/sound/WavFile.h"
#include "testsupport/FreePort.h"
#include "testsupport/InterruptibleWait.h"
#include "testsupport/Loopback.h"
#include "testsupport/TempDir.h"
#include "testsupport/WaitFor.h"
#include "voiceengine/GIPSShell.h"

namespace fs = std::filesystem;
namespace snd = platform::sound;

namespace {

constexpr int kRate = 16000;

// A UDP socket on a loopback address with a kernel-chosen port.
using Udp = ombrix::testsupport::UdpSocket;

int freePort(const char* ip) {
    return ombrix::testsupport::FreeEvenUdpPort(ip);
}

std::vector<uint8_t> pcmuPacket(uint16_t seq, uint32_t ts, uint32_t ssrc, double freq,
                                double amplitude) {
    std::vector<uint8_t> p = {0x80,
                              0x00,
                              uint8_t(seq >> 8),
                              uint8_t(seq),
                              uint8_t(ts >> 24),
                              uint8_t(ts >> 16),
                              uint8_t(ts >> 8),
                              uint8_t(ts),
                              uint8_t(ssrc >> 24),
                              uint8_t(ssrc >> 16),
                              uint8_t(ssrc >> 8),
                              uint8_t(ssrc)};
    for (int i = 0; i < 160; ++i) {
        // mu-law by its formula, kept independent of the engine's coder
        const double x = amplitude * std::sin(2 * M_PI * freq * double(ts + uint32_t(i)) / 8000.0);
        int s = int(x) >> 2;
        int mask = 0xFF;
        if (s < 0) {
            s = -s;
            mask = 0x7F;
        }
        s = std::min(s, 8159) + 33;
        int seg = 0;
        while ((s >> (seg + 6)) != 0 && seg < 7) ++seg;
        p.push_back(uint8_t(((seg << 4) | ((s >> (seg + 1)) & 0x0F)) ^ mask));
    }
    return p;
}

// Appends the decoded samples of a PCMU RTP packet.
void decodePcmu(const std::vector<uint8_t>& d, std::vector<int16_t>& out) {
    if (d.size() <= 12 || (d[1] & 0x7F) != 0) return;
    for (size_t k = 12; k < d.size(); ++k) {
        const int u = uint8_t(~d[k]);
        const int mag = ((((u & 0x0F) << 3) + 0x84) << ((u >> 4) & 7)) - 0x84;
        out.push_back(int16_t((u & 0x80) ? -mag : mag));
    }
}

GS_CodecInst codecByType(int pt) {
    GS_CodecInst c{};
    for (int i = 0; i < GS_GIPSVE_GetNofCodecs(); ++i)
        if (GS_GIPSVE_GetCodec(i, &c) == 0 && c.pltype == pt) return c;
    ADD_FAILURE() << "no codec " << pt;
    return c;
}

class Engine : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = ombrix::testsupport::MakeTempFolder("ombrix-engine");
        // The microphone: a 1100 Hz tone from 0.2 s to 1.0 s, then silence.
        ASSERT_TRUE(snd::writeWavFile(
            dir_ / "mic.wav", {kRate, 1, voicetest::toneSignal(kRate, 10, 1100, 0.2, 0.8)}));
        useSound(1.0);
        ASSERT_EQ(GS_GIPSVE_Init(0, 0, 0, 0, 0, 1), 0);
    }
    // The WAV microphone and speaker at the given pace (devices open when the audio starts).
    void useSound(double speed) {
        snd::WavSoundConfig config;
        snd::WavDeviceSpec mic, spk;
        mic.path = dir_ / "mic.wav";
        spk.path = dir_ / "spk.wav";
        config.inputs = {mic};
        config.outputs = {spk};
        config.speed = speed;
        snd::setSoundSystem(snd::makeWavSoundSystem(config));
    }
    void TearDown() override {
        EXPECT_EQ(GS_GIPSVE_Terminate(), 0);
        snd::setSoundSystem(nullptr);
        fs::remove_all(dir_);
    }
    std::vector<int16_t> speaker() {
        auto r = snd::readWavFile(dir_ / "spk.wav");
        EXPECT_TRUE(r.ok) << r.error;
        return r.wav.samples;
    }
    // A channel listening and playing out on ip:port.
    int listeningChannel(const char* ip, int port) {
        const int ch = GS_GIPSVE_CreateChannel();
        EXPECT_GE(ch, 0);
        EXPECT_EQ(GS_GIPSVE_SetRecPort(ch, port, 0, ip, nullptr), 0);
        EXPECT_EQ(GS_GIPSVE_StartListen(ch), 0);
        EXPECT_EQ(GS_GIPSVE_StartPlayout(ch), 0);
        return ch;
    }

    fs::path dir_;
};

// Devices that keep real time on the steady clock as a sound card does: the microphone records
// whether it is read or not, the speaker holds one write beside the one playing and plays
// silence while a write is late (counted as lost). Reads and writes are logged; one read can
// be held up to stand for a stall.
struct CardLog {
    std::mutex mu;
    std::vector<size_t> reads, writes;  // samples each
    std::vector<double> readLagMs;      // how long after its last sample was recorded
    size_t stallAtRead = 0;             // 0: none
    std::chrono::milliseconds stall{0};

    std::vector<size_t> lastReads(size_t n) {
        std::lock_guard lock(mu);
        return {reads.end() - std::ptrdiff_t(std::min(n, reads.size())), reads.end()};
    }
    // How many of the last n writes were of `samples` (a late wake may pad or trim one).
    size_t lastWritesOf(size_t n, size_t samples) {
        std::lock_guard lock(mu);
        return size_t(std::count(writes.end() - std::ptrdiff_t(std::min(n, writes.size())),
                                 writes.end(), samples));
    }
};

using CardClock = std::chrono::steady_clock;

using CardWaiter = ombrix::testsupport::InterruptibleWait;

CardClock::duration samplesTime(uint64_t samples) {
    return std::chrono::nanoseconds(int64_t(samples) * 1000000000 / kRate);
}

class CardCapture : public snd::CaptureStream {
public:
    explicit CardCapture(CardLog& log) : log_(log) {}
    size_t read(std::span<int16_t> samples) override {
        const auto due = start_ + samplesTime(read_ + samples.size());
        if (!waiter_.WaitUntil(due)) return 0;
        std::fill(samples.begin(), samples.end(), int16_t(0));
        read_ += samples.size();
        const double lag =
            std::chrono::duration<double, std::milli>(CardClock::now() - due).count();
        bool stall = false;
        {
            std::lock_guard lock(log_.mu);
            log_.reads.push_back(samples.size());
            log_.readLagMs.push_back(lag);
            stall = log_.reads.size() == log_.stallAtRead;
        }
        if (stall) std::this_thread::sleep_for(log_.stall);
        return samples.size();
    }
    void interrupt() override { waiter_.Interrupt(); }
    snd::Format format() const override { return {kRate, 1}; }

private:
    CardLog& log_;
    const CardClock::time_point start_ = CardClock::now();
    uint64_t read_ = 0;
    CardWaiter waiter_;
};

class CardPlayback : public snd::PlaybackStream {
public:
    explicit CardPlayback(CardLog& log) : log_(log) {}
    bool write(std::span<const int16_t> samples) override {
        const auto now = CardClock::now();
        if (next_ < now) {
            if (next_ != CardClock::time_point{}) lost_ += uint64_t((now - next_) / samplesTime(1));
            next_ = now;
        }
        {
            std::lock_guard lock(log_.mu);
            log_.writes.push_back(samples.size());
        }
        // The card holds one write beside the one playing.
        const auto before = lastStart_;
        lastStart_ = next_;
        next_ += samplesTime(samples.size());
        return waiter_.WaitUntil(before);
    }
    std::optional<int64_t> queued() const override {
        if (next_ == CardClock::time_point{}) return 0;
        return (next_ - CardClock::now()) / samplesTime(1);
    }
    void drain() override { waiter_.WaitUntil(next_); }
    void interrupt() override { waiter_.Interrupt(); }
    snd::Format format() const override { return {kRate, 1}; }
    uint64_t lostFrames() const override { return lost_; }

private:
    CardLog& log_;
    CardClock::time_point next_{}, lastStart_{};
    uint64_t lost_ = 0;
    CardWaiter waiter_;
};

class CardSound : public snd::SoundSystem {
public:
    explicit CardSound(CardLog& log) : log_(log) {}
    std::string backendName() const override { return "card"; }
    std::vector<snd::DeviceInfo> devices(snd::Direction) const override {
        return {{0, "Card", 1, 100}};
    }
    std::unique_ptr<snd::PlaybackStream> openPlayback(int, snd::Format, std::string*) override {
        return std::make_unique<CardPlayback>(log_);
    }
    std::unique_ptr<snd::CaptureStream> openCapture(int, snd::Format, std::string*) override {
        return std::make_unique<CardCapture>(log_);
    }

private:
    CardLog& log_;
};

}  // namespace

TEST_F(Engine, EchoCancellerNeverSendsTheFarEndBack) {
    // The far end's 600 Hz tone plays on our speaker while our microphone carries 1100 Hz, then
    // silence: the microphone's tone goes out, the far end's never does. The canceller works on
    // one block per period at 20, 30 and 40 ms packets, on 10 ms blocks at 50 ms.
    for (const int pacsize : {160, 240, 320, 400}) {
        SCOPED_TRACE(pacsize);
        GS_GIPSVE_SetECStatus(2);
        GS_GIPSVE_SetNRStatus(1);
        const int port = freePort("127.0.0.2");
        const int ch = listeningChannel("127.0.0.2", port);
        Udp peer("127.0.0.3");
        GS_CodecInst pcmu{};
        ASSERT_EQ(GS_GIPSVE_GetCodec(0, &pcmu), 0);
        pcmu.pacsize = pacsize;
        ASSERT_EQ(GS_GIPSVE_SetSendCodec(ch, &pcmu), 0);
        ASSERT_EQ(GS_GIPSVE_SetSendPort(ch, peer.Port(), 0), 0);
        ASSERT_EQ(GS_GIPSVE_SetSendIP(ch, "127.0.0.3"), 0);
        ASSERT_EQ(GS_GIPSVE_StartSend(ch), 0);
        std::vector<int16_t> sentBack;
        const auto start = std::chrono::steady_clock::now();
        for (uint16_t i = 0; i < 150; ++i) {  // 3 s of tone, paced
            std::this_thread::sleep_until(start + std::chrono::milliseconds(20 * i));
            peer.SendTo("127.0.0.2", port, pcmuPacket(i, i * 160u, 0x1234, 600, 12000));
            while (auto d = peer.Receive(0)) decodePcmu(d->data, sentBack);
        }
        // The devices close: the next case's microphone starts from the file's start.
        ASSERT_EQ(GS_GIPSVE_StopSend(ch), 0);
        ASSERT_EQ(GS_GIPSVE_StopPlayout(ch), 0);
        ASSERT_EQ(GS_GIPSVE_StopListen(ch), 0);
        EXPECT_GT(voicetest::toneSeconds(speaker(), kRate, 600), 1.5);
        EXPECT_GT(sentBack.size(), 8000u);
        EXPECT_LT(voicetest::toneSeconds(sentBack, 8000, 600), 0.1)
            << "far end leaked into the microphone path";
        EXPECT_NEAR(voicetest::toneSeconds(sentBack, 8000, 1100), 0.8, 0.2);
    }
}

TEST(EngineLife, NothingWorksBeforeInitAndTerminateMatchesInit) {
    EXPECT_EQ(GS_GIPSVE_CreateChannel(), -1);
    EXPECT_EQ(GS_GIPSVE_GetLastError(), GS_GIPSVE_ERR_NOT_INITIALISED);
    EXPECT_EQ(GS_GIPSVE_StartListen(0), -1);
    EXPECT_EQ(GS_GIPSVE_Terminate(), -1);
    // Two users: the first Terminate keeps the channels of the other.
    ASSERT_EQ(GS_GIPSVE_Init(0, 0, 0, 0, 0, 1), 0);
    ASSERT_EQ(GS_GIPSVE_Init(0, 0, 0, 0, 0, 1), 0);
    const int ch = GS_GIPSVE_CreateChannel();
    ASSERT_GE(ch, 0);
    EXPECT_EQ(GS_GIPSVE_Terminate(), 0);
    EXPECT_EQ(GS_GIPSVE_MuteMic(ch, 1), 0);
    EXPECT_EQ(GS_GIPSVE_Terminate(), 0);
    EXPECT_EQ(GS_GIPSVE_MuteMic(ch, 1), -1);
}

TEST_F(Engine, CodecRecordsAndTheTouchToneReceivePayload) {
    const std::vector<std::tuple<int, const char*, int, int>> want = {{0, "PCMU", 8000, 160},
                                                                      {8, "PCMA", 8000, 160},
                                                                      {18, "G729", 8000, 160},
                                                                      {102, "OPUS-NB", 8000, 240},
                                                                      {103, "OPUS-WB", 16000, 480}};
    ASSERT_EQ(GS_GIPSVE_GetNofCodecs(), int(want.size()));
    for (size_t i = 0; i < want.size(); ++i) {
        GS_CodecInst c;
        std::memset(&c, 0x55, sizeof(c));
        ASSERT_EQ(GS_GIPSVE_GetCodec(int(i), &c), 0);
        EXPECT_EQ(c.pltype, std::get<0>(want[i]));
        EXPECT_STREQ(c.plname, std::get<1>(want[i]));
        EXPECT_EQ(c.plfreq, std::get<2>(want[i]));
        EXPECT_EQ(c.pacsize, std::get<3>(want[i]));
    }
    GS_CodecInst c;
    EXPECT_EQ(GS_GIPSVE_GetCodec(5, &c), -1);
    EXPECT_EQ(GS_GIPSVE_GetCodec(-1, &c), -1);

    const int ch = GS_GIPSVE_CreateChannel();
    GS_CodecInst tt{106, "audio/telephone-event", 8000, 1600, 0, 0};
    EXPECT_EQ(GS_GIPSVE_SetRecPayloadType(ch, &tt), 0);
    EXPECT_EQ(GS_GIPSVE_SetDTMFPayloadType(ch, 106), 0);
    EXPECT_EQ(GS_GIPSVE_SetDTMFPayloadType(ch, 13), -1);
    GS_CodecInst unknown{99, "NOPE", 8000, 160, 1, 0};
    EXPECT_EQ(GS_GIPSVE_SetRecPayloadType(ch, &unknown), -1);
    EXPECT_EQ(GS_GIPSVE_GetLastError(), GS_GIPSVE_ERR_UNKNOWN_CODEC);
}

TEST_F(Engine, BadArgumentsAreRefusedWithTheirReason) {
    const int ch = GS_GIPSVE_CreateChannel();
    ASSERT_GE(ch, 0);
    Udp busy("127.0.0.2");
    GS_CodecInst g729 = codecByType(18);
    GS_CodecInst badSize = g729;
    badSize.pacsize = 100;
    GS_CodecInst unknown = g729;
    unknown.pltype = 77;
    unsigned char key[30] = {};
    struct Case {
        const char* what;
        std::function<int()> call;
        int error;
    };
    const Case cases[] = {
        {"no such channel", [] { return GS_GIPSVE_StartListen(4711); }, GS_GIPSVE_ERR_BAD_CHANNEL},
        {"unknown codec", [&] { return GS_GIPSVE_SetSendCodec(ch, &unknown); },
         GS_GIPSVE_ERR_UNKNOWN_CODEC},
        {"packet size", [&] { return GS_GIPSVE_SetSendCodec(ch, &badSize); },
         GS_GIPSVE_ERR_BAD_PACKET_SIZE},
        {"null codec", [&] { return GS_GIPSVE_SetSendCodec(ch, nullptr); },
         GS_GIPSVE_ERR_BAD_ARGUMENT},
        {"start without destination", [&] { return GS_GIPSVE_StartSend(ch); },
         GS_GIPSVE_ERR_NO_DESTINATION},
        {"host name", [&] { return GS_GIPSVE_SetSendIP(ch, "peer.example"); },
         GS_GIPSVE_ERR_BAD_ARGUMENT},
        {"null address", [&] { return GS_GIPSVE_SetSendIP(ch, nullptr); },
         GS_GIPSVE_ERR_BAD_ARGUMENT},
        {"port 0", [&] { return GS_GIPSVE_SetSendPort(ch, 0, 0); }, GS_GIPSVE_ERR_BAD_ARGUMENT},
        {"port in use",
         [&] { return GS_GIPSVE_SetRecPort(ch, busy.Port(), 0, "127.0.0.2", nullptr); },
         GS_GIPSVE_ERR_SOCKET},
        {"listen without port", [&] { return GS_GIPSVE_StartListen(ch); }, GS_GIPSVE_ERR_SOCKET},
        {"stop listening twice", [&] { return GS_GIPSVE_StopListen(ch); },
         GS_GIPSVE_ERR_NOT_LISTENING},
        {"other cipher", [&] { return GS_GIPSVE_EnableSRTPSend(ch, 2, 30, 0, 0, 0, 1, key); },
         GS_GIPSVE_ERR_BAD_ARGUMENT},
        {"short key", [&] { return GS_GIPSVE_EnableSRTPReceive(ch, 1, 16, 0, 0, 0, 1, key); },
         GS_GIPSVE_ERR_BAD_ARGUMENT},
        {"no key", [&] { return GS_GIPSVE_EnableSRTPReceive(ch, 1, 30, 0, 0, 0, 1, nullptr); },
         GS_GIPSVE_ERR_BAD_ARGUMENT},
        {"missing file",
         [&] { return GS_GIPSVE_PlayPCM(ch, (dir_ / "none.pcm").c_str(), 1, 1, 1.0f, 0, 0); },
         GS_GIPSVE_ERR_FILE},
        {"missing mic file",
         [&] {
             return GS_GIPSVE_PlayPCMAsMicrophone(ch, (dir_ / "none.pcm").c_str(), 1, 0, 1, 1.0f);
         },
         GS_GIPSVE_ERR_FILE},
        {"volume", [] { return GS_GIPSVE_SetSpeakerVolume(256); }, GS_GIPSVE_ERR_BAD_ARGUMENT},
        {"touch tone while not sending", [&] { return GS_GIPSVE_SendDTMF(ch, 1, 100, 10); },
         GS_GIPSVE_ERR_NO_DESTINATION},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.call(), -1) << c.what;
        EXPECT_EQ(GS_GIPSVE_GetLastError(), c.error) << c.what;
    }
    EXPECT_EQ(GS_GIPSVE_SetMicVolume(51), 0);
    EXPECT_EQ(GS_GIPSVE_GetMicVolume(), 51);
}

TEST_F(Engine, SoundDevicesStayWhileAudioRunsAndPlayoutStartsOnce) {
    const int ch = GS_GIPSVE_CreateChannel();
    EXPECT_EQ(GS_GIPSVE_SetSoundDevices(0, 0, 0, 0), 0);
    ASSERT_EQ(GS_GIPSVE_StartPlayout(ch), 0);
    // Playout runs: a second start and a change of devices report "in use"; the same devices are
    // fine.
    EXPECT_EQ(GS_GIPSVE_StartPlayout(ch), -1);
    EXPECT_EQ(GS_GIPSVE_GetLastError(), GS_GIPSVE_ERR_DEVICE_IN_USE);
    EXPECT_EQ(GS_GIPSVE_SetSoundDevices(-1, 0, 0, 0), -1);
    EXPECT_EQ(GS_GIPSVE_GetLastError(), GS_GIPSVE_ERR_DEVICE_IN_USE);
    EXPECT_EQ(GS_GIPSVE_SetSoundDevices(0, 0, 0, 0), 0);
    ASSERT_EQ(GS_GIPSVE_StopPlayout(ch), 0);
    EXPECT_EQ(GS_GIPSVE_SetSoundDevices(-1, -1, 0, 0), 0);
    // A speaker that cannot be opened still lets the channel play out (into nothing).
    EXPECT_EQ(GS_GIPSVE_SetSoundDevices(-1, 7, 0, 0), 0);
    EXPECT_EQ(GS_GIPSVE_StartPlayout(ch), 0);
    EXPECT_EQ(GS_GIPSVE_StopPlayout(ch), 0);
}

TEST_F(Engine, OnceASourceIsLatchedOthersAreIgnored) {
    const int port = freePort("127.0.0.2");
    const int ch = listeningChannel("127.0.0.2", port);
    Udp first("127.0.0.3"), intruder("127.0.0.4");
    const auto start = std::chrono::steady_clock::now();
    for (uint16_t i = 0; i < 75; ++i) {
        std::this_thread::sleep_until(start + std::chrono::milliseconds(20 * i));
        first.SendTo("127.0.0.2", port, pcmuPacket(i, i * 160u, 0x1111, 500, 12000));
        intruder.SendTo("127.0.0.2", port,
                        pcmuPacket(uint16_t(i + 7), i * 160u + 99, 0x2222, 1500, 12000));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_EQ(GS_GIPSVE_StopPlayout(ch), 0);
    const auto heard = speaker();
    EXPECT_GT(voicetest::toneSeconds(heard, kRate, 500), 1.0);
    EXPECT_LT(voicetest::toneSeconds(heard, kRate, 1500), 0.05);
}

TEST_F(Engine, MalformedRtpAndRtcpNeverStopTheChannel) {
    const int port = freePort("127.0.0.2");
    const int ch = listeningChannel("127.0.0.2", port);
    Udp peer("127.0.0.3");
    std::mt19937 rng(7);
    auto junk = [&](size_t maxLen) {
        std::vector<uint8_t> d(rng() % maxLen);
        for (auto& b : d) b = uint8_t(rng());
        return d;
    };
    const std::vector<std::vector<uint8_t>> crafted = {
        {},
        {0x80},
        {0x8F, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3},                          // CSRCs beyond the end
        {0x90, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0xBE, 0xDE, 0xFF, 0xFF},  // huge extension
        {0xA0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0xFF},                    // padding beyond
        {0x80, 106, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 200, 0},      // short touch-tone payload
        {0x80, 18, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 1, 2, 3},      // G.729 of 3 bytes
        {0x80, 103, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0xFF, 0xFF},  // Opus code 3, no frames
        {0x81, 200, 0xFF, 0xFF, 0, 0, 0, 1},                    // RTCP longer than sent
        {0x80, 202, 0, 1, 0, 0, 0, 1, 1, 200, 0, 0},            // SDES item beyond
    };
    for (int round = 0; round < 3; ++round) {
        for (const auto& d : crafted) {
            peer.SendTo("127.0.0.2", port, d);
            peer.SendTo("127.0.0.2", port + 1, d);
        }
        for (int i = 0; i < 300; ++i) {
            peer.SendTo("127.0.0.2", port, junk(200));
            peer.SendTo("127.0.0.2", port + 1, junk(200));
        }
    }
    // The same source then sends a proper stream, which plays.
    const auto start = std::chrono::steady_clock::now();
    for (uint16_t i = 0; i < 50; ++i) {
        std::this_thread::sleep_until(start + std::chrono::milliseconds(20 * i));
        peer.SendTo("127.0.0.2", port, pcmuPacket(i, i * 160u, 0x3333, 700, 12000));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_EQ(GS_GIPSVE_StopPlayout(ch), 0);
    EXPECT_GT(voicetest::toneSeconds(speaker(), kRate, 700), 0.6);
}

TEST_F(Engine, FilePlaysLocallyAndAsTheMicrophoneRepeating) {
    // A raw 8 kHz PCM file of 0.3 s at 900 Hz (format 1), and the same as a WAV file.
    auto tone = voicetest::toneSignal(8000, 0.3, 900, 0, 0.3);
    {
        std::FILE* f = std::fopen((dir_ / "ring.pcm").c_str(), "wb");
        ASSERT_TRUE(f);
        std::fwrite(tone.data(), 2, tone.size(), f);
        std::fclose(f);
    }
    const int port = freePort("127.0.0.2");
    const int ch = listeningChannel("127.0.0.2", port);
    ASSERT_EQ(GS_GIPSVE_PlayPCM(ch, (dir_ / "ring.pcm").c_str(), 0, 1, 1.0f, 0, 0), 0);

    Udp peer("127.0.0.3");
    GS_CodecInst pcmu = codecByType(0);
    ASSERT_EQ(GS_GIPSVE_SetSendCodec(ch, &pcmu), 0);
    ASSERT_EQ(GS_GIPSVE_SetSendPort(ch, peer.Port(), 0), 0);
    ASSERT_EQ(GS_GIPSVE_SetSendIP(ch, "127.0.0.3"), 0);
    ASSERT_EQ(GS_GIPSVE_MuteMic(ch, 1),
              0);  // the ring-back file goes out with the microphone muted
    ASSERT_EQ(GS_GIPSVE_PlayPCMAsMicrophone(ch, (dir_ / "ring.pcm").c_str(), 1, 0, 1, 1.0f), 0);
    ASSERT_EQ(GS_GIPSVE_StartSend(ch), 0);
    std::vector<int16_t> sent;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    while (std::chrono::steady_clock::now() < until)
        if (auto d = peer.Receive(50)) decodePcmu(d->data, sent);
    ASSERT_EQ(GS_GIPSVE_StopPlayingFileAsMicrophone(ch), 0);
    ASSERT_EQ(GS_GIPSVE_StopSend(ch), 0);
    ASSERT_EQ(GS_GIPSVE_StopPlayout(ch), 0);
    // Repeated: about the whole 1.5 s carries the tone, and the microphone's 1100 Hz stays out.
    EXPECT_GT(voicetest::toneSeconds(sent, 8000, 900), 1.1);
    EXPECT_LT(voicetest::toneSeconds(sent, 8000, 1100), 0.05);
    // Played once on the speaker.
    EXPECT_NEAR(voicetest::toneSeconds(speaker(), kRate, 900), 0.3, 0.06);
}

TEST_F(Engine, RtcpReportsCarryTheCnameAndTheStreamsCounts) {
    const int port = freePort("127.0.0.2");
    const int ch = listeningChannel("127.0.0.2", port);
    ASSERT_EQ(GS_GIPSVE_EnableRTCP(ch, 1), 0);
    ASSERT_EQ(GS_GIPSVE_SetRTCPCNAME(ch, "line1@ombrix"), 0);
    Udp rtpPeer("127.0.0.3"), rtcpPeer("127.0.0.3");
    GS_CodecInst pcmu = codecByType(0);
    ASSERT_EQ(GS_GIPSVE_SetSendCodec(ch, &pcmu), 0);
    ASSERT_EQ(GS_GIPSVE_SetSendPort(ch, rtpPeer.Port(), rtcpPeer.Port()), 0);
    ASSERT_EQ(GS_GIPSVE_SetSendIP(ch, "127.0.0.3"), 0);
    ASSERT_EQ(GS_GIPSVE_StartSend(ch), 0);
    // Our side sends a stream too, so the report has a block about it.
    for (uint16_t i = 0; i < 20; ++i)
        rtpPeer.SendTo("127.0.0.2", port, pcmuPacket(i, i * 160u, 0xBEEF, 500, 8000));
    // The first report goes out after 1 s; on a slow machine it can leave before
    // the stream above was counted, so wait for one that carries a block.
    std::optional<std::vector<uint8_t>> report;
    ombrix::testsupport::WaitFor(
        [&] {
            auto got = rtcpPeer.Receive(100);
            if (got && got->data.size() >= 8u + 20u + 24u) report = std::move(got->data);
            return report.has_value();
        },
        std::chrono::seconds(20), std::chrono::milliseconds(0));
    ASSERT_TRUE(report) << "no receiver report with a block";
    const auto& r = *report;
    EXPECT_EQ(r[1], 200);       // SR: the channel has sent RTP
    EXPECT_EQ(r[0] & 0x1F, 1);  // one report block
    const size_t block = 28;
    EXPECT_EQ((uint32_t(r[block]) << 24 | uint32_t(r[block + 1]) << 16 |
               uint32_t(r[block + 2]) << 8 | r[block + 3]),
              0xBEEFu);
    const std::string text(r.begin(), r.end());
    EXPECT_NE(text.find("line1@ombrix"), std::string::npos);
    EXPECT_EQ(GS_GIPSVE_SetRTCPCNAME(ch, ""), -1);
}

TEST_F(Engine, ProcessingSwitchesReportTheirState) {
    const int ch = GS_GIPSVE_CreateChannel();
    struct Case {
        std::function<int()> set;
        std::function<int()> get;
        int want;
    };
    const Case cases[] = {
        {[] { return GS_GIPSVE_SetECStatus(2); }, [] { return GS_GIPSVE_GetECStatus(); }, 2},
        {[] { return GS_GIPSVE_SetECStatus(0); }, [] { return GS_GIPSVE_GetECStatus(); }, 0},
        {[] { return GS_GIPSVE_SetAGCStatus(1); }, [] { return GS_GIPSVE_GetAGCStatus(); }, 1},
        {[] { return GS_GIPSVE_SetAGCStatus(0); }, [] { return GS_GIPSVE_GetAGCStatus(); }, 0},
        {[] { return GS_GIPSVE_SetNRStatus(1); }, [] { return GS_GIPSVE_GetNRStatus(); }, 1},
        {[] { return GS_GIPSVE_SetNRStatus(0); }, [] { return GS_GIPSVE_GetNRStatus(); }, 0},
        {[&] { return GS_GIPSVE_SetVADStatus(ch, 1, 0, 0); },
         [&] { return GS_GIPSVE_GetVADStatus(ch); }, 1},
        {[&] { return GS_GIPSVE_SetVADStatus(ch, 0, 0, 0); },
         [&] { return GS_GIPSVE_GetVADStatus(ch); }, 0},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(cases[i].set(), 0) << i;
        EXPECT_EQ(cases[i].get(), cases[i].want) << i;
    }
    EXPECT_EQ(GS_GIPSVE_SetAGCStatus(2), -1);
    EXPECT_EQ(GS_GIPSVE_GetVADStatus(999), -1);
}

TEST_F(Engine, VoiceActivityDetectionStopsSendingDuringSilence) {
    // The microphone has its tone until 1.0 s, then silence.
    auto packetsAfterTone = [&](bool vad) {
        const int ch = GS_GIPSVE_CreateChannel();
        Udp peer("127.0.0.3");
        GS_CodecInst pcmu = codecByType(0);
        EXPECT_EQ(GS_GIPSVE_SetVADStatus(ch, vad ? 1 : 0, 0, 0), 0);
        EXPECT_EQ(GS_GIPSVE_SetSendCodec(ch, &pcmu), 0);
        EXPECT_EQ(GS_GIPSVE_SetSendPort(ch, peer.Port(), 0), 0);
        EXPECT_EQ(GS_GIPSVE_SetSendIP(ch, "127.0.0.3"), 0);
        EXPECT_EQ(GS_GIPSVE_StartSend(ch), 0);
        const auto start = std::chrono::steady_clock::now();
        int during = 0, after = 0;
        // The silence is counted well after the tone's end, so that a device that
        // starts late on a loaded machine still has its tone behind it.
        while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(3200)) {
            if (!peer.Receive(50)) continue;
            const auto t = std::chrono::steady_clock::now() - start;
            if (t > std::chrono::milliseconds(400) && t < std::chrono::milliseconds(900)) ++during;
            if (t > std::chrono::milliseconds(2400)) ++after;
        }
        EXPECT_EQ(GS_GIPSVE_StopSend(ch), 0);
        return std::pair{during, after};
    };
    const auto [duringOff, afterOff] = packetsAfterTone(false);
    EXPECT_GT(duringOff, 15);
    EXPECT_GT(afterOff, 20);  // silence is sent too
    const auto [duringOn, afterOn] = packetsAfterTone(true);
    EXPECT_GT(duringOn, 15);
    EXPECT_LT(afterOn, 3);
}

TEST_F(Engine, CodecChangeWhileTalkingKeepsTheSoundGoing) {
    // Channel A sends the microphone (1100 Hz from 0.2 s to 1.0 s) to channel B of the same
    // engine; halfway through the tone A moves from PCMU (8 kHz) to OPUS-WB (16 kHz).
    // The devices run at half speed, so that a stall of a loaded machine costs half the sound.
    useSound(0.5);
    const int portB = freePort("127.0.0.3");
    const int b = listeningChannel("127.0.0.3", portB);
    const int a = GS_GIPSVE_CreateChannel();
    GS_CodecInst pcmu = codecByType(0), opus = codecByType(103);
    ASSERT_EQ(GS_GIPSVE_SetSendCodec(a, &pcmu), 0);
    ASSERT_EQ(GS_GIPSVE_SetSendPort(a, portB, 0), 0);
    ASSERT_EQ(GS_GIPSVE_SetSendIP(a, "127.0.0.3"), 0);
    ASSERT_EQ(GS_GIPSVE_StartSend(a), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    ASSERT_EQ(GS_GIPSVE_SetSendCodec(a, &opus), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(1800));
    ASSERT_EQ(GS_GIPSVE_StopSend(a), 0);
    ASSERT_EQ(GS_GIPSVE_StopPlayout(b), 0);
    EXPECT_NEAR(voicetest::toneSeconds(speaker(), kRate, 1100), 0.8, 0.2);
}

TEST_F(Engine, DevicesAreReadAndWrittenInPeriodsOfThePacketTime) {
    CardLog log;
    snd::setSoundSystem(std::make_shared<CardSound>(log));
    constexpr size_t ms = kRate / 1000;
    const int portB = freePort("127.0.0.3");
    const int b = listeningChannel("127.0.0.3", portB);
    // The period changes at the next wake; a loaded machine may add catch-up writes of
    // other sizes now and then, so each state is waited for (bounded) rather than timed.
    const auto settlesTo = [&](size_t readSamples, size_t writeSamples) {
        return ombrix::testsupport::WaitFor([&] {
            const bool reads =
                readSamples == 0 || log.lastReads(5) == std::vector<size_t>(5, readSamples);
            return reads && log.lastWritesOf(10, writeSamples) >= 8u;
        });
    };
    EXPECT_TRUE(settlesTo(0, 20 * ms)) << "nothing sends: 20 ms";

    const auto sender = [&](int packetMs) {
        const int ch = GS_GIPSVE_CreateChannel();
        GS_CodecInst pcmu = codecByType(0);
        pcmu.pacsize = 8 * packetMs;
        EXPECT_EQ(GS_GIPSVE_SetSendCodec(ch, &pcmu), 0);
        EXPECT_EQ(GS_GIPSVE_SetSendPort(ch, portB, 0), 0);
        EXPECT_EQ(GS_GIPSVE_SetSendIP(ch, "127.0.0.3"), 0);
        EXPECT_EQ(GS_GIPSVE_StartSend(ch), 0);
        return ch;
    };
    const int a = sender(30);
    EXPECT_TRUE(settlesTo(30 * ms, 30 * ms));

    const int c = sender(20);
    EXPECT_TRUE(settlesTo(10 * ms, 10 * ms)) << "20 and 30 ms packets";

    ASSERT_EQ(GS_GIPSVE_StopSend(a), 0);
    EXPECT_TRUE(settlesTo(20 * ms, 20 * ms));
    ASSERT_EQ(GS_GIPSVE_StopSend(c), 0);
    ASSERT_EQ(GS_GIPSVE_StopPlayout(b), 0);
}

TEST_F(Engine, AfterAStallTheMicrophoneCatchesUpInsteadOfStayingBehind) {
    // The audio thread is held up for 300 ms: the card's microphone goes on recording and its
    // speaker plays silence meanwhile. Afterwards each period must again be read as soon as it
    // is recorded, not 300 ms later for the rest of the call.
    CardLog log;
    log.stallAtRead = 20;
    log.stall = std::chrono::milliseconds(300);
    snd::setSoundSystem(std::make_shared<CardSound>(log));
    const int portB = freePort("127.0.0.3");
    const int b = listeningChannel("127.0.0.3", portB);
    const int a = GS_GIPSVE_CreateChannel();
    GS_CodecInst pcmu = codecByType(0);
    ASSERT_EQ(GS_GIPSVE_SetSendCodec(a, &pcmu), 0);
    ASSERT_EQ(GS_GIPSVE_SetSendPort(a, portB, 0), 0);
    ASSERT_EQ(GS_GIPSVE_SetSendIP(a, "127.0.0.3"), 0);
    ASSERT_EQ(GS_GIPSVE_StartSend(a), 0);
    ASSERT_TRUE(ombrix::testsupport::WaitFor([&] {
        std::lock_guard lock(log.mu);
        return log.reads.size() >= 100;
    })) << "the audio thread stopped";
    ASSERT_EQ(GS_GIPSVE_StopSend(a), 0);
    ASSERT_EQ(GS_GIPSVE_StopPlayout(b), 0);
    std::lock_guard lock(log.mu);
    EXPECT_GT(*std::max_element(log.readLagMs.begin() + 20, log.readLagMs.begin() + 30), 200.0)
        << "the stall put the microphone behind";
    std::vector<double> late(log.readLagMs.end() - 20, log.readLagMs.end());
    std::sort(late.begin(), late.end());
    EXPECT_LT(late[late.size() / 2], 100.0) << "median lag of the last 20 reads, ms";
}
