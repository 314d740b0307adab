// Sent messages whose arrival is not confirmed, kept apart from the window and the session
// they went out in: each goes again, with its stamp, when its peer is next online, until it
// is confirmed or refused; past a bounded time it is given up.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "parlovine_model/ChatHistory.h"

namespace parlovine {

// A message as typed: its text and the compose font it goes with; once sent, its stamp
// (the tick it first went out with: the same each time it goes) and when that was.
struct TOutgoing {
    std::u16string Text;
    bool IsSms = false;
    std::string FontName;
    int32_t FontSize = 0;
    int32_t Colour = 0;
    uint8_t Style = 0;
    uint32_t Tick = 0;
    std::chrono::system_clock::time_point First{};
};

// A new stamp: the wall clock in milliseconds (its low 32 bits), so that it does not come
// again after the program or the machine starts anew; never the same twice in this process,
// never 0, and later than every stamp handed to MessageStampsAfter.
uint32_t NextMessageStamp();
// A stamp that a former run kept: what this process stamps from now on comes after it,
// even when the clock was set back.
void MessageStampsAfter(uint32_t stamp);

// Main loop only.
class TOutbox {
public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;
    static constexpr std::chrono::hours kGiveUp{24};

    explicit TOutbox(Clock clock = {}, std::chrono::milliseconds giveUp = kGiveUp);

    struct TEntry {
        int32_t Peer = 0;
        TOutgoing Message;
        // Its "not confirmed" mark, which gives way once the outcome is known.
        std::shared_ptr<TChathistory> History;
        TChathistory::TMarkPtr Mark;
        bool Out = false;  // on its way again
    };

    std::chrono::system_clock::time_point Now() const { return clock_(); }
    // A stamped message not confirmed: kept until it is confirmed, refused or given up. One
    // kept already stays as it was, waiting for the next chance.
    void Keep(int32_t peer, const TOutgoing& message, std::shared_ptr<TChathistory> history,
              TChathistory::TMarkPtr mark);
    bool Holds(uint32_t tick) const { return entries_.count(tick) != 0; }
    // Messages a former run kept (read back from their marks): each that this one neither
    // holds nor settled is kept as it was, first sent when it was marked. How many.
    size_t Restore(std::vector<TEntry> entries);
    // Confirmed or refused: it leaves.
    std::optional<TEntry> Take(uint32_t tick);
    // It left (taken or given up) within the give-up time: a copy of it still on its way
    // (held for an invitation, or sent again and not answered) has nothing more to say.
    bool Settled(uint32_t tick) const { return tick != 0 && settled_.count(tick) != 0; }
    // What goes to the peer again now, oldest first, each then on its way.
    std::vector<TOutgoing> TakeDue(int32_t peer);
    // It went out again and got no confirmation: it waits for the next chance.
    void Back(uint32_t tick);
    // Kept past the bounded time: they leave, for the caller to mark failed.
    std::vector<TEntry> Expired();
    bool Waiting(int32_t peer) const;
    // Some of it is not on its way now.
    bool Due(int32_t peer) const;
    std::vector<int32_t> Peers() const;
    size_t Size() const { return entries_.size(); }

private:
    Clock clock_;
    std::chrono::milliseconds giveUp_;
    // By stamp: the order typed.
    std::map<uint32_t, TEntry> entries_;
    // Stamps that left, and when: forgotten after the give-up time.
    std::map<uint32_t, std::chrono::system_clock::time_point> settled_;
    void Settle(uint32_t tick);
};

// What former runs of the program left waiting for a confirmation: the stamped marks in
// the user's histories (`folder`, one "<number>.xml" per friend) written since `since`,
// each with its history, ready to give way. Files not changed since then are not read.
// For a worker: files are read, and mended where they need it.
std::vector<TOutbox::TEntry> FindWaiting(const std::filesystem::path& folder, int32_t own,
                                         std::chrono::system_clock::time_point since,
                                         TChathistory::LogFn log = {});

}  // namespace parlovine
