#include "Codecs.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <utility>

#include "AudioCheck.h"
#include "Resampler.h"

using namespace voiceengine;

namespace {

// Encodes `signal` (engine rate) with the codec's default packet size and decodes it again.
std::vector<int16_t> throughCodec(const CodecSpec& spec, const std::vector<int16_t>& signal,
                                  size_t* packets) {
    auto enc = makeEncoder(spec, spec.inst);
    auto dec = makeDecoder(spec);
    EXPECT_EQ(enc->rtpClock(), rtpClockOf(spec)) << spec.inst.plname;
    std::vector<int16_t> out;
    std::vector<uint8_t> payload;
    *packets = 0;
    for (size_t at = 0; at + kEngineFrame <= signal.size(); at += kEngineFrame) {
        enc->push(std::span(signal).subspan(at, kEngineFrame));
        while (enc->pop(payload)) {
            ++*packets;
            // What the receive side reads off a payload is what the encoder put in.
            EXPECT_EQ(spec.payloadSamples(spec, payload), size_t(spec.inst.pacsize))
                << spec.inst.plname;
            EXPECT_TRUE(dec->decode(payload, out));
        }
    }
    return out;
}

}  // namespace

TEST(Codecs, TableHasTheDocumentedSlots) {
    const std::vector<std::pair<int, std::string>> want = {
        {0, "PCMU"}, {8, "PCMA"}, {18, "G729"}, {102, "OPUS-NB"}, {103, "OPUS-WB"}};
    auto table = codecTable();
    ASSERT_EQ(table.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(table[i].inst.pltype, want[i].first);
        EXPECT_EQ(std::string(table[i].inst.plname), want[i].second);
    }
    EXPECT_EQ(findCodec(102)->inst.pacsize, 240);  // 30 ms
    EXPECT_EQ(findCodec(103)->inst.plfreq, 16000);
}

TEST(Codecs, EveryCodecCarriesAToneAtItsPacketSize) {
    const auto tone = voicetest::toneSignal(kEngineRate, 1.2, 700, 0.1, 1.0);
    for (const auto& spec : codecTable()) {
        size_t packets = 0;
        auto out = throughCodec(spec, tone, &packets);
        const double packetSeconds = double(spec.inst.pacsize) / spec.inst.plfreq;
        EXPECT_NEAR(double(packets), 1.2 / packetSeconds, 1.5) << spec.inst.plname;
        EXPECT_NEAR(double(out.size()) / kEngineRate, 1.2, 0.1) << spec.inst.plname;
        EXPECT_NEAR(voicetest::toneSeconds(out, kEngineRate, 700), 1.0, 0.12) << spec.inst.plname;
        EXPECT_EQ(voicetest::toneSeconds(out, kEngineRate, 1500), 0.0) << spec.inst.plname;
    }
}

