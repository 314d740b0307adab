// Two client processes, each driving libmorvandel through its exported
// functions, chatting through the local service in this process.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "chat/ChatEvents.h"
#include "localservice/chat_relay.h"
#include "testsupport/HexLine.h"
#include "testsupport/LinePeer.h"
#include "testsupport/TempDir.h"

namespace {

using namespace std::chrono_literals;
using ombrix::testsupport::Hex;
using ombrix::testsupport::Hex16;
using ombrix::testsupport::Unhex;
using ombrix::testsupport::Words;

// Removes every inherited MORVANDEL_ variable from the child's environment, so it sees only these:
// both locator entries point at the same loopback port, and APPDIR gives each client its own
// folder.
ombrix::testsupport::ProcessOptions ClientOptions(uint16_t locatorPort, const std::string& dir) {
    ombrix::testsupport::ProcessOptions options;
    options.dropEnvPrefixes = {"MORVANDEL_"};
    const std::string locator = "127.0.0.1:" + std::to_string(locatorPort);
    options.env = {"MORVANDEL_LOCATOR1=" + locator, "MORVANDEL_LOCATOR2=" + locator,
                   "MORVANDEL_APPDIR=" + dir};
    return options;
}

// One chat client peer process: "R <code> [extra]" answers and "E <id> <hex>" events.
class Client {
public:
    Client(uint16_t locatorPort, const std::string& dir)
        : peer_({CHAT_CLIENT_PEER}, ClientOptions(locatorPort, dir)) {}
    bool Started() { return peer_.Process().Started(); }
    void Send(const std::string& cmd) { peer_.Send(cmd); }
    // The next line that starts with prefix; lines before it are kept for later.
    std::optional<std::string> Wait(const std::string& prefix,
                                    std::chrono::milliseconds limit = 30s) {
        // Stays empty if no untaken line with the prefix arrives within the limit.
        std::optional<std::string> found;
        peer_.WaitUntil(
            [&](const ombrix::testsupport::LinePeer::Lines& lines) {
                // taken_ grows with the peer's line list. Each line is handed out at most once,
                // and earlier lines that don't match are left for later waits with other prefixes.
                // So an "E" line that comes before an "R" reply can still be found afterwards.
                taken_.resize(lines.size(), false);
                for (size_t i = 0; i < lines.size(); ++i) {
                    if (!taken_[i] && lines[i].rfind(prefix, 0) == 0) {
                        taken_[i] = true;
                        found = lines[i];
                        return true;
                    }
                }
                return false;
            },
            limit);
        return found;
    }
    // Sends a command and returns its result code.
    int Do(const std::string& cmd, std::string* extra = nullptr) {
        Send(cmd);
        auto r = Wait("R ");
        // No "R" reply arrived within the limit.
        if (!r) return -999;
        // For a reply such as "R 0 abc", w[1] is the code and w[2] ("abc") goes to extra.
        auto w = Words(*r);
        if (extra && w.size() > 2) *extra = w[2];
        return std::stoi(w[1]);
    }
    // The record of the next event of this id.
    std::optional<std::vector<uint8_t>> Event(int id) {
        auto l = Wait("E " + std::to_string(id) + " ");
        if (!l) return std::nullopt;
        // The third word is the record in hex, returned as raw bytes.
        return Unhex(Words(*l)[2]);
    }

private:
    ombrix::testsupport::LinePeer peer_;
    std::vector<bool> taken_;  // lines already handed out
};

template <typename T>
T As(const std::vector<uint8_t>& b) {
    // Copies at most sizeof(T) bytes. A shorter record leaves the remaining fields zero, and bytes
    // past the struct's size are ignored.
    T r{};
    std::memcpy(&r, b.data(), std::min(sizeof r, b.size()));
    return r;
}

class ChatTwoProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Two accounts: 10001 with password alice and 10002 with password bob. The chat relay is
        // installed before the service starts.
        auto parsed = localservice::ParseConfig(
            "[account]\nnumber = 10001\npassword = alice\n"
            "[account]\nnumber = 10002\npassword = bob\n");
        svc = std::make_unique<localservice::LocalService>(*parsed.config);
        localservice::InstallChatRelay(*svc);
        svc->Start("127.0.0.1");
        for (int i = 0; i < 2; ++i) {
            // One temporary folder per client, kept alive in folders; dirs holds each folder's
            // slash() path.
            folders.push_back(std::make_unique<ombrix::testsupport::TempDir>("chat-twoproc"));
            dirs.push_back(folders.back()->slash());
        }
    }
    void TearDown() override { svc->Stop(); }
    std::unique_ptr<localservice::LocalService> svc;
    std::vector<std::unique_ptr<ombrix::testsupport::TempDir>> folders;
    std::vector<std::string> dirs;
};

