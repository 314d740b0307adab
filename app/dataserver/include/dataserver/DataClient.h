// Client of the service's data server: mirrors the friend tables into the
// per-user database, changes friends and groups on the server and then
// locally, and asks for offline requests, user search, balance and version.
// Every command opens its own link, which never outlives the time-out.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "appdb/UserData.h"
#include "dsproto/Value.h"
#include "foundation/JxSysUtils.h"

namespace dataserver {

// Text id of a data-server error code (2939 for codes without a text of their own).
int ErrorTextId(int32_t code);

// Everything one command needs to reach the server, copied so that a worker
// thread can run the exchange while the client stays on the main thread.
struct LinkParams {
    std::string host;
    uint16_t port = 7;
    std::chrono::milliseconds timeout{15000};
    int32_t number = 0;
    std::string key;
};

// What one exchange gave, before any logging, box or database write.
struct Exchanged {
    int32_t local = 0;    // 0: an answer of the right shape arrived; 1: timed out; 5: failed
    dsproto::Value out;   // the answer, or the local reply [1, 0, local]
    std::string failure;  // why it failed
};

// One request and its answer; any thread. cancelFd (-1: none) ends the wait early.
Exchanged Exchange(const LinkParams& link, const dsproto::Array& in, int cancelFd = -1);

// The friend tables of a synchronisation: the version list and the downloads
// of the tables whose server version differs from the stored one.
struct SyncFetch {
    Exchanged versions;
    std::vector<std::pair<std::string, Exchanged>> downloads;
};
using StoredVersions = std::map<std::string, int32_t>;
SyncFetch FetchFriendSync(const LinkParams& link, const StoredVersions& stored, int cancelFd = -1);
std::vector<std::pair<std::string, Exchanged>> FetchTables(const LinkParams& link,
                                                           const std::vector<std::string>& names,
                                                           int cancelFd = -1);

// Reads a table-versions answer; false with the reason unless every row names a
// table in text and gives a version between 0 and 2^31-1.
bool ParseTableVersions(const dsproto::Value& out, StoredVersions& versions, std::string& why);

class TdmDataClient : public jx::TJxObject, public appdb::FriendDataClient {
public:
    enum class BoxKind { Information, Error };
    struct Settings {
        std::string host = "data.ombrix.invalid";  // built-in default, replaced at login
        uint16_t port = 7;
        // No command keeps the caller longer than this.
        std::chrono::milliseconds timeout{15000};
        jx::TLogMethod log;
        appdb::TextFn text;  // the text table (2901-2939, 102)
        // Message boxes; not called when unset.
        std::function<void(const std::string& title, const std::string& text, BoxKind kind)>
            messageBox;
        std::function<std::string()> appCaption;
    };

    explicit TdmDataClient(Settings settings);

    // FriendDataClient
    void SetConnection(appdb::Database* db) override { db_ = db; }
    int32_t Number() const override { return number_; }
    const std::string& Key() const override { return key_; }
    void SetAccount(int32_t number, const std::string& key) override {
        number_ = number;
        key_ = key;
    }
    int UploadFriendData(const dsproto::Table& friendGroups,
                         const dsproto::Table& friendList) override;
    int SyncFriendData() override;
    void ClearUpdated() override { updated_ = false; }

    void SetHost(const std::string& host) { settings_.host = host; }
    void SetPort(uint16_t port) { settings_.port = port; }
    void SetTimeout(std::chrono::milliseconds t) { settings_.timeout = t; }
    void SetUpdated() { updated_ = true; }
    bool Updated() const { return updated_; }

    // Sends In (command id first) and fills Out with the answer; 0 on success,
    // else the error code (1: no answer in time, 5: the call failed).
    int32_t ExecCommand(const dsproto::Array& in, dsproto::Value& out, bool showBox);
    // The second half of ExecCommand, on the main thread: log, box and code of an exchange.
    int32_t Finish(const dsproto::Array& in, const Exchanged& exchanged, dsproto::Value& out,
                   bool showBox);
    LinkParams Link() const;
    std::string ErrorText(int32_t code) const;
    void ShowError(int32_t code);
    // The reason of the last local failure (codes 1 and 5), for logs and tests.
    const std::string& LastFailure() const { return lastFailure_; }

