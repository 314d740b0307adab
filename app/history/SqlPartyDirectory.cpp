/*
 * Runs the lookup's four searches as parameterised SQL on the user database. Friend searches read
 * a derived table that unions the owner's friend list joined with the friend profiles and the
 * owner's own profile row, which gets an empty DisplayAs and group 1. Contact searches read
 * Contacts, limited to the owner's rows. Number searches compare the number with UserID as text
 * and the five phone columns, either exactly or through an end-anchored LIKE pattern, and take the
 * first row in id order. Each hit becomes a PartyRow, and columns absent from the result set read
 * as empty text.
 */
#include "history/SqlPartyDirectory.h"

#include "appdb/Database.h"

namespace ombrix {

namespace {

// The owner's friends with their profiles, and the owner's own profile row.
const char* const kFriendView =
    "select * from (select nuvFriendList.DisplayAs, nuvFriendList.GroupID as FriendGroup, "
    "nuvFriends.* from nuvFriendList inner join nuvFriends on nuvFriendList.UserId = "
    "nuvFriends.UserId where nuvFriendList.OwnerNuv = ?1 union select '' as DisplayAs, 1 as "
    "FriendGroup, nuvFriends.* from nuvFriends where nuvFriends.OwnerNuv = ?1 and "
    "nuvFriends.UserID = nuvFriends.OwnerNuv) where ";

// ?2 is the number as text; UserID is cast so that it compares as text with the bound string.
const char* const kExact =
    "(CAST(UserID AS TEXT) = ?2 or APhone = ?2 or MPhone = ?2 or CPhone = ?2 or HPhone = ?2 or "
    "FaxNumber = ?2)";
// Every LIKE names backslash as its escape, so the '%', '_' and '\' that EndingLikePattern escapes
// match only themselves.
const char* const kEnding =
    "(CAST(UserID AS TEXT) like ?2 escape '\\' or APhone like ?2 escape '\\' or MPhone like ?2 "
    "escape '\\' or CPhone like ?2 escape '\\' or HPhone like ?2 escape '\\' or FaxNumber like ?2 "
    "escape '\\')";

// A column that isn't in the result set gives an empty string instead of an error, so one reader
// serves both the friend view and Contacts.
std::string Text(const appdb::Statement& s, const char* column) {
    const int i = s.columnIndex(column);
    return i < 0 ? std::string() : s.getText(i);
}

PartyRow ReadRow(const appdb::Statement& s, const char* idColumn) {
    PartyRow r;
    // The id column is read without the presence check the other columns get; callers pass UserID
    // for friend rows and ContactID for contact rows.
    r.id = static_cast<std::int32_t>(s.getInt(s.columnIndex(idColumn)));
    const int user = s.columnIndex("UserID");
    // Empty when the column is missing or NULL, otherwise the integer in decimal, so that
    // MatchedField can compare it with the tried number text.
    r.userId = user < 0 || s.isNull(user) ? std::string() : std::to_string(s.getInt(user));
    r.displayAs = Text(s, "DisplayAs");
    r.alias = Text(s, "Alias");
    r.userName = Text(s, "UserName");
    r.aPhone = Text(s, "APhone");
    r.mPhone = Text(s, "MPhone");
    r.cPhone = Text(s, "CPhone");
    r.hPhone = Text(s, "HPhone");
    r.faxNumber = Text(s, "FaxNumber");
    return r;
}

// Only the first row is read; the number queries sort by id, so among several matches the lowest
// id wins.
std::optional<PartyRow> First(appdb::Statement& s, const char* idColumn) {
    if (!s.step()) return std::nullopt;
    return ReadRow(s, idColumn);
}

}  // namespace

// Only a leading '%' is added, so the pattern matches values that end with the text. For example,
// "a%b_c\" becomes "%a\%b\_c\\".
std::string EndingLikePattern(const std::string& text) {
    std::string p = "%";
    for (char c : text) {
        if (c == '%' || c == '_' || c == '\\') p += '\\';
        p += c;
    }
    return p;
}

std::optional<PartyRow> SqlPartyDirectory::FriendById(std::int32_t owner, std::int32_t id) {
    // The view binds ?1 (the owner) in both branches of the union; its trailing "where " is
    // completed here.
    appdb::Statement s(db_, std::string(kFriendView) + "UserID = ?2");
    s.bind(1, owner).bind(2, id);
    return First(s, "UserID");
}

std::optional<PartyRow> SqlPartyDirectory::FriendByNumber(std::int32_t owner,
                                                          const std::string& number,
                                                          bool endingMatch) {
    appdb::Statement s(
        db_, std::string(kFriendView) + (endingMatch ? kEnding : kExact) + " order by UserID");
    // An exact search binds the number unchanged; an ending search binds the escaped pattern
    // instead.
    s.bind(1, owner).bind(2, endingMatch ? EndingLikePattern(number) : number);
    return First(s, "UserID");
}

std::optional<PartyRow> SqlPartyDirectory::ContactById(std::int32_t owner, std::int32_t id) {
    // Unlike the other queries, ?1 is the contact id and ?2 the owner, and the bind order follows
    // that.
    appdb::Statement s(db_, "select * from Contacts where ContactID = ?1 and OwnerNuv = ?2");
    s.bind(1, id).bind(2, owner);
    return First(s, "ContactID");
}

std::optional<PartyRow> SqlPartyDirectory::ContactByNumber(std::int32_t owner,
                                                           const std::string& number,
                                                           bool endingMatch) {
    // The owner takes ?1 here so that the shared kExact/kEnding text gets the number as ?2.
    appdb::Statement s(db_, std::string("select * from Contacts where OwnerNuv = ?1 and ") +
                                (endingMatch ? kEnding : kExact) + " order by ContactID");
    s.bind(1, owner).bind(2, endingMatch ? EndingLikePattern(number) : number);
    return First(s, "ContactID");
}

}  // namespace ombrix
