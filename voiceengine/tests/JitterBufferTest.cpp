// The playout buffer against a simulated network: 20 ms packets, 10 ms pulls. Each packet
// "decodes" to its own number, concealment is -1 and silence 0, so the output shows which
// packet was heard when.
#include "JitterBuffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <vector>

namespace voiceengine {
namespace {

constexpr int kPull = 160;  // 10 ms
constexpr int kSpan = 320;  // 20 ms packets, sent every second pull

class NumberSource : public JitterBuffer::Source {
public:
    bool decode(int, std::span<const uint8_t> payload, std::vector<int16_t>& out) override {
        if (payload.size() != 3) return false;
        out.insert(out.end(), size_t(payload[2]) * kPull, int16_t(payload[0] | payload[1] << 8));
        return true;
    }
    void conceal(size_t samples, std::vector<int16_t>& out) override {
        out.insert(out.end(), samples, -1);
    }
};

struct Arrival {
    int tick;
    int number;
    int64_t timestamp;
    bool malformed = false;
};

class Playout {
public:
    // Packet n is sent at tick 2n with timestamp n * kSpan; `late` ticks added to its arrival.
    static Arrival sent(int n, int late = 0) { return {2 * n + late, n, int64_t(n) * kSpan}; }

    void deliver(const Arrival& a) { arrivals_.emplace(a.tick, a); }

    // Runs the ticks up to `end`; at each, the arrivals first, then one pull (none while
    // `stalled` says so, and all the missed ones at once after).
    void runUntil(int end, int stallFrom = -1, int stallTo = -1) {
        for (; tick_ < end; ++tick_) {
            auto [from, to] = arrivals_.equal_range(tick_);
            for (auto it = from; it != to; ++it) put(it->second);
            if (tick_ >= stallFrom && tick_ < stallTo) continue;
            const int pulls = tick_ == stallTo ? stallTo - stallFrom + 1 : 1;
            for (int i = 0; i < pulls; ++i) {
                std::vector<int16_t> out(kPull);
                jb_.pull(out, source_);
                heard_.insert(heard_.end(), out.begin(), out.end());
            }
        }
    }

    // Runs to `end` with the stream's first pull at `firstPull` (until then the playouts came
    // just before the packets), telling the buffer how long its first packet waited.
    void runWithFirstPullAt(int end, int firstPull) {
        int firstArrival = -1;
        for (; tick_ < end; ++tick_) {
            auto [from, to] = arrivals_.equal_range(tick_);
            for (auto it = from; it != to; ++it) {
                if (firstArrival < 0) firstArrival = tick_;
                put(it->second);
            }
            std::vector<int16_t> out(kPull, 0);
            if (tick_ >= firstPull) {
                if (tick_ == firstPull) jb_.firstPullAfter(int64_t(tick_ - firstArrival) * kPull);
                jb_.pull(out, source_);
            }
            heard_.insert(heard_.end(), out.begin(), out.end());
        }
    }

    // Runs to `end`, the device stalling from `stallFrom` to `stallTo`: it plays silence
    // meanwhile, and the packets that came in the stall are taken only after it, when the
    // audio of the stall has been dropped.
    void runWithDeviceStall(int end, int stallFrom, int stallTo) {
        std::vector<Arrival> held;
        for (; tick_ < end; ++tick_) {
            auto [from, to] = arrivals_.equal_range(tick_);
            for (auto it = from; it != to; ++it) held.push_back(it->second);
            if (tick_ >= stallFrom && tick_ < stallTo) {
                heard_.insert(heard_.end(), kPull, 0);
                continue;
            }
            if (tick_ == stallTo) jb_.skip(size_t(stallTo - stallFrom) * kPull, source_);
            for (const Arrival& a : held) put(a);
            held.clear();
            std::vector<int16_t> out(kPull);
            jb_.pull(out, source_);
            heard_.insert(heard_.end(), out.begin(), out.end());
        }
    }

    // The tick (of the output) at which packet n was first heard, or -1.
    int heardAt(int n) const {
        auto it = std::find(heard_.begin(), heard_.end(), int16_t(n));
        return it == heard_.end() ? -1 : int((it - heard_.begin()) / kPull);
    }
    // Ticks packet n waited between being sent and being heard.
    int delay(int n) const { return heardAt(n) < 0 ? -1 : heardAt(n) - 2 * n; }
    size_t samplesOf(int n) const { return size_t(std::count(heard_.begin(), heard_.end(), n)); }
    size_t concealedBetween(int fromTick, int toTick) const {
        return size_t(std::count(heard_.begin() + fromTick * kPull, heard_.begin() + toTick * kPull,
                                 int16_t(-1)));
    }
    // Packet numbers in the order heard, each once.
    std::vector<int> order() const {
        std::vector<int> list;
        for (int16_t v : heard_)
            if (v > 0 && (list.empty() || list.back() != v)) list.push_back(v);
        return list;
    }
    const std::vector<int16_t>& heard() const { return heard_; }

private:
    void put(const Arrival& a) {
        std::vector<uint8_t> payload = {uint8_t(a.number), uint8_t(a.number >> 8),
                                        uint8_t(kSpan / kPull)};
        if (a.malformed) payload.pop_back();
        jb_.put(a.timestamp, kSpan, 0, payload);
    }

