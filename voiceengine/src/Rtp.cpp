/*
 * Reads and writes RTP packets, RFC 4733 telephone events and compound RTCP packets as byte spans,
 * with every multi-byte field in big-endian order through the helpers below. Parsers check each
 * length against the span before reading and return nullopt on any mismatch. A parsed Packet's
 * payload points into the caller's buffer, so that buffer has to outlive it. buildRtcp always
 * writes SR or RR first, then SDES with the CNAME, then BYE when asked; parseRtcp requires a
 * compound packet to begin with SR or RR.
 */
#include "Rtp.h"

#include <algorithm>

namespace voiceengine::rtp {
namespace {

uint16_t be16(const uint8_t* p) {
    return uint16_t(p[0] << 8 | p[1]);
}
uint32_t be32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
void put16(std::vector<uint8_t>& o, uint16_t v) {
    o.push_back(uint8_t(v >> 8));
    o.push_back(uint8_t(v));
}
void put32(std::vector<uint8_t>& o, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) o.push_back(uint8_t(v >> s));
}

// RTCP packet types: sender report, receiver report, source description, goodbye and
// application-defined.
constexpr uint8_t kSr = 200, kRr = 201, kSdes = 202, kBye = 203, kApp = 204;

}  // namespace

std::optional<Packet> parse(std::span<const uint8_t> d) {
    if (d.size() < 12 || (d[0] >> 6) != 2) return std::nullopt;
    // The low four bits are the CSRC count; two CSRCs put the payload or extension at byte 20.
    const size_t csrc = d[0] & 0x0F;
    size_t at = 12 + 4 * csrc;
    if (at > d.size()) return std::nullopt;
    if (d[0] & 0x10) {  // header extension
        if (at + 4 > d.size()) return std::nullopt;
        // The extension's length field counts 32-bit words after its 4-byte header, so a length of
        // 3 skips 16 bytes.
        at += 4 + 4 * size_t(be16(d.data() + at + 2));
        if (at > d.size()) return std::nullopt;
    }
    size_t end = d.size();
    if (d[0] & 0x20) {  // padding
        // The last byte counts the padding bytes, itself included. It may not reach back into the
        // header, though it may leave an empty payload.
        const size_t pad = d[d.size() - 1];
        if (pad == 0 || pad > end - at) return std::nullopt;
        end -= pad;
    }
    Packet p;
    p.header.marker = d[1] & 0x80;
    p.header.payloadType = d[1] & 0x7F;
    p.header.sequence = be16(d.data() + 2);
    p.header.timestamp = be32(d.data() + 4);
    p.header.ssrc = be32(d.data() + 8);
    // The payload is a view into d, not a copy.
    p.payload = d.subspan(at, end - at);
    return p;
}

void build(const Header& h, std::span<const uint8_t> payload, std::vector<uint8_t>& out) {
    out.clear();
    // Version 2 with no padding, extension or CSRCs, so the payload always starts at byte 12.
    out.push_back(0x80);
    out.push_back(uint8_t((h.marker ? 0x80 : 0) | (h.payloadType & 0x7F)));
    put16(out, h.sequence);
    put32(out, h.timestamp);
    put32(out, h.ssrc);
    out.insert(out.end(), payload.begin(), payload.end());
}

std::optional<TelephoneEvent> parseEvent(std::span<const uint8_t> p) {
    if (p.size() < 4 || p[0] > 15) return std::nullopt;  // digits, '*', '#', A-D only
    TelephoneEvent e;
    e.event = p[0];
    e.end = p[1] & 0x80;
    // The reserved bit 0x40 of the second byte is ignored; volume is the low six bits.
    e.volume = p[1] & 0x3F;
    e.duration = be16(p.data() + 2);
    return e;
}

std::vector<uint8_t> buildEvent(const TelephoneEvent& e) {
    std::vector<uint8_t> o{e.event, uint8_t((e.end ? 0x80 : 0) | (e.volume & 0x3F))};
    put16(o, e.duration);
    return o;
}

