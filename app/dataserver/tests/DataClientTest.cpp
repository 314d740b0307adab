// The data-server client against the real local data server on loopback,
// writing into a real per-user database.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "ScratchUserData.h"
#include "dataserver/DataClient.h"
#include "dsproto/Codec.h"
#include "localdataserver/DataServer.h"
#include "testsupport/TempDir.h"

using namespace dataserver;
using namespace localdataserver;
using dsproto::Array;
using dsproto::Table;
using dsproto::Value;
using namespace std::chrono_literals;

namespace {

// Every demo account and login() use this key, so the client's key matches the server's.
const std::string kKey = "0123456789abcdef0123456789abcdef";

DemoAccount account(int32_t n, std::map<std::string, Value> profile) {
    DemoAccount a;
    a.number = n;
    a.passwordKey = kKey;
    a.profile = std::move(profile);
    return a;
}

// Five accounts; only 1001 logs in, owning groups 1, 2 and 5 and friends 1002 in group 2 and 1003
// in group 1. The tests expect PublishStyle 0 to blank company and phone details even for friends,
// 1 to show them only to friends, and 2 to show them to anyone, while Mobile is always kept and
// surrounding spaces are trimmed.
DataServerConfig demo() {
    DataServerConfig c;
    DemoAccount owner = account(1001, {{"UserName", Value("Owner")},
                                       {"Alias", Value("me")},
                                       {"Mobile", Value(" 555 ")},
                                       {"BaseInfoStyle", Value(2)},
                                       {"PublishStyle", Value(0)}});
    // Group 5 is the largest id, which is why a new group later gets 6; its caption holds quotes
    // to check they survive a round trip.
    owner.groups = {{1, "Friends"}, {2, "Work"}, {5, "Golf \"club\""}};
    owner.friends = {{1002, 2, "Bob"}, {1003, 1, "Carol"}};
    owner.balance = 12.5;
    // A negative value checks that GetBalance passes second through unchanged.
    owner.second = -1;
    c.accounts.push_back(owner);
    c.accounts.push_back(account(1002, {{"Alias", Value("bob")},
                                        {"PublishStyle", Value(1)},
                                        {"CompanyName", Value("Acme")},
                                        {"APhone", Value("111")},
                                        {"Mobile", Value(" 222 ")},
                                        {"CITY", Value(" Paris ")},
                                        {"EMail", Value("bob@example.invalid")},
                                        {"Trade", Value(3)}}));
    c.accounts.push_back(account(1003, {{"Alias", Value("carol")},
                                        {"PublishStyle", Value(0)},
                                        {"CompanyName", Value("Hidden Inc")},
                                        {"HPhone", Value("444")},
                                        {"Mobile", Value("333")},
                                        {"Age", Value(41)}}));
    c.accounts.push_back(account(1004, {{"Alias", Value("stranger")},
                                        {"PublishStyle", Value(1)},
                                        {"CompanyName", Value("Stranger Co")},
                                        {"Mobile", Value("777")}}));
    c.accounts.push_back(account(1005, {{"Alias", Value("open")},
                                        {"PublishStyle", Value(2)},
                                        {"CompanyName", Value("Open Ltd")}}));
    // Read back by CheckNewVersion in SearchOfflineAndVersionAnswers.
    c.newestVersion = "3.1";
    c.downloadAddress = "https://example.invalid/ombrix";
    return c;
}

// One record per messageBox call, so tests can check title, text and kind.
struct Box {
    std::string title, text;
    TdmDataClient::BoxKind kind;
};

class DataClientTest : public ::testing::Test {
protected:
    std::string dir;
    // Built from demo() with the fixture; SetUp starts it on port 0 and reads back the port the
    // system chose.
    DataServer server{demo()};
    uint16_t port = 0;
    std::vector<Box> boxes;
    std::vector<std::string> logs;
    // Returned for text id 102; CheckNewVersion sends it upper-cased as its second element, as the
    // version test shows.
    std::string partnerText = "tArV";
    TdmDataClient* client = nullptr;
    std::unique_ptr<appdb::TUserData> data;

