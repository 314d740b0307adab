/*
 * Walks the program through a fixed list of screens, saves a PNG of each into the given folder,
 * then exits the program. Start queues the steps and starts a 100 ms timer. Each step is an action
 * with an optional readiness check and time limit, or with a fixed hold. Next takes one step per
 * tick, waiting while the check is false until the limit, then runs it. Steps run strictly in
 * order and share the window, the command interfaces and the folder, so each relies on the earlier
 * ones, such as the login before the friend tree and the chat.
 */
#include "ScreenshotTour.h"

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMouseEvent>
#include <QPushButton>
#include <QTabWidget>
#include <QTextBrowser>
#include <QTextEdit>
#include <QTreeWidget>
#include <QTreeWidgetItemIterator>
#include <cstdio>
#include <cstdlib>

#include "platform/paths.h"
#include "uibase/Forms.h"
#include "uidialogs/KeyLearningDialog.h"
#include "uidialogs/OptionsDialog.h"
#include "uidialogs/TuneWizard.h"
#include "uimain/MainWindow.h"

namespace ombrix::ui {

namespace {

constexpr int kPollMs = 100;  // how often a step's readiness is checked

// An unset variable and one set to an empty value both give "", so callers test empty() for both.
std::string Env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

// The same text is typed into the chat and then counted in the transcript to detect the echo.
constexpr const char* kChatText = "Hello Bob, can you hear me?";

// A friend whose icon shows a presence other than offline.
QTreeWidgetItem* OnlineFriend(QTreeWidget* tree) {
    if (tree == nullptr) return nullptr;
    for (QTreeWidgetItemIterator it(tree); *it; ++it) {
        bool ok = false;
        // Items whose role data is not a number fail the ok check and are skipped.
        const int image = (*it)->data(0, Qt::UserRole).toInt(&ok);
        // Images 3 to 9 stand for the presences of someone online (groups have 0 and 1).
        if (ok && image >= 3 && image <= 9) return *it;
    }
    return nullptr;
}

QWidget* ChatWindow() {
    // Returns the first visible chat; hidden chat windows are passed over.
    for (QWidget* top : QApplication::topLevelWidgets())
        if (top->objectName() == "frmChat" && top->isVisible()) return top;
    return nullptr;
}

// How often the sent text shows in the chat's transcript.
int EchoCount(QWidget* chat) {
    if (chat == nullptr) return 0;
    auto* transcript = chat->findChild<QTextBrowser*>("reTranscript");
    // Counts every occurrence: the sent line shows once, and the peer's copy makes two, which is
    // what the chat steps wait for.
    return transcript == nullptr
               ? 0
               : static_cast<int>(transcript->toPlainText().count(QLatin1String(kChatText)));
}

}  // namespace

ScreenshotTour::ScreenshotTour(MainWindow& window, IMainCommands& commands, ICallCommands& calls,
                               std::string folder)
    : window_(window), commands_(commands), calls_(calls), folder_(std::move(folder)) {
    // The timer only runs once Start is called; each timeout drives one call of Next.
    timer_.setInterval(kPollMs);
    connect(&timer_, &QTimer::timeout, this, &ScreenshotTour::Next);
}

void ScreenshotTour::Add(std::function<void()> run, std::function<bool()> ready, int timeoutMs) {
    // Steps added here have no hold, so Next only polls ready, if present, until timeoutMs.
    steps_.push_back({std::move(ready), std::move(run), timeoutMs, 0});
}

void ScreenshotTour::AddAfter(int ms, std::function<void()> run) {
    // An empty ready with a hold makes Next sleep once for ms and then run, with no polling in
    // between.
    steps_.push_back({{}, std::move(run), 0, ms});
}

// Picks a view from the messaging plug-in's group menu (its item by tag) and
// opens the groups, so the friends show.
void ScreenshotTour::ChooseTreeView(QTreeWidget* tree, int tag) {
    for (QWidget* top : QApplication::topLevelWidgets()) {
        // Every visible or hidden top-level with that name is searched; with no matching action
        // the tree is only expanded.
        if (top->objectName() != "friendTreeGroupMenu") continue;
        if (auto* a = top->findChild<QAction*>(QStringLiteral("friendTreeItem%1").arg(tag)))
            a->trigger();
    }
    tree->expandAll();
    QApplication::processEvents();
}

void ScreenshotTour::Save(QWidget* w, const char* name) {
    // Pending events are handled first so the widget's latest state is painted before grab.
    QApplication::processEvents();
    const QString path = QString::fromStdString(folder_) + "/" + name + ".png";
    if (!w->grab().save(path))
        std::fprintf(stderr, "screenshot: cannot write %s\n", qPrintable(path));
}

void ScreenshotTour::Dialog(QWidget* dlg, const char* name) {
    // The dialogs are locals of the calling step, so each is shown, saved and closed before that
    // step returns.
    dlg->show();
    QApplication::processEvents();
    Save(dlg, name);
    dlg->close();
}

void ScreenshotTour::Start() {
    // mkpath creates any missing parent folders and succeeds if the folder already exists.
    QDir().mkpath(QString::fromStdString(folder_));
    const std::string login = Env("OMBRIX_SCREENSHOT_LOGIN");
    const std::string call = Env("OMBRIX_SCREENSHOT_CALL");
    MainWindow* w = &window_;

    // With no ready check, this and other such steps run on the next 100 ms tick.
    Add([w] { w->ShowWindow(); }, {}, 0);
    Add([this, w] { Save(w, "main-logged-out"); },
        [this] { return commands_.PhoneStateNow() == 0; }, 3000);
    Add([this, w] {
        for (QMenu* m : w->menuBar()->findChildren<QMenu*>(QString(), Qt::FindDirectChildrenOnly)) {
            if (m->objectName().isEmpty()) continue;  // the menu bar's own overflow menu
            // Each menu is opened at the window's top-left corner and hidden again before the
            // next, so only one shows per picture.
            m->popup(w->mapToGlobal(QPoint(0, 0)));
            QApplication::processEvents();
            Save(m, qPrintable("menu-" + m->objectName()));
            m->hide();
        }
    });
    Add([this] {
        AboutBox about(AboutVersionsOf(commands_.GetVersionString(), platform::ProgramFolder()));
        Dialog(&about, "about");
        AppMessageDialog msg;
        msg.SetMessage("Ombrix", "You have 2 new voicemail message(s).");
        Dialog(&msg, "message");
        if (TimOptions* o = commands_.Options()) {
            OptionsDialog options(*o, true, {});
            options.SetPage(1);
            Dialog(&options, "options");
            options.SetPage(3);
            Dialog(&options, "options-advanced");
        }
        TuneWizard tune({"Built-in microphone", "USB headset"},
                        {"Built-in speakers", "USB headset"});
        tune.Prepare(-1, 1);
        Dialog(&tune, "tune-wizard");
        tune.Next();
        Dialog(&tune, "tune-wizard-finish");
        KeyLearningDialog keys;
        Dialog(&keys, "key-learning");
    });
    if (!login.empty()) {
        // Without a login the following wait relies on the program logging in by itself.
        Add([w, login] { TypeLogin(*w, login, false); });
    }
    // With a web site to show, the banner page is part of the logged-in window.
    const bool banner = !Env("OMBRIX_SCREENSHOT_BANNER").empty();
    // The action is empty: this step only holds the tour until login, giving up after 20000 ms and
    // going on regardless.
    Add([] {},
        [this, w, banner] {
            return commands_.LoggedIn() &&
                   (!banner || w->findChild<QWidget*>("pnlBanner")->isVisible());
        },
        20000);
    // The logged-in page and the messaging plug-in's friend tree in its two
    // views, once a friend shows online.
    Add(
        [this, w] {
            Save(w, "main-logged-in");
            auto* tree = w->findChild<QTreeWidget*>("trvFriends");
            if (tree == nullptr || tree->topLevelItemCount() == 0) return;
            tree->expandAll();
            Save(tree, "friends-group-view");
            // Each view is saved after its switch, and the last switch leaves the tree on tag 1004
            // for the later steps.
            ChooseTreeView(tree, 1005);
            Save(tree, "friends-list-view");
            ChooseTreeView(tree, 1004);
        },
        [w] { return OnlineFriend(w->findChild<QTreeWidget*>("trvFriends")) != nullptr; }, 10000);
    // A chat with that friend, opened as a double click does; the answering
    // peer sends the message back.
    Add([w] {
        auto* tree = w->findChild<QTreeWidget*>("trvFriends");
        QTreeWidgetItem* item = OnlineFriend(tree);
        if (item == nullptr) return;
        tree->scrollToItem(item);
        tree->setCurrentItem(item);
        const QPoint at = tree->visualItemRect(item).center();
        // Item views take mouse input on their viewport, so the double click is sent there at the
        // item's centre.
        QMouseEvent click(QEvent::MouseButtonDblClick, at, tree->viewport()->mapToGlobal(at),
                          Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(tree->viewport(), &click);
    });
    // The session and the invitation take a moment before a message can go.
    Add(
        [] {
            QWidget* chat = ChatWindow();
            if (chat == nullptr) return;
            chat->findChild<QTextEdit*>("reCompose")->setPlainText(QString::fromLatin1(kChatText));
            chat->findChild<QPushButton*>("btnSend")->click();
        },
        [] { return false; }, 1500);
    Add(
        [this] {
            if (QWidget* chat = ChatWindow()) {
                Save(chat, "chat-window");
                if (EchoCount(chat) >= 2) std::printf("screenshot tour: chat answered\n");
                // Flushing lets a script reading standard output see the line before the program
                // exits.
                std::fflush(stdout);
                // An open chat would make the exit ask first.
                chat->close();
            }
        },
        [] { return EchoCount(ChatWindow()) >= 2; }, 10000);
    Add([w] { w->ShowHistoryTab(); });
    Add([this, w] { Save(w, "history"); }, {}, 500);
    // Tab index 2 is the page whose balance label the next step waits to be filled in.
    Add([w] { w->findChild<QTabWidget*>("pgcFeatures")->setCurrentIndex(2); });
    Add([this, w] { Save(w, "balance"); },
        [w] { return !w->findChild<QLabel*>("lblBalance_MoneyValue")->text().isEmpty(); }, 5000);
    // The logged-in user's address book (the other windows of its kind come from
    // ombrix-book-screenshots).
    Add([this] { commands_.ShowContacts(); });
    Add(
        [this] {
            for (QWidget* t : QApplication::topLevelWidgets()) {
                // Every visible window of that name is saved and hidden, so none is left open at
                // exit.
                if (t->objectName() == "TfrmCMMainUI" && t->isVisible()) {
                    Save(t, "address-book-logged-in");
                    t->hide();
                }
            }
        },
        {}, 500);
    if (!call.empty()) {
        Add([this, w, call] {
            w->ShowContactsTab();
            calls_.NumberChosen(call);
            calls_.ReportDialClick();
        });
        Add([this, w] { Save(w, "main-in-call"); },
            [this] { return commands_.PhoneStateNow() == 6; }, 20000);
        // Held a while, so the answering peer's echo comes back (OMBRIX_SCREENSHOT_TALK_MS).
        const std::string talk = Env("OMBRIX_SCREENSHOT_TALK_MS");
        // atoi gives 0 for text that is not a number; a hold of 0 skips the sleep, so the hang-up
        // runs on the next tick.
        AddAfter(talk.empty() ? 2000 : std::atoi(talk.c_str()), [this] { calls_.HangupClick(); });
    }
    // Last step: after it Next finds no steps left and stops the timer.
    Add([this] { commands_.ExitApp(); }, {}, 1500);
    timer_.start();
}

void ScreenshotTour::Next() {
    if (index_ >= steps_.size()) {
        timer_.stop();
        return;
    }
    Step& s = steps_[index_];
    // First visit of a held step: waited_ marks the hold as taken and the timer's next shot comes
    // after holdMs; the following visit falls through and runs the step.
    if (s.holdMs > 0 && waited_ == 0) {
        waited_ = s.holdMs;
        timer_.start(s.holdMs);
        return;
    }
    // Each poll adds one interval, so a 3000 ms limit allows about 30 polls before the step runs
    // anyway.
    if (s.ready && !s.ready() && waited_ < s.timeoutMs) {
        waited_ += timer_.interval();
        return;
    }
    waited_ = 0;
    ++index_;
    // The timer is stopped while run executes, so processEvents inside a step cannot re-enter
    // Next; it restarts at the poll rate, also undoing any hold interval.
    timer_.stop();
    s.run();
    timer_.start(kPollMs);
}

}  // namespace ombrix::ui