std::vector<uint8_t> buildRtcp(const RtcpReport& r) {
    std::vector<uint8_t> o;
    // The report count field has five bits, so at most 31 blocks are written and any others are
    // dropped.
    const size_t blocks = std::min<size_t>(r.blocks.size(), 31);
    const bool sr = r.sender.has_value();
    o.push_back(uint8_t(0x80 | blocks));
    o.push_back(sr ? kSr : kRr);
    // The length is in 32-bit words minus one: an SR header is 28 bytes (6), an RR header is 8
    // bytes (1), and each block is 24 bytes (6). An SR with two blocks gives 18.
    put16(o, uint16_t((sr ? 6 : 1) + 6 * blocks));
    put32(o, r.ssrc);
    if (sr) {
        put32(o, uint32_t(r.sender->ntp >> 32));
        put32(o, uint32_t(r.sender->ntp));
        put32(o, r.sender->rtpTimestamp);
        put32(o, r.sender->packets);
        put32(o, r.sender->octets);
    }
    for (size_t i = 0; i < blocks; ++i) {
        const auto& b = r.blocks[i];
        put32(o, b.ssrc);
        // Cumulative loss is a 24-bit two's-complement field; masking keeps the low 24 bits, so -1
        // goes out as 0xFFFFFF.
        const uint32_t lost = uint32_t(b.cumulativeLost) & 0xFFFFFF;
        put32(o, uint32_t(b.fractionLost) << 24 | lost);
        put32(o, b.highestSequence);
        put32(o, b.jitter);
        put32(o, b.lastSr);
        put32(o, b.delaySinceLastSr);
    }
    // SDES with one chunk: SSRC, CNAME item, end, padded to 32 bits.
    const std::string cname = r.cname.substr(0, 255);
    const size_t start = o.size();
    o.push_back(0x81);
    o.push_back(kSdes);
    put16(o, 0);
    put32(o, r.ssrc);
    o.push_back(1);
    o.push_back(uint8_t(cname.size()));
    o.insert(o.end(), cname.begin(), cname.end());
    // At least one zero byte ends the item list, and more zeros pad to a 32-bit boundary. A 5-byte
    // CNAME fills 15 bytes, one zero makes 16, and the length field is 3. A 6-byte CNAME fills 16,
    // takes four zeros to reach 20, and gets length 4.
    do o.push_back(0);
    while ((o.size() - start) % 4 != 0);
    // The length is filled in only once the padded size is known.
    const size_t words = (o.size() - start) / 4 - 1;
    o[start + 2] = uint8_t(words >> 8);
    o[start + 3] = uint8_t(words);
    if (r.bye) {
        o.push_back(0x81);
        o.push_back(kBye);
        // BYE with one SSRC is 8 bytes, so its length field is 1.
        put16(o, 1);
        put32(o, r.ssrc);
    }
    return o;
}

std::optional<RtcpReport> parseRtcp(std::span<const uint8_t> d) {
    RtcpReport r;
    size_t at = 0;
    bool first = true;
    while (at < d.size()) {
        // Each packet needs its 4-byte header and version 2. Its length field counts the words
        // after the first, so 1 means 8 bytes.
        if (d.size() - at < 4 || (d[at] >> 6) != 2) return std::nullopt;
        const uint8_t count = d[at] & 0x1F;
        const uint8_t type = d[at + 1];
        const size_t len = 4 * (size_t(be16(d.data() + at + 2)) + 1);
        if (len > d.size() - at) return std::nullopt;
        if (first && type != kSr && type != kRr) return std::nullopt;
        first = false;
        const uint8_t* p = d.data() + at;
        if (type == kSr || type == kRr) {
            const size_t fixed = type == kSr ? 28 : 8;
            // The fixed part plus 24 bytes per announced block must fit: an RR with 2 blocks needs
            // 56 bytes.
            if (len < fixed + 24 * size_t(count)) return std::nullopt;
            // When a compound holds more than one report, ssrc and sender come from the last one,
            // and the blocks of all of them are collected.
            r.ssrc = be32(p + 4);
            if (type == kSr)
                r.sender = SenderInfo{uint64_t(be32(p + 8)) << 32 | be32(p + 12), be32(p + 16),
                                      be32(p + 20), be32(p + 24)};
            for (size_t i = 0; i < count; ++i) {
                const uint8_t* b = p + fixed + 24 * i;
                ReportBlock blk;
                blk.ssrc = be32(b);
                blk.fractionLost = b[4];
                int32_t lost = int32_t(be32(b + 4) & 0xFFFFFF);
                // Sign-extends the 24-bit loss, so 0xFFFFFF becomes -1.
                if (lost & 0x800000) lost -= 0x1000000;
                blk.cumulativeLost = lost;
                blk.highestSequence = be32(b + 8);
                blk.jitter = be32(b + 12);
                blk.lastSr = be32(b + 16);
                blk.delaySinceLastSr = be32(b + 20);
                r.blocks.push_back(blk);
            }
        } else if (type == kSdes) {
            size_t c = 4;
            for (size_t chunk = 0; chunk < count; ++chunk) {
                if (c + 4 > len) return std::nullopt;
                c += 4;
                while (true) {
                    if (c >= len) return std::nullopt;
                    const uint8_t item = p[c];
                    if (item == 0) {
                        // c counts from the packet start, which is 32-bit aligned, so this moves
                        // past the end byte to the next multiple of 4. An end byte at 15 leads to
                        // 16, and one at 16 leads to 20.
                        c = (c + 4) & ~size_t(3);  // skip the end byte and the padding
                        break;
                    }
                    // Each item is a type, a length and text; only the first CNAME found is kept.
                    if (c + 2 > len || c + 2 + p[c + 1] > len) return std::nullopt;
                    if (item == 1 && r.cname.empty())
                        r.cname.assign(reinterpret_cast<const char*>(p + c + 2), p[c + 1]);
                    c += 2 + p[c + 1];
                }
            }
        } else if (type == kBye) {
            r.bye = true;
        } else if (type != kApp && type < 205) {
            return std::nullopt;
        }
        at += len;
    }
    // An empty span holds no packet, so it fails.
    if (first) return std::nullopt;
    return r;
}

bool looksLikeRtcp(std::span<const uint8_t> d) {
    // RTP's second byte is the marker bit plus the payload type, so 192-223 here would be RTP
    // payload types 64-95 with the marker set. Any other value is taken for RTP.
    return d.size() >= 2 && d[1] >= 192 && d[1] <= 223;
}

}  // namespace voiceengine::rtp
