// Every statement on the Contacts and ContactGroup tables of the user database.
// Values travel as bound parameters; database errors never leave this class:
// each operation reports failure by its result and keeps the reason in LastError().
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "appdb/UserData.h"
#include "contacts/Contact.h"

namespace ombrix {

using ContactPtr = std::shared_ptr<TimContact>;
using ContactList = std::vector<ContactPtr>;

class TContactsDB {
public:
    // The connection is not owned and must outlive the store.
    TContactsDB(int32_t ownerNumber, appdb::Database& connection, appdb::TextFn text);

    int32_t OwnerNumber() const { return ownerNumber_; }
    // The owner's own record, made in the database the first time it is missing.
    bool LoadOwnContact();
    TimContact& OwnContact() { return own_; }

    // The new ContactID (also written into the contact), 0 on failure.
    int32_t InsertContact(TimContact& contact);
    // IsFriend and FriendGroup stay as they are in the table; false when the row is gone.
    bool UpdateContact(const TimContact& contact);
    bool DeleteContact(int32_t contactId);
    // The owner's contacts but the own record, by DisplayAs; false (list empty) on failure.
    bool LoadContacts(ContactList& list);
    bool LoadGroups(appdb::TNNameCodeList& list);
    // The new GroupID, 0 for an empty caption or a failure.
    int32_t AddGroup(const std::u16string& caption);
    bool RenameGroup(int32_t groupId, const std::u16string& caption);
    // False when a contact still uses the group (LastError() empty) or on failure.
    bool DeleteGroup(int32_t groupId);
    // 0 when empty or absent.
    int32_t FindGroupByCaption(const std::u16string& caption);
    bool FindByEntryID(const std::string& entryId, TimContact& contact);
    bool FindByContactID(int32_t contactId, TimContact& contact);
    // EntryID -> ContactID of the owner's contacts, read at once (for a job over many).
    bool LoadEntryIDs(std::unordered_map<std::string, int32_t>& ids);

    appdb::Database& Connection() { return db_; }
    // A language text (the editor's labels name fields to the user); empty without texts.
    std::string Text(int id) const { return text_ ? text_(id) : std::string(); }

    // Why the last operation failed; empty after a success.
    const std::string& LastError() const { return lastError_; }

private:
    template <typename F>
    auto guarded(const char* what, F&& body, decltype(body()) onError) -> decltype(body());

    int32_t ownerNumber_;
    appdb::Database& db_;
    appdb::TextFn text_;
    TimContact own_;
    std::string lastError_;
};

}  // namespace ombrix
