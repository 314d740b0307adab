// What the codecs share: the packet fifo and the resampling to and from the engine's rate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "Codecs.h"
#include "Resampler.h"

namespace voiceengine {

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

}  // namespace voiceengine
