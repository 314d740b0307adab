// Acknowledgements (67) of received messages, from the moment a message arrives until
// they have gone out on a link that stayed up. They outlive the chat manager that made
// them: a message stored after its user's link dropped, or acknowledged on a link that was
// already dead (a program frozen past the service's keep-alive time sends into the closed
// link before it notices), is still acknowledged once the same user is registered again.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

namespace morvandel::chat {

class TAckLedger {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    using SendMethod = std::function<void(const uint8_t* packet, size_t len)>;
    using Key = std::array<uint8_t, 16>;

    // Acknowledgements kept, at most (the oldest sent one goes first, then the oldest).
    static constexpr size_t kCapacity = 4096;
    // A dead link is noticed within two keep-alive periods: what was sent this long before
    // its manager stopped may not have arrived, and goes out again.
    static constexpr std::chrono::seconds kDoubtWindow{120};

    explicit TAckLedger(Clock clock = {}, std::chrono::milliseconds doubtWindow = kDoubtWindow);

    // Acknowledgements of this user (number, signed with key) go out through send from
    // now on, those that waited for the user's registration first. Returns the link's
    // handle for Detach.
    uint64_t Attach(int32_t number, const Key& key, SendMethod send);
    // The link's manager stops: nothing more goes out through it, and what it sent
    // within the doubt window and the link is not known to have carried waits for the
    // user's next Attach.
    void Detach(uint64_t link);
    // A keep-alive goes out on the link; the service answered the oldest one still
    // unanswered: what went out before that keep-alive reached it, and is not sent again.
    void Probe(uint64_t link);
    void Answered(uint64_t link);

    // A received message's acknowledgement, held until the host says it is stored;
    // returns its receipt (never 0).
    uint32_t Hold(int32_t number, const Key& key, std::vector<uint8_t> ack);
    // The host stored the message: its acknowledgement goes out now, or at the user's
    // next registration. Not stored: dropped. 80 for a receipt that is not held.
    int Stored(uint32_t receipt, bool stored);

    // Stored acknowledgements waiting for their user's registration.
    size_t Waiting(int32_t number) const;

private:
    struct Entry {
        int32_t number = 0;
        Key key{};
        std::vector<uint8_t> ack;
        bool stored = false;
    };
    struct Sent {
        uint32_t receipt = 0;
        uint64_t link = 0;
        uint64_t serial = 0;  // in the order sent
        std::chrono::steady_clock::time_point at;
        Entry entry;
    };
    struct Link {
        int32_t number = 0;
        Key key{};
        SendMethod send;
        // Per keep-alive not yet answered: the serial of the last acknowledgement sent
        // before it.
        std::deque<uint64_t> probes;
    };

    // Under mu_.
    void SendLocked(uint32_t receipt, Entry entry, uint64_t link, const Link& to);
    const Link* LinkForLocked(int32_t number, const Key& key, uint64_t* id) const;
    void PruneLocked();
    void MakeRoomLocked();

    Clock clock_;
    std::chrono::milliseconds doubtWindow_;
    mutable std::mutex mu_;
    uint32_t nextReceipt_ = 0;
    uint64_t nextLink_ = 0;
    uint64_t sentSerial_ = 0;
    std::map<uint32_t, Entry> open_;  // held for the host, or stored and waiting
    std::deque<Sent> sent_;           // in the order sent
    std::map<uint64_t, Link> links_;
};

}  // namespace morvandel::chat
