#include "Srtp.h"

#include <srtp2/srtp.h>

#include <cstring>
#include <mutex>

namespace voiceengine {
bool SrtpSession::initLibrary() {
    // Once per process and kept: set-up loads the crypto back end, far too dear for every
    // engine start, and libsrtp has nothing to give back before the process ends.
    static std::mutex mutex;
    static bool ready = false;
    std::lock_guard lock(mutex);
    if (!ready) ready = srtp_init() == srtp_err_status_ok;
    return ready;
}

SrtpSession::SrtpSession(Direction direction, std::span<const uint8_t, kSrtpKeyLength> key) {
    uint8_t keyCopy[SRTP_MAX_KEY_LEN] = {};
    std::memcpy(keyCopy, key.data(), key.size());
    srtp_policy_t policy;
    std::memset(&policy, 0, sizeof(policy));
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtp);
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtcp);
    policy.ssrc.type = direction == Direction::Outbound ? ssrc_any_outbound : ssrc_any_inbound;
    policy.key = keyCopy;
    policy.window_size = 1024;
    policy.allow_repeat_tx = 1;
    srtp_t ctx = nullptr;
    if (srtp_create(&ctx, &policy) == srtp_err_status_ok) ctx_ = ctx;
    explicit_bzero(keyCopy, sizeof(keyCopy));  // no copy of the key outlives the set-up
}

SrtpSession::~SrtpSession() {
    if (ctx_) srtp_dealloc(ctx_);
}

bool SrtpSession::protectRtp(std::vector<uint8_t>& p) {
    int len = int(p.size());
    p.resize(p.size() + SRTP_MAX_TRAILER_LEN);
    const bool ok = srtp_protect(ctx_, p.data(), &len) == srtp_err_status_ok;
    p.resize(ok ? size_t(len) : 0);
    return ok;
}

bool SrtpSession::protectRtcp(std::vector<uint8_t>& p) {
    int len = int(p.size());
    p.resize(p.size() + SRTP_MAX_TRAILER_LEN + 4);
    const bool ok = srtp_protect_rtcp(ctx_, p.data(), &len) == srtp_err_status_ok;
    p.resize(ok ? size_t(len) : 0);
    return ok;
}

bool SrtpSession::unprotectRtp(std::vector<uint8_t>& p) {
    int len = int(p.size());
    if (len < 12) return false;
    const bool ok = srtp_unprotect(ctx_, p.data(), &len) == srtp_err_status_ok;
    p.resize(ok ? size_t(len) : 0);
    return ok;
}

bool SrtpSession::unprotectRtcp(std::vector<uint8_t>& p) {
    int len = int(p.size());
    if (len < 8) return false;
    const bool ok = srtp_unprotect_rtcp(ctx_, p.data(), &len) == srtp_err_status_ok;
    p.resize(ok ? size_t(len) : 0);
    return ok;
}

}  // namespace voiceengine
