#pragma once

#include <bitset>
#include <cstdint>
#include <map>
#include <span>
#include <vector>

#include <openssl/aes.h>
#include <openssl/sha.h>

namespace voiceengine {

constexpr size_t kSrtpKeyLength = 30;  // 16-byte master key + 14-byte master salt

// One SRTP direction, AES_CM_128_HMAC_SHA1_80 for RTP and RTCP, on the process's libcrypto
// (already loaded for the relay client): a separate SRTP library would load and initialise a
// second crypto stack of its own. The block cipher and the hash are called directly: the
// algorithm-fetching layer would set up every provider, megabytes of resident memory.
class SrtpSession {
public:
    enum class Direction { Outbound, Inbound };
    SrtpSession(Direction direction, std::span<const uint8_t, kSrtpKeyLength> key);
    ~SrtpSession();
    SrtpSession(const SrtpSession&) = delete;
    SrtpSession& operator=(const SrtpSession&) = delete;

    bool ok() const { return ok_; }
    // In place; the vector grows by the authentication tag (and the SRTCP index).
    bool protectRtp(std::vector<uint8_t>& packet);
    bool protectRtcp(std::vector<uint8_t>& packet);
    // In place; false (packet to be dropped) when authentication or replay checks fail.
    bool unprotectRtp(std::vector<uint8_t>& packet);
    bool unprotectRtcp(std::vector<uint8_t>& packet);

    static constexpr size_t kTagLength = 10;
    static constexpr size_t kRtpWindow = 1024, kRtcpWindow = 128;

private:
    // Session keys of RTP or RTCP: the expanded cipher key, the hash states after the
    // HMAC key's inner and outer blocks, the salt.
    struct Keys {
        AES_KEY cipher{};
        SHA_CTX inner{}, outer{};
        uint8_t salt[14] = {};
        ~Keys();
    };
    template <size_t N>
    struct ReplayWindow {
        bool any = false;
        uint64_t top = 0;     // highest index accepted
        std::bitset<N> seen;  // bit k: top - k was accepted
        bool fresh(uint64_t index) const;
        void accept(uint64_t index);
    };
    struct Stream {  // one SSRC
        uint32_t roc = 0;
        uint16_t lastSeq = 0;  // s_l: highest sequence number of the current roll-over count
        bool started = false;
        uint32_t rtcpIndex = 0;  // sending: last SRTCP index used
        ReplayWindow<kRtpWindow> rtp;
        ReplayWindow<kRtcpWindow> rtcp;
    };

    bool derive(const uint8_t* masterKey, const uint8_t* masterSalt, uint8_t firstLabel, Keys& k);
    // Estimated packet index from the sequence number; false when it would be before index 0.
    static bool estimate(const Stream& s, uint16_t seq, uint64_t& index);
    static void advance(Stream& s, uint64_t index);
    static void crypt(const Keys& k, uint32_t ssrc, uint64_t index, uint8_t* data, size_t n);
    static void tag(const Keys& k, const uint8_t* data, size_t n, const uint8_t* tail, size_t tailN,
                    uint8_t* out);

    Keys rtpKeys_, rtcpKeys_;
    std::map<uint32_t, Stream> streams_;
    bool ok_ = false;
};

}  // namespace voiceengine
