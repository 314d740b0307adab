// The library's interface: init and uninit, settings and slots, and how
// PutDoEvent reads events into typed records for the event window.
#include <gtest/gtest.h>

#include <QWidget>

#include <cstring>
#include <optional>

#include "FakeHost.h"
#include "QtTestEnv.h"
#include "morvandel/Morvandel.h"
#include "parlovine_model/TextUtil.h"
#include "parlovine_widgets/ParlovineMain.h"
#include "platform/main_loop.h"

namespace parlovine {
namespace {

using test::FakeHost;

// Each test starts from a reset module host and fake host, with an init record that the fake host
// fills and a plain widget as the friend tree. TearDown uninits and drains the main loop, so
// nothing one test posts runs in the next.
class ParlovineInterface : public ::testing::Test {
protected:
    void SetUp() override {
        TestApp();
        // PutDoEvent posts to this loop, and Drain and ProcessPending run the posted work on the
        // test thread.
        platform::MainLoop().BindToCurrentThread();
        ModuleHost().Reset();
        FakeHost::Get().Reset();
        // The record is cleared before Fill, so no slot or param set by an earlier test survives
        // into this one.
        rec_ = {};
        FakeHost::Get().Fill(rec_);
        treeStandIn_ = std::make_unique<QWidget>();
        rec_.Controls.FriendTree = treeStandIn_.get();
    }
    void TearDown() override {
        // This runs even in tests that never called Init. The pending work is processed after
        // Uninit, so anything it posts runs before the host is reset.
        Uninit();
        platform::MainLoop().ProcessPending();
        ModuleHost().Reset();
    }
    // Every event that reaches the manager's window.
    std::vector<TChatEvent> Drain() {
        std::vector<TChatEvent> seen;
        // The observer is set for one ProcessPending only, so it collects exactly the events that
        // call delivers. It is cleared afterwards, so the lambda holding a reference to the local
        // vector is not kept.
        Manager()->SetEventObserver([&](const TChatEvent& e) { seen.push_back(e); });
        platform::MainLoop().ProcessPending();
        Manager()->SetEventObserver({});
        return seen;
    }

    ParlovineInitRec rec_{};
    // A widget, but no tree view: the test host keeps its own nodes.
    std::unique_ptr<QWidget> treeStandIn_;
};

// Each case gives a type, its data and length, and whether the event should reach the window and
// whether a drop should be logged. For example, types 2 and 16 vanish without a log line, while
// type 48 one byte short of TFriendStatusRec, or type 59 with no data, is dropped with "Event 48
// dropped" or "Event 59 dropped".
TEST_F(ParlovineInterface, EventsArePostedTypedOrDroppedWithALogLine) {
    const uint8_t bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    ::TFriendStatusRec status{1, 1234, 3};
    ::TAddFriendResultRec result{17, 99};
    struct Case {
        int32_t type;
        const void* data;
        int32_t len;
        bool posted;
        bool logged;
    } cases[] = {
        {6, nullptr, 0, true, false},
        {9, bytes, 8, true, false},
        {3, bytes, 8, true, false},
        {2, bytes, 8, false, false},  // not a listed type
        {16, bytes, 8, false, false},
        {48, &status, sizeof status, true, false},
        {48, &status, sizeof status - 1, false, true},  // short record
        {48, bytes, 8, false, true},                    // longer than its type
        {59, &result, sizeof result, true, false},
        {59, nullptr, 0, false, true},
    };
    // Init has to succeed first, because before it PutDoEvent posts nothing (see the next test).
    ASSERT_EQ(Init(nullptr, &rec_), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        // The fake host is reset for each case, so HasLog sees only the line from this case's
        // event.
        FakeHost::Get().Reset();
        PutDoEvent(c.type, c.data, c.len);
        auto seen = Drain();
        EXPECT_EQ(FakeHost::Get().HasLog(u"Event " + ToText(c.type) + u" dropped"), c.logged);
        if (!c.posted) {
            EXPECT_TRUE(seen.empty());
            continue;
        }
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].Type, c.type);
    }
}

