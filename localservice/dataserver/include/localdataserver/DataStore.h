// The data server's accounts in a database file, so that a service started again
// serves what its users made: profile, friend groups, friends, offline requests,
// balance and table versions. Every save is one transaction on a file written
// through to disk, so a killed service keeps everything it answered for.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "appdb/Database.h"
#include "localdataserver/DataServer.h"

namespace localdataserver {

class DataStore {
public:
    // Opens or creates the file; throws appdb::DbError when it cannot.
    explicit DataStore(const std::string& path);

    struct Stored {
        DemoAccount data;
        std::map<std::string, int32_t> versions;
    };
    // Every account the file holds, by number.
    std::map<int32_t, Stored> Load();
    // Replaces what the file holds for this account; throws appdb::DbError.
    void Save(const DemoAccount& account, const std::map<std::string, int32_t>& versions);

private:
    appdb::Database db_;
};

}  // namespace localdataserver
