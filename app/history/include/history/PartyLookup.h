// Caller lookup: turns an id and a number into the description of the other
// party of a call, from the user's friends first, then the address book.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace ombrix {

enum PartySource : std::uint8_t { kPartyTyped = 0, kPartyFriend = 1, kPartyContact = 2 };

struct TPartyInfo {
    std::int32_t id = 0;
    std::string name;
    std::string number;
    std::uint8_t numberType = 0;  // 0 none, 1 UserID, 2 APhone .. 6 FaxNumber
    std::uint8_t source = kPartyTyped;
};

// A friend or contact row as the lookup needs it.
struct PartyRow {
    std::int32_t id = 0;  // friend: UserID; contact: ContactID
    std::string userId;   // UserID as text
    std::string displayAs, alias, userName;
    std::string aPhone, mPhone, cPhone, hPhone, faxNumber;
};

// The searches on the user database; numbers match exactly, or, with
// endingMatch, a stored value that ends with the number.
class IPartyDirectory {
public:
    virtual ~IPartyDirectory() = default;
    virtual std::optional<PartyRow> FriendById(std::int32_t owner, std::int32_t id) = 0;
    virtual std::optional<PartyRow> FriendByNumber(std::int32_t owner, const std::string& number,
                                                   bool endingMatch) = 0;
    virtual std::optional<PartyRow> ContactById(std::int32_t owner, std::int32_t id) = 0;
    virtual std::optional<PartyRow> ContactByNumber(std::int32_t owner, const std::string& number,
                                                    bool endingMatch) = 0;
};

// Shorter numbers are matched exactly only: an ending match on a few digits
// would name almost anyone.
inline constexpr std::size_t kMinEndingMatchLength = 5;

class TPartyLookup {
public:
    TPartyLookup(std::int32_t ownerNumber, IPartyDirectory& directory)
        : owner_(ownerNumber), directory_(directory) {}

    bool Lookup(std::int32_t id, const std::string& number, TPartyInfo& info);

    std::int32_t OwnerNumber() const { return owner_; }
    void SetOwnerNumber(std::int32_t owner) { owner_ = owner; }

    // 1..6 for the first column equal to tried (UserID, APhone, MPhone,
    // CPhone, HPhone, FaxNumber), else 0.
    static std::uint8_t MatchedField(const PartyRow& row, const std::string& tried);

private:
    bool LookupFriend(std::int32_t id, const std::string& number, TPartyInfo& info);
    bool LookupContact(std::int32_t id, const std::string& number, TPartyInfo& info);
    template <typename Search>
    std::optional<PartyRow> SearchNumber(const std::string& number, Search search,
                                         std::string& tried);

    std::int32_t owner_;
    IPartyDirectory& directory_;
};

}  // namespace ombrix
