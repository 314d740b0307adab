/*
 * Turns lines on stdin into calls on one line's media control: a "peer" line fills the call
 * record's remote media address and marks its path direct, and "receive", "send" and "talk" then
 * start media on that same record.
 */
#include "MediaPeer.h"

#include <iostream>

namespace voicetest {

using namespace morvandel;

void PrepareForTones(TRTPCtrl& ctrl) {
    ctrl.SetEngineSwitch(0, 0);
    ctrl.SetEngineSwitch(1, 0);
    ctrl.SetEngineSwitch(3, 0);
    ctrl.SetMicVolume(100);
    ctrl.SetSpeakerVolume(100);
}

void RunMediaPeer(TRTPCtrl& ctrl, TCallRecord& record, const ExtraCommand& extra) {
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
        } else if (cmd == "quit") {
            std::cout << "ok quit" << std::endl;
            return;
        } else if (extra) {
            // A program's own command answers with its own line instead of "ok"; a word it does
            // not know, like any unknown word when there is no extra, still gets "ok COMMAND".
            if (auto answer = extra(cmd, in)) {
                std::cout << *answer << std::endl;
                continue;
            }
        }
        std::cout << "ok " << cmd << std::endl;
    }
}

}  // namespace voicetest
