#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "voiceengine/GIPSShell.h"

namespace voiceengine {

// The engine processes audio at this rate, mono. Both audio threads run on 10 ms frames,
// the least packet time, so that every packet leaves as soon as its last sample is in;
// a channel takes frames of up to 20 ms.
constexpr int kEngineRate = 16000;
constexpr int kEngineFrame = 320;
constexpr int kAudioFrame = kEngineRate / 100;
constexpr int kPlayoutFrame = kAudioFrame;

class Encoder;
class Decoder;

// RTP timestamps count 48 kHz for Opus whatever its sampling rate (RFC 7587), the sampling
// rate for the others.
constexpr int kOpusRtpClock = 48000;

// One codec, as registered in the engine's table (see codecs/).
struct CodecSpec {
    GS_CodecInst inst;  // default record
    int frameSamples;   // packet sizes are multiples of this (at the codec's rate)
    int maxPacketSamples;
    int rtpClock;  // what RTP timestamps count on the wire
    std::unique_ptr<Encoder> (*encoder)(const CodecSpec&, const GS_CodecInst&);
    std::unique_ptr<Decoder> (*decoder)(const CodecSpec&);
    // Samples (at the codec's rate) one payload carries; 0 when it does not say.
    size_t (*payloadSamples)(const CodecSpec&, std::span<const uint8_t> payload);
};

inline int rtpClockOf(const CodecSpec& spec) {
    return spec.rtpClock;
}

// The engine's codec table (see README for the slots).
std::span<const CodecSpec> codecTable();
const CodecSpec* findCodec(int payloadType);
// Checks a send-codec record against the table: known payload type and a valid packet size.
bool validSendCodec(const GS_CodecInst& inst, const CodecSpec** spec);

// Encodes engine-rate audio into one RTP payload of the configured packet size.
class Encoder {
public:
    virtual ~Encoder() = default;
    // Feeds engine-rate audio (any whole number of 10 ms).
    virtual void push(std::span<const int16_t> frame) = 0;
    // Takes the next complete packet: false when none is. A frame may complete several
    // packets (10 ms ones) or none.
    virtual bool pop(std::vector<uint8_t>& payload) = 0;
    // The codec's sample rate.
    virtual int clockRate() const = 0;
    // The RTP timestamp clock on the wire (Opus: always 48 kHz).
    virtual int rtpClock() const { return clockRate(); }
    virtual int packetSamples() const = 0;  // at the codec's clock
    // Samples (at the codec's clock) fed but not yet in a packet.
    virtual size_t pending() const = 0;
};

class Decoder {
public:
    virtual ~Decoder() = default;
    // Decodes one payload to engine-rate samples (appended); false when malformed.
    virtual bool decode(std::span<const uint8_t> payload, std::vector<int16_t>& out) = 0;
    // Conceals `samples` engine-rate samples of loss (appended).
    virtual void conceal(size_t samples, std::vector<int16_t>& out) = 0;
    virtual int clockRate() const = 0;
};

std::unique_ptr<Encoder> makeEncoder(const CodecSpec& spec, const GS_CodecInst& inst);
std::unique_ptr<Decoder> makeDecoder(const CodecSpec& spec);

}  // namespace voiceengine
