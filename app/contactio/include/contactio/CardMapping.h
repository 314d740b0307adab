// A vCard card as a contact item and back: which content line feeds each
// mapped property, and the edits that change only those lines.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "contactio/VCard.h"

namespace ombrix {

// The properties the jobs read and write (texts UTF-16).
struct ContactItem {
    std::string EntryID;  // assigned by the folder when a new item is saved
    std::u16string FileAs, FirstName, LastName, CompanyName, Department, WebPage, JobTitle,
        Categories, PrimaryTelephoneNumber, MobileTelephoneNumber, BusinessTelephoneNumber,
        HomeTelephoneNumber, BusinessFaxNumber, Email1Address, BusinessAddressCountry,
        BusinessAddressState, BusinessAddress, BusinessAddressPostalCode, Body;
    // What the item held that no field takes (a second e-mail address, say), for the report.
    std::vector<std::string> Dropped;
    // Kinds of properties the address book has no place for ("birthday", ...), named once
    // per import.
    std::vector<std::string> Unmapped;
    // Every number and e-mail address of the card, in the form they compare in: what tells
    // its person from another of the same name.
    std::vector<std::u16string> Identifying;
    // False when the EntryID is the card's place (file name, "#n"), not an id of its own.
    bool OwnId = true;

    // The property of that name ("FileAs", ...); nullptr for another name.
    std::u16string* Property(std::string_view name);
    const std::u16string* Property(std::string_view name) const;
};

// A new 3.0 card for the item (UID = its EntryID when it has one).
std::string ContactItemToVCard(const ContactItem& item);
// The first card of a text; nullopt when there is none.
std::optional<ContactItem> ContactItemFromVCard(const std::string& text);
// The mapped properties of a card (FN falls back to the name in N). With a hint (the values
// last read from or written to the card), a line that still holds a field's value of the
// hint feeds that field, whatever the order another program put the lines in.
ContactItem ContactItemFromCard(const vcard::Card& card, const ContactItem* hint = nullptr);
// The item's values as changes of the card: only the lines of mapped properties whose
// value differs are replaced, added (before END) or removed. Offsets are the file's. The
// hint picks the lines as ContactItemFromCard did.
std::vector<vcard::CardEdit> CardEdits(const vcard::Card& card, const ContactItem& item,
                                       const ContactItem* hint = nullptr);
// The card's text (bytes[card.begin, card.end)) with those changes made.
std::string UpdateCard(std::string_view bytes, const vcard::Card& card, const ContactItem& item,
                       const ContactItem* hint = nullptr);
// A field's value in the form two sides compare in: a number as it is dialled (no "tel:",
// spaces, dashes or brackets), an e-mail address in lower case; other values as they are.
std::u16string ComparedValue(std::string_view itemProperty, std::u16string_view value);
// The name a card without one is shown by: the names, else the company, a number, the e-mail.
std::u16string NameFor(const ContactItem& item);

}  // namespace ombrix