TEST(Codecs, SendCodecPacketSizesAreChecked) {
    auto rec = [](int pt, int pac) {
        GS_CodecInst c = findCodec(pt) ? findCodec(pt)->inst : GS_CodecInst{};
        c.pltype = pt;
        c.pacsize = pac;
        return c;
    };
    struct Case {
        GS_CodecInst inst;
        bool ok;
    };
    const Case cases[] = {
        {rec(0, 160), true},   {rec(0, 80), true},    {rec(0, 960), true},    {rec(0, 0), false},
        {rec(0, 100), false},  {rec(0, 1040), false}, {rec(18, 400), true},   {rec(18, 401), false},
        {rec(102, 240), true}, {rec(103, 480), true}, {rec(103, 240), false}, {rec(99, 160), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(validSendCodec(c.inst, nullptr), c.ok) << c.inst.pltype << "/" << c.inst.pacsize;
    auto wrongRate = rec(0, 160);
    wrongRate.plfreq = 16000;
    EXPECT_FALSE(validSendCodec(wrongRate, nullptr));
}

TEST(Codecs, DecodersRefuseMalformedPayloads) {
    std::vector<int16_t> out;
    EXPECT_FALSE(makeDecoder(*findCodec(18))->decode(std::vector<uint8_t>(7, 1), out));
    EXPECT_FALSE(makeDecoder(*findCodec(0))->decode({}, out));
    auto opus = makeDecoder(*findCodec(103));
    EXPECT_FALSE(opus->decode({}, out));
    // A TOC byte announcing code-3 framing with no frame count.
    EXPECT_FALSE(opus->decode(std::vector<uint8_t>{0x03}, out));
    EXPECT_TRUE(out.empty());
    // Loss concealment gives the asked length.
    for (int pt : {0, 18, 102, 103}) {
        out.clear();
        makeDecoder(*findCodec(pt))->conceal(kEngineFrame, out);
        EXPECT_NEAR(double(out.size()), kEngineFrame, 32) << pt;
    }
}

TEST(Codecs, ResamplerOutputIsTheSameInOnePieceOrInMany) {
    // Long blocks go through the resampler in parts: the stream must not notice.
    std::vector<int16_t> in(8000);
    for (size_t i = 0; i < in.size(); ++i) in[i] = int16_t(8000 * std::sin(0.05 * double(i)));
    for (const auto& [from, to] : {std::pair{8000, 16000}, std::pair{16000, 8000}}) {
        Resampler whole(from, to), pieces(from, to);
        std::vector<int16_t> a{7}, b{7};  // appended after what is there
        whole.process(in, a);
        for (size_t at = 0; at < in.size(); at += 300)
            pieces.process(std::span(in).subspan(at, std::min<size_t>(300, in.size() - at)), b);
        EXPECT_EQ(a, b) << from << " to " << to;
        EXPECT_NEAR(double(a.size() - 1), double(in.size()) * to / from, 16);
    }
}

TEST(Codecs, AHeldToneComesBackAtItsLevelAfterAConcealment) {
    // A 1 kHz tone at half of full scale through each Opus slot; one packet's time is
    // concealed, then the stream goes on with the packet that was late (it follows the
    // concealment) or with the one after it (the packet was lost). From 5 ms after the packets
    // come back, the tone is at its level at once: no swell above the source (a coder's peaks
    // pass it by a little, after a lost packet by a little more), no dip below.
    constexpr int kLevel = 16384;
    const auto tone = voicetest::toneSignal(kEngineRate, 2.0, 1000, 0, 2.0, kLevel);
    for (const int pt : {102, 103}) {
        const CodecSpec& spec = *findCodec(pt);
        auto enc = makeEncoder(spec, spec.inst);
        std::vector<std::vector<uint8_t>> packets;
        std::vector<uint8_t> payload;
        for (size_t at = 0; at + kEngineFrame <= tone.size(); at += kEngineFrame) {
            enc->push(std::span(tone).subspan(at, kEngineFrame));
            while (enc->pop(payload)) packets.push_back(payload);
        }
        const size_t span = size_t(spec.inst.pacsize) * kEngineRate / size_t(spec.inst.plfreq);
        for (const bool late : {true, false}) {
            SCOPED_TRACE(std::string(spec.inst.plname) + (late ? " late" : " lost"));
            auto dec = makeDecoder(spec);
            std::vector<int16_t> out;
            for (size_t n = 0; n < 40; ++n) ASSERT_TRUE(dec->decode(packets[n], out));
            dec->conceal(span, out);
            const size_t back = out.size();
            for (size_t n = late ? 40 : 41; n < 60; ++n) ASSERT_TRUE(dec->decode(packets[n], out));
            for (size_t at = back + 80; at + 80 <= back + 8 * span; at += 80) {
                const int16_t p = voicetest::peak(std::span(out).subspan(at, 80));
                EXPECT_LE(p, kLevel * (late ? 1.03 : 1.08)) << (at - back) / 16 << " ms after";
                EXPECT_GE(p, kLevel * 0.85) << (at - back) / 16 << " ms after";
            }
        }
    }
}

TEST(Codecs, TheTableOutlivesAnExitDuringACall) {
    // A library may end the process with exit() while a call's media thread
    // still looks codecs up: exit's destructors must not take the table away.
    // In a fresh process (the "threadsafe" style) a handler registered before the
    // table exists runs after the destructors of everything made later, as late
    // as such a thread could look.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::atexit([] {
                const CodecSpec* pcmu = findCodec(0);
                std::_Exit(pcmu != nullptr && pcmu->inst.plfreq == 8000 ? 0 : 2);
            });
            EXPECT_NE(findCodec(0), nullptr);
            std::exit(1);
        },
        ::testing::ExitedWithCode(0), "");
}