// Before Init nothing is posted, so ProcessPending reports that no work ran.
TEST_F(ParlovineInterface, NothingIsPostedBeforeInitAndLogoutsGoAhead) {
    PutDoEvent(6, nullptr, 0);
    PutDoEvent(3, nullptr, 0);
    EXPECT_EQ(platform::MainLoop().ProcessPending(), 0u);
    // Without a start the library holds no logout up, asked or forced.
    for (uint8_t force : {0, 1}) {
        uint8_t allow = 0;
        // allow starts at 0, so reading 1 afterwards shows that BeforeLogout wrote it for both
        // values of force.
        BeforeLogout(&allow, force);
        EXPECT_EQ(allow, 1) << int(force);
    }
}

TEST_F(ParlovineInterface, SecondInitAndUninitWithoutInit) {
    // Uninit before any init only empties the call slots.
    int marker = 0;
    // Every slot gets the same marker, so the checks after Uninit show which slots it cleared and
    // which it kept.
    SetFunc(kSlotLog, &marker);
    SetFunc(kSlotCallFriend, &marker);
    SetFunc(kSlotSendFile, &marker);
    SetFunc(kSlotHangup, &marker);
    SetFunc(kSlotTreeInsertNode, &marker);
    int32_t size = 11;
    SetParams(kParamFontSize, &size, 4);
    Uninit();
    // The log and tree slots keep the marker, the three call slots come back null, and the font
    // size set before Uninit stays at 11.
    EXPECT_EQ(ModuleHost().Slot(kSlotLog), &marker);
    EXPECT_EQ(ModuleHost().Slot(kSlotTreeInsertNode), &marker);
    EXPECT_EQ(ModuleHost().Slot(kSlotCallFriend), nullptr);
    EXPECT_EQ(ModuleHost().Slot(kSlotSendFile), nullptr);
    EXPECT_EQ(ModuleHost().Slot(kSlotHangup), nullptr);
    EXPECT_EQ(ModuleHost().FontSize(), 11);

    ASSERT_EQ(Init(nullptr, &rec_), 0);
    TChatMgmt* first = Manager();
    ParlovineInitRec other = rec_;
    int32_t otherSize = 30;
    other.Params[kParamFontSize] = &otherSize;
    // A second Init also returns 0, but it keeps the first manager and ignores the new record's
    // font size of 30.
    EXPECT_EQ(Init(nullptr, &other), 0);
    EXPECT_EQ(Manager(), first);
    EXPECT_EQ(ModuleHost().FontSize(), 11) << "the second record is not read";
}

TEST_F(ParlovineInterface, SettingsAndSlots) {
    int marker = 0;
    // With an id out of range, whether kSlotCount or -1, SetFunc hands back the pointer it was
    // given and stores nothing.
    EXPECT_EQ(SetFunc(kSlotCount, &marker), &marker);
    EXPECT_EQ(ModuleHost().Slot(kSlotCount), nullptr);
    EXPECT_EQ(SetFunc(-1, &marker), &marker);

    // Null data with length 0 for every id from 0 to 13 leaves the font size at 0.
    for (int id = 0; id <= 13; ++id) SetParams(id, nullptr, 0);
    EXPECT_EQ(ModuleHost().FontSize(), 0);
    SetParams(kParamOwnName, u"before", 12);
    EXPECT_EQ(ModuleHost().OwnName(), u"");
    EXPECT_EQ(ModuleHost().RegBase(), "Software\\Tarv1511\\Ombrix\\1.0");

    // The history folder is the user folder with "MessageLog/" added; the folder already ends in a
    // slash and none is doubled.
    SetParams(kParamUserFolder, u"/home/u/.tarv1511/ombrix/1234/", 0);
    EXPECT_EQ(ModuleHost().HistoryFolder(), u"/home/u/.tarv1511/ombrix/1234/MessageLog/");

    // Hook forwarders: 0 without a slot, the slot's result with one.
    EXPECT_EQ(HookMouseProc(1, 2, 3), 0);
    // The unary plus turns the captureless lambda into a plain function pointer that can be cast
    // to void*. With it, HookMouseProc(1, 2, 3) returns 1+2+3 = 6, while the keyboard hook has no
    // slot and still returns 0.
    SetFunc(kSlotMouseHook,
            reinterpret_cast<void*>(+[](int32_t c, int32_t w, int32_t l) { return c + w + l; }));
    EXPECT_EQ(HookMouseProc(1, 2, 3), 6);
    EXPECT_EQ(HookKeyboardProc(1, 2, 3), 0);
}

