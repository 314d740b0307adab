// The call history: one record per number in "CallHistroy.dat" (per-user
// folder), newest first, and the logic behind the main window's history tree.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "helpers/AppHelpers.h"

namespace ombrix {

enum CallType : std::uint8_t { kCallOutgoing = 1, kCallMissed = 2, kCallAnswered = 3 };

struct TCallMaster {
    std::string guid;  // "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}"
    std::string name;
    std::string number;
    std::uint8_t numberType = 0;
    std::uint8_t callType = 0;
    DateTime callTime;
    DateTime startTime;
    DateTime stopTime;
    bool checked = false;
    bool operator==(const TCallMaster&) const = default;
};

class HistoryDecodeError : public std::runtime_error {
public:
    HistoryDecodeError() : std::runtime_error("Decode RecordStr error!") {}
};

using HistoryLogFn = std::function<void(std::uint8_t level, const std::string& text)>;

// One record line: KEY=value~~~ for the nine items. Values are escaped so that
// "~~~", line breaks and '%' can't break the line; plain values stay as they are.
std::string EncodeRecord(const TCallMaster& record);
// Throws HistoryDecodeError or DateConvertError.
TCallMaster DecodeRecord(std::string_view line);
std::string NewGuidText();

// The file and its lines, all kept in memory.
class TCallHistroyDB {
public:
    // Reads the whole file; creates an empty one when there is none. A file
    // that exists but can't be read is left alone and never written.
    TCallHistroyDB(std::string path, HistoryLogFn log);

    bool Usable() const { return usable_; }
    const std::string& Path() const { return path_; }
    const std::vector<std::string>& Lines() const { return lines_; }

    // Gives the record a new GUID, puts it first and saves the file.
    bool Insert(TCallMaster& record);
    // Takes out every record of that number; the GUIDs removed (not saved yet).
    std::vector<std::string> RemoveNumber(const std::string& number);
    bool DeleteByGUID(const std::string& guid);  // saved at once
    bool Clear();                                // saved at once
    // The first `limit` readable records; bad lines are logged and skipped.
    std::vector<TCallMaster> LoadRecords(std::size_t limit) const;

private:
    bool Save();
    bool TryDecode(const std::string& line, TCallMaster& out, std::size_t index) const;

    std::string path_;
    HistoryLogFn log_;
    std::vector<std::string> lines_;
    bool usable_ = false;
};

// What the history tree shows; implemented by the window.
class ICallHistoryView {
public:
    virtual ~ICallHistoryView() = default;
    virtual void BeginUpdate() {}
    virtual void EndUpdate() {}
    virtual void ClearNodes() = 0;
    virtual void InsertFirst(const TCallMaster& record, const std::string& text, int picture) = 0;
    virtual void Append(const TCallMaster& record, const std::string& text, int picture) = 0;
    virtual void DeleteLast() = 0;
    virtual void DeleteNode(const std::string& guid) = 0;
};

std::string HistoryNodeText(const TCallMaster& record);
int HistoryNodePicture(std::uint8_t callType);
extern const char* const kHistoryPictureFiles[3];

class TCallHistroyCtrl {
public:
    TCallHistroyCtrl(ICallHistoryView& view, std::string filePath, std::int32_t ownerNumber,
                     HistoryLogFn log);

    bool AddCall(const std::string& callerNumber, const std::string& name,
                 const std::string& number, std::int32_t partyId, std::uint8_t callType,
                 const DateTime& callTime, const DateTime& startTime, const DateTime& stopTime);
    void Reload(bool force);
    int MissedCount() const { return missed_; }
    void GetNumbers(std::vector<std::string>& numbers) const;

    // Popup menu actions on the selected record.
    void CallRecord(const std::string& guid);
    void AddContactFor(const std::string& guid);
    void DeleteRecord(const std::string& guid);  // asks text 1101 first
    void ClearAll();                             // asks text 1102 first

    std::size_t Limit() const { return limit_; }
    void SetLimit(std::size_t limit) { limit_ = limit; }
    const std::vector<TCallMaster>& Shown() const { return shown_; }
    TCallHistroyDB& Store() { return db_; }

    std::function<void(std::int32_t id, const std::string& name, const std::string& number)> OnCall;
    std::function<void(const std::string& number)> OnAddContact;
    std::function<void(const std::string& number)> OnRecordDeleted;
    std::function<void()> OnCleared;
    // The yes/no question before a delete, No being the default; true on Yes.
    // Unset, nothing is deleted.
    std::function<bool(const std::string& question)> OnAsk;

private:
    const TCallMaster* Find(const std::string& guid) const;
    bool Agreed(const std::string& question) const;

    ICallHistoryView& view_;
    TCallHistroyDB db_;
    std::int32_t owner_;
    std::size_t limit_ = 20;
    int missed_ = 0;
    bool needsReload_ = true;
    std::vector<TCallMaster> shown_;
};

}  // namespace ombrix
