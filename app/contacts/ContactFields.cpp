/*
 * Defines the one table of 27 contact fields that the rest of the contact code iterates. Each
 * entry ties a Contacts column to its TimContact member and gives a maximum length, a number and
 * three optional names. Table order fixes the SQL parameter numbers: the insert and update
 * statements are built from it once, so code binding values must follow the same order. Lookups by
 * column name and UTF-16 truncation to a column length complete the set.
 */
#include "contacts/ContactFields.h"

#include <strings.h>

#include <array>

#include "foundation/AsciiText.h"

namespace ombrix {

namespace {

using C = TimContact;

// The lengths are those of the table in the database template.
const std::array<ContactField, 27> kFields = {{
    {"ContactID", &C::ContactID, 0, 0, nullptr, nullptr, nullptr},
    {"UserID", &C::UserID, 0, 1216, "edtNuv", nullptr, nullptr},
    {"AliasKey", &C::AliasKey, 64, 0, nullptr, nullptr, nullptr},
    {"IsFriend", &C::IsFriend, 0, 0, nullptr, nullptr, nullptr},
    {"FriendGroup", &C::FriendGroup, 0, 0, nullptr, nullptr, nullptr},
    {"ContactGroup", &C::ContactGroup, 0, 1213, nullptr, nullptr, nullptr},
    {"FirstName", &C::FirstName, 64, 1208, "edtFirstName", "FirstName", "N.1"},
    {"LastName", &C::LastName, 64, 1207, "edtLastName", "LastName", "N.0"},
    {"Alias", &C::Alias, 128, 0, nullptr, nullptr, nullptr},
    {"Country", &C::Country, 64, 1225, "edtCountry", "BusinessAddressCountry", "ADR.6"},
    {"State", &C::State, 64, 1226, "edtState", "BusinessAddressState", "ADR.4"},
    {"Address", &C::Address, 255, 1227, "edtAddress", "BusinessAddress", "ADR.2"},
    {"PostCode", &C::PostCode, 16, 1228, "edtZipCode", "BusinessAddressPostalCode", "ADR.5"},
    {"APhone", &C::APhone, 32, 1217, "edtAPhone", "PrimaryTelephoneNumber", "TEL:pref"},
    {"MPhone", &C::MPhone, 32, 1218, "edtMPhone", "MobileTelephoneNumber", "TEL:cell"},
    {"CPhone", &C::CPhone, 32, 1219, "edtCPhone", "BusinessTelephoneNumber", "TEL:work"},
    {"HPhone", &C::HPhone, 32, 1220, "edtHPhone", "HomeTelephoneNumber", "TEL:home"},
    {"FaxNumber", &C::FaxNumber, 32, 1221, "edtFaxNumber", "BusinessFaxNumber", "TEL:fax"},
    {"EMail", &C::EMail, 128, 1222, "edtEmail", "Email1Address", "EMAIL"},
    {"HomePage", &C::HomePage, 255, 1211, "edtHomepage", "WebPage", "URL"},
    {"CompanyName", &C::CompanyName, 128, 1209, "edtCompanyName", "CompanyName", "ORG.0"},
    {"DeptName", &C::DeptName, 64, 1210, "edtDeptName", "Department", "ORG.1"},
    {"HeadShip", &C::HeadShip, 64, 1212, "edtHeadship", "JobTitle", "TITLE"},
    {"Remark", &C::Remark, 0, 1223, nullptr, "Body", "NOTE"},
    {"DisplayAs", &C::DisplayAs, 128, 1214, nullptr, "FileAs", "FN"},
    {"OwnerNuv", &C::OwnerNuv, 0, 0, nullptr, nullptr, nullptr},
    {"EntryID", &C::EntryID, 255, 0, nullptr, nullptr, nullptr},
}};

// ContactID is left out, so the 26 remaining columns take ?1 to ?26 in table order: UserID is ?1,
// and EntryID is ?26.
std::string makeInsert() {
    std::string names, values;
    int n = 0;
    for (const auto& f : kFields) {
        if (std::string_view(f.column) == "ContactID") continue;
        // The comma operator appends a separator to both lists once the first column has been
        // added.
        if (n) names += ", ", values += ", ";
        names += f.column;
        values += "?" + std::to_string(++n);
    }
    return "insert into Contacts (" + names + ") values (" + values + ")";
}

std::string makeUpdate() {
    std::string sets;
    int n = 0;
    for (const auto& f : kFields) {
        std::string_view c = f.column;
        if (c == "ContactID") continue;
        // n is counted before the IsFriend and FriendGroup skip, so each column keeps the same
        // number as in the insert. For example, IsFriend (?3) and FriendGroup (?4) are absent from
        // SET, but ContactGroup is still ?5.
        ++n;
        // IsFriend and FriendGroup belong to the friend synchronisation, not to the editor.
        if (c == "IsFriend" || c == "FriendGroup") continue;
        if (!sets.empty()) sets += ", ";
        sets += std::string(c) + " = ?" + std::to_string(n);
    }
    // n ends at 26, so the key is ?27, which matches ContactUpdateKeyParameter returning
    // kFields.size().
    return "update Contacts set " + sets + " where ContactID = ?" + std::to_string(n + 1);
}

}  // namespace

std::span<const ContactField> ContactFields() {
    return kFields;
}

// Linear search returning the first entry whose column jx::IEquals accepts, or nullptr when none
// does.
const ContactField* ContactFieldByColumn(std::string_view column) {
    for (const auto& f : kFields)
        if (jx::IEquals(f.column, column)) return &f;
    return nullptr;
}

int ContactColumnLength(std::string_view column) {
    const ContactField* f = ContactFieldByColumn(column);
    // Unknown columns give 0, which CutToLength takes as no limit.
    return f ? f->maxLength : 0;
}

const std::string& ContactInsertSql() {
    // Function-local static, built on the first call and reused afterwards.
    static const std::string sql = makeInsert();
    return sql;
}

const std::string& ContactUpdateSql() {
    static const std::string sql = makeUpdate();
    return sql;
}

int ContactUpdateKeyParameter() {
    return static_cast<int>(kFields.size());
}

// Lengths are in UTF-16 code units. The function returns true only when the text was shortened.
// Example: with maxLength 3 and four units where the third is a high surrogate, cut drops to 2.
bool CutToLength(std::u16string& text, int maxLength) {
    if (maxLength <= 0 || text.size() <= static_cast<size_t>(maxLength)) return false;
    size_t cut = static_cast<size_t>(maxLength);
    // A high surrogate at the end would be half a character.
    if (cut > 0 && text[cut - 1] >= 0xD800 && text[cut - 1] <= 0xDBFF) --cut;
    text.resize(cut);
    return true;
}

}  // namespace ombrix