    void RefreshFriendTables();
    int AddFriend(int32_t friendId, int32_t groupId, bool flag);
    int32_t AddFriendGroup(int32_t& groupId, const std::string& caption);
    int RemoveFriend(int32_t friendId);
    int RemoveFriendGroup(int32_t groupId);
    int MoveFriend(int32_t friendId, int32_t groupId);
    int RenameFriendGroup(int32_t groupId, const std::string& caption);
    int32_t GetOfflineMessages(dsproto::Table& rows);
    int32_t SearchUsers(dsproto::Table& rows, const dsproto::Array& criteria, int32_t page,
                        int32_t& pageSize);
    int32_t GetBalance(double& balance, double& second);
    int32_t CheckNewVersion(std::string& version, std::string& address);

    // Each command as a request and the step that takes its answer (main thread),
    // so that the exchange can run elsewhere. Appliers get the code Finish gave.
    dsproto::Array UploadFriendDataRequest(const dsproto::Table& friendGroups,
                                           const dsproto::Table& friendList) const;
    dsproto::Array AddFriendRequest(int32_t friendId, int32_t groupId, bool flag) const;
    int ApplyAddFriend(int32_t code, const dsproto::Value& out, int32_t friendId, int32_t groupId);
    // The id a new friend group gets; false when the database cannot tell.
    bool NextFriendGroupId(int32_t& groupId);
    dsproto::Array AddFriendGroupRequest(int32_t groupId, const std::string& caption) const;
    int32_t ApplyAddFriendGroup(int32_t code, int32_t groupId, const std::string& caption);
    dsproto::Array RemoveFriendRequest(int32_t friendId) const;
    int ApplyRemoveFriend(int32_t code, int32_t friendId);
    dsproto::Array RemoveFriendGroupRequest(int32_t groupId) const;
    int ApplyRemoveFriendGroup(int32_t code, int32_t groupId);
    dsproto::Array MoveFriendRequest(int32_t friendId, int32_t groupId) const;
    int ApplyMoveFriend(int32_t code, int32_t friendId, int32_t groupId);
    dsproto::Array RenameFriendGroupRequest(int32_t groupId, const std::string& caption) const;
    int ApplyRenameFriendGroup(int32_t code, int32_t groupId, const std::string& caption);
    dsproto::Array OfflineMessagesRequest() const;
    int32_t ReadOfflineMessages(int32_t code, const dsproto::Value& out, dsproto::Table& rows);
    dsproto::Array SearchUsersRequest(const dsproto::Array& criteria, int32_t page) const;
    int32_t ReadSearchUsers(int32_t code, const dsproto::Value& out, dsproto::Table& rows,
                            int32_t& pageSize);
    dsproto::Array BalanceRequest() const;
    int32_t ReadBalance(int32_t code, const dsproto::Value& out, double& balance, double& second);
    dsproto::Array NewVersionRequest() const;
    int32_t ReadNewVersion(int32_t code, const dsproto::Value& out, std::string& version,
                           std::string& address);
    // The versions this database holds for the synchronised tables.
    StoredVersions StoredTableVersions();
    // 1 when the table versions could not be read or were malformed, else 0.
    int ApplyFriendSync(const SyncFetch& fetched);
    void ApplyFriendTables(const std::vector<std::pair<std::string, Exchanged>>& fetched);
    static const std::vector<std::string>& RefreshedTables();

    // Steps of the synchronisation, public for tests.
    bool IsTableCurrent(const StoredVersions& versions, const std::string& name,
                        int32_t& serverVersion);
    void StoreTableVersion(const std::string& name, int32_t version);
    bool CanSeeDetails(int32_t userId, int64_t publishStyle);
    bool IsMyFriend(int32_t userId);

private:
    dsproto::Array request(uint32_t command) const;
    int32_t failLocally(const std::string& why, int32_t code);
    bool overwrite(const std::string& name, const Exchanged* download);
    void writeFriendRow(const dsproto::Table& rows, size_t row);
    void writeMyInfoRow(const dsproto::Table& rows, size_t row);
    void writeFriendListRow(int32_t friendId, int32_t groupId);
    void showBox(const std::string& title, const std::string& text, BoxKind kind) const;
    appdb::Database& db();

    Settings settings_;
    appdb::Database* db_ = nullptr;
    int32_t number_ = 0;
    std::string key_;
    bool updated_ = false;
    std::string lastFailure_;
};

}  // namespace dataserver
