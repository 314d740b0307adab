// The caller lookup's searches on the user database (friend view and contacts).
#pragma once

#include "history/PartyLookup.h"

namespace appdb {
class Database;
}

namespace ombrix {

class SqlPartyDirectory : public IPartyDirectory {
public:
    // The connection must stay open while the directory is used; database
    // errors reach the caller.
    explicit SqlPartyDirectory(appdb::Database& db) : db_(db) {}

    std::optional<PartyRow> FriendById(std::int32_t owner, std::int32_t id) override;
    std::optional<PartyRow> FriendByNumber(std::int32_t owner, const std::string& number,
                                           bool endingMatch) override;
    std::optional<PartyRow> ContactById(std::int32_t owner, std::int32_t id) override;
    std::optional<PartyRow> ContactByNumber(std::int32_t owner, const std::string& number,
                                            bool endingMatch) override;

private:
    appdb::Database& db_;
};

// A LIKE pattern matching values that end with text ('%', '_' and '\' escaped).
std::string EndingLikePattern(const std::string& text);

}  // namespace ombrix
