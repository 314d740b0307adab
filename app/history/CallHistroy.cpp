/*
 * Keeps the call history as a text file with one record per line, each line a run of KEY=value~~~
 * items, and drives a tree view of the newest records. EncodeRecord and DecodeRecord convert
 * records to and from lines, escaping %, ~, CR and LF in values so a value can't break the ~~~
 * terminators or the line structure. TCallHistroyDB holds all lines in memory newest first,
 * rewrites the whole file as UTF-16LE with a byte-order mark after inserts, deletions and clears,
 * and writes only once it has read the file or found it absent. TCallHistroyCtrl keeps shown_ in
 * step with the view's nodes, keeps one record per number when a call is added, and asks through
 * OnAsk before deleting.
 */
#include "history/CallHistroy.h"

#include <sys/stat.h>
#include <uuid/uuid.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "lang/LangStrings.h"
#include "textfiles/TextFiles.h"

namespace ombrix {

namespace {

// '%' is escaped too so a literal code survives: a value holding %7E is written as %257E and reads
// back as %7E.
std::string EscapeValue(std::string_view v) {
    std::string out;
    out.reserve(v.size());
    for (char c : v) {
        switch (c) {
            case '%':
                out += "%25";
                break;
            case '~':
                out += "%7E";
                break;
            case '\r':
                out += "%0D";
                break;
            case '\n':
                out += "%0A";
                break;
            default:
                out.push_back(c);
        }
    }
    return out;
}

// Only the four codes written above are turned back; any other '%' stays,
// so values of files written without escaping read as they were.
std::string UnescapeValue(std::string_view v) {
    std::string out;
    out.reserve(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) {
        // A '%' needs two characters after it; a trailing "%" or "%x" is copied unchanged.
        if (v[i] == '%' && i + 2 < v.size()) {
            const std::string_view code = v.substr(i + 1, 2);
            char c = 0;
            if (code == "25")
                c = '%';
            else if (code == "7E" || code == "7e")
                c = '~';
            else if (code == "0D" || code == "0d")
                c = '\r';
            else if (code == "0A" || code == "0a")
                c = '\n';
            // For an unknown code c stays 0, so the '%' is copied and the next two characters are
            // handled as ordinary text.
            if (c != 0) {
                out.push_back(c);
                i += 2;
                continue;
            }
        }
        out.push_back(v[i]);
    }
    return out;
}

// Empty, non-numeric or partly numeric text gives 0; other values are cut to 8 bits by the cast,
// so 300 gives 44.
std::uint8_t DecimalByte(std::string_view v) {
    int n = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (ec != std::errc() || p != v.data() + v.size() || v.empty()) return 0;
    return static_cast<std::uint8_t>(n);
}

}  // namespace

// Every item, the last included, ends in ~~~ because DecodeRecord reads an item only up to a
// terminator; times keep only whole seconds, since the text form stops there.
std::string EncodeRecord(const TCallMaster& r) {
    std::string line;
    auto item = [&line](std::string_view key, std::string_view value) {
        line += key;
        line += '=';
        line += EscapeValue(value);
        line += "~~~";
    };
    item("GUID", r.guid);
    item("NAME", r.name);
    item("NUMBER", r.number);
    item("NUMBERTYPE", std::to_string(r.numberType));
    item("CALLTYPE", std::to_string(r.callType));
    item("CALLTIME", FormatDateTimeText(r.callTime));
    item("STARTTIME", FormatDateTimeText(r.startTime));
    item("STOPTIME", FormatDateTimeText(r.stopTime));
    item("CHECKED", r.checked ? "TRUE" : "FALSE");
    return line;
}

// Unknown keys are ignored and missing ones keep TCallMaster's defaults; a bad time text throws
// DateConvertError from ParseDateTimeText.
TCallMaster DecodeRecord(std::string_view rest) {
    TCallMaster r;
    while (!rest.empty()) {
        const std::size_t e = rest.find('=');
        const std::size_t t = rest.find("~~~");
        // Throws when text remains without a closing ~~~, or when the next '=' lies beyond the
        // next terminator; an item without '=' passes only if no '=' follows at all, and then its
        // empty key makes it ignored.
        if (t == std::string_view::npos || (e != std::string_view::npos && e >= t)) {
            throw HistoryDecodeError();
        }
        std::string_view key;
        std::string_view raw = rest.substr(0, t);
        if (e != std::string_view::npos) {
            // The split is at the first '=', so '=' inside a value, which is not escaped, stays
            // part of it.
            key = rest.substr(0, e);
            raw = rest.substr(e + 1, t - e - 1);
        }
        rest.remove_prefix(t + 3);
        const std::string value = UnescapeValue(raw);
        if (key == "GUID")
            r.guid = value;
        else if (key == "NAME")
            r.name = value;
        else if (key == "NUMBER")
            r.number = value;
        else if (key == "NUMBERTYPE")
            r.numberType = DecimalByte(value);
        else if (key == "CALLTYPE")
            r.callType = DecimalByte(value);
        else if (key == "CALLTIME")
            r.callTime = ParseDateTimeText(value);
        else if (key == "STARTTIME")
            r.startTime = ParseDateTimeText(value);
        else if (key == "STOPTIME")
            r.stopTime = ParseDateTimeText(value);
        else if (key == "CHECKED")
            r.checked = value == "TRUE";
    }
    return r;
}

// uuid_unparse_upper writes 36 characters plus the terminator into text, and the braces make 38.
std::string NewGuidText() {
    uuid_t id;
    uuid_generate_random(id);
    char text[37];
    uuid_unparse_upper(id, text);
    return std::string("{") + text + "}";
}

// ---- the file ------------------------------------------------------------

TCallHistroyDB::TCallHistroyDB(std::string path, HistoryLogFn log)
    : path_(std::move(path)), log_(std::move(log)) {
    struct stat st {};
    // Only a missing file counts as new: the history starts empty and an empty file is written;
    // any other stat failure falls through to the read below.
    if (::stat(path_.c_str(), &st) != 0 && errno == ENOENT) {
        usable_ = true;
        // usable_ stays true even when this first save fails, so later saves try again.
        if (!Save() && log_) log_(0, "Call history " + path_ + " can't be created");
        return;
    }
    std::string bytes, why;
    if (!ReadFileBytes(path_, bytes, &why)) {
        // No permission, I/O error, a folder: keep away from the file.
        if (log_) {
            log_(0, "Call history " + path_ + " can't be read (" + why + "); it is left as it is");
        }
        // usable_ stays false, so Save and Clear refuse and the unread file is never overwritten.
        return;
    }
    DecodedText d = DecodeTextBytes(bytes);
    if (d.badSequences > 0 && log_) {
        log_(0, "Call history " + path_ + ": " + std::to_string(d.badSequences) +
                    " invalid character sequence(s) replaced");
    }
    // usable_ is set only after the lines are in memory, so a later save can't write an empty list
    // over this file.
    lines_ = SplitLines(d.text);
    usable_ = true;
}

// Each line ends in CRLF, the last one too, and the file is written through WriteFileAtomic with
// mode 0600.
bool TCallHistroyDB::Save() {
    if (!usable_) return false;
    std::string text;
    for (const std::string& l : lines_) {
        text += l;
        text += "\r\n";
    }
    std::string why;
    if (!WriteFileAtomic(path_, EncodeUtf16LeWithBom(text), 0600, &why)) {
        if (log_) log_(0, "Call history " + path_ + " not saved: " + why);
        return false;
    }
    return true;
}

// index is zero-based and logged one-based; catching std::exception also covers DateConvertError,
// so a bad line is skipped with a level-1 log rather than stopping the caller.
bool TCallHistroyDB::TryDecode(const std::string& line, TCallMaster& out, std::size_t index) const {
    try {
        out = DecodeRecord(line);
        return true;
    } catch (const std::exception& e) {
        if (log_) {
            log_(1, "Call history " + path_ + " line " + std::to_string(index + 1) +
                        " skipped: " + e.what());
        }
        return false;
    }
}

bool TCallHistroyDB::Insert(TCallMaster& record) {
    // The GUID is written back into the caller's record, which is how AddCall learns it; the new
    // line goes first, keeping newest-first order.
    record.guid = NewGuidText();
    lines_.insert(lines_.begin(), EncodeRecord(record));
    return Save();
}

// Does not save; in AddCall the Insert that follows writes the file. Lines that fail to decode are
// kept, and i is not advanced after an erase so the line that moves up is checked.
std::vector<std::string> TCallHistroyDB::RemoveNumber(const std::string& number) {
    std::vector<std::string> removed;
    for (std::size_t i = 0; i < lines_.size();) {
        TCallMaster r;
        if (TryDecode(lines_[i], r, i) && r.number == number) {
            removed.push_back(r.guid);
            lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(i));
        } else {
            ++i;
        }
    }
    return removed;
}