    void SetUp() override {
        dir = ombrix::testsupport::MakeTempFolder("ombrix-ds");
        port = server.Start("127.0.0.1", 0);

        TdmDataClient::Settings cs;
        cs.host = "127.0.0.1";
        cs.port = port;
        cs.timeout = 10s;
        cs.log = [this](uint8_t, const std::string& l) { logs.push_back(l); };
        // Id 2939 carries format markers; the refusal test expects code 3 to give "Unknown error 3
        // (100%% %s)", so only the first marker is filled and the rest stays literal.
        cs.text = [this](int id) {
            if (id == 102) return partnerText;
            if (id == 2939) return std::string("Unknown error %d (100%% %s)");
            return "text " + std::to_string(id);
        };
        cs.messageBox = [this](const std::string& t, const std::string& x,
                               TdmDataClient::BoxKind k) {
            boxes.push_back({t, x, k});
        };
        cs.appCaption = [] { return std::string("Ombrix"); };
        // client is a raw view of an object whose ownership moves into data; it stays valid until
        // data.reset in TearDown.
        auto c = std::make_unique<TdmDataClient>(cs);
        client = c.get();

        appdb::TUserData::Settings s = ombrix::testsupport::ScratchUserData(
            dir, [](int id) { return "Group " + std::to_string(id); });
        // The scratch settings name default groups "Group <id>"; these are what the login merges
        // into the account.
        data = std::make_unique<appdb::TUserData>(std::move(s), std::move(c));
    }

    void TearDown() override {
        // data goes first so the client and database are closed before the server stops and the
        // folder is removed.
        data.reset();
        server.Stop();
        std::filesystem::remove_all(dir);
    }

    appdb::Database& db() { return data->Connection(); }

    Table query(const std::string& sql) { return appdb::queryTable(db(), sql); }

    // Everything the friend operations may touch, as text.
    std::string snapshot() {
        std::string out;
        // nuvFriends is limited to a few columns, enough to see friend rows added, removed or
        // blanked.
        for (const char* sql :
             {"select * from FriendGroup order by GroupID",
              "select * from nuvFriendList order by UserID",
              "select OwnerNuv, UserID, CompanyName, Mobile from nuvFriends order by UserID",
              "select * from nuvUserTableVer order by TableName"}) {
            Table t = query(sql);
            for (auto& row : t.rows) {
                for (auto& v : row) out += v.asText() + "|";
                out += "\n";
            }
            out += "--\n";
        }
        return out;
    }

    bool logged(const std::string& part) const {
        for (auto& l : logs)
            if (l.find(part) != std::string::npos) return true;
        return false;
    }

    // Opening with the demo key runs the login, including the first friend synchronisation.
    void login() { ASSERT_TRUE(data->OpenUserDatabase(1001, kKey, true, true)); }

    // For each of the four synchronised tables, the stored version row must exist and equal the
    // server's current version for account 1001.
    void expectInStepWithServer() {
        for (const char* t : {"NUVFRIENDGROUP", "NUVFRIENDLIST", "NUVFRIENDS", "NUVMYINFO"}) {
            auto v = query(
                std::string(
                    "select DataVer from nuvUserTableVer where OwnerNuv=1001 and TableName='") +
                t + "'");
            ASSERT_EQ(v.rows.size(), 1u) << t;
            EXPECT_EQ(v.rows[0][0].asInt(), server.TableVersion(1001, t)) << t;
        }
    }
};

}  // namespace

