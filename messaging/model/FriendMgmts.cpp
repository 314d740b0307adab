/*
 * Reads the friend groups, the owner's own record and the owner's friend list from an SQLite
 * connection into tables and records. Each loader opens a Query, which prepares the statement,
 * binds integer parameters, steps through rows and reads columns by name, and turns each row into
 * a shared TGroupInfo or a filled TFriendInfo. Loading all friends and reloading one friend share
 * one select, joined on UserId and filtered by ownerNumber_. A null db_ or a failing prepare or
 * step throws inside the loader, which catches it and passes it to the log callback with a prefix
 * naming the loader, keeping any rows already added.
 */
#include "parlovine_model/FriendMgmts.h"

#include <sqlite3.h>

#include <stdexcept>

#include "foundation/Funbase.h"
#include "parlovine_model/TextUtil.h"

namespace parlovine {
namespace {

// Longest name, phone or fax text kept, counted in UTF-16 code units; Query::Text cuts longer
// values.
constexpr size_t kFieldChars = 32;
constexpr size_t kCaptionChars = 63;

// Ends with a space so kUsersOrder or an extra condition can be appended directly; ?1 is bound to
// the owner number.
const char* const kUsersQuery =
    "select nuvFriendList.DisplayAs, nuvFriendList.GroupID as FriendGroup, nuvFriends.* from "
    "nuvFriendList inner join nuvFriends on nuvFriendList.UserId = nuvFriends.UserId where "
    "nuvFriendList.OwnerNuv = ?1 ";
const char* const kUsersOrder = "order by nuvFriendList.DisplayAs ";

// One query on the connection: prepared, values bound, columns by name.
class Query {
public:
    Query(sqlite3* db, const std::string& sql) : db_(db) {
        if (db_ == nullptr) throw std::runtime_error("no database connection");
        // Length -1 lets SQLite read the SQL up to its terminating null; a failed prepare throws
        // with the connection's current error message, which the loader's catch reports.
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt_, nullptr) != SQLITE_OK)
            throw std::runtime_error(sqlite3_errmsg(db_));
    }
    ~Query() { sqlite3_finalize(stmt_); }
    Query(const Query&) = delete;
    Query& operator=(const Query&) = delete;

    void Bind(int index, int32_t value) { sqlite3_bind_int(stmt_, index, value); }
    // True while a row is available and false once the statement is done; any other result code
    // throws.
    bool Step() {
        int rc = sqlite3_step(stmt_);
        if (rc == SQLITE_ROW) return true;
        if (rc == SQLITE_DONE) return false;
        throw std::runtime_error(sqlite3_errmsg(db_));
    }
    // Linear, case-insensitive search of the result's column names; -1 when none matches, and the
    // readers below treat that like NULL.
    int Column(const char* name) const {
        int n = sqlite3_column_count(stmt_);
        for (int i = 0; i < n; ++i)
            if (sqlite3_stricmp(sqlite3_column_name(stmt_, i), name) == 0) return i;
        return -1;
    }
    bool IsNull(const char* name) const {
        int c = Column(name);
        return c < 0 || sqlite3_column_type(stmt_, c) == SQLITE_NULL;
    }
    // A missing or NULL column gives an empty string. Otherwise the UTF-8 text is converted to
    // UTF-16 and truncated, so a 40-unit name with capacity 32 keeps its first 32 units.
    std::u16string Text(const char* name, size_t capacity = std::u16string::npos) const {
        int c = Column(name);
        if (c < 0 || sqlite3_column_type(stmt_, c) == SQLITE_NULL) return {};
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, c));
        std::u16string s = jx::Utf8ToUtf16(p ? p : "");
        if (s.size() > capacity) s.resize(capacity);
        return s;
    }
    // Unlike Text, tells a NULL or missing column (nullopt) apart from an empty value, and does
    // not truncate.
    std::optional<std::u16string> OptText(const char* name) const {
        if (IsNull(name)) return std::nullopt;
        return Text(name);
    }
    // A missing column reads as 0, and SQLite also converts NULL to 0.
    int32_t Int(const char* name) const {
        int c = Column(name);
        return c < 0 ? 0 : sqlite3_column_int(stmt_, c);
    }

private:
    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
};

