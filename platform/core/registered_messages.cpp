/*
 * Gives each message name a process-wide id, counting up from kFirstRegisteredMessage. Names are
 * matched without regard to ASCII case, and the spelling used first is the one remembered. Ids are
 * never freed, so a name keeps its id for the life of the process. One mutex guards both maps.
 */
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/messages.h"
#include "text_util.h"

namespace platform {

namespace {

struct Registered {
    std::mutex mutex;
    std::unordered_map<std::string, MessageId> byName;  // lower-case name
    // Only grows; an id's slot here holds the name it was first registered under.
    std::vector<std::string> names;                     // index = id - 0xC000
};

Registered& Table() {
    static Registered r;
    return r;
}

}  // namespace

// "MyMsg" and later "MYMSG" get the same id. An empty name, or a new name once every id in the
// range is taken, gets 0.
MessageId RegisterWindowMessage(std::string_view name) {
    if (name.empty()) return 0;
    auto& r = Table();
    std::string key = detail::AsciiLower(name);
    std::lock_guard lock(r.mutex);
    if (auto it = r.byName.find(key); it != r.byName.end()) return it->second;
    if (r.names.size() > kLastRegisteredMessage - kFirstRegisteredMessage) return 0;  // used up
    MessageId id = kFirstRegisteredMessage + static_cast<MessageId>(r.names.size());
    r.names.emplace_back(name);
    r.byName.emplace(std::move(key), id);
    return id;
}

// Only looks up a name; it never registers one.
MessageId FindWindowMessage(std::string_view name) {
    if (name.empty()) return 0;
    auto& r = Table();
    const std::string key = detail::AsciiLower(name);
    std::lock_guard lock(r.mutex);
    auto it = r.byName.find(key);
    return it == r.byName.end() ? 0 : it->second;
}

// Ids below the range or not yet handed out give an empty string.
std::string RegisteredMessageName(MessageId id) {
    auto& r = Table();
    std::lock_guard lock(r.mutex);
    if (id < kFirstRegisteredMessage || id - kFirstRegisteredMessage >= r.names.size()) return {};
    return r.names[id - kFirstRegisteredMessage];
}

}  // namespace platform
