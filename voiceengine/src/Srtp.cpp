#include "Srtp.h"

#include <nss.h>
#include <srtp2/srtp.h>

#include <atomic>
#include <cstring>
#include <future>

namespace voiceengine {
namespace {

std::atomic<int> g_setUps{0};

// libsrtp's back end opens and closes its own context of the crypto library for every cipher
// it tests and creates; with nobody else holding one, each close unloads the library's token
// module and the next open loads it again (thirteen times in the set-up alone). One context
// held for the life of the process keeps it loaded.
void HoldCryptoBackEnd() {
    static NSSInitContext* const held =
        NSS_InitContext("", "", "", "", nullptr,
                        NSS_INIT_READONLY | NSS_INIT_NOCERTDB | NSS_INIT_NOMODDB |
                            NSS_INIT_FORCEOPEN | NSS_INIT_NOROOTINIT | NSS_INIT_OPTIMIZESPACE);
    (void)held;
}

// Once per process and kept: set-up loads the crypto back end and runs its self-tests, far
// too dear for every engine start, and libsrtp has nothing to give back before the process
// ends. It runs on a thread of its own, started by the first engine start, so that nobody
// waits for it before the first call's keys. The future joins that thread at exit.
std::shared_future<bool>& LibrarySetUp() {
    static std::shared_future<bool> ready = std::async(std::launch::async, [] {
                                                ++g_setUps;
                                                HoldCryptoBackEnd();
                                                return srtp_init() == srtp_err_status_ok;
                                            }).share();
    return ready;
}

}  // namespace

void SrtpSession::startLibrary() {
    (void)LibrarySetUp();
}

bool SrtpSession::initLibrary() {
    return LibrarySetUp().get();
}

int SrtpSession::librarySetUps() {
    return g_setUps.load();
}

SrtpSession::SrtpSession(Direction direction, std::span<const uint8_t, kSrtpKeyLength> key) {
    if (!initLibrary()) return;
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
