/*
 * Tests the line controller and the queue thread it relies on. The fixture builds a
 * TimLineController over a FakeCallClient: the phone state comes from an atomic the test can
 * change, log lines are collected under a mutex, messages are posted to a target served by a main
 * loop, and the forward handler records each forwarded event. Events injected through the client
 * are handled asynchronously, so each test waits with WaitMessages, which pumps the loop, or with
 * WaitForwarded before it checks anything. The reason-mapping tests call the mapping functions
 * directly, and the ListTrd tests use a small Recorder descendant.
 */
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "FakeCallClient.h"
#include "line/LineController.h"
#include "morvandel/Morvandel.h"
#include "platform/main_loop.h"
#include "testsupport/WaitFor.h"

namespace ombrix {
namespace {

using namespace std::chrono_literals;

// One event as the forward handler saw it, with its payload copied so it outlives the call; font
// and text are filled only for chat messages.
struct Forwarded {
    int32_t id;
    std::vector<uint8_t> data;
    std::string font, text;
};

class LineControllerTest : public ::testing::Test {
protected:
    LineControllerTest() {
        // Posted messages reach this callback only while the test pumps loop, which WaitMessages
        // does.
        target = platform::CreateMessageTarget(
            [this](const platform::Message& m) {
                messages.push_back(m);
                return platform::LResult{0};
            },
            &loop);
        // The controller asks the lambda for the phone state, so changing state between events
        // changes how they are mapped. Log lines may come from another thread, which is why they
        // are stored under the mutex.
        line = std::make_unique<TimLineController>(
            client, [this] { return state.load(); },
            [this](uint8_t, const std::string& t) {
                std::lock_guard lock(mutex);
                logs.push_back(t);
            },
            target);
        // Returning true takes the event for storing. For chat messages, the text and font
        // pointers in the record are read while the handler runs, so they must still point to live
        // text at that moment.
        line->SetForwardHandler([this](int32_t id, const void* data, int32_t len, uint32_t) {
            Forwarded f{id, {}, {}, {}};
            if (len)
                f.data.assign(static_cast<const uint8_t*>(data),
                              static_cast<const uint8_t*>(data) + len);
            if (id == CE_ChatMessage) {
                TChatMessageInfo rec;
                // The memcpy needs at least sizeof(rec) bytes; shorter chat records never reach
                // this handler, as ShortRecordsAreDroppedWithALogLine checks.
                std::memcpy(&rec, f.data.data(), sizeof(rec));
                f.font = rec.FontName;
                f.text = static_cast<const char*>(rec.Text);
            }
            std::lock_guard lock(mutex);
            forwarded.push_back(std::move(f));
            return true;
        });
    }
    ~LineControllerTest() override {
        // The controller goes before the target it posts to.
        line.reset();
        platform::DestroyMessageTarget(target);
    }

    // Pumps the loop until n messages arrived.
    bool WaitMessages(size_t n) {
        return testsupport::WaitFor([&] {
            loop.ProcessPending();
            return messages.size() >= n;
        });
    }
    bool WaitForwarded(size_t n) {
        // forwarded is filled from the controller's side, so it is read under the mutex.
        return testsupport::WaitFor([&] {
            std::lock_guard lock(mutex);
            return forwarded.size() >= n;
        });
    }
    // Drives the fake client's event callback the way the call library reports an event.
    void Event(int32_t id, const void* data, int32_t len) { client.events(id, data, len); }
    // Sends a four-byte code, which is how talk-end, logout and login-fail reasons arrive.
    void Event32(int32_t id, int32_t value) { Event(id, &value, 4); }
    // A login record for number 10001 with alias "alice", account value 77 and two bound numbers
    // separated by CRLF; the tests rely on these values afterwards.
    void LogIn() {
        TLoginInfo info{};
        info.Number = 10001;
        const char16_t alias[] = u"alice";
        // sizeof(alias) counts the terminating zero as well, so the alias ends inside the record.
        std::memcpy(info.Alias, alias, sizeof(alias));
        info.AccountValue = 77;
        std::strcpy(info.BindList, "0086123\r\n0044555");
        Event(LE_LoginSuccess, &info, sizeof(info));
    }

