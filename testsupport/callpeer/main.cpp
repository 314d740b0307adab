// A call-client process for tests: logs in through libmorvandel's exports and
// drives it from commands on stdin, printing every host event on stdout.
//
//   ombrix_call_peer NUMBER PASSWORD [CODEC_STYLE SRTP]
//   stdin:  setup | call NUMBER | answer [0|1] | hangup | dtmf KEYS | quit
//   stdout: event ID HEX-DATA | result COMMAND CODE
//
// "setup" (after the login, when the line pool exists) offers only the codec
// given on the command line, with engine settings that leave steady test tones
// alone. The call client's log goes to stderr when CALL_PEER_LOG is set, and is
// appended to the file CALL_PEER_LOG_FILE names.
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

void OnEvent(int32_t id, const void* data, int32_t len) {
    std::string hex;
    const auto* b = static_cast<const uint8_t*>(data);
    char two[3];
    for (int32_t i = 0; b && i < len; ++i) {
        std::snprintf(two, sizeof two, "%02x", b[i]);
        hex += two;
    }
    Print("event " + std::to_string(id) + " " + hex);
}

// CALL_PEER_LOG_FILE: the log appended there too, a line at a time, for tests that read it.
std::FILE* g_logFile = nullptr;

void OnLog(int32_t, const char* text) {
    if (std::getenv("CALL_PEER_LOG")) std::fprintf(stderr, "%s\n", text);
    if (g_logFile) {
        std::lock_guard lock(g_out);
        std::fprintf(g_logFile, "%s\n", text);
        std::fflush(g_logFile);
    }
}

int32_t Setup(int argc, char** argv) {
    if (argc != 5) return -1;
    JX_SetCodecOff(2);
    JX_SetCodecOn(uint8_t(std::atoi(argv[3])), 20, 0, uint8_t(std::atoi(argv[4])));
    // Steady test tones would be taken for noise or silence.
    for (int32_t sw : {0, 1, 3}) JX_SetVoiceEngineParam(sw, 0, 0);
    JX_SetMicrophoneVolume(100);
    JX_SetSpeakerVolume(100);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 && argc != 5) {
        std::fprintf(stderr, "usage: ombrix_call_peer NUMBER PASSWORD [CODEC_STYLE SRTP]\n");
        return 2;
    }
    const int32_t number = std::atoi(argv[1]);
    uint8_t key[16];
    JX_ConvertKey(argv[2], key, static_cast<int32_t>(std::strlen(argv[2])));
    if (const char* path = std::getenv("CALL_PEER_LOG_FILE"); path && *path)
        g_logFile = std::fopen(path, "ae");
    JX_ClientCallInit(&OnEvent, &OnLog);
    Print("result login " + std::to_string(JX_RASLogin2(0, nullptr, 0, 60, number, key, nullptr)));

    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string cmd, arg;
        in >> cmd >> arg;
        int32_t r = 0;
        if (cmd == "setup") {
            r = Setup(argc, argv);
        } else if (cmd == "call") {
            r = JX_MakeCall(argv[1], arg.c_str());
        } else if (cmd == "answer") {
            r = JX_AnswerCall(static_cast<uint8_t>(arg != "0"));
        } else if (cmd == "hangup") {
            r = JX_HangupCall();
        } else if (cmd == "dtmf") {
            for (char k : arg) r = r ? r : JX_UserInput(static_cast<uint8_t>(k));
        } else if (cmd == "quit") {
            break;
        } else {
            r = -1;
        }
        Print("result " + cmd + " " + std::to_string(r));
    }
    JX_RASLogout();
    JX_ClientCallUninit();
    if (g_logFile) std::fclose(g_logFile);
    return 0;
}
