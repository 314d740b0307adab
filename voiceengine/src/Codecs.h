#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "voiceengine/GIPSShell.h"

namespace voiceengine {

// The engine processes audio at this rate, mono, in 20 ms frames.
constexpr int kEngineRate = 16000;
constexpr int kEngineFrame = 320;
// The playout thread mixes and plays half frames.
constexpr int kPlayoutFrame = kEngineFrame / 2;

enum class CodecKind { Pcmu, Pcma, G729, Opus };

struct CodecSpec {
    CodecKind kind;
    GS_CodecInst inst;  // default record
    int frameSamples;   // packet sizes are multiples of this (at the codec's rate)
    int maxPacketSamples;
};

// The engine's codec table (see README for the slots).
std::span<const CodecSpec> codecTable();
const CodecSpec* findCodec(int payloadType);
// Checks a send-codec record against the table: known payload type and a valid packet size.
bool validSendCodec(const GS_CodecInst& inst, const CodecSpec** spec);

// Encodes engine-rate audio into one RTP payload of the configured packet size.
class Encoder {
public:
    virtual ~Encoder() = default;
    // Feeds engine-rate audio (one 20 ms frame at a time).
    virtual void push(std::span<const int16_t> frame) = 0;
    // Takes the next complete packet: false when none is. A frame may complete several
    // packets (10 ms ones) or none.
    virtual bool pop(std::vector<uint8_t>& payload) = 0;
    // RTP timestamp units per engine sample.
    virtual int clockRate() const = 0;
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
