// A call between two processes, each one line's media control with the real voice engine
// and WAV-file sound devices, over loopback through their relay sockets; shared by the voice
// tests and the clean-tone benchmark.
#pragma once

#include <sched.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "AudioAnalysis.h"
#include "localservice/local_service.h"

namespace localservice {
class ExternalAddressResponder;
}

namespace voicetest {

// Two cores kept busy, which the calling thread and what it starts from now on share: a
// loaded two-core machine, the same on every machine it runs on. (With every core of a
// virtual machine kept busy, its host stalls a thread for 5-10 ms a few times a minute,
// whatever its priority.)
class CpuLoad {
public:
    CpuLoad();
    ~CpuLoad();
    CpuLoad(const CpuLoad&) = delete;
    CpuLoad& operator=(const CpuLoad&) = delete;

private:
    cpu_set_t before_;
    bool pinned_ = false;
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

struct CallSetup {
    std::string ipA, ipB;
    int codec = 17;
    int srtp = 0;
    std::string sessionA = "00112233445566778899aabbccddeeff";
    std::string sessionB = "00112233445566778899aabbccddeeff";
    std::chrono::milliseconds ringing = std::chrono::milliseconds(1500);
    std::chrono::milliseconds talking = std::chrono::milliseconds(2500);
};

struct CallResult {
    ToneReport aHearsB, aHearsRingback, bHearsA;
};

inline constexpr double kToneA = 1000, kToneB = 1600, kRingback = 450;

// A held tone: A's microphone (dir/micA.wav) a 1 kHz tone at half of full scale written at
// the engine's own rate (the file device's rate conversion is no part of a call), B's
// silent; B rings half a second, then both talk. Empty when the files cannot be written.
inline constexpr int kHeldToneAmplitude = 16384;
std::optional<CallSetup> HeldToneCall(const std::filesystem::path& dir, int codec, int srtp,
                                      int ipA, int ipB, std::chrono::milliseconds talking);

// A's microphone is dir/micA.wav, B's dir/micB.wav; their speakers are recorded to
// dir/spkA.wav and dir/spkB.wav. The local service (the address responder the lines ask)
// runs while the object lives.
class ToneCall {
public:
    explicit ToneCall(std::filesystem::path dir);
    ~ToneCall();
    ToneCall(const ToneCall&) = delete;
    ToneCall& operator=(const ToneCall&) = delete;

    // B calls A, rings for s.ringing, both talk for s.talking, both hang up; the recordings
    // are searched for the other side's tone and the ring-back. Empty when all went as
    // asked; else what did not.
    std::string Run(const CallSetup& s, CallResult& r);

private:
    std::filesystem::path dir_;
    localservice::LocalService service_{localservice::ServiceConfig{}};
    localservice::ExternalAddressResponder* responder_ = nullptr;
};

}  // namespace voicetest
