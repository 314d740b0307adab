/*
 * Drives the channel API end to end with no network. The fixture registers all four procedures
 * against one Recorder, so every byte the client would send lands in rec.sent and every event
 * lands in events or mediaEvents. Tests act as the relay by building answers to the last request
 * sent. Each test starts after InitDLL with credentials u1/p1 and ends with UnInitDLL, so no
 * channel outlives its test.
 */
#include "turnclient/TurnClient.h"

#include <gtest/gtest.h>

#include <vector>

#include "turnclient/StunMessage.h"

namespace turn {
namespace {

// Records everything the client hands to its procedures, in call order.
struct Recorder {
    std::vector<std::vector<uint8_t>> sent;
    std::vector<std::pair<int32_t, int32_t>> events;       // stream channels: (code, value)
    std::vector<std::pair<int32_t, int32_t>> mediaEvents;  // datagram channels
};

// The data pointer and the handle are ignored. Only the (code, value) pair is recorded.
void OnEvent(void* ctx, int32_t code, const uint8_t*, int32_t value, uint32_t) {
    static_cast<Recorder*>(ctx)->events.push_back({code, value});
}
// Registered for both send procedures, so signalling bytes and media bytes share one list in
// sending order.
void OnSend(void* ctx, int32_t, const uint8_t* data, int32_t count, uint32_t) {
    static_cast<Recorder*>(ctx)->sent.emplace_back(data, data + count);
}
void OnMediaEvent(void* ctx, int32_t code, const uint8_t*, int32_t value, uint32_t) {
    static_cast<Recorder*>(ctx)->mediaEvents.push_back({code, value});
}

class TurnClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(InitDLL(), kOk);
        UpdateEventProc(kProcChannelEvent, OnEvent, &rec);
        UpdateEventProc(kProcSendSignal, OnSend, &rec);
        UpdateEventProc(kProcSendMedia, OnSend, &rec);
        UpdateEventProc(kProcMediaChannelEvent, OnMediaEvent, &rec);
        ASSERT_EQ(GetOneTimeCredentials("127.0.0.1", 3478, "u1", "p1", creds, 1), kOk);
    }
    void TearDown() override { UnInitDLL(); }

    // The relay's answer to the last request the client sent.
    std::vector<uint8_t> Answer(MsgClass cls, std::string_view key = "p1", int error = 0) {
        Message req;
        EXPECT_TRUE(Decode(rec.sent.back().data(), rec.sent.back().size(), req));
        Message resp;
        resp.method = req.method;
        resp.cls = cls;
        resp.txid = req.txid;
        if (error) resp.AddError(uint16_t(error), "no");
        if (req.method == kAllocate) resp.AddU32(kAttrLifetime, 600);
        return Encode(resp, key);
    }

    // Feeds bytes; returns (result, offset).
    std::pair<int, int> Feed(uint32_t h, std::vector<uint8_t>& bytes) {
        // Starts at -1 so a test can tell that CheckTurnMessage wrote the offset.
        int off = -1;
        int r = CheckTurnMessage(h, bytes.data(), int(bytes.size()), off);
        return {r, off};
    }

    Recorder rec;
    Credentials creds;
};

