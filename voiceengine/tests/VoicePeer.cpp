// One side of a call for the two-process tests: drives the engine in the order
// the call client does, with the sound devices taken from OMBRIX_SOUND_*.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "voiceengine/GIPSShell.h"

namespace {

const char* kDigits = "0123456789*#ABCD";

bool hexKey(const std::string& hex, unsigned char* out) {
    if (hex.size() != 60) return false;
    for (size_t i = 0; i < 30; ++i)
        out[i] = (unsigned char)std::stoi(hex.substr(2 * i, 2), nullptr, 16);
    return true;
}

// User + system seconds of this process so far: the benchmarks take the call's own share.
double cpuSeconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

int check(int rc, const char* what) {
    if (rc < 0) {
        std::fprintf(stderr, "%s failed, error %d\n", what, GS_GIPSVE_GetLastError());
        std::exit(2);
    }
    return rc;
}

}  // namespace

int main(int argc, char** argv) {
    std::map<std::string, std::string> opt;
    for (int i = 1; i + 1 < argc; i += 2) opt[argv[i]] = argv[i + 1];
    auto get = [&](const char* k, const char* d = "") {
        return opt.count(k) ? opt[k] : std::string(d);
    };

    check(GS_GIPSVE_Init(0, 0, 0, 0, 0, 1), "Init");
    const int ch = check(GS_GIPSVE_CreateChannel(), "CreateChannel");
    GS_CodecInst dtmf{};
    dtmf.pltype = 106;
    std::strcpy(dtmf.plname, "audio/telephone-event");
    dtmf.plfreq = 8000;
    dtmf.pacsize = 1600;
    check(GS_GIPSVE_SetDTMFPayloadType(ch, 106), "SetDTMFPayloadType");
    check(GS_GIPSVE_SetRecPayloadType(ch, &dtmf), "SetRecPayloadType");
    // --processing: which of ec, agc, nr, vad to switch on, e.g. "ec,nr,vad".
    const std::string processing = get("--processing", "");
    auto on = [&](const char* what) { return processing.find(what) != std::string::npos; };
    check(GS_GIPSVE_SetECStatus(on("ec") ? 2 : 0), "SetECStatus");
    check(GS_GIPSVE_SetAGCStatus(on("agc") ? 1 : 0), "SetAGCStatus");
    check(GS_GIPSVE_SetNRStatus(on("nr") ? 1 : 0), "SetNRStatus");
    check(GS_GIPSVE_SetVADStatus(ch, on("vad") ? 1 : 0, 0, 0), "SetVADStatus");
    check(GS_GIPSVE_EnableRTCP(ch, 1), "EnableRTCP");

    // Find the send codec by payload type, as the call client does.
    GS_CodecInst codec{};
    const int pt = std::atoi(get("--pt", "0").c_str());
    bool found = false;
    for (int i = 0; i < GS_GIPSVE_GetNofCodecs() && !found; ++i)
        found = GS_GIPSVE_GetCodec(i, &codec) == 0 && codec.pltype == pt;
    if (!found) return 3;
    if (!get("--pacsize").empty()) codec.pacsize = std::atoi(get("--pacsize").c_str());

    unsigned char txKey[30], rxKey[30];
    const bool srtp = !get("--key").empty();
    if (srtp &&
        (!hexKey(get("--key"), txKey) || !hexKey(get("--rxkey", get("--key").c_str()), rxKey)))
        return 4;

    // Receive side.
    check(GS_GIPSVE_SetSoundDevices(0, 0, 0, 0), "SetSoundDevices");
    check(GS_GIPSVE_SetSpeakerVolume(255), "SetSpeakerVolume");
    const std::string ip = get("--ip", "127.0.0.2");
    check(GS_GIPSVE_SetRecPort(ch, std::atoi(get("--port").c_str()), 0, ip.c_str(), nullptr),
          "SetRecPort");
    if (srtp) check(GS_GIPSVE_EnableSRTPReceive(ch, 1, 30, 0, 0, 0, 1, rxKey), "EnableSRTPReceive");
    check(GS_GIPSVE_StartListen(ch), "StartListen");
    check(GS_GIPSVE_StartPlayout(ch), "StartPlayout");

    // Send side.
    check(GS_GIPSVE_MuteMic(ch, 0), "MuteMic");
    check(GS_GIPSVE_SetMicVolume(255), "SetMicVolume");
    check(GS_GIPSVE_SetSendCodec(ch, &codec), "SetSendCodec");
    check(GS_GIPSVE_SetSendPort(ch, std::atoi(get("--peer-port").c_str()), 0), "SetSendPort");
    check(GS_GIPSVE_SetSendIP(ch, get("--peer-ip", "127.0.0.3").c_str()), "SetSendIP");
    if (srtp) check(GS_GIPSVE_EnableSRTPSend(ch, 1, 30, 0, 0, 0, 1, txKey), "EnableSRTPSend");

    // Both peers start talking at the same moment (the monotonic clock is shared by processes),
    // so that neither misses the start of the other's microphone file. Setting up may take a
    // while on a loaded machine: the moment comes on standard input once both are ready.
    std::printf("READY\n");
    std::fflush(stdout);
    char line[64] = {};
    if (!std::fgets(line, sizeof line, stdin)) return 5;
    const std::chrono::steady_clock::time_point start{std::chrono::milliseconds(std::atoll(line))};
    std::this_thread::sleep_until(start);
    const double cpuAtStart = cpuSeconds();
    check(GS_GIPSVE_StartSend(ch), "StartSend");

    const double seconds = std::atof(get("--seconds", "2").c_str());
    const double dtmfAt = std::atof(get("--dtmf-at", "0.3").c_str());
    const auto end = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                 std::chrono::duration<double>(seconds));
    std::string toSend = get("--dtmf");
    std::string received;
    if (!toSend.empty() && dtmfAt < seconds) {
        std::this_thread::sleep_until(
            start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                        std::chrono::duration<double>(dtmfAt)));
        for (char c : toSend) {
            const char* at = std::strchr(kDigits, c);
            if (at) check(GS_GIPSVE_SendDTMF(ch, int(at - kDigits), 100, 10), "SendDTMF");
        }
    }
    // The engine keeps the tones it receives: this thread has nothing to do until the end,
    // so that the CPU benchmark measures the engine alone.
    std::this_thread::sleep_until(end);
    std::printf("CPU:%.6f\n", cpuSeconds() - cpuAtStart);

    check(GS_GIPSVE_StopListen(ch), "StopListen");
    if (srtp) check(GS_GIPSVE_DisableSRTPReceive(ch), "DisableSRTPReceive");
    check(GS_GIPSVE_StopPlayout(ch), "StopPlayout");
    check(GS_GIPSVE_StopSend(ch), "StopSend");
    if (srtp) check(GS_GIPSVE_DisableSRTPSend(ch), "DisableSRTPSend");
    for (int e; (e = GS_GIPSVE_GetReceivedDTMF(ch)) >= 0;) received += kDigits[e];
    check(GS_GIPSVE_Terminate(), "Terminate");
    std::printf("DTMF:%s\n", received.c_str());
    return 0;
}
