/*
 * Wraps a SQLite (SQLCipher) connection, prepared statements and write transactions in owning
 * objects that report failures as DbError. Database opens, keys and probes a file, and closes its
 * handle on destruction or move-assignment. Statement prepares SQL against the connection's raw
 * handle, binds parameters, steps rows and reads columns. Transaction brackets work in BEGIN
 * IMMEDIATE and rolls back unless commit succeeded. Error codes are cut to their primary value
 * with & 0xff, and queryTable gathers a whole result into a dsproto::Table.
 */
#include "appdb/Database.h"

#include <sqlite3.h>
#include <strings.h>

#include <utility>

#include "foundation/AsciiText.h"

namespace appdb {

bool DbError::notADatabase() const {
    return code_ == SQLITE_NOTADB;
}
bool DbError::busy() const {
    return code_ == SQLITE_BUSY || code_ == SQLITE_LOCKED;
}

// The open is read-write, and the file is made only when options.create is set, so a missing file
// otherwise fails the open. Extended result codes are switched off and the busy timeout is applied
// before anything reads the file.
Database::Database(const std::string& path, const Options& options) {
    int flags = SQLITE_OPEN_READWRITE | (options.create ? SQLITE_OPEN_CREATE : 0);
    int rc = sqlite3_open_v2(path.c_str(), &db_, flags, options.vfs);
    if (rc != SQLITE_OK) fail(rc, "open");
    sqlite3_extended_result_codes(db_, 0);
    sqlite3_busy_timeout(db_, options.busyTimeoutMs);
    if (!options.keyHex.empty()) {
        // "x'..'" hands SQLCipher the raw key, skipping its passphrase derivation.
        std::string raw = "x'" + options.keyHex + "'";
        rc = sqlite3_key(db_, raw.data(), static_cast<int>(raw.size()));
        if (rc != SQLITE_OK) fail(rc, "key");
    }
    // The key is only checked when the first page is read.
    try {
        Statement probe(*this, "SELECT count(*) FROM sqlite_master");
        probe.step();
    } catch (...) {
        // Statement errors do not pass through fail(), so the handle is closed here before the
        // error goes on to the caller.
        close();
        throw;
    }
}

Database::~Database() {
    close();
}

// The moved-from object keeps a null handle, so its destructor's close() does nothing.
Database::Database(Database&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Database& Database::operator=(Database&& other) noexcept {
    if (this != &other) {
        close();
        db_ = std::exchange(other.db_, nullptr);
    }
    return *this;
}

void Database::close() {
    if (db_) {
        // sqlite3_close_v2 accepts a handle that still has open statements; it is released once
        // they are finalized.
        sqlite3_close_v2(db_);
        db_ = nullptr;
    }
}

// The message is taken before close(), since sqlite3_errmsg needs the live handle; without a
// handle, the generic text for rc is used. rc & 0xff keeps the primary code, e.g. 266 (an extended
// I/O read error) becomes 10.
void Database::fail(int rc, std::string_view what) {
    std::string msg = std::string(what) + ": " + (db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc));
    close();  // only the constructor fails this way: release the half-open handle
    throw DbError(rc & 0xff, msg);
}

// The view is copied because sqlite3_exec needs NUL-terminated text. It runs every statement in
// the text and stops at the first error, whose message SQLite allocates and this code frees.
void Database::exec(std::string_view sql) {
    if (!db_) throw DbError(SQLITE_MISUSE, "database not open");
    std::string text(sql);
    char* err = nullptr;
    int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
        std::string msg = err ? err : sqlite3_errstr(rc);
        sqlite3_free(err);
        throw DbError(rc & 0xff, msg);
    }
}

Statement Database::prepare(std::string_view sql) {
    return Statement(*this, sql);
}

int64_t Database::lastInsertRowId() const {
    return sqlite3_last_insert_rowid(db_);
}
// Counts the rows changed by the connection's latest INSERT, UPDATE or DELETE, as setParam relies
// on.
int Database::changes() const {
    return sqlite3_changes(db_);
}

// Table names are matched case-insensitively, as SQLite does for identifiers; any row means the
// table exists.
bool Database::tableExists(const std::string& name) {
    Statement s(*this, "SELECT 1 FROM sqlite_master WHERE type='table' AND name=?1 COLLATE NOCASE");
    s.bind(1, name);
    return s.step();
}

// Only the first statement in sql is compiled and any text after it is ignored. Passing the length
// means sql needs no terminator. The statement keeps the connection's raw handle, not the Database
// object.
Statement::Statement(Database& db, std::string_view sql) : db_(db.handle()) {
    if (!db_) throw DbError(SQLITE_MISUSE, "database not open");
    int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr);
    if (rc != SQLITE_OK) throw DbError(rc & 0xff, std::string("prepare: ") + sqlite3_errmsg(db_));
}

// Finalizing a null statement, as left by a move or a failed prepare, does nothing.
Statement::~Statement() {
    sqlite3_finalize(stmt_);
}

Statement::Statement(Statement&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)), db_(other.db_) {}

Statement& Statement::operator=(Statement&& other) noexcept {
    if (this != &other) {
        sqlite3_finalize(stmt_);
        stmt_ = std::exchange(other.stmt_, nullptr);
        db_ = other.db_;
    }
    return *this;
}

// Shared by every bind: a failing SQLite call becomes a DbError with the connection's message, and
// success returns *this so binds can be chained.
Statement& Statement::check(int rc, const char* what) {
    if (rc != SQLITE_OK) throw DbError(rc & 0xff, std::string(what) + ": " + sqlite3_errmsg(db_));
    return *this;
}