TEST_F(DataClientTest, LoginBringsFriendTablesToTheServersVersions) {
    login();
    EXPECT_TRUE(boxes.empty());
    // Four downloads, one for each table that expectInStepWithServer checks.
    EXPECT_EQ(server.CommandCount(dsproto::kDownloadTable), 4);
    expectInStepWithServer();

    // The new file's default groups were merged into the account, then mirrored back.
    auto groups = query("select GroupID, Caption from FriendGroup order by GroupID");
    DemoAccount serverSide = server.Account(1001);
    // The account ends up with the scratch file's default group plus groups 1, 2 and 5, so the
    // ordered local rows put group 5 at index 3.
    ASSERT_EQ(groups.rows.size(), serverSide.groups.size());
    EXPECT_EQ(groups.cell(0, "Caption").asText(), "Friends");
    EXPECT_EQ(groups.cell(3, "Caption").asText(), "Golf \"club\"");

    auto list =
        query("select OwnerNuv, UserID, GroupID, DisplayAs from nuvFriendList order by UserID");
    ASSERT_EQ(list.rows.size(), 2u);
    EXPECT_EQ(list.rows[0], (std::vector<Value>{1001, 1002, 2, "Bob"}));

    // A friend who shows details to friends keeps them; one who shows them to nobody loses them.
    auto bob = query("select * from nuvFriends where UserID=1002");
    ASSERT_EQ(bob.rows.size(), 1u);
    EXPECT_EQ(bob.cell(0, "CompanyName").asText(), "Acme");
    EXPECT_EQ(bob.cell(0, "Mobile").asText(), "222");
    EXPECT_EQ(bob.cell(0, "CITY").asText(), "Paris");
    // EMail comes back null even though account 1002 publishes to friends.
    EXPECT_TRUE(bob.cell(0, "EMail").isNull());
    EXPECT_EQ(bob.cell(0, "OwnerNuv").asInt(), 1001);
    auto carol = query("select * from nuvFriends where UserID=1003");
    ASSERT_EQ(carol.rows.size(), 1u);
    // Account 1003 publishes to nobody: company, phone, trade and city are blanked, but Mobile and
    // Age are kept.
    EXPECT_EQ(carol.cell(0, "CompanyName").asText(), "");
    EXPECT_EQ(carol.cell(0, "HPhone").asText(), "");
    EXPECT_EQ(carol.cell(0, "Trade").asInt(), 0);
    EXPECT_EQ(carol.cell(0, "Mobile").asText(), "333");
    EXPECT_EQ(carol.cell(0, "Age").asInt(), 41);
    EXPECT_EQ(carol.cell(0, "CITY").asText(), "");

    appdb::TUserAccount acc;
    data->LoadAccount(1001, acc);
    EXPECT_EQ(acc.BaseInfoStyle, 2);
    EXPECT_EQ(acc.MyAlias, u"me");
    auto me = query("select Mobile, UserStatus, RegisterTime from MyInfo where UserID=1001");
    // The owner's " 555 " is trimmed when stored.
    EXPECT_EQ(me.cell(0, "Mobile").asText(), "555");
    EXPECT_EQ(me.cell(0, "UserStatus").asInt(), 2);
    EXPECT_GT(me.cell(0, "RegisterTime").asDouble(), 40000.0);

    // Same number and key again in this run: no second synchronisation.
    ASSERT_TRUE(data->OpenUserDatabase(1001, kKey, true, true));
    // The table-versions command was sent once, by the first open only.
    EXPECT_EQ(server.CommandCount(dsproto::kTableVersions), 1);
}

TEST_F(DataClientTest, OnlyTablesWithANewServerVersionAreFetched) {
    login();
    // The owner's own row, which no friend list names, checks that a refetch of nuvFriends leaves
    // it alone.
    db().exec(
        "insert into nuvFriends (OwnerNuv, UserID, CompanyName, Mobile) values (1001, 1001, "
        "'Mine', '9')");
    EXPECT_EQ(client->SyncFriendData(), 0);
    EXPECT_EQ(server.CommandCount(dsproto::kDownloadTable), 4);  // nothing new

    DemoAccount a = server.Account(1001);
    a.friends.push_back({1005, 1, "Open"});
    server.PutAccount(a);
    EXPECT_EQ(client->SyncFriendData(), 0);
    // Adding one friend on the server makes the second sync download four more tables, 4 to 8.
    EXPECT_EQ(server.CommandCount(dsproto::kDownloadTable), 8);
    expectInStepWithServer();
    EXPECT_EQ(query("select count(*) from nuvFriendList").rows[0][0].asInt(), 3);
    auto own = query("select CompanyName, Mobile from nuvFriends where UserID=1001");
    ASSERT_EQ(own.rows.size(), 1u);  // the owner's own row survives and keeps its details
    EXPECT_EQ(own.rows[0], (std::vector<Value>{"Mine", "9"}));
    EXPECT_EQ(query("select CompanyName from nuvFriends where UserID=1005").rows[0][0].asText(),
              "Open Ltd");
}