TEST_F(ChatTwoProcessTest, MessagesPresenceAndFriendRequestsBetweenProcesses) {
    using namespace morvandel::chat;
    Client a(svc->LocatorPort(), dirs[0]);
    Client b(svc->LocatorPort(), dirs[1]);
    ASSERT_TRUE(a.Started() && b.Started());
    ASSERT_EQ(a.Do("login 10001 alice"), 0);
    ASSERT_EQ(b.Do("login 10002 bob"), 0);
    // Login counts only once event 1 reaches each client.
    ASSERT_TRUE(a.Event(1));
    ASSERT_TRUE(b.Event(1));

    std::string sid;
    // The reply's extra word is the new session's id, used by invite and sendw.
    ASSERT_EQ(a.Do("create", &sid), 0);
    auto created = a.Event(CE_SessionCreated);
    ASSERT_TRUE(created);
    // If Result is a character type, the unary + turns it into an int, so it compares and prints
    // as a number.
    EXPECT_EQ(+As<TSessionCreatedRec>(*created).Result, 0);
    ASSERT_EQ(a.Do("invite " + sid + " 10002"), 0);
    ASSERT_TRUE(b.Event(CE_SessionInvited));
    auto invited = a.Event(CE_InviteResult);
    ASSERT_TRUE(invited);
    EXPECT_EQ(+As<TInviteResultRec>(*invited).Result, 0);

    // 2,000 characters of Latin, CJK and characters outside the Basic Multilingual Plane.
    std::u16string text;
    // Each pass adds 4 characters and 5 UTF-16 units: 'A', 'b', U+4F60, and the surrogate pair for
    // U+1F600. 500 passes give 2,000 characters and 2,500 units.
    for (int chars = 0; chars < 2000;) {
        text += u"Ab\u4F60";
        text += u"\U0001F600";
        chars += 4;
    }
    const std::string font = "Noto Sans CJK SC";
    ASSERT_EQ(a.Do("sendw " + sid + " " + Hex(font.data(), font.size()) + " " + Hex16(text)), 0);
    std::string got;
    // The text may arrive split over several "M" lines, which are joined in order. Hex16 gives 4
    // hex digits per unit, so the loop stops at 2,500 × 4 = 10,000 digits. Each piece must carry
    // the session, sender 10001 and font.
    while (got.size() < text.size() * 4) {
        auto m = b.Wait("M ");
        ASSERT_TRUE(m) << got.size() / 4 << " of " << text.size() << " units";
        auto w = Words(*m);
        EXPECT_EQ(w[1], sid);
        EXPECT_EQ(w[2], "10001");
        EXPECT_EQ(w[3], Hex(font.data(), font.size()));
        got += w[4];
    }
    EXPECT_EQ(got, Hex16(text));

    // Presence for each state.
    for (int state = 0; state <= 9; ++state) {
        // Every state from 0 to 9 must reach b as a FriendStatus event carrying that state and a's
        // number.
        ASSERT_EQ(a.Do("status " + std::to_string(state) + " 10002 0"), 0);
        auto e = b.Event(CE_FriendStatus);
        ASSERT_TRUE(e);
        EXPECT_EQ(+As<TFriendStatusRec>(*e).State, state);
        EXPECT_EQ(+As<TFriendStatusRec>(*e).Number, 10001);
    }

    // A friend request answered.
    ASSERT_EQ(a.Do("friend 10002 " + Hex16(u"hello")), 0);
    auto req = b.Event(CE_AddFriendRequest);
    ASSERT_TRUE(req);
    EXPECT_EQ(+As<TAddFriendRequestRec>(*req).Asker, 10001);
    // b answers 10001's request; a then expects result 0 naming b.
    ASSERT_EQ(b.Do("answer 1 10001"), 0);
    auto ans = a.Event(CE_AddFriendResult);
    ASSERT_TRUE(ans);
    EXPECT_EQ(+As<TAddFriendResultRec>(*ans).Result, 0);
    EXPECT_EQ(+As<TAddFriendResultRec>(*ans).Number, 10002);

    // Logout secedes: B sees A leave.
    ASSERT_EQ(a.Do("logout"), 0);
    auto left = b.Event(CE_MemberLeft);
    ASSERT_TRUE(left);
    EXPECT_EQ(+As<TMemberLeftRec>(*left).Number, 10001);
    // After logout, create must fail with code 257 instead of succeeding.
    EXPECT_EQ(a.Do("create"), 257);
    a.Send("quit");
    b.Send("quit");
    // Each peer must print BYE after quit, so both processes end before the service stops in
    // TearDown.
    EXPECT_TRUE(a.Wait("BYE"));
    EXPECT_TRUE(b.Wait("BYE"));
}

}  // namespace
