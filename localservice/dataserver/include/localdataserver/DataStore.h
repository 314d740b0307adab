// The data server's accounts in a database file, so that a service started again
// serves what its users made: profile, friend groups, friends, offline requests,
// balance and table versions; and the service's friend requests kept for users who
// are offline. Every save is one transaction on a file written
// through to disk, so a killed service keeps everything it answered for.
//
// The file is locked by the one process that writes it (the stores of one process share
// the lock), is made 0600, and must be this service's own: marked with its application id,
// or holding only its tables.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "appdb/Database.h"
#include "localdataserver/DataServer.h"
#include "localservice/config.h"

namespace localdataserver {

// A data file that cannot be used; the text names the file and the reason.
class DataFileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class DataStore {
public:
    // Opens or creates the file; throws DataFileError when it cannot be used. A file that
    // can only be read is opened read-only: every save then fails.
    explicit DataStore(const std::string& path);
    ~DataStore();
    DataStore(const DataStore&) = delete;
    DataStore& operator=(const DataStore&) = delete;

    const std::string& Path() const { return path_; }
    bool ReadOnly() const { return readOnly_; }

    struct Stored {
        DemoAccount data;
        std::map<std::string, int32_t> versions;
    };
    // Every account the file holds, by number.
    std::map<int32_t, Stored> Load();
    // Replaces what the file holds for this account; throws appdb::DbError.
    void Save(const DemoAccount& account, const std::map<std::string, int32_t>& versions);

    // A signalling packet kept for a user who is offline (a friend request or answer).
    struct KeptPacket {
        std::vector<uint8_t> packet;
        localservice::Key16 fromKey{};  // the key it was signed with
        int32_t from = 0;
    };
    // Every addressee's kept packets, in order.
    std::map<int32_t, std::vector<KeptPacket>> LoadKept();
    // Replaces what the file keeps for this addressee; throws appdb::DbError.
    void SaveKept(int32_t to, const std::vector<KeptPacket>& packets);

    struct FileLock;

private:
    std::string path_;
    bool readOnly_ = false;
    // Declared before the database: it is released only after the database is closed.
    std::shared_ptr<FileLock> lock_;
    appdb::Database db_;
};

}  // namespace localdataserver
