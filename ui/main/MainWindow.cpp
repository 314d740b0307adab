/*
 * Builds the program's main window and routes what the user does there to the controller's
 * commands (cmd_) and call actions (calls_). A page stack switches between the welcome page, the
 * logging-in page and the logged-in page, with a banner strip below it and a status strip that
 * shows only while it has a message. Menu actions are made once as named children carrying a
 * "textId" property; the menu bar and tray menu share them and later code finds them by name
 * through Action(). ApplyLanguage fills every text from those ids and then assigns Alt letters.
 * The controller drives the window through SetLoginPage, SetMenus, SetUserState and the number
 * setters, and closing depends on whether the tray icon shows.
 */
#include "uimain/MainWindow.h"

#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHideEvent>
#include <QLabel>
#include <QMenuBar>
#include <QScreen>
#include <QSet>
#include <QShowEvent>
#include <QStackedWidget>
#include <QStatusBar>
#include <QTabBar>
#include <QTabWidget>
#include <QVBoxLayout>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "BalanceTab.h"
#include "BannerPanel.h"
#include "ControlInterface.h"
#include "FeatureToolBar.h"
#include "HistoryTab.h"
#include "HistoryTree.h"
#include "LoggingInPage.h"
#include "MainDialogs.h"
#include "PanelParts.h"
#include "PhonePanel.h"
#include "TrayIcon.h"
#include "WelcomePage.h"
#include "WindowRules.h"
#include "helpers/AppHelpers.h"
#include "lang/LangStrings.h"
#include "parlovine/Parlovine.h"
#include "platform/message_bus.h"
#include "platform/url.h"
#include "textfiles/TextFiles.h"
#include "uibase/Forms.h"
#include "uibase/JxControls.h"
#include "uibase/OemForm.h"
#include "uibase/Pictures.h"
#include "uibase/QtMessageBoxes.h"
#include "uibase/UiText.h"
#include "uimain/FriendControls.h"

