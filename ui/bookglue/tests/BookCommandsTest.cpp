// The glue inside the real controller: the search wizard's add-friend request
// leaves through the controller, and the import and export wizard works on the
// logged-in user's address book.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTimer>
#include <QTreeWidget>
#include <filesystem>
#include <fstream>

#include "CenterRig.h"
#include "DemoLogin.h"
#include "FakeCallClient.h"
#include "TopLevel.h"
#include "appdb/DbKey.h"
#include "appdb/UserData.h"
#include "contactio/ContactFile.h"
#include "dsproto/Codec.h"
#include "localdataserver/DataServer.h"
#include "morvandel/Morvandel.h"
#include "uiaddressbook/AddressBookWindows.h"
#include "uibookglue/BookCommands.h"
#include "uicontactio/ImportExportWizard.h"
#include "uiusersearch/SearchUserWizard.h"
#include "testsupport/WaitFor.h"

namespace ombrix::centertest {
namespace {

// Each test starts a local data server with two demo accounts, 10001 alice and 10002 bob. It
// builds a controller wired to the fake call client and Qt contact views, and logs alice in until
// her contacts exist.
class BookCommands : public ::testing::Test {
protected:
    void SetUp() override {
        localdataserver::DataServerConfig cfg;
        // Each account's key comes from its password, and its profile carries only the alias.
        for (auto [n, alias, password] :
             {std::tuple{10001, "alice", "alice"}, std::tuple{10002, "bob", "bob"}}) {
            localdataserver::DemoAccount a;
            a.number = n;
            a.passwordKey = KeyOf(password);
            a.profile = {{"Alias", dsproto::Value(std::string(alias))}};
            cfg.accounts.push_back(a);
        }
        server = std::make_unique<localdataserver::DataServer>(cfg);
        // Port 0 lets the server pick a free port. The port it returns is given to the controller
        // after Start and before the login that uses it.
        port = server->Start("127.0.0.1", 0);
        CenterRig::Options o;
        o.callClient = &client;
        o.adjust = [this](TCenterController::Settings& s) { s.contactViews = &views; };
        rig = std::make_unique<CenterRig>(o);
        ASSERT_TRUE(C().Start());
        C().Options()->DataServerPort = port;
        LogInAlice(C(), client);
        ASSERT_TRUE(rig->WaitState(psReady));
        // Contacts() appears some time after the ready state, so tests that use it at once would
        // race without this wait.
        ASSERT_TRUE(rig->Pump([&] { return C().Contacts() != nullptr; }));
    }
    // Windows are closed and their events run before the controller goes, because the wizards hold
    // references to it. The server stops last.
    void TearDown() override {
        for (QWidget* w : QApplication::topLevelWidgets()) w->close();
        QApplication::processEvents();
        rig.reset();
        server->Stop();
    }
    TCenterController& C() { return *rig->controller; }
    // The wizard's import from the mail client's folder, run to its end and closed.
    struct ImportEnd {
        QString folder;  // the folder the job showed
        JobResult result = JobResult::Finished;
        QString status;
    };
    // OpenImportExport blocks in the chooser's exec, so the steps are queued with zero-delay
    // timers. The outer one runs inside the chooser's loop, and the inner one inside the job
    // form's loop that chooser->Next starts. end is filled by reference and is still alive when
    // they run, because OpenImportExport returns only after both dialogs closed.
    ImportEnd ImportFromTheMailClient() {
        ImportEnd end;
        QTimer::singleShot(0, [&] {
            auto* chooser = ui::VisibleTopLevel<ui::TfrmImportExport>("TfrmImportExport");
            ASSERT_NE(chooser, nullptr);
            chooser->Jobs()->setCurrentRow(0);  // import from the mail client
            QTimer::singleShot(0, [&, chooser] {
                ui::TfrmImportExportBase* job = chooser->CurrentJob();
                ASSERT_NE(job, nullptr);
                end.folder = job->findChild<QLineEdit*>("edtOutlookContactFolder")->text();
                // Next starts the job, and WaitForEnd pumps events until the end notice arrives.
                // The final btnNext click then closes the finished form as accepted.
                job->Next();
                job->WaitForEnd();
                end.result = job->Result();
                end.status = job->StatusText();
                job->findChild<QPushButton*>("btnNext")->click();
            });
            chooser->Next();
        });
        ui::OpenImportExport(C(), nullptr);
        return end;
    }
    template <typename Pred>
    bool QtPump(Pred pred) {
        return ombrix::testsupport::WaitPumping(
            [&] {
                QApplication::processEvents();
                rig->loop.ProcessPending();
            },
            pred);
    }

