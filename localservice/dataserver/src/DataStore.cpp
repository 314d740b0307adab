/*
 * Keeps demo accounts in a SQLite database file, one set of rows per account across several
 * tables, plus kept packets per recipient. The constructor takes an exclusive flock that every
 * store of the process on the same file shares, refuses files marked with another application id
 * or holding foreign tables, and unless read-only sets up WAL journaling and the schema. Load
 * reads every account back; Save rewrites one account inside a transaction by deleting its rows
 * and inserting them again; LoadKept and SaveKept do the same for kept packets. List rows carry a
 * position so their order survives a reload.
 */
#include "localdataserver/DataStore.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <mutex>
#include <utility>

namespace localdataserver {

namespace {

// Profile values keep their own type: the column has none.
constexpr const char* kSchema = R"(
CREATE TABLE IF NOT EXISTS account (number INTEGER PRIMARY KEY, balance REAL, second REAL);
CREATE TABLE IF NOT EXISTS profile (number INTEGER, name TEXT, value, PRIMARY KEY (number, name));
CREATE TABLE IF NOT EXISTS friend_group (number INTEGER, position INTEGER, id INTEGER,
    caption TEXT, PRIMARY KEY (number, position));
CREATE TABLE IF NOT EXISTS friend (number INTEGER, position INTEGER, user_id INTEGER,
    group_id INTEGER, display_as TEXT, PRIMARY KEY (number, position));
CREATE TABLE IF NOT EXISTS offline_request (number INTEGER, position INTEGER, chat_style INTEGER,
    sender INTEGER, sender_alias TEXT, PRIMARY KEY (number, position));
CREATE TABLE IF NOT EXISTS table_version (number INTEGER, name TEXT, version INTEGER,
    PRIMARY KEY (number, name));
CREATE TABLE IF NOT EXISTS kept_packet (number INTEGER, position INTEGER, packet TEXT,
    from_key TEXT, sender INTEGER, PRIMARY KEY (number, position));
)";

// "OmLS" in the file's header: the file is this service's data file.
constexpr int32_t kApplicationId = 0x4F6D4C53;

// The only tables allowed in an unmarked file, and the ones a read-only file must already have.
constexpr const char* kOwnTables[] = {"account",         "profile",       "friend_group", "friend",
                                      "offline_request", "table_version", "kept_packet"};

// Save clears and rewrites these; kept_packet is absent, so saving an account leaves its kept
// packets untouched.
constexpr const char* kPerAccountTables[] = {"account", "profile",         "friend_group",
                                             "friend",  "offline_request", "table_version"};

// Reads a column as 64 bits and narrows it to 32.
int32_t Int(const appdb::Statement& s, int col) {
    return static_cast<int32_t>(s.getInt(col));
}

// Packets and keys are kept as hex text.
template <typename Bytes>
std::string Hex(const Bytes& bytes) {
    // Two lowercase digits per byte, high nibble first. Example: bytes 0x0f, 0xa0 give "0fa0".
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// Reads the lowercase form Hex writes; a trailing odd character is ignored. Example: "0fa0" gives
// 0x0f, 0xa0.
std::vector<uint8_t> FromHex(const std::string& text) {
    auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(static_cast<uint8_t>(nibble(text[i]) << 4 | nibble(text[i + 1])));
    return out;
}

// The stores of this process on each data file, by device and inode: they share one lock.
std::mutex locksMutex;
// Weak pointers: the FileLock dies with the last store that holds it, and expired entries are
// pruned whenever a new lock is recorded.
std::map<std::pair<dev_t, ino_t>, std::weak_ptr<DataStore::FileLock>> locks;

// Every refusal names the path so the message is useful on its own.
[[noreturn]] void Refuse(const std::string& path, const std::string& why) {
    throw DataFileError("data file " + path + ": " + why);
}

// The file's and its journal's modes without group and other bits, where we own them.
void KeepPrivate(const std::string& path, int fd) {
    struct stat st {};
    if (fstat(fd, &st) == 0 && (st.st_mode & 077)) fchmod(fd, st.st_mode & 0700);
    for (const char* side : {"-wal", "-shm"}) {
        const std::string name = path + side;
        if (::stat(name.c_str(), &st) == 0 && (st.st_mode & 077))
            ::chmod(name.c_str(), st.st_mode & 0700);
    }
}

}  // namespace

// One open descriptor of the data file with its exclusive lock. It stays open until the
// last store of the process closes: closing a descriptor of the file would drop the
// record locks SQLite holds on it.
struct DataStore::FileLock {
    int fd = -1;
    bool readOnly = false;
    ~FileLock() {
        if (fd >= 0) ::close(fd);
    }
};

// Under locksMutex, a file already opened by this process, found by device and inode, reuses that
// store's lock and read-only state. Otherwise the file is opened read-write, or read-only after a
// permission or read-only-filesystem error, must be a regular file, and is locked with a
// non-blocking exclusive flock, so a second process fails at once instead of waiting.
DataStore::DataStore(const std::string& path) : path_(path) {
    {
        std::lock_guard lock(locksMutex);
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0) {
            auto it = locks.find({st.st_dev, st.st_ino});
            if (it != locks.end()) lock_ = it->second.lock();
        }
        if (!lock_) {
            auto held = std::make_shared<FileLock>();
            // A new file is made 0600; O_NONBLOCK: a FIFO named here must not hold us.
            held->fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0600);
            if (held->fd < 0 && (errno == EACCES || errno == EPERM || errno == EROFS)) {
                held->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
                held->readOnly = held->fd >= 0;
            }
            if (held->fd < 0) Refuse(path, std::string("cannot be opened: ") + strerror(errno));
            if (::fstat(held->fd, &st) != 0 || !S_ISREG(st.st_mode))
                Refuse(path, "is not a regular file");
            if (::flock(held->fd, LOCK_EX | LOCK_NB) != 0)
                Refuse(path, errno == EWOULDBLOCK
                                 ? "is in use by another service (it holds the file's lock); "
                                   "a data file is written by one service at a time"
                                 : std::string("cannot be locked: ") + strerror(errno));
            std::erase_if(locks, [](const auto& entry) { return entry.second.expired(); });
            locks[{st.st_dev, st.st_ino}] = held;
            lock_ = std::move(held);
        }
    }
    // Taken from the shared lock, so every store on one file agrees on whether it may write.
    readOnly_ = lock_->readOnly;
    try {
        db_ = appdb::Database(path, appdb::Database::Options{});
        // Nothing is written before the file is known to be ours.
        int32_t id = 0;
        // An unmarked file reads as 0 here.
        if (auto q = db_.prepare("PRAGMA application_id"); q.step()) id = Int(q, 0);
        if (id != kApplicationId) {
            if (id != 0)
                Refuse(path, "belongs to another program (application id " + std::to_string(id) +
                                 "); nothing was changed");
            // Unmarked: a new file, or one written before the mark, holds only our tables.
            auto q = db_.prepare("SELECT name FROM sqlite_master");
            while (q.step()) {
                const std::string name = q.getText(0);
                if (std::find(std::begin(kOwnTables), std::end(kOwnTables), name) ==
                        std::end(kOwnTables) &&
                    name.rfind("sqlite_", 0) != 0)
                    Refuse(path, "is not a data file of this service (it holds '" + name +
                                     "'); nothing was changed");
            }
        }
        // A read-only file cannot receive the schema, so all tables must already exist; the
        // constructor returns before any write.
        if (readOnly_) {
            for (const char* table : kOwnTables)
                if (!db_.tableExists(table))
                    Refuse(path, "can only be read and lacks the table " + std::string(table));
            return;
        }
        KeepPrivate(path, lock_->fd);
        // An answer goes out only after its change is on the disk.
        db_.exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;");
        // IF NOT EXISTS makes this repeatable on an existing file; setting the application id
        // marks the file as ours for the check above.
        db_.exec(std::string(kSchema) + "PRAGMA application_id=" + std::to_string(kApplicationId) +
                 ";");
    } catch (const appdb::DbError& e) {
        db_.close();
        Refuse(path, e.what());
    } catch (...) {
        db_.close();
        throw;
    }
}

