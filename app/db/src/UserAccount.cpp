/*
 * Holds an account's bound numbers, primary number and stored password, plus call items and
 * name/code lists. Helpers keep the primary number among the bound ones, and MergeBindNumbers
 * brings the stored list in line with a fresh list of lines.
 */
#include "appdb/UserAccount.h"
#include "foundation/Funbase.h"

#include <ctime>

namespace appdb {

// Duplicates are not checked here; the new entry's index is returned.
int TBindNumbers::Add(const std::string& number, bool enabled) {
    items_.push_back({number, enabled});
    return Count() - 1;
}

// An out-of-range index is ignored.
void TBindNumbers::Delete(int index) {
    if (index >= 0 && index < Count()) items_.erase(items_.begin() + index);
}

int TBindNumbers::IndexOf(const std::string& number) const {
    for (int i = 0; i < Count(); ++i)
        if (items_[static_cast<size_t>(i)].Number == number) return i;
    return -1;
}

void TUserAccount::Clear() {
    Passwd.clear();
    Alias.clear();
    BindNumbers.Clear();
    PrimaryNumber.clear();
    Number = 0;
    AccountValue = 0;
    SavePasswd = true;
}

void TUserAccount::GetBindNumbers(std::vector<std::string>& list) const {
    list.clear();
    for (int i = 0; i < BindNumbers.Count(); ++i) list.push_back(BindNumbers.Items(i).Number);
}

void TUserAccount::GetBindNumbersW(std::vector<std::u16string>& list) const {
    list.clear();
    for (int i = 0; i < BindNumbers.Count(); ++i)
        list.push_back(jx::Utf8ToUtf16(BindNumbers.Items(i).Number));
}

std::string TUserAccount::GetPrimaryNumber() const {
    // The primary number is reported only while it is one of the bound numbers; otherwise the
    // result is kNotAvailable.
    return BindNumbers.IndexOf(PrimaryNumber) >= 0 ? PrimaryNumber : kNotAvailable;
}

void TUserAccount::SetPrimaryNumber(const std::string& text) {
    // The account's own number is never kept as primary: with Number 1234, the text "1234" stores
    // kNotAvailable.
    PrimaryNumber = text == std::to_string(Number) ? kNotAvailable : text;
}

// A leading "00" is stripped before adding, so "00123" adds "123" unless it is already there.
// Entries are then dropped unless some line contains their number as a substring, which "00123"
// does for "123". Walking backwards keeps Delete from shifting entries not yet visited.
void TUserAccount::MergeBindNumbers(const std::vector<std::string>& lines) {
    for (const auto& line : lines) {
        std::string n = line.rfind("00", 0) == 0 ? line.substr(2) : line;
        if (BindNumbers.IndexOf(n) < 0) BindNumbers.Add(n, true);
    }
    for (int i = BindNumbers.Count() - 1; i >= 0; --i) {
        const std::string& n = BindNumbers.Items(i).Number;
        bool mentioned = false;
        for (const auto& line : lines)
            if (line.find(n) != std::string::npos) mentioned = true;
        if (!mentioned) BindNumbers.Delete(i);
    }
}

double nowAsDateTime() {
    std::time_t t = std::time(nullptr);
    std::tm local{};
    localtime_r(&t, &local);
    // Days between 1899-12-30 and 1970-01-01 are 25569; add the local offset.
    double secs = static_cast<double>(t) + static_cast<double>(local.tm_gmtoff);
    // E.g. t = 86400 with no offset gives 25570.0, one day past the value for the epoch day.
    return 25569.0 + secs / 86400.0;
}

void TCallItem::Clear() {
    OwnNumber = 0;
    CallerNumber.clear();
    PartyId = 0;
    RemoteNumber.clear();
    // All three times start as the moment of clearing, not zero.
    CallTime = TalkStart = TalkStop = nowAsDateTime();
    Talked = false;
    Incoming = false;
}

void TNNameCodeList::Add(const std::u16string& name, const std::u16string& code) {
    items_.push_back({name, code});
}

void TNNameCodeList::AssignNamesTo(std::vector<std::u16string>& list) const {
    list.clear();
    for (const auto& i : items_) list.push_back(i.Name);
}

int TNNameCodeList::IndexOfCode(const std::u16string& text) const {
    for (size_t i = 0; i < items_.size(); ++i)
        if (items_[i].Code == text) return static_cast<int>(i);
    return -1;
}

// Replaces the list with one entry per row, reading both fields by name as text and converting
// them to UTF-16.
void TNNameCodeList::LoadFromDataSet(const dsproto::Table& rows, const std::string& nameField,
                                     const std::string& codeField) {
    Clear();
    for (size_t r = 0; r < rows.rows.size(); ++r)
        Add(jx::Utf8ToUtf16(rows.cell(r, nameField).asText()),
            jx::Utf8ToUtf16(rows.cell(r, codeField).asText()));
}

}  // namespace appdb
