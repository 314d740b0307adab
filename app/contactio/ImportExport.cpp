#include "contactio/ImportExport.h"

#include <charconv>
#include <stdexcept>
#include <unordered_map>
#include <variant>

#include "appdb/UserAccount.h"
#include "contactio/ContactFile.h"
#include "contacts/ContactFields.h"

namespace ombrix {

using appdb::toU16;
using appdb::toU8;

TCustomHelper::TCustomHelper(TContactsDB& store, Notify notify, const std::atomic<bool>& cancel)
    : store_(store), notify_(std::move(notify)), cancel_(cancel) {}

JobResult TCustomHelper::Run(const std::string& fileName) {
    JobResult result;
    try {
        result = DoRun(fileName);
    } catch (const std::exception& e) {
        error_ = e.what();
        result = JobResult::Failed;
    }
    if (result == JobResult::Finished && Cancelled()) result = JobResult::Cancelled;
    JobProgress end{JobProgress::Event::End,
                    total_,
                    succeeded_,
                    failed_,
                    result,
                    result == JobResult::Failed ? error_ : std::string(),
                    std::move(notes_),
                    shortened_};
    if (notify_) notify_(end);
    return result;
}

void TCustomHelper::DoBegin(int32_t total) {
    total_ = total;
    JobProgress p;
    p.event = JobProgress::Event::Begin;
    p.total = total_;
    if (notify_) notify_(p);
}

void TCustomHelper::DoProgress(bool ok) {
    ++(ok ? succeeded_ : failed_);
    JobProgress p;
    p.event = JobProgress::Event::Progress;
    p.total = total_;
    p.succeeded = succeeded_;
    p.failed = failed_;
    if (notify_) notify_(p);
}

void TCustomHelper::Note(std::string item, std::string text, bool refused) {
    notes_.push_back({std::move(item), std::move(text), refused});
}

void TCustomHelper::CutToColumns(TimContact& c, const std::string& item) {
    for (const auto& f : ContactFields()) {
        if (auto member = std::get_if<std::u16string TimContact::*>(&f.member)) {
            if (CutToLength(c.**member, f.maxLength)) {
                ++shortened_;
                Note(item,
                     std::string(f.column) + " cut to " + std::to_string(f.maxLength) +
                         " characters",
                     false);
            }
        } else if (auto key = std::get_if<std::string TimContact::*>(&f.member)) {
            // Ids are keys: a cut one would name another contact, so it is refused.
            if (f.maxLength > 0 && (c.**key).size() > static_cast<size_t>(f.maxLength))
                throw std::length_error(std::string(f.column) + " longer than " +
                                        std::to_string(f.maxLength) + " characters");
        }
    }
}

JobResult TCustomHelper::Fail(std::string error) {
    error_ = std::move(error);
    return JobResult::Failed;
}

int32_t TCustomHelper::GroupIDFor(const std::u16string& caption) {
    if (caption.empty()) return 1;
    int32_t id = store_.FindGroupByCaption(caption);
    if (id == 0) id = store_.AddGroup(caption);
    return id == 0 ? 1 : id;
}

// ---- mail-client folder ---------------------------------------------------------

namespace {

void contactToItem(const TimContact& c, ContactItem& i) {
    for (const auto& f : ContactFields()) {
        auto member = f.Text();
        if (!member || !f.itemProperty) continue;
        if (std::u16string* v = i.Property(f.itemProperty)) *v = c.*member;
    }
}

}  // namespace

bool TImportOutlookHelper::ImportItem(const ContactItem& i, const std::string& name) {
    TimContact c;
    bool known = !i.EntryID.empty() && store_.FindByEntryID(i.EntryID, c);
    c.OwnerNuv = store_.OwnerNumber();
    for (const auto& f : ContactFields()) {
        auto member = f.Text();
        if (!member || !f.itemProperty) continue;
        if (const std::u16string* v = i.Property(f.itemProperty)) c.*member = *v;
    }
    c.ContactGroup = GroupIDFor(i.Categories);
    if (!i.EntryID.empty()) c.EntryID = i.EntryID;
    CutToColumns(c, name);
    for (const auto& dropped : i.Dropped) Note(name, dropped, false);
    return known ? store_.UpdateContact(c) : store_.InsertContact(c) != 0;
}

JobResult TImportOutlookHelper::DoRun(const std::string&) {
    std::string error;
    auto folder = folder_ ? folder_(false, &error) : nullptr;
    if (!folder) return Fail(error.empty() ? "no contacts folder" : error);
    const int n = folder->Count();
    DoBegin(n);
    for (int index = 1; index <= n && !Cancelled(); ++index) {
        std::string name = folder->ItemName(index);
        auto item = folder->Item(index);
        bool ok = false;
        if (!item) {
            std::string why = folder->ItemError(index);
            Note(name, why.empty() ? "not a contact" : why, true);
        } else {
            try {
                ok = ImportItem(*item, name);
                if (!ok) Note(name, store_.LastError(), true);
            } catch (const std::exception& e) {
                Note(name, e.what(), true);
            }
        }
        DoProgress(ok);
    }
    return JobResult::Finished;
}

JobResult TExportOutlookHelper::DoRun(const std::string&) {
    std::string error;
    auto folder = folder_ ? folder_(true, &error) : nullptr;
    if (!folder) return Fail(error.empty() ? "no contacts folder" : error);
    ContactList contacts;
    if (!store_.LoadContacts(contacts)) return Fail(store_.LastError());
    // The folder's items by EntryID, read once.
    std::unordered_map<std::string, int> byEntryId;
    const int count = folder->Count();
    for (int index = 1; index <= count; ++index) {
        auto item = folder->Item(index);
        if (item && !item->EntryID.empty()) byEntryId.emplace(item->EntryID, index);
    }
    DoBegin(static_cast<int32_t>(contacts.size()));
    for (const auto& contact : contacts) {
        if (Cancelled()) break;
        ContactItem item;
        int index = 0;
        if (auto it = byEntryId.find(contact->EntryID); it != byEntryId.end()) {
            index = it->second;
            if (auto existing = folder->Item(index)) item = *existing;
        } else {
            index = folder->Add();
            // Our own folder keeps the contact's id; another one may give its own.
            item.EntryID = contact->EntryID;
        }
        contactToItem(*contact, item);
        std::string why;
        bool ok = folder->Save(index, item, &why);
        if (ok) {
            byEntryId[item.EntryID] = index;
            contact->EntryID = item.EntryID;
            ok = store_.UpdateContact(*contact);
            if (!ok) why = store_.LastError();
        }
        if (!ok) Note(toU8(contact->DisplayAs), why, true);
        DoProgress(ok);
    }
    return JobResult::Finished;
}

// ---- contact file -----------------------------------------------------------------

bool TImportXMLHelper::importRow(const Rowset& rows, size_t row, std::string& why) {
    const auto& values = rows.rows[row];
    std::string missing;
    auto text = [&](const char* name) -> std::string {
        int col = rows.columnIndex(name);
        if (col < 0) {
            if (missing.empty()) missing = name;
            return {};
        }
        const auto& v = values[static_cast<size_t>(col)];
        return v ? *v : std::string();
    };

    std::string entryId = text("EntryID");
    TimContact c;
    bool known = entryId.size() >= 32 && store_.FindByEntryID(entryId, c);
    c.OwnerNuv = store_.OwnerNumber();
    std::string user = text("UserID");
    int32_t userId = 0;
    if (!user.empty()) {
        auto [end, ec] = std::from_chars(user.data(), user.data() + user.size(), userId);
        if (ec != std::errc() || end != user.data() + user.size()) {
            why = "UserID is not a number";
            return false;
        }
    }
    c.UserID = userId;
    for (const auto& f : ContactFields()) {
        // The file's texts but the alias, which the store derives.
        auto member = f.Text();
        if (member && f.itemProperty) c.*member = toU16(text(f.column));
    }
    std::u16string group = toU16(text("GroupName"));
    if (!missing.empty()) {
        why = "the column " + missing + " is missing";
        return false;
    }
    c.ContactGroup = GroupIDFor(group);
    if (entryId.size() >= 32)
        c.EntryID = entryId;
    else
        c.NewEntryID();
    const std::string name = "row " + std::to_string(row + 1);
    try {
        CutToColumns(c, name);
    } catch (const std::exception& e) {
        why = e.what();
        return false;
    }
    bool ok = known ? store_.UpdateContact(c) : store_.InsertContact(c) != 0;
    if (!ok) why = store_.LastError();
    return ok;
}

JobResult TImportXMLHelper::DoRun(const std::string& fileName) {
    Rowset rows;
    std::string error;
    if (!ReadRowsetFile(fileName, rows, &error)) return Fail(error);
    const auto n = static_cast<int32_t>(rows.rows.size());
    DoBegin(n);
    for (size_t row = 0; row < rows.rows.size() && !Cancelled(); ++row) {
        std::string why;
        bool ok = importRow(rows, row, why);
        if (!ok) Note("row " + std::to_string(row + 1), why, true);
        DoProgress(ok);
    }
    return JobResult::Finished;
}

JobResult TExportXMLHelper::DoRun(const std::string& fileName) {
    Rowset rows;
    rows.columns = ContactFileColumns();
    std::string sql = "select ";
    for (size_t i = 0; i + 1 < rows.columns.size(); ++i) sql += "c." + rows.columns[i].name + ", ";
    // A left join, so that a contact whose group is gone is still written.
    sql +=
        "g.Caption as GroupName from Contacts c left join ContactGroup g on c.ContactGroup = "
        "g.GroupID where c.OwnerNuv = :OwnerNuv and c.UserID <> c.OwnerNuv order by c.DisplayAs";
    try {
        appdb::Statement q = db_.prepare(sql);
        q.bind(":OwnerNuv", static_cast<int64_t>(store_.OwnerNumber()));
        while (q.step()) {
            std::vector<std::optional<std::string>> values;
            for (int col = 0; col < q.columnCount(); ++col) {
                if (q.isNull(col))
                    values.emplace_back();
                else if (rows.columns[static_cast<size_t>(col)].type == RowsetColumn::Type::Bool)
                    values.emplace_back(q.getInt(col) != 0 ? "True" : "False");
                else
                    values.emplace_back(q.getText(col));
            }
            rows.rows.push_back(std::move(values));
        }
    } catch (const std::exception& e) {
        return Fail(e.what());
    }
    const auto n = static_cast<int32_t>(rows.rows.size());
    DoBegin(n);
    std::string error;
    if (!WriteRowsetFile(fileName, rows, &error)) return Fail(error);
    for (int32_t i = 0; i < n && !Cancelled(); ++i) DoProgress(true);
    return JobResult::Finished;
}

// ---- worker -------------------------------------------------------------------------

ConnectionFactory SameDatabase(std::string path, std::string keyHex) {
    return [path, keyHex](std::string* error) -> std::unique_ptr<appdb::Database> {
        try {
            appdb::Database::Options options;
            options.keyHex = keyHex;
            options.create = false;
            options.busyTimeoutMs = 10000;
            return std::make_unique<appdb::Database>(path, options);
        } catch (const std::exception& e) {
            if (error) *error = e.what();
            return nullptr;
        }
    };
}

TWorkerThread::TWorkerThread(Job job, TCustomHelper::Notify notify)
    : job_(std::move(job)), notify_(std::move(notify)) {
    thread_ = std::thread([this] { run(); });
}

TWorkerThread::~TWorkerThread() {
    Cancel();
    Join();
}

void TWorkerThread::Join() {
    if (thread_.joinable()) thread_.join();
}

void TWorkerThread::run() {
    auto failEarly = [this](const std::string& error) {
        JobProgress p;
        p.event = JobProgress::Event::End;
        p.result = JobResult::Failed;
        p.error = error;
        if (notify_) notify_(p);
    };
    try {
        std::string error;
        auto db = job_.openDatabase ? job_.openDatabase(&error) : nullptr;
        if (!db) {
            failEarly(error.empty() ? "the address book cannot be opened" : error);
        } else {
            TContactsDB store(job_.ownerNumber, *db, job_.text);
            std::unique_ptr<TCustomHelper> helper;
            switch (job_.kind) {
                case JobKind::ImportFolder:
                    helper = std::make_unique<TImportOutlookHelper>(store, notify_, cancel_,
                                                                    job_.openFolder);
                    break;
                case JobKind::ExportFolder:
                    helper = std::make_unique<TExportOutlookHelper>(store, notify_, cancel_,
                                                                    job_.openFolder);
                    break;
                case JobKind::ImportFile:
                    helper = std::make_unique<TImportXMLHelper>(store, notify_, cancel_);
                    break;
                case JobKind::ExportFile:
                    helper = std::make_unique<TExportXMLHelper>(store, *db, notify_, cancel_);
                    break;
            }
            helper->Run(job_.fileName);
        }
    } catch (const std::exception& e) {
        failEarly(e.what());
    }
    finished_ = true;
}

}  // namespace ombrix
