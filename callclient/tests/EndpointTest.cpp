#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "Endpoints.h"
#include "HostHarness.h"
#include "TestNet.h"
#include "foundation/MMTimerIRQs.h"
#include "foundation/PackageCtrls.h"

namespace morvandel {
std::shared_ptr<TEndpoint> CurrentEndpoint();
// Replaces the tick clock that endpoint time-outs count in; TearDown calls it with nullptr after
// every test.
void SetTickSource(std::shared_ptr<jx::TTickSource> source);

namespace {

using testing::Recorder;

class EndpointTest : public ::testing::Test {
protected:
    void SetUp() override {
        Recorder::Get().Clear();
        dir = testing::MakeTempDir();
        svc = std::make_unique<localservice::LocalService>(testing::DemoConfig());
        svc->Start("127.0.0.1");
        Init(testing::TestSettings(svc->LocatorPort(), dir));
    }
    void TearDown() override {
        // The library is uninitialised before the service stops and the folder is removed.
        JX_ClientCallUninit();
        SetTickSource(nullptr);
        svc->Stop();
        testing::RemoveTempDir(dir);
    }
    void Init(const Settings& s) {
        // Uninit comes first because init on a live endpoint changes nothing, so the new settings
        // would go unused.
        JX_ClientCallUninit();
        SetSettings(s);
        ASSERT_EQ(JX_ClientCallInit(&Recorder::OnEvent, &Recorder::OnLog), 0);
    }
    // Logs in alice by number and waits for the first event.
    testing::Event LoginAlice(const char* password = "alice") {
        auto key = testing::KeyOf(password);
        // The fourth argument, 60, is the keep-alive period that the keep-alive tests count in
        // ticks; 10001 is alice's number.
        EXPECT_EQ(JX_RASLogin2(0, nullptr, 0, 60, 10001, key.data(), nullptr), 0);
        auto e = Recorder::Get().WaitEvent(0);
        EXPECT_TRUE(e.has_value());
        // A missing event yields id 0, so the caller's checks fail instead of reading an empty
        // optional.
        return e.value_or(testing::Event{0, {}, {}});
    }
    std::optional<testing::Event> NextEvent(size_t index) {
        return Recorder::Get().WaitEvent(index);
    }

    std::string dir;
    std::unique_ptr<localservice::LocalService> svc;
};

TEST_F(EndpointTest, LoginByNumberReportsLoginRecordAtItsOffsets) {
    auto e = LoginAlice();
    ASSERT_EQ(e.id, 1);
    // The record is 792 bytes: number at 0, UTF-16 alias from 4, account at 516, a text from 520
    // and the address from 776, each string NUL-terminated.
    ASSERT_EQ(e.data.size(), 792u);
    const uint8_t* d = e.data.data();
    int32_t number, account;
    std::memcpy(&number, d + 0, 4);
    std::memcpy(&account, d + 516, 4);
    EXPECT_EQ(number, 10001);
    EXPECT_EQ(account, 77);
    std::u16string alias(reinterpret_cast<const char16_t*>(d + 4));
    EXPECT_EQ(alias, u"alice");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(d + 520)), "111\r\n222\r\n");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(d + 776)), "127.0.0.1");
    EXPECT_TRUE(svc->WaitRegistered(10001));
    // The password key never reaches the log.
    auto key = testing::KeyOf("alice");
    std::string hex;
    for (uint8_t b : key) {
        char t[3];
        std::snprintf(t, sizeof t, "%02X", b);
        hex += t;
    }
    for (const auto& l : Recorder::Get().Logs()) EXPECT_EQ(l.find(hex), std::string::npos);
}