    platform::MessageLoop loop;
    platform::Handle target = 0;
    testing::FakeCallClient client;
    // Starts as psReady; MapTalkEndReason results depend on this value.
    std::atomic<PhoneState> state{psReady};
    std::unique_ptr<TimLineController> line;
    std::vector<platform::Message> messages;
    std::mutex mutex;
    std::vector<std::string> logs;
    std::vector<Forwarded> forwarded;
};

// Reason 18 alone yields seven different results depending on the state and on a local hangup,
// e.g. 9 in psTalking but 13 after a hangup. Pairs with no entry come back negated: 18 in
// psDialing gives -18, and 99 gives -99.
TEST(ReasonMappingTest, TalkEndDependsOnStateAndLocalHangup) {
    struct Case {
        int32_t reason;
        PhoneState state;
        bool hangupSent;
        int32_t expected;
    } cases[] = {
        {18, psRemoteRinging, false, 8}, {18, psRemoteRinging, true, 11},
        {18, psCallingOut, false, 18},   {18, psCallingOut, true, 11},
        {18, psTalking, false, 9},       {18, psTalking, true, 13},
        {18, psIncoming, false, 7},      {18, psReady, false, 11},
        {18, psDialing, false, -18},     {24, psIncoming, false, 10},
        {24, psRemoteRinging, false, 6}, {24, psTalking, false, -24},
        {25, psCallingOut, false, 8},    {25, psRemoteRinging, false, 8},
        {25, psIncoming, false, 12},     {25, psTalking, false, -25},
        {2, psTalking, false, 4},        {20, psTalking, false, 4},
        {8, psTalking, false, 14},       {11, psTalking, false, 22},
        {23, psCallingOut, false, 5},    {27, psTalking, false, 18},
        {36, psTalking, false, 21},      {99, psTalking, false, -99},
    };
    for (const auto& c : cases) {
        // Names the reason and state of a failing row, because one loop checks every case.
        SCOPED_TRACE(::testing::Message() << c.reason << " in " << int(c.state));
        EXPECT_EQ(MapTalkEndReason(c.reason, c.state, c.hangupSent), c.expected);
    }
}

// An unknown code is negated in both tables (254 gives -254 on login, 3 gives -3 on logout), and
// ReasonText falls back to "unknown_reason: n" for unknown, negative and zero codes alike.
TEST(ReasonMappingTest, LoginAndLogoutTables) {
    const std::pair<int, int> fail[] = {{1, 1},  {3, 4},  {6, 2},   {7, 2},
                                        {27, 3}, {35, 6}, {36, 21}, {254, -254}};
    for (auto [in, out] : fail) EXPECT_EQ(MapLoginFailReason(in), out) << in;
    const std::pair<int, int> logout[] = {{27, 12}, {30, 10}, {31, 11}, {33, 13},
                                          {36, 21}, {254, 5}, {3, -3}};
    for (auto [in, out] : logout) EXPECT_EQ(MapLogoutReason(in), out) << in;
    EXPECT_EQ(ReasonText(1), "REASON_CALL_CAN_NOT_SELF");
    EXPECT_EQ(ReasonText(22), "REASON_ACCOUNT_SUSPEND");
    EXPECT_EQ(ReasonText(-18), "unknown_reason: -18");
    EXPECT_EQ(ReasonText(0), "unknown_reason: 0");
}

TEST_F(LineControllerTest, LoginEventFillsTheRecordAndIsNotForwarded) {
    LogIn();
    // The login event posts a message but is not forwarded; the talk-end event does both, so two
    // messages and one forwarded event mean both were handled.
    Event32(LE_TalkEnd, 2);  // forwarded: proves the queue moved past event 1
    ASSERT_TRUE(WaitMessages(2));
    EXPECT_EQ(messages[0].id, LINE_MSG_LOGIN_SUCCESS);
    LineLoginRecord rec;
    // ReadRecord pulls the record copy out of the message; the UTF-16 alias arrives here as narrow
    // text.
    ASSERT_TRUE(ReadRecord(messages[0], rec));
    EXPECT_EQ(rec.Number, 10001);
    EXPECT_STREQ(rec.Alias, "alice");
    EXPECT_EQ(rec.AccountValue, 77);
    EXPECT_STREQ(rec.BindList, "0086123\r\n0044555");
    EXPECT_TRUE(line->LoggedIn());
    // The login number becomes the caller number for outgoing calls, as decimal text.
    EXPECT_STREQ(line->CallOutRecord().CallerNumber, "10001");
    ASSERT_TRUE(WaitForwarded(1));
    std::lock_guard lock(mutex);
    ASSERT_EQ(forwarded.size(), 1u);
    EXPECT_EQ(forwarded[0].id, LE_TalkEnd);
}

// messages[0] is the login success; the three events that follow become LOGIN_FAIL 5, LOGOUT 12
// and LOGIN_FAIL 2, and any of them leaves the controller logged out.
TEST_F(LineControllerTest, LogoutReasonsReachThePhoneController) {
    LogIn();
    Event32(LE_Logout, 254);  // locator gave up: a failed login with 5
    Event32(LE_Logout, 27);   // link lost
    Event32(LE_LoginFail, 7);
    ASSERT_TRUE(WaitMessages(4));
    EXPECT_EQ(messages[1].id, LINE_MSG_LOGIN_FAIL);
    EXPECT_EQ(messages[1].wParam, 5u);
    EXPECT_EQ(messages[2].id, LINE_MSG_LOGOUT);
    EXPECT_EQ(messages[2].wParam, 12u);
    EXPECT_EQ(messages[3].id, LINE_MSG_LOGIN_FAIL);
    EXPECT_EQ(messages[3].wParam, 2u);
    EXPECT_FALSE(line->LoggedIn());
}

TEST_F(LineControllerTest, FailingLogoutQueuesItsOwnLoggedOutEvent) {
    // A non-zero result makes the client's logout call fail; the controller still reports a
    // logout, with 10 in wParam.
    client.logoutResult = 257;
    line->Logout();
    ASSERT_TRUE(WaitMessages(1));
    EXPECT_EQ(messages[0].id, LINE_MSG_LOGOUT);
    EXPECT_EQ(messages[0].wParam, 10u);
}

// The call-in notice is given only the bytes before CallModel and is still turned into a message.
// The wait-for-answer record must be complete and comes back with OwnNumber taken from the login.
TEST_F(LineControllerTest, CallEventsBecomeMessagesWithRecordCopies) {
    LogIn();
    TCallInfo info{};
    info.CallerId = 10002;
    std::strcpy(info.CallerText, "Bob");
    std::strcpy(info.CallerNumber, "10002");
    std::strcpy(info.CalledNumber, "10001");
    info.CallModel = 3;
    Event(LE_NotifyCallin, &info, offsetof(TCallInfo, CallModel));
    Event(LE_WaitLocalAnswer, &info, sizeof(info));
    Event(LE_TalkStart, nullptr, 0);
    const TRemoteDtmfRec key{'5'};
    Event(LE_RemoteDtmf, &key, sizeof(key));
    const TCallAdmittedRec admitted{55, 1};
    Event(LE_CallAdmitted, &admitted, sizeof(admitted));
    // Six messages: the login plus the five call events.
    ASSERT_TRUE(WaitMessages(6));
    EXPECT_EQ(messages[1].id, LINE_MSG_CALLIN_NOTIFY);
    EXPECT_EQ(messages[2].id, LINE_MSG_INCOMING);
    LineCallInRecord in;
    ASSERT_TRUE(ReadRecord(messages[2], in));
    EXPECT_EQ(in.CallerId, 10002);
    EXPECT_STREQ(in.CallerNumber, "10002");
    EXPECT_STREQ(in.CalledNumber, "10001");
    EXPECT_EQ(in.OwnNumber, 10001);
    EXPECT_EQ(in.CallModel, 3);
    EXPECT_EQ(messages[3].id, LINE_MSG_TALK_START);
    EXPECT_EQ(messages[4].id, LINE_MSG_REMOTE_DTMF);
    EXPECT_EQ(messages[4].wParam, '5');
    EXPECT_EQ(messages[5].id, LINE_MSG_AFTER_CALLOUT);
    LineAdmitRecord admit;
    ASSERT_TRUE(ReadRecord(messages[5], admit));
    EXPECT_EQ(admit.AccountValue, 55);
    // Every event but the login reached the messaging host; the empty one as empty.
    ASSERT_TRUE(WaitForwarded(5));
    std::lock_guard lock(mutex);
    EXPECT_EQ(forwarded[2].id, LE_TalkStart);
    EXPECT_TRUE(forwarded[2].data.empty());
}

// The caller's strings are overwritten and freed as soon as Event returns, but the handler must
// still read the original texts. The controller therefore copies them before the event is queued.
TEST_F(LineControllerTest, ChatMessageTextsOutliveTheCallersBuffers) {
    {
        std::string font = "Tahoma";
        std::string text = "hello there";
        TChatMessageInfo rec{};
        rec.FontName = font.c_str();
        rec.TextLen = static_cast<uint16_t>(text.size());
        rec.Text = text.c_str();
        Event(CE_ChatMessage, &rec, sizeof(rec));
        // Overwriting before the scope ends makes a late read show 'x' instead of text that
        // happens to still be in freed memory.
        std::memset(font.data(), 'x', font.size());
        std::memset(text.data(), 'x', text.size());
    }
    ASSERT_TRUE(WaitForwarded(1));
    std::lock_guard lock(mutex);
    EXPECT_EQ(forwarded[0].font, "Tahoma");
    EXPECT_EQ(forwarded[0].text, "hello there");
}

// The call client's acknowledgement of a received message rides with the event to
// whoever stores it; one that nobody took to store is not acknowledged.
TEST_F(LineControllerTest, AReceivedMessageIsAcknowledgedOnlyByWhoStoresIt) {
    // The second argument to the handler is the receipt. The handler keeps it only when it stores
    // the message; otherwise it returns false, and the controller then reports the message as not
    // stored.
    std::atomic<bool> store{true};
    std::atomic<uint32_t> taken{0};
    line->SetForwardHandler([&](int32_t id, const void*, int32_t, uint32_t receipt) {
        {
            std::lock_guard lock(mutex);
            forwarded.push_back({id, {}, {}, {}});
        }
        if (!store) return false;
        taken = receipt;
        return true;
    });
    std::string text = "hello";
    TChatMessageInfo rec{};
    rec.TextLen = static_cast<uint16_t>(text.size());
    rec.Text = text.c_str();
    client.ReceiveChatMessage(rec, 7);
    ASSERT_TRUE(WaitForwarded(1));
    EXPECT_TRUE(testsupport::WaitFor([&] { return taken == 7u; }));

    store = false;
    client.ReceiveChatMessage(rec, 8);
    ASSERT_TRUE(WaitForwarded(2));
    EXPECT_TRUE(testsupport::WaitFor([&] {
        const auto calls = client.Calls();
        return std::find(calls.begin(), calls.end(), "ChatMessageStored(8,0)") != calls.end();
    }));
    // A record too short to hold a message is not stored either.
    const uint8_t two[2] = {1, 0};
    // Raw received-message callback with receipt 9; two bytes are too few for a message record.
    client.messages(two, 2, 9);
    EXPECT_TRUE(testsupport::WaitFor([&] {
        const auto calls = client.Calls();
        return std::find(calls.begin(), calls.end(), "ChatMessageStored(9,0)") != calls.end();
    }));
    // Receipt 7 went to the handler, so the controller must never report it as not stored itself.
    for (const auto& c : client.Calls()) EXPECT_NE(c, "ChatMessageStored(7,0)");
}

// Each of the five short or empty records is dropped with one log line containing "dropped". The
// good talk-end event behind them is still handled, so dropping does not stall the queue, and the
// short login record does not log in.
TEST_F(LineControllerTest, ShortRecordsAreDroppedWithALogLine) {
    const uint8_t two[2] = {1, 0};
    Event(LE_Logout, two, 2);
    Event(LE_WaitLocalAnswer, two, 2);
    Event(LE_LoginSuccess, two, 2);
    Event(LE_TalkEnd, nullptr, 0);
    Event(CE_ChatMessage, two, 2);
    Event32(LE_TalkEnd, 2);  // a good one behind them
    ASSERT_TRUE(WaitMessages(1));
    EXPECT_EQ(messages[0].id, LINE_MSG_TALK_STOP);
    ASSERT_TRUE(WaitForwarded(1));
    std::lock_guard lock(mutex);
    EXPECT_EQ(forwarded.size(), 1u);
    int dropped = 0;
    for (const auto& l : logs) dropped += l.find("dropped") != std::string::npos;
    EXPECT_EQ(dropped, 5);
    EXPECT_FALSE(line->LoggedIn());
}

// Hangups sent here: the first of the two without a call, one after MakeCall, and the first of the
// two after AnswerCall, for three in all. A repeated hangup goes out again only after a new call
// starts.
TEST_F(LineControllerTest, HangupGoesOutOncePerCall) {
    line->Hangup();
    line->Hangup();
    line->MakeCall(0, "10002");
    line->Hangup();
    line->AnswerCall(true);
    line->Hangup();
    line->Hangup();
    int hangups = 0;
    for (const auto& c : client.Calls()) hangups += c == "HangupCall";
    EXPECT_EQ(hangups, 3);
}

TEST_F(LineControllerTest, MakeCallPresentsTheCallerNumberAndReportsTheResult) {
    LogIn();
    ASSERT_TRUE(WaitMessages(1));
    client.ClearCalls();
    // The client is asked to call from the login number 10001; a non-zero client result (23 below)
    // makes MakeCall return false.
    EXPECT_TRUE(line->MakeCall(7, "10002"));
    client.makeCallResult = 23;
    EXPECT_FALSE(line->MakeCall(7, "10003"));
    auto calls = client.Calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0], "MakeCall(10001,10002)");
    // The record keeps the last attempt even though it failed: party 7, number 10003, call model
    // 1.
    const auto rec = line->CallOutRecord();
    EXPECT_EQ(rec.PartyId, 7);
    EXPECT_STREQ(rec.DialledNumber, "10003");
    EXPECT_EQ(rec.CallModel, 1);
}

