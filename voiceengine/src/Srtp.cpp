// The low-level AES and SHA-1 calls are deprecated in favour of the fetching layer, which
// is what they are here to avoid.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "Srtp.h"

#include <openssl/crypto.h>
#include <openssl/modes.h>

#include <cstring>

namespace voiceengine {
namespace {

void putBe32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

uint32_t be32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// Length of the RTP header with its CSRCs and extension; 0 when the packet is shorter.
size_t rtpHeaderLength(const uint8_t* p, size_t n) {
    if (n < 12) return 0;
    size_t h = 12 + 4 * size_t(p[0] & 0x0F);
    if (p[0] & 0x10) {
        if (n < h + 4) return 0;
        h += 4 + 4 * (size_t(p[h + 2]) << 8 | p[h + 3]);
    }
    return h <= n ? h : 0;
}

void aesBlock(const unsigned char in[16], unsigned char out[16], const void* key) {
    AES_encrypt(in, out, static_cast<const AES_KEY*>(key));
}

// AES in counter mode from the 16-byte initial counter block.
void aesCtr(const AES_KEY& key, const uint8_t iv[16], uint8_t* data, size_t n) {
    uint8_t counter[16], stream[16] = {};
    std::memcpy(counter, iv, 16);
    unsigned int used = 0;
    CRYPTO_ctr128_encrypt(data, data, n, &key, counter, stream, &used, aesBlock);
    OPENSSL_cleanse(stream, sizeof(stream));
}

}  // namespace

SrtpSession::Keys::~Keys() {
    OPENSSL_cleanse(this, sizeof(*this));
}

template <size_t N>
bool SrtpSession::ReplayWindow<N>::fresh(uint64_t index) const {
    if (!any || index > top) return true;
    const uint64_t back = top - index;
    return back < N && !seen.test(size_t(back));
}

template <size_t N>
void SrtpSession::ReplayWindow<N>::accept(uint64_t index) {
    if (!any) {
        any = true;
        top = index;
        seen.reset();
        seen.set(0);
    } else if (index > top) {
        const uint64_t by = index - top;
        if (by >= N)
            seen.reset();
        else
            seen <<= size_t(by);
        seen.set(0);
        top = index;
    } else {
        seen.set(size_t(top - index));
    }
}

// Both directions keep a stream per SSRC: the sender's roll-over count, the receiver's replay
// window.
SrtpSession::SrtpSession(Direction, std::span<const uint8_t, kSrtpKeyLength> key) {
    ok_ = derive(key.data(), key.data() + 16, 0, rtpKeys_) &&
          derive(key.data(), key.data() + 16, 3, rtcpKeys_);
}

SrtpSession::~SrtpSession() = default;

// Session keys by the AES-CM key derivation with a key derivation rate of 0: labels
// first .. first+2 are the encryption key, the authentication key and the salt.
bool SrtpSession::derive(const uint8_t* masterKey, const uint8_t* masterSalt, uint8_t firstLabel,
                         Keys& k) {
    AES_KEY master;
    if (AES_set_encrypt_key(masterKey, 128, &master) != 0) return false;
    auto keystream = [&](uint8_t label, uint8_t* out, size_t n) {
        uint8_t iv[16] = {};
        std::memcpy(iv, masterSalt, 14);
        iv[7] ^= label;
        std::memset(out, 0, n);
        aesCtr(master, iv, out, n);
    };
    uint8_t cipherKey[16], authKey[20];
    keystream(firstLabel, cipherKey, sizeof(cipherKey));
    keystream(uint8_t(firstLabel + 1), authKey, sizeof(authKey));
    keystream(uint8_t(firstLabel + 2), k.salt, sizeof(k.salt));
    bool ok = AES_set_encrypt_key(cipherKey, 128, &k.cipher) == 0;
    // HMAC: the key padded to a block, XORed with the inner and the outer pad.
    uint8_t pad[SHA_CBLOCK] = {};
    std::memcpy(pad, authKey, sizeof(authKey));
    for (auto& b : pad) b ^= 0x36;
    ok = ok && SHA1_Init(&k.inner) == 1 && SHA1_Update(&k.inner, pad, sizeof(pad)) == 1;
    for (auto& b : pad) b ^= 0x36 ^ 0x5c;
    ok = ok && SHA1_Init(&k.outer) == 1 && SHA1_Update(&k.outer, pad, sizeof(pad)) == 1;
    OPENSSL_cleanse(pad, sizeof(pad));
    OPENSSL_cleanse(&master, sizeof(master));
    OPENSSL_cleanse(cipherKey, sizeof(cipherKey));
    OPENSSL_cleanse(authKey, sizeof(authKey));
    return ok;
}

bool SrtpSession::estimate(const Stream& s, uint16_t seq, uint64_t& index) {
    if (!s.started) {
        index = seq;
        return true;
    }
    int64_t roc = s.roc;
    if (s.lastSeq < 32768) {
        if (int(seq) - int(s.lastSeq) > 32768) --roc;
    } else if (int(s.lastSeq) - 32768 > int(seq)) {
        ++roc;
    }
    if (roc < 0 || roc > int64_t(UINT32_MAX)) return false;
    index = uint64_t(roc) << 16 | seq;
    return true;
}

void SrtpSession::advance(Stream& s, uint64_t index) {
    const uint64_t last = uint64_t(s.roc) << 16 | s.lastSeq;
    if (!s.started || index > last) {
        s.roc = uint32_t(index >> 16);
        s.lastSeq = uint16_t(index);
        s.started = true;
    }
}

void SrtpSession::crypt(const Keys& k, uint32_t ssrc, uint64_t index, uint8_t* data, size_t n) {
    uint8_t iv[16] = {};
    std::memcpy(iv, k.salt, 14);
    for (int i = 0; i < 4; ++i) iv[4 + i] ^= uint8_t(ssrc >> (24 - 8 * i));
    for (int i = 0; i < 6; ++i) iv[8 + i] ^= uint8_t(index >> (40 - 8 * i));
    aesCtr(k.cipher, iv, data, n);
}

void SrtpSession::tag(const Keys& k, const uint8_t* data, size_t n, const uint8_t* tail,
                      size_t tailN, uint8_t* out) {
    uint8_t inner[SHA_DIGEST_LENGTH], full[SHA_DIGEST_LENGTH];
    SHA_CTX c = k.inner;
    SHA1_Update(&c, data, n);
    if (tailN) SHA1_Update(&c, tail, tailN);
    SHA1_Final(inner, &c);
    c = k.outer;
    SHA1_Update(&c, inner, sizeof(inner));
    SHA1_Final(full, &c);
    std::memcpy(out, full, kTagLength);
    OPENSSL_cleanse(&c, sizeof(c));
}

bool SrtpSession::protectRtp(std::vector<uint8_t>& p) {
    const size_t header = rtpHeaderLength(p.data(), p.size());
    if (!ok_ || header == 0) return false;
    const uint16_t seq = uint16_t(p[2] << 8 | p[3]);
    Stream& s = streams_[be32(&p[8])];
    uint64_t index = 0;
    // The sender may send a sequence number again (a retransmission keeps its index).
    if (!estimate(s, seq, index)) return false;
    advance(s, index);
    crypt(rtpKeys_, be32(&p[8]), index, p.data() + header, p.size() - header);
    uint8_t roc[4];
    putBe32(roc, uint32_t(index >> 16));
    const size_t n = p.size();
    p.resize(n + kTagLength);
    tag(rtpKeys_, p.data(), n, roc, 4, p.data() + n);
    return true;
}

bool SrtpSession::unprotectRtp(std::vector<uint8_t>& p) {
    if (!ok_ || p.size() < 12 + kTagLength) return false;
    const size_t n = p.size() - kTagLength;
    const size_t header = rtpHeaderLength(p.data(), n);
    if (header == 0) return false;
    const uint32_t ssrc = be32(&p[8]);
    const uint16_t seq = uint16_t(p[2] << 8 | p[3]);
    auto found = streams_.find(ssrc);
    const Stream fresh;
    const Stream& known = found != streams_.end() ? found->second : fresh;
    uint64_t index = 0;
    if (!estimate(known, seq, index) || !known.rtp.fresh(index)) return false;
    uint8_t roc[4], expected[kTagLength];
    putBe32(roc, uint32_t(index >> 16));
    tag(rtpKeys_, p.data(), n, roc, 4, expected);
    if (CRYPTO_memcmp(expected, p.data() + n, kTagLength) != 0) return false;
    // Only a packet that authenticates makes a stream.
    Stream& s = found != streams_.end() ? found->second : streams_[ssrc];
    s.rtp.accept(index);
    advance(s, index);
    crypt(rtpKeys_, ssrc, index, p.data() + header, n - header);
    p.resize(n);
    return true;
}

bool SrtpSession::protectRtcp(std::vector<uint8_t>& p) {
    if (!ok_ || p.size() < 8) return false;
    const uint32_t ssrc = be32(&p[4]);
    Stream& s = streams_[ssrc];
    s.rtcpIndex = (s.rtcpIndex + 1) & 0x7FFFFFFF;
    crypt(rtcpKeys_, ssrc, s.rtcpIndex, p.data() + 8, p.size() - 8);
    const size_t n = p.size();
    p.resize(n + 4 + kTagLength);
    putBe32(&p[n], 0x80000000u | s.rtcpIndex);  // E: encrypted
    tag(rtcpKeys_, p.data(), n + 4, nullptr, 0, p.data() + n + 4);
    return true;
}

bool SrtpSession::unprotectRtcp(std::vector<uint8_t>& p) {
    if (!ok_ || p.size() < 8 + 4 + kTagLength) return false;
    const size_t n = p.size() - 4 - kTagLength;
    const uint32_t ssrc = be32(&p[4]);
    const uint32_t word = be32(&p[n]);
    const uint32_t index = word & 0x7FFFFFFF;
    auto found = streams_.find(ssrc);
    if (found != streams_.end() && !found->second.rtcp.fresh(index)) return false;
    uint8_t expected[kTagLength];
    tag(rtcpKeys_, p.data(), n + 4, nullptr, 0, expected);
    if (CRYPTO_memcmp(expected, p.data() + n + 4, kTagLength) != 0) return false;
    Stream& s = found != streams_.end() ? found->second : streams_[ssrc];
    s.rtcp.accept(index);
    if (word & 0x80000000u) crypt(rtcpKeys_, ssrc, index, p.data() + 8, n - 8);
    p.resize(n);
    return true;
}

}  // namespace voiceengine
