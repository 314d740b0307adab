#pragma once

#include <cstdint>
#include <span>
#include <vector>

struct srtp_ctx_t_;

namespace voiceengine {

constexpr size_t kSrtpKeyLength = 30;  // 16-byte master key + 14-byte master salt

// One SRTP direction (AES_CM_128_HMAC_SHA1_80 for RTP and RTCP) on libsrtp2.
class SrtpSession {
public:
    enum class Direction { Outbound, Inbound };
    SrtpSession(Direction direction, std::span<const uint8_t, kSrtpKeyLength> key);
    ~SrtpSession();
    SrtpSession(const SrtpSession&) = delete;
    SrtpSession& operator=(const SrtpSession&) = delete;

    bool ok() const { return ctx_ != nullptr; }
    // In place; the vector grows by the authentication tag.
    bool protectRtp(std::vector<uint8_t>& packet);
    bool protectRtcp(std::vector<uint8_t>& packet);
    // In place; false (packet to be dropped) when authentication or replay checks fail.
    bool unprotectRtp(std::vector<uint8_t>& packet);
    bool unprotectRtcp(std::vector<uint8_t>& packet);

    // libsrtp's global set-up, done once per process on a thread of its own: startLibrary
    // begins it and returns at once; initLibrary waits for it and says whether it worked
    // (the engine's start does). A session waits for it by itself.
    static void startLibrary();
    static bool initLibrary();
    // How often the set-up ran in this process (once at most).
    static int librarySetUps();

private:
    srtp_ctx_t_* ctx_ = nullptr;
};

}  // namespace voiceengine
