// A chat client in its own process, driving libmorvandel through its exported
// functions only. Commands come one per line on stdin; answers ("R ...") and
// events ("E id hex-record", and "M session sender font hex-text" for messages)
// go to stdout. Texts and session ids travel as hexadecimal.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "chat/ChatEvents.h"
#include "morvandel/Morvandel.h"
#include "testsupport/HexLine.h"

namespace {

using ombrix::testsupport::Hex;
using ombrix::testsupport::Unhex;
using ombrix::testsupport::Unhex16;

std::mutex g_out;

void Say(const std::string& line) {
    std::lock_guard lk(g_out);
    // Each line is flushed at once, so a process reading this one's stdout sees it without delay.
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

// Callbacks and the command loop both print through Say, whose mutex keeps their lines from
// mixing.
void OnEvent(int32_t id, const void* data, int32_t len) {
    // The record alone, or with its stamp after it (a message proc's).
    if (id == CE_ChatMessage &&
        (len == int32_t(sizeof(TChatMessageInfo)) || len == int32_t(sizeof(TChatMessageStamped)))) {
        TChatMessageInfo info;
        // Only the leading record is copied, which works for both accepted sizes.
        std::memcpy(&info, data, sizeof info);
        Say("M " + Hex(info.SessionId, 16) + " " + std::to_string(info.Sender) + " " +
            Hex(info.FontName, std::strlen(info.FontName)) + " " + Hex(info.Text, info.TextLen));
    }
    // Every event, messages included, also gets the generic line; a null data pointer prints an
    // empty hex field.
    Say("E " + std::to_string(id) + " " + Hex(data, data ? size_t(len) : 0));
}

void OnLog(int32_t, const char*) {}

}  // namespace

int main() {
    JX_ClientCallInit(&OnEvent, &OnLog);
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string cmd;
        in >> cmd;
        // Unknown commands leave r at -1, so they answer "R -1".
        int32_t r = -1;
        if (cmd == "login") {
            int32_t number;
            std::string password;
            in >> number >> password;
            uint8_t key[16];
            // The password is turned into the 16-byte key that the login takes.
            JX_ConvertKey(password.data(), key, int32_t(password.size()));
            r = JX_RASLogin2(0, nullptr, 0, 60, number, key, nullptr);
        } else if (cmd == "create") {
            uint8_t sid[16] = {};
            r = JX_CreateSession(sid);
            Say("R " + std::to_string(r) + " " + Hex(sid, 16));
            // create prints its own answer with the session id, then skips the generic answer
            // line.
            continue;
        } else if (cmd == "invite") {
            std::string sid;
            int32_t number;
            in >> sid >> number;
            r = JX_InviteFriend(Unhex(sid).data(), number);
        } else if (cmd == "secede") {
            std::string sid;
            in >> sid;
            r = JX_SecedeSession(Unhex(sid).data());
        } else if (cmd == "sendw") {
            std::string sid, font, text;
            in >> sid >> font >> text;
            auto f = Unhex(font);
            std::string fontName(f.begin(), f.end());
            std::u16string t = Unhex16(text);
            r = JX_SendChatMessage(Unhex(sid).data(), 1, 936, 1, fontName.c_str(), 10, 0, 0,
                                   t.c_str());
        } else if (cmd == "status") {
            int state, target, reply;
            in >> state >> target >> reply;
            r = JX_StatusNotify(uint8_t(state), target, uint8_t(reply));
        } else if (cmd == "friend") {
            int32_t number;
            std::string text;
            in >> number >> text;
            r = JX_AddAsFriendReq(number, Unhex16(text).c_str());
        } else if (cmd == "answer") {
            int accept;
            int32_t number;
            in >> accept >> number;
            r = JX_AnswerAddAsFriendReq(uint8_t(accept), number);
        } else if (cmd == "logout") {
            r = JX_RASLogout();
        } else if (cmd == "quit") {
            // quit leaves without an answer line; the program then shuts the library down and
            // prints BYE.
            break;
        }
        Say("R " + std::to_string(r));
    }
    JX_ClientCallUninit();
    Say("BYE");
    return 0;
}
