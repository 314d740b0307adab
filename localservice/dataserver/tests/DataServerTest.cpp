/*
 * Tests DataServer over real loopback connections. The fixture starts a server with six demo
 * accounts on a port the system picks, and each helper opens a fresh connection, writes one
 * encoded request frame and decodes the single reply. A request is an array of command id, account
 * number and hex key, followed by the arguments. A reply holds a status at index 0 and, on
 * failure, the error code at index 2. The tests cover login checks, table versions, paged search,
 * scripted faults, malformed client input and reloading a store file.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "dsproto/Codec.h"
#include "localdataserver/DataServer.h"
#include "testsupport/TempDir.h"

using namespace localdataserver;
using namespace dsproto;
using namespace std::chrono_literals;

namespace {

// Every demo account shares this key, so one key logs in as any of them.
const std::string kKey = "0123456789abcdef0123456789abcdef";

// Account 1001 has two groups, one friend in group 2, one offline request and a balance of 12.5.
// Accounts 1002 to 1006 get aliases user0 to user4, Sex alternating 0,1,0,1,0 and ages 20 to 24. A
// search page size of 2 makes paging visible with only a few matches.
DataServerConfig demo() {
    DataServerConfig c;
    DemoAccount a;
    a.number = 1001;
    a.passwordKey = kKey;
    a.profile = {{"Alias", Value("alice")}, {"Sex", Value(0)}, {"Age", Value(30)}};
    a.groups = {{1, "Friends"}, {2, "Work"}};
    a.friends = {{1002, 2, "Bob"}};
    a.offline = {{1, 1003, "carol"}};
    a.balance = 12.5;
    c.accounts.push_back(a);
    for (int i = 0; i < 5; ++i) {
        DemoAccount b;
        b.number = 1002 + i;
        b.passwordKey = kKey;
        b.profile = {{"Alias", Value("user" + std::to_string(i))},
                     {"Sex", Value(i % 2)},
                     {"Age", Value(20 + i)}};
        c.accounts.push_back(b);
    }
    c.searchPageSize = 2;
    c.newestVersion = "2.5";
    c.downloadAddress = "https://example.invalid/get";
    return c;
}

class DataServerTest : public ::testing::Test {
protected:
    DataServer server{demo()};
    uint16_t port = 0;

    // Port 0 lets the system choose one, and Start returns the port actually bound.
    void SetUp() override { port = server.Start("127.0.0.1", 0); }

    int connect() { return connectTo("127.0.0.1", port, std::chrono::steady_clock::now() + 10s); }

    // One exchange on its own connection; throws the link/protocol errors.
    Array call(const Array& request) {
        // The descriptor is closed on success and on any exception, and the exception is rethrown
        // so tests can expect LinkError or ProtocolError.
        int fd = connect();
        try {
            auto deadline = std::chrono::steady_clock::now() + 10s;
            writeFrame(fd, encode(Value(request)), deadline);
            Value v = decode(readFrame(fd, deadline));
            ::close(fd);
            return v.array();
        } catch (...) {
            ::close(fd);
            throw;
        }
    }

    // A balance request sent on a new connection, whose answer is left to the test.
    int askBalance() {
        // The connection stays open and unread; the caller must read from it or close it.
        int fd = connect();
        writeFrame(fd, encode(Value(Array{Value(kBalance), Value(1001), Value(kKey)})),
                   std::chrono::steady_clock::now() + 10s);
        return fd;
    }

    static void expectNoAnswerYet(int fd) {
        // Passes only if reading fails by timing out within 200 ms. A frame arriving is a failure,
        // and a LinkError for any other reason fails the timedOut check.
        try {
            readFrame(fd, std::chrono::steady_clock::now() + 200ms);
            ADD_FAILURE() << "answered";
        } catch (const LinkError& e) {
            EXPECT_TRUE(e.timedOut());
        }
    }

    Array cmd(uint32_t id, Array args = {}, int32_t number = 1001, const std::string& key = kKey) {
        // Builds the login prefix and appends the arguments. number and key default to account
        // 1001 and the shared key.
        Array in{Value(id), Value(number), Value(key)};
        for (auto& a : args) in.push_back(a);
        return call(in);
    }
};

int32_t code(const Array& reply) {
    // A status of 0 maps to 0, and any other status returns the code at index 2. For example, a
    // refusal scripted with 517 gives 517.
    return reply[0].asInt() == 0 ? 0 : static_cast<int32_t>(reply[2].asInt());
}

}  // namespace

TEST_F(DataServerTest, AnswersOnlyTheRightKeyButVersionToAnyone) {
    // A wrong key and an unknown account both give kBadLogin. The version request below carries
    // only an empty text after its id, so it needs no login.
    EXPECT_EQ(code(cmd(kBalance, {}, 1001, "ffffffffffffffffffffffffffffffff")), kBadLogin);
    EXPECT_EQ(code(cmd(kBalance, {}, 4242)), kBadLogin);
    auto bal = cmd(kBalance);
    EXPECT_EQ(code(bal), 0);
    EXPECT_EQ(bal[2].asDouble(), 12.5);
    auto ver = call({Value(kNewestVersion), Value("")});
    EXPECT_EQ(ver[2].asText(), "2.5");
    EXPECT_EQ(ver[3].asText(), "https://example.invalid/get");
    EXPECT_EQ(code(cmd(0x12345678)), kUnknownCommand);
    EXPECT_EQ(code(cmd(kDownloadTable, {Value("NOSUCH")})), kUnknownTable);
    EXPECT_EQ(code(cmd(kMoveFriend, {Value("x")})), kBadArguments);
}

TEST_F(DataServerTest, FriendChangesCountTheirTableVersionsUp) {
    // The group table starts at version 1. The successful add raises it to 2, and the duplicate
    // add and the unknown-group rename leave it there.
    EXPECT_EQ(server.TableVersion(1001, "NUVFRIENDGROUP"), 1);
    EXPECT_EQ(code(cmd(kAddFriendGroup, {Value(3), Value("New")})), 0);
    EXPECT_EQ(code(cmd(kAddFriendGroup, {Value(3), Value("Again")})), kGroupExists);
    EXPECT_EQ(code(cmd(kRenameFriendGroup, {Value(9), Value("x")})), kNoSuchGroup);
    EXPECT_EQ(server.TableVersion(1001, "NUVFRIENDGROUP"), 2);

    // The arguments are the friend's number, the target group and a flag. The reply's table
    // carries the friend's profile, and 1004 is user2 because accounts start at 1002.
    auto added = cmd(kAddFriend, {Value(1004), Value(3), Value(true)});
    ASSERT_EQ(code(added), 0);
    EXPECT_EQ(added[2].table().cell(0, "Alias").asText(), "user2");
    EXPECT_EQ(code(cmd(kAddFriend, {Value(9999), Value(1), Value(true)})), kNoSuchUser);
    // Deleting group 3 moves its friend to group 1. After the add and this deletion, the friend
    // list's version is 2.
    EXPECT_EQ(code(cmd(kDeleteFriendGroup, {Value(3)})), 0);
    EXPECT_EQ(server.TableVersion(1001, "NUVFRIENDLIST"), 2);

    auto list = cmd(kDownloadTable, {Value("NUVFRIENDLIST")})[2].table();
    ASSERT_EQ(list.rows.size(), 2u);
    EXPECT_EQ(list.cell(1, "UserID").asInt(), 1004);
    EXPECT_EQ(list.cell(1, "GroupID").asInt(), 1);  // its group was deleted
    auto friends = cmd(kDownloadTable, {Value("NUVFRIENDS")})[2].table();
    EXPECT_EQ(friends.rows.size(), 2u);
    auto versions = cmd(kTableVersions)[2].table();
    EXPECT_EQ(versions.rows.size(), 4u);

    auto offline = cmd(kOfflineRequests)[2].table();
    ASSERT_EQ(offline.rows.size(), 1u);
    EXPECT_EQ(offline.cell(0, "FromAlias").asText(), "carol");
    // The offline requests are handed out once: a second fetch returns none.
    EXPECT_TRUE(cmd(kOfflineRequests)[2].table().rows.empty());
}

TEST_F(DataServerTest, SearchPagesThroughMatches) {
    // Index 7 filters by sex, so "M" keeps Sex 1 (user1 and user3). Indices 1 and 2 bound the age,
    // and index 9 holds alias text, which the test expects to match the lower-case aliases in
    // upper case.
    Array crit{Value(false), Value(0),   Value(199), Value(""),     Value(""), Value(""),
               Value(""),    Value("M"), Value(0),   Value("USER"), Value("")};
    auto p1 = cmd(kSearchUsers, {Value(1), Value(crit)});
    ASSERT_EQ(code(p1), 0);
    EXPECT_EQ(p1[3].asInt(), 2);
    EXPECT_EQ(p1[2].table().rows.size(), 2u);  // user1, user3 (Sex 1)
    // Two matches with a page size of 2 fill page 1, so page 2 is empty.
    EXPECT_TRUE(cmd(kSearchUsers, {Value(2), Value(crit)})[2].table().rows.empty());
    crit[7] = Value("");
    crit[1] = Value(20);
    crit[2] = Value(23);
    // Without the sex filter, ages 20 to 23 match user0 to user3. Those four matches put two rows
    // on page 2.
    EXPECT_EQ(cmd(kSearchUsers, {Value(2), Value(crit)})[2].table().rows.size(), 2u);
}

TEST_F(DataServerTest, ScriptedFaults) {
    // Faults are scripted per command id. Refuse answers with the given code, Drop ends the link
    // unanswered, Garbage sends an undecodable reply, and an empty fault restores normal answers.
    server.SetFault(kBalance, {Fault::Refuse, 517});
    EXPECT_EQ(code(cmd(kBalance)), 517);
    server.SetFault(kBalance, {Fault::Drop, 0});
    EXPECT_THROW(cmd(kBalance), LinkError);
    server.SetFault(kBalance, {Fault::Garbage, 0});
    EXPECT_THROW(cmd(kBalance), ProtocolError);
    server.SetFault(kBalance, {});
    EXPECT_EQ(code(cmd(kBalance)), 0);
    // All four balance requests are counted, including the ones a fault answered.
    EXPECT_EQ(server.CommandCount(kBalance), 4);

    // A stalled answer holds the link; the server still stops promptly.
    server.SetFault(0, {Fault::Stall, 0});
    int fd = askBalance();
    expectNoAnswerYet(fd);
    // Stop must return while a connection is still held open by a stalled answer.
    server.Stop();
    ::close(fd);
}

TEST_F(DataServerTest, AHeldAnswerIsSentOnceTheHoldEnds) {
    // Hold keeps the answer back until the fault is cleared, after which the same connection
    // receives the normal reply.
    server.SetFault(0, {Fault::Hold});
    int fd = askBalance();
    expectNoAnswerYet(fd);
    server.SetFault(0, {});
    Value v = decode(readFrame(fd, std::chrono::steady_clock::now() + 10s));
    ::close(fd);
    EXPECT_EQ(code(v.array()), 0);
    EXPECT_EQ(v.array()[2].asDouble(), 12.5);

    // A client that gives up while held only ends its own link.
    server.SetFault(0, {Fault::Hold});
    fd = askBalance();
    ::close(fd);
    server.SetFault(0, {});
    // The held request whose client closed does not block later requests.
    EXPECT_EQ(code(cmd(kBalance)), 0);
}

TEST_F(DataServerTest, GarbageFromAClientOnlyEndsThatLink) {
    int fd = connect();
    auto deadline = std::chrono::steady_clock::now() + 10s;
    // Content that does not decode makes the server end this link, so the read fails with
    // LinkError instead of a reply.
    writeFrame(fd, std::string("\xc1\xc1", 2), deadline);
    EXPECT_THROW(readFrame(fd, deadline), LinkError);
    ::close(fd);
    fd = connect();
    // Raw bytes written without writeFrame; the server ends this link as well, and the request
    // after it still succeeds.
    const char huge[4] = {'\x7f', '\x7f', '\x7f', '\x7f'};
    ASSERT_EQ(::write(fd, huge, 4), 4);
    EXPECT_THROW(readFrame(fd, deadline), LinkError);
    ::close(fd);
    EXPECT_EQ(code(cmd(kBalance)), 0);
}

// A server started again on the same file serves what the last one held, every kind
// of data with its own type; the passwords still come from the configuration.
TEST(DataServerStore, AServerStartedAgainServesWhatTheLastOneKept) {
    // The account is written through PutAccount, and the first server is destroyed at the end of
    // the block, before the second opens the same file.
    ombrix::testsupport::TempDir dir;
    DataServerConfig config = demo();
    config.storePath = (dir / "data.db").string();
    DemoAccount changed = demo().accounts[0];
    changed.profile["EMail"] = Value("a@example.invalid");
    changed.profile["Mobile"] = Value();
    changed.groups.push_back({7, "Ski club"});
    changed.friends.push_back({1003, 7, "Carol"});
    changed.offline.push_back({2, 1004, "dave"});
    changed.balance = 3.25;
    {
        DataServer first(config);
        first.PutAccount(changed);
    }
    // Only the configuration's key changes, so the second server's key must come from the
    // configuration while everything else comes from the file.
    config.accounts[0].passwordKey = "fedcba9876543210fedcba9876543210";
    DataServer second(config);
    const DemoAccount a = second.Account(1001);
    EXPECT_EQ(a.passwordKey, "fedcba9876543210fedcba9876543210");
    ASSERT_EQ(a.groups.size(), 3u);
    EXPECT_EQ(a.groups[2].caption, "Ski club");
    ASSERT_EQ(a.friends.size(), 2u);
    EXPECT_EQ(a.friends[1].userId, 1003);
    EXPECT_EQ(a.friends[1].groupId, 7);
    ASSERT_EQ(a.offline.size(), 2u);
    EXPECT_EQ(a.offline[1].fromAlias, "dave");
    EXPECT_EQ(a.balance, 3.25);
    EXPECT_EQ(a.profile.at("EMail").asText(), "a@example.invalid");
    // A null profile value and an integer one keep their types through the file, not just their
    // text.
    EXPECT_TRUE(a.profile.at("Mobile").isNull());
    EXPECT_TRUE(a.profile.at("Age").isInt());
    EXPECT_EQ(a.profile.at("Age").asInt(), 30);
    // The stored account's friend-list version, 2, is restored with it.
    EXPECT_EQ(second.TableVersion(1001, "NUVFRIENDLIST"), 2);
    // An account the file did not hold yet starts from the configuration.
    EXPECT_EQ(second.Account(1002).profile.at("Alias").asText(), "user0");
}