TEST_F(TurnClientTest, StreamChannelOpensThenPassesSignallingThrough) {
    uint32_t h = 0;
    ASSERT_EQ(CreateChannel(h, kStreamChannel), kOk);
    ASSERT_EQ(OpenChannel(h, "127.0.0.1", 18100, creds), kOk);
    ASSERT_EQ(rec.sent.size(), 1u);
    Message alloc;
    ASSERT_TRUE(Decode(rec.sent[0].data(), rec.sent[0].size(), alloc));
    EXPECT_EQ(alloc.method, kAllocate);
    EXPECT_EQ(alloc.Find(kAttrRequestedTransport)->value[0], kTransportTcp);
    EXPECT_TRUE(CheckIntegrity(rec.sent[0].data(), rec.sent[0].size(), "p1"));

    auto allocOk = Answer(MsgClass::Success);
    // Split answer: nothing is consumed until it is whole.
    std::vector<uint8_t> half(allocOk.begin(), allocOk.begin() + 10);
    // Nothing is consumed and no bind is sent until the whole answer is there.
    EXPECT_EQ(Feed(h, half), std::make_pair(int(kNeedMore), 0));
    EXPECT_EQ(rec.sent.size(), 1u);
    EXPECT_EQ(Feed(h, allocOk), std::make_pair(int(kOk), int(allocOk.size())));
    ASSERT_EQ(rec.sent.size(), 2u);
    Message bind;
    ASSERT_TRUE(Decode(rec.sent[1].data(), rec.sent[1].size(), bind));
    EXPECT_EQ(bind.method, kChannelBind);
    EXPECT_EQ(bind.GetXorAddress(kAttrXorPeerAddress), (Endpoint{0x7F000001, 18100}));

    // The bind answer and the first signalling bytes arrive in one read.
    auto bindOk = Answer(MsgClass::Success);
    std::vector<uint8_t> both = bindOk;
    std::vector<uint8_t> signalling = {1, 7, 0, 20, 9, 9, 9, 9};
    both.insert(both.end(), signalling.begin(), signalling.end());
    // The offset ends at the bind answer, so the 8 signalling bytes stay with the caller.
    EXPECT_EQ(Feed(h, both), std::make_pair(int(kOk), int(bindOk.size())));
    ASSERT_EQ(rec.events.size(), 1u);
    EXPECT_EQ(rec.events[0], std::make_pair(int32_t(kEventOpenResult), int32_t(0)));

    // Open: nothing more is taken from the stream, even bytes that look like relay framing.
    auto replay = allocOk;
    // Once open, the stream is passed through untouched, so replaying the Allocate answer gives
    // offset 0 and no new event.
    EXPECT_EQ(Feed(h, replay), std::make_pair(int(kOk), 0));
    EXPECT_EQ(rec.events.size(), 1u);
}

TEST_F(TurnClientTest, ErrorsAndForgeriesEndTheAttempt) {
    uint32_t h = 0;
    ASSERT_EQ(CreateChannel(h, kStreamChannel), kOk);
    ASSERT_EQ(OpenChannel(h, "127.0.0.1", 18100, creds), kOk);
    // An answer signed with another key is ignored.
    auto forged = Answer(MsgClass::Success, "other");
    // The forged answer fails the integrity check. Pending stays set, so the later signed answer
    // with the same txid is still accepted.
    Feed(h, forged);
    EXPECT_TRUE(rec.events.empty());
    EXPECT_EQ(rec.sent.size(), 1u);
    // An error answer reports its code.
    auto err = Answer(MsgClass::Error, "p1", 401);
    // A signed 401 ends the attempt. The Failed channel then refuses another OpenChannel.
    Feed(h, err);
    ASSERT_EQ(rec.events.size(), 1u);
    EXPECT_EQ(rec.events[0], std::make_pair(int32_t(kEventOpenResult), int32_t(401)));
    EXPECT_EQ(OpenChannel(h, "127.0.0.1", 18100, creds), kWrongState);
}

TEST_F(TurnClientTest, ArgumentAndHandleChecks) {
    uint32_t h = 0;
    Credentials none;
    // An empty user name is refused.
    EXPECT_EQ(GetOneTimeCredentials("127.0.0.1", 1, "", "p", none, 1), kBadArgument);
    EXPECT_EQ(CreateChannel(h, 7), kBadArgument);
    ASSERT_EQ(CreateChannel(h, kStreamChannel), kOk);
    // Port 0 is refused before any state change, so the channel stays Idle and the later close
    // succeeds.
    EXPECT_EQ(OpenChannel(h, "127.0.0.1", 0, creds), kBadArgument);
    EXPECT_EQ(OpenChannel(h + 1000, "127.0.0.1", 5, creds), kUnknownChannel);
    uint8_t b[4] = {};
    int off = 0;
    EXPECT_EQ(CheckTurnMessage(h + 1000, b, 4, off), kUnknownChannel);
    EXPECT_EQ(CloseChannel(h), kOk);
    EXPECT_EQ(CloseChannel(h), kWrongState);
    EXPECT_EQ(DestroyChannel(h), kOk);
    EXPECT_EQ(CloseChannel(h), kUnknownChannel);
    EXPECT_EQ(DestroyChannel(h), kUnknownChannel);
    // The library is initialised again so that TearDown's UnInitDLL runs on a live library.
    UnInitDLL();
    EXPECT_EQ(CreateChannel(h, kStreamChannel), kNotInitialised);
    InitDLL();
}

