// Faults a test can switch on in the running signalling server. Any thread may set them;
// the server reads them on its own thread for each connection, packet and write.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>

namespace localservice {

class FaultScript {
public:
    enum class Drop {
        Never,
        OnConnect,              // accept, then close at once
        OnRegistrationRequest,  // close when a registration request arrives, unanswered
        AfterConfirm,           // close right after the registration confirm is written
    };

    struct State {
        bool silent = false;
        Drop drop = Drop::Never;
        std::size_t splitSize = 0;  // 0: whole packets
        std::chrono::milliseconds splitGap{20};
        int coalesce = 0;  // 0 or 1: off
        std::chrono::milliseconds coalesceLimit{1000};
        std::optional<std::uint16_t> badLength;
        std::optional<std::int32_t> refuseReason;
        std::set<std::int32_t> cut;
    };

    // Read nothing and answer nothing (keep-alive included); links stay open.
    void Silence(bool on) {
        Set([&](State& s) { s.silent = on; });
    }
    // The link of a registered user carries nothing either way, as a cut network would:
    // what it sends is dropped unheard (so the keep-alive time runs), what goes to it is
    // dropped; the link stays open.
    void Cut(std::int32_t number, bool on) {
        Set([&](State& s) { on ? void(s.cut.insert(number)) : void(s.cut.erase(number)); });
    }
    bool IsCut(std::int32_t number) const {
        std::lock_guard lock(mutex_);
        return number != 0 && state_.cut.count(number) != 0;
    }
    void DropLink(Drop when) {
        Set([&](State& s) { s.drop = when; });
    }
    // Every packet goes out in slices of `slice` bytes, one write each, `gap` apart.
    void SplitWrites(std::size_t slice,
                     std::chrono::milliseconds gap = std::chrono::milliseconds(20)) {
        Set([&](State& s) { s.splitSize = slice, s.splitGap = gap; });
    }
    // Packets to a client are held until `packets` are waiting, then go out in one write
    // (or after `limit`, so nothing is held for ever).
    void Coalesce(int packets, std::chrono::milliseconds limit = std::chrono::milliseconds(1000)) {
        Set([&](State& s) { s.coalesce = packets, s.coalesceLimit = limit; });
    }
    // The next packet written to any client carries this length field; when it is longer
    // than the packet, zero bytes follow so that the client sees that many bytes (up to a
    // little more than a receive buffer).
    void BadLength(std::uint16_t length) {
        Set([&](State& s) { s.badLength = length; });
    }
    // Every registration is refused with this reason (nullopt: normal checks).
    void RefuseWith(std::optional<std::int32_t> reason) {
        Set([&](State& s) { s.refuseReason = reason; });
    }
    void Reset() {
        Set([](State& s) { s = State{}; });
    }

    State Get() const {
        std::lock_guard lock(mutex_);
        return state_;
    }
    // Takes the pending bad length (it applies to one packet only).
    std::optional<std::uint16_t> TakeBadLength() {
        std::lock_guard lock(mutex_);
        auto v = state_.badLength;
        state_.badLength.reset();
        return v;
    }

private:
    template <typename F>
    void Set(F f) {
        std::lock_guard lock(mutex_);
        f(state_);
    }
    mutable std::mutex mutex_;
    State state_;
};

}  // namespace localservice
