// What an export of the vCard folder compares with: for each contact, the
// fingerprint of the card it was last read from or written to, and the
// contact's mapped values at that moment. A field is written into the card
// only when the contact's value differs from that one (the user changed it
// here), and only into the card that still has that fingerprint.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "appdb/Database.h"
#include "contactio/ContactFolder.h"
#include "contacts/Contact.h"

namespace ombrix {

struct CardState {
    std::string entryId;      // the contact's EntryID then (a reused ContactID is another contact)
    std::string fingerprint;  // of the card's own lines
    std::vector<std::u16string> values;  // CardValues() of the contact then
};

// The contact's values of the mapped item properties, in ContactFields() order.
std::vector<std::u16string> CardValues(const TimContact& contact);
// The item properties those values belong to, in the same order.
const std::vector<const char*>& CardValueProperties();

// How a folder is named in the table: its absolute path without links, "." or "..".
std::string FolderKey(const std::string& location);

// The states of the cards of one folder: a card read from or written to one folder says
// nothing about another.
class TCardStates {
public:
    // Makes the table the first time, in one transaction with its version mark. States kept
    // before folders had their own are kept without one: which folder they belong to shows
    // when a folder is read (ClaimUnplaced).
    TCardStates(appdb::Database& db, std::string folderKey);

    // The states without a folder whose card (by fingerprint) is in this one become its own;
    // the others stay unplaced, and count for no folder.
    void ClaimUnplaced(const std::set<std::string>& fingerprints);
    std::unordered_map<int32_t, CardState> LoadAll();
    void Put(int32_t contactId, const CardState& state);
    // Forgets every state of the folder (its cards are all gone).
    void Clear();
    // The contact's id changed: its states in every folder follow.
    void Rekey(int32_t contactId, const std::string& oldEntryId, const std::string& newEntryId);

private:
    appdb::Database& db_;
    std::string folder_;
};

}  // namespace ombrix