DataStore::~DataStore() {
    db_.close();
}

// Accounts come from the account table; rows in other tables whose number has no account row are
// skipped by each. Ordering by position restores list order.
std::map<int32_t, DataStore::Stored> DataStore::Load() {
    std::map<int32_t, Stored> out;
    auto s = db_.prepare("SELECT number, balance, second FROM account");
    while (s.step()) {
        Stored& a = out[Int(s, 0)];
        a.data.number = Int(s, 0);
        a.data.balance = s.getDouble(1);
        a.data.second = s.getDouble(2);
    }
    auto each = [&](const char* sql, auto read) {
        auto q = db_.prepare(sql);
        while (q.step())
            if (auto it = out.find(Int(q, 0)); it != out.end()) read(it->second, q);
    };
    each("SELECT number, name, value FROM profile",
         [](Stored& a, appdb::Statement& q) { a.data.profile[q.getText(1)] = q.getValue(2); });
    each("SELECT number, id, caption FROM friend_group ORDER BY number, position",
         [](Stored& a, appdb::Statement& q) {
             a.data.groups.push_back({Int(q, 1), q.getText(2)});
         });
    each("SELECT number, user_id, group_id, display_as FROM friend ORDER BY number, position",
         [](Stored& a, appdb::Statement& q) {
             a.data.friends.push_back({Int(q, 1), Int(q, 2), q.getText(3)});
         });
    each(
        "SELECT number, chat_style, sender, sender_alias FROM offline_request "
        "ORDER BY number, position",
        [](Stored& a, appdb::Statement& q) {
            a.data.offline.push_back({Int(q, 1), Int(q, 2), q.getText(3)});
        });
    each("SELECT number, name, version FROM table_version",
         [](Stored& a, appdb::Statement& q) { a.versions[q.getText(1)] = Int(q, 2); });
    return out;
}

