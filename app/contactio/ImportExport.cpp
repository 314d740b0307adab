#include "contactio/ImportExport.h"

#include <algorithm>
#include <charconv>
#include <set>
#include <stdexcept>
#include <unordered_map>
#include <variant>

#include "appdb/UserAccount.h"
#include "appdb/UserData.h"
#include "contactio/ContactFile.h"
#include "contacts/ContactFields.h"
#include "foundation/Funbase.h"

namespace ombrix {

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
    SortNotes();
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

void TCustomHelper::MoveToFailed() {
    if (succeeded_ > 0) --succeeded_, ++failed_;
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
                     FieldLabel(f) + " cut to " + std::to_string(f.maxLength) +
                         " characters (the card keeps all of it)",
                     false);
            }
        } else if (auto key = std::get_if<std::string TimContact::*>(&f.member)) {
            // Ids are keys: a cut one would name another contact, so it is refused.
            if (f.maxLength > 0 && (c.**key).size() > static_cast<size_t>(f.maxLength))
                throw std::length_error(FieldLabel(f) + " longer than " +
                                        std::to_string(f.maxLength) + " characters");
        }
    }
}

std::string TCustomHelper::FieldLabel(const ContactField& f) const {
    std::string label = f.labelText ? store_.Text(f.labelText) : std::string();
    while (!label.empty() && (label.back() == ':' || label.back() == ' ')) label.pop_back();
    return label.empty() ? std::string(f.column) : label;
}

