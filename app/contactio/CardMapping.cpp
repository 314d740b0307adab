// A vCard card and the contact item: which content line feeds each mapped
// property, and the edits that write an item's values into a card while
// leaving every other line alone.
#include "contactio/CardMapping.h"

#include <algorithm>
#include <functional>
#include <map>

#include "contacts/ContactFields.h"
#include "foundation/AsciiText.h"
#include "foundation/Funbase.h"

namespace ombrix {

// ---- the item's properties ---------------------------------------------------

namespace {

// Serves both Property overloads: the return type follows the constness of Item, so a const item
// yields a const pointer. The search is linear over the table by exact, case-sensitive name, and a
// name not in the table yields nullptr.
template <typename Item>
auto propertyOf(Item& i, std::string_view name) -> decltype(&i.FileAs) {
    static const std::pair<const char*, std::u16string ContactItem::*> kNames[] = {
        {"FileAs", &ContactItem::FileAs},
        {"FirstName", &ContactItem::FirstName},
        {"LastName", &ContactItem::LastName},
        {"CompanyName", &ContactItem::CompanyName},
        {"Department", &ContactItem::Department},
        {"WebPage", &ContactItem::WebPage},
        {"JobTitle", &ContactItem::JobTitle},
        {"Categories", &ContactItem::Categories},
        {"PrimaryTelephoneNumber", &ContactItem::PrimaryTelephoneNumber},
        {"MobileTelephoneNumber", &ContactItem::MobileTelephoneNumber},
        {"BusinessTelephoneNumber", &ContactItem::BusinessTelephoneNumber},
        {"HomeTelephoneNumber", &ContactItem::HomeTelephoneNumber},
        {"BusinessFaxNumber", &ContactItem::BusinessFaxNumber},
        {"Email1Address", &ContactItem::Email1Address},
        {"BusinessAddressCountry", &ContactItem::BusinessAddressCountry},
        {"BusinessAddressState", &ContactItem::BusinessAddressState},
        {"BusinessAddress", &ContactItem::BusinessAddress},
        {"BusinessAddressPostalCode", &ContactItem::BusinessAddressPostalCode},
        {"Body", &ContactItem::Body},
    };
    for (const auto& [n, member] : kNames)
        if (name == n) return &(i.*member);
    return nullptr;
}

}  // namespace

// Both overloads go through propertyOf, so a name not in its table comes back as nullptr and
// callers must check before writing.
std::u16string* ContactItem::Property(std::string_view name) {
    return propertyOf(*this, name);
}

const std::u16string* ContactItem::Property(std::string_view name) const {
    return propertyOf(*this, name);
}

// ---- vCard cards and the item ---------------------------------------------------

namespace {

using vcard::Card;
using vcard::Property;

// The telephone slots of the field table ("TEL:slot"), in the order numbers fill them.
constexpr const char* kTelSlots[] = {"fax", "pref", "cell", "home", "work"};
// Must equal the length of kTelSlots, and the index order (fax 0, pref 1, cell 2, home 3, work 4)
// is also assumed by hintFor, by the own-slot choice in pick and by nameWithoutFn.
constexpr size_t kSlotCount = 5;

// An unknown slot name yields kSlotCount, one past the last slot, so callers test the result
// against kSlotCount before indexing tel.
size_t slotIndex(std::string_view slot) {
    for (size_t i = 0; i < kSlotCount; ++i)
        if (slot == kTelSlots[i]) return i;
    return kSlotCount;
}

// Which line feeds each mapped property, the same for reading and for writing.
struct Picked {
    // Each single-valued pointer is the first line of that name in card order. Later lines of the
    // same name are not kept here; unmappedOf counts them instead.
    const Property* fn = nullptr;
    const Property* n = nullptr;
    const Property* org = nullptr;
    const Property* title = nullptr;
    const Property* url = nullptr;
    const Property* note = nullptr;
    const Property* email = nullptr;
    const Property* adr = nullptr;
    const Property* categories = nullptr;
    const Property* uid = nullptr;
    // Indexed by the kTelSlots order; a null entry means no line feeds that slot, which reads as
    // an empty value.
    const Property* tel[kSlotCount] = {};
    std::vector<const Property*> unplaced;  // numbers, addresses and e-mails with no place left
};

// The slot's item property: what a hint holds for it.
const std::u16string& hintFor(const ContactItem& hint, size_t slot) {
    // Index order must follow kTelSlots, so slot 1 ("pref") maps to PrimaryTelephoneNumber and
    // slot 0 ("fax") to BusinessFaxNumber; slot must be below kSlotCount.
    static constexpr std::u16string ContactItem::*kSlotProperty[] = {
        &ContactItem::BusinessFaxNumber, &ContactItem::PrimaryTelephoneNumber,
        &ContactItem::MobileTelephoneNumber, &ContactItem::HomeTelephoneNumber,
        &ContactItem::BusinessTelephoneNumber};
    return hint.*kSlotProperty[slot];
}

// Declared ahead because pick's lambdas call them before their definitions below.
std::string number(const Property* p);
std::string text(const Property* p);
std::string component(const Property* p, size_t i);

// Which line feeds each field. With a hint (the values both sides last agreed on), a line
// that still holds a field's value feeds that field again, wherever another program moved
// it: the order of e-mails, addresses and numbers of one kind means nothing.
Picked pick(const Card& card, const ContactItem* hint = nullptr) {
    // Reading and writing both call pick with the same hint, so an edit lands on the very line a
    // value was read from.
    Picked p;
    auto first = [](const Property*& slot, const Property& prop) {
        if (!slot) slot = &prop;
    };
    // Lines that may occur many times are collected in card order, so every fallback below picks
    // the earliest candidate.
    std::vector<const Property*> emails, adrs, tels;
    for (const auto& prop : card.props) {
        const std::string& n = prop.name;
        if (n == "FN")
            first(p.fn, prop);
        else if (n == "N")
            first(p.n, prop);
        else if (n == "ORG")
            first(p.org, prop);
        else if (n == "TITLE")
            first(p.title, prop);
        else if (n == "URL")
            first(p.url, prop);
        else if (n == "NOTE")
            first(p.note, prop);
        else if (n == "CATEGORIES")
            first(p.categories, prop);
        else if (n == "UID")
            first(p.uid, prop);
        else if (n == "EMAIL")
            emails.push_back(&prop);
        else if (n == "ADR")
            adrs.push_back(&prop);
        else if (n == "TEL")
            tels.push_back(&prop);
    }
    // The line that holds the hint's value, else the preferred e-mail and the work address,
    // else the first.
    auto choose = [&p](std::vector<const Property*>& list, const char* type, const Property*& slot,
                       const std::function<bool(const Property*)>& was) {
        // Precedence is hint match, then the wanted TYPE, then the first line; an empty list
        // leaves slot null. Example without a hint: three EMAIL lines with TYPE=pref on the second
        // pick the second, and the first and third go to unplaced.
        auto it = list.end();
        if (was) it = std::find_if(list.begin(), list.end(), was);
        if (it == list.end())
            it = std::find_if(list.begin(), list.end(),
                              [type](const Property* x) { return x->HasType(type); });
        if (it == list.end()) it = list.begin();
        if (it == list.end()) return;
        slot = *it;
        for (const Property* x : list)
            if (x != slot) p.unplaced.push_back(x);
    };
    // Left empty when there is no hint value, so choose skips straight to the TYPE test.
    std::function<bool(const Property*)> wasEmail, wasAdr;
    if (hint && !hint->Email1Address.empty()) {
        const std::u16string want = ComparedValue("Email1Address", hint->Email1Address);
        wasEmail = [want](const Property* x) {
            return ComparedValue("Email1Address", jx::Utf8ToUtf16(text(x))) == want;
        };
    }
    if (hint && !hint->BusinessAddress.empty()) {
        // Addresses match only on component 2, the street, compared byte for byte as UTF-8.
        const std::string want = jx::Utf16ToUtf8(hint->BusinessAddress);
        wasAdr = [want](const Property* x) { return component(x, 2) == want; };
    }
    choose(emails, "pref", p.email, wasEmail);
    choose(adrs, "work", p.adr, wasAdr);
    // A number with a label of the user's own takes a slot only after the typed ones.
    auto custom = [&card](const Property* t) {
        for (const auto& param : t->params)
            if (param.name == "TYPE")
                for (const auto& v : param.values)
                    if (v.size() > 2 && jx::IEquals(v.substr(0, 2), "x-")) return true;
        if (t->group.empty()) return false;
        for (const auto& other : card.props)
            if (other.name == "X-ABLABEL" && jx::IEquals(other.group, t->group)) return true;
        return false;
    };
    // Hint pass first: each slot takes the first line whose number compares equal to the agreed
    // value, whatever its TYPE, and that line leaves tels so the typed passes cannot place it
    // twice. Example: a hinted mobile "+49 170 1" takes a line "tel:+49-170-1" typed work, since
    // both compare as "+491701".
    if (hint) {
        for (size_t slot = 0; slot < kSlotCount; ++slot) {
            const std::u16string& want = hintFor(*hint, slot);
            if (want.empty()) continue;
            const std::u16string key = ComparedValue("MobileTelephoneNumber", want);
            auto it = std::find_if(tels.begin(), tels.end(), [&key](const Property* t) {
                return ComparedValue("MobileTelephoneNumber", jx::Utf8ToUtf16(number(t))) == key;
            });
            if (it == tels.end()) continue;
            p.tel[slot] = *it;
            tels.erase(it);
        }
    }
    // A preferred number takes its kind's slot before the others of that kind.
    std::stable_partition(tels.begin(), tels.end(),
                          [](const Property* t) { return t->HasType("pref"); });
    // Pass 0 places numbers without a user label and pass 1 the labelled ones, so a labelled
    // number only gets a slot left free by typed ones.
    for (int pass = 0; pass < 2; ++pass) {
        for (const Property* t : tels) {
            if (custom(t) != (pass == 1)) continue;
            // Fax wins over every other type, then cell, home and work; a number with none of
            // these belongs to the primary slot.
            size_t own = t->HasType("fax")    ? 0
                         : t->HasType("cell") ? 2
                         : t->HasType("home") ? 3
                         : t->HasType("work") ? 4
                                              : 1;
            size_t slot = own;
            // A preferred mobile number stays a mobile number.
            if (own != 0 && own != 2 && t->HasType("pref")) slot = 1;
            // If the primary slot is already taken, the preferred number falls back to its own
            // kind's slot.
            if (p.tel[slot] && slot != own) slot = own;
            // A second number of a kind takes the primary slot while that is free.
            if (p.tel[slot] && own != 0 && !p.tel[1]) slot = 1;
            // Slots filled in the hint pass count as taken here too.
            if (p.tel[slot]) {
                p.unplaced.push_back(t);
                continue;
            }
            p.tel[slot] = t;
        }
    }
    return p;
}

// A missing line reads as an empty string, which the writer compares against to decide whether an
// edit is needed.
std::string text(const Property* p) {
    return p ? vcard::Unescape(p->Text()) : std::string();
}

// A component index past the end reads as empty, so a short line such as "N:Doe" gives "" for
// index 1.
std::string component(const Property* p, size_t i) {
    if (!p) return {};
    auto parts = vcard::Components(p->Text(), ';');
    return i < parts.size() ? parts[i] : std::string();
}

// Decides whether a rewritten number keeps the "tel:" URI form: either a VALUE=uri parameter or a
// raw value starting with "tel:", compared case-insensitively.
bool isTelUri(const Property& p) {
    return jx::IEquals(p.ParamValue("VALUE"), "uri") || jx::IEquals(p.raw.substr(0, 4), "tel:");
}

// A number as it can be dialled: "tel:" and URI parameters go.
std::string number(const Property* p) {
    // Example: "tel:+49-170-1;ext=2" gives "+49-170-1". Only trailing spaces and tabs are trimmed;
    // leading ones stay.
    if (!p) return {};
    std::string n = vcard::Unescape(p->Text());
    if (jx::IEquals(std::string_view(n).substr(0, 4), "tel:")) {
        n = n.substr(4);
        if (size_t semi = n.find(';'); semi != std::string::npos) n.resize(semi);
    }
    n.resize(jx::AsciiTrimEnd(n, " \t").size());
    return n;
}

// What a card without FN is called: its name in N, else its company, a number, the
// e-mail (the order NameFor writes it in).
std::string nameWithoutFn(const Picked& p) {
    // Example: N "Doe;Jane" gives "Jane Doe". The slot order 1, 2, 4, 3, 0 is primary, mobile,
    // business, home, fax, the same order NameFor tries the item's numbers.
    std::string given = component(p.n, 1), family = component(p.n, 0);
    std::string name = given;
    if (!family.empty()) name += (name.empty() ? "" : " ") + family;
    if (name.empty()) name = component(p.org, 0);
    for (size_t slot : {1, 2, 4, 3, 0})
        if (name.empty()) name = number(p.tel[slot]);
    return name.empty() ? text(p.email) : name;
}

// The current value of a field's vCard property ("FN", "N.1", "TEL:cell").
std::string valueOf(const Card&, const Picked& p, std::string_view vprop) {
    // "TEL:" names an unknown slot only if the field table does, and such a name reads as empty.
    if (vprop.substr(0, 4) == "TEL:") {
        size_t slot = slotIndex(vprop.substr(4));
        return slot < kSlotCount ? number(p.tel[slot]) : std::string();
    }
    // A card without FN reads a derived name, so the writer sees no change as long as the item
    // holds that same name.
    if (vprop == "FN") return p.fn ? text(p.fn) : nameWithoutFn(p);
    if (vprop == "TITLE") return text(p.title);
    if (vprop == "URL") return text(p.url);
    if (vprop == "NOTE") return text(p.note);
    if (vprop == "EMAIL") return text(p.email);
    size_t dot = vprop.find('.');
    if (dot == std::string_view::npos) return {};
    // Only the one character after the dot is read as the component index, so "N.1" is component 1
    // and indexes 0 to 9 are reachable.
    size_t i = static_cast<size_t>(vprop[dot + 1] - '0');
    std::string_view name = vprop.substr(0, dot);
    if (name == "N") return component(p.n, i);
    if (name == "ORG") return component(p.org, i);
    if (name == "ADR") return component(p.adr, i);
    return {};
}

// Builds one Dropped line. Unplaced lines are only TEL, EMAIL and ADR, so anything else is called
// an address; ';' and line breaks become spaces so an address reads on one line.
std::string describe(const Property& prop) {
    std::string what = prop.name == "TEL"     ? "number"
                       : prop.name == "EMAIL" ? "e-mail address"
                                              : "address";
    std::string value = prop.name == "TEL" ? number(&prop) : vcard::Unescape(prop.Text());
    for (char& c : value)
        if (c == ';' || c == '\n') c = ' ';
    return "no field left for the " + what + " " + value;
}

// Only fields that have both an item property and a vCard name take part, in reading and in
// writing alike.
template <typename F>
void forMappedFields(F&& f) {
    for (const auto& field : ContactFields())
        if (field.itemProperty && field.vcard) f(field);
}

}  // namespace

namespace {

// What the card holds that the address book has no column for.
std::vector<std::string> unmappedOf(const Card& card, const Picked& p) {
    // add keeps each description once, so ten NICKNAME lines still give a single "nickname".
    std::vector<std::string> out;
    auto add = [&out](std::string what) {
        if (std::find(out.begin(), out.end(), what) == out.end()) out.push_back(std::move(what));
    };
    // Components 0, 1 and 3 of the picked address and 2 to 4 of N have no item column, so a
    // non-empty one is reported as lost.
    if (!component(p.adr, 0).empty()) add("post-office box");
    if (!component(p.adr, 1).empty()) add("extended address");
    if (!component(p.adr, 3).empty()) add("city");
    if (!component(p.n, 2).empty()) add("middle names");
    if (!component(p.n, 3).empty()) add("name prefixes");
    if (!component(p.n, 4).empty()) add("name suffixes");
    if (p.org) {
        auto units = vcard::Components(p.org->Text(), ';');
        // Units from the third ORG component on are reported; the min keeps begin() + 2 within the
        // vector when ORG has fewer parts. Example: "Acme;Sales;EMEA" reports the departments
        // after the first.
        if (std::any_of(units.begin() + std::min<size_t>(2, units.size()), units.end(),
                        [](const std::string& u) { return !u.empty(); }))
            add("departments after the first");
    }
    // The item keeps only the first comma-separated category, so "a,b" reports the rest.
    if (p.categories && vcard::Components(p.categories->Text(), ',').size() > 1)
        add("categories after the first");
    // How the user knows what a property holds; bookkeeping of the writer is no loss.
    static const std::pair<const char*, const char*> kNames[] = {
        {"NICKNAME", "nickname"},
        {"BDAY", "birthday"},
        {"ANNIVERSARY", "anniversary"},
        {"X-ANNIVERSARY", "anniversary"},
        {"PHOTO", "photo"},
        {"LOGO", "logo"},
        {"SOUND", "sound"},
        {"ROLE", "role"},
        {"IMPP", "instant-messaging addresses"},
        {"X-AIM", "instant-messaging addresses"},
        {"X-ICQ", "instant-messaging addresses"},
        {"X-JABBER", "instant-messaging addresses"},
        {"X-MSN", "instant-messaging addresses"},
        {"X-YAHOO", "instant-messaging addresses"},
        {"X-SKYPE", "instant-messaging addresses"},
        {"X-SKYPE-USERNAME", "instant-messaging addresses"},
        {"X-GADUGADU", "instant-messaging addresses"},
        {"X-GOOGLE-TALK", "instant-messaging addresses"},
        {"X-QQ", "instant-messaging addresses"},
        {"X-SOCIALPROFILE", "social-profile addresses"},
        {"RELATED", "related names"},
        {"X-ABRELATEDNAMES", "related names"},
        {"X-SPOUSE", "related names"},
        {"X-MANAGER", "related names"},
        {"X-ASSISTANT", "related names"},
        {"GEO", "geographic position"},
        {"TZ", "time zone"},
        {"GENDER", "gender"},
        {"X-GENDER", "gender"},
        {"LABEL", "address labels"},
        {"LANG", "languages"},
        {"KEY", "keys"},
        {"CALURI", "calendar addresses"},
        {"FBURL", "calendar addresses"},
        {"CALADRURI", "calendar addresses"},
        {"MEMBER", "members"},
        {"SORT-STRING", "sort string"},
        {"BEGIN", nullptr},
        {"END", nullptr},
        {"VERSION", nullptr},
        {"UID", nullptr},
        {"PRODID", nullptr},
        {"REV", nullptr},
        {"KIND", nullptr},
        {"SOURCE", nullptr},
        {"CLIENTPIDMAP", nullptr},
        {"X-ABLABEL", nullptr},
        {"X-ABUID", nullptr},
        {"X-IRMC-LUID", nullptr},
        {"FN", nullptr},
        {"N", nullptr},
        {"TEL", nullptr},
        {"EMAIL", nullptr},
        {"ADR", nullptr},
        {"CATEGORIES", nullptr},
        {"ORG", nullptr},
        {"TITLE", nullptr},
        {"URL", nullptr},
        {"NOTE", nullptr},
    };
    // Counts per property name: the second occurrence of URL, ORG, TITLE or NOTE is reported once,
    // and only the first occurrence of a name is looked up. Names in the table with nullptr are
    // mapped or writer bookkeeping and are not reported; a name not in the table is reported by
    // its own name.
    std::map<std::string_view, int> seen;
    for (const auto& prop : card.props) {
        int n = ++seen[prop.name];
        if (n == 2 && prop.name == "URL") add("web pages after the first");
        if (n == 2 && prop.name == "ORG") add("organizations after the first");
        if (n == 2 && prop.name == "TITLE") add("job titles after the first");
        if (n == 2 && prop.name == "NOTE") add("notes after the first");
        if (n > 1) continue;
        const auto* known = std::find_if(std::begin(kNames), std::end(kNames),
                                         [&prop](const auto& k) { return prop.name == k.first; });
        if (known == std::end(kNames))
            add(prop.name);
        else if (known->second)
            add(known->second);
    }
    return out;
}

}  // namespace

// FileAs wins; else first and last name joined by a space; else the first non-empty of company,
// the numbers and the e-mail. An item with none of these gives an empty name.
std::u16string NameFor(const ContactItem& i) {
    if (!i.FileAs.empty()) return i.FileAs;
    std::u16string name = i.FirstName;
    if (!i.LastName.empty()) name += (name.empty() ? u"" : u" ") + i.LastName;
    for (const std::u16string* v : {&i.CompanyName, &i.PrimaryTelephoneNumber,
                                    &i.MobileTelephoneNumber, &i.BusinessTelephoneNumber,
                                    &i.HomeTelephoneNumber, &i.BusinessFaxNumber, &i.Email1Address})
        if (name.empty()) name = *v;
    return name;
}

// Normalises a value so two spellings of one e-mail or number compare equal. Properties other than
// the e-mail and the five numbers come back unchanged.
std::u16string ComparedValue(std::string_view property, std::u16string_view value) {
    static constexpr std::string_view kNumbers[] = {
        "PrimaryTelephoneNumber", "MobileTelephoneNumber", "BusinessTelephoneNumber",
        "HomeTelephoneNumber", "BusinessFaxNumber"};
    if (property == "Email1Address") {
        while (!value.empty() && (value.back() == u' ' || value.back() == u'\t'))
            value.remove_suffix(1);
        while (!value.empty() && (value.front() == u' ' || value.front() == u'\t'))
            value.remove_prefix(1);
        return jx::AsciiLower(value);
    }
    if (std::find(std::begin(kNumbers), std::end(kNumbers), property) == std::end(kNumbers))
        return std::u16string(value);
    // A number as it is dialled: "tel:+49-170-1" is "+49 170 1".
    if (value.size() >= 4 && jx::AsciiLower(value.substr(0, 4)) == u"tel:") {
        value.remove_prefix(4);
        value = value.substr(0, value.find(u';'));
    }
    // Example: "(030) 12.34-5" becomes "030123456". Letters are lowered, other characters such as
    // '+' stay.
    std::u16string out;
    for (char16_t c : value)
        if (c != u' ' && c != u'-' && c != u'.' && c != u'(' && c != u')' && c != u'/' &&
            c != u'\t')
            out += jx::AsciiLower(c);
    return out;
}

// The Picked from this single pick call feeds the mapped fields, the unmapped report and the
// dropped list, so they agree on which line is which.
ContactItem ContactItemFromCard(const Card& card, const ContactItem* hint) {
    Picked p = pick(card, hint);
    ContactItem item;
    item.Unmapped = unmappedOf(card, p);
    forMappedFields([&](const ContactField& field) {
        if (std::u16string* v = item.Property(field.itemProperty))
            *v = jx::Utf8ToUtf16(valueOf(card, p, field.vcard));
    });
    // Only the first comma-separated category becomes the item's category; unmappedOf reports the
    // rest.
    if (p.categories)
        item.Categories = jx::Utf8ToUtf16(vcard::Components(p.categories->Text(), ',')[0]);
    if (p.uid) item.EntryID = text(p.uid);
    // Identifying takes every TEL and EMAIL line of the card, unplaced ones included, in compared
    // form.
    for (const auto& prop : card.props) {
        if (prop.name == "TEL")
            item.Identifying.push_back(
                ComparedValue("MobileTelephoneNumber", jx::Utf8ToUtf16(number(&prop))));
        else if (prop.name == "EMAIL")
            item.Identifying.push_back(
                ComparedValue("Email1Address", jx::Utf8ToUtf16(text(&prop))));
        // A line whose compared value is empty is taken back off, so Identifying holds no empty
        // keys. Earlier entries were already checked, so only a fresh push can be empty.
        if (!item.Identifying.empty() && item.Identifying.back().empty())
            item.Identifying.pop_back();
    }
    // A report, not a copy of the card: a crafted one may hold thousands.
    constexpr size_t kMaxDropped = 20;
    for (size_t i = 0; i < p.unplaced.size() && i < kMaxDropped; ++i)
        item.Dropped.push_back(describe(*p.unplaced[i]));
    if (p.unplaced.size() > kMaxDropped)
        item.Dropped.push_back("and " + std::to_string(p.unplaced.size() - kMaxDropped) +
                               " more numbers, addresses or e-mail addresses");
    return item;
}

// Reads only the first card of the text, with no hint; text without any card gives nullopt.
std::optional<ContactItem> ContactItemFromVCard(const std::string& text) {
    auto read = vcard::ReadCards(text);
    if (read.cards.empty()) return std::nullopt;
    return ContactItemFromCard(read.cards.front());
}

namespace {

// An exact string match, so any other version string is written as 3.0 or 4.0 would be, apart from
// the 4.0-only choices.
bool is21(const Card& card) {
    return card.version == "2.1";
}

// In 2.1, bytes of 0x80 and above or a line break force quoted-printable.
bool needsQuotedPrintable(std::string_view v) {
    return std::any_of(v.begin(), v.end(), [](char c) {
        return static_cast<unsigned char>(c) >= 0x80 || c == '\n' || c == '\r';
    });
}

// The header as written without its encoding and charset, which the new value does not have.
std::string plainHeader(const Property& prop) {
    std::string out;
    bool firstPart = true;
    size_t start = 0;
    bool quoted = false;
    const std::string& h = prop.header;
    // Running to h.size() inclusive flushes the last part. A ';' inside double quotes does not
    // split, so a quoted parameter value stays whole.
    for (size_t i = 0; i <= h.size(); ++i) {
        if (i < h.size() && h[i] == '"') quoted = !quoted;
        if (i < h.size() && (h[i] != ';' || quoted)) continue;
        std::string_view part(h.data() + start, i - start);
        std::string_view key = part.substr(0, part.find('='));
        bool drop = !firstPart && (jx::IEquals(key, "ENCODING") || jx::IEquals(key, "CHARSET") ||
                                   vcard::IsBareEncoding(part));
        if (!drop) {
            if (!firstPart) out += ';';
            out.append(part);
        }
        firstPart = false;
        start = i + 1;
    }
    return out;
}

// A whole content line for a header and a value (escaped already for 3.0 and 4.0).
std::string contentLine(const Card& card, std::string header, const std::string& value) {
    // The header is plain, so the CHARSET and ENCODING added here are the only ones the line
    // carries.
    if (is21(card) && needsQuotedPrintable(value)) {
        // Unbroken: readers that know soft line breaks are fewer than those that do not need them.
        return header +
               ";CHARSET=UTF-8;ENCODING=QUOTED-PRINTABLE:" + vcard::QuotedPrintable(value) +
               card.newline;
    }
    return vcard::Fold(header + ":" + value, card.newline);
}

// For 2.1 only ';' and '\' get a backslash, so "a;b" becomes "a\;b"; other versions go through
// vcard::Escape.
std::string escapeFor(const Card& card, std::string_view v) {
    if (!is21(card)) return vcard::Escape(v);
    std::string out;
    for (char c : v) {
        if (c == ';' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

// Each component is escaped on its own before the ';' separators are added, so a ';' inside a
// value does not start a new component.
std::string joined(const Card& card, const std::vector<std::string>& parts) {
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i) out += ';';
        out += escapeFor(card, parts[i]);
    }
    return out;
}

// Example for slot "pref": 2.1 gives "TEL;PREF;VOICE", 4.0 gives
// "TEL;VALUE=uri;TYPE=\"pref,voice\"", and any other version gives "TEL;TYPE=pref,voice".
std::string telTypes(const Card& card, std::string_view slot) {
    static const std::pair<const char*, const char*> kTypes[] = {{"pref", "pref,voice"},
                                                                 {"cell", "cell"},
                                                                 {"work", "work,voice"},
                                                                 {"home", "home,voice"},
                                                                 {"fax", "work,fax"}};
    std::string types;
    for (const auto& [s, t] : kTypes)
        if (slot == s) types = t;
    if (is21(card)) {
        std::string out;
        for (char c : types) out += c == ',' ? ';' : jx::AsciiUpper(c);
        return "TEL;" + out;
    }
    if (card.version == "4.0") return "TEL;VALUE=uri;TYPE=\"" + types + "\"";
    return "TEL;TYPE=" + types;
}

std::string telValue(const Card& card, const Property* existing, const std::string& n) {
    // A line being rewritten keeps its form; a new line uses the URI form only in a 4.0 card.
    bool uri = existing ? isTelUri(*existing) : card.version == "4.0";
    if (!uri) return escapeFor(card, n);
    // In URI form spaces become '-', so "+49 170 1" is written as "tel:+49-170-1", and no vCard
    // escaping is applied.
    std::string out = "tel:";
    for (char c : n) out += c == ' ' ? '-' : c;
    return out;
}

}  // namespace

// Works out which bytes of the card change and returns them as edits that replace existing lines,
// plus any new lines inserted at the card's endLine. UpdateCard needs the edits ordered by begin.
std::vector<vcard::CardEdit> CardEdits(const Card& card, const ContactItem& item,
                                       const ContactItem* hint) {
    Picked p = pick(card, hint);
    std::vector<vcard::CardEdit> edits;
    std::string added;
    auto put = [&](const Property* existing, const std::string& header, const std::string& value,
                   bool remove) {
        // An existing line is replaced, or removed by empty text. A missing line is only added
        // when there is a value; a missing line with nothing to write gives no edit.
        if (existing) {
            edits.push_back({existing->begin, existing->end,
                             remove ? std::string() : contentLine(card, header, value)});
        } else if (!remove) {
            added += contentLine(card, header, value);
        }
    };
    auto itemValue = [&](const ContactField& f) {
        // A field name unknown to Property reads as empty, so the card side gets cleared.
        const std::u16string* v = item.Property(f.itemProperty);
        return v ? jx::Utf16ToUtf8(*v) : std::string();
    };

    // Structured properties: the mapped components change, the others stay.
    struct Structured {
        const char* name;
        const Property* prop;
        // Components written at least, so a new N has 5 parts and a new ADR 7.
        size_t minParts;
    };
    for (const Structured& s :
         {Structured{"N", p.n, 5}, Structured{"ORG", p.org, 1}, Structured{"ADR", p.adr, 7}}) {
        // Starts from the card's own components, so components without a mapped field keep their
        // text.
        std::vector<std::string> parts =
            s.prop ? vcard::Components(s.prop->Text(), ';') : std::vector<std::string>();
        bool changed = false;
        forMappedFields([&](const ContactField& f) {
            std::string_view vprop = f.vcard;
            // Takes only "NAME.i" fields of this property. A name without a dot such as "NOTE"
            // compares whole and does not match "N".
            if (vprop.substr(0, vprop.find('.')) != s.name || vprop.find('.') == vprop.npos) return;
            size_t i = static_cast<size_t>(vprop[vprop.find('.') + 1] - '0');
            // Grows the list so component i exists; any gap fills with empty components.
            if (parts.size() <= i) parts.resize(i + 1);
            std::string v = itemValue(f);
            if (parts[i] != v) parts[i] = v, changed = true;
        });
        // No mapped component differs, so no edit is made and the line keeps its original bytes
        // and folding.
        if (!changed) continue;
        if (parts.size() < s.minParts) parts.resize(s.minParts);
        // An all-empty ORG or ADR is removed; N stays even when empty.
        bool empty =
            std::all_of(parts.begin(), parts.end(), [](const std::string& x) { return x.empty(); });
        // A new address is typed work, so the next pick prefers it as the address again.
        std::string header = s.prop ? plainHeader(*s.prop)
                                    : std::string(s.name) + (s.minParts == 7 ? ";TYPE=work" : "");
        if (is21(card) && !s.prop && s.minParts == 7) header = "ADR;WORK";
        // Example: clearing the company of "ORG:Acme" gives parts [""], all empty, so the line is
        // removed.
        put(s.prop, header, joined(card, parts), empty && std::string_view(s.name) != "N");
    }

    forMappedFields([&](const ContactField& f) {
        std::string_view vprop = f.vcard;
        // Components were written above; only single-valued names remain here.
        if (vprop.find('.') != vprop.npos) return;
        std::string v = itemValue(f);
        // Other readers refuse a card without FN: one is made from what the contact has.
        if (vprop == "FN" && v.empty() && !p.fn) v = jx::Utf16ToUtf8(NameFor(item));
        // Unchanged values give no edit; a missing line and an empty value both read as "".
        if (v == valueOf(card, p, vprop)) return;
        if (vprop.substr(0, 4) == "TEL:") {
            // The same number written another way ("tel:+49-170-1") stays as it is.
            if (!v.empty() &&
                ComparedValue(f.itemProperty, jx::Utf8ToUtf16(v)) ==
                    ComparedValue(f.itemProperty, jx::Utf8ToUtf16(valueOf(card, p, vprop))))
                return;
            size_t slot = slotIndex(vprop.substr(4));
            if (slot >= kSlotCount) return;
            const Property* existing = p.tel[slot];
            // An empty number removes the slot's line; a new line gets the header for its slot.
            put(existing, existing ? plainHeader(*existing) : telTypes(card, vprop.substr(4)),
                telValue(card, existing, v), v.empty());
            return;
        }
        // Any name not listed falls to the e-mail line.
        const Property* existing = vprop == "FN"      ? p.fn
                                   : vprop == "TITLE" ? p.title
                                   : vprop == "URL"   ? p.url
                                   : vprop == "NOTE"  ? p.note
                                                      : p.email;
        // A new e-mail line gets TYPE=internet except in 2.1.
        std::string header =
            existing
                ? plainHeader(*existing)
                : std::string(vprop) + (vprop == "EMAIL" && !is21(card) ? ";TYPE=internet" : "");
        // A card keeps its FN (3.0 and 4.0 require one).
        put(existing, header, escapeFor(card, v), v.empty() && vprop != "FN");
    });

    // Ordered by begin so UpdateCard can copy the card once from front to back.
    std::sort(edits.begin(), edits.end(),
              [](const vcard::CardEdit& a, const vcard::CardEdit& b) { return a.begin < b.begin; });
    // Pushed after sorting, so all new lines form one edit that stays last.
    if (!added.empty()) edits.push_back({card.endLine, card.endLine, std::move(added)});
    return edits;
}

std::string UpdateCard(std::string_view bytes, const Card& card, const ContactItem& item,
                       const ContactItem* hint) {
    // Returns only the card's own bytes from card.begin to card.end. The edits' offsets must lie
    // in bytes, the text the card was read from, in order and without overlap.
    std::string out;
    size_t pos = card.begin;
    for (const auto& e : CardEdits(card, item, hint)) {
        out.append(bytes.substr(pos, e.begin - pos));
        out += e.text;
        pos = e.end;
    }
    out.append(bytes.substr(pos, card.end - pos));
    return out;
}

// A new card is a minimal 3.0 card run through UpdateCard, so new and updated cards share one
// writer.
std::string ContactItemToVCard(const ContactItem& i) {
    // N is required in 3.0, also when the contact has only a shown name.
    const std::string text =
        "BEGIN:VCARD\r\nVERSION:3.0\r\nN:;;;;\r\n" +
        (i.EntryID.empty() ? std::string()
                           : vcard::Fold("UID:" + vcard::Escape(i.EntryID), "\r\n")) +
        "END:VCARD\r\n";
    // The text built above holds exactly one card, which front() relies on.
    auto read = vcard::ReadCards(text);
    std::string out = UpdateCard(text, read.cards.front(), i);
    if (!i.Categories.empty()) {
        // Only a new card carries the category: it is read, never written over.
        size_t end = out.rfind("END:VCARD");
        out.insert(
            end, vcard::Fold("CATEGORIES:" + vcard::Escape(jx::Utf16ToUtf8(i.Categories)), "\r\n"));
    }
    return out;
}

}  // namespace ombrix
