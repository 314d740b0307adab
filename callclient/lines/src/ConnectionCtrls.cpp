/*
 * Builds and parses the call-signalling packets. Each codec class keeps a TCallRecord body. Its
 * Build methods write that body through a PacketWriter, and their results are packet lengths that
 * the caller sends. Each Decode runs the base parse first, then one pass over the attributes in
 * packet order. Common attributes go through ReadCommon and containers through WalkSubs. A wrong
 * length stops the pass with kRefused. FinishDecode then refuses any packet without a session id
 * and, except for mode changes, runs the packet check. The line state machine reads the decoded
 * body, Reason() and the extra public fields.
 */
#include "lines/ConnectionCtrls.h"

#include <time.h>

#include <cstdio>
#include <cstring>

namespace morvandel {

using jx::PacketWriter;
using jx::TAttribItem;

void PutMediaAddress(uint8_t out[6], const TMediaAddress& a) {
    out[0] = a.Ip[3];
    out[1] = a.Ip[2];
    out[2] = a.Ip[1];
    out[3] = a.Ip[0];
    jx::PutBE16(out + 4, a.Port);
}

TMediaAddress GetMediaAddress(const uint8_t in[6]) {
    TMediaAddress a;
    a.Ip = {in[3], in[2], in[1], in[0]};
    a.Port = jx::GetBE16(in + 4);
    return a;
}

// Monotonic milliseconds truncated to 32 bits, so the value wraps about every 49.7 days. Only
// differences between two readings mean anything.
uint32_t TickCountMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000u +
                                 static_cast<uint64_t>(ts.tv_nsec) / 1000000u);
}

namespace {

// The one result every decoder returns when it refuses a packet after the base parse succeeded.
constexpr int kRefused = jx::PARSE_CHECK_FAIL;

// Walks the sub-attributes of a container. A sub-length below 6 or one that
// runs past the container ends the walk and makes the result false.
template <typename Fn>
bool WalkSubs(const TAttribItem& a, Fn&& fn) {
    // Each sub-attribute has a header: byte 4 is its type and byte 5 its total length including
    // the header. The callback gets the value after the header. A callback that returns false
    // stops the walk and makes the result false. An empty container walks nothing and returns
    // true.
    const uint8_t* p = a.Value;
    size_t left = a.ValueLen();
    while (left > 0) {
        if (left < jx::VENDOR_HEADER_SIZE) return false;
        const uint8_t subLen = p[5];
        if (subLen < jx::VENDOR_HEADER_SIZE || subLen > left) return false;
        if (!fn(p[4], p + jx::VENDOR_HEADER_SIZE, size_t{subLen} - jx::VENDOR_HEADER_SIZE))
            return false;
        p += subLen;
        left -= subLen;
    }
    return true;
}

// Unlike FieldText, this returns a view into the field itself, so it must not outlive the body it
// points into.
std::string_view TextOf(const char* field, size_t size) {
    return std::string_view(field, strnlen(field, size));
}

// One vendor sub carrying the 6-byte reversed address and port form produced by PutMediaAddress.
void PutAddr(PacketWriter& w, uint8_t sub, const TMediaAddress& a) {
    uint8_t b[6];
    PutMediaAddress(b, a);
    w.AddVendor(sub, b, 6);
}

// One CATTR_CODEC container with four one-byte subs; ReadCodec reads the same layout back.
void PutCodec(PacketWriter& w, const TCodecEntry& e) {
    w.BeginVendor(CATTR_CODEC)
        .AddVendorByte(SUB_CODEC_STYLE, e.CodecStyle)
        .AddVendorByte(SUB_PACKET_TIME, e.PacketTime)
        .AddVendorByte(SUB_VAD, e.Vad)
        .AddVendorByte(SUB_SRTP, e.Srtp)
        .EndVendor();
}

// Sub-attributes 50-53 into a codec entry; each carries one byte.
bool ReadCodec(const TAttribItem& a, TCodecEntry& e) {
    // Subs outside the codec range are skipped. A codec sub whose value is not one byte fails the
    // whole container. The range check above means the default case can only be SUB_SRTP.
    return WalkSubs(a, [&](uint8_t sub, const uint8_t* v, size_t n) {
        if (sub < SUB_CODEC_STYLE || sub > SUB_SRTP) return true;
        if (n != 1) return false;
        switch (sub) {
            case SUB_CODEC_STYLE:
                e.CodecStyle = v[0];
                break;
            case SUB_PACKET_TIME:
                e.PacketTime = v[0];
                break;
            case SUB_VAD:
                e.Vad = v[0];
                break;
            default:
                e.Srtp = v[0];
                break;
        }
        return true;
    });
}

// Common attributes most decoders read; false on a wrong length.
bool ReadCommon(const TAttribItem& a, TCallRecord& r, int32_t& reason, bool& sawSession,
                bool& handled) {
    // handled tells the caller whether the attribute was consumed; unknown types return true with
    // handled false, so the decoder can look at them itself. The result code is passed out through
    // reason rather than the body, and each decoder applies it with SetReason.
    handled = true;
    switch (a.Type) {
        case CATTR_RESULT:
            if (!a.IsInt32()) return false;
            reason = a.AsInt32();
            return true;
        case CATTR_CONNECTION_ID:
            if (!a.IsInt32()) return false;
            r.ConnectionId = a.AsInt32();
            return true;
        case CATTR_SESSION_ID:
            if (!a.IsId()) return false;
            std::memcpy(r.SessionId.data(), a.Value, 16);
            sawSession = true;
            return true;
        default:
            handled = false;
            return true;
    }
}

}  // namespace

