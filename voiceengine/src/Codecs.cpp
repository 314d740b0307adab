#include "Codecs.h"

// The G.729 headers do not all declare C linkage themselves.
extern "C" {
#include <bcg729/decoder.h>
#include <bcg729/encoder.h>
}
#include <opus/opus.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "G711.h"
#include "Resampler.h"

namespace voiceengine {
namespace {

GS_CodecInst inst(int pt, const char* name, int freq, int pac, int rate) {
    GS_CodecInst c{};
    c.pltype = pt;
    std::strncpy(c.plname, name, sizeof(c.plname) - 1);
    c.plfreq = freq;
    c.pacsize = pac;
    c.channels = 1;
    c.rate = rate;
    return c;
}

const std::vector<CodecSpec>& table() {
    // 10 ms frames; packets of up to 120 ms.
    static const std::vector<CodecSpec> t = {
        {CodecKind::Pcmu, inst(0, "PCMU", 8000, 160, 64000), 80, 960},
        {CodecKind::Pcma, inst(8, "PCMA", 8000, 160, 64000), 80, 960},
        {CodecKind::G729, inst(18, "G729", 8000, 160, 8000), 80, 960},
        {CodecKind::Opus, inst(102, "OPUS-NB", 8000, 240, 12000), 80, 960},
        {CodecKind::Opus, inst(103, "OPUS-WB", 16000, 480, 24000), 160, 1920},
    };
    return t;
}

// Samples at the codec's rate waiting to fill a packet: one buffer, kept, that the resampler
// appends to and packets are taken from the front of.
class Fifo {
public:
    std::vector<int16_t>& tail() {
        // What was taken goes before more is added: the buffer stays a packet or two long.
        if (head_ > 0) {
            q_.erase(q_.begin(), q_.begin() + std::ptrdiff_t(head_));
            head_ = 0;
        }
        return q_;
    }
    size_t size() const { return q_.size() - head_; }
    std::span<const int16_t> front(size_t n) const { return std::span(q_).subspan(head_, n); }
    void drop(size_t n) {
        head_ += n;
        if (head_ == q_.size()) {
            q_.clear();
            head_ = 0;
        }
    }

private:
    std::vector<int16_t> q_;
    size_t head_ = 0;
};

class BaseEncoder : public Encoder {
public:
    BaseEncoder(int rate, int packetSamples)
        : rate_(rate), packet_(packetSamples), down_(kEngineRate, rate) {}
    void push(std::span<const int16_t> frame) override { down_.process(frame, fifo_.tail()); }
    bool pop(std::vector<uint8_t>& payload) override {
        if (fifo_.size() < size_t(packet_)) return false;
        payload.clear();
        const bool ok = encode(fifo_.front(size_t(packet_)), payload);
        fifo_.drop(size_t(packet_));
        return ok;
    }
    int clockRate() const override { return rate_; }
    int packetSamples() const override { return packet_; }
    size_t pending() const override { return fifo_.size(); }

protected:
    virtual bool encode(std::span<const int16_t> pcm, std::vector<uint8_t>& payload) = 0;
    int rate_;
    int packet_;

private:
    Resampler down_;
    Fifo fifo_;
};

class G711Encoder : public BaseEncoder {
public:
    G711Encoder(bool ulaw, int packet) : BaseEncoder(8000, packet), ulaw_(ulaw) {}

protected:
    bool encode(std::span<const int16_t> pcm, std::vector<uint8_t>& payload) override {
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

class G729Encoder : public BaseEncoder {
public:
    explicit G729Encoder(int packet)
        : BaseEncoder(8000, packet), ctx_(initBcg729EncoderChannel(0)) {
        if (!ctx_) throw std::runtime_error("G.729 encoder");
    }
    ~G729Encoder() override { closeBcg729EncoderChannel(ctx_); }

protected:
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
    bool opus() const override { return true; }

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

class BaseDecoder : public Decoder {
public:
    explicit BaseDecoder(int rate) : rate_(rate), up_(rate, kEngineRate) {}
    int clockRate() const override { return rate_; }

protected:
    void emit(std::span<const int16_t> pcm, std::vector<int16_t>& out) { up_.process(pcm, out); }
    size_t codecSamples(size_t engineSamples) const {
        return engineSamples * size_t(rate_) / kEngineRate;
    }
    int rate_;

private:
    Resampler up_;
};

class G711Decoder : public BaseDecoder {
public:
    explicit G711Decoder(bool ulaw) : BaseDecoder(8000), ulaw_(ulaw) {}
    bool decode(std::span<const uint8_t> payload, std::vector<int16_t>& out) override {
        if (payload.empty()) return false;
        pcm_.resize(payload.size());
        for (size_t i = 0; i < payload.size(); ++i)
            pcm_[i] = ulaw_ ? g711::ulawToLinear(payload[i]) : g711::alawToLinear(payload[i]);
        emit(pcm_, out);
        return true;
    }
    void conceal(size_t samples, std::vector<int16_t>& out) override {
        pcm_.assign(codecSamples(samples), 0);
        emit(pcm_, out);
    }

private:
    bool ulaw_;
    std::vector<int16_t> pcm_;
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
        const size_t frames = std::max<size_t>(1, codecSamples(samples) / 80);
        pcm_.resize(frames * 80);
        for (size_t i = 0; i < frames; ++i)
            bcg729Decoder(ctx_, nullptr, 0, 1, 0, 0, pcm_.data() + 80 * i);
        emit(pcm_, out);
    }

private:
    bcg729DecoderChannelContextStruct* ctx_;
    std::vector<int16_t> pcm_;
};

class OpusDec : public BaseDecoder {
public:
    explicit OpusDec(int rate) : BaseDecoder(rate) {
        int err = 0;
        dec_ = opus_decoder_create(rate, 1, &err);
        if (!dec_) throw std::runtime_error("opus decoder");
        pcm_.resize(size_t(rate) * 120 / 1000);
    }
    ~OpusDec() override { opus_decoder_destroy(dec_); }
    bool decode(std::span<const uint8_t> payload, std::vector<int16_t>& out) override {
        if (payload.empty()) return false;
        int n = opus_decode(dec_, payload.data(), opus_int32(payload.size()), pcm_.data(),
                            int(pcm_.size()), 0);
        if (n <= 0) return false;
        emit(std::span(pcm_).first(size_t(n)), out);
        return true;
    }
    void conceal(size_t samples, std::vector<int16_t>& out) override {
        const int tenMs = rate_ / 100;
        int want = int(codecSamples(samples)) / tenMs * tenMs;
        want = std::clamp(want, tenMs, int(pcm_.size()));
        int n = opus_decode(dec_, nullptr, 0, pcm_.data(), want, 0);
        if (n <= 0) {
            std::fill_n(pcm_.begin(), want, 0);
            n = want;
        }
        emit(std::span(pcm_).first(size_t(n)), out);
    }

private:
    OpusDecoder* dec_ = nullptr;
    std::vector<int16_t> pcm_;
};

}  // namespace

std::span<const CodecSpec> codecTable() {
    return table();
}

const CodecSpec* findCodec(int payloadType) {
    for (const auto& c : table())
        if (c.inst.pltype == payloadType) return &c;
    return nullptr;
}

bool validSendCodec(const GS_CodecInst& inst, const CodecSpec** spec) {
    const CodecSpec* c = findCodec(inst.pltype);
    if (!c || inst.plfreq != c->inst.plfreq) return false;
    if (inst.pacsize <= 0 || inst.pacsize % c->frameSamples != 0 ||
        inst.pacsize > c->maxPacketSamples)
        return false;
    if (spec) *spec = c;
    return true;
}

std::unique_ptr<Encoder> makeEncoder(const CodecSpec& spec, const GS_CodecInst& i) {
    switch (spec.kind) {
        case CodecKind::Pcmu:
            return std::make_unique<G711Encoder>(true, i.pacsize);
        case CodecKind::Pcma:
            return std::make_unique<G711Encoder>(false, i.pacsize);
        case CodecKind::G729:
            return std::make_unique<G729Encoder>(i.pacsize);
        case CodecKind::Opus:
            // Opus takes and gives the engine's rate whatever its band: narrowband Opus is
            // the same encoder held to 4 kHz, with neither resampler nor its delay.
            return std::make_unique<OpusEnc>(
                kEngineRate, i.pacsize * kEngineRate / spec.inst.plfreq,
                i.rate > 0 ? i.rate : spec.inst.rate, spec.inst.plfreq);
    }
    return nullptr;
}

std::unique_ptr<Decoder> makeDecoder(const CodecSpec& spec) {
    switch (spec.kind) {
        case CodecKind::Pcmu:
            return std::make_unique<G711Decoder>(true);
        case CodecKind::Pcma:
            return std::make_unique<G711Decoder>(false);
        case CodecKind::G729:
            return std::make_unique<G729Decoder>();
        case CodecKind::Opus:
            return std::make_unique<OpusDec>(kEngineRate);
    }
    return nullptr;
}

}  // namespace voiceengine
