/*
 * Tests the voicemail decoder end to end over a fake call client. Packets are built and signed
 * here, then handed in through the decoder procedure the manager registered. Each test waits until
 * the decoder thread has reported notices or log lines, which the fixture collects under one mutex
 * because both arrive on that thread. Several tests put a good notice behind the packets under
 * test and rely on the queue being worked off in order.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>

#include <string>
#include <thread>
#include <vector>

#include "FakeCallClient.h"
#include "callfacade/NuvPackageDecoderClasses.h"
#include "foundation/PackageCtrls.h"
#include "testsupport/WaitFor.h"

namespace ombrix {
namespace {

using namespace std::chrono_literals;

struct Notice {
    int32_t number, newCount, oldCount;
};

using testsupport::WaitFor;

// Builds a signed packet; attrs are (type, value) pairs of 4-byte integers,
// or (type, -len) for a value of that odd length.
std::vector<uint8_t> Packet(uint8_t code, std::vector<std::pair<uint8_t, int32_t>> attrs,
                            const uint8_t* key = nullptr, int shortAttr = 0) {
    // The default key matches the one a TVoicemailMgmt gets when none is passed, as in MakeMgmt.
    static const uint8_t zero[16] = {};
    // Room for any packet; cut down afterwards to the length Finish returns.
    std::vector<uint8_t> buf(4096 + 16);
    jx::PacketWriter w(buf.data(), key ? key : zero);
    w.Begin(code, 0);
    for (auto [type, value] : attrs) {
        // The attribute whose type equals shortAttr is written with 5 bytes instead of 4, so it no
        // longer counts as a 4-byte integer; the default 0 affects no attribute used here.
        if (type == shortAttr) {
            uint8_t five[5] = {0, 0, 0, 3, 0};
            w.Add(type, five, sizeof(five));
        } else {
            w.AddInt32(type, static_cast<uint32_t>(value));
        }
    }
    buf.resize(w.Finish());
    return buf;
}

class VoicemailTest : public ::testing::Test {
protected:
    void Offer(const std::vector<uint8_t>& p) {
        // An ASSERT in a void helper only leaves the helper; the test itself goes on.
        ASSERT_NE(client.decoder, nullptr);
        uint8_t cont = 1;
        client.decoder(p.data(), static_cast<uint16_t>(p.size()), &cont);
        EXPECT_EQ(cont, 1);  // our decoders never claim a packet
    }
    std::vector<Notice> Notices() {
        std::lock_guard lock(mutex);
        return notices;
    }
    std::unique_ptr<TVoicemailMgmt> MakeMgmt(int32_t number) {
        // Both callbacks run on the decoder thread, so each stores under the fixture's mutex.
        return std::make_unique<TVoicemailMgmt>(
            number, manager, [this](uint8_t, const std::string& t) { Keep(t); },
            [this](TVoicemailMgmt&, int32_t n, int32_t nc, int32_t oc) {
                std::lock_guard lock(mutex);
                notices.push_back({n, nc, oc});
            });
    }
    void Keep(const std::string& t) {
        std::lock_guard lock(mutex);
        logs.push_back(t);
    }

    // Declared before manager, so it is destroyed after it and the manager unregisters with a live
    // client; decoders made in a test body are destroyed before both.
    testing::FakeCallClient client;
    TNuvPackageDecoderManager manager{client};
    std::mutex mutex;
    std::vector<Notice> notices;
    std::vector<std::string> logs;
};

TEST_F(VoicemailTest, IdleDecoderSleepsUntilAPacketComes) {
    const auto before = testsupport::ThreadIds();
    auto mgmt = MakeMgmt(10001);
    // The decoder's thread is found as the one thread id not present before it was made.
    const std::string tid = testsupport::NewThread(before);
    ASSERT_FALSE(tid.empty());
    // Polling every 10 ms would wake it about 30 times here.
    const long wakeUps = testsupport::WakeUps(tid, 300ms);
    ASSERT_GE(wakeUps, 0);
    // A thread that waits on the condition variable wakes at most a few times in 300 ms.
    EXPECT_LE(wakeUps, 3);
    Offer(Packet(93, {{3, 10001}, {9, 0}, {70, 1}, {71, 0}}));
    EXPECT_TRUE(WaitFor([&] { return Notices().size() == 1; }));
}

TEST_F(VoicemailTest, CheckIsTheSigned26BytePacket) {
    auto mgmt = MakeMgmt(10001);
    mgmt->CheckVoicemail();
    auto sent = client.Sent();
    ASSERT_EQ(sent.size(), 1u);
    const auto& p = sent[0];
    ASSERT_EQ(p.size(), 26u);
    EXPECT_EQ(p[0], 90);
    EXPECT_EQ(p[1], 0);
    EXPECT_EQ(jx::GetBE16(&p[2]), 26);
    EXPECT_EQ(p[20], 3);
    EXPECT_EQ(p[21], 6);
    EXPECT_EQ(jx::GetBE32(&p[22]), 10001u);
    const uint8_t zero[16] = {};
    EXPECT_TRUE(jx::VerifyAuthenticator(p.data(), p.size(), zero));
}

TEST_F(VoicemailTest, NoticeReportsTheCountsOnce) {
    auto mgmt = MakeMgmt(10001);
    Offer(Packet(93, {{3, 10001}, {9, 0}, {70, 3}, {71, 2}}));
    ASSERT_TRUE(WaitFor([&] { return Notices().size() == 1; }));
    const auto n = Notices()[0];
    EXPECT_EQ(n.number, 10001);
    EXPECT_EQ(n.newCount, 3);
    EXPECT_EQ(n.oldCount, 2);
    // Zero new messages still fire the event.
    Offer(Packet(93, {{3, 10001}, {9, 0}, {70, 0}, {71, 5}}));
    ASSERT_TRUE(WaitFor([&] { return Notices().size() == 2; }));
    EXPECT_EQ(Notices()[1].newCount, 0);
}

TEST_F(VoicemailTest, BadNoticesAreDroppedWithALogLine) {
    auto mgmt = MakeMgmt(10001);
    const uint8_t otherKey[16] = {1};
    struct Case {
        const char* what;
        std::vector<uint8_t> packet;
    } cases[] = {
        {"attribute 70 of length 5", Packet(93, {{3, 1}, {9, 0}, {70, 3}, {71, 0}}, nullptr, 70)},
        {"signed with another key", Packet(93, {{3, 1}, {9, 0}, {70, 3}, {71, 0}}, otherKey)},
        {"count missing", Packet(93, {{3, 1}, {9, 0}, {71, 0}})},
        {"header only", Packet(93, {})},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        {
            std::lock_guard lock(mutex);
            logs.clear();
        }
        Offer(c.packet);
        // Each bad packet must produce a log line, from the codec or DecodeValues, before the next
        // case starts.
        ASSERT_TRUE(WaitFor([&] {
            std::lock_guard lock(mutex);
            return !logs.empty();
        }));
    }
    // A packet cut short of its header's length.
    auto good = Packet(93, {{3, 1}, {9, 0}, {70, 3}, {71, 0}});
    // Four bytes short of its own length field; no log line is awaited for it.
    Offer(std::vector<uint8_t>(good.begin(), good.end() - 4));
    // The good one afterwards is the only notice: the packets are worked off in
    // order, so by its notice every bad one has been dealt with.
    Offer(good);
    ASSERT_TRUE(WaitFor([&] { return !Notices().empty(); }));
    EXPECT_EQ(Notices().size(), 1u);
}

TEST_F(VoicemailTest, OtherCodesAreNotQueuedAndAnswersFireNothing) {
    auto mgmt = MakeMgmt(10001);
    Offer(Packet(94, {{3, 10001}, {9, 0}, {70, 3}, {71, 0}}));
    // Accept runs on the offering thread, so right after Offer returns it is certain that a
    // rejected packet was not queued.
    EXPECT_EQ(mgmt->QueuedCount(), 0u);
    Offer(Packet(91, {{3, 10001}, {9, 0}}));
    Offer(Packet(92, {{3, 10001}, {9, 1}}));
    // A notice behind them marks the end: it is the only one (packets are worked off in order).
    Offer(Packet(93, {{3, 10001}, {9, 0}, {70, 7}, {71, 0}}));
    ASSERT_TRUE(WaitFor([&] { return !Notices().empty(); }));
    ASSERT_EQ(Notices().size(), 1u);
    EXPECT_EQ(Notices()[0].newCount, 7);
}

TEST_F(VoicemailTest, AfterTheManagerIsFreedNoticesAreIgnored) {
    auto mgmt = MakeMgmt(10001);
    // Destroying the decoder removes it from the manager, which stays active, so the next notice
    // reaches no decoder.
    mgmt.reset();
    Offer(Packet(93, {{3, 10001}, {9, 0}, {70, 3}, {71, 0}}));
    // A manager made afterwards hears only its own notice.
    auto next = MakeMgmt(10001);
    Offer(Packet(93, {{3, 10001}, {9, 0}, {70, 7}, {71, 0}}));
    ASSERT_TRUE(WaitFor([&] { return !Notices().empty(); }));
    ASSERT_EQ(Notices().size(), 1u);
    EXPECT_EQ(Notices()[0].newCount, 7);
}

TEST(DecoderManagerTest, RegistersWhileItLives) {
    testing::FakeCallClient client;
    {
        TNuvPackageDecoderManager manager(client);
        EXPECT_NE(client.decoder, nullptr);
    }
    // The manager's destructor unregistered the callback and cleared the active pointer.
    EXPECT_EQ(client.decoder, nullptr);
    // The callback without a manager does nothing.
    uint8_t cont = 1;
    const uint8_t p[20] = {93};
    PackageDecoderCallback(p, sizeof(p), &cont);
    // With no active manager, the callback returns before touching cont.
    EXPECT_EQ(cont, 1);
}

}  // namespace
}  // namespace ombrix
