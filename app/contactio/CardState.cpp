/*
 * Keeps a per-contact record in the app database for one folder key: the card's entry id, its
 * fingerprint and the text values of the contact fields. The constructor brings the
 * ContactCardState table to version 2 inside one transaction. Rows from a version-1 table are
 * copied under the "?" folder, and ClaimUnplaced later moves each of them to a folder that shows
 * the same fingerprint. LoadAll, Put and Clear work only on rows of the folder given at
 * construction. Values are stored as one length-prefixed string whose order follows
 * CardValueProperties.
 */
#include "contactio/CardState.h"

#include <filesystem>
#include <vector>

#include "appdb/UserAccount.h"
#include "contacts/ContactFields.h"
#include "foundation/Funbase.h"

namespace fs = std::filesystem;

namespace ombrix {

namespace {

// AppParam row that records which layout the ContactCardState table has; the constructor reads and
// rewrites it.
constexpr const char* kVersionParam = "ContactCardVer";
// 1: one state per contact; 2: one per contact and folder.
constexpr const char* kVersion = "2";
// The folder of a state kept before folders had their own (no path is this).
constexpr const char* kUnplaced = "?";

// Length-prefixed, so any text (separators included) comes back as it was.
std::string encode(const std::vector<std::u16string>& values) {
    // Lengths are UTF-8 byte counts: {"ab", "x:y"} becomes "2:ab3:x:y", and an empty value becomes
    // "0:".
    std::string out;
    for (const auto& v : values) {
        std::string u = jx::Utf16ToUtf8(v);
        out += std::to_string(u.size()) + ":" + u;
    }
    return out;
}

// Reverses encode by reading digits up to a colon as a byte count and then taking that many bytes.
// Any malformed part (no colon, a non-digit before it, a count past the end) gives an empty
// vector, not a partial one. Trace of "2:ab3:x:y": colon at 1, n=2, "ab", pos=4; colon at 5, n=3,
// "x:y", pos=9, which ends the loop.
std::vector<std::u16string> decode(const std::string& text) {
    std::vector<std::u16string> out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t colon = text.find(':', pos);
        if (colon == std::string::npos) return {};
        size_t n = 0;
        for (size_t i = pos; i < colon; ++i) {
            if (text[i] < '0' || text[i] > '9') return {};
            n = n * 10 + static_cast<size_t>(text[i] - '0');
        }
        // Checked against the bytes left after the colon, so the substr below never runs past the
        // end.
        if (n > text.size() - colon - 1) return {};
        out.push_back(jx::Utf8ToUtf16(text.substr(colon + 1, n)));
        pos = colon + 1 + n;
    }
    return out;
}

}  // namespace

// Built once, on the first call: the itemProperty of each text field that has one, in
// ContactFields order. CardValues applies the same filter in the same order, so value i belongs to
// name i.
const std::vector<const char*>& CardValueProperties() {
    static const std::vector<const char*> names = [] {
        std::vector<const char*> v;
        for (const auto& f : ContactFields())
            if (f.Text() && f.itemProperty) v.push_back(f.itemProperty);
        return v;
    }();
    return names;
}

std::vector<std::u16string> CardValues(const TimContact& c) {
    std::vector<std::u16string> v;
    for (const auto& f : ContactFields())
        if (auto member = f.Text(); member && f.itemProperty) v.push_back(c.*member);
    return v;
}

// An empty location gives an empty key. Otherwise the path is made absolute and weakly canonical,
// so one folder written two ways gives one key; if that fails, the location as given is the key.
std::string FolderKey(const std::string& location) {
    if (location.empty()) return {};
    std::error_code ec;
    fs::path key = fs::weakly_canonical(fs::absolute(location, ec), ec);
    return ec ? location : key.string();
}

