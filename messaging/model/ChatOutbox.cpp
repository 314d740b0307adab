/*
 * Keeps sent chat messages that are not confirmed yet, keyed by their stamp, until an answer or an
 * age limit settles them; it also hands out the stamps. A message enters with Keep and is handed
 * out for sending by TakeDue. It comes back with Back when that try goes unanswered, and it leaves
 * by Take on an answer or by Expired when too old. Settled stamps are remembered for the age
 * limit, so that the answer to a late copy is recognised. FindWaiting reads waiting messages back
 * from history files, and Restore puts them back in.
 */
#include "parlovine_model/ChatOutbox.h"

#include <atomic>
#include <climits>
#include <set>
#include <string>
#include <system_error>
#include <utility>

#include "foundation/Funbase.h"

namespace parlovine {

namespace {
// The last stamp handed out, shared by all outboxes; 0 means none yet.
std::atomic<uint32_t> gLastStamp{0};
}  // namespace

uint32_t NextMessageStamp() {
    const auto now = static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                               std::chrono::system_clock::now().time_since_epoch())
                                               .count());
    uint32_t prev = gLastStamp.load();
    uint32_t next = 0;
    do {
        // Later than the last one (a burst within one millisecond counts on), never 0.
        next = prev == 0 || static_cast<int32_t>(now - prev) > 0 ? now : prev + 1;
        // 0 stays free, because a Tick of 0 means not stamped yet.
        if (next == 0) next = 1;
    } while (!gLastStamp.compare_exchange_weak(prev, next));
    return next;
}

void MessageStampsAfter(uint32_t stamp) {
    uint32_t prev = gLastStamp.load();
    // Raises the last stamp only if stamp is later. A failed exchange reloads prev, and the check
    // runs again.
    while ((prev == 0 || static_cast<int32_t>(stamp - prev) > 0) &&
           !gLastStamp.compare_exchange_weak(prev, stamp)) {
    }
}

// With no clock given, the system clock is used.
TOutbox::TOutbox(Clock clock, std::chrono::milliseconds giveUp)
    : clock_(clock ? std::move(clock) : Clock(&std::chrono::system_clock::now)), giveUp_(giveUp) {}

void TOutbox::Keep(int32_t peer, const TOutgoing& message, std::shared_ptr<TChathistory> history,
                   TChathistory::TMarkPtr mark) {
    if (message.Tick == 0) return;
    // A stamp already held keeps its first entry and mark; it is only made due again.
    auto [it, added] = entries_.try_emplace(message.Tick);
    if (!added) {
        it->second.Out = false;
        return;
    }
    it->second = TEntry{peer, message, std::move(history), std::move(mark), false};
    // Its age, for Expired, counts from its first sending, or from now if that is unknown.
    if (it->second.Message.First == std::chrono::system_clock::time_point{})
        it->second.Message.First = clock_();
}

std::optional<TOutbox::TEntry> TOutbox::Take(uint32_t tick) {
    auto it = entries_.find(tick);
    if (it == entries_.end()) return std::nullopt;
    TEntry e = std::move(it->second);
    entries_.erase(it);
    Settle(tick);
    return e;
}

void TOutbox::Settle(uint32_t tick) {
    const auto now = clock_();
    // Forgets stamps settled giveUp_ ago or more, so the map only holds recent outcomes.
    std::erase_if(settled_, [&](const auto& s) { return now - s.second >= giveUp_; });
    settled_[tick] = now;
}

std::vector<TOutgoing> TOutbox::TakeDue(int32_t peer) {
    std::vector<TOutgoing> out;
    for (auto& [tick, e] : entries_) {
        if (e.Peer != peer || e.Out) continue;
        // Marked out, so later calls skip it until Back or Keep makes it due again.
        e.Out = true;
        out.push_back(e.Message);
    }
    return out;
}

void TOutbox::Back(uint32_t tick) {
    if (auto it = entries_.find(tick); it != entries_.end()) it->second.Out = false;
}

std::vector<TOutbox::TEntry> TOutbox::Expired() {
    std::vector<TEntry> out;
    const auto now = clock_();
    for (auto it = entries_.begin(); it != entries_.end();) {
        if (now - it->second.Message.First >= giveUp_) {
            out.push_back(std::move(it->second));
            // Settled too, so that an answer to a try still out is recognised as late.
            Settle(it->first);
            it = entries_.erase(it);
        } else {
            ++it;
        }
    }
    return out;
}

size_t TOutbox::Restore(std::vector<TEntry> entries) {
    size_t kept = 0;
    for (TEntry& e : entries) {
        const uint32_t tick = e.Message.Tick;
        // A stamp that is held or recently settled is skipped, so restoring twice adds nothing.
        if (tick == 0 || Holds(tick) || Settled(tick)) continue;
        // New stamps come after the restored ones, so a new message cannot take a stamp that is
        // waiting.
        MessageStampsAfter(tick);
        e.Out = false;
        entries_.emplace(tick, std::move(e));
        ++kept;
    }
    return kept;
}

std::vector<TOutbox::TEntry> FindWaiting(const std::filesystem::path& folder, int32_t own,
                                         std::chrono::system_clock::time_point since,
                                         TChathistory::LogFn log) {
    namespace fs = std::filesystem;
    std::vector<TOutbox::TEntry> out;
    std::error_code ec;
    // since on the file clock: the file clock's now, less the time that has passed since since.
    const auto sinceFile =
        fs::file_time_type::clock::now() - std::chrono::duration_cast<fs::file_time_type::duration>(
                                               std::chrono::system_clock::now() - since);
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string stem = it->path().stem().string();
        // A friend's number names the file: digits only.
        if (it->path().extension() != ".xml" || stem.empty() || stem.size() > 10 ||
            stem.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const long long number = std::stoll(stem);
        std::error_code timeError;
        // Files last written before since are skipped without being opened.
        if (number <= 0 || number > INT32_MAX || !it->is_regular_file(timeError) ||
            it->last_write_time(timeError) < sinceFile || timeError)
            continue;
        const auto peer = static_cast<int32_t>(number);
        // One history per file, shared by all of its entries.
        auto history = std::make_shared<TChathistory>(folder, peer, own, log);
        for (TChathistory::TWaiting& w : history->Waiting(since)) {
            TOutbox::TEntry e;
            e.Peer = peer;
            e.Message.Text = std::move(w.Text);
            // Kind 2 is what the session's SentAs writes for an SMS.
            e.Message.IsSms = w.SentAs.Kind == 2;
            e.Message.FontName = jx::Utf16ToUtf8(w.FontName);
            e.Message.FontSize = w.SentAs.Size;
            e.Message.Colour = w.Colour;
            e.Message.Style = w.SentAs.Style;
            e.Message.Tick = w.SentAs.Stamp;
            e.Message.First = w.When;
            e.History = history;
            e.Mark = std::move(w.Mark);
            out.push_back(std::move(e));
        }
    }
    return out;
}

bool TOutbox::Waiting(int32_t peer) const {
    for (const auto& [tick, e] : entries_)
        if (e.Peer == peer) return true;
    return false;
}

bool TOutbox::Due(int32_t peer) const {
    for (const auto& [tick, e] : entries_)
        if (e.Peer == peer && !e.Out) return true;
    return false;
}

std::vector<int32_t> TOutbox::Peers() const {
    std::set<int32_t> peers;
    for (const auto& [tick, e] : entries_) peers.insert(e.Peer);
    // The set lists each peer once, in ascending order.
    return {peers.begin(), peers.end()};
}

}  // namespace parlovine