// Name precedence of a friend row: DisplayAs, else Alias, else UserName.
std::u16string FriendName(const Query& q) {
    // Each candidate is truncated before the emptiness test, so a row with DisplayAs NULL and
    // Alias "Bo" yields "Bo"; if all three are empty the name is empty.
    for (const char* col : {"DisplayAs", "Alias", "UserName"}) {
        auto s = q.Text(col, kFieldChars);
        if (!s.empty()) return s;
    }
    return {};
}

// Phone and fax fields are always overwritten, empty when NULL. PublishEmail and CompanyURL are
// assigned only when the column is non-null, so an earlier value survives a NULL.
void ReadContact(const Query& q, TFriendInfo& f) {
    f.Mobile = q.Text("Mobile", kFieldChars);
    f.APhone = q.Text("APhone", kFieldChars);
    f.MPhone = q.Text("MPhone", kFieldChars);
    f.CPhone = q.Text("CPhone", kFieldChars);
    f.HPhone = q.Text("HPhone", kFieldChars);
    f.FaxNumber = q.Text("FaxNumber", kFieldChars);
    if (auto e = q.OptText("PublishEmail")) f.PublishEmail = std::move(e);
    if (auto u = q.OptText("CompanyURL")) f.CompanyURL = std::move(u);
}

}  // namespace

TFriendMgmt::TFriendMgmt(sqlite3* connection, LogFn log) : db_(connection), log_(std::move(log)) {}

void TFriendMgmt::SetConnection(sqlite3* connection) {
    // Only the pointer changes; each later loader prepares its statement on the new connection.
    if (connection != db_) db_ = connection;
}

// Logs at level 0 with the prefix joined straight to the message; with no log callback, failures
// are silent.
void TFriendMgmt::Fail(const char* what, const std::string& message) const {
    if (log_) log_(0, std::string(what) + message);
}

void TFriendMgmt::LoadGroups(TGroupTable& table) {
    // Cleared before querying, so a failure part-way leaves only the groups read so far.
    table.Clear();
    try {
        Query q(db_, "Select * from FriendGroup order by Caption");
        while (q.Step()) {
            auto g = std::make_shared<TGroupInfo>();
            g->GroupId = q.Int("GroupId");
            g->Caption = q.Text("Caption", kCaptionChars);
            table.Add(g->GroupId, g);
        }
    } catch (const std::exception& e) {
        Fail("Load groups fail, ", e.what());
    }
}

// The caller must set own.UserId, since it is the lookup key. With no matching row, own is left
// unchanged. The name is Alias, else UserName, and DisplayAs is not consulted.
void TFriendMgmt::LoadOwnerData(TFriendInfo& own) {
    try {
        Query q(db_, "select * From MyInfo Where UserId = ?1");
        q.Bind(1, own.UserId);
        if (q.Step()) {
            own.UserId = q.Int("UserId");
            own.Name = q.Text("Alias", kFieldChars);
            if (own.Name.empty()) own.Name = q.Text("UserName", kFieldChars);
            ReadContact(q, own);
        }
    } catch (const std::exception& e) {
        Fail("Load OwnerData fail, ", e.what());
    }
}

void TFriendMgmt::LoadUsers(TFriendTable& table) {
    table.Clear();
    try {
        Query q(db_, std::string(kUsersQuery) + kUsersOrder);
        // Only friends listed under this owner number are returned, ordered by DisplayAs.
        q.Bind(1, ownerNumber_);
        while (q.Step()) {
            auto f = std::make_shared<TFriendInfo>();
            f->UserId = q.Int("UserId");
            f->GroupId = q.Int("FriendGroup");
            f->Name = FriendName(q);
            ReadContact(q, *f);
            table.Add(f->UserId, f);
        }
    } catch (const std::exception& e) {
        Fail("Load Users fail, ", e.what());
    }
}

void TFriendMgmt::ReloadUser(TFriendInfo& user) {
    try {
        // The extra condition sits between the owner filter and the order clause, both ending in a
        // space. Only the first row is read, and GroupId is not refreshed.
        Query q(db_, std::string(kUsersQuery) + "and nuvFriends.UserID = ?2 " + kUsersOrder);
        q.Bind(1, ownerNumber_);
        q.Bind(2, user.UserId);
        if (q.Step()) {
            user.Name = FriendName(q);
            ReadContact(q, user);
        }
    } catch (const std::exception& e) {
        Fail("Reload User fail, ", e.what());
    }
}

}  // namespace parlovine