TEST_F(DataClientTest, TableVersionChecks) {
    login();
    Table table;
    table.columns = {"TableName", "DataVer"};
    // The second name is lower case, so it does not match NUVFRIENDLIST.
    table.rows = {{Value("NUVFRIENDS"), Value(7)}, {Value("nuvfriendlist"), Value(3)}};
    StoredVersions versions;
    std::string why;
    ASSERT_TRUE(ParseTableVersions(Value(dsproto::makeReply(Value(table))), versions, why));
    db().exec("delete from nuvUserTableVer");
    int32_t sv = -5;
    // Not named by the server (names match exactly): counts as current.
    EXPECT_TRUE(client->IsTableCurrent(versions, "NUVFRIENDLIST", sv));
    EXPECT_EQ(sv, 0);
    EXPECT_FALSE(client->IsTableCurrent(versions, "NUVFRIENDS", sv));
    EXPECT_EQ(sv, 7);
    // A stored 6 against the server's 7 is still out of date.
    client->StoreTableVersion("NUVFRIENDS", 6);
    EXPECT_FALSE(client->IsTableCurrent(versions, "NUVFRIENDS", sv));
    // After storing -1, NUVFRIENDS counts as current against 7; for NUVMYINFO, which has no row,
    // -1 stores 1.
    client->StoreTableVersion("NUVFRIENDS", -1);
    EXPECT_TRUE(client->IsTableCurrent(versions, "NUVFRIENDS", sv));
    client->StoreTableVersion("NUVMYINFO", -1);
    EXPECT_EQ(
        query("select DataVer from nuvUserTableVer where TableName='NUVMYINFO'").rows[0][0].asInt(),
        1);
}

TEST_F(DataClientTest, AcceptedFriendChangesApplyLocallyAndStayInStep) {
    login();
    // Quotes, a semicolon, SQL text and LIKE wildcards: the caption must be stored verbatim
    // locally and on the server.
    const std::string hostile = "x\"); drop table FriendGroup; --'%_";
    int32_t gid = 0;
    EXPECT_EQ(client->AddFriendGroup(gid, hostile), 0);
    EXPECT_EQ(gid, 6);  // one above the largest id
    EXPECT_EQ(query("select Caption from FriendGroup where GroupID=6").rows[0][0].asText(),
              hostile);
    EXPECT_EQ(server.Account(1001).groups.back().caption, hostile);
    EXPECT_EQ(client->RenameFriendGroup(6, "Renamed 'n' \"q\""), 0);
    EXPECT_EQ(query("select Caption from FriendGroup where GroupID=6").rows[0][0].asText(),
              "Renamed 'n' \"q\"");

    // Details that a stranger hides are blanked: the profile arrives before the friend row.
    EXPECT_EQ(client->AddFriend(1004, 6, true), 0);
    auto stranger = query("select CompanyName, Mobile from nuvFriends where UserID=1004");
    EXPECT_EQ(stranger.rows[0], (std::vector<Value>{"", "777"}));
    EXPECT_EQ(client->AddFriend(1005, 6, true), 0);
    EXPECT_EQ(query("select CompanyName from nuvFriends where UserID=1005").rows[0][0].asText(),
              "Open Ltd");
    EXPECT_EQ(client->MoveFriend(1002, 6), 0);
    EXPECT_EQ(query("select GroupID from nuvFriendList where UserID=1002").rows[0][0].asInt(), 6);
    EXPECT_EQ(client->RemoveFriend(1003), 0);
    EXPECT_EQ(query("select count(*) from nuvFriends where UserID=1003").rows[0][0].asInt(), 0);
    EXPECT_EQ(client->RemoveFriendGroup(6), 0);
    // Group 6 held 1004, 1005 and 1002, and 1003 is already gone, so removing group 6 leaves
    // exactly those three in group 1.
    EXPECT_EQ(query("select count(*) from nuvFriendList where GroupID=1").rows[0][0].asInt(), 3);

    // Each side counted the same changes, so a synchronisation finds nothing to fetch.
    int downloads = server.CommandCount(dsproto::kDownloadTable);
    EXPECT_EQ(client->SyncFriendData(), 0);
    EXPECT_EQ(server.CommandCount(dsproto::kDownloadTable), downloads);
    expectInStepWithServer();
    EXPECT_TRUE(boxes.empty());
}

