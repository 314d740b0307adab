// The library's interface: init and uninit, settings and slots, and how
// PutDoEvent copies events onto the event window.
#include <gtest/gtest.h>

#include <QWidget>

#include <cstring>
#include <optional>

#include "FakeHost.h"
#include "ParlovineMain.h"
#include "QtTestEnv.h"
#include "TextUtil.h"
#include "morvandel/Morvandel.h"
#include "platform/main_loop.h"

namespace parlovine {
namespace {

using test::FakeHost;

// Fixture with no database. SetUp never calls Init, so tests that need a manager call it
// themselves; TearDown always calls Uninit, which the slot test shows is allowed without Init.
class ParlovineInterface : public ::testing::Test {
protected:
    void SetUp() override {
        TestApp();
        platform::MainLoop().BindToCurrentThread();
        Settings::Instance().Reset();
        FakeHost::Get().Reset();
        rec_ = {};
        FakeHost::Get().Fill(rec_);
        treeStandIn_ = std::make_unique<QWidget>();
        rec_.FriendTree = treeStandIn_.get();
    }
    void TearDown() override {
        Uninit();
        platform::MainLoop().ProcessPending();
        Settings::Instance().Reset();
    }
    // Every event message that reaches the manager's window.
    std::vector<platform::Message> Drain() {
        std::vector<platform::Message> seen;
        // The observer is in place only for this one pass of the loop, so it sees exactly what was
        // posted since the last drain.
        Manager()->SetEventObserver([&](const platform::Message& m) { seen.push_back(m); });
        platform::MainLoop().ProcessPending();
        Manager()->SetEventObserver({});
        return seen;
    }

