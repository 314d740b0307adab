// Data-server commands on the worker against the real local data server, with
// answers handled on a real message loop.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <thread>

#include "ScratchUserData.h"
#include "dataserver/DataServerCalls.h"
#include "dsproto/Codec.h"
#include "localdataserver/DataServer.h"
#include "platform/main_loop.h"
#include "platform/messages.h"
#include "testsupport/TempDir.h"
#include "testsupport/WaitFor.h"

using namespace dataserver;
using namespace localdataserver;
using dsproto::Array;
using dsproto::Table;
using dsproto::Value;
using namespace std::chrono_literals;

namespace {

// Every demo account gets this password key, and the fixture opens the user database with the same
// key, so numbers 1001 and 1002 both open with it.
const std::string kKey = "0123456789abcdef0123456789abcdef";

// Builds three accounts, 1001 to 1003, whose aliases "user1001" to "user1003" all contain "user",
// and each gets group 1. Only 1001 gets a friend (1002 in group 1) and a balance of 12.5. The
// tests below expect exactly these values back from the server.
DataServerConfig demo() {
    DataServerConfig c;
    for (int32_t n : {1001, 1002, 1003}) {
        DemoAccount a;
        a.number = n;
        a.passwordKey = kKey;
        a.profile = {{"Alias", Value("user" + std::to_string(n))}, {"PublishStyle", Value(2)}};
        a.groups = {{1, "Friends"}};
        c.accounts.push_back(a);
    }
    // Index 0 is number 1001, the account login() opens; the loop above pushed three accounts, so
    // the index is valid.
    c.accounts[0].friends = {{1002, 1, "Bob"}};
    c.accounts[0].balance = 12.5;
    c.newestVersion = "3.1";
    c.downloadAddress = "https://example.invalid/ombrix";
    return c;
}

class DataServerCallsTest : public ::testing::Test {
protected:
    std::string dir;
    // Members are built in declaration order, so the server exists with the demo accounts before
    // SetUp asks it for a port.
    DataServer server{demo()};
    platform::MessageLoop loop;
    std::vector<std::string> logs;
    TdmDataClient* client = nullptr;
    std::unique_ptr<appdb::TUserData> data;
    std::unique_ptr<TDataServerCalls> calls;
    // Taken at construction on the test's thread, which SetUp then binds the loop to; callbacks
    // compare against it to prove they were run by the loop.
    std::thread::id loopThread = std::this_thread::get_id();

    void SetUp() override {
        loop.BindToCurrentThread();
        dir = ombrix::testsupport::MakeTempFolder("ombrix-dsc");
        TdmDataClient::Settings cs;
        cs.host = "127.0.0.1";
        // Port 0 lets the server pick a free port; the port it returns is the one the client
        // connects to.
        cs.port = server.Start("127.0.0.1", 0);
        cs.timeout = 30s;
        cs.log = [this](uint8_t, const std::string& l) {
            // Fails the test if the client delivers a log line on any thread but the loop's.
            EXPECT_EQ(std::this_thread::get_id(), loopThread) << l;
            logs.push_back(l);
        };
        cs.text = [](int id) { return "text " + std::to_string(id); };
        auto c = std::make_unique<TdmDataClient>(cs);
        // The client itself is moved into data below, which then owns it; this raw pointer and
        // calls only borrow it, so both must go before data does.
        client = c.get();
        appdb::TUserData::Settings s = ombrix::testsupport::ScratchUserData(
            dir, [](int id) { return "Group " + std::to_string(id); });
        s.backgroundFriendSync = true;
        data = std::make_unique<appdb::TUserData>(std::move(s), std::move(c));
        calls = std::make_unique<TDataServerCalls>(
            *client, [this](std::function<void()> fn) { loop.PostTask(std::move(fn)); });
    }

    void TearDown() override {
        // calls borrows the client that data owns, so it is destroyed first; the server stops only
        // after nothing can still talk to it.
        calls.reset();
        data.reset();
        server.Stop();
        std::filesystem::remove_all(dir);
    }

    // Runs the loop until done() holds; a 10 ms timer keeps firing meanwhile.
    int runUntil(const std::function<bool()>& done) {
        // Counts timer messages, so the caller can see that the loop kept ticking while it waited.
        int ticks = 0;
        platform::Handle target = platform::CreateMessageTarget(
            [&](const platform::Message& m) -> platform::LResult {
                if (m.id == platform::kMsgTimer) ++ticks;
                // done() is checked on every message to the target, so at least once per 10 ms
                // timer tick, and Quit ends Run once it holds.
                if (done()) loop.Quit();
                return 0;
            },
            &loop);
        platform::SetTimer(target, 1, 10ms);
        // A condition that already holds returns 0 ticks without running the loop, so posted tasks
        // stay unhandled.
        if (!done()) loop.Run();
        platform::KillTimer(target, 1);
        platform::DestroyMessageTarget(target);
        return ticks;
    }