    testing::FakeCallClient client;
    ui::QtContactViews views;
    std::unique_ptr<CenterRig> rig;
    std::unique_ptr<localdataserver::DataServer> server;
    std::uint16_t port = 0;
};

TEST_F(BookCommands, AnAddFriendRequestFromTheSearchWizardLeavesThroughTheController) {
    std::vector<std::int32_t> shown;
    // Mode 0 is the add-friends wizard, whose Next on the results page sends the request.
    ui::OpenUserSearch(
        C(), 0, [&](std::int32_t id) { shown.push_back(id); }, nullptr);
    auto* wizard = ui::VisibleTopLevel<ui::TfrmSearchUser>("TfrmSearchUser");
    ASSERT_NE(wizard, nullptr);
    wizard->findChild<QLineEdit*>("edtAlias")->setText("bob");
    wizard->Next();
    // The search answer arrives later through the controller, so the page is polled while both
    // loops run.
    ASSERT_TRUE(QtPump([&] { return wizard->CurrentPage() == "results"; }));
    auto* list = wizard->findChild<QTreeWidget*>("lsvUserList");
    ASSERT_EQ(list->topLevelItemCount(), 1);
    EXPECT_EQ(list->topLevelItem(0)->text(0), "10002");
    // Calls made before this point are dropped, so only those caused by the second Next are
    // checked.
    client.ClearCalls();
    wizard->Next();
    EXPECT_EQ(wizard->CurrentPage(), "sent");
    bool sent = false;
    // rfind at position 0 tests for a prefix: any AddAsFriendReq for 10002, whatever its further
    // arguments.
    for (const auto& call : client.Calls()) sent |= call.rfind("AddAsFriendReq(10002,", 0) == 0;
    EXPECT_TRUE(sent) << ::testing::PrintToString(client.Calls());
}

TEST_F(BookCommands, TheSearchWindowKeepsRunningWhileTheDataServerStalls) {
    // A short timeout lets the stalled request fail quickly in the first half of the test.
    C().DataClient()->SetTimeout(std::chrono::milliseconds(800));
    ui::OpenUserSearch(
        C(), 1, [](std::int32_t) {}, nullptr);
    auto* wizard = ui::VisibleTopLevel<ui::TfrmSearchUser>("TfrmSearchUser");
    ASSERT_NE(wizard, nullptr);
    std::vector<QString> messages;
    wizard->showMessage = [&](const QString& m) { messages.push_back(m); };
    wizard->showNotFound = [] {};
    auto* next = wizard->findChild<QPushButton*>("btnNext");

    server->SetFault(dsproto::kSearchUsers, {localdataserver::Fault::Stall, 0});
    wizard->findChild<QLineEdit*>("edtAlias")->setText("bob");
    next->click();  // returns at once: the controller's worker waits for the server
    // The text shown while searching is kept, to compare it with the text after the failure.
    const QString searching = wizard->Info();
    EXPECT_TRUE(wizard->Search().Fetching());
    EXPECT_TRUE(QtPump([&] { return !wizard->Search().Fetching(); }));
    EXPECT_EQ(wizard->Info(), searching);  // failed: the text stays
    EXPECT_EQ(wizard->CurrentPage(), "criteria");

    // The server holds its answer until told: the window's timers keep firing meanwhile,
    // however slow the machine.
    C().DataClient()->SetTimeout(std::chrono::seconds(60));
    // Hold keeps the answer until the fault is cleared, so the request stays open however long the
    // machine takes.
    server->SetFault(dsproto::kSearchUsers, {localdataserver::Fault::Hold, 0});
    int ticks = 0;
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&] { ++ticks; });
    timer.start(10);
    next->click();
    // Three ticks of a 10 ms timer show that the main loop ran while the request was open.
    EXPECT_TRUE(QtPump([&] { return ticks >= 3; }));
    EXPECT_TRUE(wizard->Search().Fetching());
    // An empty fault releases the held answer, and the search then completes normally.
    server->SetFault(dsproto::kSearchUsers, {});
    ASSERT_TRUE(QtPump([&] { return wizard->CurrentPage() == "results"; }));
    EXPECT_EQ(wizard->findChild<QTreeWidget*>("lsvUserList")->topLevelItem(0)->text(0), "10002");
}