TEST_F(LineControllerTest, CodecMaskSelectsInItsOrder) {
    client.ClearCalls();
    // The expected calls fix the order in which codecs are switched and show that only codec 1
    // gets the 50; the others get 5.
    line->SetCodecs(14, 50, false);
    const std::vector<std::string> want = {"SetCodecOn(16,5,0,1)", "SetCodecOff(17)",
                                           "SetCodecOff(2)", "SetCodecOn(1,50,0,1)",
                                           "SetCodecOn(3,5,0,1)"};
    EXPECT_EQ(client.Calls(), want);
}

// Before login the setters reach the client not at all. After it, "8612" is bound as "008612",
// while numbers that already start with 0 are passed unchanged here.
TEST_F(LineControllerTest, SettersWaitForLoginAndBoundNumbersGetThePrefix) {
    client.ClearCalls();
    line->SetDevices(1, 2);
    line->SetVolumes(30, 40);
    line->BindNumber("8612", true);
    EXPECT_TRUE(client.Calls().empty());
    LogIn();
    ASSERT_TRUE(WaitMessages(1));
    line->SetDevices(1, 2);
    line->SetVolumes(30, 40);
    line->BindNumber("8612", true);
    line->BindNumber("08612", false);
    line->BindNumber("008612", true);
    const std::vector<std::string> want = {"SetMicrophoneDevice(1)", "SetSpeakerDevice(2)",
                                           "SetSpeakerVolume(30)",   "SetMicrophoneVolume(40)",
                                           "BindNumber(1,008612)",   "BindNumber(0,08612)",
                                           "BindNumber(1,008612)"};
    EXPECT_EQ(client.Calls(), want);
}

