/*
 * Builds and parses the chat, file-invite, presence and friend-request packets. TChatCtrl holds
 * the shared steps: DecodeWith runs the base parse, gives each attribute first to the session
 * handler and then to the packet's own lambda, refuses the packet on any rejected or missing
 * required attribute, and ends with CheckPacket. WriteSession and Finish serve the builders. Each
 * control's Build methods write from the same fields its Decode fills, so a decoded request can be
 * answered at once with BuildAck or BuildNak. Message text is cut into chunks, each masked with an
 * MD5 digest of the send tick and the secret.
 */
#include "chat/ChatCtrls.h"

#include <time.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "foundation/Funbase.h"
#include "foundation/JxMD5.h"

namespace morvandel::chat {

namespace {

// Milliseconds of the monotonic clock cut to 32 bits, so the value wraps after about 49.7 days.
uint32_t SystemTick() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint32_t>(uint64_t(ts.tv_sec) * 1000u + uint64_t(ts.tv_nsec) / 1000000u);
}

// Reads a 32-bit attribute of exact length; false on a wrong length.
bool TakeInt(const jx::TAttribItem& a, int32_t& out) {
    // On refusal out is left untouched, so the field keeps its earlier or reset value.
    if (!a.IsInt32()) return false;
    out = a.AsInt32();
    return true;
}

// Same as TakeInt, for a one-byte attribute.
bool TakeByte(const jx::TAttribItem& a, uint8_t& out) {
    if (!a.IsByte()) return false;
    out = a.AsByte();
    return true;
}

// The format attribute is one attribute of at most 255 bytes: its header and the
// five fixed sub-attributes beside the font name (language, wide flag, colour,
// size, style) leave the name the rest. A longer name is cut, never the message.
constexpr size_t kFormatFixed = 2 + (jx::VENDOR_HEADER_SIZE + 4) + (jx::VENDOR_HEADER_SIZE + 1) +
                                (jx::VENDOR_HEADER_SIZE + 4) + (jx::VENDOR_HEADER_SIZE + 2) +
                                (jx::VENDOR_HEADER_SIZE + 1);
// The name's own sub-attribute header is subtracted as well, so header, fixed sub-attributes and
// name together stay within 255.
constexpr size_t kMaxFontName = 255 - kFormatFixed - jx::VENDOR_HEADER_SIZE;

// The font name as it fits, cut before a UTF-8 character that would not fit whole.
std::string_view FittingFontName(const std::string& name) {
    // A name that fits is returned whole; name[kMaxFontName] is then only read when it exists.
    if (name.size() <= kMaxFontName) return name;
    size_t n = kMaxFontName;
    while (n > 0 && (uint8_t(name[n]) & 0xC0) == 0x80) --n;
    return std::string_view(name.data(), n);
}

}  // namespace

// ---------------------------------------------------------------- session record

bool TChatSessionRec::AddMember(int32_t number) {
    // Refuses past kMaxMembers. Duplicates are not checked, so a number can be added twice.
    if (MemberCount >= kMaxMembers) return false;
    Members[MemberCount++] = number;
    return true;
}

bool TChatSessionRec::HasMember(int32_t number) const {
    return std::find(Members.begin(), Members.begin() + MemberCount, number) !=
           Members.begin() + MemberCount;
}

// Removes only the first occurrence. Later members shift down to keep the list packed and in
// order, and the freed last slot is zeroed.
bool TChatSessionRec::RemoveMember(int32_t number) {
    auto end = Members.begin() + MemberCount;
    auto it = std::find(Members.begin(), end, number);
    if (it == end) return false;
    std::move(it + 1, end, it);
    --MemberCount;
    Members[MemberCount] = 0;
    return true;
}

// MD5 over the four tick bytes followed by the 16 key bytes. The receiver gets the same mask from
// the tick carried in the packet.
std::array<uint8_t, 16> ScrambleMask(const uint8_t tick[4], const uint8_t key[16]) {
    uint8_t src[20];
    std::memcpy(src, tick, 4);
    std::memcpy(src + 4, key, 16);
    std::array<uint8_t, 16> mask{};
    jx::MD5Digest(mask.data(), src, sizeof src);
    return mask;
}