TEST_F(DataClientTest, RefusedFriendChangesChangeNothingLocally) {
    login();
    int32_t gid = 0;
    struct Op {
        const char* name;
        uint32_t command;
        std::function<int()> run;
    };
    // AddFriendGroup's result is mapped to 0 or 1 so all six operations are checked against the
    // same failure value.
    std::vector<Op> ops = {
        {"add group", dsproto::kAddFriendGroup,
         [&] { return client->AddFriendGroup(gid, "G") == 0 ? 0 : 1; }},
        {"rename group", dsproto::kRenameFriendGroup,
         [&] { return client->RenameFriendGroup(2, "New"); }},
        {"remove group", dsproto::kDeleteFriendGroup, [&] { return client->RemoveFriendGroup(2); }},
        {"add friend", dsproto::kAddFriend, [&] { return client->AddFriend(1004, 1, true); }},
        {"move friend", dsproto::kMoveFriend, [&] { return client->MoveFriend(1002, 1); }},
        {"remove friend", dsproto::kRemoveFriend, [&] { return client->RemoveFriend(1002); }},
    };
    const std::string before = snapshot();
    for (const auto& op : ops) {
        // 517 and 3 take different paths: 517 gives an information box with text 2932 and no log
        // line, while 3 gives an error box built from text 2939 plus an ErrorCode log line.
        for (int32_t code : {517, 3}) {
            boxes.clear();
            logs.clear();
            server.SetFault(op.command, {Fault::Refuse, code});
            EXPECT_EQ(op.run(), 1) << op.name;
            EXPECT_EQ(snapshot(), before) << op.name;
            ASSERT_EQ(boxes.size(), 1u) << op.name;
            if (code == 517) {
                EXPECT_EQ(boxes[0].title, "Ombrix");
                EXPECT_EQ(boxes[0].text, "text 2932");
                EXPECT_EQ(boxes[0].kind, TdmDataClient::BoxKind::Information);
                EXPECT_FALSE(logged("ErrorCode"));
            } else {
                EXPECT_EQ(boxes[0].title, "Error");
                EXPECT_EQ(boxes[0].text, "Unknown error 3 (100%% %s)");
                EXPECT_EQ(boxes[0].kind, TdmDataClient::BoxKind::Error);
                EXPECT_TRUE(
                    logged("Exec Command " + std::to_string(op.command) + " fail, ErrorCode: 3."));
            }
        }
        server.SetFault(op.command, {});
    }
    // None of the refused operations reached the server's account: it still has four groups.
    EXPECT_EQ(server.Account(1001).groups.size(), 4u);
}

TEST_F(DataClientTest, StalledServerTimesOutWithinTheLimit) {
    login();
    const std::string before = snapshot();
    // Short enough that three stalled calls finish quickly, and the 10 s bound below leaves a wide
    // margin.
    client->SetTimeout(300ms);
    server.SetFault(0, {Fault::Stall, 0});
    boxes.clear();
    for (auto run :
         std::vector<std::function<int()>>{[&] {
                                               double b = 0, s = 0;
                                               return client->GetBalance(b, s);
                                           },
                                           [&] { return client->SyncFriendData(); },
                                           [&] { return client->RenameFriendGroup(2, "x"); }}) {
        auto start = std::chrono::steady_clock::now();
        // Each call returns 1 and leaves the local database unchanged; no message box is shown for
        // a timeout.
        EXPECT_EQ(run(), 1);
        // Generous bound: the point is that the caller is not held for good.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
        EXPECT_NE(client->LastFailure().find("timed out"), std::string::npos);
    }
    EXPECT_EQ(snapshot(), before);
    EXPECT_TRUE(boxes.empty());
    EXPECT_TRUE(logged("On Except, ErrorText: timed out"));
}

