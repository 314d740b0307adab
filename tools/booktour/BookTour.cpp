/*
 * Builds a demo address book, a local data server and the related windows inside one temporary
 * folder, then saves a PNG of each window. The work runs in order: the address book and its
 * editors, then import and export, then user search against the server, then the language editor.
 * A failed shot clears ok but the tour carries on. Only setup failures end it early with false.
 */
#include "BookTour.h"

#include <stdlib.h>

#include <QApplication>
#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTableWidget>
#include <QTemporaryDir>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "appdb/DbKey.h"
#include "appdb/UserData.h"
#include "dataserver/DataClient.h"
#include "lang/LangStrings.h"
#include "localdataserver/DataServer.h"
#include "uiaddressbook/AddressBookWindows.h"
#include "uicontactio/ImportExportWizard.h"
#include "uilangedit/LanguageEditor.h"
#include "uiusersearch/SearchUserWizard.h"
#include "usersearch/BlockingSearch.h"

namespace ombrix::ui {

namespace {

// kOwner owns the demo address book and also logs in to the demo data server. The demo contacts
// and accounts use numbers just after it.
constexpr int32_t kOwner = 1511001;
// The server accounts and the client use the same key, so the client's login matches.
const std::string kKey = "0123456789abcdef0123456789abcdef";

// Three rounds of event processing after show let layout and painting finish before grab. A write
// that fails is reported with its path and returns false.
bool save(QWidget* w, const QString& folder, const char* name) {
    w->show();
    for (int i = 0; i < 3; ++i) QApplication::processEvents();
    QString path = folder + "/" + name + ".png";
    bool ok = w->grab().save(path);
    if (!ok) std::fprintf(stderr, "screenshot: cannot write %s\n", qPrintable(path));
    return ok;
}

}  // namespace

bool SaveBookScreenshots(const QString& folder) {
    // The result of mkpath is not checked. A folder that could not be made shows up as failed
    // saves.
    QDir().mkpath(folder);
    // Everything built below lives in this folder, and it is removed when the function returns.
    QTemporaryDir tmp;
    if (!tmp.isValid()) return false;
    const std::string dir = tmp.path().toStdString();
    const QString bin = QCoreApplication::applicationDirPath();
    bool ok = true;

    // A demo address book.
    appdb::TUserData::Settings s;
    s.homeFolder = dir + "/home";
    s.configDir = dir + "/cfg";
    std::string script;
    {
        // OMBRIX_USERDATA_SQL overrides the built-in template path. A file that is missing or
        // empty leaves script empty, and the template callback then returns no script.
        const char* path = std::getenv("OMBRIX_USERDATA_SQL");
        std::ifstream in(path ? path : OMBRIX_USERDATA_TEMPLATE, std::ios::binary);
        std::ostringstream ss;
        ss << in.rdbuf();
        script = ss.str();
    }
    s.templateScript = [script] {
        return script.empty() ? std::optional<std::string>() : std::optional<std::string>(script);
    };
    s.text = [](int id) { return GetLangStr(id); };
    appdb::TUserData data(s, nullptr);
    if (!data.OpenUserDatabase(kOwner, "", true, false)) {
        std::fprintf(stderr, "screenshot: no demo address book (set OMBRIX_USERDATA_SQL)\n");
        return false;
    }
    // Default groups are added so the group editor has entries to list.
    data.InsertDefaultGroups();
    BookPrompts prompts;
    QtContactViews views(prompts);
    auto book = std::make_unique<TContactMgmt>(
        kOwner, data.Connection(), [](int id) { return GetLangStr(id); }, &views);
    TContactMgmt& manager = *book;
    struct Demo {
        const char16_t *name, *first, *last, *company, *mobile, *phone, *email;
        int32_t number;
    } demo[] = {
        {u"Anna Berg", u"Anna", u"Berg", u"Nordlicht AB", u"+46 70 123 45 67", u"",
         u"anna@example.com", 1511002},
        {u"Bob Miller", u"Bob", u"Miller", u"", u"", u"+1 415 555 0199", u"bob@example.org", 0},
        {u"10 Downing", u"", u"", u"10 Downing", u"", u"+44 20 7925 0918", u"", 0},
        {u"Carla Ruiz", u"Carla", u"Ruiz", u"Acme", u"+34 600 111 222", u"+34 91 555 0101", u"",
         1511003},
        {u"王伟", u"伟", u"王", u"", u"13800001111", u"", u"wei@example.cn", 0},
        {u"张丽", u"丽", u"张", u"", u"13900002222", u"", u"", 0},
    };
    for (const auto& d : demo) {
        TimContact c;
        c.OwnerNuv = kOwner;
        c.DisplayAs = d.name;
        c.FirstName = d.first;
        c.LastName = d.last;
        c.CompanyName = d.company;
        c.MPhone = d.mobile;
        c.APhone = d.phone;
        c.EMail = d.email;
        c.UserID = d.number;
        manager.AddContact(c);
    }
    book->ShowAddressBook();
    // ShowAddressBook opens the main window as a top-level widget, found here by its type. A fixed
    // size keeps the shots the same from one run to the next.
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (auto* main = qobject_cast<TfrmCMMainUI*>(w)) {
            main->resize(760, 520);
            main->JumpTo(u'C');
            ok &= save(main, folder, "address-book");
            main->hide();
        }
    }
    manager.ReloadContacts();
    // The contacts are reloaded from the database before the second one is opened in the editor.
    if (!manager.Contacts().empty()) {
        manager.EditContact(manager.Contacts()[1]);
        for (QWidget* w : QApplication::topLevelWidgets()) {
            // Only an editor that is visible is shot. The group dialog is built on the stack with
            // the editor as its parent, and it goes at the end of this block.
            if (auto* editor = qobject_cast<TfrmEditContact*>(w); editor && editor->isVisible()) {
                ok &= save(editor, folder, "contact-editor");
                TfrmCmEditGroup groups(manager, prompts, editor);
                groups.FillList();
                ok &= save(&groups, folder, "contact-groups");
                editor->CloseEditor();
            }
        }
    }