void ApplyMask(uint8_t* data, size_t len, const std::array<uint8_t, 16>& mask) {
    // Decode makes the same call on each received chunk to undo what BuildRequest did. A zero
    // length is skipped.
    if (len) jx::XorBuffers(data, mask.data(), data, len, mask.size(), len);
}

// ---------------------------------------------------------------- base

TChatCtrl::TChatCtrl(jx::TLogMethod log) : jx::TPackageCtrl(std::move(log)) {}

// Clears the session record as well as the base decoder state.
void TChatCtrl::ResetDecoded() {
    jx::TPackageCtrl::ResetDecoded();
    data_ = TChatSessionRec{};
}

// Returns whether the attribute is one of the two session attributes; ok then says whether its
// value was taken. The session id must pass IsId before its 16 bytes are copied.
bool TChatCtrl::TakeSessionAttr(const jx::TAttribItem& a, bool& ok) {
    if (a.Type == ATTR_SERVER_SESSION) {
        ok = TakeInt(a, data_.ServerSessionNo);
        return true;
    }
    if (a.Type == ATTR_SESSION_ID) {
        ok = a.IsId();
        if (ok) std::memcpy(data_.SessionId.data(), a.Value, 16);
        return true;
    }
    return false;
}

// Attributes decoded before a refusal stay in the fields, so the caller sees partial data on any
// non-OK result.
int TChatCtrl::DecodeWith(const uint8_t* packet, size_t size,
                          std::initializer_list<uint8_t> required,
                          const std::function<bool(const jx::TAttribItem&)>& fn) {
    int r = jx::TPackageCtrl::Decode(packet, size);
    if (r != jx::PARSE_OK) return r;
    const int code = packet[jx::PKT_CODE];
    // One flag per possible attribute type. A repeated attribute sets its flag again, and its
    // handler overwrites the earlier value.
    std::array<bool, 256> seen{};
    for (const auto& a : Attributes()) {
        bool ok = true;
        // Session attributes never reach fn, so packet lambdas need no case for them.
        if (!TakeSessionAttr(a, ok)) ok = fn(a);
        if (!ok) {
            LogFmt(jx::LOG_WARN, "Packet " + std::to_string(code) + " refused, attribute " +
                                     std::to_string(a.Type) + " of length " +
                                     std::to_string(a.Length) + ".");
            return kDecodeRefused;
        }
        seen[a.Type] = true;
    }
    // Required attributes are checked only after every present one passed, so a bad value is
    // reported before a missing one.
    for (uint8_t t : required) {
        if (!seen[t]) {
            LogFmt(jx::LOG_WARN, "Packet " + std::to_string(code) + " refused, attribute " +
                                     std::to_string(t) + " missing.");
            return kDecodeRefused;
        }
    }
    // CheckPacket runs only once the attributes are accepted.
    return CheckPacket(packet, size);
}

// Server session number first, then the 16-byte session id; decoders accept them in any order.
void TChatCtrl::WriteSession(jx::PacketWriter& w) const {
    w.AddInt32(ATTR_SERVER_SESSION, uint32_t(data_.ServerSessionNo))
        .Add(ATTR_SESSION_ID, data_.SessionId.data(), 16);
}

// Finish gives 0 when the packet overflows. That 0 is returned as the size, so callers must treat
// it as nothing built.
int TChatCtrl::Finish(jx::PacketWriter& w) {
    size_t n = w.Finish();
    if (n == 0) LogFmt(jx::LOG_WARN, "Packet does not fit, not built.");
    return int(n);
}

// ---------------------------------------------------------------- 60-62

int TChatStartReqCtrl::BuildRequest(uint8_t identifier) {
    // Unlike the other session packets, this one writes the session id and own number but no
    // server session number.
    auto w = Writer();
    w.Begin(PKT_CHAT_START_REQ, identifier)
        .Add(ATTR_SESSION_ID, data_.SessionId.data(), 16)
        .AddInt32(ATTR_OWN_NUMBER, uint32_t(OwnNumber));
    return Finish(w);
}