TEST_F(DataClientTest, BrokenAnswersGiveClearErrors) {
    login();
    double balance = 7, second = 7;
    struct Case {
        Fault fault;
        const char* reason;
    };
    for (const Case& c :
         {Case{{Fault::Garbage, 0}, "malformed"}, Case{{Fault::Drop, 0}, "closed"}}) {
        server.SetFault(dsproto::kBalance, c.fault);
        logs.clear();
        EXPECT_EQ(client->GetBalance(balance, second), 5);
        EXPECT_NE(client->LastFailure().find(c.reason), std::string::npos) << client->LastFailure();
        EXPECT_TRUE(logged("On Except, ErrorText: "));
    }
    // Failed calls leave balance at its starting 7; only the successful call below sets 12.5 and
    // -1.
    EXPECT_EQ(balance, 7);
    EXPECT_TRUE(boxes.empty());
    server.SetFault(dsproto::kBalance, {});
    EXPECT_EQ(client->GetBalance(balance, second), 0);
    EXPECT_EQ(balance, 12.5);
    EXPECT_EQ(second, -1);

    // Nobody listening.
    DataServer other{DataServerConfig{}};
    // Starting and stopping a second server yields a loopback port where nothing is listening.
    uint16_t closedPort = other.Start("127.0.0.1", 0);
    other.Stop();
    client->SetPort(closedPort);
    EXPECT_EQ(client->GetBalance(balance, second), 5);
    EXPECT_NE(client->LastFailure().find("cannot connect"), std::string::npos);
}

TEST_F(DataClientTest, FailedDownloadKeepsTheStoredVersion) {
    login();
    DemoAccount a = server.Account(1001);
    a.groups.push_back({9, "Later"});
    server.PutAccount(a);
    const std::string before = snapshot();
    // Every table download is dropped, yet SyncFriendData still returns 0; the failures show up as
    // four boxes instead, one per table.
    server.SetFault(dsproto::kDownloadTable, {Fault::Drop, 0});
    EXPECT_EQ(client->SyncFriendData(), 0);
    // The new group 9 is not written and the stored versions stay, so the next sync fetches it.
    EXPECT_EQ(snapshot(), before);
    ASSERT_EQ(boxes.size(), 4u);
    EXPECT_EQ(boxes[0].title, "错误");
    EXPECT_EQ(boxes[0].text, "OverwriteClient_FriendGroup Error! ");
    server.SetFault(dsproto::kDownloadTable, {});
    EXPECT_EQ(client->SyncFriendData(), 0);
    expectInStepWithServer();
    EXPECT_EQ(query("select Caption from FriendGroup where GroupID=9").rows[0][0].asText(),
              "Later");
}

TEST_F(DataClientTest, SearchOfflineAndVersionAnswers) {
    login();
    // Eleven criteria; the tenth is "o", and with this set the search returns three of the demo
    // accounts.
    Array crit{Value(false), Value(0),  Value(199), Value(""),  Value(""), Value(""),
               Value(""),    Value(""), Value(0),   Value("o"), Value("")};
    Table found;
    int32_t pageSize = 0;
    ASSERT_EQ(client->SearchUsers(found, crit, 1, pageSize), 0);
    EXPECT_EQ(pageSize, 10);
    EXPECT_EQ(found.rows.size(), 3u);  // bob, carol, open
    // The answer's column order is part of the contract: Spoken_lang is column 6.
    EXPECT_EQ(found.column("Spoken_lang"), 6);

    Table offline;
    EXPECT_EQ(client->GetOfflineMessages(offline), 0);
    EXPECT_EQ(offline.columns, (std::vector<std::string>{"ChatStyle", "ChatFrom", "FromAlias"}));

    std::string version, address;
    ASSERT_EQ(client->CheckNewVersion(version, address), 0);
    EXPECT_EQ(version, "3.1");
    EXPECT_EQ(address, "https://example.invalid/ombrix");
    EXPECT_EQ(server.LastRequest(dsproto::kNewestVersion),
              (Array{Value(dsproto::kNewestVersion), Value("")}));  // no number or key either
    partnerText = "acme";
    client->CheckNewVersion(version, address);
    EXPECT_EQ(server.LastRequest(dsproto::kNewestVersion)[1].asText(), "ACME");
}