TEST_F(EndpointTest, LoginByAliasTakesTheRegisteredNumber) {
    auto key = testing::KeyOf("bob");
    // Number 0 with an alias lets the service resolve it; bob's record carries 10002.
    ASSERT_EQ(JX_RASLogin2(0, nullptr, 0, 60, 0, key.data(), u"bob"), 0);
    auto e = NextEvent(0);
    ASSERT_TRUE(e);
    ASSERT_EQ(e->id, 1);
    int32_t number;
    std::memcpy(&number, e->data.data(), 4);
    EXPECT_EQ(number, 10002);
}

TEST_F(EndpointTest, WrongPasswordGivesEvent2AndClosesTheLink) {
    auto e = LoginAlice("wrong");
    EXPECT_EQ(e.id, 2);
    // Reason 7 for the wrong password; the service then drops its side, so its link count falls to
    // zero.
    EXPECT_EQ(e.Reason(), 7);
    EXPECT_TRUE(testing::WaitFor([&] { return svc->LinkCount() == 0; }));
}

TEST_F(EndpointTest, NoLocatorGivesEvent3With254) {
    auto s = testing::TestSettings(testing::DeadPort(), dir);
    // Both locators point at dead ports, so locating fails with 254.
    s.locator2 = {"127.0.0.1", testing::DeadPort()};
    Init(s);
    auto e = LoginAlice();
    EXPECT_EQ(e.id, 3);
    EXPECT_EQ(e.Reason(), 254);
}

TEST_F(EndpointTest, LocatorThatNeverAnswersIsGivenUpOn) {
    // Time-outs count the endpoint's ticks: these tick only when the test says.
    auto ticks = std::make_shared<jx::TManualTickSource>();
    SetTickSource(ticks);
    // The listener accepts but never answers, so only the locate time-out can end the login.
    testing::Listener mute;  // takes connections, says nothing
    Init(testing::TestSettings(mute.port, dir));
    auto key = testing::KeyOf("alice");
    ASSERT_EQ(JX_RASLogin2(0, nullptr, 0, 60, 10001, key.data(), nullptr), 0);
    // Ticks given before the endpoint runs its source, or before the connect is logged, would not
    // count toward that time-out, so both are awaited first.
    ASSERT_TRUE(testing::WaitFor([&] {
        return ticks->Running() &&
               Recorder::Get().Logged("Connect to 127.0.0.1:" + std::to_string(mute.port) + ".");
    }));
    // 15 seconds at a time, until the time-out armed just after that line runs out.
    for (int round = 0; round < 20 && Recorder::Get().Events().empty(); ++round) {
        ASSERT_TRUE(ticks->Tick(15));
        testing::WaitFor([] { return !Recorder::Get().Events().empty(); },
                         std::chrono::milliseconds(200));
    }
    auto e = NextEvent(0);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->id, 3);
    EXPECT_EQ(e->Reason(), 254);
    EXPECT_TRUE(Recorder::Get().Logged("Locater timeout."));
}

TEST_F(EndpointTest, ServerListNamingNoReachableServerGivesEvent3With254) {
    localservice::RouteEntry dead;
    dead.host = "127.0.0.1";
    dead.port = testing::DeadPort();
    auto cfg = testing::DemoConfig();
    svc->Stop();
    // The rebuilt service lists only a route to a dead port and not itself, so no server can be
    // reached.
    cfg.listOwnServer = false;
    cfg.routes = {dead};
    svc = std::make_unique<localservice::LocalService>(cfg);
    svc->Start("127.0.0.1");
    Init(testing::TestSettings(svc->LocatorPort(), dir));
    auto e = LoginAlice();
    EXPECT_EQ(e.id, 3);
    EXPECT_EQ(e.Reason(), 254);
    EXPECT_TRUE(Recorder::Get().Logged("No active service find."));
}

TEST_F(EndpointTest, LinkDroppedBeforeRegistrationGivesEvent3With27) {
    // The service drops the link when the registration request arrives.
    svc->Faults().DropLink(localservice::FaultScript::Drop::OnRegistrationRequest);
    auto e = LoginAlice();
    EXPECT_EQ(e.id, 3);
    EXPECT_EQ(e.Reason(), 27);
}