int TChatStartAckCtrl::Decode(const uint8_t* packet, size_t size) {
    // Only the session id is required; reason_ keeps its prior value when the packet carries none.
    return DecodeWith(packet, size, {ATTR_SESSION_ID}, [&](const jx::TAttribItem& a) {
        if (a.Type == ATTR_REASON) return TakeInt(a, reason_);
        return true;
    });
}

// ---------------------------------------------------------------- 63-65

void TChatInviteReqCtrl::ResetDecoded() {
    TChatCtrl::ResetDecoded();
    Sender = Invitee = 0;
    // Kind defaults to 1, so a packet without a kind attribute decodes as kind 1.
    Kind = 1;
}

int TChatInviteReqCtrl::BuildRequest(uint8_t identifier) {
    auto w = Writer();
    w.Begin(PKT_CHAT_INVITE_REQ, identifier);
    WriteSession(w);
    w.AddInt32(ATTR_SENDER, uint32_t(Sender));
    // An Invitee of 0 leaves the target out; decoding a packet without it leaves Invitee at 0.
    if (Invitee) w.AddInt32(ATTR_TARGET, uint32_t(Invitee));
    if (data_.MemberCount > 0) {
        w.BeginVendor(ATTR_MEMBERS);
        // At most kMaxInvitedMembers are sent even if the record holds more.
        const int n = std::min<int>(data_.MemberCount, kMaxInvitedMembers);
        for (int i = 0; i < n; ++i) w.AddVendorInt32(SUB_MEMBER, uint32_t(data_.Members[i]));
        w.EndVendor();
    }
    w.AddByte(ATTR_KIND, Kind);
    return Finish(w);
}

int TChatInviteReqCtrl::BuildAck(uint8_t identifier) {
    auto w = Writer();
    w.Begin(PKT_CHAT_INVITE_ACK, identifier);
    WriteSession(w);
    w.AddInt32(ATTR_SENDER, uint32_t(Sender));
    if (Invitee) w.AddInt32(ATTR_TARGET, uint32_t(Invitee));
    return Finish(w);
}

// Echoes the decoded sender, invitee and session together with reason_.
int TChatInviteReqCtrl::BuildNak(uint8_t identifier) {
    auto w = Writer();
    w.Begin(PKT_CHAT_INVITE_NAK, identifier);
    WriteSession(w);
    w.AddInt32(ATTR_SENDER, uint32_t(Sender));
    if (Invitee) w.AddInt32(ATTR_TARGET, uint32_t(Invitee));
    w.AddInt32(ATTR_REASON, uint32_t(reason_));
    return Finish(w);
}

int TChatInviteReqCtrl::Decode(const uint8_t* packet, size_t size) {
    // Invite requests must carry both session attributes and the sender.
    return DecodeWith(packet, size, {ATTR_SERVER_SESSION, ATTR_SESSION_ID, ATTR_SENDER},
                      [&](const jx::TAttribItem& a) {
                          switch (a.Type) {
                              case ATTR_SENDER:
                                  return TakeInt(a, Sender);
                              case ATTR_TARGET:
                                  return TakeInt(a, Invitee);
                              case ATTR_KIND:
                                  return TakeByte(a, Kind);
                              case ATTR_MEMBERS:
                                  // A members attribute with Length under 9 refuses the packet.
                                  if (a.Length < 9) return false;
                                  jx::ForEachVendorAttribute(
                                      a, [&](uint8_t sub, const uint8_t* v, size_t n) {
                                          if (sub == SUB_MEMBER && n == 4)
                                              data_.AddMember(int32_t(jx::GetBE32(v)));
                                      });
                                  return true;
                              default:
                                  return true;
                          }
                      });
}

void TChatInviteAckCtrl::ResetDecoded() {
    TChatCtrl::ResetDecoded();
    Sender = Invitee = 0;
    Kind = 1;
}

int TChatInviteAckCtrl::Decode(const uint8_t* packet, size_t size) {
    // The ack needs the session id and target, but not the server session number.
    return DecodeWith(packet, size, {ATTR_SESSION_ID, ATTR_TARGET}, [&](const jx::TAttribItem& a) {
        switch (a.Type) {
            case ATTR_REASON:
                return TakeInt(a, reason_);
            case ATTR_SENDER:
                return TakeInt(a, Sender);
            case ATTR_TARGET:
                return TakeInt(a, Invitee);
            case ATTR_KIND:
                return TakeByte(a, Kind);
            default:
                return true;
        }
    });
}

