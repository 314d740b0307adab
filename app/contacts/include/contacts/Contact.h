// One address-book contact in memory.
#pragma once

#include <cstdint>
#include <string>

namespace appdb {
class Statement;
}

namespace ombrix {

class TimContact {
public:
    static constexpr const char* kEntryIdPrefix = "0000000040F2DB8C";

    TimContact() { Clear(); }

    int32_t ContactID = 0;  // 0 until the first insert
    int32_t UserID = 0;     // service number, 0 when none
    std::string AliasKey;
    bool IsFriend = false;
    int32_t FriendGroup = 1;
    int32_t ContactGroup = 1;
    std::u16string FirstName, LastName, Alias, Country, State, Address, PostCode, APhone, MPhone,
        CPhone, HPhone, FaxNumber, EMail, HomePage, CompanyName, DeptName, HeadShip, Remark,
        DisplayAs;
    int32_t OwnerNuv = 0;
    std::string EntryID;

    // Numbers 0, texts empty, groups 1 and a fresh EntryID.
    void Clear();
    void NewEntryID();
    void Assign(const TimContact& other) { *this = other; }
    bool SameAs(const TimContact& other) const;
    // Reads the current row of a "select *" on Contacts.
    void LoadFromDataSet(const appdb::Statement& row);
};

// "0000000040F2DB8C" followed by the 32 upper-case hex digits of a new GUID.
std::string NewContactEntryID();

}  // namespace ombrix