TCardStates::TCardStates(appdb::Database& db, std::string folderKey)
    : db_(db), folder_(std::move(folderKey)) {
    std::string version;
    {
        auto s = db_.prepare("select ParamValue from AppParam where ParamName = ?1");
        s.bind(1, kVersionParam);
        if (s.step()) version = s.getText(0);
    }
    // Any other value, including no row at all, leads to creating the table and writing version 2.
    if (version == kVersion) return;
    appdb::Transaction t(db_);
    // The old table is renamed so the new one, with Folder in its primary key, can be created
    // beside it and filled from it.
    if (version == "1") db_.exec("alter table ContactCardState rename to ContactCardState1");
    db_.exec(
        "create table if not exists ContactCardState (ContactID integer, Folder text, "
        "EntryID varchar(255), Fingerprint varchar(64), CardValues text, "
        "primary key (ContactID, Folder))");
    if (version == "1") {
        // Which folder each was kept for was not written down: none, until its card is seen.
        auto copy = db_.prepare(
            "insert into ContactCardState select ContactID, ?1, EntryID, Fingerprint, CardValues "
            "from ContactCardState1");
        copy.bind(1, kUnplaced).run();
        db_.exec("drop table ContactCardState1");
    }
    // Update first; when no row was changed, the parameter did not exist yet and is inserted.
    auto u = db_.prepare("update AppParam set ParamValue = ?2 where ParamName = ?1");
    u.bind(1, kVersionParam).bind(2, kVersion).run();
    if (db_.changes() == 0) {
        auto i = db_.prepare("insert into AppParam (ParamName, ParamValue) values (?1, ?2)");
        i.bind(1, kVersionParam).bind(2, kVersion).run();
    }
    t.commit();
}

std::unordered_map<int32_t, CardState> TCardStates::LoadAll() {
    std::unordered_map<int32_t, CardState> out;
    auto s = db_.prepare(
        "select ContactID, EntryID, Fingerprint, CardValues from ContactCardState "
        "where Folder = ?1");
    s.bind(1, folder_);
    while (s.step()) {
        CardState st{s.getText(1), s.getText(2), decode(s.getText(3))};
        // A row whose value count differs from the current property list is skipped, so callers
        // see that contact as having no state.
        if (st.values.size() != CardValueProperties().size()) continue;
        out.emplace(static_cast<int32_t>(s.getInt(0)), std::move(st));
    }
    return out;
}

// Gathers the ids of unplaced rows whose fingerprint is in the set. Then, in one transaction, it
// copies each row to this folder and deletes the unplaced copy.
void TCardStates::ClaimUnplaced(const std::set<std::string>& fingerprints) {
    std::vector<int32_t> mine;
    {
        auto s =
            db_.prepare("select ContactID, Fingerprint from ContactCardState where Folder = ?1");
        s.bind(1, kUnplaced);
        while (s.step())
            if (fingerprints.count(s.getText(1))) mine.push_back(static_cast<int32_t>(s.getInt(0)));
    }
    // No match: no transaction is opened.
    if (mine.empty()) return;
    appdb::Transaction t(db_);
    for (int32_t id : mine) {
        // A state this folder has already of its own is the newer one.
        auto move = db_.prepare(
            "insert or ignore into ContactCardState (ContactID, Folder, EntryID, Fingerprint, "
            "CardValues) select ContactID, ?2, EntryID, Fingerprint, CardValues from "
            "ContactCardState where ContactID = ?1 and Folder = ?3");
        move.bind(1, id).bind(2, folder_).bind(3, kUnplaced).run();
        auto drop =
            db_.prepare("delete from ContactCardState where ContactID = ?1 and Folder = ?2");
        drop.bind(1, id).bind(2, kUnplaced).run();
    }
    t.commit();
}

void TCardStates::Put(int32_t contactId, const CardState& state) {
    // "insert or replace" keeps one row per contact and folder; a later Put overwrites it.
    auto s = db_.prepare(
        "insert or replace into ContactCardState (ContactID, Folder, EntryID, Fingerprint, "
        "CardValues) values (?1, ?2, ?3, ?4, ?5)");
    s.bind(1, contactId).bind(2, folder_).bind(3, state.entryId).bind(4, state.fingerprint);
    s.bind(5, encode(state.values)).run();
}

void TCardStates::Rekey(int32_t contactId, const std::string& oldEntryId,
                        const std::string& newEntryId) {
    // No folder condition: a matching row of this contact in any folder is rekeyed, and only where
    // it still has the old id.
    auto s = db_.prepare(
        "update ContactCardState set EntryID = ?3 where ContactID = ?1 and EntryID = ?2");
    s.bind(1, contactId).bind(2, oldEntryId).bind(3, newEntryId).run();
}

void TCardStates::Clear() {
    // Removes only this folder's rows, not the unplaced ones.
    auto s = db_.prepare("delete from ContactCardState where Folder = ?1");
    s.bind(1, folder_).run();
}

}  // namespace ombrix
