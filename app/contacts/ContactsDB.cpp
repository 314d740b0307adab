/*
 * Runs every read and write on the Contacts and ContactGroup tables through prepared statements
 * with bound parameters. bindContact walks the shared field table to number the parameters of both
 * the insert and the update, so both statements follow the table's column order. Each public
 * operation wraps its work in guarded, which clears lastError_ and turns a thrown std::exception
 * into a stored message plus a failure value. The constructor loads or creates the owner's own
 * record first, and UpdateContact keeps that in-memory copy in step with what was stored.
 */
#include "contacts/ContactsDB.h"

#include <exception>
#include <variant>

#include "contacts/ContactFields.h"
#include "foundation/Funbase.h"

namespace ombrix {

namespace {

// The insert's parameters in table order; the update leaves out the friend columns.
void bindContact(appdb::Statement& s, const TimContact& c, bool withFriendColumns) {
    // i counts bound parameters; ContactID is skipped before counting, so the first other column
    // is ?1.
    int i = 0;
    for (const auto& f : ContactFields()) {
        std::string_view column = f.column;
        if (column == "ContactID") continue;
        // The counter moves before the friend columns are skipped, so every later column keeps its
        // insert number in the update too: if IsFriend were ?4, the next column is ?5 in both
        // statements, and the update simply has no ?4.
        ++i;
        if (!withFriendColumns && (column == "IsFriend" || column == "FriendGroup")) continue;
        if (column == "Alias") {
            // An empty alias takes the shown name.
            s.bind(i, jx::Utf16ToUtf8(c.Alias.empty() ? c.DisplayAs : c.Alias));
            continue;
        }
        // Each member pointer is bound by its type: a bool as 1 or 0, a UTF-16 text converted to
        // UTF-8, and an int32_t or std::string as it is.
        std::visit(
            [&](auto member) {
                using T = std::remove_cvref_t<decltype(c.*member)>;
                if constexpr (std::is_same_v<T, bool>)
                    s.bind(i, c.*member ? 1 : 0);
                else if constexpr (std::is_same_v<T, std::u16string>)
                    s.bind(i, jx::Utf16ToUtf8(c.*member));
                else
                    s.bind(i, c.*member);
            },
            f.member);
    }
}

}  // namespace

// The own record is loaded at once; a failure there is only kept in LastError().
TContactsDB::TContactsDB(int32_t ownerNumber, appdb::Database& connection, appdb::TextFn text)
    : ownerNumber_(ownerNumber), db_(connection), text_(std::move(text)) {
    LoadOwnContact();
}

// Only exceptions derived from std::exception are caught; the message gets the operation name in
// front, as in "insert contact: ...", and onError is returned instead of the body's result. A body
// may also set lastError_ itself after the clear and return its own failure value.
template <typename F>
auto TContactsDB::guarded(const char* what, F&& body, decltype(body()) onError)
    -> decltype(body()) {
    lastError_.clear();
    try {
        return body();
    } catch (const std::exception& e) {
        lastError_ = std::string(what) + ": " + e.what();
    }
    return onError;
}

bool TContactsDB::LoadOwnContact() {
    return guarded(
        "load own contact",
        [&] {
            // The own record is found by UserID alone, whatever OwnerNuv the row holds.
            auto s = db_.prepare("select * from contacts where UserID = ?1");
            s.bind(1, ownerNumber_);
            if (s.step()) {
                own_.LoadFromDataSet(s);
                return true;
            }
            // With no row, a fresh record is built and stored, so the next store opened on the
            // same database finds it instead of making a second one.
            own_.Clear();
            own_.OwnerNuv = own_.UserID = ownerNumber_;
            own_.AliasKey = std::to_string(ownerNumber_);
            // Without a text function, DisplayAs and Remark stay empty.
            if (text_) {
                own_.DisplayAs = jx::Utf8ToUtf16(text_(1502));
                own_.Remark = jx::Utf8ToUtf16(text_(1503));
            }
            // Set in memory as well, so the copy here matches the row, where bindContact would
            // write DisplayAs for an empty alias anyway.
            own_.Alias = own_.DisplayAs;
            auto ins = db_.prepare(ContactInsertSql());
            bindContact(ins, own_, true);
            ins.run();
            // The ContactID is taken from the row id of this insert.
            own_.ContactID = static_cast<int32_t>(db_.lastInsertRowId());
            return true;
        },
        false);
}

int32_t TContactsDB::InsertContact(TimContact& contact) {
    return guarded(
        "insert contact",
        [&] {
            auto s = db_.prepare(ContactInsertSql());
            bindContact(s, contact, true);
            s.run();
            // When the insert throws, this line is not reached and the contact keeps its old
            // ContactID.
            contact.ContactID = static_cast<int32_t>(db_.lastInsertRowId());
            return contact.ContactID;
        },
        0);
}

bool TContactsDB::UpdateContact(const TimContact& contact) {
    return guarded(
        "update contact",
        [&] {
            auto s = db_.prepare(ContactUpdateSql());
            bindContact(s, contact, false);
            // The key's parameter number comes after the body parameters and is given by
            // ContactUpdateKeyParameter.
            s.bind(ContactUpdateKeyParameter(), contact.ContactID);
            s.run();
            // A missing row throws nothing, so the message set here survives: guarded cleared
            // lastError_ before the body ran.
            if (db_.changes() == 0) {
                lastError_ = "update contact: no contact " + std::to_string(contact.ContactID);
                return false;
            }
            // Only a stored change reaches the own record in memory.
            if (contact.ContactID == own_.ContactID) own_.Assign(contact);
            return true;
        },
        false);
}

bool TContactsDB::DeleteContact(int32_t contactId) {
    return guarded(
        "delete contact",
        [&] {
            auto s = db_.prepare("delete from Contacts where ContactID = ?1");
            // Returns true even when no row had that ID.
            s.bind(1, contactId).run();
            return true;
        },
        false);
}

bool TContactsDB::LoadContacts(ContactList& list) {
    // The list is cleared before the query and again on failure, so the caller never keeps stale
    // or partial entries.
    list.clear();
    bool ok = guarded(
        "load contacts",
        [&] {
            // A row whose UserID is null is not listed: the comparison is not true for it.
            auto s = db_.prepare(
                " select c.* \r\n from contacts c\r\n where \r\n   c.OwnerNuv     = ?1 \r\n"
                "   and c.UserID   <> c.OwnerNuv \r\n order by c.DisplayAs ");
            // c.UserID <> c.OwnerNuv leaves out the owner's own record, which LoadOwnContact
            // stores with UserID equal to OwnerNuv.
            s.bind(1, ownerNumber_);
            while (s.step()) {
                auto c = std::make_shared<TimContact>();
                c->LoadFromDataSet(s);
                list.push_back(std::move(c));
            }
            return true;
        },
        false);
    if (!ok) list.clear();
    return ok;
}

bool TContactsDB::LoadGroups(appdb::TNNameCodeList& list) {
    list.Clear();
    bool ok = guarded(
        "load groups",
        [&] {
            // The names come from Caption and the codes from GroupID.
            list.LoadFromDataSet(
                appdb::queryTable(db_, " select * from contactgroup order by groupid "), "Caption",
                "GroupID");
            return true;
        },
        false);
    if (!ok) list.Clear();
    return ok;
}

int32_t TContactsDB::AddGroup(const std::u16string& caption) {
    // The error is cleared before the empty check, so an empty caption returns 0 with no error
    // text.
    lastError_.clear();
    if (caption.empty()) return 0;
    return guarded(
        "add group",
        [&] {
            // One statement, so a second connection cannot take the same number.
            auto s = db_.prepare(
                "insert into contactgroup (groupid, caption) "
                "select coalesce(max(GroupID), 0) + 1, ?1 from contactgroup");
            s.bind(1, jx::Utf16ToUtf8(caption)).run();
            // The new GroupID is read back through the inserted rowid. On an empty table coalesce
            // makes the first number 0 + 1 = 1; otherwise it is max + 1, so groups 1 and 2 lead to
            // 3.
            auto q = db_.prepare("select GroupID from contactgroup where rowid = ?1");
            q.bind(1, db_.lastInsertRowId());
            return q.step() ? static_cast<int32_t>(q.getInt(0)) : 0;
        },
        0);
}

bool TContactsDB::RenameGroup(int32_t groupId, const std::u16string& caption) {
    return guarded(
        "rename group",
        [&] {
            auto s = db_.prepare("update contactgroup set caption = ?1 where GroupID = ?2");
            s.bind(1, jx::Utf16ToUtf8(caption)).bind(2, groupId).run();
            return true;
        },
        false);
}

bool TContactsDB::DeleteGroup(int32_t groupId) {
    return guarded(
        "delete group",
        [&] {
            auto used =
                db_.prepare("select contactgroup from contacts where contactgroup = ?1 limit 1");
            used.bind(1, groupId);
            // A group still in use gives false while lastError_ stays empty, which tells a refusal
            // apart from a failure.
            if (used.step()) return false;
            auto s = db_.prepare("delete from contactgroup where groupid = ?1");
            s.bind(1, groupId).run();
            return true;
        },
        false);
}

int32_t TContactsDB::FindGroupByCaption(const std::u16string& caption) {
    lastError_.clear();
    if (caption.empty()) return 0;
    return guarded(
        "find group",
        [&] {
            // This is an exact equality, so % or _ in a caption match only themselves. When
            // several groups share a caption, the first row the query yields wins.
            auto s = db_.prepare("select GroupID from contactgroup where caption = ?1");
            s.bind(1, jx::Utf16ToUtf8(caption));
            return s.step() ? static_cast<int32_t>(s.getInt(0)) : 0;
        },
        0);
}

bool TContactsDB::FindByEntryID(const std::string& entryId, TimContact& contact) {
    return guarded(
        "find contact",
        [&] {
            auto s = db_.prepare("select * from Contacts where EntryID = ?1");
            s.bind(1, entryId);
            // When nothing matches, the contact passed in is left untouched.
            if (!s.step()) return false;
            contact.LoadFromDataSet(s);
            return true;
        },
        false);
}

bool TContactsDB::FindByContactID(int32_t contactId, TimContact& contact) {
    return guarded(
        "find contact",
        [&] {
            auto s = db_.prepare("select * from Contacts where ContactID = ?1");
            s.bind(1, contactId);
            if (!s.step()) return false;
            contact.LoadFromDataSet(s);
            return true;
        },
        false);
}

bool TContactsDB::LoadEntryIDs(std::unordered_map<std::string, int32_t>& ids) {
    ids.clear();
    return guarded(
        "load contacts",
        [&] {
            auto s = db_.prepare(
                "select ContactID, EntryID from Contacts where OwnerNuv = ?1 and EntryID is not "
                "null order by ContactID");
            s.bind(1, ownerNumber_);
            while (s.step()) ids.emplace(s.getText(1), static_cast<int32_t>(s.getInt(0)));
            return true;
        },
        false);
}

}  // namespace ombrix
