/*
 * Implements reset, comparison and row loading for TimContact by walking the ContactFields table,
 * whose entries hold each member as a pointer-to-member variant. Each operation uses std::visit
 * and picks its handling from the member's type: int32_t, bool, std::string, or otherwise UTF-16
 * text. Clear and LoadFromDataSet both end by making sure EntryID is filled, using
 * NewContactEntryID.
 */
#include "contacts/Contact.h"

#include <uuid/uuid.h>

#include <variant>

#include "appdb/Database.h"
#include "appdb/UserAccount.h"
#include "contacts/ContactFields.h"
#include "foundation/Funbase.h"

namespace ombrix {

// uuid_unparse_upper writes 36 characters plus a terminator, hence 37. Dropping the four hyphens
// leaves kEntryIdPrefix followed by 32 uppercase hex digits.
std::string NewContactEntryID() {
    uuid_t id;
    uuid_generate_random(id);
    char text[37];
    uuid_unparse_upper(id, text);
    std::string out = TimContact::kEntryIdPrefix;
    for (const char* p = text; *p; ++p)
        if (*p != '-') out += *p;
    return out;
}

void TimContact::Clear() {
    for (const auto& f : ContactFields()) {
        std::visit(
            [this](auto member) {
                using T = std::remove_reference_t<decltype(this->*member)>;
                // Members that are neither int32_t nor bool must offer clear(), as the string
                // types do.
                if constexpr (std::is_same_v<T, int32_t>)
                    this->*member = 0;
                else if constexpr (std::is_same_v<T, bool>)
                    this->*member = false;
                else
                    (this->*member).clear();
            },
            f.member);
    }
    // A cleared contact always starts in groups 1 and gets a fresh EntryID.
    FriendGroup = ContactGroup = 1;
    NewEntryID();
}

void TimContact::NewEntryID() {
    EntryID = NewContactEntryID();
}

// Every table field counts, including ContactID and EntryID, so copies with different IDs are not
// the same.
bool TimContact::SameAs(const TimContact& other) const {
    for (const auto& f : ContactFields()) {
        bool same =
            std::visit([&](auto member) { return this->*member == other.*member; }, f.member);
        if (!same) return false;
    }
    return true;
}

void TimContact::LoadFromDataSet(const appdb::Statement& row) {
    for (const auto& f : ContactFields()) {
        int col = row.columnIndex(f.column);
        // A column absent from the row gives an index below zero. Numeric fields treat that like
        // SQL NULL, reading 0 or false, while text fields only become empty when the column is
        // absent.
        bool null = col < 0 || row.isNull(col);
        std::visit(
            [&](auto member) {
                using T = std::remove_reference_t<decltype(this->*member)>;
                if constexpr (std::is_same_v<T, int32_t>)
                    this->*member = null ? 0 : static_cast<int32_t>(row.getInt(col));
                else if constexpr (std::is_same_v<T, bool>)
                    this->*member = !null && row.getInt(col) != 0;
                else if constexpr (std::is_same_v<T, std::string>)
                    this->*member = col < 0 ? std::string() : row.getText(col);
                else
                    this->*member = col < 0 ? std::u16string() : jx::Utf8ToUtf16(row.getText(col));
            },
            f.member);
    }
    // Rows from before EntryIDs existed get one in memory only.
    if (EntryID.empty()) NewEntryID();
}

}  // namespace ombrix