// ---------------------------------------------------------------- 66-68

TChatMessageReqCtrl::TChatMessageReqCtrl(jx::TLogMethod log) : TChatCtrl(std::move(log)) {}

void TChatMessageReqCtrl::ResetDecoded() {
    TChatCtrl::ResetDecoded();
    Sender = Target = Sequence = 0;
    Tick = 0;
    Kind = 1;
    LanguageId = kDefaultLanguage;
    IsWide = false;
    FontName.clear();
    FontSize = 0;
    FontColor = 0;
    FontStyle = 0;
    // Scrambled starts at 1, so text in a packet without the flag is still unmasked with the
    // tick's mask.
    Scrambled = 1;
    Text8.clear();
    Text16.clear();
}

// Bytes of a message packet before its text chunks, with the font name counted as FittingFontName
// cuts it; a 5-byte name adds 6 + 5 = 11 to the sum.
size_t TChatMessageReqCtrl::FixedSize() const {
    const size_t font = FittingFontName(FontName).size();
    return jx::PACKET_HEADER_SIZE + 6 + 18 + 6 + 6 + 3 + 6 +  // 33, 34, 35, 38, 56, 27
           2 + 10 + 7 + (6 + font) + 10 + 8 + 7 +             // 54 with its six sub-attributes
           3;                                                 // 67
}

// The sequence sent is data_.MessageCount; the Sequence field is written only by the ack and nak.
int TChatMessageReqCtrl::BuildRequest(uint8_t identifier) {
    Target = 0;  // a message goes to the whole session
    auto w = Writer();
    w.Begin(PKT_CHAT_MESSAGE_REQ, identifier);
    WriteSession(w);
    w.AddInt32(ATTR_SENDER, uint32_t(Sender))
        .AddInt32(ATTR_SEQUENCE, uint32_t(data_.MessageCount))
        .AddByte(ATTR_KIND, Kind);
    uint8_t tick[4];
    // TickSource, when set, overrides the clock. The same four big-endian bytes go into the tick
    // attribute and into the mask, which is how the receiver rebuilds it.
    jx::PutBE32(tick, TickSource ? TickSource() : SystemTick());
    w.Add(ATTR_TICK, tick, 4);
    const std::string_view font = FittingFontName(FontName);
    w.BeginVendor(ATTR_FORMAT)
        .AddVendorInt32(SUB_LANGUAGE, uint32_t(LanguageId))
        .AddVendorByte(SUB_WIDE, IsWide ? 1 : 0)
        .AddVendorText(SUB_FONT_NAME, font)
        .AddVendorInt32(SUB_FONT_COLOR, uint32_t(FontColor))
        .AddVendorWord(SUB_FONT_SIZE, FontSize)
        .AddVendorByte(SUB_FONT_STYLE, FontStyle)
        .EndVendor();
    w.AddByte(ATTR_SCRAMBLED, Scrambled);
    const auto mask = ScrambleMask(tick, GetSecret());

    // The text as bytes: UTF-16 up to its first NUL in little-endian pairs.
    std::string bytes;
    // Narrow text also stops at its first NUL. chunk counts bytes either way: kChunkBytes for
    // narrow, kChunkUnits * 2 for wide.
    size_t chunk;
    if (IsWide) {
        size_t units = std::find(Text16.begin(), Text16.end(), u'\0') - Text16.begin();
        bytes.resize(units * 2);
        for (size_t i = 0; i < units; ++i) {
            bytes[2 * i] = char(Text16[i] & 0xFF);
            bytes[2 * i + 1] = char(Text16[i] >> 8);
        }
        chunk = kChunkUnits * 2;
    } else {
        bytes.assign(Text8.data(), std::find(Text8.begin(), Text8.end(), '\0') - Text8.begin());
        chunk = kChunkBytes;
    }
    // buf holds kChunkBytes, so the wide chunk size must not exceed it.
    uint8_t buf[kChunkBytes];
    // 300 bytes with a 128-byte chunk go out as 128, 128 and 44. Each chunk is masked from the
    // mask's start, as Decode unmasks it, and empty text sends no chunk.
    for (size_t pos = 0; pos < bytes.size(); pos += chunk) {
        const size_t n = std::min(chunk, bytes.size() - pos);
        std::memcpy(buf, bytes.data() + pos, n);
        // Any Scrambled value other than 1 sends the chunk unmasked.
        if (Scrambled == 1) ApplyMask(buf, n, mask);
        w.Add(ATTR_TEXT_CHUNK, buf, n);
    }
    return Finish(w);
}