    // Import and export.
    ImportExportContext io;
    io.ownerNumber = kOwner;
    // The database file and the key loaded from configDir point the import and export jobs at the
    // book filled above.
    io.openDatabase =
        SameDatabase(data.DatabaseFile(kOwner), appdb::loadOrCreateDatabaseKey(s.configDir));
    io.openFolder = VCardFolderOpener(dir + "/vcards");
    {
        TfrmImportExport chooser(io);
        // Row 2 of the job list is selected for the shot.
        chooser.Jobs()->setCurrentRow(2);
        ok &= save(&chooser, folder, "import-export");
        TfrmImportExportBase job(JobKind::ExportFolder, io);
        ok &= save(&job, folder, "import-export-job");
        // Next starts the folder export and WaitForEnd blocks until it is done, so the third shot
        // shows the finished job.
        job.Next();
        job.WaitForEnd();
        ok &= save(&job, folder, "import-export-finished");
    }

    // User search against a data server of its own.
    localdataserver::DataServerConfig config;
    config.searchPageSize = 10;
    // With n from 0 to 6, the accounts get numbers 1511002 to 1511008 and ages 24 to 42. Sex
    // alternates with n. When n % 3 is 0 (anna, dmitri, grace) the profile is Sweden, Skane and
    // English; otherwise it is China, Beijing and Chinese.
    const char* aliases[] = {"anna", "bob", "carla", "dmitri", "emma", "feng", "grace"};
    int n = 0;
    for (const char* alias : aliases) {
        localdataserver::DemoAccount a;
        a.number = 1511002 + n;
        a.passwordKey = kKey;
        a.profile = {{"Alias", dsproto::Value(std::string(alias))},
                     {"Age", dsproto::Value(24 + 3 * n)},
                     {"Sex", dsproto::Value(std::string(n % 2 ? "1" : "0"))},
                     {"COUNTRY_REGION", dsproto::Value(std::string(n % 3 ? "China" : "Sweden"))},
                     {"STATE_PROVINCE", dsproto::Value(std::string(n % 3 ? "Beijing" : "Skane"))},
                     {"Spoken_lang", dsproto::Value(std::string(n % 3 ? "Chinese" : "English"))}};
        config.accounts.push_back(a);
        ++n;
    }
    // The owner needs an account of its own on the server for SetAccount to match.
    localdataserver::DemoAccount own;
    own.number = kOwner;
    own.passwordKey = kKey;
    own.profile = {{"Alias", dsproto::Value(std::string("me"))}};
    config.accounts.push_back(own);
    localdataserver::DataServer server(config);
    // Port 0 lets the system choose a port, and Start returns the port it was given.
    uint16_t port = server.Start("127.0.0.1", 0);
    dataserver::TdmDataClient::Settings cs;
    cs.host = "127.0.0.1";
    cs.port = port;
    cs.timeout = std::chrono::milliseconds(5000);
    cs.text = [](int id) { return GetLangStr(id); };
    dataserver::TdmDataClient client(cs);
    client.SetAccount(kOwner, kKey);
    {
        SearchWizardContext sc;
        sc.service = std::make_shared<TBlockingSearch>(client);
        sc.ownNumber = kOwner;
        sc.programFolder = bin;
        TfrmSearchUser* wizard = ShowSearchUserWizard(sc, 0);
        ok &= save(wizard, folder, "search-wizard");
        wizard->findChild<QComboBox*>("cmbAge")->setCurrentIndex(3);
        wizard->findChild<QComboBox*>("cmbAge")->setCurrentIndex(0);
        wizard->findChild<QLineEdit*>("edtAlias")->setText("a");
        // The results shot is taken only after Next has run the search against the local server.
        wizard->Next();
        ok &= save(wizard, folder, "search-wizard-results");
        wizard->close();
        TfrmSearchUserNotFound notFound({});
        ok &= save(&notFound, folder, "search-not-found");
    }
    // The server stops before the language editor, which does not use it.
    server.Stop();

    // Language editor on the shipped template and English file.
    {
        // The template and the English file are read from the program's own folder.
        TfrmLanguageEditor editor(bin + "/Language.Template.dat");
        editor.LoadFile(bin + "/English.lang");
        editor.FindText("Address book", 0);
        ok &= save(&editor, folder, "language-editor");
    }
    // The book and its windows are destroyed explicitly here, and the following event pass handles
    // what that teardown queued before the function returns.
    book.reset();
    QApplication::processEvents();
    return ok;
}

}  // namespace ombrix::ui