TEST(DataClientErrors, TextIds) {
    struct Case {
        int32_t code;
        int id;
    };
    // Codes without a text of their own, here 3, 507 and 0, all map to 2939, the text that is
    // formatted with the code.
    for (auto c :
         {Case{1, 2901}, Case{5, 2903}, Case{4, 2904}, Case{8, 2907}, Case{110, 2917},
          Case{202, 2918}, Case{506, 2923}, Case{508, 2924}, Case{516, 2934}, Case{517, 2932},
          Case{518, 2933}, Case{522, 2938}, Case{3, 2939}, Case{507, 2939}, Case{0, 2939}})
        EXPECT_EQ(ErrorTextId(c.code), c.id) << c.code;
}

namespace {

// Builds a table-versions payload with any columns and rows, so malformed answers can be fed
// through a Fault::Answer.
Value versionsAnswer(std::vector<std::string> columns, std::vector<std::vector<Value>> rows) {
    Table t;
    t.columns = std::move(columns);
    t.rows = std::move(rows);
    return Value(t);
}

}  // namespace

// A malformed table-versions answer fails the synchronisation with a log line; it neither
// throws nor fails the login that runs it.
TEST_F(DataClientTest, MalformedTableVersionsFailTheSyncNotTheLogin) {
    const std::vector<std::string> cols = {"TableName", "DataVer"};
    // "x7" is text where a number is expected.
    server.SetFault(
        dsproto::kTableVersions,
        {Fault::Answer, 0,
         dsproto::makeReply(versionsAnswer(cols, {{Value("NUVFRIENDS"), Value("x7")}}))});
    // The login still succeeds even though its synchronisation fails.
    ASSERT_TRUE(data->OpenUserDatabase(1001, kKey, true, true));
    EXPECT_TRUE(db().isOpen());
    EXPECT_TRUE(logged("malformed table versions: DataVer of NUVFRIENDS is not a number"));
    // No version is stored, so the next sync fetches every table.
    EXPECT_TRUE(query("select * from nuvUserTableVer").rows.empty());

    // Cells that are arrays never get past the decoder; the rest are read and refused.
    struct Case {
        const char* what;
        Value answer;
        const char* log;
    } cases[] = {
        {"huge", versionsAnswer(cols, {{Value("NUVFRIENDS"), Value(int64_t{1} << 40)}}),
         "malformed table versions: DataVer of NUVFRIENDS is out of range"},
        {"negative", versionsAnswer(cols, {{Value("NUVFRIENDS"), Value(-1)}}),
         "DataVer of NUVFRIENDS is negative"},
        {"not finite", versionsAnswer(cols, {{Value("NUVFRIENDS"), Value(1e300)}}),
         "malformed table versions"},
        {"null", versionsAnswer(cols, {{Value("NUVFRIENDS"), Value()}}),
         "DataVer of NUVFRIENDS is missing"},
        {"array", versionsAnswer(cols, {{Value("NUVFRIENDS"), Value(Array{Value(1)})}}),
         "On Except, ErrorText: "},
        {"name not text", versionsAnswer(cols, {{Value(Array{}), Value(3)}}),
         "On Except, ErrorText: "},
        {"name a number", versionsAnswer(cols, {{Value(5), Value(3)}}), "table name is not text"},
        {"no columns", versionsAnswer({"Name"}, {{Value("NUVFRIENDS")}}),
         "table versions lack columns"},
        {"not a packet", Value("versions"), "is not a data packet"},
    };
    // Each bad answer must make SyncFriendData return 1, log its reason and leave the tables as
    // they were.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        server.SetFault(dsproto::kTableVersions, {Fault::Answer, 0, dsproto::makeReply(c.answer)});
        logs.clear();
        const std::string before = snapshot();
        EXPECT_EQ(client->SyncFriendData(), 1);
        EXPECT_TRUE(logged(c.log));
        EXPECT_EQ(snapshot(), before);
    }
    server.SetFault(dsproto::kTableVersions, {});
    // Once the fault is cleared, one sync brings every table up to the server's versions.
    EXPECT_EQ(client->SyncFriendData(), 0);
    expectInStepWithServer();
}