TEST_F(LineControllerTest, LoginChecksTheKeyFirst) {
    client.ClearCalls();
    // A three-character key and a 32-character key containing 'g' are both refused with LOGIN_FAIL
    // 2, and the client is never called.
    line->Login(false, "127.0.0.1", 0, 30, 10001, u"alice", "abc");
    line->LoginWithSTunnel("", 0, 30, 10001, u"alice", std::string(31, 'a') + "g");
    ASSERT_TRUE(WaitMessages(2));
    for (const auto& m : messages) {
        EXPECT_EQ(m.id, LINE_MSG_LOGIN_FAIL);
        EXPECT_EQ(m.wParam, 2u);
    }
    EXPECT_TRUE(client.Calls().empty());
    // A 32-character hex key goes through to RASLogin2 with the proxy flag, host, port, timeout
    // and number, and the host is kept in the login record.
    line->Login(true, "proxy.host", 8080, 30, 10001, u"alice", "00112233445566778899aabbccddeeff");
    EXPECT_EQ(client.Calls().back(), "RASLogin2(1,proxy.host,8080,30,10001)");
    EXPECT_EQ(client.lastKey, "00112233445566778899aabbccddeeff");
    EXPECT_STREQ(line->LoginRecord().LoginHost, "proxy.host");
}