TEST_F(EndpointTest, SilentRegistrationTimesOutWithEvent2Reason27) {
    auto s = testing::TestSettings(svc->LocatorPort(), dir);
    s.tickMs = 20;  // 10 ticks: 200 ms
    Init(s);
    svc->Faults().Silence(true);
    auto e = LoginAlice();
    EXPECT_EQ(e.id, 2);
    EXPECT_EQ(e.Reason(), 27);
    EXPECT_TRUE(Recorder::Get().Logged("RRQ Timeout."));
}

TEST_F(EndpointTest, LogoutGivesEvent3WithTheServersReason) {
    ASSERT_EQ(LoginAlice().id, 1);
    ASSERT_EQ(JX_RASLogout(), 0);
    auto e = NextEvent(1);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->id, 3);
    EXPECT_EQ(e->Reason(), 30);
    // The service must also drop alice's registration.
    EXPECT_TRUE(svc->WaitRegistered(10001, false));
    // Idle once more: nothing to log out from.
    EXPECT_EQ(JX_RASLogout(), 257);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // No further event follows the logout in the next 50 ms.
    EXPECT_EQ(Recorder::Get().Events().size(), 2u);
    // And the same endpoint logs in again.
    auto key = testing::KeyOf("alice");
    ASSERT_EQ(JX_RASLogin2(0, nullptr, 0, 60, 10001, key.data(), nullptr), 0);
    // Index 2 is the third event, after login and logout.
    auto again = NextEvent(2);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->id, 1);
}

TEST_F(EndpointTest, LogoutBeforeAnyConnectionRaisesEvent3With30OnTheCallersThread) {
    EXPECT_EQ(JX_HangupCall(), 257);
    JX_SetVoiceEngineParam(1, 2, 3);  // does nothing before event 1
    ASSERT_EQ(JX_RASLogout(), 0);
    auto e = NextEvent(0);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->id, 3);
    EXPECT_EQ(e->Reason(), 30);
    // With no connection yet, event 3 is raised inside JX_RASLogout on the calling thread.
    EXPECT_EQ(e->thread, std::this_thread::get_id());
}

TEST_F(EndpointTest, LogoutWhileRegistrationPendingGivesEvent3With31AtOnce) {
    auto s = testing::TestSettings(svc->LocatorPort(), dir);
    s.tickMs = 20;
    Init(s);
    svc->Faults().Silence(true);
    auto key = testing::KeyOf("alice");
    ASSERT_EQ(JX_RASLogin2(0, nullptr, 0, 60, 10001, key.data(), nullptr), 0);
    // Logout must come after the registration request is out but before any answer.
    ASSERT_TRUE(testing::WaitFor([] { return Recorder::Get().Logged("Sent RRQ."); }));
    ASSERT_EQ(JX_RASLogout(), 0);
    auto e = NextEvent(0);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->id, 3);
    EXPECT_EQ(e->Reason(), 31);
    EXPECT_EQ(e->thread, std::this_thread::get_id());
    // The registration time-out that follows does nothing.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_EQ(Recorder::Get().Events().size(), 1u);
}

TEST_F(EndpointTest, SilentServerIsDetectedByKeepAlive) {
    auto ticks = std::make_shared<jx::TManualTickSource>();
    SetTickSource(ticks);
    Init(testing::TestSettings(svc->LocatorPort(), dir));
    ASSERT_EQ(LoginAlice().id, 1);
    ASSERT_TRUE(testing::WaitFor([&] { return ticks->Running(); }));
    // Silenced only after login, so the login itself is answered.
    svc->Faults().Silence(true);
    // One period of 60 ticks (the login's) passes with the keep-alive unanswered,
    // the next ends the link.
    ASSERT_TRUE(ticks->Tick(120));
    auto e = NextEvent(1);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->id, 3);
    EXPECT_EQ(e->Reason(), 27);
}

