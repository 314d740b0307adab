// Data-server commands that never block the main loop: one owned worker thread
// runs the exchanges, and each answer comes back to the main loop, where it is
// logged, shown, written to the user database and handed to the caller.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "dataserver/DataClient.h"

namespace appdb {
class TUserData;
}

namespace dataserver {

// Hands a task to the main loop (e.g. platform::MessageLoop::PostTask). Any thread.
using PostFn = std::function<void(std::function<void()>)>;

class TDataServerCalls {
public:
    // The worker thread's name (at most 15 characters).
    static constexpr const char* kWorkerThreadName = "ombrix-dsworker";
    using ResultFn = std::function<void(int result)>;

    // Main thread. The client (owned by the user database) must outlive this object.
    // At most maxWaiting commands wait behind the one under way; more are answered
    // with code 5 at once.
    TDataServerCalls(TdmDataClient& client, PostFn post, size_t maxWaiting = 32);
    // Cancels the command under way, joins the worker and drops every answer not yet handled.
    ~TDataServerCalls();
    TDataServerCalls(const TDataServerCalls&) = delete;
    TDataServerCalls& operator=(const TDataServerCalls&) = delete;

    // Every callback runs on the main loop with what the client's command of the same
    // name returns; callbacks may be empty.
    void GetBalance(std::function<void(int32_t code, double balance, double second)> done);
    void SearchUsers(
        dsproto::Array criteria, int32_t page,
        std::function<void(int32_t code, const dsproto::Table& rows, int32_t pageSize)> done);
    void CheckNewVersion(
        std::function<void(int32_t code, const std::string& version, const std::string& address)>
            done);
    void GetOfflineMessages(std::function<void(int32_t code, const dsproto::Table& rows)> done);
    void AddFriend(int32_t friendId, int32_t groupId, bool flag, ResultFn done);
    // The new group's id is chosen locally and returned at once (0 when none could be
    // read; done then gets 5); the group is stored once the server has taken it.
    int32_t AddFriendGroup(std::string caption,
                           std::function<void(int32_t code, int32_t groupId)> done);
    void RemoveFriend(int32_t friendId, ResultFn done);
    void RemoveFriendGroup(int32_t groupId, ResultFn done);
    void MoveFriend(int32_t friendId, int32_t groupId, ResultFn done);
    void RenameFriendGroup(int32_t groupId, std::string caption, ResultFn done);
    void RefreshFriendTables(std::function<void()> done);
    // The login-time work: pending friend changes uploaded, then the friend tables
    // synchronised (result as TdmDataClient::SyncFriendData).
    void SyncFriendData(appdb::TUserData& data, ResultFn done);
    // Logout: the command under way is cancelled and no answer asked for so far is handled.
    void DropPending();

private:
    struct State;
    struct Job {
        uint64_t generation;
        std::function<void(int cancelFd)> run;
    };

    template <typename R>
    void submit(std::function<R(int cancelFd)> fetch, std::function<void(R&)> apply, R busy);
    // One command whose answer goes through the client's Finish and then `then`.
    void command(dsproto::Array in,
                 std::function<void(int32_t code, const dsproto::Value& out)> then);
    void deliver(uint64_t generation, int32_t number, std::function<void()> apply);
    void workerLoop();

    TdmDataClient& client_;
    PostFn post_;
    size_t maxWaiting_;
    std::shared_ptr<State> state_;  // answers check it on the main loop
    int cancelFd_ = -1;             // eventfd: readable while the command under way is to end
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Job> jobs_;
    bool stopping_ = false;
    std::thread worker_;
    int32_t lastGroupId_ = 0;  // ids handed out while their groups are not yet stored
};

// Drops the answers meant for an object that went away: keep one as a member and
// hand callbacks through Wrap; once the guard is destroyed they do nothing.
// Main loop only.
class AnswerGuard {
public:
    template <typename F>
    auto Wrap(F f) const {
        return [alive = std::weak_ptr<const int>(alive_), f = std::move(f)](auto&&... args) {
            if (alive.lock()) f(std::forward<decltype(args)>(args)...);
        };
    }

private:
    std::shared_ptr<const int> alive_ = std::make_shared<const int>(0);
};

}  // namespace dataserver
