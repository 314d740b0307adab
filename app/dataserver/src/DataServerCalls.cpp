/*
 * Runs data-server commands on one worker thread per object so callers never wait on the network.
 * Each public call builds its request from client_ on the calling thread and queues a job. The
 * worker performs the blocking exchange and hands the answer to post_, where client_ turns it into
 * local changes and the callback's arguments. A generation counter in the shared State, together
 * with the client's logged-in number, discards answers that arrive after DropPending, after
 * destruction or after another login. An eventfd lets DropPending and the destructor cut short the
 * exchange that is running, and a full queue is answered at once with a busy result.
 */
#include "dataserver/DataServerCalls.h"

#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <system_error>

#include "appdb/UserData.h"

namespace dataserver {

using dsproto::Array;
using dsproto::Table;
using dsproto::Value;

// Held through a shared_ptr that only this object owns; posted answers keep a weak_ptr, so once
// the object is destroyed their lock() fails and they return without touching it.
struct TDataServerCalls::State {
    // Counted up at every DropPending; an answer of an older count is dropped.
    std::atomic<uint64_t> generation{0};
};

namespace {

// Shaped like the outcome of a real exchange, local code 5 plus the failure text, so a refused
// submit goes through the same apply code as a real answer.
Exchanged busyExchange() {
    Exchanged ex;
    ex.local = 5;
    ex.out = Value(Array{Value(1), Value(0), Value(5)});
    ex.failure = "too many data-server commands waiting";
    return ex;
}

// Adds one to the eventfd counter, which makes cancelFd_ readable to the exchange that is running;
// the write's result is ignored because the fd is non-blocking.
void signal(int fd) {
    uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
}

// Reads the counter back to zero; if nothing was signalled, the non-blocking read fails and
// nothing changes.
void drain(int fd) {
    uint64_t value;
    (void)!::read(fd, &value, sizeof value);
}

}  // namespace

// The eventfd is created before the worker starts because workerLoop reads cancelFd_; if eventfd
// fails, the constructor throws before any thread exists.
TDataServerCalls::TDataServerCalls(TdmDataClient& client, PostFn post, size_t maxWaiting)
    : client_(client),
      post_(std::move(post)),
      maxWaiting_(maxWaiting),
      state_(std::make_shared<State>()) {
    cancelFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (cancelFd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
    worker_ = std::thread([this] { workerLoop(); });
    // Named, so a debugger or a test can tell the login's worker from the others.
    pthread_setname_np(worker_.native_handle(), kWorkerThreadName);
}

// Order matters: stop and clear the queue under the lock, signal so a running exchange ends early,
// wake the worker, join it, and only then close the fd that the worker may still be using.
TDataServerCalls::~TDataServerCalls() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        jobs_.clear();
        signal(cancelFd_);
    }
    wake_.notify_all();
    worker_.join();
    ::close(cancelFd_);
}

// Bumping the generation makes jobs already running, and any answer already posted, fail their
// generation checks; the signal cuts short the exchange in progress.
void TDataServerCalls::DropPending() {
    std::lock_guard<std::mutex> lock(mutex_);
    state_->generation.fetch_add(1);
    jobs_.clear();
    signal(cancelFd_);
}

void TDataServerCalls::workerLoop() {
    for (;;) {
        Job job;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            // stopping_ is checked first, so jobs still queued at shutdown are never run.
            wake_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
            if (stopping_) return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
            // A cancel meant for an earlier command must not end this one; both steps
            // happen under the lock DropPending signals under.
            drain(cancelFd_);
            // submit reads the generation before taking the lock, so a job can be pushed just
            // after a DropPending and still carry the old count; it is skipped here.
            if (job.generation != state_->generation.load()) continue;
        }
        // Runs outside the lock so submit and DropPending are not held up by the network.
        job.run(cancelFd_);
    }
}

// apply runs on whatever thread post_ uses, and only if the object is alive, no DropPending
// happened since submit, and the client still reports the number it had at submit.
void TDataServerCalls::deliver(uint64_t generation, int32_t number, std::function<void()> apply) {
    post_(
        [weak = std::weak_ptr<State>(state_), generation, number, this, apply = std::move(apply)] {
            // this is used only after this lock succeeds, which requires that state_ has not been
            // destroyed yet.
            auto state = weak.lock();
            // Gone, logged out, or another number logged in since: the answer is stale.
            if (!state || state->generation.load() != generation || client_.Number() != number)
                return;
            apply();
        });
}

