/*
 * Pairs cards of a folder with contacts, and gives each card or contact that stays unpaired a
 * sentence saying why. DescribeCard and DescribeContact first reduce each side to names and
 * identifying values in the MatchCard or MatchContact they are given. MatchCards then runs three
 * passes in a fixed order: fingerprint, then unique UID, then unique person evidence. Each later
 * pass only looks at cards and contacts left free by the earlier ones, so the stronger evidence
 * wins. The result links indexes both ways, with -1 meaning no partner.
 */
#include "contactio/CardMatch.h"

#include <algorithm>
#include <unordered_map>

#include "contactio/CardState.h"

namespace ombrix {

namespace {

// Empty values and values already present are skipped, so each list keeps first-seen order without
// duplicates.
void addOnce(std::vector<std::u16string>& list, std::u16string value) {
    if (!value.empty() && std::find(list.begin(), list.end(), value) == list.end())
        list.push_back(std::move(value));
}

// The name shown, and the given and family name together (marked apart from a shown name).
void addNames(std::vector<std::u16string>& names, const std::u16string& shown,
              const std::u16string& given, const std::u16string& family) {
    addOnce(names, shown);
    // The joined pair is added only when one part is non-empty, so a contact with only a shown
    // name adds one entry.
    if (!given.empty() || !family.empty()) addOnce(names, given + u'\x1f' + family);
}

bool sharesAny(const std::vector<std::u16string>& a, const std::vector<std::u16string>& b) {
    for (const auto& v : a)
        if (std::find(b.begin(), b.end(), v) != b.end()) return true;
    return false;
}

// Puts ", " between entries; an empty list gives an empty string.
std::string listed(const std::vector<std::string>& names) {
    std::string out;
    for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
    return out;
}

}  // namespace

// Appends to the card rather than resetting it, so calling it again adds to what is there.
void DescribeCard(const ContactItem& item, MatchCard& card) {
    addNames(card.names, item.FileAs, item.FirstName, item.LastName);
    for (const auto& v : item.Identifying) addOnce(card.identifying, v);
}

// Describes the contact from its current values and also, when given, from a second list of
// values, so either set can match a card.
void DescribeContact(const TimContact& c, const std::vector<std::u16string>* stateValues,
                     MatchContact& out) {
    const auto& props = CardValueProperties();
    const std::vector<std::u16string> values = CardValues(c);
    std::vector<const std::vector<std::u16string>*> sides = {&values};
    // Values are assigned to properties by position, so the second list is used only when it has
    // exactly one entry per property; a list of any other length is ignored.
    if (stateValues && stateValues->size() == props.size()) sides.push_back(stateValues);
    for (const auto* side : sides) {
        ContactItem item;
        for (size_t i = 0; i < props.size(); ++i) *item.Property(props[i]) = (*side)[i];
        addNames(out.names, item.FileAs, item.FirstName, item.LastName);
        // Only these six properties count as identifying; each goes through ComparedValue first,
        // and empty results are dropped by addOnce.
        for (const char* p :
             {"PrimaryTelephoneNumber", "MobileTelephoneNumber", "BusinessTelephoneNumber",
              "HomeTelephoneNumber", "BusinessFaxNumber", "Email1Address"})
            addOnce(out.identifying, ComparedValue(p, *item.Property(p)));
    }
}

CardPairs MatchCards(const std::vector<MatchCard>& cards,
                     const std::vector<MatchContact>& contacts) {
    CardPairs m;
    m.cardOf.assign(contacts.size(), -1);
    m.contactOf.assign(cards.size(), -1);
    m.how.assign(cards.size(), CardPairs::How::None);
    m.cardWhy.assign(cards.size(), {});
    m.contactWhy.assign(contacts.size(), {});
    // Sets both directions of a link and how it was found; every caller checks first that both
    // sides are free, so no index is linked twice.
    auto pair = [&m](int card, int contact, CardPairs::How how) {
        m.contactOf[static_cast<size_t>(card)] = contact;
        m.cardOf[static_cast<size_t>(contact)] = card;
        m.how[static_cast<size_t>(card)] = how;
    };
    auto cardFree = [&m](size_t c) { return m.contactOf[c] < 0; };
    auto contactFree = [&m](size_t p) { return m.cardOf[p] < 0; };

    // 1. The very card a contact was last read from or written to, wherever it now is. Cards
    // with one fingerprint say the same; the one with the contact's UID, else the first.
    std::unordered_multimap<std::string, int> byFingerprint;
    // A card is indexed under its fingerprint and, if it differs, under its exact value, so a
    // contact fingerprint equal to either one finds it.
    for (size_t c = 0; c < cards.size(); ++c) {
        if (!cards[c].fingerprint.empty())
            byFingerprint.emplace(cards[c].fingerprint, static_cast<int>(c));
        // States kept by earlier versions hold the exact digest.
        if (!cards[c].exact.empty() && cards[c].exact != cards[c].fingerprint)
            byFingerprint.emplace(cards[c].exact, static_cast<int>(c));
    }
    // Contacts are taken in index order, and a card taken by an earlier contact is skipped, so two
    // contacts with one fingerprint get different cards.
    for (size_t p = 0; p < contacts.size(); ++p) {
        if (contacts[p].fingerprint.empty()) continue;
        auto [from, to] = byFingerprint.equal_range(contacts[p].fingerprint);
        int best = -1;
        for (auto it = from; it != to; ++it) {
            const int c = it->second;
            if (!cardFree(static_cast<size_t>(c))) continue;
            const bool own = cards[static_cast<size_t>(c)].uid == contacts[p].entryId;
            const bool bestOwn =
                best >= 0 && cards[static_cast<size_t>(best)].uid == contacts[p].entryId;
            // Example: free cards 3 and 5 share the fingerprint and only card 5's uid equals the
            // contact's entryId, so 5 wins; if neither or both match, 3 wins as the lower index.
            if (best < 0 || (own && !bestOwn) || (own == bestOwn && c < best)) best = c;
        }
        if (best >= 0) pair(best, static_cast<int>(p), CardPairs::How::Fingerprint);
    }

    // 2. A UID that only one card of the folder has, and only one contact.
    std::unordered_map<std::string, int> uidCount;
    // The counts cover every card, paired or not, so a UID held by two cards rules out both, even
    // if one was already paired by fingerprint.
    for (const auto& c : cards)
        if (!c.uid.empty()) ++uidCount[c.uid];
    std::unordered_map<std::string, int> byEntryId;
    std::unordered_map<std::string, int> entryCount;
    for (size_t p = 0; p < contacts.size(); ++p) {
        if (contacts[p].entryId.empty()) continue;
        byEntryId.emplace(contacts[p].entryId, static_cast<int>(p));
        ++entryCount[contacts[p].entryId];
    }
    // A card whose UID is a contact's that has its card already is nobody else's either.
    std::vector<bool> uidElsewhere(cards.size(), false);
    for (size_t c = 0; c < cards.size(); ++c) {
        const std::string& uid = cards[c].uid;
        if (!cardFree(c) || uid.empty() || uidCount[uid] != 1) continue;
        auto it = byEntryId.find(uid);
        if (it == byEntryId.end() || entryCount[uid] != 1) continue;
        if (contactFree(static_cast<size_t>(it->second))) {
            pair(static_cast<int>(c), it->second, CardPairs::How::Uid);
        } else {
            // The UID is unique here, so the owner can only have been paired in the fingerprint
            // pass; this card is kept out of the person pass and carries the reason instead.
            uidElsewhere[c] = true;
            const auto& owner = contacts[static_cast<size_t>(it->second)];
            m.cardWhy[c] =
                "its UID " + uid + " is the id of " + owner.name + ", whose card is " +
                cards[static_cast<size_t>(m.cardOf[static_cast<size_t>(it->second)])].name;
        }
    }

    // 3. The person: a name in common and a number or e-mail address that no other
    // candidate of either has.
    std::unordered_multimap<std::u16string, int> contactsByName;
    // Only contacts still free after the first two passes are indexed, so a paired contact never
    // becomes a candidate.
    for (size_t p = 0; p < contacts.size(); ++p)
        if (contactFree(p))
            for (const auto& n : contacts[p].names) contactsByName.emplace(n, static_cast<int>(p));
    std::vector<std::vector<int>> candidatesOfCard(cards.size()),
        candidatesOfContact(contacts.size());
    for (size_t c = 0; c < cards.size(); ++c) {
        if (!cardFree(c) || !cards[c].readable || uidElsewhere[c]) continue;
        auto& list = candidatesOfCard[c];
        for (const auto& n : cards[c].names) {
            auto [from, to] = contactsByName.equal_range(n);
            for (auto it = from; it != to; ++it)
                if (std::find(list.begin(), list.end(), it->second) == list.end())
                    list.push_back(it->second);
        }
        // Cards are visited in ascending order and each list is sorted, so both candidate lists
        // end up ascending.
        std::sort(list.begin(), list.end());
        for (int p : list)
            candidatesOfContact[static_cast<size_t>(p)].push_back(static_cast<int>(c));
    }
    std::vector<std::vector<int>> edgesOfCard(cards.size()), edgesOfContact(contacts.size());
    std::vector<bool> cardShares(cards.size(), false), contactShares(contacts.size(), false);
    // An edge joins a card and a candidate contact when some shared value appears in no other
    // candidate of either side. Example: cards A and B are both named Ann with number 123, and
    // contact P is Ann with 123. For A and P the value is also in B, a candidate of P, so there is
    // no edge; the same holds for B.
    for (size_t c = 0; c < cards.size(); ++c) {
        for (int pi : candidatesOfCard[c]) {
            const auto p = static_cast<size_t>(pi);
            bool shared = false, distinctive = false;
            for (const auto& v : cards[c].identifying) {
                const auto& mine = contacts[p].identifying;
                if (std::find(mine.begin(), mine.end(), v) == mine.end()) continue;
                shared = true;
                auto has = [&v](const std::vector<std::u16string>& list) {
                    return std::find(list.begin(), list.end(), v) != list.end();
                };
                bool elsewhere = false;
                for (int other : candidatesOfContact[p])
                    if (static_cast<size_t>(other) != c &&
                        has(cards[static_cast<size_t>(other)].identifying))
                        elsewhere = true;
                for (int other : candidatesOfCard[c])
                    if (static_cast<size_t>(other) != p &&
                        has(contacts[static_cast<size_t>(other)].identifying))
                        elsewhere = true;
                if (!elsewhere) distinctive = true;
            }
            // Any shared value is remembered even when there is no edge; it decides below which
            // leftovers get a reason.
            if (shared) cardShares[c] = contactShares[p] = true;
            if (distinctive) {
                edgesOfCard[c].push_back(pi);
                edgesOfContact[p].push_back(static_cast<int>(c));
            }
        }
    }
    // Edges are recorded on both sides, so a card with one edge to a contact that also has one
    // edge forms a mutual pair. A card or contact with two distinctive candidates stays unpaired.
    for (size_t c = 0; c < cards.size(); ++c) {
        if (edgesOfCard[c].size() != 1) continue;
        const int p = edgesOfCard[c].front();
        if (edgesOfContact[static_cast<size_t>(p)].size() == 1)
            pair(static_cast<int>(c), p, CardPairs::How::Person);
    }
    // Evidence that fitted more than one: said, and nothing paired.
    for (size_t c = 0; c < cards.size(); ++c) {
        // Paired cards, cards with no shared value, and cards already explained by the UID pass
        // get no reason here.
        if (!cardFree(c) || !cardShares[c] || uidElsewhere[c]) continue;
        std::vector<std::string> others;
        // The names listed are the candidates that share any value, distinctive or not.
        for (int p : candidatesOfCard[c])
            if (sharesAny(cards[c].identifying, contacts[static_cast<size_t>(p)].identifying))
                others.push_back(contacts[static_cast<size_t>(p)].name);
        m.cardWhy[c] =
            "its name and its numbers or e-mail addresses fit more than one contact "
            "or card (" +
            listed(others) + ")";
    }
    // Contacts are explained the same way, and a contact with no shared value keeps an empty
    // reason.
    for (size_t p = 0; p < contacts.size(); ++p) {
        if (!contactFree(p) || !contactShares[p]) continue;
        std::vector<std::string> others;
        for (int c : candidatesOfContact[p])
            if (sharesAny(cards[static_cast<size_t>(c)].identifying, contacts[p].identifying))
                others.push_back(cards[static_cast<size_t>(c)].name);
        m.contactWhy[p] = "its name and its numbers or e-mail addresses fit more than one card (" +
                          listed(others) + ")";
    }
    return m;
}

}  // namespace ombrix
