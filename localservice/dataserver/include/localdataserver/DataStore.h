// The data server's accounts in a database file, so that a service started again
// serves what its users made: profile, friend groups, friends, offline requests,
// balance and table versions; and the service's friend requests kept for users who
// are offline. Every save is one transaction on a file written
// through to disk, so a killed service keeps everything it answered for.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "appdb/Database.h"
#include "localdataserver/DataServer.h"
#include "localservice/config.h"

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

private:
    appdb::Database db_;
};

}  // namespace localdataserver