// R is the raw fetched result; apply and the result are kept in shared_ptrs so the lambdas that
// carry them stay copyable, as std::function requires.
template <typename R>
void TDataServerCalls::submit(std::function<R(int cancelFd)> fetch, std::function<void(R&)> apply,
                              R busy) {
    // Generation and number are captured before the lock, so they describe the login at the moment
    // of the call.
    const uint64_t generation = state_->generation.load();
    const int32_t number = client_.Number();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // With maxWaiting_ of 3 and three jobs queued, a fourth call skips this branch and is
        // answered with busy.
        if (!stopping_ && jobs_.size() < maxWaiting_) {
            auto shared = std::make_shared<std::function<void(R&)>>(std::move(apply));
            jobs_.push_back(
                Job{generation,
                    [this, generation, number, fetch = std::move(fetch), shared](int cancelFd) {
                        auto result = std::make_shared<R>(fetch(cancelFd));
                        deliver(generation, number, [shared, result] { (*shared)(*result); });
                    }});
            wake_.notify_one();
            return;
        }
    }
    // The busy answer goes through deliver as well, so it obeys the same staleness checks as a
    // real one.
    auto result = std::make_shared<R>(std::move(busy));
    auto shared = std::make_shared<std::function<void(R&)>>(std::move(apply));
    deliver(generation, number, [shared, result] { (*shared)(*result); });
}

// The link parameters are copied at submit time, so a queued job uses the settings in force when
// it was asked for.
void TDataServerCalls::command(Array in, std::function<void(int32_t code, const Value& out)> then) {
    LinkParams link = client_.Link();
    submit<Exchanged>([link, in](int fd) { return Exchange(link, in, fd); },
                      [this, in, then](Exchanged& ex) {
                          Value out;
                          // Finish interprets the exchange against the request; its code and the
                          // filled out value go to then.
                          then(client_.Finish(in, ex, out, true), out);
                      },
                      busyExchange());
}

void TDataServerCalls::GetBalance(
    std::function<void(int32_t code, double balance, double second)> done) {
    Array in = client_.BalanceRequest();
    auto then = [this, done](int32_t code, const Value& out) {
        // done receives these zeros with whatever code ReadBalance returns when it does not fill
        // them.
        double balance = 0, second = 0;
        code = client_.ReadBalance(code, out, balance, second);
        if (done) done(code, balance, second);
    };
    command(std::move(in), std::move(then));
}

void TDataServerCalls::SearchUsers(
    Array criteria, int32_t page,
    std::function<void(int32_t code, const Table& rows, int32_t pageSize)> done) {
    Array in = client_.SearchUsersRequest(criteria, page);
    auto then = [this, done](int32_t code, const Value& out) {
        Table rows;
        int32_t pageSize = 0;
        code = client_.ReadSearchUsers(code, out, rows, pageSize);
        if (done) done(code, rows, pageSize);
    };
    command(std::move(in), std::move(then));
}

void TDataServerCalls::CheckNewVersion(
    std::function<void(int32_t code, const std::string& version, const std::string& address)>
        done) {
    Array in = client_.NewVersionRequest();
    auto then = [this, done](int32_t code, const Value& out) {
        std::string version, address;
        code = client_.ReadNewVersion(code, out, version, address);
        if (done) done(code, version, address);
    };
    command(std::move(in), std::move(then));
}

void TDataServerCalls::GetOfflineMessages(
    std::function<void(int32_t code, const Table& rows)> done) {
    Array in = client_.OfflineMessagesRequest();
    auto then = [this, done](int32_t code, const Value& out) {
        Table rows;
        code = client_.ReadOfflineMessages(code, out, rows);
        if (done) done(code, rows);
    };
    command(std::move(in), std::move(then));
}

void TDataServerCalls::AddFriend(int32_t friendId, int32_t groupId, bool flag, ResultFn done) {
    Array in = client_.AddFriendRequest(friendId, groupId, flag);
    auto then = [this, done, friendId, groupId](int32_t code, const Value& out) {
        int result = client_.ApplyAddFriend(code, out, friendId, groupId);
        if (done) done(result);
    };
    command(std::move(in), std::move(then));
}

// Returns the chosen id at once, before the server answers; if no id is available, done(5, 0) runs
// immediately and 0 is returned.
int32_t TDataServerCalls::AddFriendGroup(std::string caption,
                                         std::function<void(int32_t code, int32_t groupId)> done) {
    int32_t groupId = 0;
    if (!client_.NextFriendGroupId(groupId)) {
        if (done) done(5, 0);
        return 0;
    }
    // A group asked for before the last one's answer came must not get its id.
    groupId = std::max(groupId, lastGroupId_ + 1);
    lastGroupId_ = groupId;
    Array in = client_.AddFriendGroupRequest(groupId, caption);
    auto then = [this, done, groupId, caption](int32_t code, const Value&) {
        code = client_.ApplyAddFriendGroup(code, groupId, caption);
        if (done) done(code, groupId);
    };
    command(std::move(in), std::move(then));
    return groupId;
}