    // Substring match over every log line collected so far.
    bool logged(const std::string& part) const {
        for (auto& l : logs)
            if (l.find(part) != std::string::npos) return true;
        return false;
    }

    // Only valid after a successful open, since the connection is open only between an open and a
    // close.
    Table query(const std::string& sql) { return appdb::queryTable(data->Connection(), sql); }

    void login() {
        // With backgroundFriendSync set, the open only marks the sync as due; TakeFriendSyncDue
        // reports it once and then clears it.
        ASSERT_TRUE(data->OpenUserDatabase(1001, kKey, true, true));
        // The open itself leaves the network to the worker.
        EXPECT_EQ(server.CommandCount(dsproto::kTableVersions), 0);
        ASSERT_TRUE(data->TakeFriendSyncDue());
        EXPECT_FALSE(data->TakeFriendSyncDue());
        int result = -1;
        // Performs the deferred sync on the worker; the answer comes back on the loop, and 0 means
        // success.
        calls->SyncFriendData(*data, [&](int r) {
            EXPECT_EQ(std::this_thread::get_id(), loopThread);
            result = r;
        });
        runUntil([&] { return result != -1; });
        ASSERT_EQ(result, 0);
    }
};

}  // namespace

TEST_F(DataServerCallsTest, LoginSyncAndEveryCommandAnswerOnTheLoop) {
    login();
    // The sync brought 1001's one friend, 1002, into the local friend list.
    EXPECT_EQ(query("select UserID from nuvFriendList").rows.size(), 1u);

    int answers = 0;
    double balance = 0;
    calls->GetBalance([&](int32_t code, double b, double) {
        EXPECT_EQ(code, 0);
        balance = b;
        ++answers;
    });
    std::string version;
    calls->CheckNewVersion([&](int32_t code, const std::string& v, const std::string&) {
        EXPECT_EQ(code, 0);
        version = v;
        ++answers;
    });
    size_t found = 0;
    calls->SearchUsers(Array{Value(false), Value(0), Value(199), Value(""), Value(""), Value(""),
                             Value(""), Value(""), Value(0), Value("user"), Value("")},
                       1, [&](int32_t code, const Table& rows, int32_t pageSize) {
                           EXPECT_EQ(code, 0);
                           EXPECT_GT(pageSize, 0);
                           found = rows.rows.size();
                           ++answers;
                       });
    calls->GetOfflineMessages([&](int32_t code, const Table&) {
        EXPECT_EQ(code, 0);
        ++answers;
    });
    int32_t newGroup = 0;
    // The group id is returned at once, before the server answers; the test checks that the id in
    // the answer matches it.
    const int32_t given = calls->AddFriendGroup("Golf \"club\"", [&](int32_t code, int32_t id) {
        EXPECT_EQ(code, 0);
        newGroup = id;
        ++answers;
    });
    calls->AddFriend(1003, 1, false, [&](int r) {
        EXPECT_EQ(r, 0);
        ++answers;
    });
    // Six commands were issued, so six callbacks mean every answer arrived.
    runUntil([&] { return answers == 6; });
    EXPECT_EQ(balance, 12.5);
    EXPECT_EQ(version, "3.1");
    EXPECT_EQ(found, 3u);  // the search does not leave out the one searching
    // Group 1 already exists, so the new group must get a higher id.
    ASSERT_GT(newGroup, 1);
    EXPECT_EQ(given, newGroup);  // the id was known before the server answered

    // Commands run in order, so a move after the group's creation finds it.
    std::vector<int> results;
    calls->MoveFriend(1003, newGroup, [&](int r) { results.push_back(r); });
    calls->RenameFriendGroup(newGroup, "Golf", [&](int r) { results.push_back(r); });
    calls->RemoveFriend(1002, [&](int r) { results.push_back(r); });
    // Group 99 does not exist, so this answer is 1, the last entry of results.
    calls->RemoveFriendGroup(99, [&](int r) { results.push_back(r); });  // refused: no group
    bool refreshed = false;
    // Runs after the four commands above, so its callback also shows that their answers were
    // handled.
    calls->RefreshFriendTables([&] { refreshed = true; });
    runUntil([&] { return refreshed; });
    EXPECT_EQ(results, (std::vector<int>{0, 0, 0, 1}));
    // 1002 was removed and 1003 moved, leaving one row: 1003 in the new group.
    Table list = query("select UserID, GroupID from nuvFriendList order by UserID");
    ASSERT_EQ(list.rows.size(), 1u);
    EXPECT_EQ(list.rows[0][0].asInt(), 1003);
    EXPECT_EQ(list.rows[0][1].asInt(), newGroup);
    EXPECT_EQ(query("select Caption from FriendGroup where GroupID=" + std::to_string(newGroup))
                  .rows[0][0]
                  .asText(),
              "Golf");
    EXPECT_EQ(server.Account(1001).friends.size(), 1u);
}

