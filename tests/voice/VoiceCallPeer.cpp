// A call-client process for the voice tests: logs in through libmorvandel,
// offers one codec with tone-friendly engine settings and drives calls from
// stdin. Sound devices come from OMBRIX_SOUND_*, the media address from
// MORVANDEL_MEDIA_BIND.
//
//   voice_call_peer NUMBER PASSWORD CODEC_STYLE SRTP
//   stdin:  call NUMBER | answer | hangup | quit
//   stdout: event ID | result COMMAND CODE
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>

#include "morvandel/Morvandel.h"

namespace {

std::mutex g_out;

void Print(const std::string& line) {
    std::lock_guard lock(g_out);
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void OnEvent(int32_t id, const void*, int32_t) {
    Print("event " + std::to_string(id));
}

void OnLog(int32_t, const char* text) {
    if (std::getenv("VOICE_PEER_LOG")) std::fprintf(stderr, "%s\n", text);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: voice_call_peer NUMBER PASSWORD CODEC SRTP\n");
        return 2;
    }
    const int32_t number = std::atoi(argv[1]);
    uint8_t key[16];
    JX_ConvertKey(argv[2], key, static_cast<int32_t>(std::strlen(argv[2])));
    JX_ClientCallInit(&OnEvent, &OnLog);
    Print("result login " + std::to_string(JX_RASLogin2(0, nullptr, 0, 60, number, key, nullptr)));

    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string cmd, arg;
        in >> cmd >> arg;
        int32_t r = 0;
        if (cmd == "setup") {
            // After the login: the line pool exists.
            JX_SetCodecOff(2);
            JX_SetCodecOn(uint8_t(std::atoi(argv[3])), 20, 0, uint8_t(std::atoi(argv[4])));
            // Steady test tones would be taken for noise or silence.
            for (int32_t sw : {0, 1, 3}) JX_SetVoiceEngineParam(sw, 0, 0);
            JX_SetMicrophoneVolume(100);
            JX_SetSpeakerVolume(100);
        } else if (cmd == "call") {
            r = JX_MakeCall(argv[1], arg.c_str());
        } else if (cmd == "answer") {
            r = JX_AnswerCall(1);
        } else if (cmd == "hangup") {
            r = JX_HangupCall();
        } else if (cmd == "quit") {
            break;
        } else {
            r = -1;
        }
        Print("result " + cmd + " " + std::to_string(r));
    }
    JX_RASLogout();
    JX_ClientCallUninit();
    return 0;
}