// --- TConnectionCtrl ---

void TConnectionCtrl::ResetDecoded() {
    // Clears the body so that fields absent from a new packet do not keep the values of the
    // previously decoded one.
    jx::TPackageCtrl::ResetDecoded();
    body_ = TCallRecord{};
}

// Without a session id, the pool could not route the packet to a line, so it is refused before the
// check. A false check returns success without calling CheckPacket.
int TConnectionCtrl::FinishDecode(const uint8_t* packet, size_t size, bool sawSession, bool check) {
    if (!sawSession) {
        char buf[96];
        std::snprintf(buf, sizeof buf, "Call packet 0x%02X without session id, dropped.",
                      packet[jx::PKT_CODE]);
        LogFmt(jx::LOG_WARN, buf);
        return kRefused;
    }
    return check ? CheckPacket(packet, size) : 0;
}

// Attribute order is endpoint id when asked for, then connection id, then session id.
void TConnectionCtrl::AddHead(PacketWriter& w, bool withEndpoint) const {
    if (withEndpoint) w.AddInt32(CATTR_ENDPOINT_ID, static_cast<uint32_t>(body_.EndpointId));
    w.AddInt32(CATTR_CONNECTION_ID, static_cast<uint32_t>(body_.ConnectionId));
    w.Add(CATTR_SESSION_ID, body_.SessionId.data(), 16);
}

// Each Decode: base parse, one pass in packet order, then the check.
#define CALL_DECODE_BEGIN                                      \
    const int parsed = jx::TPackageCtrl::Decode(packet, size); \
    if (parsed != 0) return parsed;                            \
    bool sawSession = false;                                   \
    int32_t reason = 0;

// Uses the loop's current attribute `a` and the `reason` gathered so far, which it stores before
// refusing. Body fields read before the bad attribute stay filled.
#define CALL_WRONG_LENGTH()                                                                      \
    do {                                                                                         \
        LogFmt(jx::LOG_WARN, "Call packet attribute " + std::to_string(a.Type) + " of length " + \
                                 std::to_string(a.Length) + " refused.");                        \
        SetReason(reason);                                                                       \
        return kRefused;                                                                         \
    } while (0)

// --- ARQ / ACF / ARJ ---

