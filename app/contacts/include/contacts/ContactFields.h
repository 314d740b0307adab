// The columns of a contact, in table order: the one place that says which
// member holds a column, how long it may be, which editor row shows it and
// which mail-client property and vCard property carry it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "contacts/Contact.h"

namespace ombrix {

struct ContactField {
    using Member = std::variant<int32_t TimContact::*, bool TimContact::*,
                                std::string TimContact::*, std::u16string TimContact::*>;

    const char* column;
    Member member;
    int maxLength;     // characters of a text column; 0 for numbers and long text
    int labelText;     // the editor's label text id; 0 when the editor has no row
    const char* edit;  // the editor's box, nullptr when none
    // The mail client's ContactItem property (nullptr when not copied) and the
    // vCard property that carries it: "NAME" or "NAME.component" or "TEL:slot".
    const char* itemProperty;
    const char* vcard;

    std::u16string TimContact::*Text() const {
        auto p = std::get_if<std::u16string TimContact::*>(&member);
        return p ? *p : nullptr;
    }
};

// Every column of the Contacts table in its order.
std::span<const ContactField> ContactFields();
// nullptr when there is no such column (case ignored).
const ContactField* ContactFieldByColumn(std::string_view column);
// Characters of a text column (0: no limit, also for unknown columns).
int ContactColumnLength(std::string_view column);

// "insert into Contacts (all but ContactID) values (?1, ...)" in table order.
const std::string& ContactInsertSql();
// "update Contacts set ... where ContactID = ?N": the insert's parameters,
// without IsFriend and FriendGroup; N is ContactUpdateKeyParameter().
const std::string& ContactUpdateSql();
int ContactUpdateKeyParameter();

// Cuts text to at most maxLength UTF-16 units, never inside a surrogate pair;
// true when it cut.
bool CutToLength(std::u16string& text, int maxLength);

}  // namespace ombrix