// Echoes Sender, Target, Sequence and Kind from the decoded request; a zero Target is left out.
int TChatMessageReqCtrl::BuildAck(uint8_t identifier) {
    auto w = Writer();
    w.Begin(PKT_CHAT_MESSAGE_ACK, identifier);
    WriteSession(w);
    w.AddInt32(ATTR_SENDER, uint32_t(Sender));
    if (Target) w.AddInt32(ATTR_TARGET, uint32_t(Target));
    w.AddInt32(ATTR_SEQUENCE, uint32_t(Sequence)).AddByte(ATTR_KIND, Kind);
    return Finish(w);
}

// Same fields as BuildAck, followed by reason_.
int TChatMessageReqCtrl::BuildNak(uint8_t identifier) {
    auto w = Writer();
    w.Begin(PKT_CHAT_MESSAGE_NAK, identifier);
    WriteSession(w);
    w.AddInt32(ATTR_SENDER, uint32_t(Sender));
    if (Target) w.AddInt32(ATTR_TARGET, uint32_t(Target));
    w.AddInt32(ATTR_SEQUENCE, uint32_t(Sequence))
        .AddByte(ATTR_KIND, Kind)
        .AddInt32(ATTR_REASON, uint32_t(reason_));
    return Finish(w);
}

int TChatMessageReqCtrl::Decode(const uint8_t* packet, size_t size) {
    // The mask comes from the tick attribute, so it exists only once that attribute has been seen.
    bool haveMask = false;
    std::array<uint8_t, 16> mask{};
    return DecodeWith(
        packet, size, {ATTR_SERVER_SESSION, ATTR_SESSION_ID, ATTR_SENDER},
        [&](const jx::TAttribItem& a) {
            switch (a.Type) {
                case ATTR_SENDER:
                    return TakeInt(a, Sender);
                case ATTR_TARGET:
                    return TakeInt(a, Target);
                case ATTR_SEQUENCE:
                    return TakeInt(a, Sequence);
                case ATTR_KIND:
                    return TakeByte(a, Kind);
                case ATTR_SCRAMBLED:
                    return TakeByte(a, Scrambled);
                case ATTR_TICK:
                    // The tick must be exactly four bytes. The mask is taken from its raw bytes,
                    // the same bytes the sender hashed.
                    if (!a.IsInt32()) return false;
                    mask = ScrambleMask(a.Value, GetSecret());
                    haveMask = true;
                    Tick = jx::GetBE32(a.Value);
                    return true;
                case ATTR_FORMAT:
                    // A format attribute with Length under 9 refuses the packet. Sub-attributes of
                    // the wrong size are ignored rather than refused.
                    if (a.Length < 9) return false;
                    jx::ForEachVendorAttribute(a, [&](uint8_t sub, const uint8_t* v, size_t n) {
                        switch (sub) {
                            case SUB_LANGUAGE:
                                if (n == 4) LanguageId = int32_t(jx::GetBE32(v));
                                break;
                            case SUB_WIDE:
                                // IsWide is set only when the byte is exactly 1; any other value
                                // means narrow text.
                                if (n == 1) IsWide = v[0] == 1;
                                break;
                            case SUB_FONT_NAME:
                                if (n >= 1) {
                                    // The font name is read up to its first NUL or 1024 bytes,
                                    // whichever comes first.
                                    const size_t m = std::min<size_t>(n, 1024);
                                    FontName.assign(reinterpret_cast<const char*>(v),
                                                    std::find(v, v + m, 0) - v);
                                }
                                break;
                            case SUB_FONT_SIZE:
                                if (n == 2) FontSize = jx::GetBE16(v);
                                break;
                            case SUB_FONT_COLOR:
                                if (n == 4) FontColor = int32_t(jx::GetBE32(v));
                                break;
                            case SUB_FONT_STYLE:
                                if (n == 1) FontStyle = v[0];
                                break;
                            default:
                                break;
                        }
                    });
                    return true;
                case ATTR_TEXT_CHUNK: {
                    // IsWide and Scrambled are read as they stand when each chunk arrives, so the
                    // format and flag attributes affect only the chunks after them.
                    if (a.Length < 3) return false;
                    if (Scrambled == 1 && !haveMask) {
                        // No tick before the chunk: nothing to unmask with.
                        LogFmt(jx::LOG_WARN, "Text chunk before the tick attribute, dropped.");
                        return false;
                    }
                    // buf is one byte longer than the largest value and zero-filled, so an odd
                    // wide chunk pairs its last byte with 0: for n = 5 the last unit is buf[4] |
                    // buf[5] << 8.
                    uint8_t buf[jx::ATTRIB_MAX_VALUE + 1] = {};
                    const size_t n = a.ValueLen();
                    std::memcpy(buf, a.Value, n);
                    if (Scrambled == 1) ApplyMask(buf, n, mask);
                    if (IsWide) {
                        // A NUL unit ends this chunk's text, but later chunks still append to
                        // Text16; narrow chunks likewise keep bytes only up to their first NUL.
                        for (size_t i = 0; i < n; i += 2) {
                            char16_t u = char16_t(buf[i] | (buf[i + 1] << 8));
                            if (u == 0) break;
                            Text16.push_back(u);
                        }
                    } else {
                        Text8.append(reinterpret_cast<const char*>(buf),
                                     std::find(buf, buf + n, 0) - buf);
                    }
                    return true;
                }
                default:
                    return true;
            }
        });
}

