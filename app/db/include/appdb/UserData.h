// The per-user database "User.dat": one encrypted SQLCipher file per service
// number, made from the template script, its schema brought up to "2.0" at
// every open, and the remembered account kept in it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "appdb/Database.h"
#include "appdb/DbKey.h"
#include "appdb/UserAccount.h"
#include "foundation/JxSysUtils.h"

namespace appdb {

// Text table lookup by id (UTF-8).
using TextFn = std::function<std::string(int id)>;

// What the per-user database needs of the data-server client (which lives in
// its own library and works on this database's connection).
class FriendDataClient {
public:
    virtual ~FriendDataClient() = default;
    virtual void SetConnection(Database* db) = 0;
    virtual int32_t Number() const = 0;
    virtual const std::string& Key() const = 0;
    virtual void SetAccount(int32_t number, const std::string& key) = 0;
    // Error code, 0 on success.
    virtual int UploadFriendData(const dsproto::Table& friendGroups,
                                 const dsproto::Table& friendList) = 0;
    // 1 when the table versions could not be read, else 0.
    virtual int SyncFriendData() = 0;
    virtual void ClearUpdated() = 0;
};

// The one checked open of an existing user database file, used by the start and by every
// connection of its own a worker opens: nothing is made (no file, no key), and every page
// is read before anything is written, since writing to a damaged file spreads the damage.
// A file the key does not open, or with damaged pages, is refused and left byte for byte
// as it is: null, with what to tell the user (the file, what is wrong, what to do) in
// problem. keyFile only names the key in those words. Other failures throw.
std::unique_ptr<Database> openUserDatabaseFile(
    const std::string& file, Database::Options options, const std::string& keyFile,
    std::string* problem, const std::function<void(const std::string&)>& log = {});

// A connection of a worker's own on the user database; null with what to tell the user.
using ConnectionOpener = std::function<std::unique_ptr<Database>(std::string* problem)>;

class TUserData : public jx::TJxObject {
public:
    static constexpr const char* kCurrentVersion = "2.0";

    struct Settings {
        std::string homeFolder;  // per-user folders go below <home>/.tarv1511/ombrix
        std::string configDir;   // holds the database key file
        // The template script (resource "USERDATA"); nullopt when the resource is missing.
        std::function<std::optional<std::string>()> templateScript;
        TextFn text;  // default group captions 2301-2303
        jx::TLogMethod log;
        int busyTimeoutMs = 2000;
        const char* vfs = nullptr;  // tests inject faults through a VFS
        // A login open leaves the pending upload and the friend synchronisation to the
        // caller (the data-server worker), which asks TakeFriendSyncDue.
        bool backgroundFriendSync = false;
    };

    // client may be null (no synchronisation); it is owned and given the connection.
    TUserData(Settings settings, std::unique_ptr<FriendDataClient> client);
    ~TUserData() override;

    bool OpenUserDatabase(int32_t number, const std::string& key, bool createIfMissing, bool sync);
    void CloseDatabase();
    // Database errors propagate.
    bool LoadAccount(int32_t number, TUserAccount& account);
    bool SaveAccount(const TUserAccount& account);

    // Steps of opening, public for the tests and the options.
    void UpgradeSchema();
    void InsertDefaultGroups();
    void UploadPendingFriendData();
    void CreateDatabaseFile(int32_t number);

    int32_t Number() const { return number_; }
    const std::string& Key() const { return key_; }
    // The one connection of the program; open between a successful open and close.
    Database& Connection() { return db_; }
    FriendDataClient* DataClient() { return client_.get(); }
    std::string DatabaseFile(int32_t number) const;
    // The current schema version text, empty when the row is missing.
    std::string SchemaVersion();
    // True once after a login open that wants the friend tables synchronised in the background.
    bool TakeFriendSyncDue();
    // The friend tables to upload when changes are pending ("NeedUpload" = 1); false otherwise.
    bool PendingFriendUpload(dsproto::Table& friendGroups, dsproto::Table& friendList);
    // The server took the upload.
    void ClearPendingUpload();
    // What the last open found wrong with a database file that exists: the file
    // and what to do, empty after a good open. The file is always left as it is.
    const std::string& OpenProblem() const { return openProblem_; }
    // Opens connections of their own (for worker threads) on the database open here, each
    // the same checked way as the start's. While none is open here (the start refused the
    // file, or no one is logged in) every one is refused with the start's words. The
    // opener holds copies and may run on any thread.
    ConnectionOpener WorkerConnections() const;

private:
    // The install's key; with create false, empty when its file is missing.
    std::string databaseKey(bool create);
    Database::Options connectionOptions(const std::string& key) const;
    void runStep(const char* newVersion, const std::function<void()>& statements);
    void upgradeEntryIdWidth();
    void copyFriendsFromContacts();
    void saveBindNumbers(const TUserAccount& account);
    void saveVmSetting(const TUserAccount& account);
    void setParam(const std::string& name, const std::string& value);

    Settings settings_;
    std::unique_ptr<FriendDataClient> client_;
    Database db_;
    std::string dbKey_;
    int32_t number_ = 0;
    std::string key_;
    std::string openProblem_;
    bool syncDue_ = false;
};

}  // namespace appdb
