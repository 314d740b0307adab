#include <gtest/gtest.h>

#include "FakeCallClient.h"
#include "callfacade/CallClient.h"

namespace ombrix {
namespace {

std::string hex(const KeyDigest& d) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (uint8_t b : d) {
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

// The login key of a password is its MD5, without an endpoint and before init.
TEST(MorvandelSeam, ConvertKeyIsTheMd5OfTheBytes) {
    struct Case {
        std::string in, md5;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {std::string("a\0b", 3), "70350f6027bce3713f6b76473084309b"},
    };
    testing::FakeCallClient fake;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(hex(MorvandelCallClient().ConvertKey(c.in)), c.md5);
        EXPECT_EQ(hex(fake.ConvertKey(c.in)), c.md5);
    }
}

// Without a login every presence, chat and friend-request call answers 257 and sends nothing.
TEST(MorvandelSeam, ChatCallsWithoutEndpointAnswerWrongState) {
    ICallClient& cc = MorvandelCallClient();
    ChatSessionId id{};
    ChatFont font;
    font.Name = "Sans";
    EXPECT_EQ(cc.StatusNotify(1, -1, true), 257);
    EXPECT_EQ(cc.CreateSession(id), 257);
    EXPECT_EQ(cc.InviteFriend(id, 10002), 257);
    EXPECT_EQ(cc.SecedeSession(id), 257);
    EXPECT_EQ(cc.SendChatMessage(id, 0, 936, font, u"hi"), 257);
    EXPECT_EQ(cc.SendChatMessageA(id, 0, 936, font, "hi"), 257);
    EXPECT_EQ(cc.SendFile(id, "/tmp/x"), 257);
    EXPECT_EQ(cc.AddAsFriendReq(10002, u"let me in"), 257);
    EXPECT_EQ(cc.AnswerAddAsFriendReq(true, 10002), 257);
}

}  // namespace
}  // namespace ombrix
