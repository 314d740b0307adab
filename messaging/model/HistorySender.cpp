#include "parlovine_model/HistorySender.h"

#include <algorithm>
#include <cstdint>
#include <string>

#include "parlovine_model/TextUtil.h"

namespace parlovine {
namespace {

// A name written while nothing better was known: the number itself.
int32_t NumberIn(const std::u16string& name) {
    if (name.empty() || name.size() > 10 ||
        !std::all_of(name.begin(), name.end(), [](char16_t c) { return c >= u'0' && c <= u'9'; }))
        return 0;
    const long long n = std::stoll(std::string(name.begin(), name.end()));
    return n > 0 && n <= INT32_MAX ? static_cast<int32_t>(n) : 0;
}

}  // namespace

int32_t HistorySender(const THistoryEntry& entry, int32_t own, int32_t peer,
                      const THistoryNames& names) {
    // Only the own user's sent messages are ever marked.
    if (entry.Undelivered) return own;
    if (const int32_t n = NumberIn(entry.From)) return n;
    const std::u16string ownName = names.NameOf ? names.NameOf(own) : ToText(own);
    const std::u16string peerName = names.NameOf ? names.NameOf(peer) : ToText(peer);
    const bool fromOwn = entry.From == ownName, fromPeer = entry.From == peerName;
    if (fromOwn != fromPeer) return fromOwn ? own : peer;
    // A name no longer shown: the addressee tells the direction.
    const bool toOwn = entry.To == ownName || entry.To == ToText(own);
    const bool toPeer = entry.To == peerName || entry.To == ToText(peer);
    if (toOwn == toPeer) return 0;
    if (toPeer) return own;
    // Received: from the peer, unless another friend (a member of a group chat) has
    // that name now.
    const int32_t named = names.NumberOf ? names.NumberOf(entry.From) : 0;
    return named != 0 && named != own ? named : peer;
}

}  // namespace parlovine