// Removes only the first matching line; false when none matches or the save fails.
bool TCallHistroyDB::DeleteByGUID(const std::string& guid) {
    for (std::size_t i = 0; i < lines_.size(); ++i) {
        TCallMaster r;
        if (TryDecode(lines_[i], r, i) && r.guid == guid) {
            lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(i));
            return Save();
        }
    }
    return false;
}

bool TCallHistroyDB::Clear() {
    if (!usable_) return false;
    lines_.clear();
    return Save();
}

// limit counts decoded records, not lines, so skipped lines don't use it up; the result stays
// newest first.
std::vector<TCallMaster> TCallHistroyDB::LoadRecords(std::size_t limit) const {
    std::vector<TCallMaster> out;
    for (std::size_t i = 0; i < lines_.size() && out.size() < limit; ++i) {
        TCallMaster r;
        if (TryDecode(lines_[i], r, i)) out.push_back(std::move(r));
    }
    return out;
}

// ---- the tree's logic ----------------------------------------------------

const char* const kHistoryPictureFiles[3] = {"callhistory_callout.bmp", "callhistory_callinn.bmp",
                                             "callhistory_calliny.bmp"};

std::string HistoryNodeText(const TCallMaster& r) {
    // "Ann (123)" only when the name adds something; an empty name, or one equal to the number,
    // shows the number alone.
    if (!r.name.empty() && r.name != r.number) return r.name + " (" + r.number + ")";
    return r.number;
}