// Exports alice's address book, with one added contact, to a file. It then checks that the file
// holds exactly that contact.
TEST_F(BookCommands, ImportExportWorksOnTheLoggedInAddressBook) {
    TimContact c;
    c.OwnerNuv = 10001;
    c.DisplayAs = u"Carol";
    ASSERT_TRUE(C().Contacts()->AddContact(c));
    const std::string file = rig->dir + "/book.xml";
    // Answers the file box with file.
    struct Dialogs : ui::WizardDialogs {
        explicit Dialogs(std::string f) : file(std::move(f)) {}
        QString ChooseFile(QWidget*, bool) override { return QString::fromStdString(file); }
        void Message(QWidget*, const QString&) override {}
        std::string file;
    };
    // Queued into the chooser's loop. The file export asks its file before its form shows, so the
    // inner timer runs in the job form's loop with the job already started.
    QTimer::singleShot(0, [&] {
        auto* chooser = ui::VisibleTopLevel<ui::TfrmImportExport>("TfrmImportExport");
        ASSERT_NE(chooser, nullptr);
        chooser->Jobs()->setCurrentRow(3);  // export to a file
        QTimer::singleShot(0, [chooser] {
            ui::TfrmImportExportBase* job = chooser->CurrentJob();
            ASSERT_NE(job, nullptr);
            job->WaitForEnd();
            EXPECT_EQ(job->Result(), JobResult::Finished) << job->StatusText().toStdString();
            job->findChild<QPushButton*>("btnNext")->click();
        });
        chooser->Next();
    });
    // Blocks until the chooser closes, and by then the worker has written the file.
    ui::OpenImportExport(C(), nullptr, std::make_shared<Dialogs>(file));
    Rowset rows;
    ASSERT_TRUE(ReadRowsetFile(file, rows));
    ASSERT_EQ(rows.rows.size(), 1u);
    // The DisplayAs column is looked up by name, so the column order in the file does not matter.
    EXPECT_EQ(rows.rows[0][static_cast<size_t>(rows.columnIndex("DisplayAs"))], "Carol");
}

TEST_F(BookCommands, AnImportShowsItsCardsInTheOpenAddressBookAtOnce) {
    // The import folder holds a single vCard for Dana. The environment variable points the default
    // folder there, as the check on end.folder confirms.
    const std::string folder = rig->dir + "/mailcontacts";
    std::filesystem::create_directories(folder);
    std::ofstream(folder + "/dana.vcf") << "BEGIN:VCARD\nVERSION:3.0\nFN:Dana\nEND:VCARD\n";
    ::setenv("OMBRIX_VCARD_FOLDER", folder.c_str(), 1);
    // The address book window is opened before the import, so the test sees whether the already
    // open view changes.
    C().Contacts()->ShowAddressBook();
    auto* cards =
        ui::VisibleTopLevel<QWidget>("TfrmCMMainUI")->findChild<QListWidget*>("cxCardView1");
    ASSERT_NE(cards, nullptr);
    const int before = cards->count();
    const ImportEnd end = ImportFromTheMailClient();
    ::unsetenv("OMBRIX_VCARD_FOLDER");
    EXPECT_EQ(end.folder.toStdString(), folder);
    // No restart, no reopening: the window the user has open shows the new card.
    ASSERT_EQ(cards->count(), before + 1);
    bool found = false;
    for (const auto& c : C().Contacts()->Contacts()) found = found || c->DisplayAs == u"Dana";
    EXPECT_TRUE(found);
}

