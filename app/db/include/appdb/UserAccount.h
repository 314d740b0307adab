// Records the controllers share: the account of the logged-in number, its bound
// numbers, the current call and name/code lists.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dsproto/Value.h"

namespace appdb {

struct TBindNumber {
    std::string Number;
    bool Enabled = false;
};

class TBindNumbers {
public:
    int Add(const std::string& number, bool enabled);
    void Clear() { items_.clear(); }
    void Delete(int index);  // an index outside the list does nothing
    int Count() const { return static_cast<int>(items_.size()); }
    const TBindNumber& Items(int index) const { return items_.at(static_cast<size_t>(index)); }
    TBindNumber& Items(int index) { return items_.at(static_cast<size_t>(index)); }
    int IndexOf(const std::string& number) const;  // exact match, -1 when absent

private:
    std::vector<TBindNumber> items_;
};

class TUserAccount {
public:
    static constexpr const char* kNotAvailable = "Not available";

    TUserAccount() { Clear(); }

    std::string Passwd;  // password key, 32 hex digits, or empty
    std::u16string Alias;
    TBindNumbers BindNumbers;
    int32_t Number = 0;
    std::string PrimaryNumber;
    int32_t AccountValue = 0;
    bool SavePasswd = true;
    bool LoggedIn = false;
    uint8_t BaseInfoStyle = 1;
    std::string VMPasswd;
    bool VMAutoLogin = false;
    std::u16string MyAlias;

    // Empties the login fields; LoggedIn, BaseInfoStyle and the voicemail fields stay.
    void Clear();
    void GetBindNumbers(std::vector<std::string>& list) const;
    void GetBindNumbersW(std::vector<std::u16string>& list) const;
    // The stored primary number while it is still bound, else "Not available".
    std::string GetPrimaryNumber() const;
    // The own number is stored as "Not available".
    void SetPrimaryNumber(const std::string& text);
    // Takes the bound numbers of a login answer: adds new ones ("00" prefix dropped)
    // and drops those that no line mentions any more.
    void MergeBindNumbers(const std::vector<std::string>& lines);
};

struct TCallItem {
    int32_t OwnNumber = 0;
    std::string CallerNumber;
    int32_t PartyId = 0;
    std::string RemoteNumber;
    double CallTime = 0;  // days since 1899-12-30, local time
    double TalkStart = 0;
    double TalkStop = 0;
    bool Talked = false;
    bool Incoming = false;
    int32_t Status = 0;

    // Resets everything but Status; the three times become now.
    void Clear();
};

// The current local time as days since 1899-12-30.
double nowAsDateTime();

struct TNNameCode {
    std::u16string Name;
    std::u16string Code;
};

class TNNameCodeList {
public:
    void Add(const std::u16string& name, const std::u16string& code);
    void Clear() { items_.clear(); }
    int Count() const { return static_cast<int>(items_.size()); }
    const TNNameCode& Items(int index) const { return items_.at(static_cast<size_t>(index)); }
    void AssignNamesTo(std::vector<std::u16string>& list) const;
    int IndexOfCode(const std::u16string& text) const;
    // Replaces the list by (name, code) of every row; NULL reads as empty text.
    void LoadFromDataSet(const dsproto::Table& rows, const std::string& nameField,
                         const std::string& codeField);

private:
    std::vector<TNNameCode> items_;
};

}  // namespace appdb