TEST_F(TurnClientTest, DatagramChannelWrapsAndUnwrapsMedia) {
    uint32_t h = 0;
    ASSERT_EQ(CreateChannel(h, kDatagramChannel), kOk);
    ASSERT_EQ(OpenChannel(h, "127.0.0.1", 40000, creds), kOk);
    uint8_t rtp[5] = {0x80, 1, 2, 3, 4};
    EXPECT_EQ(SendChannelData(h, rtp, 5), kWrongState);  // not open yet
    auto in = EncodeChannelData(0x4000, rtp, 5, false);
    // Relayed data before the channel is open is taken whole, as not media.
    EXPECT_EQ(Feed(h, in), std::make_pair(int(kOk), int(in.size())));
    auto a = Answer(MsgClass::Success);
    // The Allocate answer is consumed whole and queues the ChannelBind, which the next Answer
    // replies to.
    EXPECT_EQ(Feed(h, a), std::make_pair(int(kOk), int(a.size())));
    auto b = Answer(MsgClass::Success);
    Feed(h, b);
    // Media channels report on their own procedure, not the signalling link's.
    EXPECT_TRUE(rec.events.empty());
    ASSERT_EQ(rec.mediaEvents.size(), 1u);
    EXPECT_EQ(rec.mediaEvents[0], std::make_pair(int32_t(kEventOpenResult), int32_t(0)));

    size_t before = rec.sent.size();
    ASSERT_EQ(SendChannelData(h, rtp, 5), kOk);
    ASSERT_EQ(rec.sent.size(), before + 1);
    // Outgoing media is ChannelData with channel 0x4000 and no padding.
    EXPECT_EQ(rec.sent.back(), EncodeChannelData(0x4000, rtp, 5, false));

    // ChannelData: the payload follows the 4-byte header; plain RTP is not framing at all.
    EXPECT_EQ(Feed(h, in), std::make_pair(int(kOk), 4));
    std::vector<uint8_t> plain(rtp, rtp + 5);
    EXPECT_EQ(Feed(h, plain), std::make_pair(int(kOk), 0));
    int off = -1;
    // An empty datagram still succeeds and gives offset 0.
    EXPECT_EQ(CheckTurnMessage(h, rtp, 0, off), kOk);  // an empty datagram
    EXPECT_EQ(off, 0);

    // Closing gives the allocation back (Refresh, lifetime 0); data is refused from then on.
    before = rec.sent.size();
    ASSERT_EQ(CloseChannel(h), kOk);
    ASSERT_EQ(rec.sent.size(), before + 1);
    Message release;
    ASSERT_TRUE(Decode(rec.sent.back().data(), rec.sent.back().size(), release));
    EXPECT_EQ(release.method, kRefresh);
    EXPECT_EQ(release.GetU32(kAttrLifetime), 0u);
    EXPECT_TRUE(CheckIntegrity(rec.sent.back().data(), rec.sent.back().size(), "p1"));
    EXPECT_EQ(SendChannelData(h, rtp, 5), kWrongState);
    // After closing, relayed data is taken whole again, just as before the channel was open.
    EXPECT_EQ(Feed(h, in), std::make_pair(int(kOk), int(in.size())));
    EXPECT_EQ(DestroyChannel(h), kOk);
}

// An Idle channel has no allocation, so closing it sends no refresh.
TEST_F(TurnClientTest, ClosingAChannelThatNeverAllocatedSendsNothing) {
    uint32_t h = 0;
    ASSERT_EQ(CreateChannel(h, kDatagramChannel), kOk);
    ASSERT_EQ(CloseChannel(h), kOk);
    EXPECT_TRUE(rec.sent.empty());
    EXPECT_EQ(DestroyChannel(h), kOk);
}

}  // namespace
}  // namespace turn