int TConnectionARQ::BuildRequest(uint8_t identifier) {
    // The request carries the endpoint and session ids but no connection id. The calling container
    // is left out when the caller number is empty, while the called container is always written,
    // even if empty.
    PacketWriter w = Writer();
    w.Begin(CODE_ARQ, identifier);
    w.AddInt32(CATTR_ENDPOINT_ID, static_cast<uint32_t>(body_.EndpointId));
    w.Add(CATTR_SESSION_ID, body_.SessionId.data(), 16);
    const auto caller = TextOf(body_.CallerNumber, kNumberSize);
    if (!caller.empty()) w.BeginVendor(CATTR_CALLING).AddVendorText(SUB_NUMBER, caller).EndVendor();
    w.BeginVendor(CATTR_CALLED)
        .AddVendorText(SUB_NUMBER, TextOf(body_.CalledNumber, kNumberSize))
        .EndVendor();
    w.AddInt32(CATTR_TICK, TickCountMs());
    return static_cast<int>(w.Finish());
}

// Parses the admission replies; DoACF and DoARJ read ConnectionId, Attr15, AccountValue and
// AdmitValue from it.
int TConnectionARQ::Decode(const uint8_t* packet, size_t size) {
    CALL_DECODE_BEGIN
    for (const auto& a : Attributes()) {
        bool handled = false;
        if (!ReadCommon(a, body_, reason, sawSession, handled)) CALL_WRONG_LENGTH();
        if (handled) continue;
        if (a.Type == CATTR_15) {
            if (!a.IsByte()) CALL_WRONG_LENGTH();
            body_.Attr15 = a.AsByte();
        } else if (a.Type == CATTR_ACCOUNT) {
            // A container shorter than 9 is refused before walking. Inside it, subs of other types
            // or of a length other than 4 are skipped rather than refused.
            if (a.Length < 9) CALL_WRONG_LENGTH();
            const bool ok = WalkSubs(a, [&](uint8_t sub, const uint8_t* v, size_t n) {
                if (n == 4 && sub == SUB_ACCOUNT_VALUE)
                    body_.AccountValue = static_cast<int32_t>(jx::GetBE32(v));
                else if (n == 4 && sub == SUB_ADMIT_VALUE)
                    body_.AdmitValue = static_cast<int32_t>(jx::GetBE32(v));
                return true;
            });
            if (!ok) CALL_WRONG_LENGTH();
        }
    }
    SetReason(reason);
    return FinishDecode(packet, size, sawSession);
}

// --- CRQ ---

int TConnectionCRQ::BuildAck(uint8_t identifier) {
    PacketWriter w = Writer();
    w.Begin(CODE_CCF, identifier);
    AddHead(w);
    return static_cast<int>(w.Finish());
}

int TConnectionCRQ::BuildNak(uint8_t identifier) {
    PacketWriter w = Writer();
    w.Begin(CODE_CRQ_NAK, identifier);
    AddHead(w);
    w.AddInt32(CATTR_RESULT, static_cast<uint32_t>(Reason()));
    return static_cast<int>(w.Finish());
}

// Parses the offered call that TakeOffer copies into a line.
int TConnectionCRQ::Decode(const uint8_t* packet, size_t size) {
    CALL_DECODE_BEGIN
    for (const auto& a : Attributes()) {
        bool handled = false;
        if (!ReadCommon(a, body_, reason, sawSession, handled)) CALL_WRONG_LENGTH();
        if (handled) continue;
        bool ok = true;
        switch (a.Type) {
            case CATTR_15:
                if (!a.IsByte()) CALL_WRONG_LENGTH();
                body_.Attr15 = a.AsByte();
                break;
            case CATTR_CALLED:
                if (a.Length < 9) CALL_WRONG_LENGTH();
                ok = WalkSubs(a, [&](uint8_t sub, const uint8_t* v, size_t n) {
                    // A number is copied only when shorter than the field, so the field always
                    // keeps a NUL. A longer number is ignored and leaves the field as reset. The
                    // memset clears any tail from an earlier copy within the same packet.
                    if (sub == SUB_NUMBER && n < kNumberSize) {
                        std::memset(body_.CalledNumber, 0, kNumberSize);
                        std::memcpy(body_.CalledNumber, v, n);
                    }
                    return true;
                });
                break;
            case CATTR_CALLING:
                if (a.Length < 9) CALL_WRONG_LENGTH();
                ok = WalkSubs(a, [&](uint8_t sub, const uint8_t* v, size_t n) {
                    if (sub == SUB_NUMBER && n < kNumberSize) {
                        std::memset(body_.CallerNumber, 0, kNumberSize);
                        std::memcpy(body_.CallerNumber, v, n);
                    } else if (sub == SUB_CALLER_TEXT && n < kCallerTextSize) {
                        std::memset(body_.CallerText, 0, kCallerTextSize);
                        std::memcpy(body_.CallerText, v, n);
                    } else if (sub == SUB_CALLER_ID && n == 4) {
                        body_.CallerId = static_cast<int32_t>(jx::GetBE32(v));
                    }
                    return true;
                });
                break;
            default:
                break;
        }
        if (!ok) CALL_WRONG_LENGTH();
    }
    SetReason(reason);
    return FinishDecode(packet, size, sawSession);
}

