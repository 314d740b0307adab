#include "contacts/Contact.h"

#include <uuid/uuid.h>

#include <tuple>

#include "appdb/Database.h"
#include "appdb/UserAccount.h"

namespace ombrix {

namespace {

auto fields(const TimContact& c) {
    return std::tie(c.ContactID, c.UserID, c.AliasKey, c.IsFriend, c.FriendGroup, c.ContactGroup,
                    c.FirstName, c.LastName, c.Alias, c.Country, c.State, c.Address, c.PostCode,
                    c.APhone, c.MPhone, c.CPhone, c.HPhone, c.FaxNumber, c.EMail, c.HomePage,
                    c.CompanyName, c.DeptName, c.HeadShip, c.Remark, c.DisplayAs, c.OwnerNuv,
                    c.EntryID);
}

}  // namespace

std::string NewContactEntryID() {
    uuid_t id;
    uuid_generate_random(id);
    char text[37];
    uuid_unparse_upper(id, text);
    std::string out = TimContact::kEntryIdPrefix;
    for (const char* p = text; *p; ++p)
        if (*p != '-') out += *p;
    return out;
}

void TimContact::Clear() {
    ContactID = UserID = OwnerNuv = 0;
    AliasKey.clear();
    IsFriend = false;
    FriendGroup = ContactGroup = 1;
    for (std::u16string* t : {&FirstName, &LastName, &Alias, &Country, &State, &Address, &PostCode,
                              &APhone, &MPhone, &CPhone, &HPhone, &FaxNumber, &EMail, &HomePage,
                              &CompanyName, &DeptName, &HeadShip, &Remark, &DisplayAs})
        t->clear();
    NewEntryID();
}

void TimContact::NewEntryID() {
    EntryID = NewContactEntryID();
}

bool TimContact::SameAs(const TimContact& other) const {
    return fields(*this) == fields(other);
}

void TimContact::LoadFromDataSet(const appdb::Statement& row) {
    auto integer = [&](const char* name) -> int32_t {
        int col = row.columnIndex(name);
        return col < 0 || row.isNull(col) ? 0 : static_cast<int32_t>(row.getInt(col));
    };
    auto text = [&](const char* name) -> std::string {
        int col = row.columnIndex(name);
        return col < 0 ? std::string() : row.getText(col);
    };
    auto wide = [&](const char* name) { return appdb::toU16(text(name)); };

    ContactID = integer("ContactID");
    UserID = integer("UserID");
    FriendGroup = integer("FriendGroup");
    ContactGroup = integer("ContactGroup");
    OwnerNuv = integer("OwnerNuv");
    IsFriend = integer("IsFriend") != 0;
    AliasKey = text("AliasKey");
    FirstName = wide("FirstName");
    LastName = wide("LastName");
    Alias = wide("Alias");
    Country = wide("Country");
    State = wide("State");
    Address = wide("Address");
    PostCode = wide("PostCode");
    APhone = wide("APhone");
    MPhone = wide("MPhone");
    CPhone = wide("CPhone");
    HPhone = wide("HPhone");
    FaxNumber = wide("FaxNumber");
    EMail = wide("EMail");
    HomePage = wide("HomePage");
    CompanyName = wide("CompanyName");
    DeptName = wide("DeptName");
    HeadShip = wide("HeadShip");
    Remark = wide("Remark");
    DisplayAs = wide("DisplayAs");
    EntryID = text("EntryID");
    // Rows from before EntryIDs existed get one in memory only.
    if (EntryID.empty()) NewEntryID();
}

}  // namespace ombrix
