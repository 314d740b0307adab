/*
 * Provides G.711 μ-law and A-law for the engine. The encoder turns each 8000 Hz sample into one
 * byte, and the decoder turns each byte back and resamples up through BaseDecoder. The two
 * CodecSpec entries tie these to RTP payload types 0 (PCMU) and 8 (PCMA). The template factories
 * pick the law at compile time and take the packet size in samples from the codec instance.
 */
#include "G711.h"
#include "codecs/CodecBase.h"
#include "codecs/Registrations.h"

namespace voiceengine {
namespace {

class G711Encoder : public BaseEncoder {
public:
    G711Encoder(bool ulaw, int packet) : BaseEncoder(8000, packet), ulaw_(ulaw) {}

protected:
    bool encode(std::span<const int16_t> pcm, std::vector<uint8_t>& payload) override {
        // There is one output byte per input sample, so the payload is exactly the packet's sample
        // count long.
        payload.reserve(pcm.size());
        if (ulaw_) {
            for (int16_t s : pcm) payload.push_back(g711::linearToUlaw(s));
        } else {
            for (int16_t s : pcm) payload.push_back(g711::linearToAlaw(s));
        }
        return true;
    }

private:
    bool ulaw_;
};

class G711Decoder : public BaseDecoder {
public:
    explicit G711Decoder(bool ulaw) : BaseDecoder(8000), ulaw_(ulaw) {}
    bool decode(std::span<const uint8_t> payload, std::vector<int16_t>& out) override {
        // An empty payload yields no samples and reports failure.
        if (payload.empty()) return false;
        pcm_.resize(payload.size());
        for (size_t i = 0; i < payload.size(); ++i)
            pcm_[i] = ulaw_ ? g711::ulawToLinear(payload[i]) : g711::alawToLinear(payload[i]);
        emit(pcm_, out);
        return true;
    }
    void conceal(size_t samples, std::vector<int16_t>& out) override {
        // Concealment is silence: the engine-rate count is scaled to 8000 Hz, zeroed and resampled
        // back up.
        pcm_.assign(codecSamples(samples), 0);
        emit(pcm_, out);
    }

private:
    bool ulaw_;
    // Kept across calls so that decoding reuses one buffer.
    std::vector<int16_t> pcm_;
};

template <bool Ulaw>
std::unique_ptr<Encoder> makeG711Encoder(const CodecSpec&, const GS_CodecInst& i) {
    return std::make_unique<G711Encoder>(Ulaw, i.pacsize);
}

template <bool Ulaw>
std::unique_ptr<Decoder> makeG711Decoder(const CodecSpec&) {
    return std::make_unique<G711Decoder>(Ulaw);
}

// A byte a sample.
size_t g711PayloadSamples(const CodecSpec&, std::span<const uint8_t> payload) {
    return payload.size();
}

}  // namespace

CodecSpec pcmuCodec() {
    // 160 samples is 20 ms at 8000 Hz, and 64000 bit/s is 8 bits for each of those 8000 samples a
    // second.
    return {codecInst(0, "PCMU", 8000, 160, 64000),
            80,
            960,
            8000,
            makeG711Encoder<true>,
            makeG711Decoder<true>,
            g711PayloadSamples};
}

CodecSpec pcmaCodec() {
    return {codecInst(8, "PCMA", 8000, 160, 64000),
            80,
            960,
            8000,
            makeG711Encoder<false>,
            makeG711Decoder<false>,
            g711PayloadSamples};
}

}  // namespace voiceengine