void TCustomHelper::SortNotes() {
    std::stable_partition(notes_.begin(), notes_.end(), [](const JobNote& n) { return n.refused; });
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

// What an import knows before its first item: the cards it read before, the contacts'
// ids, and the transaction it commits in batches.
struct TImportOutlookHelper::Known {
    std::unordered_map<std::string, int32_t> byFingerprint;  // card -> ContactID
    std::unordered_map<std::string, int32_t> byEntryId;
    std::unique_ptr<TCardStates> states;
};

bool TImportOutlookHelper::ImportItem(const ContactItem& i, const std::string& name) {
    return importItem(i, name, {}, nullptr);
}

bool TImportOutlookHelper::importItem(const ContactItem& i, const std::string& name,
                                      const std::string& fingerprint, Known* k) {
    TimContact c;
    bool known = false;
    if (k) {
        // The very card read before is that contact's, wherever it now is in the file.
        auto fp = fingerprint.empty() ? k->byFingerprint.end() : k->byFingerprint.find(fingerprint);
        if (fp != k->byFingerprint.end()) known = store_.FindByContactID(fp->second, c);
        if (!known && !i.EntryID.empty()) {
            auto id = k->byEntryId.find(i.EntryID);
            known = id != k->byEntryId.end() && store_.FindByContactID(id->second, c);
        }
    } else {
        known = !i.EntryID.empty() && store_.FindByEntryID(i.EntryID, c);
    }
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
    bool ok = known ? store_.UpdateContact(c) : store_.InsertContact(c) != 0;
    if (ok && k) {
        k->byEntryId[c.EntryID] = c.ContactID;
        if (!fingerprint.empty()) {
            k->byFingerprint[fingerprint] = c.ContactID;
            k->states->Put(c.ContactID, {c.EntryID, fingerprint, CardValues(c)});
        }
    }
    return ok;
}

namespace {

// Commits every so many items: one transaction per item makes a large import wait on the disk.
class Batch {
public:
    explicit Batch(appdb::Database& db) : db_(db) {}
    void Item() {
        if (!t_) t_ = std::make_unique<appdb::Transaction>(db_);
        if (++n_ % 500 == 0) Commit();
    }
    void Commit() {
        if (t_) t_->commit();
        t_.reset();
    }

private:
    appdb::Database& db_;
    std::unique_ptr<appdb::Transaction> t_;
    size_t n_ = 0;
};

}  // namespace

JobResult TImportOutlookHelper::DoRun(const std::string&) {
    std::string error;
    auto folder = folder_ ? folder_(false, &error) : nullptr;
    if (!folder) return Fail(error.empty() ? "no contacts folder" : error);
    Known known;
    if (!store_.LoadEntryIDs(known.byEntryId)) return Fail(store_.LastError());
    try {
        known.states = std::make_unique<TCardStates>(store_.Connection());
        // A fingerprint names a contact only while that contact still has the card's id.
        std::unordered_map<int32_t, const std::string*> idOf;
        for (const auto& [entry, id] : known.byEntryId) idOf[id] = &entry;
        for (auto& [id, st] : known.states->LoadAll()) {
            auto it = idOf.find(id);
            if (!st.fingerprint.empty() && it != idOf.end() && *it->second == st.entryId)
                known.byFingerprint[st.fingerprint] = id;
        }
    } catch (const std::exception& e) {
        return Fail(e.what());
    }
    const int n = folder->Count();
    DoBegin(n);
    Batch batch(store_.Connection());
    std::unordered_map<std::string, std::string> uidSeenAt;
    std::vector<std::string> unmapped;
    for (int index = 1; index <= n && !Cancelled(); ++index) {
        std::string name = folder->ItemName(index);
        auto item = folder->Item(index);
        bool ok = false;
        batch.Item();
        if (!item) {
            std::string why = folder->ItemError(index);
            Note(name, why.empty() ? "not a contact" : why, true);
        } else {
            if (item->OwnId && !item->EntryID.empty()) {
                auto [seen, first] = uidSeenAt.emplace(item->EntryID, name);
                if (!first) {
                    // Two people with one UID: each keeps a contact of its own.
                    Note(name,
                         "its UID " + item->EntryID + " is also the UID of " + seen->second +
                             "; imported as a separate contact, not merged",
                         false);
                    item->EntryID += "@" + name;
                    item->OwnId = false;
                }
            }
            for (const auto& u : item->Unmapped)
                if (std::find(unmapped.begin(), unmapped.end(), u) == unmapped.end())
                    unmapped.push_back(u);
            try {
                ok = importItem(*item, name, folder->Fingerprint(index), &known);
                if (!ok) Note(name, store_.LastError(), true);
            } catch (const std::exception& e) {
                Note(name, e.what(), true);
            }
        }
        DoProgress(ok);
    }
    try {
        batch.Commit();
    } catch (const std::exception& e) {
        return Fail(e.what());
    }
    if (!unmapped.empty()) {
        std::string list;
        for (const auto& u : unmapped) list += (list.empty() ? "" : ", ") + u;
        Note(folder->Location().empty() ? "the folder" : folder->Location(),
             "the address book has no place for " + list +
                 "; the cards keep them, the contacts do not",
             false);
    }
    return JobResult::Finished;
}

namespace {

// The item properties whose values differ between two value lists.
std::vector<const char*> changedProperties(const std::vector<std::u16string>& now,
                                           const std::vector<std::u16string>& then) {
    std::vector<const char*> out;
    const auto& names = CardValueProperties();
    for (size_t i = 0; i < names.size() && i < now.size() && i < then.size(); ++i)
        if (now[i] != then[i]) out.push_back(names[i]);
    return out;
}

// The card's values as the address book would have stored them (cut to the columns).
std::vector<std::u16string> storedValues(const ContactItem& item) {
    TimContact c;
    for (const auto& f : ContactFields()) {
        auto member = f.Text();
        if (!member || !f.itemProperty) continue;
        if (const std::u16string* v = item.Property(f.itemProperty)) {
            c.*member = *v;
            CutToLength(c.*member, f.maxLength);
        }
    }
    return CardValues(c);
}

}  // namespace

JobResult TExportOutlookHelper::DoRun(const std::string&) {
    std::string error;
    auto folder = folder_ ? folder_(true, &error) : nullptr;
    if (!folder) return Fail(error.empty() ? "no contacts folder" : error);
    ContactList contacts;
    if (!store_.LoadContacts(contacts)) return Fail(store_.LastError());
    std::unordered_map<int32_t, CardState> states;
    std::unique_ptr<TCardStates> stateTable;
    try {
        stateTable = std::make_unique<TCardStates>(store_.Connection());
        states = stateTable->LoadAll();
    } catch (const std::exception& e) {
        return Fail(e.what());
    }
    // The folder's items, read once: by fingerprint, and by an id that is unique in it.
    std::unordered_multimap<std::string, int> byFingerprint;
    std::unordered_map<std::string, int> byEntryId;
    std::unordered_map<std::string, int> idCount;
    std::unordered_map<int, std::optional<ContactItem>> items;
    const int count = folder->Count();
    for (int index = 1; index <= count; ++index) {
        auto item = folder->Item(index);
        std::string id = item ? item->EntryID : folder->KnownEntryID(index);
        if (std::string fp = folder->Fingerprint(index); item && !fp.empty())
            byFingerprint.emplace(fp, index);
        if (!id.empty()) {
            ++idCount[id];
            byEntryId.emplace(id, index);
        }
        items.emplace(index, std::move(item));
    }
    std::set<int> claimed;
    struct Written {
        ContactPtr contact;
        int index;
        bool newCard;
        std::string oldEntryId;
    };
    std::vector<Written> written;
    DoBegin(static_cast<int32_t>(contacts.size()));
    for (const auto& contact : contacts) {
        if (Cancelled()) break;
        const std::string name = jx::Utf16ToUtf8(contact->DisplayAs);
        const std::vector<std::u16string> now = CardValues(*contact);
        auto st = states.find(contact->ContactID);
        const CardState* state =
            st != states.end() && st->second.entryId == contact->EntryID ? &st->second : nullptr;
        int index = 0;
        if (state && !state->fingerprint.empty()) {
            auto [from, to] = byFingerprint.equal_range(state->fingerprint);
            for (auto it = from; it != to && !index; ++it)
                if (!claimed.count(it->second)) index = it->second;
        } else if (auto it = byEntryId.find(contact->EntryID);
                   it != byEntryId.end() && idCount[contact->EntryID] == 1) {
            index = it->second;
        }
        if (!index) {
            // A card of its id that cannot be read (it grew past the bound, say): never a second
            // one.
            auto it = byEntryId.find(contact->EntryID);
            if (it != byEntryId.end() && idCount[contact->EntryID] == 1 && !items[it->second])
                index = it->second;
        }
        const auto& item1 = index ? items[index] : std::nullopt;
        if (index && !item1) {
            // The card is there but cannot be read (it grew past the bound, say): never a second
            // one.
            Note(name, folder->ItemName(index) + ": " + folder->ItemError(index) + "; not written",
                 true);
            DoProgress(false);
            continue;
        }
        const auto& item0 = item1;
        std::vector<const char*> changed;
        if (state)
            changed = changedProperties(now, state->values);
        else if (index)
            changed = changedProperties(now, storedValues(*item0));
        bool ok = true;
        std::string why;
        if (index && folder->Fingerprint(index).empty() == false && !state && !item0->OwnId &&
            !changed.empty()) {
            // Known only by its place in a file, and not what we stored: it may be another
            // person's.
            index = 0;
        }
        if (index) {
            claimed.insert(index);
            if (!changed.empty()) {
                ContactItem item = *item0;
                ContactItem mine;
                contactToItem(*contact, mine);
                for (const char* p : changed) *item.Property(p) = *mine.Property(p);
                ok = folder->Save(index, item, &why);
                if (ok) written.push_back({contact, index, false, contact->EntryID});
            } else if (!state && !folder->Fingerprint(index).empty()) {
                written.push_back({contact, index, false, contact->EntryID});
            }
        } else if (state && changed.empty()) {
            Note(name,
                 "its card was changed or removed by another program since it was read; "
                 "nothing written",
                 false);
        } else {
            ContactItem item;
            contactToItem(*contact, item);
            item.EntryID = contact->EntryID;
            // Never a second card with an id another card has.
            if (idCount.count(item.EntryID)) item.EntryID = NewContactEntryID();
            if (state || byEntryId.count(contact->EntryID))
                Note(name,
                     "its card was changed or removed by another program since it was read; "
                     "written as a new card",
                     false);
            index = folder->Add();
            ok = folder->Save(index, item, &why);
            if (ok) {
                claimed.insert(index);
                ++idCount[item.EntryID];
                written.push_back({contact, index, true, contact->EntryID});
                contact->EntryID = item.EntryID;
            }
        }
        if (!ok) Note(name, why, true);
        DoProgress(ok);
    }
    // Changes of cards in files of many are written once per file.
    std::vector<std::pair<int, std::string>> failed;
    folder->Flush(failed);
    std::set<int> failedIndex;
    for (const auto& [index, why] : failed) {
        failedIndex.insert(index);
        MoveToFailed();
        for (const auto& w : written)
            if (w.index == index) Note(jx::Utf16ToUtf8(w.contact->DisplayAs), why, true);
    }
    try {
        Batch batch(store_.Connection());
        for (const auto& w : written) {
            if (failedIndex.count(w.index)) continue;
            batch.Item();
            if (w.newCard && w.contact->EntryID != w.oldEntryId &&
                !store_.UpdateContact(*w.contact))
                Note(jx::Utf16ToUtf8(w.contact->DisplayAs), store_.LastError(), true);
            std::string fp = folder->Fingerprint(w.index);
            if (!fp.empty())
                stateTable->Put(w.contact->ContactID,
                                {w.contact->EntryID, fp, CardValues(*w.contact)});
        }
        batch.Commit();
    } catch (const std::exception& e) {
        return Fail(e.what());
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
        if (member && f.itemProperty) c.*member = jx::Utf8ToUtf16(text(f.column));
    }
    std::u16string group = jx::Utf8ToUtf16(text("GroupName"));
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
    Batch batch(store_.Connection());
    for (size_t row = 0; row < rows.rows.size() && !Cancelled(); ++row) {
        batch.Item();
        std::string why;
        bool ok = importRow(rows, row, why);
        if (!ok) Note("row " + std::to_string(row + 1), why, true);
        DoProgress(ok);
    }
    try {
        batch.Commit();
    } catch (const std::exception& e) {
        return Fail(e.what());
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
            options.busyTimeoutMs = 10000;
            // The start's checked open: a file it refuses is refused here as well.
            return appdb::openUserDatabaseFile(path, options, "userdb.key", error);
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