TEST_F(ParlovineInterface, TreeEditedStaysInsideTheBuffer) {
    ASSERT_EQ(Init(nullptr, &rec_), 0);
    // There are 1025 characters plus 8 spare. With 2050 passed as the size, the terminator is
    // expected at index 1024 and the 'Z' at 1025 must stay, so nothing is written past 2050 bytes.
    std::vector<char16_t> buffer(1025 + 8, u'a');
    buffer[1025] = u'Z';
    TreeEdited(nullptr, nullptr, buffer.data(), 2050);
    EXPECT_EQ(buffer[1024], 0);
    EXPECT_EQ(buffer[1025], u'Z');
}

TEST_F(ParlovineInterface, HostIsBuiltFromTheInitRecord) {
    int32_t size = 12;
    const char16_t own[] = u"Alice";
    rec_.Params[kParamFontSize] = &size;
    rec_.Params[kParamOwnName] = const_cast<char16_t*>(own);
    QWidget label;  // the controls are the program's widgets
    rec_.Controls.CaptionLabel = &label;
    // A host built from the record takes its controls, params and slots from it. Log goes through
    // the record's log slot, which the fake host filled and records.
    const TParlovineHost host(rec_);
    EXPECT_EQ(host.Controls().FriendTree, rec_.Controls.FriendTree);
    EXPECT_EQ(host.Controls().CaptionLabel, &label);
    EXPECT_EQ(host.FontSize(), 12);
    EXPECT_EQ(host.OwnName(), u"Alice");
    EXPECT_EQ(host.Slot(kSlotLog), rec_.Funcs[kSlotLog]);
    host.Log(2, u"through the record's log slot");
    EXPECT_TRUE(FakeHost::Get().HasLog(u"through the record's log slot"));

    // Init takes the record over what was set before it, and the manager gets that host.
    ModuleHost().SetParam(kParamTreeColor, &size, false);
    ASSERT_EQ(Init(nullptr, &rec_), 0);
    EXPECT_EQ(&Manager()->Host(), &ModuleHost());
    EXPECT_EQ(ModuleHost().Controls().CaptionLabel, &label);
    EXPECT_EQ(ModuleHost().OwnName(), u"Alice");
    EXPECT_EQ(ModuleHost().TreeColor(), 12);
}

TEST_F(ParlovineInterface, CallWrappersWithEmptySlots) {
    uint8_t sid[16] = {};
    // A default-built host has no slots: each call wrapper returns 257, the tree call returns
    // null, the mouse hook returns 0 and Hangup has nothing to call.
    const TParlovineHost host;
    EXPECT_EQ(host.AnswerAddAsFriendReq(1, 5), 257);
    EXPECT_EQ(host.StatusNotify(1, -1, 0), 257);
    EXPECT_EQ(host.CreateSession(sid), 257);
    EXPECT_EQ(host.InviteFriend(sid, 5), 257);
    EXPECT_EQ(host.SecedeSession(sid), 257);
    EXPECT_EQ(host.SendChatMessage(sid, 0, 0, 1, "", 9, 0, 0, u""), 257);
    EXPECT_EQ(host.TreeAddChild(nullptr, nullptr, u"x"), nullptr);
    EXPECT_EQ(host.MouseHook(1, 2, 3), 0);
    host.Hangup(0);  // nothing to call, nothing happens
    // A code without a text comes back as its number. 256+80 gives the same text as 80, because
    // only the low byte of 336 is used.
    EXPECT_EQ(SessionErrorText(18), u"18");
    EXPECT_EQ(SessionErrorText(17), u"没有联机");
    EXPECT_EQ(SessionErrorText(256 + 80), u"会话不存在") << "the code is taken as one byte";
}

// Texts are filled as the program fills them: no conversion is shown literally.
TEST(ParlovineTexts, FilledAsTheProgramFillsThem) {
    // Each conversion takes the next string as it is, whatever its width or precision, and a
    // conversion left without an argument becomes empty. "%%" becomes one percent sign and a lone
    // % stays as it is.
    EXPECT_EQ(FormatText(u"Balance %8.2f, %s", {u"1.50", u"ok"}), u"Balance 1.50, ok");
    EXPECT_EQ(FormatText(u"%s (%d)%s", {u"Bob", u"1002"}), u"Bob (1002)");
    EXPECT_EQ(FormatText(u"100%% %", {}), u"100% %");
}

}  // namespace
}  // namespace parlovine
