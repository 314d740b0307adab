// One side of a call for the voice tests: one line's media control with the
// real engine; the sound devices come from OMBRIX_SOUND_*. Commands on stdin,
// one a line; answers on stdout.
//
//   media_voice_peer BIND_IP QUERY_HOST QUERY_PORT CODEC_STYLE SRTP SESSION_HEX DIRECTION
//   -> "ready RELAY_PORT"
//   <- "peer IP PORT" | "receive" | "send" | "talk" | "stop" | "cpu" | "quit"
//   -> "ok COMMAND" ("cpu" answers "ok cpu SECONDS": this process's user + system time)
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>

#include "MediaPeer.h"

using namespace morvandel;

int main(int argc, char** argv) {
    if (argc != 8) {
        std::fprintf(stderr, "usage: %s BIND QHOST QPORT CODEC SRTP SESSION DIR\n", argv[0]);
        return 2;
    }
    const std::string bind = argv[1];
    TCallRecord record;
    record.Codec.CodecStyle = uint8_t(std::atoi(argv[4]));
    record.Codec.PacketTime = 20;
    record.Codec.Srtp = uint8_t(std::atoi(argv[5]));
    const std::string session = argv[6];
    for (size_t i = 0; i < 16 && 2 * i + 1 < session.size(); ++i)
        record.SessionId[i] = uint8_t(std::stoi(session.substr(2 * i, 2), nullptr, 16));
    record.Direction = uint8_t(std::atoi(argv[7]));

    const bool verbose = std::getenv("VOICE_PEER_LOG") != nullptr;
    RTPCtrlParams params;
    params.Log = [verbose, bind](uint8_t level, const std::string& text) {
        if (verbose) std::fprintf(stderr, "%s %d %s\n", bind.c_str(), level, text.c_str());
    };
    TRTPCtrlOptions options = TRTPCtrlOptions::FromEnvironment();
    options.BindAddress = bind;
    TRTPCtrl ctrl(params, options);
    voicetest::PrepareForTones(ctrl);
    ctrl.PrepareAddresses(record, argv[2], uint16_t(std::atoi(argv[3])));
    voicetest::RunMediaPeer(ctrl, record, [](const std::string& cmd, std::istringstream&) {
        std::optional<std::string> answer;
        if (cmd == "cpu") {
            rusage ru{};
            getrusage(RUSAGE_SELF, &ru);
            std::ostringstream out;
            out << "ok cpu "
                << double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                       double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
            answer = out.str();
        }
        return answer;
    });
    return 0;
}
