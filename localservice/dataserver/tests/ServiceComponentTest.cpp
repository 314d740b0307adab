/*
 * Checks FromServiceConfig and DataServerComponent against account text parsed by ParseConfig or
 * loaded from the demo file. The first test confirms that an account started through LocalService
 * is served with its display name and alias. The second confirms that friendships written on one
 * side come out on both, and that friend commands change them. The third confirms that the demo
 * file's accounts are friends. Each request uses its own loopback connection and the hex key that
 * FromServiceConfig produced.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>

#include "dsproto/Codec.h"
#include "localdataserver/DataServer.h"
#include "localdataserver/ServiceComponent.h"

using namespace localdataserver;
using namespace std::chrono_literals;

TEST(ServiceComponent, ServesTheConfiguredAccountsWithTheService) {
    auto parsed = localservice::ParseConfig(
        "[account]\nnumber = 10001\nalias = alice\npassword = alice\nname = Alice "
        "Demo\naccount_value = 100\n");
    ASSERT_TRUE(parsed.config) << parsed.error->Text();
    DataServerConfig cfg = FromServiceConfig(*parsed.config);
    ASSERT_EQ(cfg.accounts.size(), 1u);
    const std::string key = cfg.accounts[0].passwordKey;
    // 32 hex characters, two per key byte.
    EXPECT_EQ(key.size(), 32u);

    localservice::LocalService service(*parsed.config);
    auto component = std::make_unique<DataServerComponent>(cfg, 0);
    DataServerComponent* ds = component.get();
    service.AddComponent(std::move(component));
    service.Start("127.0.0.1");
    // The component was asked for port 0, so a nonzero Port shows it reports the port bound by the
    // service start.
    ASSERT_NE(ds->Port(), 0);

    auto deadline = std::chrono::steady_clock::now() + 10s;
    int fd = dsproto::connectTo("127.0.0.1", ds->Port(), deadline);
    dsproto::writeFrame(fd,
                        dsproto::encode(dsproto::Value(dsproto::Array{
                            dsproto::Value(dsproto::kDownloadTable), dsproto::Value(10001),
                            dsproto::Value(key), dsproto::Value("NUVMYINFO")})),
                        deadline);
    dsproto::Value reply = dsproto::decode(dsproto::readFrame(fd, deadline));
    ::close(fd);
    ASSERT_EQ(reply.array()[0].asInt(), 0);
    EXPECT_EQ(reply.array()[2].table().cell(0, "UserName").asText(), "Alice Demo");
    EXPECT_EQ(reply.array()[2].table().cell(0, "Alias").asText(), "alice");
    service.Stop();
}

namespace {

// Sends one request on a new connection and returns the whole decoded reply, status included.
dsproto::Value ask(uint16_t port, dsproto::Array in) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    int fd = dsproto::connectTo("127.0.0.1", port, deadline);
    dsproto::writeFrame(fd, dsproto::encode(dsproto::Value(std::move(in))), deadline);
    dsproto::Value reply = dsproto::decode(dsproto::readFrame(fd, deadline));
    ::close(fd);
    return reply;
}

// Returns the (UserID, DisplayAs) pairs in the order the server lists them; it expects a
// successful reply with a table at index 2.
std::vector<std::pair<int64_t, std::string>> friendList(uint16_t port, int32_t number,
                                                        const std::string& key) {
    dsproto::Value reply =
        ask(port, {dsproto::Value(dsproto::kDownloadTable), dsproto::Value(number),
                   dsproto::Value(key), dsproto::Value("NUVFRIENDLIST")});
    std::vector<std::pair<int64_t, std::string>> out;
    const dsproto::Table& t = reply.array().at(2).table();
    for (size_t r = 0; r < t.rows.size(); ++r)
        out.emplace_back(t.cell(r, "UserID").asInt(), t.cell(r, "DisplayAs").asText());
    return out;
}

}  // namespace

// Friendships of the account file are served both ways, and the friend commands change
// what is served.
TEST(ServiceComponent, FriendsOfTheAccountFileAreServedAndFollowCommands) {
    auto parsed = localservice::ParseConfig(
        "[account]\nnumber = 10001\nalias = alice\npassword = alice\nfriend = 10002\n"
        "friend = 10003\n"
        "[account]\nnumber = 10002\nalias = bob\npassword = bob\nname = Bob Demo\n"
        "friend = 10001\n"
        "[account]\nnumber = 10003\nalias = carol\npassword = carol\n");
    ASSERT_TRUE(parsed.config) << parsed.error->Text();
    DataServerConfig cfg = FromServiceConfig(*parsed.config);
    DataServer server(cfg);
    uint16_t port = server.Start("127.0.0.1", 0);
    std::map<int32_t, std::string> keys;
    // Keys come from the converted configuration, the same hex form the server checks.
    for (const auto& a : cfg.accounts) keys[a.number] = a.passwordKey;

    using L = std::vector<std::pair<int64_t, std::string>>;
    // 10001 names both friends; 10002 names 10001 back but still gets one entry; 10003 names no
    // one yet gets 10001. DisplayAs uses the name when set, otherwise the alias.
    EXPECT_EQ(friendList(port, 10001, keys[10001]), (L{{10002, "Bob Demo"}, {10003, "carol"}}));
    EXPECT_EQ(friendList(port, 10002, keys[10002]), (L{{10001, "alice"}}));
    EXPECT_EQ(friendList(port, 10003, keys[10003]), (L{{10001, "alice"}}));

    int32_t before = server.TableVersion(10003, "NUVFRIENDLIST");
    // carol adds bob to group 1 and then removes alice. That leaves only 10002 and must raise her
    // list's version.
    dsproto::Value r = ask(port, {dsproto::Value(dsproto::kAddFriend), dsproto::Value(10003),
                                  dsproto::Value(keys[10003]), dsproto::Value(10002),
                                  dsproto::Value(1), dsproto::Value(false)});
    ASSERT_EQ(r.array()[0].asInt(), 0);
    r = ask(port, {dsproto::Value(dsproto::kRemoveFriend), dsproto::Value(10003),
                   dsproto::Value(keys[10003]), dsproto::Value(10001)});
    ASSERT_EQ(r.array()[0].asInt(), 0);
    L after = friendList(port, 10003, keys[10003]);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].first, 10002);
    EXPECT_GT(server.TableVersion(10003, "NUVFRIENDLIST"), before);
    server.Stop();
}

// The demo file parses, and its accounts are friends.
TEST(ServiceComponent, DemoAccountsAreFriends) {
    auto parsed = localservice::LoadConfigFile(OMBRIX_DEMO_ACCOUNTS);
    ASSERT_TRUE(parsed.config) << parsed.error->Text();
    DataServerConfig cfg = FromServiceConfig(*parsed.config);
    ASSERT_GE(cfg.accounts.size(), 3u);
    // The counts follow the demo file's account order: its first account has two friends and its
    // second one.
    EXPECT_EQ(cfg.accounts[0].friends.size(), 2u);
    EXPECT_EQ(cfg.accounts[1].friends.size(), 1u);
}
