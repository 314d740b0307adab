// The friend tree as the program runs it: the main window's friend controls
// (the real tree widget), the messaging host and the loaded messaging library,
// over a user database with 100 / 1,000 / 10,000 friends in two groups.
// Prints the time of the login, of a full refresh, of every friend coming
// online (both groups open), and of a single presence change afterwards, the
// mean of many rounds: one that keeps the friend's place (away and back) and
// one that moves it (offline and back). The call client posts presence events
// from its own thread, so a burst reaches the window's loop at once: "all
// online" posts every event and then lets the loop run, as the program sees it.
// Then, with every friend queued for a presence send (login and a full
// refresh), the time until the user's own change reaches the server.
// Goals: 10,000 friends logged in and refreshed in under 1 s each; one presence
// change under 1 ms; the own change at the server in under 1 s.
#include <QApplication>
#include <QVBoxLayout>
#include <QWidget>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "appdb/Database.h"
#include "foundation/JxSysUtils.h"
#include "morvandel/Morvandel.h"
#include "parlovine_model/FriendTreeModel.h"
#include "parlovinehost/ParlovineHost.h"
#include "platform/main_loop.h"
#include "testsupport/TempDir.h"
#include "uibase/JxControls.h"
#include "uimain/FriendControls.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int32_t kOwn = 1001;
// How long the bench waits for the own change to reach the server.
constexpr auto kOwnChangeLimit = std::chrono::seconds(20);

// The own state the server is waiting to hear, and when it heard it.
constexpr uint8_t kOwnChange = 3;
std::atomic<int64_t> gOwnHeardAt{0};

int32_t StatusNotify(uint8_t state, int32_t target, uint8_t) {
    if (target == -1 && state == kOwnChange) gOwnHeardAt = Clock::now().time_since_epoch().count();
    return 0;
}

double MsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Delivers what the library posted, then lets the widget lay out and paint.
void Settle() {
    while (platform::MainLoop().ProcessPending() > 0) {
    }
    QCoreApplication::processEvents();
}

void FillDatabase(appdb::Database& db, int friends) {
    db.exec(
        "CREATE TABLE FriendGroup (GroupID integer NOT NULL, Caption varchar(64));"
        "CREATE TABLE MyInfo (UserId integer, UserName varchar(64), Alias varchar(128),"
        " Mobile varchar(32));"
        "CREATE TABLE nuvFriends (UserId integer PRIMARY KEY, UserName varchar(64),"
        " Alias varchar(128), Mobile varchar(32));"
        "CREATE TABLE nuvFriendList (OwnerNuv integer, UserId integer, GroupID integer,"
        " DisplayAs varchar(128));"
        "INSERT INTO FriendGroup VALUES (1, 'Friends');"
        "INSERT INTO FriendGroup VALUES (2, 'Work');"
        "INSERT INTO MyInfo VALUES (1001, 'owner', 'me', '');"
        "BEGIN");
    std::mt19937 rng(7);
    for (int i = 0; i < friends; ++i) {
        const int32_t id = 100000 + i;
        const std::string name = "Friend " + std::to_string(rng() % 1000000);
        db.prepare("INSERT INTO nuvFriends VALUES (?1, ?2, ?2, '')")
            .bind(1, id)
            .bind(2, name)
            .step();
        db.prepare("INSERT INTO nuvFriendList VALUES (?1, ?2, ?3, ?4)")
            .bind(1, kOwn)
            .bind(2, id)
            .bind(3, i % 2 + 1)
            .bind(4, name)
            .step();
    }
    db.exec("COMMIT");
}

struct Figures {
    double login = 0, refresh = 0, allOnline = 0, oneChange = 0, oneMove = 0;
    double oneMoveP95 = 0;  // of the single moves, each settled on its own
    double ownChange = -1;  // -1: not heard within kOwnChangeLimit
};

