// Which card of a folder is which contact's, for the import and the export
// alike. Every card is gathered first, then pairs are made by the strength of
// their evidence: the fingerprint of the card a contact was last read from or
// written to, then a UID that only one card of the folder has, then the person
// (a shared name and a number or e-mail address that no other candidate
// shares). The answer does not depend on the order of the cards; where the
// evidence fits more than one, nothing is paired and the reason is given.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "contactio/CardMapping.h"
#include "contacts/Contact.h"

namespace ombrix {

struct MatchCard {
    std::string name;                // how the result names it ("a.vcf, card 2")
    std::string fingerprint, exact;  // of its lines, of its bytes
    std::string uid;                 // its own UID (also of a card that cannot be read)
    bool readable = false;
    std::vector<std::u16string> names;        // FN, and given and family name
    std::vector<std::u16string> identifying;  // numbers and e-mail addresses (ComparedValue)
};

struct MatchContact {
    std::string name;  // how the result names it
    std::string entryId;
    std::string fingerprint;  // of its state in this folder; empty: none
    std::vector<std::u16string> names;
    std::vector<std::u16string> identifying;
};

struct CardPairs {
    enum class How { None, Fingerprint, Uid, Person };
    std::vector<int> cardOf;     // per contact: the card (index into the cards), else -1
    std::vector<int> contactOf;  // per card: the contact, else -1
    std::vector<How> how;        // per card
    // Per card and per contact: why the evidence named no one (it fitted several); empty
    // when there was none or it was clear.
    std::vector<std::string> cardWhy, contactWhy;
};

// What a card says for the match (names and identifying values from the item).
void DescribeCard(const ContactItem& item, MatchCard& card);
// The same for a contact: its values now, and those of its state (what the card then held).
void DescribeContact(const TimContact& contact, const std::vector<std::u16string>* stateValues,
                     MatchContact& out);

CardPairs MatchCards(const std::vector<MatchCard>& cards,
                     const std::vector<MatchContact>& contacts);

}  // namespace ombrix