TEST_F(LineControllerTest, DestroyLogsOutWhenLoggedIn) {
    LogIn();
    ASSERT_TRUE(WaitMessages(1));
    client.ClearCalls();
    // Destroying the controller while logged in logs out first and uninitialises the client last.
    line.reset();
    const auto calls = client.Calls();
    ASSERT_GE(calls.size(), 3u);
    EXPECT_EQ(calls[0], "RASLogout");
    EXPECT_EQ(calls.back(), "ClientCallUninit");
}

// The queue thread itself: order, and a failing item does not stop it.
struct Numbered : TListItem {
    // The value that DoData records; item 2 is made to throw.
    int n;
    explicit Numbered(int v) : n(v) {}
};
// Test descendant of TListTrd. It records the values it handles, counts the RemoveData calls and
// keeps the kernel id of the worker thread for the wake-up checks.
class Recorder : public TListTrd {
public:
    using TListTrd::TListTrd;
    // Stops the thread before m, seen and the counters are destroyed, since DoData uses them.
    ~Recorder() override { StopThread(); }
    std::mutex m;
    std::vector<int> seen;
    std::atomic<int> removed{0};
    std::atomic<pid_t> tid{0};

protected:
    void DoData(TListItem& item) override {
        // The worker's kernel thread id, compared against /proc entries in the sleep tests.
        tid = static_cast<pid_t>(::syscall(SYS_gettid));
        const int n = static_cast<Numbered&>(item).n;
        // The base class must catch this, log "DoData Error, bad item" and go on to the next item.
        if (n == 2) throw std::runtime_error("bad item");
        std::lock_guard lock(m);
        seen.push_back(n);
    }
    void RemoveData(std::unique_ptr<TListItem> item) override {
        // Called for every item, including one whose DoData threw, so removed counts all finished
        // items.
        ++removed;
        item.reset();
    }
};

