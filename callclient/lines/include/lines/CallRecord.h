// The call data shared by a line, its packet codecs and its media control.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace morvandel {

// An IPv4 address with its octets in dotted order (1.2.3.4 is {1,2,3,4})
// and a port in host order.
struct TMediaAddress {
    std::array<uint8_t, 4> Ip{};
    uint16_t Port = 0;

    bool operator==(const TMediaAddress&) const = default;
    // "a.b.c.d"
    std::string IpText() const;
    // "a.b.c.d:port"
    std::string ToString() const;
    // Parses a dotted IPv4 text; false (and nothing changed) when it is not one.
    bool SetIpText(const std::string& text);
};

struct TCodecEntry {
    uint8_t CodecStyle = 0;
    uint8_t PacketTime = 0;
    uint8_t Vad = 0;
    uint8_t Srtp = 0;

    bool operator==(const TCodecEntry&) const = default;
};

constexpr int kMaxCandidates = 16;

struct TCandidates {
    uint16_t Count = 0;  // never above kMaxCandidates
    std::array<TMediaAddress, kMaxCandidates> Items{};
    TMediaAddress External;
};

enum : uint8_t { CALL_DIR_NONE = 0, CALL_DIR_INCOMING = 1, CALL_DIR_OUTGOING = 2 };
enum : uint8_t { RTP_PATH_NONE = 0, RTP_PATH_DIRECT = 1, RTP_PATH_RELAYED = 2 };

constexpr size_t kNumberSize = 32;
constexpr size_t kCallerTextSize = 128;

// The record of one call. Text fields are NUL-terminated when shorter than
// their field; numbers may fill all 32 bytes.
struct TCallRecord {
    int32_t EndpointId = 0;
    int32_t ConnectionId = 0;
    std::array<uint8_t, 16> SessionId{};
    uint8_t Direction = CALL_DIR_NONE;
    TCodecEntry Codec;
    uint8_t ModeChangeAllowed = 0;
    uint16_t Attr15 = 0;
    uint8_t CallModel = 0;
    int32_t Reason = 0;
    char CalledNumber[kNumberSize]{};
    char CallerNumber[kNumberSize]{};
    char CallerText[kCallerTextSize]{};
    int32_t CallerId = 0;
    int32_t AccountValue = 0;
    int32_t AdmitValue = 0;
    TCandidates LocalCandidates;
    TCandidates PeerCandidates;
    uint8_t RTPpathState = RTP_PATH_NONE;
    uint8_t SelfTunnel = 0;
    TMediaAddress LocalMediaAddress;
    uint8_t PeerTunnel = 0;
    TMediaAddress RemoteMediaAddress;
};

// Copies text into a fixed number field: zero-padded, cut to the field.
void SetNumberField(char (&field)[kNumberSize], const std::string& text);
// The text of a field that may fill its whole size without a NUL.
std::string FieldText(const char* field, size_t size);

}  // namespace morvandel
