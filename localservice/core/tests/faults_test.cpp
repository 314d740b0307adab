#include <gtest/gtest.h>

#include <thread>

#include "foundation/RadiusDef.h"
#include "localservice/local_service.h"
#include "raw_client.h"
#include "testsupport/WaitFor.h"

using namespace localservice;
using namespace lstest;

namespace {

class FaultsTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto r = ParseConfig(
            "[account]\nnumber = 10001\npassword = apass\n"
            "[account]\nnumber = 10002\npassword = bpass\n");
        ASSERT_FALSE(r.error);
        svc = std::make_unique<LocalService>(*r.config);
        svc->Log().SetSink([](LogLevel, const std::string&) {});
        svc->Start("127.0.0.1");
    }
    std::unique_ptr<RawClient> Connect() {
        return std::make_unique<RawClient>("127.0.0.1", svc->SignallingPort());
    }
    static Bytes Rrq(std::int32_t number = 10001, const std::string& password = "apass") {
        return RegistrationRequest(1, number, u"", KeyOf(password));
    }
    bool WaitRegistered(std::size_t n) {
        return ombrix::testsupport::WaitFor([&] { return svc->RegisteredNumbers().size() == n; });
    }
    bool WaitLinks(std::size_t n) {
        return ombrix::testsupport::WaitFor([&] { return svc->LinkCount() == n; });
    }
    std::unique_ptr<LocalService> svc;
};

}  // namespace

TEST_F(FaultsTest, SilenceAnswersNothingButKeepsTheLink) {
    svc->Faults().Silence(true);
    auto c = Connect();
    c->Send(Rrq());
    c->Send(KeepAlive());
    EXPECT_TRUE(c->QuietFor(300ms));
    EXPECT_TRUE(svc->RegisteredNumbers().empty());
    // The accept itself may come late on a loaded machine; a closed link never comes back.
    EXPECT_TRUE(WaitLinks(1));

    // A packet that starts while silent and ends after is answered: the stream stays framed.
    Bytes ka = KeepAlive();
    c->Send(Bytes(ka.begin(), ka.begin() + 10));
    EXPECT_TRUE(c->QuietFor(100ms));
    svc->Faults().Silence(false);
    c->Send(Bytes(ka.begin() + 10, ka.end()));
    auto raw = c->ReadPacket();
    ASSERT_TRUE(raw);
    EXPECT_EQ((*raw)[0], 13);
}

TEST_F(FaultsTest, DropLinkAtEachMoment) {
    {
        svc->Faults().DropLink(FaultScript::Drop::OnConnect);
        auto c = Connect();
        EXPECT_TRUE(c->WaitClosed());
    }
    {
        svc->Faults().DropLink(FaultScript::Drop::OnRegistrationRequest);
        auto c = Connect();
        c->Send(KeepAlive());
        ASSERT_TRUE(c->ReadPacket());  // the link works until the request
        c->Send(Rrq());
        Bytes rest = c->ReadToClose();
        EXPECT_TRUE(rest.empty());
    }
    {
        svc->Faults().DropLink(FaultScript::Drop::AfterConfirm);
        auto c = Connect();
        c->Send(Rrq());
        auto raw = c->ReadPacket();
        ASSERT_TRUE(raw);
        EXPECT_EQ((*raw)[0], 2);
        EXPECT_TRUE(c->WaitClosed());
    }
    // Dropping every link at once, from the test's thread.
    svc->Faults().DropLink(FaultScript::Drop::Never);
    auto a = Connect();
    auto b = Connect();
    a->Send(Rrq(10001, "apass"));
    b->Send(Rrq(10002, "bpass"));
    ASSERT_TRUE(a->ReadPacket());
    ASSERT_TRUE(b->ReadPacket());
    svc->DropAllLinks();
    EXPECT_TRUE(a->WaitClosed());
    EXPECT_TRUE(b->WaitClosed());
    EXPECT_TRUE(svc->RegisteredNumbers().empty());
}

TEST_F(FaultsTest, SplitWritesArriveInSlicesThatJoinUp) {
    svc->Faults().SplitWrites(7, 100ms);
    auto c = Connect();
    c->Send(Rrq());
    // The slices are 100 ms apart: the first read sees only the start of the confirm.
    // A loaded machine may wake this reader late, after a few slices, but not after
    // all of them (that would take the whole train of gaps).
    Bytes all = c->ReadSome();
    ASSERT_FALSE(all.empty());
    const std::size_t first = all.size();
    EXPECT_EQ(first % 7, 0u);
    if (all.size() < 4) {
        Bytes more = c->ReadBytes(4 - all.size());
        all.insert(all.end(), more.begin(), more.end());
    }
    ASSERT_GE(all.size(), 4u);
    std::size_t len = jx::GetBE16(all.data() + 2);
    EXPECT_GE(len, 6u * 7u);  // enough slices that the first read cannot hold them all
    EXPECT_LT(first, len);
    Bytes more = c->ReadBytes(len - all.size());
    all.insert(all.end(), more.begin(), more.end());
    ASSERT_EQ(all.size(), len);
    EXPECT_GE(c->ReadCalls(), 3);
    EXPECT_TRUE(SignedWith(all, KeyOf("apass")));
    EXPECT_EQ(Parse(all).code, 2);

    // Later packets keep their order behind the slices.
    c->Send(KeepAlive());
    c->Send(KeepAlive());
    Bytes two = KeepAlive();
    two.insert(two.end(), two.begin(), two.end());
    EXPECT_EQ(c->ReadBytes(60), two);
}

