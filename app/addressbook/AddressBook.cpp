/*
 * Holds the address book's decisions that need no window. A name's first character is converted to
 * GBK, and its two bytes are looked up in a pinyin range table. CardMatches and JumpTo combine
 * that letter with a plain first-character test to pick a card for a typed key.
 * TContactEditorModel shares one contact with its window: Ok, CloseQuery and AnswerYes only read
 * the boxes copy, and only save writes, first to the manager and then to that contact.
 * TGroupEditorModel turns group edits into text ids and remembers whether any of them succeeded.
 */
#include "addressbook/AddressBook.h"

#include <iconv.h>

#include <algorithm>
#include <cerrno>

#include "appdb/UserAccount.h"
#include "foundation/AsciiText.h"
#include "foundation/Funbase.h"

namespace ombrix {

// Returns the letter of the first range that holds code within its inclusive bounds, else 0. For
// example 0xB0A0 gives 0 and 0xB0A1 gives 'A', and codes between two ranges that do not touch also
// give 0.
char PinyinInitial(uint16_t code) {
    struct Range {
        uint16_t from, to;
        char initial;
    };
    static constexpr Range ranges[] = {
        {0xB0A1, 0xB0C4, 'A'}, {0xB0C5, 0xB2C0, 'B'}, {0xB2C1, 0xB4ED, 'C'}, {0xB4EE, 0xB6E9, 'D'},
        {0xB6EA, 0xB7A1, 'E'}, {0xB7A2, 0xB8C0, 'F'}, {0xB8C1, 0xB9FD, 'G'}, {0xB9FE, 0xBBF6, 'H'},
        {0xBBF7, 0xBFA5, 'J'}, {0xBFA6, 0xC0AB, 'K'}, {0xC0AC, 0xC2E7, 'L'}, {0xC2E8, 0xC4C2, 'M'},
        {0xC4C3, 0xC5B5, 'N'}, {0xC5B6, 0xC5BD, 'O'}, {0xC5BE, 0xC6D9, 'P'}, {0xC6DA, 0xC8BA, 'Q'},
        {0xC8BB, 0xC8F5, 'R'}, {0xC8F6, 0xCBF9, 'S'}, {0xCBFA, 0xCDD9, 'T'}, {0xCDDA, 0xCEF3, 'W'},
        {0xCEF4, 0xD188, 'X'}, {0xD1B9, 0xD4D0, 'Y'}, {0xD4D1, 0xD7F9, 'Z'},
    };
    for (const auto& r : ranges)
        if (code >= r.from && code <= r.to) return r.initial;
    return 0;
}

namespace {

// The first character of a text in the GBK code page (the two bytes of a
// Chinese character); empty when it has no such form.
std::string firstCharGbk(const std::u16string& text) {
    if (text.empty()) return {};
    // A high surrogate followed by another unit takes both units, so a character beyond the BMP is
    // converted whole.
    size_t len = (text[0] >= 0xD800 && text[0] <= 0xDBFF && text.size() > 1) ? 2 : 1;
    std::string utf8 = jx::Utf16ToUtf8(text.substr(0, len));
    iconv_t cd = ::iconv_open("GBK", "UTF-8");
    if (cd == reinterpret_cast<iconv_t>(-1)) return {};
    char out[8] = {};
    char* in = utf8.data();
    size_t inLeft = utf8.size(), outLeft = sizeof out;
    char* outPtr = out;
    // A character GBK cannot hold, such as an emoji, fails here and yields an empty string. The
    // converter is closed before this check, so both paths release it.
    size_t rc = ::iconv(cd, &in, &inLeft, &outPtr, &outLeft);
    ::iconv_close(cd);
    if (rc == static_cast<size_t>(-1)) return {};
    return std::string(out, static_cast<size_t>(outPtr - out));
}

}  // namespace

char DisplayNameInitial(const std::u16string& displayAs) {
    std::string gbk = firstCharGbk(displayAs);
    // Fewer than two bytes means a failed conversion or a one-byte ASCII character, and neither
    // has an initial. The bytes are read unsigned, so 0xB0 and 0xA1 combine to 0xB0A1.
    if (gbk.size() < 2) return 0;
    auto h = static_cast<unsigned char>(gbk[0]), l = static_cast<unsigned char>(gbk[1]);
    return PinyinInitial(static_cast<uint16_t>(h * 256 + l));
}

// Matches on the first character ignoring ASCII case, else on its pinyin initial. So "10 Downing"
// answers '1', and a name starting in the 'A' range answers 'A'.
bool CardMatches(const std::u16string& displayAs, char16_t key) {
    if (displayAs.empty()) return false;
    if (jx::AsciiUpper(displayAs[0]) == jx::AsciiUpper(key)) return true;
    char initial = DisplayNameInitial(displayAs);
    return initial != 0 && static_cast<char16_t>(initial) == jx::AsciiUpper(key);
}

// Searches from after focused to the end, then wraps from 0 up to and including focused, so the
// focused card wins only when nothing else matches. A focused of -1 is clamped to start at 0, and
// an empty list gives -1.
int JumpTo(const std::vector<std::u16string>& names, int focused, char16_t key) {
    const int n = static_cast<int>(names.size());
    auto findFrom = [&](int from, int to) {
        for (int i = std::max(from, 0); i <= to && i < n; ++i)
            if (CardMatches(names[static_cast<size_t>(i)], key)) return i;
        return -1;
    };
    int found = findFrom(focused + 1, n - 1);
    if (found < 0) found = findFrom(0, focused);
    return found;
}

char16_t JumpKey(char16_t key) {
    return jx::AsciiUpper(key);
}

// Entries come in a fixed order: UserID, then APhone, MPhone, CPhone, HPhone and FaxNumber. So the
// text ids rise 1409..1414 while the tags run 0, 2, 1, 3, 4, 5. A zero UserID or an empty number
// adds nothing.
std::vector<CallEntry> CallEntries(const TimContact& c) {
    std::vector<CallEntry> out;
    if (c.UserID != 0) out.push_back({0, 1409, std::to_string(c.UserID)});
    auto add = [&out](int tag, int textId, const std::u16string& number) {
        if (!number.empty()) out.push_back({tag, textId, jx::Utf16ToUtf8(number)});
    };
    add(2, 1410, c.APhone);
    add(1, 1411, c.MPhone);
    add(3, 1412, c.CPhone);
    add(4, 1413, c.HPhone);
    add(5, 1414, c.FaxNumber);
    return out;
}

std::u16string NumberedCaption(int position, const std::u16string& text) {
    return u"(&" + jx::Utf8ToUtf16(std::to_string(position)) + u") " + text;
}

// With both names it suggests "f, l" then "l f"; with only one name, that name. With a company it
// then adds the company and both bracketed forms around n1, or around n2 when only the last name
// is set. For example Li, Wei, Acme give "Li, Wei", "Wei Li", "Acme", "Li, Wei (Acme)" and "Acme
// (Li, Wei)".
std::vector<std::u16string> SuggestDisplayAs(const std::u16string& f, const std::u16string& l,
                                             const std::u16string& c) {
    std::vector<std::u16string> out;
    std::u16string n1, n2;
    if (!f.empty() && !l.empty()) {
        n1 = f + u", " + l;
        n2 = l + u" " + f;
        out.push_back(n1);
        out.push_back(n2);
    } else if (!f.empty()) {
        n1 = f;
        out.push_back(n1);
    } else if (!l.empty()) {
        n2 = l;
        out.push_back(n2);
    }
    if (!c.empty()) {
        out.push_back(c);
        std::u16string name = !n1.empty() ? n1 : n2;
        if (!name.empty()) {
            out.push_back(name + u" (" + c + u")");
            out.push_back(c + u" (" + name + u")");
        }
    }
    return out;
}

// Visits the cards last to first, so deleted holds the ids in reverse selection order. Own cards
// are only named in keptOwnName, and a false from deleteContact sends the name to failed instead.
DeleteOutcome DeleteCards(const std::vector<SelectedCard>& cards,
                          const std::function<bool(int32_t)>& deleteContact) {
    DeleteOutcome out;
    for (auto it = cards.rbegin(); it != cards.rend(); ++it) {
        if (it->own) {
            out.keptOwnName = u"[" + it->displayAs + u"]";
            continue;
        }
        if (deleteContact(it->contactId))
            out.deleted.push_back(it->contactId);
        else
            out.failed.push_back(it->displayAs);
    }
    return out;
}

// ---- contact editor -------------------------------------------------------------

TContactEditorModel::TContactEditorModel(TContactMgmt& manager, ContactPtr contact, EditorMode mode)
    : manager_(manager), contact_(std::move(contact)), mode_(mode) {}

bool TContactEditorModel::IsOwnCard() const {
    return contact_->UserID != 0 && contact_->UserID == contact_->OwnerNuv;
}

// ContactID is forced from the edited contact, so the boxes cannot point the write at another row.
// On failure contact_ keeps its values; only success copies work back, with any ID the manager
// wrote into it, and sets saved_.
TContactEditorModel::Result TContactEditorModel::save(const TimContact& boxes) {
    TimContact work = boxes;
    work.ContactID = contact_->ContactID;
    bool ok = mode_ == EditorMode::New ? manager_.AddContact(work) : manager_.UpdateContact(work);
    if (!ok) return Result::SaveFailed;
    *contact_ = work;
    saved_ = true;
    return Result::Close;
}

// An unchanged or already saved editor closes without storing, so an untouched new contact needs
// no display name. AnswerYes skips this display-name check.
TContactEditorModel::Result TContactEditorModel::Ok(const TimContact& boxes) {
    if (saved_ || boxes.SameAs(*contact_)) return Result::Close;
    if (boxes.DisplayAs.empty()) return Result::NeedDisplayName;
    return save(boxes);
}

TContactEditorModel::Result TContactEditorModel::CloseQuery(const TimContact& boxes) const {
    return saved_ || boxes.SameAs(*contact_) ? Result::Close : Result::Ask;
}

TContactEditorModel::Result TContactEditorModel::AnswerYes(const TimContact& boxes) {
    return save(boxes);
}

int TContactEditorModel::GroupIndexOf(int32_t groupId) const {
    return manager_.Groups().IndexOfCode(jx::Utf8ToUtf16(std::to_string(groupId)));
}

// Positions out of range, including Count() for the edit-groups entry, give group 1. So do codes
// that std::stoi rejects.
int32_t TContactEditorModel::GroupIdAt(int index) const {
    const auto& groups = manager_.Groups();
    if (index < 0 || index >= groups.Count()) return 1;
    try {
        return std::stoi(jx::Utf16ToUtf8(groups.Items(index).Code));
    } catch (const std::exception&) {
        return 1;
    }
}

std::u16string EditorCaption(const std::u16string& displayAs, const std::u16string& text1203,
                             const std::u16string& text1204) {
    return displayAs.empty() ? text1204 : displayAs + text1203;
}

// ---- group editor ---------------------------------------------------------------

int TGroupEditorModel::Add(const std::u16string& name) {
    if (name.empty()) return 1301;
    if (manager_.AddGroup(name) == 0) return kFailed;
    changed_ = true;
    return 0;
}

// Editable is checked before the name, so ids 0 and 1 give 1303 even when the name is empty.
int TGroupEditorModel::Replace(int32_t id, const std::u16string& name) {
    if (!Editable(id)) return 1303;
    if (name.empty()) return 1301;
    if (!manager_.RenameGroup(id, name)) return kFailed;
    changed_ = true;
    return 0;
}

// A refusal with an empty LastError() gives 1304, which the tests reach with a group that a
// contact still uses. A refusal with an error text gives kFailed.
int TGroupEditorModel::Delete(int32_t id) {
    if (!Editable(id)) return 1302;
    if (!manager_.DeleteGroup(id)) return manager_.LastError().empty() ? 1304 : kFailed;
    changed_ = true;
    return 0;
}

}  // namespace ombrix

#include "helpers/AppHelpers.h"
#include "platform/url.h"

namespace ombrix {

// Addresses of four UTF-16 units or fewer give the bare scheme, as "a@b" does. Longer addresses
// are sent as UTF-8 with '@', '?', '=' and '&' percent-encoded.
std::string MailToUrl(const std::u16string& email) {
    if (email.size() <= 4) return "mailto:";
    return "mailto:" + platform::PercentEncode(jx::Utf16ToUtf8(email));
}

}  // namespace ombrix