TEST(ListTrdTest, WorksOffInOrderAndSurvivesAFailingItem) {
    std::mutex lm;
    std::vector<std::string> logs;
    Recorder r([&](uint8_t, const std::string& t) {
        std::lock_guard lock(lm);
        logs.push_back(t);
    });
    r.Start();
    for (int i = 1; i <= 4; ++i) r.Add(std::make_unique<Numbered>(i));
    // removed reaching 4 means all four items were passed on, the failing item 2 too.
    EXPECT_TRUE(testsupport::WaitFor([&] { return r.removed == 4; }));
    std::lock_guard lock(r.m);
    EXPECT_EQ(r.seen, (std::vector<int>{1, 3, 4}));
    std::lock_guard lock2(lm);
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_NE(logs[0].find("DoData Error, bad item"), std::string::npos);
}

bool WaitForRemoved(Recorder& r, int n) {
    return testsupport::WaitFor([&] { return r.removed == n; });
}

// After the first item the queue is empty and the worker should stay blocked. WakeUps counts its
// wake-ups over 400 ms, and -1 or less would mean the count could not be read.
TEST(ListTrdTest, SleepsWithoutWakingWhileEmptyAndWakesOnAPost) {
    Recorder r;
    r.Start();
    r.Add(std::make_unique<Numbered>(1));
    ASSERT_TRUE(WaitForRemoved(r, 1));
    // A timed poll would wake it several times in this span (one spurious wake-up
    // is tolerated).
    const long wakeUps = testsupport::WakeUps(std::to_string(r.tid), 400ms);
    ASSERT_GE(wakeUps, 0);
    EXPECT_LE(wakeUps, 1);

    r.Add(std::make_unique<Numbered>(3));
    ASSERT_TRUE(WaitForRemoved(r, 2));
    std::lock_guard lock(r.m);
    EXPECT_EQ(r.seen, (std::vector<int>{1, 3}));
}

TEST(ListTrdTest, StopsAtOnceWhileWaiting) {
    // Stopping right after the start and again once the thread sleeps: the stop must
    // reach a waiter that has no timer to end its wait. The bound is for liveness only.
    for (const bool asleep : {false, true}) {
        const auto before = testsupport::ThreadIds();
        auto r = std::make_unique<Recorder>();
        r->Start();
        if (asleep) {
            // The worker is the one thread id that is new since before was taken.
            const std::string tid = testsupport::NewThread(before);
            ASSERT_FALSE(tid.empty());
            ASSERT_TRUE(testsupport::WaitFor([&] { return testsupport::Asleep(tid); }));
        }
        const auto start = std::chrono::steady_clock::now();
        // The Recorder destructor calls StopThread, which has to wake the waiting worker.
        r.reset();
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << (asleep ? "asleep" : "started");
    }
}

TEST(ListTrdTest, ClearHandsEveryItemToRemoveData) {
    // Without Start nothing takes items off the queue, so all three are still queued when Clear
    // hands them to RemoveData.
    Recorder r;
    for (int i = 0; i < 3; ++i) r.Add(std::make_unique<Numbered>(i));
    r.Clear();
    EXPECT_EQ(r.removed, 3);
    EXPECT_EQ(r.Count(), 0u);
}

}  // namespace
}  // namespace ombrix
