// A bare TCP client for talking to the service in tests, plus the client's packets.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "foundation/RadiusDef.h"
#include "localservice/config.h"

namespace lstest {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

class RawClient {
public:
    RawClient(const std::string& address, std::uint16_t port);
    ~RawClient();
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    void Send(const Bytes& bytes);
    void Send(const std::string& text) { Send(Bytes(text.begin(), text.end())); }
    // One read of whatever is there within the wait; empty on time-out or close.
    Bytes ReadSome(std::chrono::milliseconds wait = 5s);
    // The next whole packet by its length field; nullopt on time-out or close.
    std::optional<Bytes> ReadPacket(std::chrono::milliseconds wait = 5s);
    // Exactly n bytes (fewer on time-out or close).
    Bytes ReadBytes(std::size_t n, std::chrono::milliseconds wait = 5s);
    // Everything until the peer closes.
    Bytes ReadToClose(std::chrono::milliseconds wait = 5s);
    // True when the peer closed (reads pending bytes away while waiting).
    bool WaitClosed(std::chrono::milliseconds wait = 5s);
    // True when nothing arrives for the whole wait (and the link stays open).
    bool QuietFor(std::chrono::milliseconds wait);
    int ReadCalls() const { return reads_; }

private:
    int fd_ = -1;
    Bytes pending_;
    bool closed_ = false;
    int reads_ = 0;
    bool Fill(std::chrono::steady_clock::time_point deadline);
};

localservice::Key16 KeyOf(const std::string& password);

// The client's registration request (by number, or by alias when alias is not empty).
Bytes RegistrationRequest(std::uint8_t identifier, std::int32_t number, const std::u16string& alias,
                          const localservice::Key16& key);
Bytes UnregistrationRequest(std::uint8_t identifier, std::int32_t endpointId,
                            const localservice::Key16& key);
Bytes KeepAlive();
Bytes VoicemailCheck(std::int32_t number, const localservice::Key16& key);

struct Parsed {
    std::uint8_t code = 0;
    std::uint8_t identifier = 0;
    jx::TAttribList attrs;
    Bytes bytes;  // the attribute values point in here
    const jx::TAttribItem* Find(std::uint8_t type) const;
    std::vector<const jx::TAttribItem*> All(std::uint8_t type) const;
    std::int32_t Int(std::uint8_t type) const;  // -1 when missing
};
// Parses one packet; fails the test when it does not parse.
Parsed Parse(const Bytes& packet);
bool SignedWith(const Bytes& packet, const localservice::Key16& key);

}  // namespace lstest
