// Small RAII layer over the SQLCipher C API: a connection, prepared statements
// with bound parameters and a transaction guard. Every value reaches SQL as a
// bound parameter; statement texts are fixed by the program.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "dsproto/Value.h"

struct sqlite3;
struct sqlite3_stmt;

namespace appdb {

// Raised by every failing database call. code() is the SQLite primary result code.
class DbError : public std::runtime_error {
public:
    DbError(int code, const std::string& message) : std::runtime_error(message), code_(code) {}
    int code() const { return code_; }
    // The file is something other than a database (or was encrypted with another key).
    bool notADatabase() const;
    bool busy() const;

private:
    int code_;
};

class Statement;

class Database {
public:
    struct Options {
        // Raw 256-bit key as 64 hex digits; empty opens without encryption.
        std::string keyHex;
        bool create = true;         // create the file when missing
        int busyTimeoutMs = 2000;   // wait for another connection's lock this long
        const char* vfs = nullptr;  // SQLite VFS name (tests inject faults through one)
    };

    Database() = default;
    Database(const std::string& path, const Options& options);
    ~Database();
    Database(Database&& other) noexcept;
    Database& operator=(Database&& other) noexcept;
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    bool isOpen() const { return db_ != nullptr; }
    void close();

    // Runs one or more statements without parameters (schema scripts).
    void exec(std::string_view sql);
    Statement prepare(std::string_view sql);
    int64_t lastInsertRowId() const;
    int changes() const;
    bool tableExists(const std::string& name);
    sqlite3* handle() const { return db_; }

private:
    [[noreturn]] void fail(int rc, std::string_view what);
    sqlite3* db_ = nullptr;
};

class Statement {
public:
    Statement() = default;
    Statement(Database& db, std::string_view sql);
    ~Statement();
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    // Parameters count from 1, as in SQLite; named ones (":NUV") resolve by name.
    Statement& bind(int index, int64_t value);
    Statement& bind(int index, int value) { return bind(index, static_cast<int64_t>(value)); }
    Statement& bind(int index, double value);
    Statement& bind(int index, std::string_view text);
    Statement& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
    Statement& bind(int index, const std::string& text) {
        return bind(index, std::string_view(text));
    }
    Statement& bind(int index, const dsproto::Value& value);
    Statement& bindNull(int index);
    template <typename T>
    Statement& bind(const char* name, const T& value) {
        return bind(indexOf(name), value);
    }
    int indexOf(const char* name) const;

    // Steps once: true while a row is available.
    bool step();
    // Runs a statement that returns no rows.
    void run();
    void reset();

    int columnCount() const;
    std::string columnName(int col) const;
    int columnIndex(std::string_view name) const;  // case ignored, -1 when absent
    bool isNull(int col) const;
    int64_t getInt(int col) const;
    double getDouble(int col) const;
    std::string getText(int col) const;  // NULL reads as empty text
    dsproto::Value getValue(int col) const;

private:
    Statement& check(int rc, const char* what);
    sqlite3_stmt* stmt_ = nullptr;
    sqlite3* db_ = nullptr;
};

// Begins at construction; rolls back at destruction unless committed.
class Transaction {
public:
    explicit Transaction(Database& db);
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    void commit();

private:
    Database& db_;
    bool done_ = false;
};

// Escapes % and _ (and the escape character '\\') of a text that goes into a LIKE
// pattern; use with "LIKE ?1 ESCAPE '\\'".
std::string escapeLike(std::string_view text);

// Runs a query and returns its rows as a data packet (column names and values).
dsproto::Table queryTable(Database& db, std::string_view sql);
dsproto::Table queryTable(Statement& stmt);

}  // namespace appdb