// A data server that never answers leaves the loop running: the timer keeps firing
// while every command waits, and answers asked for before a logout are never handled.
TEST_F(DataServerCallsTest, StalledServerNeverStallsTheLoop) {
    login();
    // From here the server stalls every command, so the balance request reaches it but is never
    // answered.
    server.SetFault(0, {Fault::Stall});
    int answered = 0;
    calls->GetBalance([&](int32_t, double, double) { ++answered; });
    calls->SyncFriendData(*data, [&](int) { ++answered; });
    calls->AddFriend(1003, 1, false, [&](int) { ++answered; });
    calls->RefreshFriendTables([&] { ++answered; });
    // Waits until the stalled balance command reaches the server; the other three queue behind it.
    int ticks = runUntil([&] { return server.CommandCount(dsproto::kBalance) == 1; });
    ticks = 0;
    // ticks is reused as a message counter inside done(), so the loop must handle at least 20
    // messages while nothing is answered.
    int more = runUntil([&] { return ++ticks >= 20; });
    EXPECT_GE(more, 1);
    EXPECT_EQ(answered, 0);

    // Logout: the command under way ends at once and nothing comes back.
    calls->DropPending();
    server.SetFault(0, {});
    int32_t code = -1;
    calls->GetBalance([&](int32_t c, double, double) { code = c; });
    runUntil([&] { return code != -1; });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(answered, 0);
    // AddFriend was still queued when dropped, so the server never saw it.
    EXPECT_EQ(server.CommandCount(dsproto::kAddFriend), 0);
}

// With a time-out the stalled commands come back as code 1 on the loop; a full queue
// answers at once with code 5.
TEST_F(DataServerCallsTest, TimedOutAndRefusedForLoadCommandsAnswerOnTheLoop) {
    login();
    client->SetTimeout(200ms);
    server.SetFault(0, {Fault::Stall});
    calls.reset();
    // Rebuilt with 1 as its last argument; with one command under way and one waiting, a further
    // command is refused.
    calls = std::make_unique<TDataServerCalls>(
        *client, [this](std::function<void()> fn) { loop.PostTask(std::move(fn)); }, 1);
    std::vector<int32_t> codes;
    auto balance = [&] {
        calls->GetBalance([&](int32_t c, double, double) {
            EXPECT_EQ(std::this_thread::get_id(), loopThread);
            codes.push_back(c);
        });
    };
    balance();
    ASSERT_TRUE(
        ombrix::testsupport::WaitFor([&] { return server.CommandCount(dsproto::kBalance) > 0; }));
    balance();
    balance();
    runUntil([&] { return codes.size() == 3; });
    // The third found the queue full (one under way, one waiting).
    EXPECT_EQ(codes, (std::vector<int32_t>{5, 1, 1}));
    EXPECT_TRUE(logged("too many data-server commands waiting"));
    EXPECT_TRUE(logged("timed out"));
}

// Answers for a caller that went away, or for a number no longer logged in, are dropped;
// destroying the worker with a command under way neither waits for it nor answers it.
TEST_F(DataServerCallsTest, AnswersForGoneCallersAreDropped) {
    login();
    int guarded = 0, plain = 0;
    {
        auto guard = std::make_unique<AnswerGuard>();
        calls->GetBalance(guard->Wrap([&](int32_t, double, double) { ++guarded; }));
        calls->GetBalance([&](int32_t, double, double) { ++plain; });
        // The guard goes before the answer is handled, so the wrapped callback is skipped while
        // the plain one runs.
        guard.reset();
    }
    runUntil([&] { return plain == 1; });
    EXPECT_EQ(guarded, 0);

    // Another number logged in before the answer was handled.
    int other = 0;
    calls->RenameFriendGroup(1, "Mine", [&](int) { ++other; });
    ASSERT_TRUE(ombrix::testsupport::WaitFor(
        [&] { return server.CommandCount(dsproto::kRenameFriendGroup) > 0; }));
    // Switches the logged-in number while the rename for 1001 is under way; its answer is then
    // dropped.
    ASSERT_TRUE(data->OpenUserDatabase(1002, kKey, true, true));
    int done = 0;
    // Commands answer in order, so once this one has answered, the rename's answer has already
    // been dealt with.
    calls->GetBalance([&](int32_t, double, double) { ++done; });
    runUntil([&] { return done == 1; });
    EXPECT_EQ(other, 0);

    server.SetFault(0, {Fault::Stall});
    calls->GetBalance([&](int32_t, double, double) { ++done; });
    ASSERT_TRUE(
        ombrix::testsupport::WaitFor([&] { return server.CommandCount(dsproto::kBalance) >= 4; }));
    calls.reset();
    // Returns without running the loop; ProcessPending then handles anything posted, and done
    // staying at 1 shows the destroyed worker posted no answer.
    runUntil([] { return true; });
    loop.ProcessPending();
    EXPECT_EQ(done, 1);
}
