/*
 * Runs TWirelessPhone against the device library named by kLibraryName, with the WpSim_ calls
 * plugging and unplugging the base, posting events and recording written packets. Each fixture
 * test binds a message loop to the test thread and builds the phone on it with a fixed clock.
 * Posted messages are handled when Pump runs, and caller-display dates are always 3, 10, 14, 5.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "cordless/WirelessPhone.h"
#include "platform/main_loop.h"
#include "wirelessphone/WirelessPhoneModule.h"

using namespace ombrix;

namespace {

bool Contains(const std::vector<std::string>& lines, const std::string& text) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

std::tm At(int month, int day, int hour, int minute) {
    std::tm t{};
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    return t;
}

// Returns the i-th packet the phone wrote, cut to the length WpSim_Packet reports; a negative
// result gives an empty vector.
std::vector<uint8_t> Packet(int i) {
    std::vector<uint8_t> p(65);
    const int n = WpSim_Packet(i, p.data(), int(p.size()));
    p.resize(size_t(std::max(n, 0)));
    return p;
}

class Cordless : public ::testing::Test {
protected:
    void SetUp() override {
        WpSim_Reset();
        loop.BindToCurrentThread();
    }
    void TearDown() override {
        // The phone is destroyed first, so its Close runs before the WpSim_ state is cleared.
        phone.reset();
        WpSim_Reset();
    }
    void Make(std::string library = TWirelessPhone::kLibraryName) {
        phone = std::make_unique<TWirelessPhone>(
            [this](uint8_t, const std::string& t) {
                std::lock_guard lock(logMutex);
                logs.push_back(t);
            },
            library, &loop, [] { return At(3, 10, 14, 5); });
        phone->OnPickup = [this](TWirelessPhone&) { events.push_back("pickup"); };
        phone->OnHangup = [this](TWirelessPhone&) { events.push_back("hangup"); };
        phone->OnTalk = [this](TWirelessPhone&) { events.push_back("talk"); };
        phone->OnKey = [this](TWirelessPhone&, char k) {
            events.push_back(std::string("key ") + k);
        };
        phone->OnOpen = [this](TWirelessPhone&) { events.push_back("open"); };
        phone->OnClose = [this](TWirelessPhone&) { events.push_back("close"); };
    }
    void Pump() {
        // Several rounds, so that messages posted while earlier ones are being handled get handled
        // as well.
        for (int i = 0; i < 5; ++i) loop.ProcessPending();
    }
    // lParam travels with the event; with bit 0 set, the phone skips the read.
    void Send(std::vector<uint8_t> bytes, intptr_t lParam = 0) {
        ASSERT_EQ(WpSim_PostEvent(bytes.data(), int(bytes.size()), lParam), 1);
        Pump();
    }
    // Returns the callbacks seen so far and empties the list.
    std::vector<std::string> Take() { return std::exchange(events, {}); }
    std::vector<std::string> Logs() {
        std::lock_guard lock(logMutex);
        return logs;
    }

    platform::MessageLoop loop;
    std::unique_ptr<TWirelessPhone> phone;
    std::mutex logMutex;
    std::vector<std::string> logs;
    std::vector<std::string> events;
};

}  // namespace

TEST(CordlessPacket, CallerDisplayBytes) {
    // Both strings have length 4, so both length bytes are 5 and the size is 4 + 4 + 9 = 17; the
    // last four bytes come from At(3, 10, 14, 5).
    EXPECT_EQ(
        TWirelessPhone::CallerDisplayPacket("8601", "8601", At(3, 10, 14, 5)),
        (std::vector<uint8_t>{17, 0x15, 0x15, 5, '8', '6', '0', '1', 5, 8, 6, 0, 1, 3, 10, 14, 5}));
    // A character that is not a digit goes as 0.
    EXPECT_EQ(TWirelessPhone::CallerDisplayPacket("", "1*#", At(12, 31, 23, 59)),
              (std::vector<uint8_t>{12, 0x15, 0x15, 1, 4, 1, 0, 0, 12, 31, 23, 59}));
    // Too long together: the name gives way first, then the number; the packet
    // never outgrows its 65 bytes.
    const auto cut = TWirelessPhone::CallerDisplayPacket(std::string(40, 'n'), std::string(30, '5'),
                                                         At(1, 1, 0, 0));
    // The 30-digit number is kept whole and the name gets 56 - 30 = 26 bytes, so the size is 26 +
    // 30 + 9 = 65.
    EXPECT_EQ(cut.size(), 65u);
    EXPECT_EQ(cut[3], 27);  // 26 name bytes + 1
    // The number's length byte follows the 26 name bytes, at index 3 + 27.
    EXPECT_EQ(cut[3 + 27], 31);
    const auto numberOnly =
        TWirelessPhone::CallerDisplayPacket("x", std::string(80, '9'), At(1, 1, 0, 0));
    // 80 digits are cut to 56, leaving the name 0 bytes: name length byte 1, number length byte
    // 57.
    EXPECT_EQ(numberOnly.size(), 65u);
    EXPECT_EQ(numberOnly[3], 1);
    EXPECT_EQ(numberOnly[4], 57);
}

TEST_F(Cordless, MissingLibraryIsLoggedAndNothingBreaks) {
    // With the library missing, every call below is a no-op. The plug notification reaches Detect,
    // which returns early, so no callback fires.
    Make("libNoSuchCordless.so");
    EXPECT_FALSE(phone->LibraryLoaded());
    EXPECT_TRUE(Contains(Logs(), "libNoSuchCordless.so not usable"));
    phone->SetActive(true);
    EXPECT_FALSE(phone->Opened());
    phone->ShowCallerId("1", "1");
    phone->SetIdle();
    WpSim_Plug();
    Pump();
    EXPECT_TRUE(Take().empty());
}

TEST_F(Cordless, OpensOnPlugAndClosesOnUnplug) {
    Make();
    // No base is plugged yet, so the open call fails.
    phone->SetActive(true);
    EXPECT_FALSE(phone->Opened());
    EXPECT_TRUE(Contains(Logs(), "Open fail."));
    WpSim_Plug();
    Pump();
    ASSERT_TRUE(phone->Opened());
    char tag[8];
    int vid = 0, pid = 0;
    // Checks the arguments Open passed to the library's init call.
    ASSERT_EQ(WpSim_LastInit(tag, sizeof tag, &vid, &pid), 1);
    EXPECT_STREQ(tag, "NUV");
    EXPECT_EQ(vid, 0x324);
    EXPECT_EQ(pid, 5);
    WpSim_Unplug();
    Pump();
    EXPECT_FALSE(phone->Opened());
    EXPECT_EQ(Take(), (std::vector<std::string>{"open", "close"}));

    // The next open fails, so this plug leaves the phone closed.
    WpSim_FailOpens(1);
    WpSim_Plug();
    Pump();
    EXPECT_FALSE(phone->Opened());
}

TEST_F(Cordless, EventsBecomePickupKeysTalkAndHangup) {
    Make();
    WpSim_Plug();
    Pump();
    Take();
    // Hook(1) posts a pickup event itself, so only a Pump is needed.
    ASSERT_EQ(WpSim_Hook(1), 1);
    Pump();
    Send({0, 0, 3, 0});
    Send({0, 0, 3, 9});
    Send({0, 0, 3, 10});  // '*' here, unlike the gateway
    Send({0, 0, 3, 11});
    Send({0, 0, 3, 12});  // unknown key: nothing
    ASSERT_EQ(WpSim_Talk(), 1);
    Send({0, 0, 5});
    Send({0, 0, 6});
    // PressKey(3) and Hook(0) are both handled by the single Pump below, in the order posted.
    ASSERT_EQ(WpSim_PressKey(3), 1);
    ASSERT_EQ(WpSim_Hook(0), 1);
    Pump();
    EXPECT_EQ(Take(), (std::vector<std::string>{"pickup", "key 0", "key 9", "key *", "key #",
                                                "talk", "key 3", "hangup"}));
    EXPECT_TRUE(Contains(Logs(), "unknown key number 12 dropped"));
}

TEST_F(Cordless, BadEventsAreDroppedWithALogLine) {
    Make();
    WpSim_Plug();
    Pump();
    Take();
    Send({0, 0});      // no type byte
    Send({0, 0, 3});   // key event without its key
    Send({0, 0, 77});  // unknown type
    Send({});
    EXPECT_TRUE(Take().empty());
    const auto l = Logs();
    EXPECT_TRUE(Contains(l, "Short event (2 bytes) dropped."));
    EXPECT_TRUE(Contains(l, "Short key event dropped."));
    EXPECT_TRUE(Contains(l, "unknown type 77 dropped"));
    EXPECT_TRUE(Contains(l, "Short event (0 bytes) dropped."));

    // lParam bit 0 set: nothing is read; other wParams are not events.
    Send({0, 0, 1}, 1);
    // With lParam bit 0 set, the event was not read, so it is still pending.
    EXPECT_EQ(WpSim_PendingEvents(), 1);
    // wParam 1 is not the 5 that WindowProc reads on, so nothing is read here either.
    ASSERT_EQ(WpSim_PostRaw(1, 0), 1);
    Pump();
    EXPECT_TRUE(Take().empty());
}

TEST_F(Cordless, RingCallerDisplayAndIdleReachTheBase) {
    Make();
    WpSim_Plug();
    Pump();
    phone->ShowCallerId("8601", "8601");
    phone->SetIdle();
    // ShowCallerId writes two packets and SetIdle writes one.
    ASSERT_EQ(WpSim_PacketCount(), 3);
    EXPECT_EQ(Packet(0), (std::vector<uint8_t>{3, 0x15, 0x11}));
    EXPECT_EQ(Packet(1), (std::vector<uint8_t>{17, 0x15, 0x15, 5, '8', '6', '0', '1', 5, 8, 6, 0, 1,
                                               3, 10, 14, 5}));
    EXPECT_EQ(Packet(2), (std::vector<uint8_t>{3, 0x15, 0x12}));
}