// The start refused the address book (pages damaged on the disk, or the key file gone):
// the import and export wizard refuses it with the same words, writes nothing into it,
// and makes no key of its own, so the next start still says what is really wrong.
TEST_F(BookCommands, ImportAndExportRefuseTheAddressBookTheStartRefused) {
    // These are the two files the start checks. The vCard folder gives the later import something
    // to write into the book.
    const std::string userDat = C().Options()->UserData()->DatabaseFile(10001);
    const std::string keyFile = appdb::databaseKeyFile(rig->dir + "/cfg");
    const std::string folder = rig->dir + "/mailcontacts";
    std::filesystem::create_directories(folder);
    std::ofstream(folder + "/dana.vcf") << "BEGIN:VCARD\nVERSION:3.0\nFN:Dana\nEND:VCARD\n";
    ::setenv("OMBRIX_VCARD_FOLDER", folder.c_str(), 1);
    // Restart closes the database, so the bytes read next are a complete file.
    rig->Restart();  // shut down: the file is closed and whole
    const std::string stored = ReadFile(userDat);
    // With more than four 4096-byte blocks, the two flipped bytes fall in different blocks: the
    // third and the last.
    ASSERT_GT(stored.size(), 4u * 4096);
    auto write = [](const std::string& path, const std::string& bytes) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    };
    // Each case damages the files in its own way and gives the words the start's report must
    // contain.
    struct Case {
        const char* what;
        std::function<void()> prepare;
        std::string told;
    } cases[] = {
        {"two damaged pages",
         [&] {
             std::string bytes = stored;
             bytes[2 * 4096 + 1000] ^= 0x5a;
             bytes[bytes.size() - 4096 + 1000] ^= 0x24;
             write(userDat, bytes);
         },
         "is damaged"},
        {"key file missing", [&] { std::filesystem::rename(keyFile, keyFile + ".away"); },
         keyFile + " is missing"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.prepare();
        // before and keyThere record the state that every later step must leave untouched.
        const std::string before = ReadFile(userDat);
        const bool keyThere = std::filesystem::exists(keyFile);
        rig->dialogs.fileProblems.clear();
        ASSERT_TRUE(C().Start());
        LogInAlice(C(), client);
        ASSERT_TRUE(rig->WaitState(psReady));
        // The start reports the file problem through the rig's dialogs after login. The first
        // report is the reference text for the rest of the case.
        ASSERT_TRUE(rig->Pump([&] { return !rig->dialogs.fileProblems.empty(); }));
        const std::string startSaid = rig->dialogs.fileProblems[0];
        ASSERT_NE(startSaid.find(c.told), std::string::npos) << startSaid;

        // Opened and cancelled.
        QTimer::singleShot(0, [] {
            auto* chooser = ui::VisibleTopLevel<ui::TfrmImportExport>("TfrmImportExport");
            ASSERT_NE(chooser, nullptr);
            chooser->findChild<QPushButton*>("btnCancel")->click();
        });
        // Merely opening and cancelling the chooser must not create or remove a key file.
        ui::OpenImportExport(C(), nullptr);
        EXPECT_EQ(std::filesystem::exists(keyFile), keyThere);

        // The card import the user tries next.
        const ImportEnd end = ImportFromTheMailClient();
        const QString& status = end.status;
        EXPECT_EQ(end.result, JobResult::Failed);
        // The start's own words: the file, what is wrong, that it is kept.
        EXPECT_NE(status.toStdString().find(startSaid.substr(std::string("User.dat: ").size())),
                  std::string::npos)
            << status.toStdString();
        EXPECT_NE(status.toStdString().find("kept as it is"), std::string::npos)
            << status.toStdString();

        // After a clean shutdown the file must hold the same bytes as before the import attempt.
        rig->Restart();
        EXPECT_TRUE(ReadFile(userDat) == before) << "User.dat was written to";
        EXPECT_EQ(std::filesystem::exists(keyFile), keyThere);
        // The next start still names the real fault.
        rig->dialogs.fileProblems.clear();
        // A second start must report exactly the same problem, which could not happen if the
        // wizard had written or keyed the file.
        ASSERT_TRUE(C().Start());
        LogInAlice(C(), client);
        ASSERT_TRUE(rig->WaitState(psReady));
        ASSERT_TRUE(rig->Pump([&] { return !rig->dialogs.fileProblems.empty(); }));
        EXPECT_EQ(rig->dialogs.fileProblems[0], startSaid);
        rig->Restart();

        // Restoring the stored bytes and the key file lets each case start from the intact book.
        write(userDat, stored);
        if (!keyThere) std::filesystem::rename(keyFile + ".away", keyFile);
    }
    ::unsetenv("OMBRIX_VCARD_FOLDER");
    // Mended, the address book opens again.
    rig->dialogs.fileProblems.clear();
    // Both files are restored after the loop, so this start must open the contacts with no problem
    // reported.
    ASSERT_TRUE(C().Start());
    LogInAlice(C(), client);
    ASSERT_TRUE(rig->WaitState(psReady));
    ASSERT_TRUE(rig->Pump([&] { return C().Contacts() != nullptr; }));
    EXPECT_TRUE(rig->dialogs.fileProblems.empty());
}

}  // namespace
}  // namespace ombrix::centertest
