/*
 * Carries out the data-server commands and copies their answers into the user database. Exchange
 * opens one connection per command, sends one framed request and reads one answer. Any link or
 * format failure becomes a reply built here with code 1 (timed out) or 5, so later steps can
 * always index elements 0 and 2 of an array. Each command is split into a request builder, the
 * exchange, and an Apply or Read step that interprets the answer and writes the database; Exchange
 * and the Fetch functions use only the link, so the two halves can run at different times. Friend
 * tables are synchronised by comparing per-table versions in nuvUserTableVer with the server's and
 * overwriting only the tables that differ, and each local edit raises the stored version by one.
 */
#include "dataserver/DataClient.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <map>
#include <utility>

#include "dsproto/Codec.h"
#include "foundation/AsciiText.h"

namespace dataserver {

using appdb::Statement;
using appdb::Transaction;
using dsproto::Array;
using dsproto::Table;
using dsproto::Value;

namespace {

// FetchFriendSync and ApplyFriendSync both walk these names in this order, and overwrite picks its
// branch and its error text by them; a name added here also needs an entry in overwrite's boxText,
// or at() throws.
const char* const kSyncTables[] = {"NUVFRIENDGROUP", "NUVFRIENDLIST", "NUVFRIENDS", "NUVMYINFO"};

// Friend columns copied as they come.
const char* const kFriendCopied[] = {
    "UserID",         "UserName",     "Sex",      "BirthDay",     "Age",
    "Alias",          "CompanyName",  "DeptName", "HeadShip",     "CompanyAddress",
    "PostCode",       "APhone",       "CPhone",   "MPhone",       "HPhone",
    "FaxNumber",      "PublishEmail", "SelfDesc", "PublishStyle", "COUNTRY_REGION",
    "STATE_PROVINCE", "Occupation"};

// UserID is copied here as it comes and then replaced at the same position by the checked integer
// in writeMyInfoRow.
const char* const kMyInfoCopied[] = {
    "UserID",       "UserName", "Sex",          "BirthDay",       "Alias",
    "CompanyName",  "DeptName", "HeadShip",     "CompanyAddress", "PostCode",
    "APhone",       "CPhone",   "MPhone",       "HPhone",         "FaxNumber",
    "PublishEmail", "SelfDesc", "PublishStyle", "BaseInfoStyle"};

// Detail columns a stranger may not see.
const char* const kDetailText[] = {
    "CompanyName", "DeptName", "HeadShip", "CompanyAddress", "PostCode",     "CompanyURL", "APhone",
    "CPhone",      "MPhone",   "HPhone",   "FaxNumber",      "PublishEmail", "SelfDesc"};

// Only the space character is stripped from both ends; tabs and line breaks stay.
std::string trim(std::string_view s) {
    return std::string(jx::AsciiTrim(s, " "));
}

// Null stays null; anything else becomes text without surrounding blanks.
Value trimmedOrNull(const Value& v) {
    // Checking for null first keeps asText from turning a missing value into text.
    return v.isNull() ? Value() : Value(trim(v.asText()));
}

using Row = std::vector<std::pair<std::string, Value>>;

// Replaces the value in place when the column is already in the row, so the column keeps its first
// position; otherwise it is appended. Example: setting "Trade" twice leaves one "Trade" entry
// holding the second value.
void set(Row& row, const std::string& col, Value v) {
    for (auto& [c, val] : row)
        if (c == col) {
            val = std::move(v);
            return;
        }
    row.emplace_back(col, std::move(v));
}

// Edits the row that `where` finds, or appends one. Column names are ours, never the server's.
void writeRow(appdb::Database& db, const std::string& table, const Row& row,
              const std::string& where, const std::vector<Value>& whereArgs) {
    // The where clause numbers its parameters from ?1, matching the order of whereArgs. Only the
    // first matching row is looked at, so at most one row is updated.
    Statement find(db, "select rowid from " + table + " where " + where);
    for (size_t i = 0; i < whereArgs.size(); ++i) find.bind(static_cast<int>(i + 1), whereArgs[i]);
    bool exists = find.step();
    int64_t rowid = exists ? find.getInt(0) : 0;
    std::string sql;
    if (exists) {
        sql = "update " + table + " set ";
        // Example: a row with columns A and B gives "update T set A=?1, B=?2 where rowid=?3", and
        // the rowid is bound last.
        for (size_t i = 0; i < row.size(); ++i)
            sql += (i ? ", " : "") + row[i].first + "=?" + std::to_string(i + 1);
        sql += " where rowid=?" + std::to_string(row.size() + 1);
    } else {
        std::string cols, params;
        // Example: the same row gives "insert into T (A, B) values (?1, ?2)".
        for (size_t i = 0; i < row.size(); ++i) {
            cols += (i ? ", " : "") + row[i].first;
            params += (i ? ", ?" : "?") + std::to_string(i + 1);
        }
        sql = "insert into " + table + " (" + cols + ") values (" + params + ")";
    }
    Statement w(db, sql);
    for (size_t i = 0; i < row.size(); ++i) w.bind(static_cast<int>(i + 1), row[i].second);
    if (exists) w.bind(static_cast<int>(row.size() + 1), rowid);
    w.run();
}

// Same shape as a server refusal: a non-zero element 0 and the code in element 2. Finish and the
// Read methods therefore handle a local failure the way they handle a server refusal.
Array makeLocalReply(int32_t code) {
    return Array{Value(1), Value(0), Value(code)};
}

// Closes the link on every way out.
struct Fd {
    // A value of -1 or below means no descriptor, and nothing is closed.
    int fd;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// Throws a ProtocolError naming the index instead of indexing past the end or reading another kind
// of value as a table.
const Table& tableAt(const Value& out, size_t index) {
    const Array& a = out.array();
    if (index >= a.size() || !a[index].isTable())
        throw dsproto::ProtocolError("answer element " + std::to_string(index) +
                                     " is not a data packet");
    return a[index].table();
}

// Like tableAt, but it accepts an element of any kind.
const Value& elementAt(const Value& out, size_t index) {
    const Array& a = out.array();
    if (index >= a.size())
        throw dsproto::ProtocolError("answer has no element " + std::to_string(index));
    return a[index];
}

// A server value that must be a 32-bit integer.
int32_t int32Of(const Value& v, const std::string& what) {
    int64_t i = 0;
    try {
        i = v.asInt();
    } catch (const std::exception&) {
        throw dsproto::ProtocolError(what + " is not a number");
    }
    if (v.isNull()) throw dsproto::ProtocolError(what + " is missing");
    if (i < INT32_MIN || i > INT32_MAX) throw dsproto::ProtocolError(what + " is out of range");
    return static_cast<int32_t>(i);
}

// Download request: command, account number, key, then the table name.
Array downloadRequest(const LinkParams& link, const std::string& name) {
    return Array{Value(dsproto::kDownloadTable), Value(link.number), Value(link.key), Value(name)};
}

}  // namespace

// The connect, write and read stages share one deadline computed from link.timeout, and each stage
// gets cancelFd. A slow connect therefore shortens the time left for the read, and a readable
// cancelFd can end any stage.
Exchanged Exchange(const LinkParams& link, const Array& in, int cancelFd) {
    Exchanged ex;
    try {
        auto deadline = std::chrono::steady_clock::now() + link.timeout;
        Fd fd{dsproto::connectTo(link.host, link.port, deadline, cancelFd)};
        dsproto::writeFrame(fd.fd, dsproto::encode(Value(in)), deadline, cancelFd);
        ex.out = dsproto::decode(dsproto::readFrame(fd.fd, deadline, cancelFd));
        if (!ex.out.isArray()) throw dsproto::ProtocolError("malformed answer: not an array");
        const Array& a = ex.out.array();
        if (a.size() < 3 || !(a[0].isInt() || a[0].isBool()))
            throw dsproto::ProtocolError("malformed answer");
        // A refusal must carry a code that cannot pass for success.
        if (a[0].asInt() != 0 && (!a[2].isInt() || a[2].asInt() == 0 || a[2].asInt() < INT32_MIN ||
                                  a[2].asInt() > INT32_MAX))
            throw dsproto::ProtocolError("malformed answer: bad error code");
        // Zero is set only after every check has passed; any exception leaves local non-zero.
        ex.local = 0;
    } catch (const dsproto::LinkError& e) {
        // Only a LinkError that reports a timeout gives code 1. Every other LinkError, and any
        // other std::exception, gives 5, and the message is kept in failure.
        ex.local = e.timedOut() ? 1 : 5;
        ex.failure = e.what();
    } catch (const std::exception& e) {
        ex.local = 5;
        ex.failure = e.what();
    }
    // On failure the partial or missing answer is replaced, so out is always an array of at least
    // three elements.
    if (ex.local != 0) ex.out = Value(makeLocalReply(ex.local));
    return ex;
}

// Reads element 2 as a table with TableName and DataVer columns. Every name must be text and every
// version a non-negative int32. On any error the map is cleared and false is returned, so a caller
// never sees a partial map. When a name appears twice, the later row is ignored.
bool ParseTableVersions(const Value& out, StoredVersions& versions, std::string& why) {
    versions.clear();
    try {
        const Table& t = tableAt(out, 2);
        int nameCol = t.column("TableName");
        int verCol = t.column("DataVer");
        if (nameCol < 0 || verCol < 0) throw dsproto::ProtocolError("table versions lack columns");
        for (const auto& row : t.rows) {
            const Value& name = row.at(static_cast<size_t>(nameCol));
            if (!name.isText()) throw dsproto::ProtocolError("table name is not text");
            int32_t v = int32Of(row.at(static_cast<size_t>(verCol)), "DataVer of " + name.asText());
            if (v < 0) throw dsproto::ProtocolError("DataVer of " + name.asText() + " is negative");
            versions.emplace(name.asText(), v);  // the first row of a name counts
        }
        return true;
    } catch (const std::exception& e) {
        versions.clear();
        why = std::string("malformed table versions: ") + e.what();
        return false;
    }
}

// Asks for the server's table versions, then downloads only the tables from kSyncTables that the
// server lists and whose version differs from the stored one or is not stored. Example: NUVFRIENDS
// stored as 7 and reported as 7 is skipped; reported as 8 it is downloaded. On a local failure, a
// refusal or unreadable versions, no download is made, and ApplyFriendSync reports that from
// f.versions.
SyncFetch FetchFriendSync(const LinkParams& link, const StoredVersions& stored, int cancelFd) {
    SyncFetch f;
    f.versions = Exchange(
        link, Array{Value(dsproto::kTableVersions), Value(link.number), Value(link.key)}, cancelFd);
    // Indexing [0] is safe here because Exchange guarantees an array of at least three elements.
    if (f.versions.local != 0 || f.versions.out.array()[0].asInt() != 0) return f;
    StoredVersions server;
    std::string why;
    if (!ParseTableVersions(f.versions.out, server, why)) return f;
    for (const char* name : kSyncTables) {
        auto s = server.find(name);
        if (s == server.end()) continue;
        auto mine = stored.find(name);
        if (mine != stored.end() && mine->second == s->second) continue;
        f.downloads.emplace_back(name, Exchange(link, downloadRequest(link, name), cancelFd));
    }
    return f;
}

// Downloads every named table in order, without comparing versions.
std::vector<std::pair<std::string, Exchanged>> FetchTables(const LinkParams& link,
                                                           const std::vector<std::string>& names,
                                                           int cancelFd) {
    std::vector<std::pair<std::string, Exchanged>> out;
    for (const auto& name : names)
        out.emplace_back(name, Exchange(link, downloadRequest(link, name), cancelFd));
    return out;
}

// Codes missing from the map, such as 0 or 3, get 2939, the generic text that ErrorText fills with
// the code itself.
int ErrorTextId(int32_t code) {
    static const std::map<int32_t, int> ids = {
        {1, 2901},   {2, 2902},   {4, 2904},   {5, 2903},   {6, 2905},   {7, 2906},   {8, 2907},
        {101, 2908}, {102, 2909}, {103, 2910}, {104, 2911}, {105, 2912}, {106, 2913}, {107, 2914},
        {108, 2915}, {109, 2916}, {110, 2917}, {202, 2918}, {502, 2919}, {503, 2920}, {504, 2921},
        {505, 2922}, {506, 2923}, {508, 2924}, {509, 2925}, {510, 2926}, {511, 2927}, {512, 2928},
        {513, 2929}, {514, 2930}, {515, 2931}, {516, 2934}, {517, 2932}, {518, 2933}, {519, 2935},
        {520, 2936}, {521, 2937}, {522, 2938}};
    auto it = ids.find(code);
    return it == ids.end() ? 2939 : it->second;
}

TdmDataClient::TdmDataClient(Settings settings)
    : jx::TJxObject(settings.log), settings_(std::move(settings)) {}

appdb::Database& TdmDataClient::db() {
    // Every database step goes through here, so a closed or missing database throws DbError 21
    // instead of dereferencing null.
    if (!db_ || !db_->isOpen()) throw appdb::DbError(21, "user database not open");
    return *db_;
}

void TdmDataClient::showBox(const std::string& title, const std::string& text, BoxKind kind) const {
    if (settings_.messageBox) settings_.messageBox(title, text, kind);
}

// Without a text source every specific message is empty. Only the generic id has a built-in
// template, and only its first %d is replaced. Example: code 999 with no language text gives "Data
// server error 999".
std::string TdmDataClient::ErrorText(int32_t code) const {
    int id = ErrorTextId(code);
    std::string text = settings_.text ? settings_.text(id) : std::string();
    if (id == 2939) {
        // The text comes from a language file: only its %d is filled, nothing else is interpreted.
        if (text.empty()) text = "Data server error %d";
        size_t p = text.find("%d");
        if (p != std::string::npos) text.replace(p, 2, std::to_string(code));
    }
    return text;
}

void TdmDataClient::ShowError(int32_t code) {
    // Codes above 100 are shown as information under the application caption; 100 and below appear
    // as an error titled "Error".
    if (code > 100)
        showBox(settings_.appCaption ? settings_.appCaption() : std::string(), ErrorText(code),
                BoxKind::Information);
    else
        showBox("Error", ErrorText(code), BoxKind::Error);
}

// Every request except NewVersionRequest starts with this three-element header: command, account
// number, key.
Array TdmDataClient::request(uint32_t command) const {
    return Array{Value(command), Value(number_), Value(key_)};
}

LinkParams TdmDataClient::Link() const {
    return LinkParams{settings_.host, settings_.port, settings_.timeout, number_, key_};
}

int32_t TdmDataClient::ExecCommand(const Array& in, Value& out, bool showBoxOnRefusal) {
    // Blocks the calling thread for the whole exchange and finishes the answer at once.
    return Finish(in, Exchange(Link(), in), out, showBoxOnRefusal);
}

// out always receives the answer, local or not. A local failure is recorded in lastFailure_ and
// logged, and its code is returned without showing a box; a box appears only for a refusal from
// the server.
int32_t TdmDataClient::Finish(const Array& in, const Exchanged& ex, Value& out,
                              bool showBoxOnRefusal) {
    out = ex.out;
    if (ex.local != 0) {
        lastFailure_ = ex.failure;
        LogFmt(0, "On Except, ErrorText: " + ex.failure);
        return ex.local;
    }
    int64_t command = 0;
    try {
        // The command number is read only for the log line, so a bad first element just logs 0.
        command = in.empty() ? 0 : in[0].asInt();
    } catch (const std::exception&) {
    }
    const Array& a = out.array();
    // Exchange has already checked that a refusal carries a non-zero int32 in element 2, so the
    // cast below loses nothing and a refusal never returns 0.
    if (a[0].asInt() == 0) return 0;
    int32_t code = static_cast<int32_t>(a[2].asInt());
    // Refusals above 100 are not logged here; ShowError shows them as information.
    if (code < 101)
        LogFmt(0, "Exec Command " + std::to_string(command) +
                      " fail, ErrorCode: " + std::to_string(code) + ".");
    if (showBoxOnRefusal) ShowError(code);
    return code;
}

// Records and logs a local failure and passes the code back, so callers can return its result
// directly.
int32_t TdmDataClient::failLocally(const std::string& why, int32_t code) {
    lastFailure_ = why;
    LogFmt(0, "On Except, ErrorText: " + why);
    return code;
}

// The two tables follow the header as elements 3 and 4.
Array TdmDataClient::UploadFriendDataRequest(const Table& friendGroups,
                                             const Table& friendList) const {
    Array in = request(dsproto::kUploadFriendData);
    in.push_back(Value(friendGroups));
    in.push_back(Value(friendList));
    return in;
}

int TdmDataClient::UploadFriendData(const Table& friendGroups, const Table& friendList) {
    Value out;
    return ExecCommand(UploadFriendDataRequest(friendGroups, friendList), out, true);
}

// A table the server does not list counts as current and leaves serverVersion at 0. Otherwise the
// table is current only when a stored, non-null DataVer equals the server's version; a missing row
// or a null forces a download.
bool TdmDataClient::IsTableCurrent(const StoredVersions& versions, const std::string& name,
                                   int32_t& serverVersion) {
    serverVersion = 0;
    auto it = versions.find(name);
    if (it == versions.end()) return true;
    serverVersion = it->second;
    Statement s(db(), "select DataVer from nuvUserTableVer where OwnerNuv=?1 and TableName=?2");
    s.bind(1, number_).bind(2, name);
    return s.step() && !s.isNull(0) && s.getInt(0) == serverVersion;
}

// Rows with a null DataVer are left out, so FetchFriendSync treats those tables as unknown and
// downloads them. When TableName repeats, the first row read is kept.
StoredVersions TdmDataClient::StoredTableVersions() {
    StoredVersions out;
    try {
        Statement s(db(),
                    "select TableName, DataVer from nuvUserTableVer where OwnerNuv=?1 and "
                    "DataVer is not null");
        s.bind(1, number_);
        while (s.step()) out.emplace(s.getText(0), static_cast<int32_t>(s.getInt(1)));
    } catch (const std::exception& e) {
        // Nothing known: every table the server names is fetched.
        LogFmt(0, "read table versions fail, " + std::string(e.what()));
        out.clear();
    }
    return out;
}

// A version of -1 raises the stored version by one, or stores 1 when there is no row. Example: 4
// becomes 5. Errors are only logged, so a caller's enclosing transaction can still commit without
// the version change.
void TdmDataClient::StoreTableVersion(const std::string& name, int32_t version) {
    try {
        Statement s(
            db(), "select rowid, DataVer from nuvUserTableVer where OwnerNuv=?1 and TableName=?2");
        s.bind(1, number_).bind(2, name);
        if (!s.step()) {
            Statement ins(
                db(),
                "insert into nuvUserTableVer (OwnerNuv, TableName, DataVer) values (?1, ?2, ?3)");
            ins.bind(1, number_).bind(2, name).bind(3, version == -1 ? 1 : version).run();
        } else {
            int64_t rowid = s.getInt(0);
            int64_t next = version == -1 ? s.getInt(1) + 1 : version;
            Statement up(db(), "update nuvUserTableVer set DataVer=?1 where rowid=?2");
            up.bind(1, next).bind(2, rowid).run();
        }
    } catch (const std::exception& e) {
        LogFmt(0, "StoreTableVersion fail, " + std::string(e.what()));
    }
}

// A database error is shown in a box, and the user then counts as no friend.
bool TdmDataClient::IsMyFriend(int32_t userId) {
    try {
        Statement s(db(), "select UserID from nuvFriendList where UserID=?1 and OwnerNuv=?2");
        s.bind(1, userId).bind(2, number_);
        return s.step();
    } catch (const std::exception& e) {
        showBox(settings_.appCaption ? settings_.appCaption() : std::string(), e.what(),
                BoxKind::Error);
        return false;
    }
}

// Bit value 2 shows details to everyone, and bit value 1 only to users present in nuvFriendList.
// Example: 3 gives true at once, 1 queries the friend list, and 0 gives false.
bool TdmDataClient::CanSeeDetails(int32_t userId, int64_t publishStyle) {
    if (publishStyle & 2) return true;
    return (publishStyle & 1) && IsMyFriend(userId);
}

// Upserts one nuvFriends row for this account, keyed by OwnerNuv and UserID. Mobile and CompanyURL
// keep null, while CITY always becomes trimmed text.
void TdmDataClient::writeFriendRow(const Table& rows, size_t r) {
    Row row;
    set(row, "OwnerNuv", Value(number_));
    for (const char* c : kFriendCopied) set(row, c, rows.cell(r, c));
    set(row, "Mobile", trimmedOrNull(rows.cell(r, "Mobile")));
    set(row, "CompanyURL", trimmedOrNull(rows.cell(r, "CompanyURL")));
    set(row, "CITY", Value(trim(rows.cell(r, "CITY").asText())));
    // An invalid UserID throws here, which aborts the whole overwrite transaction when called from
    // overwrite.
    int32_t userId = int32Of(rows.cell(r, "UserID"), "UserID");
    // The account's own row always keeps its details; for anyone else they are blanked to empty
    // text and Trade to 0 unless CanSeeDetails allows them.
    if (userId != number_ && !CanSeeDetails(userId, rows.cell(r, "PublishStyle").asInt())) {
        for (const char* c : kDetailText) set(row, c, Value(""));
        set(row, "Trade", Value(0));
    }
    writeRow(db(), "nuvFriends", row, "OwnerNuv=?1 AND UserID=?2", {Value(number_), Value(userId)});
}

// Copies the profile columns, then fills the registration and status columns with fixed values.
// The row is keyed by this account's number, not by the UserID the server sent.
void TdmDataClient::writeMyInfoRow(const Table& rows, size_t r) {
    Row row;
    for (const char* c : kMyInfoCopied) set(row, c, rows.cell(r, c));
    set(row, "UserID", Value(int32Of(rows.cell(r, "UserID"), "UserID")));
    set(row, "Mobile", trimmedOrNull(rows.cell(r, "Mobile")));
    set(row, "CompanyURL", trimmedOrNull(rows.cell(r, "CompanyURL")));
    set(row, "RegisterTime", Value(appdb::nowAsDateTime()));
    for (const char* c : {"RegisterType", "RegisterSource", "GroupID", "UserWork", "DefaultLang",
                          "Trade", "RecommendNuv", "VIPType", "DataVer"})
        set(row, c, Value(0));
    set(row, "UserStatus", Value(2));
    writeRow(db(), "MyInfo", row, "UserID=?1", {Value(number_)});
}

// Upsert keyed by friend and owner, so adding a friend and moving one to another group both end up
// with a single row per friend.
void TdmDataClient::writeFriendListRow(int32_t friendId, int32_t groupId) {
    Row row{{"OwnerNuv", Value(number_)}, {"UserID", Value(friendId)}, {"GroupID", Value(groupId)}};
    writeRow(db(), "nuvFriendList", row, "UserID=?1 and OwnerNuv=?2",
             {Value(friendId), Value(number_)});
}

// Returns false and shows the table's error box when there is no download, the server refused, or
// element 2 is not a table. The request is rebuilt only so that Finish can log the command number.
bool TdmDataClient::overwrite(const std::string& name, const Exchanged* download) {
    static const std::map<std::string, std::string> boxText = {
        {"NUVFRIENDGROUP", "OverwriteClient_FriendGroup Error! "},
        {"NUVFRIENDLIST", "OverwriteClient_FriendList Error! "},
        {"NUVFRIENDS", "OverwriteClient_nuvFriends Error! "},
        {"NUVMYINFO", "OverwriteClient_MyInfo Error! "}};
    Table rows;
    bool downloaded = false;
    if (download) {
        Value reply;
        // Finish shows the refusal box itself; the table-specific box below follows it.
        if (Finish(downloadRequest(Link(), name), *download, reply, true) == 0) {
            try {
                rows = tableAt(reply, 2);
                downloaded = true;
            } catch (const std::exception& e) {
                failLocally(e.what(), 5);
            }
        }
    }
    if (!downloaded) {
        showBox("错误", boxText.at(name), BoxKind::Error);
        return false;
    }
    // All or nothing: a row that cannot be written leaves the table as it was.
    try {
        appdb::Database& d = db();
        Transaction t(d);
        if (name == "NUVFRIENDGROUP") {
            // The whole table is replaced by the downloaded groups.
            d.exec("Delete from FriendGroup");
            Statement ins(d, "insert into FriendGroup (GroupID, Caption) values (?1, ?2)");
            for (size_t r = 0; r < rows.rows.size(); ++r) {
                ins.reset();
                ins.bind(1, int32Of(rows.cell(r, "GroupID"), "GroupID"))
                    .bind(2, rows.cell(r, "GroupName"))
                    .run();
            }
        } else if (name == "NUVFRIENDLIST") {
            d.exec("Delete from nuvFriendList");
            Statement ins(d,
                          "insert into nuvFriendList (OwnerNuv, UserID, GroupID, DisplayAs) values "
                          "(?1, ?2, ?3, ?4)");
            for (size_t r = 0; r < rows.rows.size(); ++r) {
                ins.reset();
                ins.bind(1, int32Of(rows.cell(r, "OwnerNuv"), "OwnerNuv"))
                    .bind(2, int32Of(rows.cell(r, "UserID"), "UserID"))
                    .bind(3, int32Of(rows.cell(r, "GroupID"), "GroupID"))
                    .bind(4, rows.cell(r, "DisplayAs"))
                    .run();
            }
        } else if (name == "NUVFRIENDS") {
            // Only this account's friend rows are removed, and its own profile row is kept, before
            // the downloaded rows are upserted.
            Statement del(d, "Delete from nuvFriends Where OwnerNuv=?1 and UserID<>OwnerNuv");
            del.bind(1, number_).run();
            for (size_t r = 0; r < rows.rows.size(); ++r) writeFriendRow(rows, r);
        } else {
            // The profile needs at least one row, and only the first is written.
            if (rows.rows.empty()) throw dsproto::ProtocolError("no profile row");
            writeMyInfoRow(rows, 0);
        }
        t.commit();
        return true;
    } catch (const std::exception& e) {
        LogFmt(0, "Overwrite " + name + " fail, " + e.what());
        return false;
    }
}

// Blocking form: reads stored versions, fetches and applies on the calling thread.
int TdmDataClient::SyncFriendData() {
    return ApplyFriendSync(FetchFriendSync(Link(), StoredTableVersions()));
}

// Returns 1 when the versions answer failed, was refused or cannot be parsed. Each table is
// checked against the database again at apply time, so a table whose stored version changed after
// the fetch is judged afresh. Returns 0 even when some overwrites failed.
int TdmDataClient::ApplyFriendSync(const SyncFetch& fetched) {
    Value out;
    Array in = request(dsproto::kTableVersions);
    if (Finish(in, fetched.versions, out, true) != 0) return 1;
    StoredVersions versions;
    std::string why;
    if (!ParseTableVersions(out, versions, why)) {
        failLocally(why, 5);
        return 1;
    }
    try {
        for (const char* name : kSyncTables) {
            int32_t serverVersion = 0;
            if (IsTableCurrent(versions, name, serverVersion)) continue;
            const Exchanged* download = nullptr;
            // FetchFriendSync adds each name at most once, so at most one download matches.
            for (const auto& [n, ex] : fetched.downloads)
                if (n == name) download = &ex;
            // Not fetched: the table changed here while the answer was under way; next time.
            if (!download) continue;
            // The version is stored only after a successful overwrite, so a table that failed is
            // downloaded again on the next sync.
            if (overwrite(name, download)) StoreTableVersion(name, serverVersion);
        }
    } catch (const std::exception& e) {
        LogFmt(0, "SyncFriendData fail, " + std::string(e.what()));
        return 1;
    }
    return 0;
}

// Built once and returned by reference, so the names outlive every call.
const std::vector<std::string>& TdmDataClient::RefreshedTables() {
    static const std::vector<std::string> names = {"NUVFRIENDLIST", "NUVFRIENDS"};
    return names;
}

void TdmDataClient::RefreshFriendTables() {
    // Blocking form of the refresh: downloads and applies on the calling thread.
    ApplyFriendTables(FetchTables(Link(), RefreshedTables()));
}

// Overwrites without comparing or storing versions; a failed table is reported by overwrite itself
// and the others still go ahead.
void TdmDataClient::ApplyFriendTables(
    const std::vector<std::pair<std::string, Exchanged>>& fetched) {
    for (const auto& [name, ex] : fetched) overwrite(name, &ex);
}

Array TdmDataClient::AddFriendRequest(int32_t friendId, int32_t groupId, bool flag) const {
    Array in = request(dsproto::kAddFriend);
    in.insert(in.end(), {Value(friendId), Value(groupId), Value(flag)});
    return in;
}

// Blocking form: sends the request and applies the answer at once.
int TdmDataClient::AddFriend(int32_t friendId, int32_t groupId, bool flag) {
    Value out;
    int32_t code = ExecCommand(AddFriendRequest(friendId, groupId, flag), out, true);
    return ApplyAddFriend(code, out, friendId, groupId);
}

// Any failure code becomes 1. A profile row that cannot be written is only logged; the friend-list
// row and the version bump are still made together in one transaction.
int TdmDataClient::ApplyAddFriend(int32_t code, const Value& out, int32_t friendId,
                                  int32_t groupId) {
    if (code != 0) return 1;
    try {
        const Table& profile = tableAt(out, 2);
        if (!profile.rows.empty()) writeFriendRow(profile, 0);
    } catch (const std::exception& e) {
        LogFmt(0, "AddFriend: friend row not written, " + std::string(e.what()));
    }
    try {
        Transaction t(db());
        writeFriendListRow(friendId, groupId);
        StoreTableVersion("NUVFRIENDLIST", -1);
        t.commit();
    } catch (const std::exception& e) {
        LogFmt(0, "AddFriend fail, " + std::string(e.what()));
        return 1;
    }
    return 0;
}

// The id is one above the largest stored GroupID; for example, groups 1, 2 and 5 give 6. Nothing
// reserves it, so two calls before a group is stored return the same id.
bool TdmDataClient::NextFriendGroupId(int32_t& groupId) {
    try {
        Statement s(db(), "select Max(GroupID)+1 as MAXID from FriendGroup");
        groupId = s.step() ? static_cast<int32_t>(s.getInt(0)) : 1;
        return true;
    } catch (const std::exception& e) {
        LogFmt(0, "AddFriendGroup fail, " + std::string(e.what()));
        return false;
    }
}

Array TdmDataClient::AddFriendGroupRequest(int32_t groupId, const std::string& caption) const {
    Array in = request(dsproto::kAddFriendGroup);
    in.insert(in.end(), {Value(groupId), Value(caption)});
    return in;
}

int32_t TdmDataClient::AddFriendGroup(int32_t& groupId, const std::string& caption) {
    // When no id can be read, no request is sent and 5 is returned.
    if (!NextFriendGroupId(groupId)) return 5;
    Value out;
    int32_t code = ExecCommand(AddFriendGroupRequest(groupId, caption), out, true);
    return ApplyAddFriendGroup(code, groupId, caption);
}

// Unlike the other Apply methods, this passes the server's refusal code through unchanged, and a
// database failure gives 5.
int32_t TdmDataClient::ApplyAddFriendGroup(int32_t code, int32_t groupId,
                                           const std::string& caption) {
    // Only a group the server took is kept here, so both sides hold the same groups.
    if (code != 0) return code;
    try {
        Transaction t(db());
        Statement ins(db(), "Insert into FriendGroup (GroupID, Caption) values (?1, ?2)");
        ins.bind(1, groupId).bind(2, caption).run();
        StoreTableVersion("NUVFRIENDGROUP", -1);
        t.commit();
    } catch (const std::exception& e) {
        return failLocally("AddFriendGroup: " + std::string(e.what()), 5);
    }
    return 0;
}

Array TdmDataClient::RemoveFriendRequest(int32_t friendId) const {
    Array in = request(dsproto::kRemoveFriend);
    in.push_back(Value(friendId));
    return in;
}

int TdmDataClient::RemoveFriend(int32_t friendId) {
    Value out;
    // The result of ExecCommand goes straight to ApplyRemoveFriend, which turns any failure code
    // into 1.
    return ApplyRemoveFriend(ExecCommand(RemoveFriendRequest(friendId), out, true), friendId);
}

// Deletes both the friend-list row and the stored profile of the friend in one transaction, then
// raises only the NUVFRIENDLIST version.
int TdmDataClient::ApplyRemoveFriend(int32_t code, int32_t friendId) {
    if (code != 0) return 1;
    try {
        Transaction t(db());
        for (const char* sql : {"Delete From nuvFriendList Where OwnerNuv=?1 AND UserID= ?2",
                                "Delete From nuvFriends Where OwnerNuv=?1 AND UserID= ?2"}) {
            Statement s(db(), sql);
            s.bind(1, number_).bind(2, friendId).run();
        }
        StoreTableVersion("NUVFRIENDLIST", -1);
        t.commit();
    } catch (const std::exception& e) {
        LogFmt(0, "RemoveFriend fail, " + std::string(e.what()));
        return 1;
    }
    return 0;
}

Array TdmDataClient::RemoveFriendGroupRequest(int32_t groupId) const {
    Array in = request(dsproto::kDeleteFriendGroup);
    in.push_back(Value(groupId));
    return in;
}

int TdmDataClient::RemoveFriendGroup(int32_t groupId) {
    Value out;
    // The result of ExecCommand goes straight to ApplyRemoveFriendGroup, which turns any failure
    // code into 1.
    return ApplyRemoveFriendGroup(ExecCommand(RemoveFriendGroupRequest(groupId), out, true),
                                  groupId);
}

// Deletes the group and moves this account's friends in it to group 1 in one transaction. Only the
// NUVFRIENDGROUP version is raised.
int TdmDataClient::ApplyRemoveFriendGroup(int32_t code, int32_t groupId) {
    if (code != 0) return 1;
    try {
        Transaction t(db());
        Statement del(db(), "Delete From FriendGroup Where GroupID=?1");
        del.bind(1, groupId).run();
        Statement move(db(), "UPDATE nuvFriendList SET GroupID=1 WHERE GroupID=?1 AND OwnerNuv=?2");
        move.bind(1, groupId).bind(2, number_).run();
        StoreTableVersion("NUVFRIENDGROUP", -1);
        t.commit();
    } catch (const std::exception& e) {
        LogFmt(0, "RemoveFriendGroup fail, " + std::string(e.what()));
        return 1;
    }
    return 0;
}

Array TdmDataClient::MoveFriendRequest(int32_t friendId, int32_t groupId) const {
    Array in = request(dsproto::kMoveFriend);
    in.insert(in.end(), {Value(friendId), Value(groupId)});
    return in;
}

int TdmDataClient::MoveFriend(int32_t friendId, int32_t groupId) {
    Value out;
    // The result of ExecCommand goes straight to ApplyMoveFriend, which turns any failure code
    // into 1.
    return ApplyMoveFriend(ExecCommand(MoveFriendRequest(friendId, groupId), out, true), friendId,
                           groupId);
}

// Because writeFriendListRow upserts, a friend with no list row here gains one in the target
// group.
int TdmDataClient::ApplyMoveFriend(int32_t code, int32_t friendId, int32_t groupId) {
    if (code != 0) return 1;
    try {
        Transaction t(db());
        writeFriendListRow(friendId, groupId);
        StoreTableVersion("NUVFRIENDLIST", -1);
        t.commit();
    } catch (const std::exception& e) {
        LogFmt(0, "MoveFriend fail, " + std::string(e.what()));
        return 1;
    }
    return 0;
}

Array TdmDataClient::RenameFriendGroupRequest(int32_t groupId, const std::string& caption) const {
    Array in = request(dsproto::kRenameFriendGroup);
    in.insert(in.end(), {Value(groupId), Value(caption)});
    return in;
}

int TdmDataClient::RenameFriendGroup(int32_t groupId, const std::string& caption) {
    Value out;
    // The result of ExecCommand goes straight to ApplyRenameFriendGroup, which turns any failure
    // code into 1.
    return ApplyRenameFriendGroup(
        ExecCommand(RenameFriendGroupRequest(groupId, caption), out, true), groupId, caption);
}

// A group id with no stored row updates nothing, yet the NUVFRIENDGROUP version is still raised.
int TdmDataClient::ApplyRenameFriendGroup(int32_t code, int32_t groupId,
                                          const std::string& caption) {
    if (code != 0) return 1;
    try {
        Transaction t(db());
        Statement up(db(), "Update FriendGroup Set Caption=?1 where GroupID=?2");
        up.bind(1, caption).bind(2, groupId).run();
        StoreTableVersion("NUVFRIENDGROUP", -1);
        t.commit();
    } catch (const std::exception& e) {
        LogFmt(0, "RenameFriendGroup fail, " + std::string(e.what()));
        return 1;
    }
    return 0;
}

// The request is just the header; the messages arrive as a table in element 2 of the answer.
Array TdmDataClient::OfflineMessagesRequest() const {
    return request(dsproto::kOfflineRequests);
}

int32_t TdmDataClient::GetOfflineMessages(Table& rows) {
    Value out;
    return ReadOfflineMessages(ExecCommand(OfflineMessagesRequest(), out, true), out, rows);
}

// rows is assigned only after every row has passed the check, so on failure the caller's table is
// left as it was and 5 is returned.
int32_t TdmDataClient::ReadOfflineMessages(int32_t code, const Value& out, Table& rows) {
    if (code != 0) return code;
    try {
        const Table& t = tableAt(out, 2);
        // Each row names its sender by number: check them before anyone reads them.
        for (size_t r = 0; r < t.rows.size(); ++r) {
            int32Of(t.cell(r, "ChatStyle"), "ChatStyle");
            int32Of(t.cell(r, "ChatFrom"), "ChatFrom");
        }
        rows = t;
    } catch (const std::exception& e) {
        return failLocally(e.what(), 5);
    }
    return 0;
}

// The page number comes before the criteria array, as elements 3 and 4.
Array TdmDataClient::SearchUsersRequest(const Array& criteria, int32_t page) const {
    Array in = request(dsproto::kSearchUsers);
    in.insert(in.end(), {Value(page), Value(criteria)});
    return in;
}

int32_t TdmDataClient::SearchUsers(Table& rows, const Array& criteria, int32_t page,
                                   int32_t& pageSize) {
    Value out;
    return ReadSearchUsers(ExecCommand(SearchUsersRequest(criteria, page), out, true), out, rows,
                           pageSize);
}

// The page size in element 3 must be a positive int32. rows and pageSize change together, and only
// when both are valid.
int32_t TdmDataClient::ReadSearchUsers(int32_t code, const Value& out, Table& rows,
                                       int32_t& pageSize) {
    if (code != 0) return code;
    try {
        Table t = tableAt(out, 2);
        int32_t size = int32Of(elementAt(out, 3), "page size");
        if (size < 1) throw dsproto::ProtocolError("page size is not positive");
        pageSize = size;
        rows = std::move(t);
    } catch (const std::exception& e) {
        return failLocally(e.what(), 5);
    }
    return 0;
}

Array TdmDataClient::BalanceRequest() const {
    return request(dsproto::kBalance);
}

int32_t TdmDataClient::GetBalance(double& balance, double& second) {
    Value out;
    return ReadBalance(ExecCommand(BalanceRequest(), out, true), out, balance, second);
}

// Both numbers must be finite, so NaN or infinity gives 5, and neither output changes unless both
// are valid.
int32_t TdmDataClient::ReadBalance(int32_t code, const Value& out, double& balance,
                                   double& second) {
    if (code != 0) return code;
    try {
        double b = elementAt(out, 2).asDouble();
        double s = elementAt(out, 3).asDouble();
        if (!std::isfinite(b) || !std::isfinite(s))
            throw dsproto::ProtocolError("balance is not a finite number");
        balance = b;
        second = s;
    } catch (const std::exception& e) {
        return failLocally(e.what(), 5);
    }
    return 0;
}

// Unlike the other requests this one has no account number or key. The text with id 102, in upper
// case, is sent as the second element, and one fixed value is sent as an empty string instead.
Array TdmDataClient::NewVersionRequest() const {
    std::string partner = jx::AsciiUpper(settings_.text ? settings_.text(102) : std::string());
    if (partner == "TARV") partner.clear();
    return Array{Value(dsproto::kNewestVersion), Value(partner)};
}

int32_t TdmDataClient::CheckNewVersion(std::string& version, std::string& address) {
    Value out;
    return ReadNewVersion(ExecCommand(NewVersionRequest(), out, true), out, version, address);
}

// Both elements must be text; otherwise 5 is returned and neither output changes.
int32_t TdmDataClient::ReadNewVersion(int32_t code, const Value& out, std::string& version,
                                      std::string& address) {
    if (code != 0) return code;
    try {
        const Value& v = elementAt(out, 2);
        const Value& a = elementAt(out, 3);
        if (!v.isText() || !a.isText()) throw dsproto::ProtocolError("version answer is not text");
        version = v.asText();
        address = a.asText();
    } catch (const std::exception& e) {
        return failLocally(e.what(), 5);
    }
    return 0;
}

}  // namespace dataserver
