#include "localdataserver/DataStore.h"

#include <algorithm>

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

constexpr const char* kPerAccountTables[] = {"account", "profile",         "friend_group",
                                             "friend",  "offline_request", "table_version"};

int32_t Int(const appdb::Statement& s, int col) {
    return static_cast<int32_t>(s.getInt(col));
}

// Packets and keys are kept as hex text.
template <typename Bytes>
std::string Hex(const Bytes& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

std::vector<uint8_t> FromHex(const std::string& text) {
    auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(static_cast<uint8_t>(nibble(text[i]) << 4 | nibble(text[i + 1])));
    return out;
}

}  // namespace

DataStore::DataStore(const std::string& path) : db_(path, appdb::Database::Options{}) {
    // An answer goes out only after its change is on the disk.
    db_.exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;");
    db_.exec(kSchema);
}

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
        std::copy_n(key.begin(), std::min(key.size(), p.fromKey.size()), p.fromKey.begin());
        p.from = Int(q, 3);
        out[Int(q, 0)].push_back(std::move(p));
    }
    return out;
}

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
