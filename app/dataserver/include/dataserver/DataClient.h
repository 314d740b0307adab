// Client of the service's data server: mirrors the friend tables into the
// per-user database, changes friends and groups on the server and then
// locally, and asks for offline requests, user search, balance and version.
// Every command opens its own link, which never outlives the time-out.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "appdb/UserData.h"
#include "dsproto/Value.h"
#include "foundation/JxSysUtils.h"

namespace dataserver {

// Text id of a data-server error code (2939 for codes without a text of their own).
int ErrorTextId(int32_t code);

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

    // Steps of the synchronisation, public for tests.
    bool IsTableCurrent(const dsproto::Table& versions, const std::string& name,
                        int32_t& serverVersion);
    void StoreTableVersion(const std::string& name, int32_t version);
    bool CanSeeDetails(int32_t userId, int64_t publishStyle);
    bool IsMyFriend(int32_t userId);

private:
    dsproto::Array request(uint32_t command) const;
    dsproto::Value exchange(const dsproto::Array& in);
    bool downloadTable(const std::string& name, dsproto::Table& out);
    bool overwrite(const std::string& name);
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