    JitterBuffer jb_{0};
    NumberSource source_;
    std::multimap<int, Arrival> arrivals_;
    std::vector<int16_t> heard_;
    int tick_ = 0;
};

TEST(JitterBuffer, SteadyStreamIsHeardInOrderTheTickItArrives) {
    Playout p;
    for (int n = 1; n <= 100; ++n) p.deliver(Playout::sent(n));
    p.runUntil(204);
    for (int n = 1; n <= 100; ++n) {
        EXPECT_EQ(p.delay(n), 0) << n;
        EXPECT_EQ(p.samplesOf(n), size_t(kSpan)) << n;
    }
    EXPECT_EQ(p.concealedBetween(2, 202), 0u);
}

TEST(JitterBuffer, LatePacketIsConcealedThenTheDelayGrowsAndLaterShrinksBack) {
    Playout p;
    for (int n = 1; n <= 400; ++n) {
        // Two packets 30 ms late, well apart: the first costs its audio, the second nothing.
        const bool late = n == 10 || n == 60;
        p.deliver(Playout::sent(n, late ? 3 : 0));
    }
    p.runUntil(804);
    EXPECT_EQ(p.samplesOf(10), 0u) << "too late to be heard";
    EXPECT_EQ(p.concealedBetween(20, 22), size_t(kSpan));
    EXPECT_EQ(p.delay(11), 0) << "sent before the late one arrived";
    EXPECT_EQ(p.delay(12), 3);
    EXPECT_EQ(p.samplesOf(60), size_t(kSpan));
    EXPECT_EQ(p.concealedBetween(30, 300), 0u);
    // Once the late arrivals have left the window, the delay is back to none.
    EXPECT_EQ(p.delay(350), 0);
    EXPECT_EQ(p.concealedBetween(300, 800), 0u);
    const std::vector<int> order = p.order();
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
}

TEST(JitterBuffer, APacketLateWhileItsTimeIsConcealedIsHeardAfterTheConcealment) {
    // The sender stalls: packet 50 comes 30 ms late, 51 with it. The concealment already
    // played stands for the delay the stream needs from now on: 50 follows it, and nothing
    // more is made up.
    Playout p;
    for (int n = 1; n <= 100; ++n) {
        if (n == 50 || n == 51) {
            p.deliver({2 * 51 + 1, n, int64_t(n) * kSpan});
            continue;
        }
        p.deliver(Playout::sent(n));
    }
    p.runUntil(204);
    EXPECT_EQ(p.samplesOf(50), size_t(kSpan));
    EXPECT_EQ(p.samplesOf(51), size_t(kSpan));
    EXPECT_EQ(p.concealedBetween(2, 204), size_t(3 * kPull));
    EXPECT_EQ(p.delay(50), 3);
    EXPECT_EQ(p.delay(90), 3);
    const std::vector<int> order = p.order();
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
}

TEST(JitterBuffer, TheDelayShrinksOnlyWhereTheCutIsQuiet) {
    // Packets from 330 on decode loud (their number is their level, above -40 dBFS): after a
    // late one the delay stays up through them rather than cutting 10 ms out of the sound.
    Playout p;
    for (int n = 330; n <= 700; ++n) p.deliver(Playout::sent(n, n == 340 ? 3 : 0));
    p.runUntil(2 * 700 + 8);
    for (int n = 341; n <= 700; ++n) EXPECT_EQ(p.samplesOf(n), size_t(kSpan)) << n;
    EXPECT_EQ(p.delay(700), p.delay(342));
    EXPECT_GT(p.delay(342), 0);
}

TEST(JitterBuffer, ReorderedPacketsAreHeardInOrderOnceTheDelayCoversThem) {
    Playout p;
    // Every third packet comes after the one behind it.
    for (int n = 1; n <= 200; ++n) p.deliver(Playout::sent(n, n % 3 == 0 ? 3 : 0));
    p.runUntil(410);
    EXPECT_EQ(p.concealedBetween(20, 400), 0u);
    std::vector<int> order = p.order();
    order.erase(order.begin(), std::find(order.begin(), order.end(), 8));
    std::vector<int> expected;
    for (int n = 8; n <= 200; ++n) expected.push_back(n);
    EXPECT_EQ(order, expected);
}

TEST(JitterBuffer, LossIsConcealedForAWhileThenSilentAndTheStreamResumesOnTime) {
    Playout p;
    for (int n = 1; n <= 100; ++n) {
        if (n == 5 || (n >= 20 && n < 40)) continue;  // one packet lost, then 400 ms
        p.deliver(Playout::sent(n));
    }
    p.runUntil(204);
    EXPECT_EQ(p.concealedBetween(10, 12), size_t(kSpan));
    EXPECT_EQ(p.samplesOf(4), size_t(kSpan));
    EXPECT_EQ(p.samplesOf(6), size_t(kSpan));
    // 100 ms of concealment, then silence rather than made-up sound.
    EXPECT_EQ(p.concealedBetween(40, 80), size_t(JitterBuffer::kMaxConceal));
    EXPECT_EQ(std::count(p.heard().begin() + 50 * kPull, p.heard().begin() + 80 * kPull, 0),
              30 * kPull);
    EXPECT_EQ(p.delay(40), 0);
}

TEST(JitterBuffer, SenderRestartsAreFollowedAtOnce) {
    struct Case {
        const char* what;
        int64_t shift;  // timestamp jump at the restart
    };
    for (const Case& c : {Case{"forward a second less the pause", 16000 - 30 * kPull},
                          Case{"far forward", 100000}, Case{"far back", -100000}}) {
        SCOPED_TRACE(c.what);
        Playout p;
        for (int n = 1; n <= 50; ++n) p.deliver(Playout::sent(n));
        // 300 ms of pause, then the sender goes on with its clock moved.
        for (int n = 51; n <= 100; ++n) {
            Arrival a = Playout::sent(n, 30);
            a.timestamp += c.shift - 30 * kPull;
            p.deliver(a);
        }
        p.runUntil(240);
        EXPECT_EQ(p.delay(51), 30);
        EXPECT_EQ(p.samplesOf(99), size_t(kSpan));
    }
}

TEST(JitterBuffer, StreamWhoseFirstTwoPacketsCameSwappedStartsWithTheFirst) {
    Playout p;
    Arrival second = Playout::sent(2, -2);  // before the first one, at the same tick
    p.deliver(second);
    for (int n = 1; n <= 20; ++n)
        if (n != 2) p.deliver(Playout::sent(n));
    p.runUntil(44);
    const std::vector<int> order = p.order();
    std::vector<int> expected;
    for (int n = 1; n <= 20; ++n) expected.push_back(n);
    EXPECT_EQ(order, expected);
    EXPECT_EQ(p.concealedBetween(2, 42), 0u);
}

TEST(JitterBuffer, FirstPacketThatWaitedLongIsNoReasonToKeepTheDelay) {
    // The first packet came 20 ms after its time (it just missed a pull); the ones after it
    // come on time. Once the buffer has a second of arrivals it goes back to no delay.
    Playout p;
    p.deliver(Playout::sent(1, 2));
    for (int n = 2; n <= 150; ++n) p.deliver(Playout::sent(n));
    p.runUntil(304);
    EXPECT_EQ(p.delay(1), 2);
    EXPECT_EQ(p.delay(2), 2);
    EXPECT_EQ(p.delay(100), 0);
    EXPECT_EQ(p.delay(150), 0);
    EXPECT_EQ(p.concealedBetween(4, 300), 0u);
}

TEST(JitterBuffer, FirstPacketThatWaitedForALaterPlayoutGivesUpTheWaitBeforeItIsHeard) {
    // The first packet came just after a playout and waited for the next; the second came
    // right before that one, on time, as all after it. Heard from the first: the whole call a
    // packet late until the delay is cut back a second later, into the talk. So the stream
    // starts with the second. A burst that came all at once before the first pull waited for
    // nothing: all of it is heard.
    for (const int wait : {2, 1, 0}) {
        Playout p;
        for (int n = 1; n <= 150; ++n) p.deliver(Playout::sent(n));
        p.runWithFirstPullAt(304, 2 + wait);
        const int firstHeard = wait == 2 ? 2 : 1;
        EXPECT_EQ(p.samplesOf(1), wait == 2 ? 0u : size_t(kSpan)) << wait;
        EXPECT_EQ(p.order().front(), firstHeard) << wait;
        // After a wait of half a packet the second one is not there yet at the first pull:
        // nothing shows the wait was not needed, and it goes later, a step at a time.
        for (int n = firstHeard; n <= 150; n += 37) EXPECT_LE(p.delay(n), wait) << wait << " " << n;
        EXPECT_EQ(p.delay(150), 0) << wait;
        EXPECT_EQ(p.concealedBetween(2 + wait, 300), 0u) << wait;
    }
}

TEST(JitterBuffer, DuplicatesAreHeardOnceAndMalformedPayloadsConcealed) {
    Playout p;
    for (int n = 1; n <= 10; ++n) {
        Arrival a = Playout::sent(n);
        a.malformed = n == 6;
        p.deliver(a);
        if (n == 3) p.deliver(a);
    }
    p.runUntil(24);
    EXPECT_EQ(p.samplesOf(3), size_t(kSpan));
    EXPECT_EQ(p.samplesOf(6), 0u);
    EXPECT_EQ(p.concealedBetween(12, 14), size_t(kSpan));
    EXPECT_EQ(p.samplesOf(7), size_t(kSpan));
}

TEST(JitterBuffer, BurstBeyondWhatItHoldsKeepsTheNewestPackets) {
    // 300 packets at once: it holds 256, the oldest go. What stays is heard in order.
    Playout p;
    for (int n = 1; n <= 300; ++n) p.deliver({2, n, int64_t(n) * kSpan});
    p.runUntil(900);
    std::vector<int> expected;
    for (int n = 45; n <= 300; ++n) expected.push_back(n);
    EXPECT_EQ(p.order(), expected);
    for (int n : {45, 200, 300}) EXPECT_EQ(p.samplesOf(n), size_t(kSpan)) << n;
}

TEST(JitterBuffer, ACopyOfAQueuedPacketTakesNoPlaceInAFullBuffer) {
    // 256 packets at once fill it; a copy of one of them must not push the oldest out.
    Playout p;
    for (int n = 1; n <= 256; ++n) p.deliver({2, n, int64_t(n) * kSpan});
    p.deliver({2, 100, int64_t(100) * kSpan});
    p.runUntil(800);
    std::vector<int> expected;
    for (int n = 1; n <= 256; ++n) expected.push_back(n);
    EXPECT_EQ(p.order(), expected);
    EXPECT_EQ(p.samplesOf(100), size_t(kSpan));
}

TEST(JitterBuffer, LongCallThroughReusedSlotsStaysInOrder) {
    // Ten minutes of 20 ms packets, every fifth one swapped with the next and every
    // seventh sent twice: each heard once, in order, on time once the delay covers the swaps.
    Playout p;
    constexpr int kPackets = 30000;
    for (int n = 1; n <= kPackets; ++n) {
        const bool swapped = n % 5 == 0 && n < kPackets;
        const bool followsSwap = n % 5 == 1 && n > 1;
        Arrival a = Playout::sent(n, swapped ? 2 : followsSwap ? -2 : 0);
        p.deliver(a);
        if (n % 7 == 0) p.deliver(a);
    }
    p.runUntil(2 * kPackets + 20);
    // The first swapped packet comes too late (the delay grows for it): every other is heard.
    std::vector<int> expected;
    for (int n = 1; n <= kPackets; ++n)
        if (n != 5) expected.push_back(n);
    EXPECT_EQ(p.order(), expected);
    EXPECT_EQ(p.samplesOf(20000), size_t(kSpan));
    EXPECT_EQ(p.concealedBetween(1000, 2 * kPackets), 0u);
}

TEST(JitterBuffer, BacklogAfterAPlayoutStallIsPlayedNotDropped) {
    Playout p;
    for (int n = 1; n <= 100; ++n) p.deliver(Playout::sent(n));
    p.runUntil(204, 50, 70);
    const std::vector<int> order = p.order();
    std::vector<int> expected;
    for (int n = 1; n <= 100; ++n) expected.push_back(n);
    EXPECT_EQ(order, expected);
    EXPECT_EQ(p.concealedBetween(2, 202), 0u);
}

TEST(JitterBuffer, DeviceStallDropsItsAudioButKeepsTheDelay) {
    Playout p;
    for (int n = 1; n <= 100; ++n) p.deliver(Playout::sent(n));
    p.runWithDeviceStall(204, 50, 56);
    // Packets 25 to 27 were due while the device stalled: dropped, not played late.
    EXPECT_EQ(p.samplesOf(26), 0u);
    EXPECT_EQ(p.delay(24), 0);
    EXPECT_EQ(p.delay(29), 0);
    EXPECT_EQ(p.delay(90), 0) << "the stall did not count as network lateness";
    EXPECT_EQ(p.concealedBetween(60, 200), 0u);
}

}  // namespace
}  // namespace voiceengine
