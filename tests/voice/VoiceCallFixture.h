// Two client processes that call each other through libmorvandel against the
// in-process local service (call routing and the external-address responder).
// Each microphone is a WAV tone, each speaker a WAV recording searched for the
// other side's tone.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "AudioAnalysis.h"
#include "Loopback.h"
#include "localservice/config.h"
#include "localservice/local_service.h"
#include "localservice_calls/CallRouter.h"
#include "localservice_calls/RelayedMedia.h"
#include "localservice_media/ExternalAddressResponder.h"
#include "relay/RelayServer.h"
#include "testsupport/CallPeer.h"
#include "testsupport/TempDir.h"
#include "testsupport/WaitFor.h"

namespace voicetest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr double kToneA = 1000, kToneB = 1600, kRingback = 450;

using Client = ombrix::testsupport::CallPeer;

struct CallCase {
    const char* name;
    int codec, srtp;
    int service;  // last octet of the service's address; the responder is on its port 18160
    int ipA;
    int ipB;
};

// What each side heard of a call: A's speaker searched for B's tone and the
// ring-back, B's for A's tone.
struct CallReports {
    ToneReport aHearsB, aHearsRing, bHearsA;
};

class VoiceCallFixture : public ::testing::Test {
protected:
    // The local service with call routing and the external-address responder.
    void StartService(const CallCase& c, bool listOwnServer = true) {
        case_ = c;
        dir_ = ombrix::testsupport::MakeTempFolder(std::string("voicecall-") + c.name);
        ASSERT_TRUE(WriteTone((dir_ / "micA.wav").string(), kToneA, 60));
        ASSERT_TRUE(WriteTone((dir_ / "micB.wav").string(), kToneB, 60));
        auto r = localservice::ParseConfig(
            "[account]\nnumber = 10001\npassword = alice\n"
            "[account]\nnumber = 10002\npassword = bob\n");
        ASSERT_FALSE(r.error);
        r.config->listOwnServer = listOwnServer;
        svc_ = std::make_unique<localservice::LocalService>(*r.config);
        router_ = localservice::InstallCallRouting(*svc_);
        svc_->AddComponent(std::make_unique<localservice::ExternalAddressResponder>());
        svc_->Start(Loopback(c.service));
    }
    void TearDown() override {
        svc_.reset();
        std::error_code ec;
        if (!dir_.empty()) fs::remove_all(dir_, ec);
    }
    // extraEnv: more variables for the client ("NAME=value").
    std::unique_ptr<Client> Spawn(const char* number, const char* password, int ipLast,
                                  const char* side, const std::vector<std::string>& extraEnv = {}) {
        const std::string ip = Loopback(ipLast);
        const std::string locator =
            Loopback(case_.service) + ":" + std::to_string(svc_->LocatorPort());
        ombrix::testsupport::CallPeerOptions o;
        o.number = number;
        o.password = password;
        o.locator = Loopback(case_.service) + ":" + std::to_string(svc_->LocatorPort());
        o.codecStyle = std::to_string(case_.codec);
        o.srtp = std::to_string(case_.srtp);
        o.appDir = dir_.string();
        o.dropEnvPrefixes = {"OMBRIX_SOUND"};
        o.env = {std::string("MORVANDEL_MEDIA_BIND=") + ip,
                 // Clear of the ports that clients bound to every address take in other
                 // tests, and below the range the system hands out to port-0 sockets.
                 "MORVANDEL_MEDIA_FIRST_PORT=26000", "OMBRIX_SOUND=wav",
                 "OMBRIX_SOUND_WAV_IN=" + (dir_ / ("mic" + std::string(side) + ".wav")).string(),
                 "OMBRIX_SOUND_WAV_OUT=" + (dir_ / ("spk" + std::string(side) + ".wav")).string()};
        o.env.insert(o.env.end(), extraEnv.begin(), extraEnv.end());
        auto client = std::make_unique<Client>(OMBRIX_CALL_PEER, o);
        return client;
    }