Statement& Statement::bind(int index, int64_t value) {
    return check(sqlite3_bind_int64(stmt_, index, value), "bind");
}
Statement& Statement::bind(int index, double value) {
    return check(sqlite3_bind_double(stmt_, index, value), "bind");
}
// SQLITE_TRANSIENT makes SQLite copy the text at once, so the view may end right after the call.
Statement& Statement::bind(int index, std::string_view text) {
    return check(sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()),
                                   SQLITE_TRANSIENT),
                 "bind");
}
Statement& Statement::bindNull(int index) {
    return check(sqlite3_bind_null(stmt_, index), "bind");
}

// Bools are stored as the integers 0 and 1, and text is bound from the Value's stored string.
// Arrays and tables have no column form and are refused with SQLITE_MISMATCH.
Statement& Statement::bind(int index, const dsproto::Value& value) {
    if (value.isNull()) return bindNull(index);
    if (value.isBool()) return bind(index, static_cast<int64_t>(value.asBool() ? 1 : 0));
    if (value.isInt()) return bind(index, value.asInt());
    if (value.isDouble()) return bind(index, value.asDouble());
    if (value.isText())
        return bind(index, std::string_view(std::get<std::string>(value.storage())));
    throw DbError(SQLITE_MISMATCH, "bind: arrays and tables cannot be stored in a column");
}

// Returns the 1-based index of a named parameter such as ":NUV"; SQLite gives 0 for an unknown
// name, which becomes an error.
int Statement::indexOf(const char* name) const {
    int i = sqlite3_bind_parameter_index(stmt_, name);
    if (i == 0) throw DbError(SQLITE_RANGE, std::string("no parameter ") + name);
    return i;
}

// true means a row is ready to read, and false means the statement has finished.
bool Statement::step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    // With the legacy step interface the real code comes from reset.
    int code = sqlite3_reset(stmt_);
    // If reset reports no error, the step's own code is used.
    if (code == SQLITE_OK) code = rc;
    throw DbError(code & 0xff, sqlite3_errmsg(db_));
}

// Steps to the end and drops any rows, for statements that are run for their effect.
void Statement::run() {
    while (step()) {
    }
}

// Because the bindings are cleared as well, any parameter not bound again is NULL on the next run.
void Statement::reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
}

int Statement::columnCount() const {
    return sqlite3_column_count(stmt_);
}

std::string Statement::columnName(int col) const {
    const char* n = sqlite3_column_name(stmt_, col);
    return n ? n : "";
}

// Case-insensitive linear search; returns -1 when no column has the name.
int Statement::columnIndex(std::string_view name) const {
    int n = columnCount();
    for (int i = 0; i < n; ++i) {
        const char* c = sqlite3_column_name(stmt_, i);
        if (c && jx::IEquals(c, name)) return i;
    }
    return -1;
}

bool Statement::isNull(int col) const {
    return sqlite3_column_type(stmt_, col) == SQLITE_NULL;
}
int64_t Statement::getInt(int col) const {
    return sqlite3_column_int64(stmt_, col);
}
double Statement::getDouble(int col) const {
    return sqlite3_column_double(stmt_, col);
}

// sqlite3_column_text is called before sqlite3_column_bytes so that the byte count is that of the
// UTF-8 form. The length is used instead of the terminator, so text holding NUL bytes is kept
// whole. NULL gives an empty string.
std::string Statement::getText(int col) const {
    const unsigned char* t = sqlite3_column_text(stmt_, col);
    if (!t) return {};
    return std::string(reinterpret_cast<const char*>(t),
                       static_cast<size_t>(sqlite3_column_bytes(stmt_, col)));
}

// BLOB columns fall to the default branch and come back as text.
dsproto::Value Statement::getValue(int col) const {
    switch (sqlite3_column_type(stmt_, col)) {
        case SQLITE_INTEGER:
            return dsproto::Value(getInt(col));
        case SQLITE_FLOAT:
            return dsproto::Value(getDouble(col));
        case SQLITE_NULL:
            return dsproto::Value();
        default:
            return dsproto::Value(getText(col));
    }
}

// IMMEDIATE takes the write lock at once, so a busy database fails here, before any work is done,
// rather than at the first write.
Transaction::Transaction(Database& db) : db_(db) {
    db_.exec("BEGIN IMMEDIATE");
}

// Unless commit() succeeded, the transaction is rolled back. A failed COMMIT leaves done_ false,
// so that case is rolled back here too, and no DbError leaves the destructor.
Transaction::~Transaction() {
    if (!done_) {
        try {
            db_.exec("ROLLBACK");
        } catch (const DbError&) {
            // SQLite may have rolled back already after an I/O or full error.
        }
    }
}

void Transaction::commit() {
    db_.exec("COMMIT");
    done_ = true;
}

// Puts a backslash before %, _ and the backslash itself, so the text matches literally in a LIKE
// pattern with ESCAPE '\'; e.g. 50%_a becomes 50\%\_a.
std::string escapeLike(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '%' || c == '_' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

// Column names are taken on the first row. With no rows they are taken after the loop, since a
// finished statement still reports its columns. Each row becomes a vector of Values in column
// order.
dsproto::Table queryTable(Statement& stmt) {
    dsproto::Table t;
    bool first = true;
    while (stmt.step()) {
        if (first) {
            for (int c = 0; c < stmt.columnCount(); ++c) t.columns.push_back(stmt.columnName(c));
            first = false;
        }
        std::vector<dsproto::Value> row;
        for (int c = 0; c < stmt.columnCount(); ++c) row.push_back(stmt.getValue(c));
        t.rows.push_back(std::move(row));
    }
    if (first)
        for (int c = 0; c < stmt.columnCount(); ++c) t.columns.push_back(stmt.columnName(c));
    return t;
}

dsproto::Table queryTable(Database& db, std::string_view sql) {
    Statement s(db, sql);
    return queryTable(s);
}

}  // namespace appdb