namespace ombrix::ui {

namespace {

// The presence menu's entries: the codes the table offers, in code order.
std::vector<std::uint8_t> MenuPresences() {
    std::vector<std::uint8_t> out;
    // The row index is the presence code itself, so a table whose rows 1 and 3 are the only ones
    // marked InMenu yields {1, 3}.
    for (std::size_t s = 0; s < parlovine::kPresenceTable.size(); ++s)
        if (parlovine::kPresenceTable[s].InMenu) out.push_back(static_cast<std::uint8_t>(s));
    return out;
}

QString Q(const std::string& s) {
    // fromStdString reads the bytes as UTF-8, so every string handed to Qt here must already be
    // UTF-8.
    return QString::fromStdString(s);
}

}  // namespace

// ---------------------------------------------------------------------------
// Construction

MainWindow::MainWindow(Settings settings, QWidget* parent)
    : QMainWindow(parent),
      settings_(std::move(settings)),
      cmd_(*settings_.commands),
      calls_(*settings_.calls),
      dialogs_(std::make_unique<MainDialogs>(cmd_, this)) {
    setObjectName("frmMainUI");
    setWindowTitle(Q(AppCaption()));
    QApplication::setApplicationDisplayName(Q(AppCaption()));
    // Once for the program: every window of it carries the icon.
    QApplication::setWindowIcon(Pictures::Icon("ombrix.png"));

    // One frame holds the page stack above the banner.
    auto* frame = MakePanel(this, "RzPanel7");
    auto* frameLayout = new QVBoxLayout(frame);
    frameLayout->setContentsMargins(0, 0, 0, 0);
    frameLayout->setSpacing(0);
    pages_ = Named(new QStackedWidget(frame), "RzPageControl1");
    // Stretch 1 gives all spare height to the pages; the banner keeps only its own height.
    frameLayout->addWidget(pages_, 1);
    banner_ = new BannerPanel(frame);
    connect(banner_, &BannerPanel::linkActivated, this, [this](const QUrl& url) {
        // Banner links go out fully encoded, and without the language and partner parameters.
        cmd_.OpenUrl(url.toString(QUrl::FullyEncoded).toStdString(), false);
    });
    frameLayout->addWidget(banner_);
    setCentralWidget(frame);
    // The status strip shows only while it has something to say.
    QStatusBar* status = Named(statusBar(), "RzStatusBar1");
    status->setSizeGripEnabled(false);
    status->hide();
    // A timed message, such as the 5000 ms balance failure, empties the text when it expires,
    // which hides the strip again.
    connect(status, &QStatusBar::messageChanged, status,
            [status](const QString& text) { status->setVisible(!text.isEmpty()); });

    login_ = new WelcomePage(pages_);
    connect(login_, &WelcomePage::loginRequested, this, &MainWindow::LoginClick);
    connect(login_, &WelcomePage::forgotPasswordClicked, this,
            [this] { OpenPage("/kvt_PasswordRemind?NullParam=Null", true, true); });
    // The page's register link fires the same action as the menu entry, so both run one handler;
    // the action is looked up when the link is clicked, after BuildMenus has made it.
    connect(login_, &WelcomePage::registerClicked, this,
            [this] { Action("actRegisterNew")->trigger(); });
    pages_->addWidget(login_);
    loggingIn_ = new LoggingInPage(pages_);
    pages_->addWidget(loggingIn_);
    // The order matters: LoadSkin needs the phone, login and tab widgets from BuildLoggedInPage,
    // plus trayMenu_ and menuLanguage_ from BuildMenus, and the tray made just before it.
    BuildLoggedInPage();
    BuildMenus();
    tray_ = new TrayIcon(this);
    connect(tray_, &TrayIcon::showWindowRequested, this, [this] { ShowWindow(); });
    LoadSkin();
    pages_->setCurrentWidget(login_);
    // All actions and menus start with empty text, so the window has captions only after this
    // call.
    ApplyLanguage();
}

void MainWindow::ApplyOEM() {
    // The window is wrapped under its form name so the controller can put the OEM captions and
    // settings on it.
    QtOemForm form(this, "TfrmMainUI");
    cmd_.ApplyOem(form);
}

MainWindow::~MainWindow() {
    // Each step on its own, so that a failing one does not skip the rest.
    try {
        // The tray icon is taken down first, before the control interface is released.
        tray_->Hide();
    } catch (...) {
    }
    try {
        // The transport's callback captures this window, so it is released here, while the window
        // is still whole.
        api_.reset();
    } catch (...) {
    }
    friendControls_.reset();
}

void MainWindow::StartControlInterface() {
    // A second call keeps the transport that is already running.
    if (api_) return;
    // Text that reaches the default message bus is handed to ExecuteApiCommand.
    api_ = std::make_unique<TNuvAPITrasnport>(
        platform::MessageBus::Default(),
        [this](const std::string& text) { ExecuteApiCommand(text); });
}

void MainWindow::BuildLoggedInPage() {
    tabLoginSuccess_ = MakePanel(pages_, "tabLoginSuccess");
    auto* layout = new QVBoxLayout(tabLoginSuccess_);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto* user = MakePanel(
        tabLoginSuccess_, "pnlUserState",
        "background: qlineargradient(x1:0, y1:0, x2:0, y2:1, stop:0 #5b9be0, stop:1 #1f5fa8);");
    lblLocalNumber_ = PlainLabel(user, "lblLocalNumber");
    // The primary number shows as a label until it is clicked; the click swaps it for the combo
    // box below, which offers the other numbers.
    lblPrimaryNumber_ = ClickableLabel(user, "lblPrimaryNumber");
    lblLocalNumber_->setStyleSheet("color: white; font-weight: bold;");
    lblPrimaryNumber_->setStyleSheet("color: #e8eef5;");
    lblPrimaryNumber_->setCursor(Qt::PointingHandCursor);
    // The lambda reaches cmbPrimaryNumber_ only at click time, so the combo can be created after
    // this connection.
    connect(lblPrimaryNumber_, &ClickLabel::clicked, this, [this] {
        lblPrimaryNumber_->hide();
        cmbPrimaryNumber_->show();
        cmbPrimaryNumber_->setFocus();
    });
    cmbPrimaryNumber_ = Named(new QComboBox(user), "cmbPrimaryNumber");
    cmbPrimaryNumber_->hide();
    // The filter turns the combo back into the label when focus leaves it (see eventFilter).
    cmbPrimaryNumber_->installEventFilter(this);
    connect(cmbPrimaryNumber_, &QComboBox::activated, this, [this](int index) {
        // The chosen number goes to the controller; the label text changes only when the
        // controller calls SetPrimaryNumber.
        cmd_.SetPrimaryNumber(cmbPrimaryNumber_->itemText(index).toStdString());
        cmbPrimaryNumber_->hide();
        lblPrimaryNumber_->show();
    });
    auto* ul = new QVBoxLayout(user);
    ul->setContentsMargins(8, 6, 8, 6);
    ul->setSpacing(2);
    ul->addWidget(lblLocalNumber_);
    ul->addWidget(lblPrimaryNumber_);
    ul->addWidget(cmbPrimaryNumber_);
    layout->addWidget(user);
    // Kept so FriendControls can draw the user's own state into this panel.
    pnlUserState_ = user;

    // Tab order is fixed: 0 contacts, 1 history, 2 balance; currentChanged, UpdateTabImages and
    // the tooltips all rely on these indices.
    pgcFeatures_ = Named(new QTabWidget(tabLoginSuccess_), "pgcFeatures");
    pgcFeatures_->setDocumentMode(true);
    // The tab pictures carry the look: each tab exactly its picture, no
    // frame or filler around it, no scrolling.
    pgcFeatures_->tabBar()->setExpanding(false);
    pgcFeatures_->tabBar()->setDrawBase(false);
    pgcFeatures_->setUsesScrollButtons(false);
    pgcFeatures_->setStyleSheet(
        "QTabBar::tab { padding: 0px; margin: 0px; border: none; background: transparent; }");
    // Created without a parent; addTab below gives it one.
    auto* tabContacts = MakePanel(nullptr, "tabContacts");
    auto* cl = new QVBoxLayout(tabContacts);
    cl->setContentsMargins(0, 0, 0, 0);
    cl->setSpacing(0);
    // The friend tree's own colours (the theme's base and text) show through.
    panFriend_ = MakePanel(tabContacts, "panFriend");
    panFriend_->setBackgroundRole(QPalette::Base);
    panFriend_->setAutoFillBackground(true);
    panFriend_->setLayout(new QVBoxLayout);
    panFriend_->layout()->setContentsMargins(0, 0, 0, 0);
    cl->addWidget(panFriend_, 1);
    contactsTools_ = new FeatureToolBar(cmd_, 0, tabContacts);
    cl->addWidget(contactsTools_);

    history_ = new HistoryTab(cmd_);
    balance_ = new BalanceTab(cmd_);
    // A failed balance query shows in the status strip for five seconds.
    connect(balance_, &BalanceTab::failed, this,
            [this](const QString& message) { statusBar()->showMessage(message, 5000); });

    // The tabs carry no text: the icons set by UpdateTabImages are their whole look.
    pgcFeatures_->addTab(tabContacts, QString());
    pgcFeatures_->addTab(history_, QString());
    pgcFeatures_->addTab(balance_, QString());
    // History and balance are fetched each time their tab is chosen, not when they are built.
    connect(pgcFeatures_, &QTabWidget::currentChanged, this, [this](int index) {
        UpdateTabImages();
        if (index == 1) cmd_.RefreshHistory();
        if (index == 2) balance_->Query();
    });
    layout->addWidget(pgcFeatures_, 1);

    phone_ = new PhonePanel(cmd_, calls_, tabLoginSuccess_);
    layout->addWidget(phone_);
    pages_->addWidget(tabLoginSuccess_);
}

// Each action is parented to the window so that findChild finds it by name; a textId of 0 keeps
// ApplyLanguage from touching its text.
QAction* MainWindow::MakeAction(const char* name, int textId, std::function<void()> fn) {
    auto* a = new QAction(this);
    a->setObjectName(name);
    a->setProperty("textId", textId);
    // An empty function makes no connection, so actLogin, actPersonalConfig and actVIPService do
    // nothing when triggered.
    if (fn) connect(a, &QAction::triggered, this, [fn = std::move(fn)] { fn(); });
    return a;
}

void MainWindow::BuildMenus() {
    // Actions
    MakeAction("actShow", 2028, [this] { ShowWindow(); });
    // textId 0: this text is never set from the language file.
    MakeAction("actHide", 0, [this] { HideWindow(); });
    MakeAction("actClose", 2035, [this] { close(); });
    MakeAction("actExit", 2033, [this] { cmd_.ExitApp(); });
    // Quit from the window itself, on every desktop (with or without a tray).
    QAction* quit = MakeAction("actQuit", 2160, [this] { cmd_.ExitApp(); });
    // On platforms that define no standard Quit key the sequence is empty, so Ctrl+Q is used there
    // instead.
    quit->setShortcut(QKeySequence::Quit);
    if (quit->shortcut().isEmpty()) quit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    // Added to the window as well, so the shortcut works while the window has focus without
    // opening the File menu.
    addAction(quit);
    // Its caption comes from the controller through SetMenuStates, not from a textId.
    MakeAction("actLoginAs", 0, [this] { cmd_.LoginAs(); });
    MakeAction("actLogin", 2034, {});
    MakeAction("actLogout", 2032, [this] { cmd_.Logout(); });
    MakeAction("actAbout", 2029, [this] {
        ShowAboutBox(AboutVersionsOf(cmd_.GetVersionString(), settings_.programFolder), this);
    });
    MakeAction("actOptions", 2030, [this] { cmd_.ShowOptions(); });
    MakeAction("actTuneWizard", 2031, [this] { cmd_.ShowTuneWizard(); });
    MakeAction("actHomePage", 2036, [this] { OpenPage(cmd_.Oem().homePageURL, false); });
    MakeAction("actGoToNuv", 2068, [this] { OpenPage(cmd_.Oem().homePageURL, false); });
    MakeAction("actRegisterNew", 2037,
               [this] { OpenPage(SignupPath(GetLangStr(kLangPartner)), true); });
    MakeAction("actAddFriend", 2050, [this] { cmd_.AddFriend(0); });
    MakeAction("actSearchFriend", 2051, [this] { cmd_.AddFriend(1); });
    MakeAction("actShowAddrBooks", 2052, [this] { cmd_.ShowContacts(); });
    MakeAction("actImportExport", 2054, [this] { cmd_.ImportExport(); });
    MakeAction("actUpdateAllFriend", 2076, [this] { cmd_.UpdateAllFriends(); });
    MakeAction("actPersonalConfig", 2073, {});
    MakeAction("actEditMyProfile1", 2097, [this] { cmd_.EditProfile(); });
    MakeAction("actEditNameCard1", 2098, [this] { cmd_.EditNameCard(); });
    MakeAction("actVIPService", 2077, {});
    MakeAction("actOemTool1", 2079, [this] { RunOemTool(); });
    MakeAction("actHelpTip", 2063, [this] { OpenPage("/kvt_help?NullParam=Null", true); });
    MakeAction("actCheckForUpdate", 2096,
               [this] { OpenPage("/kvt_update?ver=" + cmd_.GetVersionString(), false); });
    MakeAction("actPrivateTerm", 2066, [this] { OpenPage(cmd_.Oem().privateTermURL, true); });
    MakeAction("actUseTerm", 2067, [this] { OpenPage(cmd_.Oem().serviceTermURL, true); });
    MakeAction("actFAQ", 2075, [this] { OpenPage(cmd_.Oem().nuvFAQURL, true); });
    // Exclusive: checking one presence action unchecks the rest, which SetUserState relies on.
    presence_ = new QActionGroup(this);
    presence_->setExclusive(true);
    for (const std::uint8_t s : MenuPresences()) {
        const parlovine::TPresenceRow& p = parlovine::kPresenceTable[s];
        // Each action captures its own code; the menus below find these actions again by the name
        // PresenceActionForState gives for that code.
        QAction* a = MakeAction(p.Action, p.ActionTextId, [this, s] { cmd_.SetUserState(s); });
        a->setCheckable(true);
        presence_->addAction(a);
    }
    // Hidden entries stay in their menus, and SetMenuStates still enables or disables some of
    // them.
    for (const char* hidden :
         {"actVIPService", "actOemTool1", "actShowAddrBooks", "actImportExport"})
        Action(hidden)->setVisible(false);

    // Unlike MakeAction, the action is owned by the menu; menus are children of the window, so the
    // recursive findChild and findChildren still reach these for texts and states.
    auto entry = [this](QMenu* menu, const char* name, int textId, std::function<void()> fn) {
        QAction* a = menu->addAction(QString());
        a->setObjectName(name);
        a->setProperty("textId", textId);
        if (fn) connect(a, &QAction::triggered, this, [fn = std::move(fn)] { fn(); });
        return a;
    };
    // Each id is a string literal, so the pointer captured in the closure stays valid.
    auto page = [this](const char* id) { return [this, id] { cmd_.OpenWebPage(id); }; };

    QMenuBar* bar = Named(menuBar(), "MainMenu1");
    QMenu* file = Named(bar->addMenu(QString()), "menuItemFile");
    file->setProperty("textId", 2046);
    file->addAction(Action("actLoginAs"));
    file->addAction(Action("actLogout"));
    file->addSeparator();
    QMenu* state = Named(file->addMenu(QString()), "menuitemMyState");
    state->setProperty("textId", 2047);
    for (const std::uint8_t s : MenuPresences())
        state->addAction(Action(PresenceActionForState(s)));
    file->addSeparator();
    file->addAction(Action("actRegisterNew"));
    file->addAction(Action("actGoToNuv"));
    file->addSeparator();
    file->addAction(Action("actClose"));
    file->addAction(Action("actQuit"));

    QMenu* contacts = Named(bar->addMenu(QString()), "menuItemContacts");
    contacts->setProperty("textId", 2049);
    contacts->addAction(Action("actAddFriend"));
    contacts->addAction(Action("actSearchFriend"));
    contacts->addAction(Action("actShowAddrBooks"));
    entry(contacts, "menuitemInvite", 2131, page("invite"));
    contacts->addSeparator();
    contacts->addAction(Action("actUpdateAllFriend"));
    contacts->addSeparator();
    contacts->addAction(Action("actImportExport"));

    QMenu* tools = Named(bar->addMenu(QString()), "menuItemTools");
    tools->setProperty("textId", 2055);
    // Filled by BuildLanguageMenu from the language files during LoadSkin.
    menuLanguage_ = Named(tools->addMenu(QString()), "menuItemLanguage");
    menuLanguage_->setProperty("textId", 2057);
    entry(tools, "menuItemLanguageEditor", 2058, [this] {
        cmd_.EditLanguage();
    })->setVisible(false);
    tools->addSeparator();
    QMenu* quick = Named(tools->addMenu(QString()), "menuItemQuickAccess");
    quick->setProperty("textId", 2074);
    entry(quick, "menuItemQueryFee", 2069, page("cdr"));
    entry(quick, "menuItemReplenish", 2070, page("recharge"));
    entry(quick, "menuItemTransfer", 2071, {})->setVisible(false);
    QMenu* personal = Named(tools->addMenu(QString()), "menuItemPersonalConfig");
    personal->setProperty("textId", 2073);
    personal->addAction(Action("actEditMyProfile1"));
    personal->addAction(Action("actEditNameCard1"));
    QMenu* sms = Named(tools->addMenu(QString()), "menuitemSMS");
    sms->setProperty("textId", 2099);
    entry(sms, "menuitemSMS_Send", 2100, page("sms"));
    entry(sms, "menuitemSMS_Histroy", 2101, page("smsdr"));
    entry(tools, "menuitemVoicemail", 2132, page("vm_sub"));
    entry(tools, "menuitemCallforward", 2133, page("call_fwd"));
    entry(tools, "menuItemTestCall", 1433, [this] { calls_.TestCall(); })->setVisible(false);
    entry(tools, "menuitemLinkUP", 2140, page("callback"));
    tools->addSeparator();
    tools->addAction(Action("actVIPService"));
    tools->addAction(Action("actOemTool1"));
    tools->addSeparator();
    tools->addAction(Action("actTuneWizard"));
    tools->addAction(Action("actOptions"));

    QMenu* help = Named(bar->addMenu(QString()), "menuItemHelp");
    help->setProperty("textId", 2062);
    help->addAction(Action("actHelpTip"));
    help->addAction(Action("actCheckForUpdate"));
    help->addSeparator();
    help->addAction(Action("actPrivateTerm"));
    help->addAction(Action("actUseTerm"));
    help->addAction(Action("actFAQ"));
    help->addSeparator();
    help->addAction(Action("actAbout"));

    // Handed to the tray icon in LoadSkin. It reuses the menu bar's actions, so enabling or
    // checking one shows in both places.
    trayMenu_ = Named(new QMenu(this), "PopupMenu1");
    trayMenu_->addAction(Action("actHomePage"));
    trayMenu_->addSeparator();
    QMenu* state1 = Named(trayMenu_->addMenu(QString()), "menuitemMyState1");
    state1->setProperty("textId", 2047);
    // A second presence submenu over the same checkable actions, so the check mark agrees with the
    // menu bar's.
    for (const std::uint8_t s : MenuPresences())
        state1->addAction(Action(PresenceActionForState(s)));
    trayMenu_->addAction(Action("actLoginAs"));
    trayMenu_->addAction(Action("actLogin"));
    trayMenu_->addAction(Action("actLogout"));
    trayMenu_->addSeparator();
    trayMenu_->addAction(Action("actShow"));
    trayMenu_->addAction(Action("actExit"));

    // F10 opens the menu bar as Alt does.
    auto* f10 = new QAction(this);
    f10->setObjectName("actMenuBar");
    f10->setShortcut(Qt::Key_F10);
    connect(f10, &QAction::triggered, this, [bar] {
        // The first top menu is made active only when the bar has menus at all.
        if (!bar->actions().isEmpty()) {
            bar->setFocus(Qt::MenuBarFocusReason);
            bar->setActiveAction(bar->actions().first());
        }
    });
    addAction(f10);
}

// Each menu entry gets an Alt letter, unique within its menu, whatever the
// language: the first free letter of a word's start, else any free letter.
void MainWindow::AssignMnemonics() {
    auto assign = [](const QList<QAction*>& actions) {
        // The used set is per call, so letters need to differ only inside one menu.
        QSet<QChar> used;
        for (QAction* a : actions) {
            if (a->isSeparator()) continue;
            QString text = a->text();
            text.remove('&');
            if (text.isEmpty()) continue;
            int pick = -1;
            for (int pass = 0; pass < 2 && pick < 0; ++pass) {
                for (int i = 0; i < text.size(); ++i) {
                    const QChar c = text[i].toLower();
                    const bool wordStart = i == 0 || !text[i - 1].isLetterOrNumber();
                    if (!c.isLetterOrNumber() || used.contains(c) || (pass == 0 && !wordStart))
                        continue;
                    pick = i;
                    used.insert(c);
                    break;
                }
            }
            if (pick >= 0) text.insert(pick, '&');
            a->setText(text);
        }
    };
    // The menu bar's entries are the top menus' own actions, so their titles get letters here.
    assign(menuBar()->actions());
    // findChildren is recursive: the tray menu and every submenu are included.
    for (QMenu* m : findChildren<QMenu*>()) assign(m->actions());
}

void MainWindow::LoadSkin() {
    BuildLanguageMenu();
    phone_->LoadPictures();
    login_->LoadPictures();
    // The icon size comes from one tab picture, so every tab picture is expected to be that size.
    pgcFeatures_->setIconSize(Pictures::Get("tap_contact_on.bmp").deviceIndependentSize().toSize());
    UpdateTabImages();
    tray_->Create(settings_.useTray, trayMenu_);
    tray_->SetState(cmd_.GetUserState());
    // Minimum and maximum width are both kWindowWidth, so only the height can change.
    resize(kWindowWidth, 580);
    setMinimumSize(kWindowWidth, kMinWindowHeight);
    setMaximumWidth(kWindowWidth);
    phone_->Collapse();
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        // The top right corner of the primary screen's free area, 20 pixels in from the right edge
        // and 20 down from the top.
        move(screen->availableGeometry().right() - kWindowWidth - 20, 20);
    }
    balance_->Clear();
}

