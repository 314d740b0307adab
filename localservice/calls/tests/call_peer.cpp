// A call-client process for end-to-end tests: logs in through libmorvandel
// and drives it from commands on stdin, printing every host event on stdout.
//
//   call_peer NUMBER PASSWORD
//   stdin:  call NUMBER | answer 0|1 | hangup | dtmf KEYS | quit
//   stdout: event ID HEX-DATA | result COMMAND CODE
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

void OnLog(int32_t, const char* text) {
    if (std::getenv("CALL_PEER_LOG")) std::fprintf(stderr, "%s\n", text);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: call_peer NUMBER PASSWORD\n");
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
        if (cmd == "call") {
            r = JX_MakeCall(argv[1], arg.c_str());
        } else if (cmd == "answer") {
            r = JX_AnswerCall(static_cast<uint8_t>(arg == "1"));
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
    return 0;
}
