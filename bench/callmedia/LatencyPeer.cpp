// One side of the audio latency benchmark: one line's media control with the
// real engine, and sound devices that keep real time on the monotonic clock,
// which every process on the machine shares. The source side's microphone
// plays tone bursts that start at given clock times; the sink side's speaker
// notes the clock time at which each burst onset would be heard.
//
//   callmedia_latency_peer BIND_IP CODEC_STYLE
//   -> "ready RELAY_PORT"
//   <- "peer IP PORT" | "talk" | "bursts START_NS PERIOD_MS" | "report" | "stop" | "quit"
//   -> "ok COMMAND" ("report" answers "onsets NS...")
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "../ClockSound.h"
#include "MediaPeer.h"
#include "media/RTPCtrls.h"
#include "platform/sound/Sound.h"

using namespace morvandel;
using namespace clocksound;

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s BIND CODEC\n", argv[0]);
        return 2;
    }
    const std::string bind = argv[1];
    Shared shared;
    snd::setSoundSystem(std::make_shared<ClockSoundSystem>(shared));

    TCallRecord record;
    record.Codec.CodecStyle = uint8_t(std::atoi(argv[2]));
    record.Codec.PacketTime = 20;
    record.Direction = 1;

    RTPCtrlParams params;
    TRTPCtrlOptions options = TRTPCtrlOptions::FromEnvironment();
    options.BindAddress = bind;
    options.QueryWaitMs = 1;
    options.QueryTries = 1;
    {
        TRTPCtrl ctrl(params, options);
        voicetest::PrepareForTones(ctrl);
        ctrl.PrepareAddresses(record, "127.0.0.1", 9);
        voicetest::RunMediaPeer(ctrl, record,
                                [&shared](const std::string& cmd, std::istringstream& in) {
                                    std::optional<std::string> answer;
                                    if (cmd == "bursts") {
                                        int64_t start = 0, periodMs = 0;
                                        in >> start >> periodMs;
                                        std::lock_guard lk(shared.mu);
                                        shared.burstStartNs = start;
                                        shared.periodNs = periodMs * 1000000;
                                        answer = "ok bursts";
                                    } else if (cmd == "report") {
                                        std::ostringstream out;
                                        out << "onsets";
                                        std::lock_guard lk(shared.mu);
                                        for (int64_t t : shared.onsetsNs) out << ' ' << t;
                                        answer = out.str();
                                    }
                                    return answer;
                                });
    }
    snd::setSoundSystem(nullptr);
    return 0;
}