void TChatMessageAckCtrl::ResetDecoded() {
    TChatCtrl::ResetDecoded();
    Sender = Target = Sequence = 0;
}

int TChatMessageAckCtrl::Decode(const uint8_t* packet, size_t size) {
    // Message acks need the session id and the sequence.
    return DecodeWith(packet, size, {ATTR_SESSION_ID, ATTR_SEQUENCE},
                      [&](const jx::TAttribItem& a) {
                          switch (a.Type) {
                              case ATTR_REASON:
                                  return TakeInt(a, reason_);
                              case ATTR_SENDER:
                                  return TakeInt(a, Sender);
                              case ATTR_TARGET:
                                  return TakeInt(a, Target);
                              case ATTR_SEQUENCE:
                                  return TakeInt(a, Sequence);
                              default:
                                  return true;
                          }
                      });
}

// ---------------------------------------------------------------- 69-75

void TFileInviteReqCtrl::ResetDecoded() {
    TChatCtrl::ResetDecoded();
    Sender = Target = Value = 0;
    FileName.clear();
}

int TFileInviteReqCtrl::BuildRequest(uint8_t identifier) {
    auto w = Writer();
    w.Begin(PKT_FILE_INVITE_REQ, identifier);
    WriteSession(w);
    w.AddInt32(ATTR_SENDER, uint32_t(Sender));
    if (Target) w.AddInt32(ATTR_TARGET, uint32_t(Target));
    // The file name is cut to ATTRIB_MAX_VALUE bytes so it fits one attribute.
    w.AddText(ATTR_FILE_NAME, std::string_view(FileName).substr(0, jx::ATTRIB_MAX_VALUE))
        .AddInt32(ATTR_FILE_VALUE, uint32_t(Value));
    return Finish(w);
}

int TFileInviteReqCtrl::Decode(const uint8_t* packet, size_t size) {
    return DecodeWith(packet, size, {ATTR_SESSION_ID, ATTR_SENDER, ATTR_FILE_NAME},
                      [&](const jx::TAttribItem& a) {
                          switch (a.Type) {
                              case ATTR_SENDER:
                                  return TakeInt(a, Sender);
                              case ATTR_TARGET:
                                  return TakeInt(a, Target);
                              case ATTR_FILE_VALUE:
                                  return TakeInt(a, Value);
                              case ATTR_FILE_NAME:
                                  // A file-name attribute with Length under 3 is refused; the name
                                  // is kept up to its first NUL.
                                  if (a.Length < 3) return false;
                                  FileName.assign(
                                      reinterpret_cast<const char*>(a.Value),
                                      std::find(a.Value, a.Value + a.ValueLen(), 0) - a.Value);
                                  return true;
                              default:
                                  return true;
                          }
                      });
}