// --- DRQ / DCF / DRJ ---

void TConnectionDRQ::ResetDecoded() {
    // Also clears the disengage reason, which lives outside the body.
    TConnectionCtrl::ResetDecoded();
    DrqReason = 0;
}

// DrqReason must be set before the build; SendDRQ copies the call's reason into it.
int TConnectionDRQ::BuildRequest(uint8_t identifier) {
    PacketWriter w = Writer();
    w.Begin(CODE_DRQ, identifier);
    AddHead(w);
    w.AddInt32(CATTR_TICK, TickCountMs());
    w.AddInt32(CATTR_DRQ_REASON, static_cast<uint32_t>(DrqReason));
    return static_cast<int>(w.Finish());
}

int TConnectionDRQ::Decode(const uint8_t* packet, size_t size) {
    CALL_DECODE_BEGIN
    for (const auto& a : Attributes()) {
        bool handled = false;
        if (!ReadCommon(a, body_, reason, sawSession, handled)) CALL_WRONG_LENGTH();
        if (handled) continue;
        if (a.Type == CATTR_DRQ_REASON) {
            if (!a.IsInt32()) CALL_WRONG_LENGTH();
            DrqReason = a.AsInt32();
        }
    }
    SetReason(reason);
    return FinishDecode(packet, size, sawSession);
}

// --- IRQ / Alerting / Start ---

int TConnectionSimple::BuildRequest(uint8_t identifier) {
    // One class serves several exchanges through code_: the ack code is code_ + 1 and the nak code
    // is code_ + 2.
    PacketWriter w = Writer();
    w.Begin(code_, identifier);
    AddHead(w);
    w.AddInt32(CATTR_TICK, TickCountMs());
    return static_cast<int>(w.Finish());
}

int TConnectionSimple::BuildAck(uint8_t identifier) {
    // A codec without answers_ builds nothing; the 0 length makes TLine::Send skip sending.
    if (!answers_) return 0;
    PacketWriter w = Writer();
    w.Begin(static_cast<uint8_t>(code_ + 1), identifier);
    AddHead(w);
    return static_cast<int>(w.Finish());
}

int TConnectionSimple::BuildNak(uint8_t identifier) {
    if (!answers_) return 0;
    PacketWriter w = Writer();
    w.Begin(static_cast<uint8_t>(code_ + 2), identifier);
    AddHead(w);
    w.AddInt32(CATTR_RESULT, static_cast<uint32_t>(Reason()));
    return static_cast<int>(w.Finish());
}

// Only the common attributes are read; all other types are ignored.
int TConnectionSimple::Decode(const uint8_t* packet, size_t size) {
    CALL_DECODE_BEGIN
    for (const auto& a : Attributes()) {
        bool handled = false;
        if (!ReadCommon(a, body_, reason, sawSession, handled)) CALL_WRONG_LENGTH();
    }
    SetReason(reason);
    return FinishDecode(packet, size, sawSession);
}

// --- Setup ---