void TDataServerCalls::RemoveFriend(int32_t friendId, ResultFn done) {
    Array in = client_.RemoveFriendRequest(friendId);
    auto then = [this, done, friendId](int32_t code, const Value&) {
        int result = client_.ApplyRemoveFriend(code, friendId);
        if (done) done(result);
    };
    command(std::move(in), std::move(then));
}

void TDataServerCalls::RemoveFriendGroup(int32_t groupId, ResultFn done) {
    Array in = client_.RemoveFriendGroupRequest(groupId);
    auto then = [this, done, groupId](int32_t code, const Value&) {
        int result = client_.ApplyRemoveFriendGroup(code, groupId);
        if (done) done(result);
    };
    command(std::move(in), std::move(then));
}

void TDataServerCalls::MoveFriend(int32_t friendId, int32_t groupId, ResultFn done) {
    Array in = client_.MoveFriendRequest(friendId, groupId);
    auto then = [this, done, friendId, groupId](int32_t code, const Value&) {
        int result = client_.ApplyMoveFriend(code, friendId, groupId);
        if (done) done(result);
    };
    command(std::move(in), std::move(then));
}

void TDataServerCalls::RenameFriendGroup(int32_t groupId, std::string caption, ResultFn done) {
    Array in = client_.RenameFriendGroupRequest(groupId, caption);
    auto then = [this, done, groupId, caption](int32_t code, const Value&) {
        int result = client_.ApplyRenameFriendGroup(code, groupId, caption);
        if (done) done(result);
    };
    command(std::move(in), std::move(then));
}

// busy holds one busy exchange per refreshed table name, so ApplyFriendTables gets the same shape
// whether or not the job ran.
void TDataServerCalls::RefreshFriendTables(std::function<void()> done) {
    using Tables = std::vector<std::pair<std::string, Exchanged>>;
    LinkParams link = client_.Link();
    Tables busy;
    for (const auto& name : TdmDataClient::RefreshedTables())
        busy.emplace_back(name, busyExchange());
    submit<Tables>(
        [link](int fd) { return FetchTables(link, TdmDataClient::RefreshedTables(), fd); },
        [this, done](Tables& fetched) {
            client_.ApplyFriendTables(fetched);
            if (done) done();
        },
        std::move(busy));
}

// Upload and synchronisation share one job and one cancel fd, with the upload going first; data is
// captured by reference, so it must outlive the answer.
void TDataServerCalls::SyncFriendData(appdb::TUserData& data, ResultFn done) {
    struct Fetched {
        Array uploadIn;
        std::optional<Exchanged> upload;
        SyncFetch sync;
    };
    Fetched request;
    bool pending = false;
    try {
        Table groups, list;
        // If this throws, pending stays false and only the synchronisation runs.
        pending = data.PendingFriendUpload(groups, list);
        if (pending) request.uploadIn = client_.UploadFriendDataRequest(groups, list);
    } catch (const std::exception& e) {
        // Not readable now: the changes stay pending for the next login.
        client_.LogFmt(0, "read pending friend changes fail, " + std::string(e.what()));
    }
    StoredVersions stored = client_.StoredTableVersions();
    LinkParams link = client_.Link();
    Fetched busy;
    // busy has no upload, so its apply skips clearing the pending changes.
    busy.sync.versions = busyExchange();
    submit<Fetched>(
        [link, stored, pending, uploadIn = request.uploadIn](int fd) {
            Fetched f;
            if (pending) {
                f.uploadIn = uploadIn;
                f.upload = Exchange(link, uploadIn, fd);
            }
            f.sync = FetchFriendSync(link, stored, fd);
            return f;
        },
        [this, &data, done](Fetched& f) {
            if (f.upload) {
                Value out;
                // Kept pending until the server has taken the data.
                if (client_.Finish(f.uploadIn, *f.upload, out, true) == 0) {
                    try {
                        data.ClearPendingUpload();
                    } catch (const std::exception& e) {
                        client_.LogFmt(0, "clear pending upload fail, " + std::string(e.what()));
                    }
                }
            }
            // Runs whether or not the upload was accepted; the upload's outcome does not change
            // result.
            int result = client_.ApplyFriendSync(f.sync);
            if (done) done(result);
        },
        std::move(busy));
}

}  // namespace dataserver
