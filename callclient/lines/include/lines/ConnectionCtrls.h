// Call-signalling packet codecs: one class per packet kind. Builders read the
// codec's call record; decoders fill it from a received packet.
#pragma once

#include <cstdint>
#include <vector>

#include "foundation/PackageCtrls.h"
#include "lines/CallRecord.h"

namespace morvandel {

// Packet codes of call signalling.
enum : uint8_t {
    CODE_IRQ = 7,
    CODE_ARQ = 21,
    CODE_ACF = 22,
    CODE_ARJ = 23,
    CODE_DRQ = 24,
    CODE_DCF = 25,
    CODE_DRJ = 26,
    CODE_CRQ = 31,
    CODE_CCF = 32,
    CODE_CRQ_NAK = 33,
    CODE_SETUP = 34,
    CODE_SETUP_ACK = 35,
    CODE_SETUP_NAK = 36,
    CODE_SETUP2 = 37,
    CODE_SETUP2_ACK = 38,
    CODE_SETUP2_NAK = 39,
    CODE_ALERTING = 40,
    CODE_ALERTING_ACK = 41,
    CODE_ALERTING_NAK = 42,
    CODE_START = 43,
    CODE_START_ACK = 44,
    CODE_START_NAK = 45,
    CODE_MODE_CHANGE = 46,
    CODE_MODE_CHANGE_ACK = 47,
    CODE_MODE_CHANGE_NAK = 48,
    CODE_USER_INPUT = 128,
};

// Attribute types of call signalling.
enum : uint8_t {
    CATTR_ENDPOINT_ID = 2,
    CATTR_RESULT = 9,
    CATTR_DRQ_REASON = 12,
    CATTR_CALL_MODEL = 14,
    CATTR_15 = 15,
    CATTR_CALLED = 16,
    CATTR_CALLING = 17,
    CATTR_CONNECTION_ID = 18,
    CATTR_CANDIDATES = 19,
    CATTR_CODEC = 20,
    CATTR_ACCOUNT = 21,
    CATTR_KEY = 24,
    CATTR_TICK = 27,
    CATTR_TUNNEL = 28,
    CATTR_SESSION_ID = 29,
    CATTR_MEDIA_PATH = 32,
};

// Sub-attributes of the containers.
enum : uint8_t {
    SUB_NUMBER = 1,
    SUB_CALLER_TEXT = 3,
    SUB_CALLER_ID = 4,
    SUB_CANDIDATE = 32,
    SUB_EXTERNAL = 34,
    SUB_PATH_STATE = 37,
    SUB_LOCAL_ADDR = 38,
    SUB_REMOTE_ADDR = 39,
    SUB_CODEC_STYLE = 50,
    SUB_PACKET_TIME = 51,
    SUB_VAD = 52,
    SUB_SRTP = 53,
    SUB_ACCOUNT_VALUE = 64,
    SUB_ADMIT_VALUE = 65,
};

// Codec style that announces the mode-change capability.
constexpr uint8_t CODEC_MODE_CHANGE = 254;

// Wire form of a media address: octets reversed, then the port big-endian.
void PutMediaAddress(uint8_t out[6], const TMediaAddress& a);
TMediaAddress GetMediaAddress(const uint8_t in[6]);

// Milliseconds since the system started (attribute 27).
uint32_t TickCountMs();

class TConnectionCtrl : public jx::TPackageCtrl {
public:
    using jx::TPackageCtrl::TPackageCtrl;

    TCallRecord& Body() { return body_; }
    const TCallRecord& Body() const { return body_; }
    void SetBody(const TCallRecord& record) { body_ = record; }

protected:
    // Clears the whole body (the DRQ-like codecs clear it too: nothing of an
    // earlier packet may survive into the next decode).
    void ResetDecoded() override;
    // Ends a decode: the session id is what the pool finds the line by, so a
    // packet without one is refused.
    int FinishDecode(const uint8_t* packet, size_t size, bool sawSession, bool check = true);
    void AddHead(jx::PacketWriter& w, bool withEndpoint = true) const;

    TCallRecord body_;
};

class TConnectionARQ : public TConnectionCtrl {
public:
    using TConnectionCtrl::TConnectionCtrl;
    int BuildRequest(uint8_t identifier) override;
    int Decode(const uint8_t* packet, size_t size) override;
};

class TConnectionCRQ : public TConnectionCtrl {
public:
    using TConnectionCtrl::TConnectionCtrl;
    int BuildAck(uint8_t identifier) override;
    int BuildNak(uint8_t identifier) override;
    int Decode(const uint8_t* packet, size_t size) override;
};

class TConnectionDRQ : public TConnectionCtrl {
public:
    using TConnectionCtrl::TConnectionCtrl;
    int BuildRequest(uint8_t identifier) override;
    int Decode(const uint8_t* packet, size_t size) override;

    int32_t DrqReason = 0;

protected:
    void ResetDecoded() override;
};

// Requests of the IRQ, Alerting and Start kinds share one layout.
class TConnectionSimple : public TConnectionCtrl {
public:
    TConnectionSimple(uint8_t requestCode, bool hasAnswers, jx::TLogMethod log = {})
        : TConnectionCtrl(std::move(log)), code_(requestCode), answers_(hasAnswers) {}
    int BuildRequest(uint8_t identifier) override;
    int BuildAck(uint8_t identifier) override;
    int BuildNak(uint8_t identifier) override;
    int Decode(const uint8_t* packet, size_t size) override;

private:
    uint8_t code_;
    bool answers_;
};

class TConnectionIRQ : public TConnectionSimple {
public:
    explicit TConnectionIRQ(jx::TLogMethod log = {})
        : TConnectionSimple(CODE_IRQ, false, std::move(log)) {}
};

class TConnectionAlerting : public TConnectionSimple {
public:
    explicit TConnectionAlerting(jx::TLogMethod log = {})
        : TConnectionSimple(CODE_ALERTING, true, std::move(log)) {}
};

class TConnectionStart : public TConnectionSimple {
public:
    explicit TConnectionStart(jx::TLogMethod log = {})
        : TConnectionSimple(CODE_START, true, std::move(log)) {}
};

class TConnectionSetup : public TConnectionCtrl {
public:
    using TConnectionCtrl::TConnectionCtrl;
    int BuildRequest(uint8_t identifier) override;
    int Decode(const uint8_t* packet, size_t size) override;

    // The pool's codec list; the caller keeps it alive and unchanged while building.
    void SetCodecList(const std::vector<TCodecEntry>* list) { codecs_ = list; }

private:
    const std::vector<TCodecEntry>* codecs_ = nullptr;
};

class TConnectionSetup2 : public TConnectionCtrl {
public:
    using TConnectionCtrl::TConnectionCtrl;
    int BuildRequest(uint8_t identifier) override;
    int Decode(const uint8_t* packet, size_t size) override;
};

class TConnectionModeChange : public TConnectionCtrl {
public:
    using TConnectionCtrl::TConnectionCtrl;
    int BuildRequest(uint8_t identifier) override;
    int BuildAck(uint8_t identifier) override;
    int BuildNak(uint8_t identifier) override;
    int Decode(const uint8_t* packet, size_t size) override;

    TCodecEntry Mode;
};

class TConnectionUserInput : public TConnectionCtrl {
public:
    using TConnectionCtrl::TConnectionCtrl;
    int BuildRequest(uint8_t identifier) override;
    int Decode(const uint8_t* packet, size_t size) override;

    uint8_t Key = 0;
};

}  // namespace morvandel