int TConnectionSetup::BuildRequest(uint8_t identifier) {
    // At most kMaxCandidates local candidates are written, even if Count is larger. The external
    // address is always added. The codec list is borrowed: SendSetup sets it under the pool's list
    // mutex and clears it after the build.
    PacketWriter w = Writer();
    w.Begin(CODE_SETUP, identifier);
    AddHead(w);
    w.AddInt32(CATTR_TICK, TickCountMs());
    w.AddByte(CATTR_TUNNEL, body_.SelfTunnel);
    w.BeginVendor(CATTR_CANDIDATES);
    const auto& lc = body_.LocalCandidates;
    for (int i = 0; i < lc.Count && i < kMaxCandidates; ++i) PutAddr(w, SUB_CANDIDATE, lc.Items[i]);
    PutAddr(w, SUB_EXTERNAL, lc.External);
    w.EndVendor();
    if (codecs_)
        for (const auto& e : *codecs_) PutCodec(w, e);
    return static_cast<int>(w.Finish());
}

int TConnectionSetup::Decode(const uint8_t* packet, size_t size) {
    CALL_DECODE_BEGIN
    body_.PeerTunnel = 1;
    body_.ModeChangeAllowed = 0;
    bool firstCodec = true;
    for (const auto& a : Attributes()) {
        bool handled = false;
        if (!ReadCommon(a, body_, reason, sawSession, handled)) CALL_WRONG_LENGTH();
        if (handled) continue;
        bool ok = true;
        switch (a.Type) {
            case CATTR_CALL_MODEL:
                if (!a.IsByte()) CALL_WRONG_LENGTH();
                body_.CallModel = a.AsByte();
                break;
            case CATTR_TUNNEL:
                if (!a.IsByte()) CALL_WRONG_LENGTH();
                body_.PeerTunnel = a.AsByte();
                break;
            case CATTR_CANDIDATES: {
                if (a.Length < 9) CALL_WRONG_LENGTH();
                auto& pc = body_.PeerCandidates;
                ok = WalkSubs(a, [&](uint8_t sub, const uint8_t* v, size_t n) {
                    if (sub != SUB_CANDIDATE && sub != SUB_EXTERNAL) return true;
                    if (n != 6) return false;
                    if (sub == SUB_EXTERNAL)
                        pc.External = GetMediaAddress(v);
                    else if (pc.Count < kMaxCandidates)  // extra candidates are dropped
                        pc.Items[pc.Count++] = GetMediaAddress(v);
                    return true;
                });
                break;
            }
            // The first codec container is the negotiated codec. Later ones are only examined for
            // their first codec-style sub, which allows mode changes when it equals
            // CODEC_MODE_CHANGE. For example, codecs A then B, with B's style CODEC_MODE_CHANGE,
            // give Codec = A and ModeChangeAllowed = 1.
            case CATTR_CODEC:
                if (a.Length < 9) CALL_WRONG_LENGTH();
                if (firstCodec) {
                    firstCodec = false;
                    ok = ReadCodec(a, body_.Codec);
                } else {
                    bool seen = false;
                    ok = WalkSubs(a, [&](uint8_t sub, const uint8_t* v, size_t n) {
                        if (sub != SUB_CODEC_STYLE || seen) return true;
                        seen = true;
                        if (n != 1) return false;
                        if (v[0] == CODEC_MODE_CHANGE) body_.ModeChangeAllowed = 1;
                        return true;
                    });
                }
                break;
            default:
                break;
        }
        if (!ok) CALL_WRONG_LENGTH();
    }
    SetReason(reason);
    return FinishDecode(packet, size, sawSession);
}

// --- Setup2 ---

int TConnectionSetup2::BuildRequest(uint8_t identifier) {
    PacketWriter w = Writer();
    w.Begin(CODE_SETUP2, identifier);
    AddHead(w);
    w.AddInt32(CATTR_TICK, TickCountMs());
    w.BeginVendor(CATTR_MEDIA_PATH).AddVendorByte(SUB_PATH_STATE, body_.RTPpathState);
    PutAddr(w, SUB_LOCAL_ADDR, body_.LocalMediaAddress);
    PutAddr(w, SUB_REMOTE_ADDR, body_.RemoteMediaAddress);
    w.EndVendor();
    return static_cast<int>(w.Finish());
}