QAction* MainWindow::Action(const char* name) const {
    // Returns nullptr when no child has the name; the names used in this file are the ones
    // BuildMenus creates.
    return findChild<QAction*>(name);
}

QWidget* MainWindow::Panel(const char* name) const {
    return findChild<QWidget*>(name);
}

// ---------------------------------------------------------------------------
// Language, hints, tabs

void MainWindow::ApplyLanguage() {
    ApplyLanguageFont(this);
    setWindowTitle(Q(AppCaption()));
    // Logged in, the labels show the account numbers; otherwise they show the language's
    // placeholder texts.
    if (cmd_.LoggedIn()) {
        SetLocalNumber(std::to_string(cmd_.AccountNumber()));
        SetPrimaryNumber(cmd_.PrimaryNumber());
    } else {
        SetLocalNumber(GetLangStr(2010));
        SetPrimaryNumber(GetLangStr(2137));
    }
    phone_->ApplyCaptions();
    loggingIn_->ApplyCaptions();
    balance_->ApplyCaptions();
    login_->ApplyCaptions();
    history_->ApplyCaptions();
    // Only ids above 0 are applied, so actHide and actLoginAs keep the text they already have.
    for (QAction* a : findChildren<QAction*>()) {
        const int id = a->property("textId").toInt();
        if (id > 0) a->setText(Tr(id));
    }
    for (QMenu* m : findChildren<QMenu*>()) {
        const int id = m->property("textId").toInt();
        if (id > 0) m->setTitle(Tr(id));
    }
    // Runs after the texts are set, because it reads them.
    AssignMnemonics();
    ApplyHints();
    tray_->UpdateTip();
}

