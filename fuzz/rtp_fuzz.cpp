/*
 * Runs any bytes through the RTCP parser and check, then the RTP parser; a parsed packet's payload
 * goes to the event parser and to each decoder whose codec's payload type matches.
 */
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "Codecs.h"
#include "Rtp.h"

using namespace voiceengine;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> in(data, size);
    (void)rtp::parseRtcp(in);
    (void)rtp::looksLikeRtcp(in);
    auto packet = rtp::parse(in);
    if (!packet) return 0;
    (void)rtp::parseEvent(packet->payload);
    // Every payload type that has a decoder gets the payload, as a received packet would.
    static std::vector<std::unique_ptr<Decoder>> decoders = [] {
        std::vector<std::unique_ptr<Decoder>> d;
        for (const auto& spec : codecTable()) d.push_back(makeDecoder(spec));
        return d;
    }();
    const auto table = codecTable();
    // Indexing decoders by i relies on codecTable() giving the same entries, in the same order, as
    // when decoders was built on the first input.
    for (size_t i = 0; i < table.size(); ++i) {
        if (table[i].inst.pltype != packet->header.payloadType) continue;
        std::vector<int16_t> out;
        decoders[i]->decode(packet->payload, out);
    }
    return 0;
}
