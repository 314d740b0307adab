// The friend tree as the program runs it: the main window's friend controls
// (the real tree widget), the messaging host and the loaded messaging library,
// over a user database with 100 / 1,000 / 10,000 friends in two groups.
// Prints the time of the login, of a full refresh, of every friend coming
// online (both groups open), and of a single presence change afterwards: one
// that keeps the friend's place (away and back) and one that moves it (offline
// and back). The call client posts presence events from its own thread, so a
// burst reaches the window's loop at once: "all online" posts every event and
// then lets the loop run, as the program sees it.
// Goals: 10,000 friends logged in and refreshed in under 1 s each; one presence
// change under 1 ms.
#include <QApplication>
#include <QVBoxLayout>
#include <QWidget>
#include <algorithm>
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
#include <vector>

#include "FriendControls.h"
#include "JxControls.h"
#include "appdb/Database.h"
#include "foundation/JxSysUtils.h"
#include "morvandel/Morvandel.h"
#include "parlovinehost/ParlovineHost.h"
#include "platform/main_loop.h"
#include "testsupport/TempDir.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int32_t kOwn = 1001;

int32_t StatusNotify(uint8_t, int32_t, uint8_t) {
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
};

void PostState(ombrix::TParlovineMgmt& host, int32_t number, uint8_t state) {
    ::TFriendStatusRec rec{};
    rec.Number = number;
    rec.State = state;
    host.PutDoEvent(::CE_FriendStatus, &rec, sizeof rec);
}

// The mean time of a friend taking each state in turn, the window settled after each.
double EachSettled(ombrix::TParlovineMgmt& host, int32_t number,
                   std::initializer_list<uint8_t> states) {
    const auto start = Clock::now();
    for (uint8_t state : states) {
        PostState(host, number, state);
        Settle();
    }
    return MsSince(start) / static_cast<double>(states.size());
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
    out.oneMove = EachSettled(*host, 100000 + friends / 2, {0, 1});

    host->BeforeLogout(true);
    host->PutDoEvent(3, nullptr, 0);
    Settle();
    host->SetNotReady();
    host.reset();
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    platform::MainLoop().BindToCurrentThread();
    ombrix::testsupport::TempDir dir("friendtree-bench");
    const std::string library = OMBRIX_PARLOVINE_LIBRARY;
    std::printf("%-8s %10s %10s %14s %16s %14s %12s\n", "friends", "login ms", "refresh ms",
                "all online ms", "per change ms", "one change ms", "one move ms");
    for (int n : {100, 1000, 10000}) {
        const Figures f = Run(n, library, dir.str());
        std::printf("%-8d %10.1f %10.1f %14.1f %16.4f %14.4f %12.4f\n", n, f.login, f.refresh,
                    f.allOnline, f.allOnline / n, f.oneChange, f.oneMove);
        std::fflush(stdout);
    }
    return 0;
}
