#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace voiceengine::rtp {

struct Header {
    bool marker = false;
    uint8_t payloadType = 0;
    uint16_t sequence = 0;
    uint32_t timestamp = 0;
    uint32_t ssrc = 0;
};

struct Packet {
    Header header;
    std::span<const uint8_t> payload;
};

// Parses an RTP packet (version 2; CSRCs, extension and padding checked against the length).
std::optional<Packet> parse(std::span<const uint8_t> data);
void build(const Header& h, std::span<const uint8_t> payload, std::vector<uint8_t>& out);

// Telephone event payload (RFC 4733).
struct TelephoneEvent {
    uint8_t event = 0;
    bool end = false;
    uint8_t volume = 0;
    uint16_t duration = 0;
};
std::optional<TelephoneEvent> parseEvent(std::span<const uint8_t> payload);
std::vector<uint8_t> buildEvent(const TelephoneEvent& e);

// RTCP (RFC 3550): compound packets of SR or RR, then SDES with the CNAME.
struct ReportBlock {
    uint32_t ssrc = 0;
    uint8_t fractionLost = 0;
    int32_t cumulativeLost = 0;
    uint32_t highestSequence = 0;
    uint32_t jitter = 0;
    uint32_t lastSr = 0;
    uint32_t delaySinceLastSr = 0;
};

struct SenderInfo {
    uint64_t ntp = 0;
    uint32_t rtpTimestamp = 0;
    uint32_t packets = 0;
    uint32_t octets = 0;
};

struct RtcpReport {
    uint32_t ssrc = 0;
    std::optional<SenderInfo> sender;
    std::vector<ReportBlock> blocks;
    std::string cname;
    bool bye = false;
};

std::vector<uint8_t> buildRtcp(const RtcpReport& report);
// Parses a compound RTCP packet; nullopt when any part is malformed.
std::optional<RtcpReport> parseRtcp(std::span<const uint8_t> data);

// Whether a datagram on a shared port looks like RTCP (payload types 200-204) rather than RTP.
bool looksLikeRtcp(std::span<const uint8_t> data);

}  // namespace voiceengine::rtp