// Missed calls get 1 and answered calls 2; any other call type gets 0.
int HistoryNodePicture(std::uint8_t callType) {
    switch (callType) {
        case kCallMissed:
            return 1;
        case kCallAnswered:
            return 2;
        default:
            return 0;
    }
}

TCallHistroyCtrl::TCallHistroyCtrl(ICallHistoryView& view, std::string filePath,
                                   std::int32_t ownerNumber, HistoryLogFn log)
    : view_(view), db_(std::move(filePath), std::move(log)), owner_(ownerNumber) {
    // The view starts empty; Reload fills it.
    view_.ClearNodes();
}

bool TCallHistroyCtrl::AddCall(const std::string& /*callerNumber*/, const std::string& name,
                               const std::string& number, std::int32_t partyId,
                               std::uint8_t callType, const DateTime& callTime,
                               const DateTime& startTime, const DateTime& stopTime) {
    // The missed count grows here and is reset by Reload.
    if (callType == kCallMissed) ++missed_;
    // Older records for the same number are removed from the file, the view and shown_, so only
    // the latest call per number remains.
    for (const std::string& guid : db_.RemoveNumber(number)) {
        view_.DeleteNode(guid);
        std::erase_if(shown_, [&](const TCallMaster& m) { return m.guid == guid; });
    }
    TCallMaster r;
    r.name = name;
    r.number = number;
    // numberType is 1 when a party id is known, else 0.
    r.numberType = partyId != 0 ? 1 : 0;
    r.callType = callType;
    r.callTime = callTime;
    r.startTime = startTime;
    r.stopTime = stopTime;
    // Insert fills r.guid before r is copied into shown_ and the view, which is what lets Find and
    // DeleteNode match it later.
    db_.Insert(r);
    // With limit_ 0 the call is stored but nothing is shown.
    if (limit_ == 0) return true;
    // When the view already holds limit_ records the oldest node goes first, keeping shown_ and
    // the view the same length.
    if (shown_.size() >= limit_) {
        shown_.pop_back();
        view_.DeleteLast();
    }
    shown_.insert(shown_.begin(), r);
    view_.InsertFirst(r, HistoryNodeText(r), HistoryNodePicture(r.callType));
    return true;
}

void TCallHistroyCtrl::Reload(bool force) {
    // missed_ resets on every call, even when no rebuild follows.
    missed_ = 0;
    if (!needsReload_ && !force) return;
    needsReload_ = false;
    // The rebuild runs between BeginUpdate and EndUpdate, and the node order follows shown_,
    // newest first.
    view_.BeginUpdate();
    shown_.clear();
    view_.ClearNodes();
    shown_ = db_.LoadRecords(limit_);
    for (const TCallMaster& r : shown_) {
        view_.Append(r, HistoryNodeText(r), HistoryNodePicture(r.callType));
    }
    view_.EndUpdate();
}

void TCallHistroyCtrl::GetNumbers(std::vector<std::string>& numbers) const {
    numbers.clear();
    // Reads the stored lines rather than shown_, keeping the first, newest occurrence of each
    // number up to limit_ records.
    for (const TCallMaster& r : db_.LoadRecords(limit_)) {
        if (std::find(numbers.begin(), numbers.end(), r.number) == numbers.end()) {
            numbers.push_back(r.number);
        }
    }
}

const TCallMaster* TCallHistroyCtrl::Find(const std::string& guid) const {
    for (const TCallMaster& r : shown_) {
        // The pointer is into shown_ and becomes invalid when shown_ changes.
        if (r.guid == guid) return &r;
    }
    return nullptr;
}

void TCallHistroyCtrl::CallRecord(const std::string& guid) {
    const TCallMaster* r = Find(guid);
    if (r != nullptr && OnCall) OnCall(0, r->name, r->number);
}

void TCallHistroyCtrl::AddContactFor(const std::string& guid) {
    const TCallMaster* r = Find(guid);
    if (r != nullptr && OnAddContact) OnAddContact(r->number);
}

bool TCallHistroyCtrl::Agreed(const std::string& question) const {
    // False when no OnAsk handler is set, so deleting and clearing need one to proceed.
    return OnAsk && OnAsk(question);
}

void TCallHistroyCtrl::DeleteRecord(const std::string& guid) {
    const TCallMaster* r = Find(guid);
    if (r == nullptr) return;
    if (!Agreed(GetLangStr(1101))) return;
    // The number is copied because erase_if below removes the record r points to.
    const std::string number = r->number;
    db_.DeleteByGUID(guid);
    view_.DeleteNode(guid);
    std::erase_if(shown_, [&](const TCallMaster& m) { return m.guid == guid; });
    if (OnRecordDeleted) OnRecordDeleted(number);
}

void TCallHistroyCtrl::ClearAll() {
    // Text 1102 is the question asked before clearing.
    if (!Agreed(GetLangStr(1102))) return;
    db_.Clear();
    shown_.clear();
    view_.ClearNodes();
    if (OnCleared) OnCleared();
}

}  // namespace ombrix