    // Whether the speaker file at path holds a fifth of a second of the tone at hz yet. The
    // file device writes its samples about every half second: a look every 100 ms is enough.
    static bool Hears(const fs::path& path, double hz) {
        return ombrix::testsupport::WaitFor(
            [&] {
                ToneReport r;
                return AnalyseTone(path.string(), hz, r) && r.toneSeconds >= 0.2;
            },
            30s, 100ms);
    }

    // A calls B; B rings until A hears the ring-back for a while, then answers; once each
    // hears the other, both talk for 2 s; A hangs up. On a loaded machine the sound may start
    // late: the user talks from when they hear each other, not from when the call was taken.
    void RunCall(CallReports& out) {
        {
            auto a = Spawn("10001", "alice", case_.ipA, "A");
            auto b = Spawn("10002", "bob", case_.ipB, "B");
            ASSERT_TRUE(a->WaitEvent(1)) << "A logged in";
            ASSERT_TRUE(b->WaitEvent(1)) << "B logged in";
            ASSERT_EQ(a->Command("setup"), 0);
            ASSERT_EQ(b->Command("setup"), 0);

            ASSERT_EQ(a->Command("call 10002"), 0);
            ASSERT_TRUE(b->WaitEvent(4)) << "B rings";
            ASSERT_TRUE(a->WaitEvent(5)) << "A hears B ringing";
            // The user lets it ring, then talks a while: the speaker files need that much sound.
            ASSERT_TRUE(Hears(dir_ / "spkA.wav", kRingback)) << "A hears the ring-back";
            std::this_thread::sleep_for(1s);
            ASSERT_EQ(b->Command("answer"), 0);
            ASSERT_TRUE(a->WaitEvent(7));
            ASSERT_TRUE(b->WaitEvent(7));
            ASSERT_TRUE(Hears(dir_ / "spkA.wav", kToneB)) << "A hears B";
            ASSERT_TRUE(Hears(dir_ / "spkB.wav", kToneA)) << "B hears A";
            std::this_thread::sleep_for(2s);
            ASSERT_EQ(a->Command("hangup"), 0);
            ASSERT_TRUE(b->WaitEvent(6));
        }
        ASSERT_TRUE(AnalyseTone((dir_ / "spkA.wav").string(), kToneB, out.aHearsB));
        ASSERT_TRUE(AnalyseTone((dir_ / "spkA.wav").string(), kRingback, out.aHearsRing));
        ASSERT_TRUE(AnalyseTone((dir_ / "spkB.wav").string(), kToneA, out.bHearsA));
    }

    // About 2 s of talking each way, and what came before it was heard (up to the file device's
    // half second), and the ring-back before it.
    static void ExpectBothHeardEachOther(const CallReports& r) {
        const std::string figures = "A hears B " + std::to_string(r.aHearsB.toneSeconds) +
                                    " s, B hears A " + std::to_string(r.bHearsA.toneSeconds) +
                                    " s, ring-back " + std::to_string(r.aHearsRing.toneSeconds) +
                                    " s";
        std::printf("%s\n", figures.c_str());
        SCOPED_TRACE(figures);
        EXPECT_GT(r.aHearsB.toneSeconds, 1.5);
        EXPECT_LT(r.aHearsB.toneSeconds, 3.5);
        EXPECT_GT(r.bHearsA.toneSeconds, 1.5);
        EXPECT_LT(r.bHearsA.toneSeconds, 3.5);
        EXPECT_GT(r.aHearsRing.toneSeconds, 0.5);
        EXPECT_LT(r.aHearsRing.firstToneAt, r.aHearsB.firstToneAt);
    }

    CallCase case_{};
    fs::path dir_;
    std::unique_ptr<localservice::LocalService> svc_;
    std::shared_ptr<localservice::CallRouter> router_;
};

}  // namespace
}  // namespace voicetest