    ParlovineInitRec rec_{};
    // A widget, but no tree view: the test host keeps its own nodes.
    std::unique_ptr<QWidget> treeStandIn_;
};

TEST_F(ParlovineInterface, EventTypesAreCopiedPostedOrDropped) {
    const uint8_t bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    ::TFriendStatusRec status{1, 1234, 3};
    ::TAddFriendResultRec result{17, 99};
    // Each case pairs a type and input with the payload size expected on the posted message, or
    // nullopt for no message.
    struct Case {
        int32_t type;
        const void* data;
        int32_t len;
        std::optional<size_t> payload;  // nullopt: dropped
    } cases[] = {
        {6, nullptr, 0, 0},           // no data: posted, nothing copied
        {9, bytes, 8, 8},             // content not read, copied whole
        {3, bytes, 8, 0},             // logout never reads its data
        {2, bytes, 8, std::nullopt},  // not a listed type
        {16, bytes, 8, std::nullopt},
        {60, bytes, 8, std::nullopt},
        {48, &status, sizeof status, sizeof status},
        {48, &status, sizeof status - 1, std::nullopt},  // short record
        {59, &result, sizeof result, sizeof result},
        {59, nullptr, 0, std::nullopt},
    };
    // Init must succeed before anything is posted, as the next test shows.
    ASSERT_EQ(Init(nullptr, &rec_), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        PutDoEvent(c.type, c.data, c.len);
        auto seen = Drain();
        if (!c.payload) {
            EXPECT_TRUE(seen.empty());
            continue;
        }
        ASSERT_EQ(seen.size(), 1u);
        // The message id is 0xF400 plus the type: type 48 gives 0xF430. wParam is nonzero exactly
        // when there is a payload, and lParam holds its byte size.
        EXPECT_EQ(seen[0].id, 0xF400u + static_cast<uint32_t>(c.type));
        EXPECT_EQ(seen[0].payload.size(), *c.payload);
        EXPECT_EQ(seen[0].wParam != 0, *c.payload > 0);
        EXPECT_EQ(static_cast<size_t>(seen[0].lParam), *c.payload);
    }
}

TEST_F(ParlovineInterface, NothingIsPostedBeforeInitAndLogoutsGoAhead) {
    // Before Init, PutDoEvent posts nothing, so the loop handles no messages.
    PutDoEvent(6, nullptr, 0);
    PutDoEvent(3, nullptr, 0);
    EXPECT_EQ(platform::MainLoop().ProcessPending(), 0u);
    // Without a start the library holds no logout up, asked or forced.
    for (uint8_t force : {0, 1}) {
        // allow starts at 0, so a 1 shows BeforeLogout set it, whether or not force is set.
        uint8_t allow = 0;
        BeforeLogout(&allow, force);
        EXPECT_EQ(allow, 1) << int(force);
    }
}

TEST_F(ParlovineInterface, ChatMessageCopyOwnsItsTexts) {
    // The record only points at these strings, so the copy must take the font name and text bytes
    // into its own buffer.
    std::string font = "Sans";
    std::u16string text = u"hello \U0001F600 wörld";
    ::TChatMessageInfo rec{};
    std::memset(rec.SessionId, 7, 16);
    rec.Sender = 4321;
    rec.IsWide = 1;
    rec.FontName = font.c_str();
    rec.FontSize = 10;
    rec.TextLen = static_cast<uint16_t>(text.size() * 2);
    rec.Text = text.c_str();
    auto copy = CopyEventPayload(::CE_ChatMessage, &rec, sizeof rec);
    ASSERT_TRUE(copy);
    // The caller's buffers go away.
    font.assign(font.size(), 'x');
    text.assign(text.size(), u'x');
    // Both sources were overwritten with x at their old lengths. The read still finds the original
    // texts, so the copy does not point at them.
    auto msg = ReadChatMessagePayload(*copy);
    ASSERT_TRUE(msg);
    EXPECT_EQ(msg->Sender, 4321);
    EXPECT_EQ(msg->FontName, "Sans");
    // Text holds raw bytes; halving the size gives the UTF-16 unit count.
    std::u16string back(msg->Text.size() / 2, 0);
    std::memcpy(back.data(), msg->Text.data(), msg->Text.size());
    EXPECT_EQ(back, u"hello \U0001F600 wörld");

    // A record cut short is dropped, as is one with no text pointer but a length.
    EXPECT_FALSE(CopyEventPayload(::CE_ChatMessage, &rec, sizeof rec - 1));
    // With the pointers null and TextLen still nonzero, the copy is made, but reading it is
    // refused.
    rec.Text = nullptr;
    rec.FontName = nullptr;
    auto empty = CopyEventPayload(::CE_ChatMessage, &rec, sizeof rec);
    ASSERT_TRUE(empty);
    auto none = ReadChatMessagePayload(*empty);
    EXPECT_FALSE(none) << "a text length without text is not made up";
    // A payload cut inside the texts is refused on reading.
    copy->resize(copy->size() - 3);
    // Three bytes cut from the end fall inside the copied texts, and reading then fails.
    EXPECT_FALSE(ReadChatMessagePayload(*copy));
}

TEST_F(ParlovineInterface, SecondInitAndUninitWithoutInit) {
    // Uninit before any init only empties the call slots.
    int marker = 0;
    // After Uninit with no Init, the Log and TreeInsertNode slots and the font size stay set,
    // while CallFriend, SendFile and Hangup are emptied.
    SetFunc(kSlotLog, &marker);
    SetFunc(kSlotCallFriend, &marker);
    SetFunc(kSlotSendFile, &marker);
    SetFunc(kSlotHangup, &marker);
    SetFunc(kSlotTreeInsertNode, &marker);
    int32_t size = 11;
    SetParams(kParamFontSize, &size, 4);
    Uninit();
    EXPECT_EQ(Settings::Instance().Slot(kSlotLog), &marker);
    EXPECT_EQ(Settings::Instance().Slot(kSlotTreeInsertNode), &marker);
    EXPECT_EQ(Settings::Instance().Slot(kSlotCallFriend), nullptr);
    EXPECT_EQ(Settings::Instance().Slot(kSlotSendFile), nullptr);
    EXPECT_EQ(Settings::Instance().Slot(kSlotHangup), nullptr);
    EXPECT_EQ(Settings::Instance().FontSize(), 11);

    ASSERT_EQ(Init(nullptr, &rec_), 0);
    TChatMgmt* first = Manager();
    // A second Init returns 0, keeps the first manager and ignores its own record: the font size
    // stays 11, not 30.
    ParlovineInitRec other = rec_;
    int32_t otherSize = 30;
    other.Params[kParamFontSize] = &otherSize;
    EXPECT_EQ(Init(nullptr, &other), 0);
    EXPECT_EQ(Manager(), first);
    EXPECT_EQ(Settings::Instance().FontSize(), 11) << "the second record is not read";
}

TEST_F(ParlovineInterface, SettingsAndSlots) {
    int marker = 0;
    // SetFunc returns the pointer it is given even for ids 30 and -1, but does not store it.
    EXPECT_EQ(SetFunc(30, &marker), &marker);
    EXPECT_EQ(Settings::Instance().Slot(30), nullptr);
    EXPECT_EQ(SetFunc(-1, &marker), &marker);

    // Null data for every param id 0 to 13 leaves the font size at 0.
    for (int id = 0; id <= 13; ++id) SetParams(id, nullptr, 0);
    EXPECT_EQ(Settings::Instance().FontSize(), 0);
    SetParams(kParamOwnName, u"before", 12);
    EXPECT_EQ(Settings::Instance().OwnName(), u"");
    EXPECT_EQ(Settings::Instance().RegBase(), "Software\\Tarv1511\\Ombrix\\1.0");

    // The history folder is the user folder with MessageLog/ appended.
    SetParams(kParamUserFolder, u"/home/u/.tarv1511/ombrix/1234/", 0);
    EXPECT_EQ(Settings::Instance().HistoryFolder(), u"/home/u/.tarv1511/ombrix/1234/MessageLog/");

    // Hook forwarders: 0 without a slot, the slot's result with one.
    EXPECT_EQ(HookMouseProc(1, 2, 3), 0);
    // With a mouse slot set, HookMouseProc returns its sum, 1+2+3 = 6; the keyboard forwarder has
    // no slot and still returns 0.
    SetFunc(kSlotMouseHook,
            reinterpret_cast<void*>(+[](int32_t c, int32_t w, int32_t l) { return c + w + l; }));
    EXPECT_EQ(HookMouseProc(1, 2, 3), 6);
    EXPECT_EQ(HookKeyboardProc(1, 2, 3), 0);
}

TEST_F(ParlovineInterface, TreeEditedStaysInsideTheBuffer) {
    ASSERT_EQ(Init(nullptr, &rec_), 0);
    // The length 2050 is in bytes, so 1025 units. The terminator goes at index 1024 and the unit
    // at 1025 stays Z, so at most 1024 units are kept.
    std::vector<char16_t> buffer(1025 + 8, u'a');
    buffer[1025] = u'Z';
    TreeEdited(nullptr, nullptr, buffer.data(), 2050);
    EXPECT_EQ(buffer[1024], 0);
    EXPECT_EQ(buffer[1025], u'Z');
}

TEST_F(ParlovineInterface, CallWrappersWithEmptySlots) {
    uint8_t sid[16] = {};
    // Every wrapper returns 257 while its slot is empty. SessionErrorText gives the digits for 18,
    // a text for 17, and reads 336 by its low byte, 80.
    EXPECT_EQ(CallAnswerAddAsFriendReq(1, 5), 257);
    EXPECT_EQ(CallStatusNotify(1, -1, 0), 257);
    EXPECT_EQ(CallCreateSession(sid), 257);
    EXPECT_EQ(CallInviteFriend(sid, 5), 257);
    EXPECT_EQ(CallSecedeSession(sid), 257);
    EXPECT_EQ(CallSendChatMessage(sid, 0, 0, 1, "", 9, 0, 0, u""), 257);
    EXPECT_EQ(SessionErrorText(18), u"18");
    EXPECT_EQ(SessionErrorText(17), u"没有联机");
    EXPECT_EQ(SessionErrorText(256 + 80), u"会话不存在") << "the code is taken as one byte";
}

// Texts are filled as the program fills them: no conversion is shown literally.
TEST(ParlovineTexts, FilledAsTheProgramFillsThem) {
    // The string arguments are inserted as given: %8.2f takes "1.50" with no padding, and a %s
    // with no argument left becomes empty. %% gives % and a lone % stays as it is.
    EXPECT_EQ(FormatText(u"Balance %8.2f, %s", {u"1.50", u"ok"}), u"Balance 1.50, ok");
    EXPECT_EQ(FormatText(u"%s (%d)%s", {u"Bob", u"1002"}), u"Bob (1002)");
    EXPECT_EQ(FormatText(u"100%% %", {}), u"100% %");
}

}  // namespace
}  // namespace parlovine
