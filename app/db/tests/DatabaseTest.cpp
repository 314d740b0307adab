/*
 * Exercises the Database wrapper and the key-file helpers against real files in a fresh temporary
 * folder per test. The first group checks four things: bound text is compared as data, escapeLike
 * makes LIKE wildcards literal, a Transaction rolls back unless committed, and failures surface as
 * DbError. The second group checks loadOrCreateDatabaseKey and loadDatabaseKey: one key per config
 * folder, kept across calls, stored with owner-only permissions, and refused but left untouched
 * when the file is damaged or open to others.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>

#include "TestSupport.h"
#include "appdb/Database.h"
#include "appdb/DbKey.h"

using namespace appdb;
using testsupport::TempDir;

namespace {

// Opens with default Options; the error test below shows that a missing path is then created,
// since only create = false makes an absent file fail.
Database openPlain(const std::string& path) {
    return Database(path, Database::Options{});
}

}  // namespace

TEST(Database, HostileTextStaysData) {
    TempDir dir;
    Database db = openPlain(dir.path() + "/t.db");
    db.exec("create table T (Name text); insert into T values ('plain')");
    // Each value holds a quote, a wildcard or SQL text, or is empty; every one must round-trip
    // through a bound parameter and then match exactly one row.
    const std::vector<std::string> hostile = {"O'Brien", "say \"hi\"",           "100%", "_",
                                              "a%_b",    "'); drop table T; --", "\"\"", ""};
    Statement ins(db, "insert into T (Name) values (?1)");
    for (const auto& h : hostile) {
        // reset() lets the one prepared insert run again with a new binding.
        ins.reset();
        ins.bind(1, h).run();
    }
    for (const auto& h : hostile) {
        // The named form :n must reach the same value as the positional ?1 used for the insert.
        Statement s(db, "select count(*) from T where Name = :n");
        s.bind(":n", h);
        ASSERT_TRUE(s.step());
        EXPECT_EQ(s.getInt(0), 1) << h;
    }
    // A bound "%" is compared as text, not as a wildcard.
    Statement all(db, "select count(*) from T where Name = ?1");
    all.bind(1, "%");
    ASSERT_TRUE(all.step());
    EXPECT_EQ(all.getInt(0), 0);
    // The value that spells a drop statement was stored as text and dropped nothing.
    EXPECT_TRUE(db.tableExists("T"));
}

TEST(Database, LikePatternsMatchWildcardCharactersLiterally) {
    TempDir dir;
    Database db = openPlain(dir.path() + "/t.db");
    db.exec("create table T (Phone text)");
    Statement ins(db, "insert into T values (?1)");
    for (const char* p : {"5551234", "55%1234", "1_34", "x\\34", "934"}) {
        ins.reset();
        ins.bind(1, p).run();
    }
    // The pattern is '%' plus the escaped tail, with backslash as the ESCAPE character, so only
    // the leading % acts as a wildcard.
    auto endsWith = [&](const std::string& tail) {
        Statement s(db, "select count(*) from T where Phone like ?1 escape '\\'");
        s.bind(1, "%" + escapeLike(tail));
        s.step();
        return s.getInt(0);
    };
    // Trace: '%34' matches all five rows; the escaped '%1234' matches only 55%1234, not 5551234;
    // the escaped '_34' matches only 1_34, where a bare '_' would also take 934.
    EXPECT_EQ(endsWith("34"), 5);
    EXPECT_EQ(endsWith("%1234"), 1);
    EXPECT_EQ(endsWith("_34"), 1);
    EXPECT_EQ(endsWith("\\34"), 1);
    EXPECT_EQ(endsWith("'34"), 0);
}

TEST(Database, TransactionRollsBackUnlessCommitted) {
    TempDir dir;
    Database db = openPlain(dir.path() + "/t.db");
    db.exec("create table T (N int)");
    {
        // Leaving the scope without commit() undoes the insert of 1.
        Transaction t(db);
        db.exec("insert into T values (1)");
    }
    {
        Transaction t(db);
        db.exec("insert into T values (2)");
        t.commit();
    }
    dsproto::Table rows = queryTable(db, "select N from T");
    ASSERT_EQ(rows.rows.size(), 1u);
    EXPECT_EQ(rows.rows[0][0].asInt(), 2);
    EXPECT_EQ(rows.columns, std::vector<std::string>{"N"});
}

TEST(Database, ErrorsCarryTheirKind) {
    TempDir dir;
    // 4096 bytes of one letter carry no database header, so the open must fail with the
    // not-a-database kind.
    testsupport::writeFile(dir.path() + "/junk.db", std::string(4096, 'x'));
    try {
        openPlain(dir.path() + "/junk.db");
        FAIL() << "opened a file that is not a database";
    } catch (const DbError& e) {
        EXPECT_TRUE(e.notADatabase());
    }
    Database db = openPlain(dir.path() + "/t.db");
    // A missing table is reported when the statement is prepared, before any step.
    EXPECT_THROW(db.prepare("select * from Missing"), DbError);
    Database::Options noCreate;
    noCreate.create = false;
    EXPECT_THROW(Database(dir.path() + "/absent.db", noCreate), DbError);
}

TEST(DatabaseKey, MadeOncePrivateAndKept) {
    TempDir dir;
    const std::string cfg = dir.path() + "/cfg/ombrix";
    // The first call makes the config folder and the key; the second must read back the same 64
    // characters rather than make a new key.
    std::string k1 = loadOrCreateDatabaseKey(cfg);
    EXPECT_EQ(k1.size(), 64u);
    EXPECT_EQ(loadOrCreateDatabaseKey(cfg), k1);
    struct stat st {};
    ASSERT_EQ(::stat((cfg + "/userdb.key").c_str(), &st), 0);
    // Only the owner may read or write the key file, and only the owner may enter its folder.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(cfg.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    TempDir other;
    // A second folder gets its own, different key.
    EXPECT_NE(loadOrCreateDatabaseKey(other.path()), k1);
}

TEST(DatabaseKey, DamagedKeyFileIsNeverReplaced) {
    TempDir dir;
    testsupport::writeFile(dir.path() + "/userdb.key", "not a key\n");
    ::chmod((dir.path() + "/userdb.key").c_str(), 0600);
    // A file that holds no valid key is an error, and its bytes stay as they were.
    EXPECT_THROW(loadOrCreateDatabaseKey(dir.path()), std::runtime_error);
    EXPECT_EQ(testsupport::readFile(dir.path() + "/userdb.key"), "not a key\n");
}

TEST(DatabaseKey, KeyFileOthersCanReadOrOwnIsRefused) {
    TempDir dir;
    const std::string file = dir.path() + "/userdb.key";
    const std::string key = loadOrCreateDatabaseKey(dir.path());
    // Each mode adds one of group read, other read, group write or other write; any one of these
    // bits makes the load refuse the file.
    for (mode_t mode : {0640, 0604, 0620, 0602}) {
        ASSERT_EQ(::chmod(file.c_str(), mode), 0);
        EXPECT_THROW(loadOrCreateDatabaseKey(dir.path()), std::runtime_error) << std::oct << mode;
    }
    ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
    EXPECT_EQ(loadOrCreateDatabaseKey(dir.path()), key);
    EXPECT_EQ(loadDatabaseKey(dir.path()), key);
    if (::geteuid() == 0) {
        // Only root can hand the file to someone else.
        ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
        EXPECT_THROW(loadOrCreateDatabaseKey(dir.path()), std::runtime_error);
    }
    // The file holds the key text plus a newline, and none of the refusals above rewrote it.
    EXPECT_EQ(testsupport::readFile(file), key + "\n");
}

TEST(DatabaseKey, LoadingNeverMakesAKey) {
    TempDir dir;
    // Without a key file the plain load yields nullopt and creates nothing.
    EXPECT_EQ(loadDatabaseKey(dir.path()), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "/userdb.key"));
}