// Every other value from the server is checked before it is used.
TEST_F(DataClientTest, MalformedAnswersAreFailuresOfTheirCommand) {
    login();
    const std::string before = snapshot();
    double balance = 7, second = 7;

    // A refusal whose code reads as success is no success.
    server.SetFault(dsproto::kBalance, {Fault::Answer, 0, Array{Value(1), Value(0), Value(0)}});
    EXPECT_EQ(client->GetBalance(balance, second), 5);
    // A code of 2^32 does not fit an int32, so it cannot count as success either.
    server.SetFault(dsproto::kBalance,
                    {Fault::Answer, 0, Array{Value(1), Value(0), Value(int64_t{1} << 32)}});
    EXPECT_EQ(client->GetBalance(balance, second), 5);
    server.SetFault(dsproto::kBalance, {Fault::Answer, 0, dsproto::makeReply(Value("lots"))});
    EXPECT_EQ(client->GetBalance(balance, second), 5);
    EXPECT_EQ(balance, 7);

    Table rows;
    int32_t pageSize = 4;
    // A page size of 0 is refused, and pageSize keeps its earlier 4.
    server.SetFault(dsproto::kSearchUsers,
                    {Fault::Answer, 0, dsproto::makeReply(Value(Table{}), Value(0))});
    EXPECT_EQ(client->SearchUsers(rows, Array{}, 1, pageSize), 5);
    EXPECT_EQ(pageSize, 4);

    Table offline;
    offline.columns = {"ChatStyle", "ChatFrom", "FromAlias"};
    offline.rows = {{Value(1), Value("bob"), Value("b")}};
    // This table is refused with code 5, and got is left without rows.
    server.SetFault(dsproto::kOfflineRequests,
                    {Fault::Answer, 0, dsproto::makeReply(Value(offline))});
    Table got;
    EXPECT_EQ(client->GetOfflineMessages(got), 5);
    EXPECT_TRUE(got.rows.empty());

    std::string version = "v", address = "a";
    // An array where the version text is expected fails with 5 and leaves version unchanged.
    server.SetFault(dsproto::kNewestVersion,
                    {Fault::Answer, 0, dsproto::makeReply(Value(Array{}), Value("x"))});
    EXPECT_EQ(client->CheckNewVersion(version, address), 5);
    EXPECT_EQ(version, "v");

    // A friend row with a number out of range is not written, nor its version stored.
    DemoAccount a = server.Account(1001);
    a.friends.push_back({1005, 1, "Open"});
    server.PutAccount(a);
    Table friends;
    friends.columns = {"UserID", "Alias", "PublishStyle"};
    // UserID 2^33 is outside int32; the row is logged and dropped, yet SyncFriendData returns 0,
    // and snapshot shows no change, stored versions included.
    friends.rows = {{Value(int64_t{1} << 33), Value("x"), Value(2)}};
    server.SetFault(dsproto::kDownloadTable,
                    {Fault::Answer, 0, dsproto::makeReply(Value(friends))});
    EXPECT_EQ(client->SyncFriendData(), 0);
    EXPECT_TRUE(logged("UserID is out of range"));
    EXPECT_EQ(snapshot(), before);
}