// Lets the loop run its timers for a while.
void RunFor(std::chrono::milliseconds span) {
    const auto end = Clock::now() + span;
    while (Clock::now() < end) {
        Settle();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void PostState(ombrix::TParlovineMgmt& host, int32_t number, uint8_t state) {
    ::TFriendStatusRec rec{};
    rec.Number = number;
    rec.State = state;
    host.PutDoEvent(::CE_FriendStatus, &rec, sizeof rec);
}

// The mean time of a friend taking each state in turn, the window settled after
// each, over many rounds. One untimed round first: what the burst before left
// to the loop (its last layout and paint) is no part of a single change.
double EachSettled(ombrix::TParlovineMgmt& host, int32_t number,
                   std::initializer_list<uint8_t> states, double* p95 = nullptr) {
    constexpr int kRounds = 100;
    for (uint8_t state : states) {
        PostState(host, number, state);
        Settle();
    }
    std::vector<double> each;
    each.reserve(kRounds * states.size());
    const auto start = Clock::now();
    for (int round = 0; round < kRounds; ++round) {
        for (uint8_t state : states) {
            const auto one = Clock::now();
            PostState(host, number, state);
            Settle();
            each.push_back(MsSince(one));
        }
    }
    const double mean = MsSince(start) / static_cast<double>(kRounds * states.size());
    if (p95) {
        std::sort(each.begin(), each.end());
        *p95 = each[std::min(each.size() - 1, each.size() * 95 / 100)];
    }
    return mean;
}

Figures Run(int friends, const std::string& library, const std::string& folder) {
    Figures out;
    appdb::Database db(folder + "/User" + std::to_string(friends) + ".dat", {});
    FillDatabase(db, friends);

    QWidget friendPanel, statePanel;
    new QVBoxLayout(&friendPanel);
    new QVBoxLayout(&statePanel);
    friendPanel.resize(260, 600);
    ombrix::ui::FriendControls controls(&friendPanel, &statePanel);
    const std::map<int32_t, std::u16string> texts = {
        {4027, u"Offline"}, {4029, u"Online"}, {4081, u"Offline"}, {4030, u"Busy"}};
    ombrix::ParlovineHostSettings settings;
    settings.libraryPath = library;
    settings.programFolder = folder + "/";
    settings.text = [&texts](int32_t id) {
        const auto it = texts.find(id);
        return it == texts.end() ? std::u16string() : it->second;
    };
    settings.controls = &controls;
    settings.callClient.StatusNotify = reinterpret_cast<void*>(&StatusNotify);
    auto host = std::make_unique<ombrix::TParlovineMgmt>(settings, jx::TLogMethod{});
    if (!host->Initialised()) {
        std::fprintf(stderr, "the messaging library did not start: %s\n", library.c_str());
        return out;
    }
    friendPanel.show();
    Settle();
    ombrix::MessagingLogin login;
    login.connection = &db;
    login.userFolder = folder + "/";
    host->SetConnection(login);
    host->SendTextSettings();
    Settle();

    std::vector<uint8_t> info(792, 0);
    std::memcpy(info.data(), &kOwn, sizeof kOwn);
    auto start = Clock::now();
    host->PutDoEvent(1, info.data(), static_cast<int32_t>(info.size()));
    Settle();
    out.login = MsSince(start);

    start = Clock::now();
    host->RefreshFriendAll();
    Settle();
    out.refresh = MsSince(start);

    // Both groups open: the view lays out and paints every row that moves.
    controls.Tree()->expandAll();
    Settle();
    start = Clock::now();
    for (int i = 0; i < friends; ++i) PostState(*host, 100000 + i, 1);
    Settle();
    out.allOnline = MsSince(start);

    // A friend in the middle: away and back keeps its place; offline and back moves it.
    out.oneChange = EachSettled(*host, 100000 + friends / 2, {5, 1});
    out.oneMove = EachSettled(*host, 100000 + friends / 2, {0, 1}, &out.oneMoveP95);

    // Every friend was queued for a presence send at login; a full refresh
    // queues them again at the refresh pass after it. The user then picks busy:
    // the time until the server hears it.
    host->RefreshFriendAll();
    RunFor(std::chrono::milliseconds(1200));
    gOwnHeardAt = 0;
    start = Clock::now();
    host->ChangeState(kOwnChange, 1);
    while (gOwnHeardAt == 0 && Clock::now() - start < kOwnChangeLimit)
        RunFor(std::chrono::milliseconds(1));
    if (const int64_t heard = gOwnHeardAt; heard != 0)
        out.ownChange = std::chrono::duration<double, std::milli>(
                            Clock::time_point(Clock::duration(heard)) - start)
                            .count();

    host->BeforeLogout(true);
    host->PutDoEvent(3, nullptr, 0);
    Settle();
    host->SetNotReady();
    host.reset();
    return out;
}

// The tree's model alone (no view): every friend of two groups comes online,
// one change at a time as the events arrive, and then one friend goes offline
// and back (it moves within its group each time).
struct ModelFigures {
    double allOnline = 0, oneMove = 0;
};

ModelFigures RunModel(int friends) {
    parlovine::TFriendTable table;
    parlovine::TGroupTable groups;
    for (int32_t id : {1, 2}) {
        auto g = std::make_shared<parlovine::TGroupInfo>();
        g->GroupId = id;
        g->Caption = id == 1 ? u"Friends" : u"Work";
        groups.Add(id, g);
    }
    auto online = std::make_shared<parlovine::TGroupInfo>();
    online->GroupId = parlovine::kOnlineGroupId;
    auto offline = std::make_shared<parlovine::TGroupInfo>();
    offline->GroupId = parlovine::kOfflineGroupId;
    std::mt19937 rng(7);
    std::vector<parlovine::TFriendPtr> all;
    for (int i = 0; i < friends; ++i) {
        auto f = std::make_shared<parlovine::TFriendInfo>();
        f->UserId = 100000 + i;
        f->GroupId = i % 2 + 1;
        const std::string name = "Friend " + std::to_string(rng() % 1000000);
        f->Name = std::u16string(name.begin(), name.end());
        table.Add(f->UserId, f);
        all.push_back(f);
    }
    parlovine::TFriendTreeModel model(table, groups, online, offline);
    model.SetNameOrder([](const std::u16string& a, const std::u16string& b) {
        return QString::localeAwareCompare(QStringView(a), QStringView(b));
    });
    model.Build();
    ModelFigures out;
    auto start = Clock::now();
    for (const parlovine::TFriendPtr& f : all) {
        f->State = 1;
        model.Update(f);
    }
    out.allOnline = MsSince(start);
    const parlovine::TFriendPtr& f = all[all.size() / 2];
    constexpr int kMoves = 200;
    start = Clock::now();
    for (int i = 0; i < kMoves; ++i) {
        f->State = i % 2 == 0 ? 0 : 1;
        model.Update(f);
    }
    out.oneMove = MsSince(start) / kMoves;
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    platform::MainLoop().BindToCurrentThread();
    ombrix::testsupport::TempDir dir("friendtree-bench");
    const std::string library = OMBRIX_PARLOVINE_LIBRARY;
    std::printf("%-8s %10s %10s %14s %16s %14s %12s %14s\n", "friends", "login ms", "refresh ms",
                "all online ms", "per change ms", "one change ms", "one move ms", "own change ms");
    std::printf("%-8s %10s %10s %14s %16s %14s %12s %14s\n", "goal", "<1000", "<1000", "-", "-",
                "<1", "<1", "<1000");
    double p95At10000 = 0;
    for (int n : {100, 1000, 10000}) {
        const Figures f = Run(n, library, dir.str());
        char own[32];
        if (f.ownChange < 0)
            std::snprintf(
                own, sizeof own, ">%lld",
                static_cast<long long>(std::chrono::milliseconds(kOwnChangeLimit).count()));
        else
            std::snprintf(own, sizeof own, "%.1f", f.ownChange);
        std::printf("%-8d %10.1f %10.1f %14.1f %16.4f %14.4f %12.4f %14s\n", n, f.login, f.refresh,
                    f.allOnline, f.allOnline / n, f.oneChange, f.oneMove, own);
        std::fflush(stdout);
        if (n == 10000) p95At10000 = f.oneMoveP95;
    }
    std::printf("one move p95 ms at 10000 friends: %.4f\n", p95At10000);
    std::printf("\nthe model alone\n%-8s %14s %12s\n", "friends", "all online ms", "one move ms");
    std::printf("%-8s %14s %12s\n", "goal", "<50 @10000", "-");
    for (int n : {1000, 10000, 100000}) {
        const ModelFigures m = RunModel(n);
        std::printf("%-8d %14.2f %12.4f\n", n, m.allOnline, m.oneMove);
        std::fflush(stdout);
    }
    return 0;
}
