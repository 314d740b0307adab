/*
 * Gives tests a blocking TCP client for the service's signalling port, plus builders for the
 * client's packets. RawClient keeps everything it receives in pending_, filled only by Fill, which
 * polls and reads. The Read methods take bytes from that buffer, so bytes one call leaves over
 * become the start of the next. The builders sign through jx::PacketWriter with the given key.
 * Parse turns an answer into a Parsed whose attributes point into its own copy of the bytes.
 */
#include "raw_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <stdexcept>

#include "foundation/JxMD5.h"
#include "foundation/PackageCtrls.h"
#include "testsupport/Loopback.h"

namespace lstest {

RawClient::RawClient(const std::string& address, std::uint16_t port) {
    // ConnectTcp reports failure with a negative descriptor; throwing here means every client that
    // gets constructed holds a connected socket.
    fd_ = ombrix::testsupport::ConnectTcp(address, port);
    if (fd_ < 0) throw std::runtime_error("connect failed");
}

RawClient::~RawClient() {
    if (fd_ >= 0) close(fd_);
}

void RawClient::Send(const Bytes& bytes) {
    std::size_t off = 0;
    while (off < bytes.size()) {
        // MSG_NOSIGNAL makes a write to a closed peer return an error instead of raising SIGPIPE
        // in the test process; on any error the rest of the bytes is dropped without notice.
        ssize_t n = send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return;
        off += static_cast<std::size_t>(n);
    }
}

// Does one poll and at most one recv of up to 8192 bytes, appended to pending_. It returns false
// on time-out, on a poll error, or once the peer has closed; a zero or failed recv sets closed_,
// so later calls return at once.
bool RawClient::Fill(std::chrono::steady_clock::time_point deadline) {
    if (closed_) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fd_, POLLIN, 0};
    // A deadline already past gives a wait of 0, so poll only checks for data that is already
    // there.
    if (poll(&p, 1, static_cast<int>(std::max<std::int64_t>(0, left.count()))) <= 0) return false;
    std::uint8_t buf[8192];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
        closed_ = true;
        return false;
    }
    ++reads_;
    pending_.insert(pending_.end(), buf, buf + n);
    return true;
}

Bytes RawClient::ReadSome(std::chrono::milliseconds wait) {
    // Waits only when nothing is buffered, then hands over the whole buffer, which may hold
    // several packets or part of one.
    if (pending_.empty()) Fill(std::chrono::steady_clock::now() + wait);
    Bytes out;
    out.swap(pending_);
    return out;
}

std::optional<Bytes> RawClient::ReadPacket(std::chrono::milliseconds wait) {
    auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        if (pending_.size() >= 4) {
            // The big-endian 16-bit length in bytes 2 and 3 counts the whole packet; KeepAlive has
            // 0 and 30 there, so exactly 30 bytes are taken.
            std::size_t len = jx::GetBE16(pending_.data() + 2);
            // A length under 4, or one larger than what is buffered, leaves everything in pending_
            // and keeps reading until the deadline.
            if (len >= 4 && pending_.size() >= len) {
                Bytes p(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(len));
                pending_.erase(pending_.begin(),
                               pending_.begin() + static_cast<std::ptrdiff_t>(len));
                return p;
            }
        }
        if (!Fill(deadline)) return std::nullopt;
    }
}

Bytes RawClient::ReadBytes(std::size_t n, std::chrono::milliseconds wait) {
    auto deadline = std::chrono::steady_clock::now() + wait;
    // Reads until n bytes are buffered or Fill fails; any bytes beyond n stay for the next read.
    while (pending_.size() < n && Fill(deadline)) {
    }
    auto take = std::min(n, pending_.size());
    Bytes out(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(take));
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(take));
    return out;
}

Bytes RawClient::ReadToClose(std::chrono::milliseconds wait) {
    auto deadline = std::chrono::steady_clock::now() + wait;
    // Fill also fails on time-out, so this returns what arrived by the deadline whether or not the
    // peer closed.
    while (Fill(deadline)) {
    }
    Bytes out;
    out.swap(pending_);
    return out;
}

bool RawClient::WaitClosed(std::chrono::milliseconds wait) {
    auto deadline = std::chrono::steady_clock::now() + wait;
    while (!closed_ && std::chrono::steady_clock::now() < deadline) {
        Fill(deadline);
        // Received data is thrown away so the loop keeps reading until EOF or the deadline.
        pending_.clear();
    }
    return closed_;
}