TEST_F(EndpointTest, AnsweredKeepAlivesKeepTheLinkAndReachTheDecoders) {
    static std::atomic<int> keepAlives{0};
    keepAlives = 0;
    auto decoder = [](const void* p, uint16_t len, uint8_t*) {
        // Keep-alives are 30 bytes with 13 as the first byte, as TTTLCtrl builds them; the ones
        // counted here are the service's answers passed to the decoder.
        if (len == 30 && static_cast<const uint8_t*>(p)[0] == 13) ++keepAlives;
    };
    auto ticks = std::make_shared<jx::TManualTickSource>();
    SetTickSource(ticks);
    Init(testing::TestSettings(svc->LocatorPort(), dir));
    ASSERT_EQ(JX_RegisterPackageDecoder(decoder), 0);
    ASSERT_EQ(LoginAlice().id, 1);
    ASSERT_TRUE(testing::WaitFor([&] { return ticks->Running(); }));
    // A silent period of 60 ticks (the login's) sends one keep-alive; its answer
    // touches the keep-alive, so the next period starts silent again.
    for (int round = 1; round <= 3; ++round) {
        // Each 60-tick step ends one period; the count must reach the round number before the next
        // step.
        ASSERT_TRUE(ticks->Tick(60));
        ASSERT_TRUE(testing::WaitFor([&] { return keepAlives >= round; })) << round;
    }
    // Only the login event, so no period ended the link.
    EXPECT_EQ(Recorder::Get().Events().size(), 1u);  // still logged in
}

TEST_F(EndpointTest, MalformedLengthsCloseTheLinkInsteadOfHanging) {
    // Each bad length is put on a voicemail notice in turn; each must end the link with event 3
    // and reason 27.
    for (uint16_t bad : {uint16_t(0), uint16_t(19), uint16_t(4097), uint16_t(65535)}) {
        SCOPED_TRACE(bad);
        // Cleared each round, so the new login's event is index 0 again.
        Recorder::Get().Clear();
        ASSERT_EQ(LoginAlice().id, 1);
        svc->Faults().BadLength(bad);
        ASSERT_TRUE(svc->SendVoicemailNotice(10001, 1, 0));
        auto e = NextEvent(1);
        ASSERT_TRUE(e);
        EXPECT_EQ(e->id, 3);
        EXPECT_EQ(e->Reason(), 27);
        // Waits for the old registration to go before the next round logs in.
        svc->WaitRegistered(10001, false);
    }
}

// Packets copied by FirstDecoder; mu guards them because the test thread reads the vector while
// decoders add to it.
struct Seen {
    std::mutex mu;
    std::vector<std::vector<uint8_t>> packets;
};
Seen g_seen;

void FirstDecoder(const void* p, uint16_t len, uint8_t* cont) {
    auto b = static_cast<const uint8_t*>(p);
    // Only packets starting with 93 are copied; setting *cont to 0 keeps later decoders from
    // seeing the packet, which SecondDecoder's zero count confirms.
    if (b[0] != 93) return;
    std::lock_guard lk(g_seen.mu);
    g_seen.packets.emplace_back(b, b + len);
    *cont = 0;  // claimed
}

std::atomic<int> g_secondCalls{0};
void SecondDecoder(const void* p, uint16_t, uint8_t*) {
    if (static_cast<const uint8_t*>(p)[0] == 93) ++g_secondCalls;
}