// Replaces one account's rows: each per-account table is cleared for the number, then rows are
// inserted from the current state. commit is the last step, so a throw partway leaves the
// transaction uncommitted.
void DataStore::Save(const DemoAccount& a, const std::map<std::string, int32_t>& versions) {
    appdb::Transaction tx(db_);
    for (const char* table : kPerAccountTables)
        db_.prepare(std::string("DELETE FROM ") + table + " WHERE number = ?1")
            .bind(1, a.number)
            .run();
    db_.prepare("INSERT INTO account (number, balance, second) VALUES (?1, ?2, ?3)")
        .bind(1, a.number)
        .bind(2, a.balance)
        .bind(3, a.second)
        .run();
    auto profile = db_.prepare("INSERT INTO profile (number, name, value) VALUES (?1, ?2, ?3)");
    for (const auto& [name, value] : a.profile) {
        profile.bind(1, a.number).bind(2, name).bind(3, value).run();
        // Reset lets the one prepared statement be bound again for the next row.
        profile.reset();
    }
    // The list tables keep each row's place in its list.
    auto insertList = [&](const char* sql, size_t rows, auto bindRow) {
        auto insert = db_.prepare(sql);
        for (size_t i = 0; i < rows; ++i) {
            insert.bind(1, a.number).bind(2, static_cast<int64_t>(i));
            bindRow(insert, i);
            insert.run();
            insert.reset();
        }
    };
    insertList("INSERT INTO friend_group (number, position, id, caption) VALUES (?1, ?2, ?3, ?4)",
               a.groups.size(), [&](appdb::Statement& row, size_t i) {
                   row.bind(3, a.groups[i].id).bind(4, a.groups[i].caption);
               });
    insertList(
        "INSERT INTO friend (number, position, user_id, group_id, display_as) "
        "VALUES (?1, ?2, ?3, ?4, ?5)",
        a.friends.size(), [&](appdb::Statement& row, size_t i) {
            const DemoFriend& f = a.friends[i];
            row.bind(3, f.userId).bind(4, f.groupId).bind(5, f.displayAs);
        });
    insertList(
        "INSERT INTO offline_request (number, position, chat_style, sender, sender_alias) "
        "VALUES (?1, ?2, ?3, ?4, ?5)",
        a.offline.size(), [&](appdb::Statement& row, size_t i) {
            const DemoOfflineRequest& o = a.offline[i];
            row.bind(3, o.chatStyle).bind(4, o.from).bind(5, o.fromAlias);
        });
    auto version =
        db_.prepare("INSERT INTO table_version (number, name, version) VALUES (?1, ?2, ?3)");
    for (const auto& [name, v] : versions) {
        version.bind(1, a.number).bind(2, name).bind(3, v).run();
        version.reset();
    }
    tx.commit();
}

std::map<int32_t, std::vector<DataStore::KeptPacket>> DataStore::LoadKept() {
    std::map<int32_t, std::vector<KeptPacket>> out;
    auto q = db_.prepare(
        "SELECT number, packet, from_key, sender FROM kept_packet ORDER BY number, position");
    while (q.step()) {
        KeptPacket p;
        p.packet = FromHex(q.getText(1));
        const std::vector<uint8_t> key = FromHex(q.getText(2));
        // A stored key shorter than fromKey leaves the remaining bytes as they were; a longer one
        // is cut to fromKey's size.
        std::copy_n(key.begin(), std::min(key.size(), p.fromKey.size()), p.fromKey.begin());
        p.from = Int(q, 3);
        out[Int(q, 0)].push_back(std::move(p));
    }
    return out;
}

// Replaces every kept packet of to with the given list, in its order; an empty list deletes them
// all.
void DataStore::SaveKept(int32_t to, const std::vector<KeptPacket>& packets) {
    appdb::Transaction tx(db_);
    db_.prepare("DELETE FROM kept_packet WHERE number = ?1").bind(1, to).run();
    auto insert = db_.prepare(
        "INSERT INTO kept_packet (number, position, packet, from_key, sender) "
        "VALUES (?1, ?2, ?3, ?4, ?5)");
    for (size_t i = 0; i < packets.size(); ++i) {
        insert.bind(1, to)
            .bind(2, static_cast<int64_t>(i))
            .bind(3, Hex(packets[i].packet))
            .bind(4, Hex(packets[i].fromKey))
            .bind(5, packets[i].from)
            .run();
        insert.reset();
    }
    tx.commit();
}

}  // namespace localdataserver