// Only the media-path container is read. Its state must be one byte and its addresses six, and
// other subs are skipped.
int TConnectionSetup2::Decode(const uint8_t* packet, size_t size) {
    CALL_DECODE_BEGIN
    for (const auto& a : Attributes()) {
        bool handled = false;
        if (!ReadCommon(a, body_, reason, sawSession, handled)) CALL_WRONG_LENGTH();
        if (handled || a.Type != CATTR_MEDIA_PATH) continue;
        if (a.Length < 9) CALL_WRONG_LENGTH();
        const bool ok = WalkSubs(a, [&](uint8_t sub, const uint8_t* v, size_t n) {
            switch (sub) {
                case SUB_PATH_STATE:
                    if (n != 1) return false;
                    body_.RTPpathState = v[0];
                    return true;
                case SUB_LOCAL_ADDR:
                case SUB_REMOTE_ADDR:
                    if (n != 6) return false;
                    (sub == SUB_LOCAL_ADDR ? body_.LocalMediaAddress : body_.RemoteMediaAddress) =
                        GetMediaAddress(v);
                    return true;
                default:
                    return true;
            }
        });
        if (!ok) CALL_WRONG_LENGTH();
    }
    SetReason(reason);
    return FinishDecode(packet, size, sawSession);
}

// --- ModeChange ---

int TConnectionModeChange::BuildRequest(uint8_t identifier) {
    // The request and ack leave out the endpoint id, while the nak at BuildNak includes it.
    PacketWriter w = Writer();
    w.Begin(CODE_MODE_CHANGE, identifier);
    AddHead(w, false);
    PutCodec(w, Mode);
    return static_cast<int>(w.Finish());
}

int TConnectionModeChange::BuildAck(uint8_t identifier) {
    PacketWriter w = Writer();
    w.Begin(CODE_MODE_CHANGE_ACK, identifier);
    AddHead(w, false);
    PutCodec(w, Mode);
    return static_cast<int>(w.Finish());
}

int TConnectionModeChange::BuildNak(uint8_t identifier) {
    PacketWriter w = Writer();
    w.Begin(CODE_MODE_CHANGE_NAK, identifier);
    AddHead(w);
    w.AddInt32(CATTR_RESULT, static_cast<uint32_t>(Reason()));
    return static_cast<int>(w.Finish());
}

int TConnectionModeChange::Decode(const uint8_t* packet, size_t size) {
    // Reset before the base parse, so a packet refused by the base parse leaves no mode from an
    // earlier packet.
    Mode = TCodecEntry{};
    CALL_DECODE_BEGIN
    for (const auto& a : Attributes()) {
        bool handled = false;
        if (!ReadCommon(a, body_, reason, sawSession, handled)) CALL_WRONG_LENGTH();
        if (handled || a.Type != CATTR_CODEC) continue;
        if (a.Length < 9) CALL_WRONG_LENGTH();
        // Each codec container restarts from these defaults before reading. The last container
        // wins, and any sub it lacks keeps its default value.
        Mode = TCodecEntry{CODEC_MODE_CHANGE, 1, 0, 0};
        if (!ReadCodec(a, Mode)) CALL_WRONG_LENGTH();
    }
    SetReason(reason);
    // Mode-change packets are taken without the authenticator check.
    return FinishDecode(packet, size, sawSession, false);
}

// --- UserInput ---

int TConnectionUserInput::BuildRequest(uint8_t identifier) {
    PacketWriter w = Writer();
    w.Begin(CODE_USER_INPUT, identifier);
    AddHead(w);
    w.AddInt32(CATTR_TICK, TickCountMs());
    w.AddByte(CATTR_KEY, Key);
    return static_cast<int>(w.Finish());
}

int TConnectionUserInput::Decode(const uint8_t* packet, size_t size) {
    Key = 0;
    CALL_DECODE_BEGIN
    for (const auto& a : Attributes()) {
        // The pass stops at the first key attribute, so attributes after it, including a session
        // id, are never read. A key of the wrong length leaves Key at 0 without refusing the
        // packet.
        if (a.Type == CATTR_KEY) {
            if (a.IsByte()) Key = a.AsByte();
            break;
        }
        if (a.Type == CATTR_RESULT) continue;  // not read by this codec
        bool handled = false;
        if (!ReadCommon(a, body_, reason, sawSession, handled)) CALL_WRONG_LENGTH();
    }
    SetReason(reason);
    return FinishDecode(packet, size, sawSession);
}

}  // namespace morvandel
