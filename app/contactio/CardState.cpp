#include "contactio/CardState.h"

#include "appdb/UserAccount.h"
#include "contacts/ContactFields.h"
#include "foundation/Funbase.h"

namespace ombrix {

namespace {

constexpr const char* kVersionParam = "ContactCardVer";

// Length-prefixed, so any text (separators included) comes back as it was.
std::string encode(const std::vector<std::u16string>& values) {
    std::string out;
    for (const auto& v : values) {
        std::string u = jx::Utf16ToUtf8(v);
        out += std::to_string(u.size()) + ":" + u;
    }
    return out;
}

std::vector<std::u16string> decode(const std::string& text) {
    std::vector<std::u16string> out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t colon = text.find(':', pos);
        if (colon == std::string::npos) return {};
        size_t n = 0;
        for (size_t i = pos; i < colon; ++i) {
            if (text[i] < '0' || text[i] > '9') return {};
            n = n * 10 + static_cast<size_t>(text[i] - '0');
        }
        if (n > text.size() - colon - 1) return {};
        out.push_back(jx::Utf8ToUtf16(text.substr(colon + 1, n)));
        pos = colon + 1 + n;
    }
    return out;
}

}  // namespace

const std::vector<const char*>& CardValueProperties() {
    static const std::vector<const char*> names = [] {
        std::vector<const char*> v;
        for (const auto& f : ContactFields())
            if (f.Text() && f.itemProperty) v.push_back(f.itemProperty);
        return v;
    }();
    return names;
}

std::vector<std::u16string> CardValues(const TimContact& c) {
    std::vector<std::u16string> v;
    for (const auto& f : ContactFields())
        if (auto member = f.Text(); member && f.itemProperty) v.push_back(c.*member);
    return v;
}

TCardStates::TCardStates(appdb::Database& db) : db_(db) {
    {
        auto s = db_.prepare("select ParamValue from AppParam where ParamName = ?1");
        s.bind(1, kVersionParam);
        if (s.step() && s.getText(0) == "1") return;
    }
    appdb::Transaction t(db_);
    db_.exec(
        "create table if not exists ContactCardState (ContactID integer primary key, "
        "EntryID varchar(255), Fingerprint varchar(64), CardValues text)");
    auto u = db_.prepare("update AppParam set ParamValue = '1' where ParamName = ?1");
    u.bind(1, kVersionParam).run();
    if (db_.changes() == 0) {
        auto i = db_.prepare("insert into AppParam (ParamName, ParamValue) values (?1, '1')");
        i.bind(1, kVersionParam).run();
    }
    t.commit();
}

std::unordered_map<int32_t, CardState> TCardStates::LoadAll() {
    std::unordered_map<int32_t, CardState> out;
    auto s =
        db_.prepare("select ContactID, EntryID, Fingerprint, CardValues from ContactCardState");
    while (s.step()) {
        CardState st{s.getText(1), s.getText(2), decode(s.getText(3))};
        if (st.values.size() != CardValueProperties().size()) continue;
        out.emplace(static_cast<int32_t>(s.getInt(0)), std::move(st));
    }
    return out;
}

void TCardStates::Put(int32_t contactId, const CardState& state) {
    auto s = db_.prepare(
        "insert or replace into ContactCardState (ContactID, EntryID, Fingerprint, CardValues) "
        "values (?1, ?2, ?3, ?4)");
    s.bind(1, contactId).bind(2, state.entryId).bind(3, state.fingerprint);
    s.bind(4, encode(state.values)).run();
}

}  // namespace ombrix