bool RawClient::QuietFor(std::chrono::milliseconds wait) {
    // Bytes already buffered count as something having arrived.
    if (!pending_.empty()) return false;
    // Arriving data makes Fill return true. A close makes it return false but sets closed_. So
    // only a real time-out with the link still open gives true.
    return !Fill(std::chrono::steady_clock::now() + wait) && !closed_;
}

localservice::Key16 KeyOf(const std::string& password) {
    localservice::Key16 key{};
    // The key is the 16-byte MD5 digest of the password bytes.
    jx::MD5Digest(key.data(), password.data(), password.size());
    return key;
}

namespace {
Bytes Finish(jx::PacketWriter& w, const std::uint8_t* buf) {
    std::size_t n = w.Finish();
    // A writer that fails gives length 0: the test is marked failed and an empty packet is
    // returned.
    EXPECT_GT(n, 0u);
    return Bytes(buf, buf + n);
}
}  // namespace

Bytes RegistrationRequest(std::uint8_t identifier, std::int32_t number, const std::u16string& alias,
                          const localservice::Key16& key) {
    std::array<std::uint8_t, 4200> buf{};
    jx::PacketWriter w(buf.data(), key.data());
    const std::uint8_t version[2] = {1, 6};
    w.Begin(1, identifier).Add(1, version, 2).AddByte(4, 3).AddByte(31, 1);
    // Attribute 5 is written only for a registration by alias; attribute 3 is written in both
    // cases, so a request by alias with number 0 carries 0.
    if (!alias.empty()) w.AddText16(5, alias);
    w.AddInt32(3, static_cast<std::uint32_t>(number));
    w.BeginVendor(26).AddVendorInt32(16, 1).AddVendorText(17, "Velmarch softphone").EndVendor();
    // Attribute 68 carries the 16 key bytes themselves, besides the key used for signing.
    w.AddWord(8, 0).Add(68, key.data(), 16).AddInt32(27, 12345);
    return Finish(w, buf.data());
}

Bytes UnregistrationRequest(std::uint8_t identifier, std::int32_t endpointId,
                            const localservice::Key16& key) {
    std::array<std::uint8_t, 4200> buf{};
    jx::PacketWriter w(buf.data(), key.data());
    w.Begin(4, identifier).AddInt32(2, static_cast<std::uint32_t>(endpointId)).AddInt32(27, 99);
    return Finish(w, buf.data());
}

Bytes KeepAlive() {
    // Built by hand and not signed: code 13 in byte 0, length 30 in byte 3, zeros everywhere else.
    Bytes p(30, 0);
    p[0] = 13;
    p[3] = 30;
    return p;
}

Bytes VoicemailCheck(std::int32_t number, const localservice::Key16& key) {
    std::array<std::uint8_t, 4200> buf{};
    jx::PacketWriter w(buf.data(), key.data());
    w.Begin(90, 0).AddInt32(3, static_cast<std::uint32_t>(number));
    return Finish(w, buf.data());
}

const jx::TAttribItem* Parsed::Find(std::uint8_t type) const {
    for (const auto& a : attrs)
        if (a.Type == type) return &a;
    return nullptr;
}

std::vector<const jx::TAttribItem*> Parsed::All(std::uint8_t type) const {
    std::vector<const jx::TAttribItem*> out;
    for (const auto& a : attrs)
        if (a.Type == type) out.push_back(&a);
    return out;
}

std::int32_t Parsed::Int(std::uint8_t type) const {
    auto* a = Find(type);
    // A missing attribute and a non-int32 one both give -1, so a stored -1 cannot be told apart
    // from them.
    if (!a || !a->IsInt32()) return -1;
    return a->AsInt32();
}

Parsed Parse(const Bytes& packet) {
    Parsed p;
    // Copied in before parsing because the parsed attribute values point into p.bytes.
    p.bytes = packet;
    EXPECT_GE(packet.size(), 20u);
    // A shorter packet fails the test and comes back with code 0 and no attributes.
    if (packet.size() < 20) return p;
    p.code = p.bytes[0];
    p.identifier = p.bytes[1];
    EXPECT_EQ(jx::FormatProtocolData(p.bytes.data(), p.bytes.size(), p.attrs), jx::PARSE_OK);
    return p;
}

bool SignedWith(const Bytes& packet, const localservice::Key16& key) {
    return jx::VerifyAuthenticator(packet.data(), packet.size(), key.data());
}

}  // namespace lstest
