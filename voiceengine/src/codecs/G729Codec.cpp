// The G.729 headers do not all declare C linkage themselves.
extern "C" {
#include <bcg729/decoder.h>
#include <bcg729/encoder.h>
}

#include <algorithm>
#include <stdexcept>

#include "codecs/CodecBase.h"
#include "codecs/Registrations.h"

namespace voiceengine {
namespace {

class G729Encoder : public BaseEncoder {
public:
    explicit G729Encoder(int packet)
        : BaseEncoder(8000, packet), ctx_(initBcg729EncoderChannel(0)) {
        if (!ctx_) throw std::runtime_error("G.729 encoder");
    }
    ~G729Encoder() override { closeBcg729EncoderChannel(ctx_); }

protected:
    // Only whole 80-sample frames (10 ms at 8000 Hz) are coded, and samples past the last full 80
    // are not passed to the encoder. Each frame appends the byte count the encoder reports, so a
    // 160-sample packet makes two calls and up to 20 bytes.
    bool encode(std::span<const int16_t> pcm, std::vector<uint8_t>& payload) override {
        for (size_t at = 0; at + 80 <= pcm.size(); at += 80) {
            uint8_t bits[10];
            uint8_t len = 0;
            bcg729Encoder(ctx_, pcm.data() + at, bits, &len);
            payload.insert(payload.end(), bits, bits + len);
        }
        return true;
    }

private:
    bcg729EncoderChannelContextStruct* ctx_;
};

class G729Decoder : public BaseDecoder {
public:
    G729Decoder() : BaseDecoder(8000), ctx_(initBcg729DecoderChannel()) {
        if (!ctx_) throw std::runtime_error("G.729 decoder");
    }
    ~G729Decoder() override { closeBcg729DecoderChannel(ctx_); }
    bool decode(std::span<const uint8_t> payload, std::vector<int16_t>& out) override {
        // Speech frames of 10 bytes, optionally ended by one 2-byte comfort-noise frame.
        const size_t speech = payload.size() / 10;
        const size_t rest = payload.size() % 10;
        // A remainder other than 0 or 2 bytes, or an empty payload, is rejected before decoding.
        // For example, 22 bytes give 2 speech frames plus one 2-byte frame, so 3 × 80 = 240
        // samples.
        if ((rest != 0 && rest != 2) || payload.empty()) return false;
        pcm_.resize((speech + (rest ? 1 : 0)) * 80);
        for (size_t i = 0; i < speech; ++i)
            bcg729Decoder(ctx_, payload.data() + 10 * i, 10, 0, 0, 0, pcm_.data() + 80 * i);
        if (rest)
            bcg729Decoder(ctx_, payload.data() + 10 * speech, 2, 0, 1, 0,
                          pcm_.data() + 80 * speech);
        emit(pcm_, out);
        return true;
    }
    void conceal(size_t samples, std::vector<int16_t>& out) override {
        // At least one frame is always made, so a request under 80 codec samples still yields 80;
        // 160 gives two frames. Each frame is decoded with no payload and the third flag set.
        const size_t frames = std::max<size_t>(1, codecSamples(samples) / 80);
        pcm_.resize(frames * 80);
        for (size_t i = 0; i < frames; ++i)
            bcg729Decoder(ctx_, nullptr, 0, 1, 0, 0, pcm_.data() + 80 * i);
        emit(pcm_, out);
    }

private:
    bcg729DecoderChannelContextStruct* ctx_;
    // Reused for every decode and conceal, resized each time to exactly the frames made.
    std::vector<int16_t> pcm_;
};

std::unique_ptr<Encoder> makeG729Encoder(const CodecSpec&, const GS_CodecInst& i) {
    return std::make_unique<G729Encoder>(i.pacsize);
}

std::unique_ptr<Decoder> makeG729Decoder(const CodecSpec&) {
    return std::make_unique<G729Decoder>();
}

// 10-byte speech frames of 80 samples; a 2-byte comfort-noise frame counts as one more.
size_t g729PayloadSamples(const CodecSpec&, std::span<const uint8_t> payload) {
    // Adding 8 rounds a trailing 2-byte frame up to a whole frame: 22 bytes give 240 samples, 20
    // give 160, and 2 give 80.
    return (payload.size() + 8) / 10 * 80;
}

}  // namespace

// Frames of 80 samples and packets of up to 960 samples are 10 ms and 120 ms at 8000 Hz.
CodecSpec g729Codec() {
    return {codecInst(18, "G729", 8000, 160, 8000),
            80,
            960,
            8000,
            makeG729Encoder,
            makeG729Decoder,
            g729PayloadSamples};
}

}  // namespace voiceengine