void MainWindow::ApplyHints() {
    contactsTools_->ApplyHints();
    history_->ApplyHints();
    balance_->ApplyHints();
    phone_->ApplyHints();
    pgcFeatures_->setTabToolTip(0, Tr(5026));
    pgcFeatures_->setTabToolTip(1, Tr(5027));
    pgcFeatures_->setTabToolTip(2, Tr(5025));
}

void MainWindow::BuildLanguageMenu() {
    // Clearing deletes the entries this menu owns, so a rebuild leaves none from the last one.
    menuLanguage_->clear();
    QDir dir(Q(settings_.programFolder));
    const auto files =
        dir.entryInfoList({"*.lang"}, QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
    for (const QFileInfo& f : files) {
        std::string bytes;
        std::string caption;
        // A file that cannot be read still gets an entry, with an empty caption.
        if (ReadFileBytes(f.absoluteFilePath().toStdString(), bytes)) {
            TextTable table;
            table.SetLines(SplitLines(DecodeTextBytes(bytes).text));
            // The file's own name for its language: never the built-in English one.
            caption = table.FileText(kLangName).value_or("");
        }
        QAction* a = menuLanguage_->addAction(Q(caption));
        a->setObjectName("miLanguage_" + f.completeBaseName());
        a->setToolTip(f.absoluteFilePath());
        const std::string path = f.absoluteFilePath().toStdString();
        // The path is copied into the lambda, so each entry sends its own file to the controller.
        connect(a, &QAction::triggered, this, [this, path] { cmd_.SetLanguage(path); });
    }
}

void MainWindow::UpdateTabImages() {
    // Row is the active tab, column the tab being drawn, value an index into kFiles; for active
    // tab 1 the row {3, 1, 5} gives contact_off, history_on, balance_off.
    static const int kPictures[3][3] = {{0, 4, 5}, {3, 1, 5}, {3, 4, 2}};
    static const char* const kFiles[6] = {"tap_contact_on",  "tap_history_on",  "tap_balance_on",
                                          "tap_contact_off", "tap_history_off", "tap_balance_off"};
    // With no current tab the index is -1, which is drawn as if the contacts tab were active.
    const int active = std::max(0, pgcFeatures_->currentIndex());
    for (int t = 0; t < 3; ++t) {
        pgcFeatures_->setTabIcon(t, Pictures::Icon(QString(kFiles[kPictures[active][t]]) + ".bmp"));
        pgcFeatures_->setTabText(t, QString());
    }
}

// ---------------------------------------------------------------------------
// Balance and banner

QString MainWindow::BannerUrl() const {
    const std::string base = cmd_.WebBase();
    // With no web base the banner gets an empty address.
    if (base.empty()) return {};
    return Q(base + "/softphone_banner.html");
}

void MainWindow::LoadBanner() {
    banner_->Load(BannerUrl());
}

// ---------------------------------------------------------------------------
// Web pages and the OEM tool

void MainWindow::OpenPage(const std::string& path, bool addLangPartner, bool https) {
    // The site address, the scheme and the path are combined into one URL before it is opened.
    cmd_.OpenUrl(platform::SitePage(cmd_.WebSite(), https, path), addLangPartner);
}

void MainWindow::RunOemTool() {
    const std::string target = cmd_.Oem().oemTool1;
    // The classification decides between opening a web address and starting a program; a refused
    // target does nothing.
    switch (ClassifyOemTool(target, settings_.programFolder)) {
        case OemToolKind::WebAddress:
            cmd_.OpenUrl(target, false);
            break;
        case OemToolKind::Program:
            cmd_.StartProgram(target);
            break;
        case OemToolKind::Refused:
            break;
    }
}

std::uint32_t MainWindow::FriendPanelColor() {
    // The colour packs as 0x00BBGGRR, red in the low byte: rgb(16, 32, 48) gives 0x00302010.
    const QColor c = panFriend_->palette().color(panFriend_->backgroundRole());
    return static_cast<std::uint32_t>(c.red()) | (static_cast<std::uint32_t>(c.green()) << 8) |
           (static_cast<std::uint32_t>(c.blue()) << 16);
}

IParlovineControls& MainWindow::MessagingControls() {
    // Made on the first call and reused after; the destructor releases it.
    if (!friendControls_)
        friendControls_ = std::make_unique<FriendControls>(panFriend_, pnlUserState_);
    return *friendControls_;
}

ICallHistoryView& MainWindow::HistoryTree() {
    return history_->Tree();
}

// ---------------------------------------------------------------------------
// Login

void MainWindow::LoginClick() {
    const QString typedPassword = login_->Password();
    // A typed password while login is disabled (an attempt already running) is ignored; with login
    // disabled and no password the empty-password message below still shows.
    if (!login_->LoginEnabled() && !typedPassword.isEmpty()) return;
    const std::string password = typedPassword.toStdString();
    if (password.empty()) {
        ShowMessageBox(this, GetLangStr(1801), AppCaption(), kMbOk | kMbIconInformation);
        return;
    }
    // The trimmed alias field is split into number and alias by ParseLoginField.
    const LoginField typed = ParseLoginField(login_->Alias().trimmed().toStdString());
    const bool save = login_->SavePassword();
    // Disabled before the request goes out, so a second click during the attempt returns at the
    // check above.
    login_->DisableLogin();
    // ChooseLoginRoute weighs what was typed against the stored account to pick the saved key or
    // the typed password.
    if (ChooseLoginRoute(typed, password, cmd_.StoredAccount()) == LoginRoute::LoginWithSavedKey) {
        cmd_.LoginWithSavedKey();
    } else {
        cmd_.Login(typed.number, typed.alias, save, password);
    }
}

void MainWindow::SetLoginPage(const LoginPageState& state) {
    switch (state.page) {
        case LoginPage::Welcome:
            pages_->setCurrentWidget(login_);
            // After a refused password only the password is typed again.
            login_->Fill(state.alias, state.password, state.savePassword, state.loginEnabled);
            break;
        case LoginPage::LoggingIn:
        case LoginPage::LoggingOut:
        case LoginPage::Reconnecting:
            pages_->setCurrentWidget(loggingIn_);
            // One page serves logging in, logging out and reconnecting; it is told which of these
            // to show.
            loggingIn_->ShowFor(state.page);
            break;
        case LoginPage::LoggedIn:
            pages_->setCurrentWidget(tabLoginSuccess_);
            // Typing a number is the first thing to do once logged in.
            phone_->FocusNumberBox();
            // A banner that could not be fetched at the start is asked for again.
            banner_->RetryIfFailed();
            break;
    }
}

void MainWindow::SetMenus(const MenuState& s) {
    // Mnemonics are assigned again because the login-as caption may have just been replaced.
    SetMenuStates(s);
    AssignMnemonics();
}

void MainWindow::SetMenuStates(const MenuState& s) {
    Action("actLogin")->setEnabled(s.login);
    Action("actLogout")->setEnabled(s.logout);
    QAction* as = Action("actLoginAs");
    as->setEnabled(s.logInAs);
    as->setVisible(s.logInAsVisible);
    as->setText(Q(s.logInAsCaption));
    for (const std::uint8_t code : MenuPresences())
        Action(PresenceActionForState(code))->setEnabled(s.presence);
    for (const char* m : {"menuitemMyState", "menuitemMyState1"}) {
        if (auto* menu = findChild<QMenu*>(m)) menu->setEnabled(s.presence);
    }
    for (const char* a :
         {"actAddFriend", "actSearchFriend", "actUpdateAllFriend", "actShowAddrBooks"})
        Action(a)->setEnabled(s.contacts);
    // Entries made by the entry helper are looked up with a null check before use.
    if (auto* m = findChild<QAction*>("menuitemInvite")) m->setEnabled(s.contacts);
    if (auto* m = findChild<QMenu*>("menuItemPersonalConfig")) m->setEnabled(s.personalSettings);
    if (auto* m = findChild<QMenu*>("menuItemQuickAccess")) m->setEnabled(s.quickAccess);
    if (auto* m = findChild<QMenu*>("menuitemSMS")) m->setEnabled(s.sms);
    if (auto* m = findChild<QAction*>("menuitemVoicemail")) m->setEnabled(s.voicemail);
    if (auto* m = findChild<QAction*>("menuitemCallforward")) m->setEnabled(s.callForward);
    if (auto* m = findChild<QAction*>("menuItemTestCall")) m->setEnabled(s.testCall);
    if (auto* m = findChild<QAction*>("menuitemLinkUP")) m->setEnabled(s.memberService);
}

// ---------------------------------------------------------------------------
// Phone panel and screen

void MainWindow::ShowContactsTab() {
    pgcFeatures_->setCurrentIndex(0);
}

void MainWindow::ShowHistoryTab() {
    pgcFeatures_->setCurrentIndex(1);
}

void MainWindow::SetLocalNumber(const std::string& number) {
    // The number is put into the language's format text 2016.
    lblLocalNumber_->setText(TrFormat(2016, {Q(number)}));
}

void MainWindow::SetPrimaryNumber(const std::string& number) {
    lblPrimaryNumber_->setText(TrFormat(2017, {Q(number)}));
    // A number not in the list selects the first entry.
    const int index = cmbPrimaryNumber_->findText(Q(number));
    cmbPrimaryNumber_->setCurrentIndex(index >= 0 ? index : 0);
    // Setting the number always returns to the label view.
    cmbPrimaryNumber_->hide();
    lblPrimaryNumber_->show();
}

void MainWindow::SetPrimaryNumbers(const std::vector<std::string>& numbers) {
    // After a refill the combo's current entry is the first one; SetPrimaryNumber picks the
    // matching one.
    cmbPrimaryNumber_->clear();
    for (const auto& n : numbers) cmbPrimaryNumber_->addItem(Q(n));
}

// ---------------------------------------------------------------------------
// Presence and tray

void MainWindow::SetUserState(std::uint8_t state) {
    const char* name = PresenceActionForState(state);
    // An empty name means the code has no menu action, and then no presence action stays checked.
    if (*name) {
        Action(name)->setChecked(true);
    } else if (QAction* checked = presence_->checkedAction()) {
        // An exclusive group keeps its checked action checked, so exclusivity is switched off to
        // clear it and back on after.
        presence_->setExclusive(false);
        checked->setChecked(false);
        presence_->setExclusive(true);
    }
    tray_->SetState(state);
}

bool MainWindow::CloseQuits() const {
    // Without a visible tray icon nothing could show a hidden window again, so closing must quit.
    return !tray_->Shown();
}

// ---------------------------------------------------------------------------
// The window itself

void MainWindow::ShowWindow() {
    show();
    // show alone leaves a minimized or maximized window as it was; showNormal restores it before
    // it is raised.
    showNormal();
    BringToFront();
}

void MainWindow::HideWindow() {
    hide();
}

void MainWindow::BringToFront() {
    if (!isVisible()) show();
    if (isMinimized()) showNormal();
    raise();
    activateWindow();
}

void MainWindow::SetAlwaysTop(bool topmost) {
    const bool visible = isVisible();
    // Changing window flags hides a visible window, so it is shown again if it was visible before.
    setWindowFlag(Qt::WindowStaysOnTopHint, topmost);
    if (visible) show();
}

WindowBounds MainWindow::GetBounds() {
    const QRect g = geometry();
    // geometry() excludes the window frame, and SetBounds sets the same frameless rectangle.
    return {g.top(), g.left(), g.width(), g.height()};
}

void MainWindow::SetBounds(const WindowBounds& saved) {
    std::vector<ScreenArea> screens;
    // The primary screen first: it takes a window that is on none of them.
    QList<QScreen*> all = QGuiApplication::screens();
    // Putting the primary screen first lets FitOnScreen place a window that lies on none of the
    // screens.
    if (QScreen* primary = QGuiApplication::primaryScreen()) {
        all.removeAll(primary);
        all.prepend(primary);
    }
    for (QScreen* s : all) {
        const QRect r = s->availableGeometry();
        screens.push_back({r.left(), r.top(), r.width(), r.height()});
    }
    const WindowBounds b = FitOnScreen(saved, screens);
    setGeometry(b.left, b.top, b.width, b.height);
}

void MainWindow::LanguageChanged() {
    AnnounceLanguageChange();
}

void MainWindow::closeEvent(QCloseEvent* e) {
    // When allowClose_ is set the close goes through as usual.
    if (allowClose_) {
        QMainWindow::closeEvent(e);
        return;
    }
    e->ignore();
    // With a tray icon closing only hides; without one nothing would bring the
    // window back, so closing quits.
    if (tray_->Shown()) {
        HideWindow();
    } else {
        cmd_.ExitApp();
    }
}

void MainWindow::changeEvent(QEvent* e) {
    QMainWindow::changeEvent(e);
    if (e->type() == QEvent::LanguageChange) {
        ApplyLanguage();
        ApplyOEM();  // the OEM file's captions win over the language's
    }
    if (e->type() == QEvent::WindowStateChange) {
        // The controller hears whether the window can be seen after every state change.
        cmd_.WindowShown(isVisible() && !isMinimized());
        if (isMinimized() && tray_->Shown())
            QMetaObject::invokeMethod(
                this, [this] { HideWindow(); }, Qt::QueuedConnection);
    }
}

bool MainWindow::event(QEvent* e) {
    const bool done = QMainWindow::event(e);
    // What the content needs (the open dial pad in a larger font, the banner
    // strip) raises the smallest height, so nothing is cut off at it.
    if (e->type() == QEvent::LayoutRequest && layout()) {
        // For example, if the layout needs 640 pixels and that is more than kMinWindowHeight, the
        // minimum height becomes 640.
        const int need = std::max(kMinWindowHeight, layout()->totalMinimumSize().height());
        // Set only when it differs, so an unchanged size sets nothing.
        if (minimumHeight() != need) setMinimumHeight(need);
    }
    return done;
}

void MainWindow::showEvent(QShowEvent* e) {
    QMainWindow::showEvent(e);
    // A window shown minimized counts as not shown.
    cmd_.WindowShown(!isMinimized());
}

void MainWindow::hideEvent(QHideEvent* e) {
    QMainWindow::hideEvent(e);
    cmd_.WindowShown(false);
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
    // While the drop-down list is open it holds the focus, so that focus-out keeps the combo in
    // place.
    if (watched == cmbPrimaryNumber_ && event->type() == QEvent::FocusOut &&
        !cmbPrimaryNumber_->view()->isVisible()) {
        cmbPrimaryNumber_->hide();
        lblPrimaryNumber_->show();
    }
    // The event still goes on to normal handling.
    return QMainWindow::eventFilter(watched, event);
}

ICallView& MainWindow::CallView() {
    return *phone_;
}

IDialogs& MainWindow::Dialogs() {
    // One MainDialogs object serves as both the dialogs and the session forms.
    return *dialogs_;
}

ISessionForms& MainWindow::SessionForms() {
    return *dialogs_;
}

// ---------------------------------------------------------------------------
// Control interface

void MainWindow::ExecuteApiCommand(const std::string& text) {
    // The text is split into a command word and an argument; any other word is ignored.
    const ApiCommand c = ParseApiCommand(text);
    if (c.word == "CALL") {
        // Another program's number is checked before it reaches the dial path.
        if (!IsDialableNumber(c.argument)) return;
        // The number is passed to the call path and dialled as if the call button were clicked,
        // then the window is brought forward.
        calls_.NumberChosen(c.argument);
        phone_->ClickCall();
        ShowWindow();
    } else if (c.word == "STANDUP") {
        ShowWindow();
    }
}

}  // namespace ombrix::ui
