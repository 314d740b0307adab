#include "contactio/ImportExport.h"

#include <charconv>
#include <unordered_map>

#include "appdb/UserAccount.h"
#include "contactio/ContactFile.h"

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
                    result == JobResult::Failed ? error_ : std::string()};
    if (notify_) notify_(end);
    return result;
}

void TCustomHelper::DoBegin(int32_t total) {
    total_ = total;
    if (notify_) notify_({JobProgress::Event::Begin, total_, 0, 0, JobResult::Finished, {}});
}

void TCustomHelper::DoProgress(bool ok) {
    ++(ok ? succeeded_ : failed_);
    if (notify_)
        notify_(
            {JobProgress::Event::Progress, total_, succeeded_, failed_, JobResult::Finished, {}});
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
    i.FileAs = c.DisplayAs;
    i.FirstName = c.FirstName;
    i.LastName = c.LastName;
    i.CompanyName = c.CompanyName;
    i.Department = c.DeptName;
    i.WebPage = c.HomePage;
    i.JobTitle = c.HeadShip;
    i.PrimaryTelephoneNumber = c.APhone;
    i.MobileTelephoneNumber = c.MPhone;
    i.BusinessTelephoneNumber = c.CPhone;
    i.HomeTelephoneNumber = c.HPhone;
    i.BusinessFaxNumber = c.FaxNumber;
    i.Email1Address = c.EMail;
    i.BusinessAddressCountry = c.Country;
    i.BusinessAddressState = c.State;
    i.BusinessAddress = c.Address;
    i.BusinessAddressPostalCode = c.PostCode;
    i.Body = c.Remark;
}

}  // namespace

bool TImportOutlookHelper::ImportItem(const ContactItem& i) {
    TimContact c;
    bool known = !i.EntryID.empty() && store_.FindByEntryID(i.EntryID, c);
    c.OwnerNuv = store_.OwnerNumber();
    c.DisplayAs = i.FileAs;
    c.FirstName = i.FirstName;
    c.LastName = i.LastName;
    c.CompanyName = i.CompanyName;
    c.DeptName = i.Department;
    c.HomePage = i.WebPage;
    c.HeadShip = i.JobTitle;
    c.ContactGroup = GroupIDFor(i.Categories);
    c.APhone = i.PrimaryTelephoneNumber;
    c.MPhone = i.MobileTelephoneNumber;
    c.CPhone = i.BusinessTelephoneNumber;
    c.HPhone = i.HomeTelephoneNumber;
    c.FaxNumber = i.BusinessFaxNumber;
    c.EMail = i.Email1Address;
    c.Country = i.BusinessAddressCountry;
    c.State = i.BusinessAddressState;
    c.Address = i.BusinessAddress;
    c.PostCode = i.BusinessAddressPostalCode;
    c.Remark = i.Body;
    if (!i.EntryID.empty()) c.EntryID = i.EntryID;
    return known ? store_.UpdateContact(c) : store_.InsertContact(c) != 0;
}

JobResult TImportOutlookHelper::DoRun(const std::string&) {
    std::string error;
    auto folder = folder_ ? folder_(false, &error) : nullptr;
    if (!folder) return Fail(error.empty() ? "no contacts folder" : error);
    const int n = folder->Count();
    DoBegin(n);
    for (int index = 1; index <= n && !Cancelled(); ++index) {
        auto item = folder->Item(index);
        DoProgress(item && ImportItem(*item));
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
        }
        contactToItem(*contact, item);
        bool ok = folder->Save(index, item);
        if (ok) {
            byEntryId[item.EntryID] = index;
            contact->EntryID = item.EntryID;
            ok = store_.UpdateContact(*contact);
        }
        DoProgress(ok);
    }
    return JobResult::Finished;
}

// ---- contact file -----------------------------------------------------------------

bool TImportXMLHelper::importRow(const Rowset& rows, size_t row) {
    const auto& values = rows.rows[row];
    bool missing = false;
    auto text = [&](const char* name) -> std::string {
        int col = rows.columnIndex(name);
        if (col < 0) {
            missing = true;
            return {};
        }
        const auto& v = values[static_cast<size_t>(col)];
        return v ? *v : std::string();
    };
    auto wide = [&](const char* name) { return toU16(text(name)); };

    std::string entryId = text("EntryID");
    TimContact c;
    bool known = entryId.size() >= 32 && store_.FindByEntryID(entryId, c);
    c.OwnerNuv = store_.OwnerNumber();
    std::string user = text("UserID");
    int32_t userId = 0;
    if (!user.empty()) {
        auto [end, ec] = std::from_chars(user.data(), user.data() + user.size(), userId);
        if (ec != std::errc() || end != user.data() + user.size()) return false;
    }
    c.UserID = userId;
    c.DisplayAs = wide("DisplayAs");
    c.FirstName = wide("FirstName");
    c.LastName = wide("LastName");
    c.CompanyName = wide("CompanyName");
    c.DeptName = wide("DeptName");
    c.HomePage = wide("HomePage");
    c.HeadShip = wide("HeadShip");
    std::u16string group = wide("GroupName");
    c.APhone = wide("APhone");
    c.MPhone = wide("MPhone");
    c.CPhone = wide("CPhone");
    c.HPhone = wide("HPhone");
    c.FaxNumber = wide("FaxNumber");
    c.EMail = wide("EMail");
    c.Country = wide("Country");
    c.State = wide("State");
    c.Address = wide("Address");
    c.PostCode = wide("PostCode");
    c.Remark = wide("Remark");
    if (missing) return false;
    c.ContactGroup = GroupIDFor(group);
    if (entryId.size() >= 32)
        c.EntryID = entryId;
    else
        c.NewEntryID();
    return known ? store_.UpdateContact(c) : store_.InsertContact(c) != 0;
}

JobResult TImportXMLHelper::DoRun(const std::string& fileName) {
    Rowset rows;
    std::string error;
    if (!ReadRowsetFile(fileName, rows, &error)) return Fail(error);
    const auto n = static_cast<int32_t>(rows.rows.size());
    DoBegin(n);
    for (size_t row = 0; row < rows.rows.size() && !Cancelled(); ++row)
        DoProgress(importRow(rows, row));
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
        if (notify_) notify_({JobProgress::Event::End, 0, 0, 0, JobResult::Failed, error});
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
