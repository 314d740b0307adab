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
#include <iostream>
#include <sstream>
#include <string>

#include "media/RTPCtrls.h"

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
    // Tones are steady signals: voice activity detection, noise reduction and echo
    // cancelling would treat them as noise.
    ctrl.SetEngineSwitch(0, 0);
    ctrl.SetEngineSwitch(1, 0);
    ctrl.SetEngineSwitch(3, 0);
    ctrl.SetMicVolume(100);
    ctrl.SetSpeakerVolume(100);
    ctrl.PrepareAddresses(record, argv[2], uint16_t(std::atoi(argv[3])));
    std::cout << "ready " << ctrl.RelayPort() << std::endl;

    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string cmd;
        in >> cmd;
        if (cmd == "peer") {
            std::string ip;
            int port = 0;
            in >> ip >> port;
            record.RemoteMediaAddress.SetIpText(ip);
            record.RemoteMediaAddress.Port = uint16_t(port);
            record.RTPpathState = RTP_PATH_DIRECT;
        } else if (cmd == "receive") {
            ctrl.StartReceive(record);
        } else if (cmd == "send") {
            ctrl.StartSend(record);
        } else if (cmd == "talk") {
            ctrl.StartTalk(record);
        } else if (cmd == "stop") {
            ctrl.StopMedia();
        } else if (cmd == "cpu") {
            rusage ru{};
            getrusage(RUSAGE_SELF, &ru);
            std::cout << "ok cpu "
                      << double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                             double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6
                      << std::endl;
            continue;
        } else if (cmd == "quit") {
            std::cout << "ok quit" << std::endl;
            break;
        }
        std::cout << "ok " << cmd << std::endl;
    }
    return 0;
}
