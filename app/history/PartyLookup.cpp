/*
 * Finds the party behind an id or a number, among friends first and then contacts, through
 * directory_, and fills TPartyInfo with a display name, the matching column and the source. A
 * positive id is tried first; otherwise the number is searched exactly and, when long enough, by
 * its ending, with a trunk-0 variant for numbers starting with 13. Without a match the info keeps
 * the number as its name.
 */
#include "history/PartyLookup.h"

namespace ombrix {

namespace {

void Reset(TPartyInfo& info, const std::string& number) {
    info = TPartyInfo{};
    info.name = number;
    info.number = number;
}

}  // namespace

// One-based position of the column exactly equal to tried, in the order user id, four phones, fax;
// a match on mPhone gives 3, and no equal column gives 0.
std::uint8_t TPartyLookup::MatchedField(const PartyRow& row, const std::string& tried) {
    const std::string* columns[] = {&row.userId, &row.aPhone, &row.mPhone,
                                    &row.cPhone, &row.hPhone, &row.faxNumber};
    for (std::uint8_t i = 0; i < 6; ++i) {
        if (*columns[i] == tried) return static_cast<std::uint8_t>(i + 1);
    }
    return 0;
}

template <typename Search>
std::optional<PartyRow> TPartyLookup::SearchNumber(const std::string& number, Search search,
                                                   std::string& tried) {
    auto once = [&](const std::string& t) -> std::optional<PartyRow> {
        if (t.empty()) return std::nullopt;
        if (auto row = search(t, false)) return row;
        // Texts shorter than kMinEndingMatchLength get no ending search.
        if (t.size() < kMinEndingMatchLength) return std::nullopt;
        return search(t, true);
    };
    // Numbers dialled with the trunk 0 before a mobile number are tried
    // without it first, bare mobile numbers also with it.
    tried = number.starts_with("013") ? number.substr(1) : number;
    if (auto row = once(tried)) return row;
    if (tried.starts_with("13")) {
        tried = "0" + tried;
        if (auto row = once(tried)) return row;
    }
    return std::nullopt;
}

bool TPartyLookup::LookupFriend(std::int32_t id, const std::string& number, TPartyInfo& info) {
    Reset(info, number);
    // A row found by id is compared with the full number, so numberType reflects an exact column
    // match.
    std::string tried = number;  // what a row found by id is compared with
    std::optional<PartyRow> row;
    // Only ids of 1 or more are looked up; 0 and negatives go straight to the number search.
    if (id >= 1) row = directory_.FriendById(owner_, id);
    if (!row) {
        row = SearchNumber(
            number,
            [&](const std::string& t, bool ending) {
                return directory_.FriendByNumber(owner_, t, ending);
            },
            tried);
    }
    if (!row) return false;
    info.id = row->id;
    // The name falls back from displayAs to alias, then userName, then the id's digits.
    if (!row->displayAs.empty())
        info.name = row->displayAs;
    else if (!row->alias.empty())
        info.name = row->alias;
    else if (!row->userName.empty())
        info.name = row->userName;
    else
        info.name = std::to_string(row->id);
    info.number = number;
    info.numberType = MatchedField(*row, tried);
    info.source = kPartyFriend;
    return true;
}

bool TPartyLookup::LookupContact(std::int32_t id, const std::string& number, TPartyInfo& info) {
    Reset(info, number);
    std::string tried = number;  // what a row found by id is compared with
    std::optional<PartyRow> row;
    if (id >= 1) row = directory_.ContactById(owner_, id);
    if (!row) {
        row = SearchNumber(
            number,
            [&](const std::string& t, bool ending) {
                return directory_.ContactByNumber(owner_, t, ending);
            },
            tried);
    }
    if (!row) return false;
    info.id = row->id;
    // Contacts use displayAs alone, which may be empty.
    info.name = row->displayAs;
    info.number = number;
    info.numberType = MatchedField(*row, tried);
    info.source = kPartyContact;
    return true;
}

bool TPartyLookup::Lookup(std::int32_t id, const std::string& number, TPartyInfo& info) {
    // When no friend matches, LookupContact resets info again before searching contacts.
    if (LookupFriend(id, number, info)) return true;
    return LookupContact(id, number, info);
}

}  // namespace ombrix
