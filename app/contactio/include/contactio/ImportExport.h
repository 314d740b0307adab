// The contact import and export jobs and the worker thread that runs them.
// A job reports Begin once, Progress after every item and End once (End
// always comes, with the job's result, also when it fails before Begin).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "appdb/Database.h"
#include "contactio/CardMatch.h"
#include "contactio/CardState.h"
#include "contactio/ContactFile.h"
#include "contactio/ContactFolder.h"
#include "contacts/ContactFields.h"
#include "contacts/ContactsDB.h"

namespace ombrix {

enum class JobKind { ImportFolder, ExportFolder, ImportFile, ExportFile };
enum class JobResult { Finished, Failed, Cancelled };

// An item the job refused, or took only in part, and why.
struct JobNote {
    std::string item;  // "card.vcf, card 2", "row 7"
    std::string text;
    bool refused = true;  // false: stored, with something cut or left out
};

struct JobProgress {
    enum class Event { Begin, Progress, End };
    Event event = Event::Begin;
    int32_t total = 0, succeeded = 0, failed = 0;
    JobResult result = JobResult::Finished;  // End only
    std::string error;                       // End with Failed
    std::vector<JobNote> notes;              // End only
    int32_t shortened = 0;                   // End only: texts cut to their column's length
};

class TCustomHelper {
public:
    using Notify = std::function<void(const JobProgress&)>;

    TCustomHelper(TContactsDB& store, Notify notify, const std::atomic<bool>& cancel);
    virtual ~TCustomHelper() = default;
    TCustomHelper(const TCustomHelper&) = delete;
    TCustomHelper& operator=(const TCustomHelper&) = delete;

    // Does the whole job; never throws.
    JobResult Run(const std::string& fileName);

    // GroupID of the group with that caption, made when missing; 1 for an empty caption.
    int32_t GroupIDFor(const std::u16string& caption);

protected:
    virtual JobResult DoRun(const std::string& fileName) = 0;
    void DoBegin(int32_t total);
    void DoProgress(bool ok);
    // An item counted as done that a later step could not finish after all.
    void MoveToFailed();
    JobResult Fail(std::string error);
    bool Cancelled() const { return cancel_.load(); }
    void Note(std::string item, std::string text, bool refused);
    // Cuts the contact's texts to their columns' lengths; each cut is counted and noted.
    void CutToColumns(TimContact& c, const std::string& item);
    // The field as the user knows it from the editor ("Office phone"), else its column.
    std::string FieldLabel(const ContactField& field) const;
    // Refused items first, then those taken in part, each in the order they came.
    void SortNotes();
    // The card's values of the fields (indexes into CardValues()) changed there into the
    // contact; those changed on both sides too, each named with the value from here.
    // sinceKnown: false when what both sides last agreed on is not known (the values merely
    // differ).
    void TakeFromCard(TimContact& contact, const ContactItem& card,
                      const std::vector<size_t>& there, const std::vector<size_t>& both,
                      const std::string& name, bool sinceKnown = true);

    TContactsDB& store_;

private:
    Notify notify_;
    const std::atomic<bool>& cancel_;
    int32_t total_ = 0, succeeded_ = 0, failed_ = 0, shortened_ = 0;
    std::string error_;
    std::vector<JobNote> notes_;
};

// What the folder jobs share: every card and contact gathered before anything is written,
// and which card is whose (MatchCards).
struct FolderJobs {
    struct Gathered;
    // Null with error text when the contacts or the states cannot be read. forExport: a
    // folder the export made starts without states.
    static std::unique_ptr<Gathered> Gather(IContactFolder& folder, TContactsDB& store,
                                            bool forExport, std::string& error);
    // The card at index read with the state's values, else with the contact's.
    static std::optional<ContactItem> ReadAs(IContactFolder& folder, int index,
                                             const TimContact* contact, const CardState* state);
};

// The mail client's contacts folder into the store (same EntryID: updated).
class TImportOutlookHelper : public TCustomHelper {
public:
    TImportOutlookHelper(TContactsDB& store, Notify notify, const std::atomic<bool>& cancel,
                         ContactFolderOpener folder)
        : TCustomHelper(store, std::move(notify), cancel), folder_(std::move(folder)) {}
    // False with the store's reason in LastError() when it cannot be stored.
    bool ImportItem(const ContactItem& item, const std::string& name = {});

protected:
    JobResult DoRun(const std::string& fileName) override;

private:
    bool importCard(IContactFolder& folder, FolderJobs::Gathered& gathered, int index,
                    std::unordered_map<std::string, int32_t>& byEntryId);
    ContactFolderOpener folder_;
};

// The owner's contacts into the folder; a new item's EntryID is kept on the contact.
class TExportOutlookHelper : public TCustomHelper {
public:
    TExportOutlookHelper(TContactsDB& store, Notify notify, const std::atomic<bool>& cancel,
                         ContactFolderOpener folder)
        : TCustomHelper(store, std::move(notify), cancel), folder_(std::move(folder)) {}

protected:
    JobResult DoRun(const std::string& fileName) override;

private:
    ContactFolderOpener folder_;
};

// A contact file into the store; rows with a short EntryID are always new contacts.
class TImportXMLHelper : public TCustomHelper {
public:
    using TCustomHelper::TCustomHelper;

protected:
    JobResult DoRun(const std::string& fileName) override;

private:
    bool importRow(const Rowset& rows, size_t row, std::string& why);
};

// The owner's contacts (not the own card) with their group names into a contact file.
class TExportXMLHelper : public TCustomHelper {
public:
    TExportXMLHelper(TContactsDB& store, appdb::Database& db, Notify notify,
                     const std::atomic<bool>& cancel)
        : TCustomHelper(store, std::move(notify), cancel), db_(db) {}

protected:
    JobResult DoRun(const std::string& fileName) override;

private:
    appdb::Database& db_;
};

// Opens a connection of the worker's own on the user database.
using ConnectionFactory = std::function<std::unique_ptr<appdb::Database>(std::string* error)>;
// The same file with the same key (an existing file only).
ConnectionFactory SameDatabase(std::string path, std::string keyHex);

// One job on a thread of its own, with a database connection of its own. The
// notices arrive on that thread. Destroying the worker cancels and joins it.
class TWorkerThread {
public:
    struct Job {
        JobKind kind = JobKind::ExportFile;
        std::string fileName;  // the file jobs
        int32_t ownerNumber = 0;
        ConnectionFactory openDatabase;
        ContactFolderOpener openFolder;  // the folder jobs
        appdb::TextFn text;
    };

    TWorkerThread(Job job, TCustomHelper::Notify notify);
    ~TWorkerThread();
    TWorkerThread(const TWorkerThread&) = delete;
    TWorkerThread& operator=(const TWorkerThread&) = delete;

    void Cancel() { cancel_ = true; }
    void Join();
    bool Finished() const { return finished_.load(); }

private:
    void run();

    Job job_;
    TCustomHelper::Notify notify_;
    std::atomic<bool> cancel_{false};
    std::atomic<bool> finished_{false};
    std::thread thread_;
};

}  // namespace ombrix
