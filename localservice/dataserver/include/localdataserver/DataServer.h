// The service's data server for tests and for trying the program on one machine:
// per-account friend groups, friend lists, profiles, table versions, offline
// friend requests, user search, balance and newest-version answers, over the
// framed MessagePack transport. Faults can be scripted per command.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dsproto/Value.h"

namespace localdataserver {

struct DemoGroup {
    int32_t id = 0;
    std::string caption;
};

struct DemoFriend {
    int32_t userId = 0;
    int32_t groupId = 1;
    std::string displayAs;
};

struct DemoOfflineRequest {
    int32_t chatStyle = 0;
    int32_t from = 0;
    std::string fromAlias;
};

struct DemoAccount {
    int32_t number = 0;
    std::string passwordKey;  // 32 hex digits, the MD5 key of the password
    // Profile columns (UserName, Alias, Sex, Age, Mobile, EMail, CompanyName,
    // PublishStyle, BaseInfoStyle, COUNTRY_REGION, ...); UserID is the number.
    std::map<std::string, dsproto::Value> profile;
    std::vector<DemoGroup> groups;
    std::vector<DemoFriend> friends;
    std::vector<DemoOfflineRequest> offline;
    double balance = 0;
    double second = 0;
};

struct DataServerConfig {
    std::vector<DemoAccount> accounts;
    std::string newestVersion = "1.0.0";
    std::string downloadAddress;
    int32_t searchPageSize = 10;
    // A database file that keeps the accounts' data across starts (empty: memory only).
    // What it holds wins over the accounts above, except for the password keys.
    std::string storePath;
    // Where the server says what went wrong (a change the file did not take, connections
    // refused), a line each; none: not said.
    std::function<void(const std::string&)> log;
};

// Error codes this server answers with.
enum ServerCode : int32_t {
    kBadLogin = 2,
    kUnknownCommand = 4,
    kBadArguments = 6,
    kUnknownTable = 7,
    kNoSuchGroup = 101,
    kGroupExists = 102,
    kNoSuchUser = 103,
    kAlreadyFriend = 104,
    kNotFriend = 105,
    // The change could not be written to the data file (the file is read-only, the disk
    // is full): nothing changed.
    kNotSaved = 5,
};

// What to do with a command instead of answering it.
struct Fault {
    // Hold: the answer waits until the fault is cleared, then the command is served
    // (unless the client gave up first).
    enum Kind { None, Refuse, Drop, Garbage, Stall, Answer, Hold };
    Fault() = default;
    Fault(Kind k, int32_t c = 0, dsproto::Array a = {}) : kind(k), code(c), answer(std::move(a)) {}
    Kind kind = None;
    int32_t code = 0;       // for Refuse
    dsproto::Array answer;  // for Answer: sent as it is, well-formed or not
};

class DataStore;

class DataServer {
public:
    explicit DataServer(DataServerConfig config);
    ~DataServer();
    DataServer(const DataServer&) = delete;
    DataServer& operator=(const DataServer&) = delete;

    // Listens on address:port (port 0 picks one) and returns the bound port.
    uint16_t Start(const std::string& address, uint16_t port);
    void Stop();

    // A fault for one command id (0: every command); Fault{} clears it.
    void SetFault(uint32_t command, Fault fault);
    // How many requests of this command arrived.
    int CommandCount(uint32_t command) const;
    // The last request of this command as it arrived (empty when none did).
    dsproto::Array LastRequest(uint32_t command) const;
    // Table versions the server holds for an account.
    int32_t TableVersion(int32_t number, const std::string& table) const;
    // A copy of an account as the server holds it now.
    DemoAccount Account(int32_t number) const;
    // Replaces or adds an account (e.g. to change data between synchronisations);
    // bumps the versions of the tables that changed. Saved like a client's change.
    void PutAccount(const DemoAccount& account);

private:
    struct AccountState {
        DemoAccount data;
        std::map<std::string, int32_t> versions;
    };

    void acceptLoop();
    // False when the client closed the link or the server stops while cmd is held.
    bool waitWhileHeld(int fd, uint32_t cmd);
    void serve(int fd);
    dsproto::Array handle(const dsproto::Array& request);
    dsproto::Array handleAccount(uint32_t cmd, AccountState& acc, const dsproto::Array& args);
    dsproto::Table downloadTable(const AccountState& acc, const std::string& name) const;
    dsproto::Table profileTable(const std::vector<int32_t>& users) const;
    dsproto::Array search(const dsproto::Array& args) const;
    void bump(AccountState& acc, const char* table);
    void say(const std::string& line) const {
        if (log_) log_(line);
    }
    // Writes the account to the store, when there is one; throws when it cannot.
    void save(const AccountState& acc);
    AccountState* find(int32_t number);
    const AccountState* find(int32_t number) const;

    mutable std::mutex mutex_;
    std::map<int32_t, AccountState> accounts_;
    std::unique_ptr<DataStore> store_;
    std::string newestVersion_;
    std::string downloadAddress_;
    int32_t pageSize_;
    std::function<void(const std::string&)> log_;
    std::map<uint32_t, Fault> faults_;
    std::map<uint32_t, int> counts_;
    std::map<uint32_t, dsproto::Array> lastRequests_;

    int listenFd_ = -1;
    int stopFd_ = -1;  // eventfd: readable once Stop begins
    std::thread acceptThread_;
    struct Worker {
        std::thread thread;
        std::atomic<bool> done{false};
    };
    std::mutex workersMutex_;
    std::list<Worker> workers_;
};

}  // namespace localdataserver