TEST_F(FaultsTest, CoalescedPacketsGoOutInOneWrite) {
    svc->Faults().Coalesce(2, 10s);
    auto c = Connect();
    c->Send(Rrq());
    // The confirm is held until a second packet is due...
    EXPECT_TRUE(c->QuietFor(200ms));
    ASSERT_TRUE(svc->SendVoicemailNotice(10001, 4, 1));
    // ...then both come together.
    Bytes both = c->ReadSome();
    while (both.size() < 4) {
        Bytes more = c->ReadSome();
        ASSERT_FALSE(more.empty());
        both.insert(both.end(), more.begin(), more.end());
    }
    std::size_t first = jx::GetBE16(both.data() + 2);
    ASSERT_GT(both.size(), first);
    EXPECT_EQ(both[0], 2);
    EXPECT_EQ(both[first], 93);

    // Held packets are not kept for ever.
    svc->Faults().Coalesce(5, 100ms);
    c->Send(KeepAlive());
    auto raw = c->ReadPacket();
    ASSERT_TRUE(raw);
    EXPECT_EQ(*raw, KeepAlive());
}

TEST_F(FaultsTest, BadLengthFieldsReachTheClient) {
    for (std::uint16_t bad : {0, 19, 4097, 65535}) {
        auto c = Connect();
        svc->Faults().BadLength(bad);
        c->Send(KeepAlive());
        // The client sees the bad length field and, for a long one, enough bytes to
        // fill its whole receive buffer.
        std::size_t expected = bad > 30 ? std::min<std::size_t>(bad, 4096 + 128) : 30;
        Bytes got = c->ReadBytes(expected);
        ASSERT_EQ(got.size(), expected) << bad;
        EXPECT_EQ(got[0], 13);
        EXPECT_EQ(jx::GetBE16(got.data() + 2), bad);
        // Only one packet is spoiled.
        c->Send(KeepAlive());
        auto raw = c->ReadPacket();
        ASSERT_TRUE(raw) << bad;
        EXPECT_EQ(*raw, KeepAlive());
    }
}

TEST_F(FaultsTest, RefuseWithAScriptedReason) {
    svc->Faults().RefuseWith(36);
    auto c = Connect();
    c->Send(Rrq());
    auto raw = c->ReadPacket();
    ASSERT_TRUE(raw);
    Parsed p = Parse(*raw);
    EXPECT_EQ(p.code, 3);
    EXPECT_EQ(p.Int(9), 36);
    EXPECT_TRUE(svc->RegisteredNumbers().empty());

    svc->Faults().RefuseWith(std::nullopt);
    c->Send(Rrq());
    raw = c->ReadPacket();
    ASSERT_TRUE(raw);
    EXPECT_EQ((*raw)[0], 2);
}

TEST_F(FaultsTest, MalformedStreamClosesOnlyThatClient) {
    auto good = Connect();
    good->Send(Rrq(10002, "bpass"));
    ASSERT_TRUE(good->ReadPacket());

    struct Case {
        const char* what;
        Bytes bytes;
    } cases[] = {
        {"length 0", Bytes{13, 0, 0, 0}},
        {"length 19", Bytes{13, 0, 0, 19}},
        {"length 4097", Bytes{13, 0, 0x10, 0x01}},
        {"length 65535", Bytes{13, 0, 0xFF, 0xFF}},
    };
    for (const auto& k : cases) {
        auto bad = Connect();
        bad->Send(Rrq());
        ASSERT_TRUE(bad->ReadPacket()) << k.what;
        ASSERT_TRUE(WaitRegistered(2)) << k.what;
        bad->Send(k.bytes);
        EXPECT_TRUE(bad->WaitClosed()) << k.what;
        ASSERT_TRUE(WaitRegistered(1)) << k.what;
    }
    // A packet whose attributes do not parse is dropped; the link stays.
    Bytes broken = KeepAlive();
    broken[0] = 1;   // a registration request...
    broken[20] = 5;  // ...with an attribute whose length byte is 1
    broken[21] = 1;
    good->Send(broken);
    good->Send(KeepAlive());
    auto raw = good->ReadPacket();
    ASSERT_TRUE(raw);
    EXPECT_EQ(*raw, KeepAlive());
    EXPECT_EQ(svc->RegisteredNumbers(), std::vector<std::int32_t>{10002});
}
