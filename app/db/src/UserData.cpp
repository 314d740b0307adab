/*
 * Manages each account number's encrypted User.dat under the home folder: it creates the file from
 * a template, opens it with the key from the config folder, upgrades its schema and loads and
 * saves account data. OpenUserDatabase closes any current connection, makes the file only if
 * asked, opens it through openUserDatabaseFile, upgrades the schema step by step, then starts
 * friend sync through the client. A file that cannot be opened or fails its integrity check is
 * never moved or replaced. Instead a user-facing reason is stored in openProblem_, which
 * WorkerConnections also hands to workers. The schema version lives in AppParam as DataVer, and a
 * pending friend upload is marked there by NeedUpload.
 */
#include "appdb/UserData.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "appdb/DbKey.h"
#include "appdb/Paths.h"
#include "foundation/AsciiText.h"
#include "foundation/Funbase.h"

namespace appdb {

namespace {

const char* kFileName = "User.dat";

// lstat does not follow a final symbolic link, so a link counts as existing even when its target
// is gone.
bool fileExists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// An empty file holds no data: it may be replaced like a missing one.
bool emptyFile(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0;
}

// The upgrade chain: the version a step starts from and the version it reaches.
struct Step {
    const char* from;
    const char* to;
};
// Entry i is carried out by case i of UpgradeSchema, so the two must change together; versions are
// matched as exact text.
const Step kSteps[] = {{"1.2", "1.3"}, {"1.3", "1.4"}, {"1.4", "1.5"}, {"1.5", "1.6"},
                       {"1.6", "1.7"}, {"1.7", "1.8"}, {"1.8", "1.9"}, {"1.9", "2.0"}};

const char* kCreateBindNumbers =
    "create table BindNumbers (TelNumber varchar(32) primary key not null, Enabled Integer)";

// Tables made by step index 3 (1.5 to 1.6), before friends are copied from Contacts.
const char* kCreateS4[] = {
    "create table dictCountry (CountryCode varchar(4) not null, CountryName varchar(64) not null)",
    "create table dictProvince (ProvinceCode varchar(6) not null, ProvinceName varchar(64) not "
    "null, "
    "CountryCode varchar(4) not null)",
    "create table dictCity (CityCode varchar(10) not null, CityName varchar(64) not null, "
    "ProvinceCode varchar(6) not null)",
    "create table defConstTranslate (ConstStyle Integer not null, ConstID Integer not null, "
    "Caption varchar(64))",
    "create table TransferNumber (OwnerNuv Integer not null, TransStyle byte not null, "
    "TransNumber varchar(32))",
    "create table nuvFriendList (OwnerNuv Integer not null, UserID Integer not null, GroupID "
    "Integer, "
    "DisplayAs varchar(64))",
    "create table nuvFriends (OwnerNuv Integer not null, UserID Integer not null, UserName "
    "varchar(128), Sex byte, Birthday Datetime, Alias varchar(128), Mobile varchar(32), EMail "
    "varchar(128), CountryCode varchar(4), ProvinceCode varchar(6), CityCode varchar(10), UserWork "
    "byte, DefaultLang byte, CompanyName varchar(128), DeptName varchar(64), Headship varchar(64), "
    "Trade byte, CompanyAddress varchar(255), CompanyURL varchar(64), PostCode varchar(8), APhone "
    "varchar(32), CPhone varchar(32), MPhone varchar(32), HPhone varchar(32), FaxNumber "
    "varchar(32), "
    "PublishEMail varchar(64), SelfDesc varchar(255), VIPType byte, PublishStyle byte)",
    "create table nuvUserTableVer (OwnerNuv Integer not null, TableName varchar(64) not null, "
    "DataVer Integer)",
};

const char* kCreateMyInfo =
    "create table MyInfo (UserID int NOT NULL, UserName varchar(128) NULL, Sex byte NULL, Birthday "
    "datetime NULL, Alias varchar(128) NULL, EMail varchar(128) NULL, Mobile varchar(32) NULL, "
    "CountryCode varchar(4) NULL, ProvinceCode varchar(6) NULL, CityCode varchar(10) NULL, Address "
    "varchar(255) NULL, RegisterTime datetime NOT NULL, RegisterType int NOT NULL, RegisterSource "
    "int "
    "NOT NULL, UserStatus int NOT NULL, GroupID int NOT NULL, UserWork byte NULL, DefaultLang byte "
    "NULL, LostPwdQuestion varchar(64) NULL, LostPwdAnswer varchar(64) NULL, LostPwdPassportID "
    "varchar(32) NULL, PublishStyle byte NULL, CompanyName varchar(128) NULL, DeptName varchar(64) "
    "NULL, HeadShip varchar(64) NULL, Trade byte NULL, CompanyAddress varchar(255) NULL, "
    "CompanyURL "
    "varchar(64) NULL, PostCode varchar(8) NULL, APhone varchar(32) NULL, CPhone varchar(32) NULL, "
    "MPhone varchar(32) NULL, HPhone varchar(32) NULL, FaxNumber varchar(32) NULL, PublishEmail "
    "varchar(64) NULL, SelfDesc varchar(255) NULL, RecommendNuv int NULL, VIPType byte NULL, "
    "DataVer "
    "int NULL)";

// This engine adds one column per ALTER TABLE.
const char* kAddRegionColumns[] = {
    "ALTER table nuvFriends Add COUNTRY_REGION varchar(40)",
    "ALTER table nuvFriends Add STATE_PROVINCE varchar(40)",
    "ALTER table nuvFriends Add CITY varchar(40)",
    "ALTER table nuvFriends Add Occupation varchar(40)",
};

// A user database of any number in this home that holds data; empty when there is none.
std::string databaseWithData(const std::string& homeFolder) {
    // The parent of number 0's folder holds every number's folder. Errors end the scan quietly, so
    // an unreadable folder reads as no data; entries that are not folders give a path that does
    // not exist and are passed over.
    std::error_code ec;
    const std::filesystem::path users =
        std::filesystem::path(userDataDir(homeFolder, 0)).parent_path();
    for (std::filesystem::directory_iterator it(users, ec), end; !ec && it != end;
         it.increment(ec)) {
        const std::string file = (it->path() / kFileName).string();
        if (fileExists(file) && !emptyFile(file)) return file;
    }
    return {};
}

// What to tell the user about a key file that cannot be used for file.
std::string keyFileProblem(DbKeyError::Kind kind, const std::string& why,
                           const std::string& keyFile, const std::string& file) {
    // The sentence saying the file is kept is added only when the file is there.
    const std::string kept = fileExists(file) ? " The address book and call history file " + file +
                                                    " is kept as it is; nothing in it is changed."
                                              : std::string();
    switch (kind) {
        case DbKeyError::Kind::Missing:
            return "The database key file " + keyFile +
                   " is missing, so the address book "
                   "and call history cannot be opened." +
                   kept +
                   " Put back the key file it was made with (from a backup), then log in again.";
        case DbKeyError::Kind::Damaged:
            return "The database key file " + keyFile +
                   " is damaged: it does not hold a "
                   "database key." +
                   kept + " Put back the key file from a backup, then log in again.";
        case DbKeyError::Kind::NotPrivate:
            return "The database key file " + keyFile +
                   " may be read or changed by other "
                   "users, so it is not used." +
                   kept + " Make it your own file that only you can read and write (chmod 600 " +
                   keyFile + "), then log in again.";
        // Unreadable falls through to the general text, which carries why.
        case DbKeyError::Kind::Unreadable:
            break;
    }
    return "The database key file " + keyFile + " cannot be read (" + why + ")." + kept +
           " Check the file and its folder, then log in again.";
}

// Empty when the open database passes its check; else what the check found.
std::string integrityProblem(Database& db) {
    // quick_check(1) stops at the first problem and answers "ok" when there is none. An error
    // raised while checking, such as a page that fails under the key, becomes the problem text.
    try {
        // quick_check reads every page (each one's authentication code with it)
        // without the index cross-checks of integrity_check.
        Statement s(db, "PRAGMA quick_check(1)");
        if (!s.step()) return "no answer to the integrity check";
        std::string answer = s.getText(0);
        return answer == "ok" ? std::string() : answer;
    } catch (const DbError& e) {
        return e.what();
    }
}

}  // namespace

// Opens an existing file, or refuses by returning null with the reason in *problem, rather than
// change it. A missing key, a failed open and a failed integrity check each leave the file as it
// is. problem may be null and log may be empty.
std::unique_ptr<Database> openUserDatabaseFile(const std::string& file, Database::Options options,
                                               const std::string& keyFile, std::string* problem,
                                               const std::function<void(const std::string&)>& log) {
    auto refuse = [&](std::string words) -> std::unique_ptr<Database> {
        if (problem) *problem = std::move(words);
        return nullptr;
    };
    auto say = [&](const std::string& line) {
        if (log) log(line);
    };
    if (options.keyHex.empty()) {
        say("the database key file " + keyFile + " is missing; " + file + " is left as it is");
        return refuse(keyFileProblem(DbKeyError::Kind::Missing, "missing", keyFile, file));
    }
    // Never creates: a missing file fails the open instead of being replaced by an empty database.
    options.create = false;
    // Built empty first so that the assignment can sit inside the try while db lives on after it.
    auto db = std::make_unique<Database>();
    try {
        *db = Database(file, options);
    } catch (const DbError& e) {
        say(std::string("open User.dat error, ") + e.what());
        // An encrypted file cannot be told from other bytes: one the key does not
        // open may hold the user's data under another key, so it is never
        // moved or replaced. Busy or unreadable files are left alone as well.
        if (e.notADatabase()) {
            say(file + " cannot be opened with the database key in " + keyFile +
                " (another key, or not a database); it is left as it is");
            return refuse("The address book and call history file " + file +
                          " cannot be opened with the database key in " + keyFile +
                          ". It is kept as it is; nothing in it is changed. Put back the "
                          "key file it was made with, then log in again.");
        }
        return refuse("The address book and call history file " + file + " cannot be opened (" +
                      e.what() +
                      "). It is kept as it is; close other programs that use it "
                      "and log in again.");
    }
    if (const std::string damage = integrityProblem(*db); !damage.empty()) {
        // A damaged file is closed at once rather than kept open while the refusal is built.
        db->close();
        say(file + " is damaged (" + damage + "); it is left as it is");
        return refuse("The address book and call history file " + file + " is damaged (" + damage +
                      "). It is kept as it is; nothing in it is changed. Put back a copy "
                      "from a backup, or move the file aside to start with an empty one, "
                      "then log in again.");
    }
    return db;
}

// The client is given the address of db_. That member is reassigned in place on each open, so the
// client sees the current connection.
TUserData::TUserData(Settings settings, std::unique_ptr<FriendDataClient> client)
    : jx::TJxObject(settings.log), settings_(std::move(settings)), client_(std::move(client)) {
    if (settings_.homeFolder.empty()) settings_.homeFolder = defaultHomeFolder();
    if (settings_.configDir.empty()) settings_.configDir = defaultConfigDir();
    if (client_) client_->SetConnection(&db_);
}

TUserData::~TUserData() {
    CloseDatabase();
}

std::string TUserData::DatabaseFile(int32_t number) const {
    return userDataPath(settings_.homeFolder, number) + kFileName;
}

// The key is cached in dbKey_ after its first load and is not read again. Without create, a
// missing key file leaves it empty, which openUserDatabaseFile treats as a missing key. With
// create, a new key is refused when no key file exists but some number's User.dat already holds
// data.
std::string TUserData::databaseKey(bool create) {
    if (!dbKey_.empty()) return dbKey_;
    if (create) {
        // A new key beside a database made with the lost one would make that database
        // look like another key's, and the user would be told the wrong thing.
        if (!loadDatabaseKey(settings_.configDir)) {
            if (const std::string other = databaseWithData(settings_.homeFolder); !other.empty())
                throw DbKeyError(DbKeyError::Kind::Missing,
                                 "the database key file " + databaseKeyFile(settings_.configDir) +
                                     " is missing and " + other +
                                     " was made with it; no new key is made");
        }
        dbKey_ = loadOrCreateDatabaseKey(settings_.configDir);
    } else if (auto key = loadDatabaseKey(settings_.configDir)) {
        dbKey_ = *key;
    }
    return dbKey_;
}

// create is off for every connection made from these options.
Database::Options TUserData::connectionOptions(const std::string& key) const {
    Database::Options o;
    o.keyHex = key;
    o.create = false;
    o.busyTimeoutMs = settings_.busyTimeoutMs;
    o.vfs = settings_.vfs;
    return o;
}

// Also drops a pending friend sync and the client's updated state, both of which belonged to the
// closed connection.
void TUserData::CloseDatabase() {
    db_.close();
    syncDue_ = false;
    if (client_) client_->ClearUpdated();
}

// Any stale temporary file is removed, then a new one is made empty with O_EXCL and mode 0600, so
// the database starts as a private file. databaseKey(true) may make the key here or throw
// DbKeyError; every failure removes the temporary file. The template script, if any, runs in one
// transaction, and rename replaces the target, including an empty User.dat, in one step.
void TUserData::CreateDatabaseFile(int32_t number) {
    const std::string dir = userDataDir(settings_.homeFolder, number);
    forceFolders(dir);
    const std::string file = dir + "/" + kFileName;
    // Built beside the target and moved in place, so a failure leaves no half-made file.
    const std::string tmp = file + ".new";
    ::unlink(tmp.c_str());
    int fd = ::open(tmp.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) throw std::runtime_error("cannot create " + tmp + ": " + std::strerror(errno));
    ::close(fd);
    try {
        std::optional<std::string> script;
        if (settings_.templateScript) script = settings_.templateScript();
        Database::Options o;
        o.keyHex = databaseKey(true);
        o.vfs = settings_.vfs;
        Database fresh(tmp, o);
        if (script) {
            Transaction t(fresh);
            fresh.exec(*script);
            t.commit();
        }
    } catch (...) {
        ::unlink(tmp.c_str());
        throw;
    }
    if (::rename(tmp.c_str(), file.c_str()) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        throw std::runtime_error("cannot place " + file + ": " + std::strerror(err));
    }
}

// The current database is closed first, and openProblem_ is reset so that it describes only this
// attempt. A missing or empty file is made only when createIfMissing is set; otherwise false is
// returned with no problem text. The schema is upgraded before any sync, and default groups are
// written only for a file made by this call, and only when sync is set.
bool TUserData::OpenUserDatabase(int32_t number, const std::string& key, bool createIfMissing,
                                 bool sync) {
    CloseDatabase();
    openProblem_.clear();
    try {
        const std::string file = DatabaseFile(number);
        bool created = false;
        if (!fileExists(file) || emptyFile(file)) {
            if (!createIfMissing) return false;
            CreateDatabaseFile(number);
            created = true;
        }
        // A new key could never open a file made with the old one: none is made here,
        // and a missing one is refused by the open.
        auto opened = openUserDatabaseFile(file, connectionOptions(databaseKey(false)),
                                           databaseKeyFile(settings_.configDir), &openProblem_,
                                           [this](const std::string& line) { LogFmt(0, line); });
        if (!opened) return false;
        db_ = std::move(*opened);
        number_ = number;
        key_ = key;
        UpgradeSchema();
        if (sync) {
            if (created) InsertDefaultGroups();
            // Sync starts only when the client's account differs from this one. It is either left
            // to the caller through syncDue_, or run now, uploading pending friend data before
            // fetching.
            if (client_ && (client_->Number() != number || client_->Key() != key)) {
                client_->SetAccount(number, key);
                if (settings_.backgroundFriendSync) {
                    syncDue_ = true;
                } else {
                    UploadPendingFriendData();
                    client_->SyncFriendData();
                }
            }
        }
        return true;
    } catch (const DbKeyError& e) {
        openProblem_ = keyFileProblem(e.kind(), e.what(), databaseKeyFile(settings_.configDir),
                                      DatabaseFile(number));
        LogFmt(0, std::string("OpenUserDatabase fail, ") + e.what() + ". " + openProblem_);
        return false;
    } catch (const DbError& e) {
        // A schema step that failed was rolled back by its Transaction, so the stored version
        // names the last finished step and the next open resumes from there.
        LogFmt(0, std::string("OpenUserDatabase fail, ") + e.what());
        // A full disk, a schema step that failed: what was stored before stays, and the
        // user is told, not only the log.
        db_.close();
        openProblem_ = "The address book and call history file " + DatabaseFile(number) +
                       " could not be made or brought up to date (" + std::string(e.what()) +
                       "). If the disk is full, make room, then log in again.";
        return false;
    } catch (const std::exception& e) {
        LogFmt(0, std::string("OpenUserDatabase fail, ") + e.what());
        // A folder that cannot be made or written (a read-only home, another
        // user's): the error names it and says why.
        openProblem_ = "The address book and call history cannot be opened or made (" +
                       std::string(e.what()) +
                       "). Check that the folder is yours and can be written, then log in again.";
        return false;
    }
}

// Returns a function that opens a new connection on each call. If no database is open, every call
// fails with the reason known at this moment. Otherwise the function copies the file path,
// options, key file and log, so it no longer depends on this object, and each call goes through
// the same refusals and integrity check as the main open.
ConnectionOpener TUserData::WorkerConnections() const {
    if (!db_.isOpen()) {
        const std::string problem = !openProblem_.empty()
                                        ? openProblem_
                                        : "The address book is not open: log in, then try again.";
        return [problem](std::string* told) -> std::unique_ptr<Database> {
            if (told) *told = problem;
            return nullptr;
        };
    }
    Database::Options options = connectionOptions(dbKey_);
    // A worker waits out the program's own writes rather than fail on them.
    options.busyTimeoutMs = std::max(options.busyTimeoutMs, 10000);
    return [file = DatabaseFile(number_), options, keyFile = databaseKeyFile(settings_.configDir),
            log = settings_.log](std::string* told) -> std::unique_ptr<Database> {
        try {
            return openUserDatabaseFile(file, options, keyFile, told, [&log](const std::string& l) {
                if (log) log(0, l);
            });
        } catch (const std::exception& e) {
            // Anything thrown rather than refused is also turned into a message, and null is
            // returned.
            if (told)
                *told = "The address book and call history file " + file + " cannot be opened (" +
                        e.what() + ").";
            return nullptr;
        }
    };
}

// Empty when AppParam has no DataVer row; a missing AppParam table makes the prepare throw.
std::string TUserData::SchemaVersion() {
    Statement s(db_, "select ParamValue from AppParam where ParamName='DataVer'");
    return s.step() ? s.getText(0) : std::string();
}

// The step's statements and the new version are committed together. A failure rolls both back, and
// the next open retries the same step.
void TUserData::runStep(const char* newVersion, const std::function<void()>& statements) {
    Transaction t(db_);
    statements();
    Statement s(db_, "UPDATE AppParam set ParamValue=?1 where ParamName='DataVer'");
    s.bind(1, newVersion).run();
    t.commit();
}

// The stored CREATE text is edited and replayed: e.g. CREATE TABLE Contacts (ID int, EntryID
// varchar(48)) gives CREATE TABLE Contacts_upgrade (ID int, EntryID varchar(255)). Rows are copied
// by position with SELECT *, which relies on both tables having the same column order.
void TUserData::upgradeEntryIdWidth() {
    // No ALTER COLUMN here: the table is rebuilt with the wider declaration.
    Statement s(
        db_, "select sql from sqlite_master where type='table' and name='Contacts' COLLATE NOCASE");
    if (!s.step()) throw DbError(1, "no table Contacts");
    std::string sql = s.getText(0);
    // Finalizes the read of sqlite_master so that no statement is still reading when Contacts is
    // dropped.
    s = Statement();
    size_t col = jx::IFind(sql, "EntryID varchar(48)");
    if (col == std::string::npos) throw DbError(1, "Contacts.EntryID is not varchar(48)");
    sql.replace(col, std::strlen("EntryID varchar(48)"), "EntryID varchar(255)");
    // Everything from the first '(' on is the column list, reused under the new name.
    size_t paren = sql.find('(');
    db_.exec("CREATE TABLE Contacts_upgrade " + sql.substr(paren));
    db_.exec("INSERT INTO Contacts_upgrade SELECT * FROM Contacts");
    db_.exec("DROP TABLE Contacts");
    db_.exec("ALTER TABLE Contacts_upgrade RENAME TO Contacts");
}

// Updates the row, and inserts one only when no row was changed, that is, when the name is not
// stored yet.
void TUserData::setParam(const std::string& name, const std::string& value) {
    Statement u(db_, "update AppParam set ParamValue=?1 where ParamName=?2");
    u.bind(1, value).bind(2, name).run();
    if (db_.changes() == 0) {
        Statement i(db_, "insert into AppParam (ParamName, ParamValue) values (?1, ?2)");
        i.bind(1, name).bind(2, value).run();
    }
}

// Runs inside step 3's transaction. ins is reset for each row, which also clears its bindings, and
// values are bound as read, so they keep their type.
void TUserData::copyFriendsFromContacts() {
    Statement sel(db_,
                  "Select UserID, FriendGroup from Contacts where IsFriend <> 0 and OwnerNuv=?1");
    sel.bind(1, number_);
    Statement ins(db_, "Insert Into nuvFriendList (OwnerNuv, UserID, GroupID) values (?1, ?2, ?3)");
    while (sel.step()) {
        ins.reset();
        ins.bind(1, number_).bind(2, sel.getValue(0)).bind(3, sel.getValue(1)).run();
    }
    // NeedUpload marks the copied list for upload; a failure to set it is only logged and does not
    // undo the step.
    try {
        setParam("NeedUpload", "1");
    } catch (const DbError& e) {
        LogFmt(0, std::string("set NeedUpload fail, ") + e.what());
    }
}

// The stored version picks the first step: e.g. "1.7" matches index 5 and runs steps 5, 6 and 7,
// ending at "2.0". A version that no step starts from, including "2.0" itself or an empty one,
// runs nothing. Each step commits on its own.
void TUserData::UpgradeSchema() {
    const std::string v = SchemaVersion();
    size_t first = std::size(kSteps);
    for (size_t i = 0; i < std::size(kSteps); ++i)
        if (v == kSteps[i].from) first = i;
    for (size_t i = first; i < std::size(kSteps); ++i) {
        const char* to = kSteps[i].to;
        switch (i) {
            case 0:
                runStep(to, [&] { db_.exec("ALTER TABLE contacts add EntryID varchar(48)"); });
                break;
            case 1:
                runStep(to, [&] { upgradeEntryIdWidth(); });
                break;
            case 2:
                runStep(to, [&] { db_.exec(kCreateBindNumbers); });
                break;
            case 3:
                runStep(to, [&] {
                    for (const char* sql : kCreateS4) db_.exec(sql);
                    copyFriendsFromContacts();
                });
                break;
            case 4:
                runStep(to, [&] { db_.exec("ALTER table nuvFriends Add Age int"); });
                break;
            case 5:
                runStep(to, [&] { db_.exec(kCreateMyInfo); });
                break;
            case 6:
                runStep(to, [&] { db_.exec("ALTER table MyInfo Add BaseInfoStyle byte"); });
                break;
            case 7:
                runStep(to, [&] {
                    for (const char* sql : kAddRegionColumns) db_.exec(sql);
                });
                break;
        }
    }
}

// Existing rows are deleted so the groups with ids 1 to 3 are the only ones left. Captions come
// from settings_.text with ids 2301 to 2303, or are empty when it is unset. Both tables change in
// one transaction.
void TUserData::InsertDefaultGroups() {
    Transaction t(db_);
    for (const char* table : {"FriendGroup", "ContactGroup"}) {
        db_.exec(std::string("delete from ") + table);
        Statement ins(db_, std::string("insert into ") + table +
                               " (groupid, caption) values (:groupid, :caption)");
        for (int id = 1; id <= 3; ++id) {
            ins.reset();
            ins.bind(":groupid", id);
            ins.bind(":caption", settings_.text ? settings_.text(2300 + id) : std::string());
            ins.run();
        }
    }
    t.commit();
}

void TUserData::UploadPendingFriendData() {
    if (!client_) return;
    dsproto::Table groups, list;
    if (!PendingFriendUpload(groups, list)) return;
    // Kept pending until the server has taken the data, so it is sent again next time.
    if (client_->UploadFriendData(groups, list) == 0) ClearPendingUpload();
}

// Returns true, with both tables read whole, only when NeedUpload holds exactly 1. A missing row,
// or a value that does not parse as a number, counts as not pending.
bool TUserData::PendingFriendUpload(dsproto::Table& friendGroups, dsproto::Table& friendList) {
    Statement s(db_, "select ParamValue from AppParam where ParamName='NeedUpload'");
    if (!s.step()) return false;
    int64_t pending = 0;
    try {
        pending = dsproto::Value(s.getText(0)).asInt();
    } catch (const std::exception&) {
        pending = 0;
    }
    // The read is finalized before the two queries run.
    s = Statement();
    if (pending != 1) return false;
    friendGroups = queryTable(db_, "Select * from FriendGroup");
    friendList = queryTable(db_, "Select * from nuvFriendList");
    return true;
}

void TUserData::ClearPendingUpload() {
    // Only an existing NeedUpload row is changed; none is added.
    db_.exec("update AppParam Set ParamValue='0' where ParamName='NeedUpload'");
}

// The flag is read and cleared in one call, so each due sync goes to one caller.
bool TUserData::TakeFriendSyncDue() {
    bool due = syncDue_;
    syncDue_ = false;
    return due;
}

// Without a Users row the account is reset to defaults: its alias is the number as text and it has
// no primary number. With a row, fields are read by column name, and every row of BindNumbers is
// loaded, an entry enabled only when Enabled is 1. A MyInfo row then overrides BaseInfoStyle, cut
// to 8 bits, and sets MyAlias. Always returns true; database errors arrive as exceptions.
bool TUserData::LoadAccount(int32_t number, TUserAccount& account) {
    Statement s(db_, "Select u.* from Users u where u.NUV = :NUV");
    s.bind(":NUV", number);
    if (!s.step()) {
        account.Clear();
        account.Number = number;
        account.Alias = jx::Utf8ToUtf16(std::to_string(number));
        account.Passwd.clear();
        account.SavePasswd = true;
        account.SetPrimaryNumber("");
        account.BaseInfoStyle = 1;
    } else {
        account.Number = number;
        account.Alias = jx::Utf8ToUtf16(s.getText(s.columnIndex("Alias")));
        account.Passwd = s.getText(s.columnIndex("Passwd"));
        account.SavePasswd = s.getInt(s.columnIndex("SavePasswd")) != 0;
        account.SetPrimaryNumber(s.getText(s.columnIndex("PrimaryNumber")));
        account.BaseInfoStyle = 1;
        account.BindNumbers.Clear();
        Statement b(db_, "select * from BindNumbers");
        int tel = b.columnIndex("TelNumber"), en = b.columnIndex("Enabled");
        while (b.step()) account.BindNumbers.Add(b.getText(tel), b.getInt(en) == 1);
    }
    Statement m(db_, "Select BaseInfoStyle, Alias from MyInfo where UserID = :NUV");
    m.bind(":NUV", number);
    if (m.step()) {
        account.BaseInfoStyle = static_cast<uint8_t>(m.getInt(0));
        account.MyAlias = jx::Utf8ToUtf16(m.getText(1));
    }
    return true;
}

// The Users row is updated or inserted in one transaction, after a lookup by number. The password
// is stored only when SavePasswd is set. The primary number goes through GetPrimaryNumber, so one
// that is not among the bound numbers is written as kNotAvailable. Bind numbers and VM settings
// follow in their own transactions; their failures are only logged, and the result stays true.
bool TUserData::SaveAccount(const TUserAccount& account) {
    try {
        Transaction t(db_);
        Statement sel(db_, "Select NUV from Users where NUV= :NUV");
        sel.bind(":NUV", account.Number);
        bool exists = sel.step();
        // The lookup is finalized before the write is prepared.
        sel = Statement();
        Statement w(db_, exists
                             ? "update Users set Alias=:Alias, Passwd=:Passwd, SavePasswd=:Save, "
                               "PrimaryNumber=:Primary where NUV=:NUV"
                             : "insert into Users (NUV, Alias, Passwd, SavePasswd, PrimaryNumber) "
                               "values (:NUV, :Alias, :Passwd, :Save, :Primary)");
        w.bind(":NUV", account.Number);
        w.bind(":Alias", jx::Utf16ToUtf8(account.Alias));
        w.bind(":Passwd", account.SavePasswd ? account.Passwd : std::string());
        w.bind(":Save", account.SavePasswd ? 1 : 0);
        w.bind(":Primary", account.GetPrimaryNumber());
        w.run();
        t.commit();
    } catch (const std::exception& e) {
        LogFmt(0, std::string("SaveAccount fail, ") + e.what());
        return false;
    }
    saveBindNumbers(account);
    saveVmSetting(account);
    return true;
}

// The whole table is replaced by the account's list. On failure the transaction rolls back and the
// old list stays.
void TUserData::saveBindNumbers(const TUserAccount& account) {
    try {
        Transaction t(db_);
        db_.exec("delete from BindNumbers");
        Statement ins(db_, "insert into BindNumbers (TelNumber, Enabled) values (?1, ?2)");
        for (int i = 0; i < account.BindNumbers.Count(); ++i) {
            ins.reset();
            ins.bind(1, account.BindNumbers.Items(i).Number)
                .bind(2, account.BindNumbers.Items(i).Enabled ? 1 : 0)
                .run();
        }
        t.commit();
    } catch (const std::exception& e) {
        LogFmt(0, std::string("SaveBindNumbers fail, ") + e.what());
    }
}

// Both values are written through setParam in one transaction, VMAutoLogin as "T" or "F".
void TUserData::saveVmSetting(const TUserAccount& account) {
    try {
        Transaction t(db_);
        setParam("VMPasswd", account.VMPasswd);
        setParam("VMAutoLogin", account.VMAutoLogin ? "T" : "F");
        t.commit();
    } catch (const std::exception& e) {
        LogFmt(0, std::string("SaveVMSetting fail, ") + e.what());
    }
}

}  // namespace appdb