void TFileInviteAckCtrl::ResetDecoded() {
    TChatCtrl::ResetDecoded();
    Sender = Target = 0;
}

int TFileInviteAckCtrl::Decode(const uint8_t* packet, size_t size) {
    return DecodeWith(packet, size, {ATTR_SESSION_ID}, [&](const jx::TAttribItem& a) {
        switch (a.Type) {
            case ATTR_REASON:
                return TakeInt(a, reason_);
            case ATTR_SENDER:
                return TakeInt(a, Sender);
            case ATTR_TARGET:
                return TakeInt(a, Target);
            default:
                return true;
        }
    });
}

// Sizes are only checked; none of these values is stored.
int TFileSendProgressCtrl::Decode(const uint8_t* packet, size_t size) {
    return DecodeWith(packet, size, {ATTR_SESSION_ID}, [&](const jx::TAttribItem& a) {
        switch (a.Type) {
            case ATTR_SENDER:
            case ATTR_TARGET:
            case ATTR_FILE_VALUE2:
            case ATTR_FILE_VALUE3:
                return a.IsInt32();
            default:
                return true;
        }
    });
}

// As for progress, with one value fewer accepted.
int TFileSendProgressAckCtrl::Decode(const uint8_t* packet, size_t size) {
    return DecodeWith(packet, size, {ATTR_SESSION_ID}, [&](const jx::TAttribItem& a) {
        switch (a.Type) {
            case ATTR_SENDER:
            case ATTR_TARGET:
            case ATTR_FILE_VALUE3:
                return a.IsInt32();
            default:
                return true;
        }
    });
}

// ---------------------------------------------------------------- 76, 77

void TChatSecedeNotifyCtrl::ResetDecoded() {
    TChatCtrl::ResetDecoded();
    OwnNumber = 0;
}

int TChatSecedeNotifyCtrl::BuildRequest(uint8_t identifier) {
    auto w = Writer();
    w.Begin(PKT_CHAT_SECEDE, identifier);
    WriteSession(w);
    w.AddInt32(ATTR_OWN_NUMBER, uint32_t(OwnNumber));
    return Finish(w);
}

// The own number is required and is the only field read beyond the session.
int TChatSecedeNotifyCtrl::Decode(const uint8_t* packet, size_t size) {
    return DecodeWith(packet, size, {ATTR_SESSION_ID, ATTR_OWN_NUMBER},
                      [&](const jx::TAttribItem& a) {
                          if (a.Type == ATTR_OWN_NUMBER) return TakeInt(a, OwnNumber);
                          return true;
                      });
}

void TOnLineStatusNotifyCtrl::ResetDecoded() {
    TChatCtrl::ResetDecoded();
    Sender = Target = 0;
    State = ReplyWanted = 0;
}

// Presence carries no session attributes, only sender, optional target, state and reply flag.
int TOnLineStatusNotifyCtrl::BuildRequest(uint8_t identifier) {
    auto w = Writer();
    w.Begin(PKT_ONLINE_STATUS, identifier).AddInt32(ATTR_SENDER, uint32_t(Sender));
    if (Target) w.AddInt32(ATTR_TARGET, uint32_t(Target));
    w.AddByte(ATTR_PRESENCE, State).AddByte(ATTR_REPLY_WANTED, ReplyWanted);
    return Finish(w);
}

int TOnLineStatusNotifyCtrl::Decode(const uint8_t* packet, size_t size) {
    // Needs sender and presence; a missing reply flag leaves ReplyWanted at 0 after a reset.
    return DecodeWith(packet, size, {ATTR_SENDER, ATTR_PRESENCE}, [&](const jx::TAttribItem& a) {
        switch (a.Type) {
            case ATTR_SENDER:
                return TakeInt(a, Sender);
            case ATTR_TARGET:
                return TakeInt(a, Target);
            case ATTR_PRESENCE:
                return TakeByte(a, State);
            case ATTR_REPLY_WANTED:
                return TakeByte(a, ReplyWanted);
            default:
                return true;
        }
    });
}