TEST_F(EndpointTest, SplitAndCoalescedPacketsReachTheDecodersOnceInOrder) {
    {
        std::lock_guard lk(g_seen.mu);
        g_seen.packets.clear();
    }
    g_secondCalls = 0;
    EXPECT_EQ(JX_RegisterPackageDecoder(&FirstDecoder), 0);
    // Registering the same decoder twice gives -1, and so does unregistering one never registered.
    EXPECT_EQ(JX_RegisterPackageDecoder(&FirstDecoder), -1);
    EXPECT_EQ(JX_RegisterPackageDecoder(&SecondDecoder), 0);
    EXPECT_EQ(JX_UnregisterPackageDecoder([](const void*, uint16_t, uint8_t*) {}), -1);
    // Each write of the service is cut into 7-byte pieces 1 ms apart, so the reader must rebuild
    // packets across reads.
    svc->Faults().SplitWrites(7, std::chrono::milliseconds(1));
    ASSERT_EQ(LoginAlice().id, 1);  // the confirm itself came in 7-byte pieces
    ASSERT_TRUE(svc->SendVoicemailNotice(10001, 1, 0));
    ASSERT_TRUE(testing::WaitFor([] {
        std::lock_guard lk(g_seen.mu);
        return g_seen.packets.size() == 1;
    }));
    svc->Faults().Reset();
    // Two packets now arrive in one write, so one read must yield both.
    svc->Faults().Coalesce(2);
    ASSERT_TRUE(svc->SendVoicemailNotice(10001, 2, 0));
    ASSERT_TRUE(svc->SendVoicemailNotice(10001, 3, 0));
    ASSERT_TRUE(testing::WaitFor([] {
        std::lock_guard lk(g_seen.mu);
        return g_seen.packets.size() == 3;
    }));
    // A short pause shows that no duplicate arrives after the third packet.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::lock_guard lk(g_seen.mu);
    ASSERT_EQ(g_seen.packets.size(), 3u);
    // New counts 1, 2, 3 in order (attribute 70 carries it).
    for (int i = 0; i < 3; ++i) {
        jx::TAttribList attrs;
        auto& p = g_seen.packets[size_t(i)];
        // FormatProtocolData returns 0 on a parsed packet and fills attrs; attribute 70 must carry
        // 1, 2 and 3 in order, matching the notices sent.
        ASSERT_EQ(jx::FormatProtocolData(p.data(), p.size(), attrs), 0);
        int32_t count = -1;
        for (auto& a : attrs)
            if (a.Type == 70) count = a.AsInt32();
        EXPECT_EQ(count, i + 1);
    }
    EXPECT_EQ(g_secondCalls, 0);  // the first decoder claimed each one
    EXPECT_EQ(JX_UnregisterPackageDecoder(&FirstDecoder), 0);
    EXPECT_EQ(JX_UnregisterPackageDecoder(&SecondDecoder), 0);
}

TEST_F(EndpointTest, SendEncodedBufferWritesBytesUnchanged) {
    static std::atomic<int> answers{0};
    answers = 0;
    ASSERT_EQ(JX_RegisterPackageDecoder([](const void* p, uint16_t, uint8_t*) {
                  // Packets starting with 91 are counted as the service's answer to the check sent
                  // below.
                  if (static_cast<const uint8_t*>(p)[0] == 91) ++answers;
              }),
              0);
    ASSERT_EQ(LoginAlice().id, 1);
    // A voicemail check signed with the all-zero key, built by the host.
    std::array<uint8_t, 16> zero{};
    std::vector<uint8_t> buf(4096 + 16);
    // Builds a type 90 packet carrying attribute 3 with alice's number, signed with the given
    // 16-byte key.
    auto len = jx::PacketWriter(buf.data(), zero.data()).Begin(90, 0).AddInt32(3, 10001).Finish();
    ASSERT_EQ(len, 26u);
    // Clears what the service received, so WaitReceived sees only this send.
    svc->ClearReceived();
    EXPECT_EQ(JX_SendEncodedBuffer(buf.data(), uint16_t(len)), 0);
    EXPECT_TRUE(svc->WaitReceived(90));
    // The service took it as a well-signed check and answered.
    EXPECT_TRUE(testing::WaitFor([] { return answers == 1; }));
}

}  // namespace
}  // namespace morvandel
