#include <opus/opus.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "codecs/CodecBase.h"
#include "codecs/Registrations.h"

namespace voiceengine {
namespace {

class OpusEnc : public BaseEncoder {
public:
    // `band`: the codec's nominal rate, which bounds the coded audio band.
    OpusEnc(int rate, int packet, int bitrate, int band) : BaseEncoder(rate, packet) {
        int err = 0;
        enc_ = opus_encoder_create(rate, 1, OPUS_APPLICATION_VOIP, &err);
        if (!enc_) throw std::runtime_error("opus encoder");
        opus_encoder_ctl(enc_, OPUS_SET_BITRATE(bitrate > 0 ? bitrate : 16000));
        opus_encoder_ctl(enc_, OPUS_SET_SIGNAL(OPUS_SIGNAL_VOICE));
        opus_encoder_ctl(enc_, OPUS_SET_COMPLEXITY(5));
        if (band <= 8000) opus_encoder_ctl(enc_, OPUS_SET_MAX_BANDWIDTH(OPUS_BANDWIDTH_NARROWBAND));
        rp_ = opus_repacketizer_create();
        // Packets of 10, 20, 40 or 60 ms are one Opus call; others are built from 10 ms frames.
        const int ms = packet * 1000 / rate;
        frame_ = (ms == 10 || ms == 20 || ms == 40 || ms == 60) ? packet : rate / 100;
    }
    ~OpusEnc() override {
        opus_repacketizer_destroy(rp_);
        opus_encoder_destroy(enc_);
    }
    int rtpClock() const override { return kOpusRtpClock; }

protected:
    bool encode(std::span<const int16_t> pcm, std::vector<uint8_t>& payload) override {
        const int frames = packet_ / frame_;
        // Every frame's bytes stay where they were encoded until the repacketizer has joined
        // them: one kept buffer, a frame's most at a time.
        frameBytes_.resize(size_t(frames) * kMaxFrameBytes);
        opus_repacketizer_init(rp_);
        for (int i = 0; i < frames; ++i) {
            uint8_t* b = frameBytes_.data() + size_t(i) * kMaxFrameBytes;
            const int n = opus_encode(enc_, pcm.data() + i * frame_, frame_, b, kMaxFrameBytes);
            if (n < 0) return false;
            if (frames == 1) {
                payload.assign(b, b + n);
                return true;
            }
            // A frame in another mode cannot join: the packet then carries the frames so far.
            if (opus_repacketizer_cat(rp_, b, n) != OPUS_OK) break;
        }
        out_.resize(kMaxFrameBytes * 2);
        const int n = opus_repacketizer_out(rp_, out_.data(), opus_int32(out_.size()));
        if (n <= 0) return false;
        payload.assign(out_.begin(), out_.begin() + n);
        return true;
    }

private:
    static constexpr int kMaxFrameBytes = 1500;
    OpusEncoder* enc_ = nullptr;
    OpusRepacketizer* rp_ = nullptr;
    int frame_;
    std::vector<uint8_t> frameBytes_, out_;
};

class OpusDec : public BaseDecoder {
public:
    explicit OpusDec(int rate) : BaseDecoder(rate) {
        int err = 0;
        dec_ = opus_decoder_create(rate, 1, &err);
        if (!dec_) throw std::runtime_error("opus decoder");
        pcm_.resize(size_t(rate) * 120 / 1000);
        held_.resize(size_t(opus_decoder_get_size(1)));
        fade_.resize(size_t(rate / kFadesPerSecond));
    }
    ~OpusDec() override { opus_decoder_destroy(dec_); }
    bool decode(std::span<const uint8_t> payload, std::vector<int16_t>& out) override {
        if (payload.empty()) return false;
        int faded = 0;
        if (concealing_) {
            // The concealment goes on a moment longer, to fade out over the audio that follows.
            faded = std::max(0, opus_decode(dec_, nullptr, 0, fade_.data(), int(fade_.size()), 0));
            // The packet is decoded from where the decoder was before the loss: decoded after
            // the concealment, its first tens of milliseconds come out far too loud and recover
            // only slowly (a held sound swells by two thirds and wavers for 150 ms).
            std::memcpy(static_cast<void*>(dec_), held_.data(), held_.size());
            concealing_ = false;
        }
        int n = opus_decode(dec_, payload.data(), opus_int32(payload.size()), pcm_.data(),
                            int(pcm_.size()), 0);
        if (n <= 0) return false;
        const int len = std::min(faded, n);
        for (int i = 0; i < len; ++i) {
            const double w = double(i + 1) / (len + 1);
            pcm_[size_t(i)] =
                int16_t(std::lround(fade_[size_t(i)] * (1 - w) + pcm_[size_t(i)] * w));
        }
        emit(std::span(pcm_).first(size_t(n)), out);
        return true;
    }
    void conceal(size_t samples, std::vector<int16_t>& out) override {
        const int tenMs = rate_ / 100;
        int want = int(codecSamples(samples)) / tenMs * tenMs;
        want = std::clamp(want, tenMs, int(pcm_.size()));
        if (!concealing_) {
            std::memcpy(held_.data(), static_cast<const void*>(dec_), held_.size());
            concealing_ = true;
        }
        int n = opus_decode(dec_, nullptr, 0, pcm_.data(), want, 0);
        if (n <= 0) {
            std::fill_n(pcm_.begin(), want, 0);
            n = want;
        }
        emit(std::span(pcm_).first(size_t(n)), out);
    }

private:
    static constexpr int kFadesPerSecond = 200;  // 5 ms
    OpusDecoder* dec_ = nullptr;
    std::vector<int16_t> pcm_;
    // The decoder as it was when the concealment began; restored in place, where it was made.
    std::vector<uint8_t> held_;
    std::vector<int16_t> fade_;
    bool concealing_ = false;
};

std::unique_ptr<Encoder> makeOpusEncoder(const CodecSpec& spec, const GS_CodecInst& i) {
    // Opus takes and gives the engine's rate whatever its band: narrowband Opus is
    // the same encoder held to 4 kHz, with neither resampler nor its delay.
    return std::make_unique<OpusEnc>(kEngineRate, i.pacsize * kEngineRate / spec.inst.plfreq,
                                     i.rate > 0 ? i.rate : spec.inst.rate, spec.inst.plfreq);
}

std::unique_ptr<Decoder> makeOpusDecoder(const CodecSpec&) {
    return std::make_unique<OpusDec>(kEngineRate);
}

size_t opusPayloadSamples(const CodecSpec& spec, std::span<const uint8_t> payload) {
    const int n =
        opus_packet_get_nb_samples(payload.data(), opus_int32(payload.size()), spec.inst.plfreq);
    return n > 0 ? size_t(n) : 0;
}

}  // namespace

CodecSpec opusCodec(int payloadType, const char* name, int rate, int packetSamples, int bitrate) {
    // 10 ms frames, packets of up to 120 ms.
    return {codecInst(payloadType, name, rate, packetSamples, bitrate),
            rate / 100,
            rate * 120 / 1000,
            kOpusRtpClock,
            makeOpusEncoder,
            makeOpusDecoder,
            opusPayloadSamples};
}

}  // namespace voiceengine