// ---------------------------------------------------------------- 78-80

void TAddAsFriendReqCtrl::ResetDecoded() {
    TChatCtrl::ResetDecoded();
    Sender = Target = 0;
    text_.fill(0);
}

// Clears the buffer first, so a shorter text leaves no tail of the old one; at most
// kFriendTextUnits units are kept.
void TAddAsFriendReqCtrl::SetText(std::u16string_view text) {
    text_.fill(0);
    const size_t n = std::min(text.size(), kFriendTextUnits);
    std::copy_n(text.begin(), n, text_.begin());
}

// Text up to the first NUL, or the whole buffer when none is found.
std::u16string TAddAsFriendReqCtrl::GetText() const {
    return std::u16string(text_.data(),
                          std::find(text_.begin(), text_.end(), u'\0') - text_.begin());
}

int TAddAsFriendReqCtrl::BuildRequest(uint8_t identifier) {
    auto w = Writer();
    w.Begin(PKT_ADD_FRIEND_REQ, identifier).AddInt32(ATTR_SENDER, uint32_t(Sender));
    if (Target) w.AddInt32(ATTR_TARGET, uint32_t(Target));
    const std::u16string text = GetText();
    // Empty text is left out rather than sent as an empty attribute.
    if (!text.empty()) w.AddText16(ATTR_FRIEND_TEXT, text);
    return Finish(w);
}

int TAddAsFriendReqCtrl::BuildAck(uint8_t identifier) {
    auto w = Writer();
    w.Begin(PKT_ADD_FRIEND_ACK, identifier).AddInt32(ATTR_SENDER, uint32_t(Sender));
    if (Target) w.AddInt32(ATTR_TARGET, uint32_t(Target));
    return Finish(w);
}

int TAddAsFriendReqCtrl::BuildNak(uint8_t identifier) {
    auto w = Writer();
    w.Begin(PKT_ADD_FRIEND_NAK, identifier).AddInt32(ATTR_SENDER, uint32_t(Sender));
    if (Target) w.AddInt32(ATTR_TARGET, uint32_t(Target));
    w.AddInt32(ATTR_REASON, uint32_t(reason_));
    return Finish(w);
}

int TAddAsFriendReqCtrl::Decode(const uint8_t* packet, size_t size) {
    return DecodeWith(packet, size, {ATTR_SENDER}, [&](const jx::TAttribItem& a) {
        switch (a.Type) {
            case ATTR_REASON:
                return TakeInt(a, reason_);
            case ATTR_SENDER:
                return TakeInt(a, Sender);
            case ATTR_TARGET:
                return TakeInt(a, Target);
            case ATTR_FRIEND_TEXT: {
                // Units are little-endian pairs, and an odd trailing byte is ignored: 7 bytes give
                // 3 units. A later text attribute replaces the earlier one completely.
                const size_t units = std::min(a.ValueLen() / 2, kFriendTextUnits);
                text_.fill(0);
                for (size_t i = 0; i < units; ++i)
                    text_[i] = char16_t(a.Value[2 * i] | (a.Value[2 * i + 1] << 8));
                return true;
            }
            default:
                return true;
        }
    });
}

void TAddAsFriendAckCtrl::ResetDecoded() {
    TChatCtrl::ResetDecoded();
    Sender = Target = 0;
}

int TAddAsFriendAckCtrl::Decode(const uint8_t* packet, size_t size) {
    // Friend acks need only the target; sender and reason are optional.
    return DecodeWith(packet, size, {ATTR_TARGET}, [&](const jx::TAttribItem& a) {
        switch (a.Type) {
            case ATTR_REASON:
                return TakeInt(a, reason_);
            case ATTR_SENDER:
                return TakeInt(a, Sender);
            case ATTR_TARGET:
                return TakeInt(a, Target);
            default:
                return true;
        }
    });
}

}  // namespace morvandel::chat
