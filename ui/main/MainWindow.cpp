#include "MainWindow.h"

#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QCloseEvent>
#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QScreen>
#include <QSet>
#include <QSlider>
#include <QStackedWidget>
#include <QStatusBar>
#include <QSystemTrayIcon>
#include <QTabBar>
#include <QTabWidget>
#include <QVBoxLayout>

#include "BannerPanel.h"
#include "ControlInterface.h"
#include "Forms.h"
#include "FriendControls.h"
#include "HistoryTree.h"
#include "JxControls.h"
#include "MainDialogs.h"
#include "OemForm.h"
#include "Pictures.h"
#include "QtMessageBoxes.h"
#include "UiText.h"
#include "WelcomePage.h"
#include "helpers/AppHelpers.h"
#include "lang/LangStrings.h"
#include "platform/message_bus.h"
#include "textfiles/TextFiles.h"

namespace ombrix::ui {

namespace {

ClickLabel* ClickableLabel(QWidget* parent, const char* name) {
    auto* l = Named(new ClickLabel(parent), name);
    l->setTextFormat(Qt::PlainText);
    return l;
}

// The login pages' light gradient with a dark text colour set beside it, so
// that a dark theme's light text never lands on it.
constexpr const char* kLightPage =
    "background: qlineargradient(x1:0, y1:0, x2:0, y2:1, stop:0 #ffffff, stop:1 #d6e4f3);";
QString LightPageStyle(const char* name) {
    return QString("#%1 { %2 } #%1 QLabel, #%1 QCheckBox { color: #16324f; }")
        .arg(name, kLightPage);
}

QWidget* MakePanel(QWidget* parent, const char* name, const char* style = nullptr) {
    auto* w = Named(new QWidget(parent), name);
    if (style) {
        w->setAttribute(Qt::WA_StyledBackground);
        w->setStyleSheet(QString("#%1 { %2 }").arg(name, style));
    }
    return w;
}

const char* kToolButtons[5] = {"btnBalance_CallDetial", "btnBalance_Recharge", "btnSendSMS",
                               "btnAddFriend", "btnLinkUP"};
const char* kToolPictures[5] = {"buttonCDR", "buttonAddMoney", "buttonSendSMS", "buttonAddFriend",
                                "buttonCB"};
const int kToolHints[5] = {5004, 5002, 5006, 5001, 5028};

struct PresenceDef {
    const char* name;
    int textId;
    std::uint8_t state;
};
constexpr PresenceDef kPresence[7] = {
    {"actState_Online", 2039, 2},      {"actState_Busy", 2041, 3},
    {"actState_ComeBack", 2042, 4},    {"actState_Leave", 2043, 5},
    {"actState_Teleing", 2044, 6},     {"actState_Eat", 2040, 7},
    {"actState_FakeOffline", 2045, 8},
};

QString Q(const std::string& s) {
    return QString::fromStdString(s);
}

}  // namespace

// ---------------------------------------------------------------------------
// Construction

MainWindow::MainWindow(Settings settings, QWidget* parent)
    : QMainWindow(parent),
      settings_(std::move(settings)),
      cmd_(*settings_.commands),
      dialogs_(std::make_unique<MainDialogs>(cmd_, this)) {
    setObjectName("frmMainUI");
    setWindowTitle(Q(AppCaption()));
    QApplication::setApplicationDisplayName(Q(AppCaption()));
    // Once for the program: every window of it carries the icon.
    QApplication::setWindowIcon(Pictures::Icon("ombrix.png"));

    auto* frame = MakePanel(this, "RzPanel7");
    auto* frameLayout = new QVBoxLayout(frame);
    frameLayout->setContentsMargins(0, 0, 0, 0);
    frameLayout->setSpacing(0);
    pages_ = Named(new QStackedWidget(frame), "RzPageControl1");
    frameLayout->addWidget(pages_, 1);
    banner_ = new BannerPanel(frame);
    frameLayout->addWidget(banner_);
    setCentralWidget(frame);
    // The status strip shows only while it has something to say.
    QStatusBar* status = Named(statusBar(), "RzStatusBar1");
    status->setSizeGripEnabled(false);
    status->hide();
    connect(status, &QStatusBar::messageChanged, status,
            [status](const QString& text) { status->setVisible(!text.isEmpty()); });

    BuildLoginPages();
    BuildLoggedInPage();
    BuildMenus();
    LoadSkin();
    pages_->setCurrentWidget(tabWelcome_);
    ApplyLanguage();
}

void MainWindow::ApplyOEM() {
    QtOemForm form(this, "TfrmMainUI");
    cmd_.ApplyOem(form);
}

MainWindow::~MainWindow() {
    // Each step on its own, so that a failing one does not skip the rest.
    try {
        if (tray_) tray_->hide();
    } catch (...) {
    }
    try {
        api_.reset();
    } catch (...) {
    }
    friendControls_.reset();
}

void MainWindow::StartControlInterface() {
    if (api_) return;
    api_ = std::make_unique<TNuvAPITrasnport>(
        platform::MessageBus::Default(),
        [this](const std::string& text) { ExecuteApiCommand(text); });
}

void MainWindow::BuildLoginPages() {
    // ---- login page
    login_ = new WelcomePage(pages_);
    tabWelcome_ = login_;
    connect(login_, &WelcomePage::loginRequested, this, &MainWindow::LoginClick);
    connect(login_, &WelcomePage::forgotPasswordClicked, this,
            [this] { OpenPage("/kvt_PasswordRemind?NullParam=Null", true, true); });
    connect(login_, &WelcomePage::registerClicked, this,
            [this] { Action("actRegisterNew")->trigger(); });
    pages_->addWidget(tabWelcome_);

    // ---- logging in / out
    tabLogining_ = MakePanel(pages_, "tabLogining");
    auto* background = MakePanel(tabLogining_, "RzBackground2");
    background->setAttribute(Qt::WA_StyledBackground);
    background->setStyleSheet(LightPageStyle("RzBackground2"));
    lblBeforeLogin_ = PlainLabel(background, "lblBeforeLogin");
    PlainLabel(background, "lblWelcomeUseNuv")->hide();
    PlainLabel(background, "lblWelcomeNuv1")->hide();
    imgSigninStatus_ = Named(new QLabel(background), "imgSigninStatus");
    imgSigninStatus_->setPixmap(Pictures::Get("login_ani.gif"));
    imgSigninStatus_->setAlignment(Qt::AlignCenter);
    lblLoging1_ = PlainLabel(background, "lblLoging1");
    lblLoging2_ = PlainLabel(background, "lblLoging2");
    lblReconnecting_ = PlainLabel(background, "lblReconnecting");
    lblReconnecting_->setWordWrap(true);
    lblReconnecting_->setAlignment(Qt::AlignCenter);
    lblReconnecting_->hide();
    pnlLogout_ = MakePanel(background, "pnlLogout");
    lblBeforeLogout_ = PlainLabel(pnlLogout_, "lblBeforeLogout");
    auto* ll = new QVBoxLayout(pnlLogout_);
    ll->addWidget(lblBeforeLogout_, 0, Qt::AlignCenter);
    auto* gl = new QVBoxLayout(background);
    gl->addStretch(1);
    auto* logo2 = Named(new QLabel(background), "imgLogingLogo");
    logo2->setPixmap(Pictures::Get("login_tarvlogo.bmp"));
    logo2->setAlignment(Qt::AlignCenter);
    gl->addWidget(logo2);
    gl->addSpacing(16);
    gl->addWidget(lblBeforeLogin_, 0, Qt::AlignHCenter);
    gl->addWidget(imgSigninStatus_);
    gl->addWidget(lblLoging1_, 0, Qt::AlignHCenter);
    gl->addWidget(lblLoging2_, 0, Qt::AlignHCenter);
    gl->addWidget(lblReconnecting_);
    gl->addWidget(pnlLogout_);
    gl->addStretch(2);
    auto* outer = new QVBoxLayout(tabLogining_);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(background);
    pages_->addWidget(tabLogining_);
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
    lblPrimaryNumber_ = ClickableLabel(user, "lblPrimaryNumber");
    lblLocalNumber_->setStyleSheet("color: white; font-weight: bold;");
    lblPrimaryNumber_->setStyleSheet("color: #e8eef5;");
    lblPrimaryNumber_->setCursor(Qt::PointingHandCursor);
    connect(lblPrimaryNumber_, &ClickLabel::clicked, this, [this] {
        lblPrimaryNumber_->hide();
        cmbPrimaryNumber_->show();
        cmbPrimaryNumber_->setFocus();
    });
    cmbPrimaryNumber_ = Named(new QComboBox(user), "cmbPrimaryNumber");
    cmbPrimaryNumber_->hide();
    cmbPrimaryNumber_->installEventFilter(this);
    connect(cmbPrimaryNumber_, &QComboBox::activated, this, [this](int index) {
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
    pnlUserState_ = user;

    pgcFeatures_ = Named(new QTabWidget(tabLoginSuccess_), "pgcFeatures");
    pgcFeatures_->setDocumentMode(true);
    // The tab pictures carry the look: each tab exactly its picture, no
    // frame or filler around it, no scrolling.
    pgcFeatures_->tabBar()->setExpanding(false);
    pgcFeatures_->tabBar()->setDrawBase(false);
    pgcFeatures_->setUsesScrollButtons(false);
    pgcFeatures_->setStyleSheet(
        "QTabBar::tab { padding: 0px; margin: 0px; border: none; background: transparent; }");
    auto makeToolBar = [this](QWidget* parent, const char* name, int copy) {
        auto* bar = MakePanel(parent, name, "background: #e8eef5; border-top: 1px solid #c8d4e0;");
        auto* l = new QHBoxLayout(bar);
        l->setContentsMargins(4, 2, 4, 2);
        l->setSpacing(2);
        for (int i = 0; i < 5; ++i) {
            QString objectName = kToolButtons[i];
            if (copy > 0) objectName += QString::number(copy);
            auto* b = new BmpButton(bar);
            b->setObjectName(objectName);
            b->LoadPictures(kToolPictures[i]);
            l->addWidget(b);
            static const char* const kPages[5] = {"cdr", "recharge", "sms", "", "callback"};
            if (i == 3) {
                connect(b, &QAbstractButton::clicked, this, [this] { cmd_.AddFriend(0); });
            } else {
                const std::string page = kPages[i];
                connect(b, &QAbstractButton::clicked, this,
                        [this, page] { cmd_.OpenWebPage(page); });
            }
        }
        l->addStretch(1);
        return bar;
    };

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
    cl->addWidget(makeToolBar(tabContacts, "pnlTool1", 0));

    auto* tabHistory = MakePanel(nullptr, "tabCallHistroy");
    auto* hl = new QVBoxLayout(tabHistory);
    hl->setContentsMargins(0, 0, 0, 0);
    hl->setSpacing(0);
    auto* panHistory = MakePanel(tabHistory, "panCallHistroy");
    auto* phl = new QVBoxLayout(panHistory);
    phl->setContentsMargins(0, 0, 0, 0);
    trvHistroy_ = new ombrix::ui::HistoryTree(panHistory);
    trvHistroy_->SetController([this] { return cmd_.History(); });
    phl->addWidget(trvHistroy_, 1);
    auto* legend = new QHBoxLayout;
    legend->setContentsMargins(6, 2, 6, 2);
    auto* img1 = Named(new QLabel(panHistory), "Image1");
    img1->setPixmap(Pictures::Get("callhistory_callout.bmp"));
    lblLegendCallout_ = PlainLabel(panHistory, "lblLegendCallout");
    auto* img2 = Named(new QLabel(panHistory), "Image2");
    img2->setPixmap(Pictures::Get("callhistory_callinn.bmp"));
    lblLegendCallin_ = PlainLabel(panHistory, "lblLegendCallin");
    legend->addWidget(img1);
    legend->addWidget(lblLegendCallout_);
    legend->addSpacing(12);
    legend->addWidget(img2);
    legend->addWidget(lblLegendCallin_);
    legend->addStretch(1);
    phl->addLayout(legend);
    hl->addWidget(panHistory, 1);
    hl->addWidget(makeToolBar(tabHistory, "pnlTool2", 1));

    auto* tabBalance = MakePanel(nullptr, "tabBalance");
    auto* bl = new QVBoxLayout(tabBalance);
    bl->setContentsMargins(0, 0, 0, 0);
    bl->setSpacing(0);
    auto* money = MakePanel(tabBalance, "RzPanel11");
    money->setBackgroundRole(QPalette::Base);
    money->setAutoFillBackground(true);
    auto* ml = new QGridLayout(money);
    ml->setContentsMargins(12, 12, 12, 12);
    auto* image5 = Named(new QLabel(money), "Image5");
    image5->setPixmap(Pictures::Get("tap_balance_on.bmp"));
    lblBalanceMoney_ = PlainLabel(money, "lblBalance_Money");
    lblBalanceMoneyValue_ = PlainLabel(money, "lblBalance_MoneyValue");
    lblBalanceMoneyValue_->setStyleSheet("font-weight: bold;");
    image6_ = Named(new QLabel(money), "Image6");
    image6_->setPixmap(Pictures::Get("tap_history_on.bmp"));
    lblBalanceExpiry_ = PlainLabel(money, "lblBalance_ExpiryDate");
    lblBalanceExpiryValue_ = PlainLabel(money, "lblBalance_ExpiryDateValue");
    ml->addWidget(image5, 0, 0);
    ml->addWidget(lblBalanceMoney_, 0, 1);
    ml->addWidget(lblBalanceMoneyValue_, 0, 2);
    ml->addWidget(image6_, 1, 0);
    ml->addWidget(lblBalanceExpiry_, 1, 1);
    ml->addWidget(lblBalanceExpiryValue_, 1, 2);
    ml->setColumnStretch(2, 1);
    ml->setRowStretch(2, 1);
    bl->addWidget(money, 1);
    bl->addWidget(makeToolBar(tabBalance, "pnlTool3", 2));

    pgcFeatures_->addTab(tabContacts, QString());
    pgcFeatures_->addTab(tabHistory, QString());
    pgcFeatures_->addTab(tabBalance, QString());
    connect(pgcFeatures_, &QTabWidget::currentChanged, this, [this](int index) {
        UpdateTabImages();
        if (index == 1) cmd_.RefreshHistory();
        if (index == 2) ShowBalance();
    });
    layout->addWidget(pgcFeatures_, 1);

    BuildPhonePanel(tabLoginSuccess_);
    layout->addWidget(panPhone_);
    pages_->addWidget(tabLoginSuccess_);
}

namespace {
constexpr int kPhonePanelOpenHeight = 250;
}  // namespace

void MainWindow::BuildPhonePanel(QWidget* parent) {
    panPhone_ = MakePanel(parent, "panPhone", "background: #143f73;");
    auto* pl = new QVBoxLayout(panPhone_);
    pl->setContentsMargins(0, 0, 0, 0);
    pl->setSpacing(0);

    auto* header = MakePanel(
        panPhone_, "RzPanel3",
        "background: qlineargradient(x1:0, y1:0, x2:0, y2:1, stop:0 #5b9be0, stop:1 #1f5fa8);");
    header->setFixedHeight(22);
    bmpHeaderLeft_ = Named(new ClickLabel(header), "bmpPhoneStatusHeaderLeft");
    lblHeaderLeft_ = ClickableLabel(header, "lblPhoneStatusHeaderLeft");
    lblHeaderLeft_->setStyleSheet("color: white;");
    btnHeader_ = Named(new BmpButton(header), "btnPhoneStatusHeader");
    connect(bmpHeaderLeft_, &ClickLabel::clicked, btnHeader_, &QAbstractButton::click);
    connect(lblHeaderLeft_, &ClickLabel::clicked, btnHeader_, &QAbstractButton::click);
    connect(btnHeader_, &QAbstractButton::clicked, this, [this] {
        if (PhonePanelOpen())
            CollapsePhonePanel();
        else
            ExpandPhonePanel();
    });
    auto* hl = new QHBoxLayout(header);
    hl->setContentsMargins(0, 0, 0, 0);
    hl->addWidget(bmpHeaderLeft_);
    hl->addWidget(lblHeaderLeft_, 1);
    hl->addWidget(btnHeader_);
    pl->addWidget(header);

    panDialpad_ = MakePanel(panPhone_, "panDialpad");
    auto* dl = new QVBoxLayout(panDialpad_);
    // Tight enough for the pad to fit the open panel's fixed height.
    dl->setContentsMargins(6, 3, 6, 3);
    dl->setSpacing(2);

    auto* screen = MakePanel(
        panDialpad_, "pnlScreen",
        "background: qlineargradient(x1:0, y1:0, x2:0, y2:1, stop:0 #e9f2dc, stop:1 #cfe0b8);"
        " border: 1px solid #0d2238; border-radius: 4px;");
    lblStatus_ = PlainLabel(screen, "lblStatus");
    lblNowTime_ = PlainLabel(screen, "lblNowTime");
    lblStatus_->setStyleSheet(
        "color: #16324f; font-weight: bold; border: none; background: transparent;");
    lblNowTime_->setStyleSheet("color: #16324f; border: none; background: transparent;");
    pnlInfo_ = Named(new ClickPanel(screen), "pnlInfo");
    pnlInfo_->setCursor(Qt::PointingHandCursor);
    lblInfo_ = ClickableLabel(pnlInfo_, "TntLabel1");
    lblInfo_->setStyleSheet("color: #9c2323; border: none; background: transparent;");
    auto* il = new QHBoxLayout(pnlInfo_);
    il->setContentsMargins(0, 0, 0, 0);
    il->addWidget(lblInfo_);
    connect(pnlInfo_, &ClickPanel::clicked, this, [this] { cmd_.InfoClick(); });
    connect(lblInfo_, &ClickLabel::clicked, this, [this] { cmd_.InfoClick(); });
    pnlInfo_->hide();
    auto* sl = new QGridLayout(screen);
    sl->setContentsMargins(6, 3, 6, 3);
    sl->setVerticalSpacing(0);
    sl->addWidget(lblStatus_, 0, 0);
    sl->addWidget(lblNowTime_, 0, 1, Qt::AlignRight);
    sl->addWidget(pnlInfo_, 1, 0, 1, 2);
    dl->addWidget(screen);

    auto* numberRow = MakePanel(panDialpad_, "RzPanel5");
    auto* nl = new QHBoxLayout(numberRow);
    nl->setContentsMargins(0, 0, 0, 0);
    nl->setSpacing(2);
    btnContacts_ = Named(new BmpButton(numberRow), "btnContacts");
    btnContacts_->hide();
    connect(btnContacts_, &QAbstractButton::clicked, this, [this] { cmd_.ShowContacts(); });
    cbxCalled_ = Named(new QComboBox(numberRow), "cbxCalled");
    cbxCalled_->setEditable(true);
    edtRemoteNumber_ = Named(new QLineEdit(cbxCalled_), "edtRemoteNumber");
    edtRemoteNumber_->setMaxLength(64);
    cbxCalled_->setLineEdit(edtRemoteNumber_);
    cbxCalled_->setInsertPolicy(QComboBox::NoInsert);
    // The combo box holds the focus and hands typed keys straight to its line
    // edit, so both are watched; drops and the edit's own menu would change the
    // text behind the phone logic's back.
    cbxCalled_->installEventFilter(this);
    edtRemoteNumber_->installEventFilter(this);
    edtRemoteNumber_->setAcceptDrops(false);
    cbxCalled_->setAcceptDrops(false);
    edtRemoteNumber_->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(edtRemoteNumber_, &QWidget::customContextMenuRequested, this,
            &MainWindow::ShowNumberBoxMenu);
    connect(cbxCalled_, &QComboBox::activated, this,
            [this](int index) { edtRemoteNumber_->setText(cbxCalled_->itemText(index)); });
    nl->addWidget(btnContacts_);
    nl->addWidget(cbxCalled_, 1);
    dl->addWidget(numberRow);

    auto* keys = MakePanel(panDialpad_, "RzPanel4");
    auto* kl = new QGridLayout(keys);
    kl->setContentsMargins(0, 0, 0, 0);
    kl->setHorizontalSpacing(4);
    kl->setVerticalSpacing(2);
    static const char* const kKeyNames[12] = {"btnKey0", "btnKey1", "btnKey2", "btnKey3",
                                              "btnKey4", "btnKey5", "btnKey6", "btnKey7",
                                              "btnKey8", "btnKey9", "btnKeyA", "btnKeyB"};
    for (int i = 0; i < 12; ++i) {
        dialKeys_[i] = Named(new BmpButton(keys), kKeyNames[i]);
        // A click keeps the focus in the number box, so typing goes on there.
        dialKeys_[i]->setFocusPolicy(Qt::TabFocus);
        connect(dialKeys_[i], &QAbstractButton::clicked, this, [this, i] { DialKeyClick(i); });
    }
    // Telephone order: 1 2 3 / 4 5 6 / 7 8 9 / * 0 #
    const int order[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0, 11};
    for (int pos = 0; pos < 12; ++pos) kl->addWidget(dialKeys_[order[pos]], pos / 3, pos % 3);
    btnCallout_ = Named(new BmpButton(keys), "btnCallout");
    btnHangup_ = Named(new BmpButton(keys), "btnHangup");
    btnKeyClear_ = Named(new BmpButton(keys), "btnKeyClear");
    imgCallout_ = Named(new ClickLabel(keys), "imgCallout");
    imgCallout_->hide();
    connect(imgCallout_, &ClickLabel::clicked, btnCallout_, &QAbstractButton::click);
    kl->addWidget(btnCallout_, 0, 3);
    kl->addWidget(imgCallout_, 0, 3);
    kl->addWidget(btnHangup_, 1, 3);
    kl->addWidget(btnKeyClear_, 2, 3);
    btnKeyRedial_ = Named(new BmpButton(keys), "btnKeyRedial");
    btnVoicemail_ = Named(new BmpButton(keys), "btnVoicemail");
    btnCallforward_ = Named(new BmpButton(keys), "btnCallforward");
    auto* small = new QHBoxLayout;
    small->setSpacing(4);
    small->addWidget(btnKeyRedial_);
    small->addWidget(btnVoicemail_);
    small->addWidget(btnCallforward_);
    kl->addLayout(small, 4, 0, 1, 4, Qt::AlignLeft);
    for (BmpButton* b :
         {btnCallout_, btnHangup_, btnKeyClear_, btnKeyRedial_, btnVoicemail_, btnCallforward_})
        b->setFocusPolicy(Qt::TabFocus);
    connect(btnCallout_, &QAbstractButton::clicked, this, [this] { cmd_.ReportDialClick(); });
    connect(btnHangup_, &QAbstractButton::clicked, this, [this] { cmd_.HangupClick(); });
    connect(btnKeyClear_, &QAbstractButton::clicked, this, [this] { cmd_.ClearKey(); });
    connect(btnKeyRedial_, &QAbstractButton::clicked, this, [this] { cmd_.Redial(); });
    connect(btnVoicemail_, &QAbstractButton::clicked, this, [this] { cmd_.CallVoicemail(); });
    connect(btnCallforward_, &QAbstractButton::clicked, this,
            [this] { cmd_.OpenWebPage("call_fwd"); });
    dl->addWidget(keys, 0, Qt::AlignHCenter);

    auto* volumes = MakePanel(panDialpad_, "RzPanel6");
    btnSpeaker_ = Named(new JxInvertButton(volumes), "btnSpeaker");
    btnMicro_ = Named(new JxInvertButton(volumes), "btnMicro");
    tkbSpeaker_ = Named(new QSlider(Qt::Vertical, volumes), "tkbSpeaker");
    tkbMicro_ = Named(new QSlider(Qt::Vertical, volumes), "tkbMicro");
    for (QSlider* s : {tkbSpeaker_, tkbMicro_}) {
        s->setRange(0, 10);
        s->setFixedHeight(60);
    }
    connect(tkbSpeaker_, &QSlider::valueChanged, this,
            [this](int v) { cmd_.SpeakerTrackChanged(v); });
    connect(tkbMicro_, &QSlider::valueChanged, this, [this](int v) { cmd_.MicroTrackChanged(v); });
    connect(btnSpeaker_, &JxInvertButton::clicked, this, &MainWindow::SpeakerClicked);
    connect(btnMicro_, &JxInvertButton::clicked, this, &MainWindow::MicroClicked);
    auto* vl = new QGridLayout(volumes);
    vl->addWidget(btnSpeaker_, 0, 0);
    vl->addWidget(tkbSpeaker_, 1, 0);
    vl->addWidget(btnMicro_, 0, 1);
    vl->addWidget(tkbMicro_, 1, 1);
    volumes->hide();
    dl->addWidget(volumes);
    pl->addWidget(panDialpad_);
}

QAction* MainWindow::MakeAction(const char* name, int textId, std::function<void()> fn) {
    auto* a = new QAction(this);
    a->setObjectName(name);
    a->setProperty("textId", textId);
    if (fn) connect(a, &QAction::triggered, this, [fn = std::move(fn)] { fn(); });
    return a;
}

void MainWindow::BuildMenus() {
    // Actions
    MakeAction("actShow", 2028, [this] { ShowWindow(); });
    MakeAction("actHide", 0, [this] { HideWindow(); });
    MakeAction("actClose", 2035, [this] { close(); });
    MakeAction("actExit", 2033, [this] { cmd_.ExitApp(); });
    // Quit from the window itself, on every desktop (with or without a tray).
    QAction* quit = MakeAction("actQuit", 2160, [this] { cmd_.ExitApp(); });
    quit->setShortcut(QKeySequence::Quit);
    if (quit->shortcut().isEmpty()) quit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    addAction(quit);
    MakeAction("actLoginAs", 0, [this] { cmd_.LoginAs(); });
    MakeAction("actLogin", 2034, {});
    MakeAction("actLogout", 2032, [this] { cmd_.Logout(); });
    MakeAction("actAbout", 2029, [this] {
        ShowAboutBox(AboutVersionsOf(cmd_.GetVersionString(), settings_.programFolder), this);
    });
    MakeAction("actOptions", 2030, [this] { cmd_.ShowOptions(); });
    MakeAction("actTuneWizard", 2031, [this] { cmd_.ShowTuneWizard(); });
    MakeAction("actHomePage", 2036, [this] { cmd_.OpenUrl(cmd_.Oem().homePageURL, false); });
    MakeAction("actGoToNuv", 2068, [this] { cmd_.OpenUrl(cmd_.Oem().homePageURL, false); });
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
    MakeAction("actPrivateTerm", 2066, [this] { cmd_.OpenUrl(cmd_.Oem().privateTermURL, true); });
    MakeAction("actUseTerm", 2067, [this] { cmd_.OpenUrl(cmd_.Oem().serviceTermURL, true); });
    MakeAction("actFAQ", 2075, [this] { cmd_.OpenUrl(cmd_.Oem().nuvFAQURL, true); });
    presence_ = new QActionGroup(this);
    presence_->setExclusive(true);
    for (const PresenceDef& p : kPresence) {
        QAction* a = MakeAction(p.name, p.textId, [this, s = p.state] { cmd_.SetUserState(s); });
        a->setCheckable(true);
        presence_->addAction(a);
    }
    for (const char* hidden :
         {"actVIPService", "actOemTool1", "actShowAddrBooks", "actImportExport"})
        Action(hidden)->setVisible(false);

    auto entry = [this](QMenu* menu, const char* name, int textId, std::function<void()> fn) {
        QAction* a = menu->addAction(QString());
        a->setObjectName(name);
        a->setProperty("textId", textId);
        if (fn) connect(a, &QAction::triggered, this, [fn = std::move(fn)] { fn(); });
        return a;
    };
    auto page = [this](const char* id) { return [this, id] { cmd_.OpenWebPage(id); }; };

    QMenuBar* bar = Named(menuBar(), "MainMenu1");
    QMenu* file = Named(bar->addMenu(QString()), "menuItemFile");
    file->setProperty("textId", 2046);
    file->addAction(Action("actLoginAs"));
    file->addAction(Action("actLogout"));
    file->addSeparator();
    QMenu* state = Named(file->addMenu(QString()), "menuitemMyState");
    state->setProperty("textId", 2047);
    for (const PresenceDef& p : kPresence) state->addAction(Action(p.name));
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
    entry(tools, "menuItemTestCall", 1433, [this] { cmd_.TestCall(); })->setVisible(false);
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

    trayMenu_ = Named(new QMenu(this), "PopupMenu1");
    trayMenu_->addAction(Action("actHomePage"));
    trayMenu_->addSeparator();
    QMenu* state1 = Named(trayMenu_->addMenu(QString()), "menuitemMyState1");
    state1->setProperty("textId", 2047);
    for (const PresenceDef& p : kPresence) state1->addAction(Action(p.name));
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
    assign(menuBar()->actions());
    for (QMenu* m : findChildren<QMenu*>()) assign(m->actions());
}

void MainWindow::BuildTray() {
    if (!settings_.useTray || !QSystemTrayIcon::isSystemTrayAvailable()) return;
    tray_ = new QSystemTrayIcon(this);
    tray_->setObjectName("TrayIcon");
    tray_->setContextMenu(trayMenu_);
    connect(tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason r) {
        if (r == QSystemTrayIcon::DoubleClick) ShowWindow();
    });
}

void MainWindow::LoadSkin() {
    BuildLanguageMenu();
    for (int i = 0; i < 12; ++i) dialKeys_[i]->LoadPictures(QString("key%1").arg(i));
    btnCallout_->LoadPictures("key_phoneOn");
    imgCallout_->setPixmap(Pictures::Get("key_PhoneRing.gif").isNull()
                               ? Pictures::Get("key_phoneOn_down.bmp")
                               : Pictures::Get("key_PhoneRing.gif"));
    imgCallout_->hide();
    btnHangup_->LoadPictures("key_phoneOff");
    btnKeyClear_->LoadPictures("key_Clear");
    btnKeyRedial_->LoadPictures("buttonRedial");
    btnVoicemail_->LoadPictures("buttonVoicemail");
    btnCallforward_->LoadPictures("buttonCallDivert");
    login_->LoadPictures();
    pgcFeatures_->setIconSize(Pictures::Get("tap_contact_on.bmp").deviceIndependentSize().toSize());
    UpdateTabImages();
    BuildTray();
    SetTrayIconForState(cmd_.GetUserState());
    resize(kWindowWidth, 580);
    setMinimumSize(kWindowWidth, kMinWindowHeight);
    setMaximumWidth(kWindowWidth);
    CollapsePhonePanel();
    btnSpeaker_->SetBmpOn(Pictures::Get("spk_on.bmp"));
    btnSpeaker_->SetBmpOff(Pictures::Get("spk_off.bmp"));
    btnMicro_->SetBmpOn(Pictures::Get("mic_on.bmp"));
    btnMicro_->SetBmpOff(Pictures::Get("mic_off.bmp"));
    btnContacts_->SetPictures(Pictures::Get("phonebooks.bmp"), Pictures::Get("phonebooks.bmp"),
                              Pictures::Get("phonebooks.bmp"));
    const QCursor hand = Pictures::HandCursor();
    btnSpeaker_->setCursor(hand);
    btnMicro_->setCursor(hand);
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        move(screen->availableGeometry().right() - kWindowWidth - 20, 20);
    }
    lblBalanceMoneyValue_->clear();
    lblBalanceExpiryValue_->clear();
}

QAction* MainWindow::Action(const char* name) const {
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
    if (cmd_.LoggedIn()) {
        SetLocalNumber(std::to_string(cmd_.AccountNumber()));
        SetPrimaryNumber(cmd_.PrimaryNumber());
    } else {
        SetLocalNumber(GetLangStr(2010));
        SetPrimaryNumber(GetLangStr(2137));
    }
    static const int kStateText[10] = {0, 1002, 1003, 1004, 1005, 1009, 1008, 1006, 1007, 1010};
    const std::uint8_t ps = cmd_.PhoneStateNow();
    lblStatus_->setText(ps >= 1 && ps <= 9 ? Tr(kStateText[ps]) : QString("Unknown"));
    lblBeforeLogin_->setText(Tr(2018));
    lblBeforeLogout_->setText(Tr(2019));
    lblHeaderLeft_->setText(Tr(2025));
    lblBalanceMoney_->setText(Tr(2092));
    lblBalanceExpiry_->setText(Tr(2093));
    login_->ApplyCaptions();
    lblLegendCallout_->setText(Tr(2138));
    lblLegendCallin_->setText(Tr(2139));
    for (QAction* a : findChildren<QAction*>()) {
        const int id = a->property("textId").toInt();
        if (id > 0) a->setText(Tr(id));
    }
    for (QMenu* m : findChildren<QMenu*>()) {
        const int id = m->property("textId").toInt();
        if (id > 0) m->setTitle(Tr(id));
    }
    trvHistroy_->ApplyCaptions();
    lblReconnecting_->setText(Tr(2161));
    AssignMnemonics();
    ApplyHints();
    if (tray_) tray_->setToolTip(TrayTipText());
}

void MainWindow::ApplyHints() {
    for (int copy = 0; copy < 3; ++copy) {
        for (int i = 0; i < 5; ++i) {
            QString name = kToolButtons[i];
            if (copy > 0) name += QString::number(copy);
            if (auto* b = findChild<QWidget*>(name)) b->setToolTip(Tr(kToolHints[i]));
        }
    }
    btnCallforward_->setToolTip(Tr(5003));
    btnKeyRedial_->setToolTip(Tr(5005));
    btnVoicemail_->setToolTip(Tr(5007));
    btnKeyClear_->setToolTip(Tr(5016));
    btnHangup_->setToolTip(Tr(5017));
    btnCallout_->setToolTip(Tr(5018));
    UpdateMuteHint();
    btnHeader_->setToolTip(Tr(PhonePanelOpen() ? 5021 : 5022));
    pgcFeatures_->setTabToolTip(0, Tr(5026));
    pgcFeatures_->setTabToolTip(1, Tr(5027));
    pgcFeatures_->setTabToolTip(2, Tr(5025));
}

void MainWindow::UpdateMuteHint() {
    btnMicro_->setToolTip(Tr(btnMicro_->GetState() == JxInvertButton::isOff ? 5019 : 5020));
    btnSpeaker_->setToolTip(Tr(btnSpeaker_->GetState() == JxInvertButton::isOff ? 5023 : 5024));
}

void MainWindow::BuildLanguageMenu() {
    menuLanguage_->clear();
    QDir dir(Q(settings_.programFolder));
    const auto files =
        dir.entryInfoList({"*.lang"}, QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
    for (const QFileInfo& f : files) {
        std::string bytes;
        std::string caption;
        if (ReadFileBytes(f.absoluteFilePath().toStdString(), bytes)) {
            TextTable table;
            table.SetLines(SplitLines(DecodeTextBytes(bytes).text));
            caption = table.GetLangStr(kLangName);
            if (caption.rfind("ResId ", 0) == 0) caption.clear();
        }
        QAction* a = menuLanguage_->addAction(Q(caption));
        a->setObjectName("miLanguage_" + f.completeBaseName());
        a->setToolTip(f.absoluteFilePath());
        const std::string path = f.absoluteFilePath().toStdString();
        connect(a, &QAction::triggered, this, [this, path] { cmd_.SetLanguage(path); });
    }
}

void MainWindow::UpdateTabImages() {
    static const int kPictures[3][3] = {{0, 4, 5}, {3, 1, 5}, {3, 4, 2}};
    static const char* const kFiles[6] = {"tap_contact_on",  "tap_history_on",  "tap_balance_on",
                                          "tap_contact_off", "tap_history_off", "tap_balance_off"};
    const int active = std::max(0, pgcFeatures_->currentIndex());
    for (int t = 0; t < 3; ++t) {
        pgcFeatures_->setTabIcon(t, Pictures::Icon(QString(kFiles[kPictures[active][t]]) + ".bmp"));
        pgcFeatures_->setTabText(t, QString());
    }
}

// ---------------------------------------------------------------------------
// Balance and banner

void MainWindow::ShowBalance() {
    const std::uint64_t seq = ++balanceSeq_;
    cmd_.QueryBalance(answers_.Wrap([this, seq](std::int32_t result, double balance, double) {
        if (seq != balanceSeq_) return;  // a newer query is on its way
        if (result == 0) {
            lblBalanceMoneyValue_->setText(Q(FormatBalance(balance)));
            image6_->hide();
            lblBalanceExpiry_->hide();
            lblBalanceExpiryValue_->hide();
        } else {
            lblBalanceMoneyValue_->setText("unknown");
            lblBalanceExpiryValue_->setText("unknown");
            statusBar()->showMessage("get balance fail!", 5000);
        }
    }));
}

QString MainWindow::BalanceText() const {
    return lblBalanceMoneyValue_->text();
}

QString MainWindow::BannerUrl() const {
    const std::string base = cmd_.WebBase();
    if (base.empty()) return {};
    return Q(base + "/softphone_banner.html");
}

void MainWindow::LoadBanner() {
    banner_->Load(BannerUrl());
}

bool MainWindow::BannerShown() const {
    return banner_->Shown();
}

// ---------------------------------------------------------------------------
// Web pages and the OEM tool

void MainWindow::OpenPage(const std::string& path, bool addLangPartner, bool https) {
    std::string base = cmd_.WebBase();
    if (https && base.rfind("http://", 0) == 0) base = "https://" + base.substr(7);
    cmd_.OpenUrl(base + path, addLangPartner);
}

void MainWindow::RunOemTool() {
    const std::string target = cmd_.Oem().oemTool1;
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

void MainWindow::ShowUserInfoPage(std::int32_t userId) {
    std::string base = cmd_.WebBase();
    if (base.rfind("http://", 0) == 0) base = "https://" + base.substr(7);
    cmd_.OpenUrl(base + "/voip/softphone/main.html?user_id=" + std::to_string(userId) +
                     "&page_id=userview&lang=" + GetLangStr(kLangCode) +
                     "&partner=" + GetLangStr(kLangPartner),
                 false);
}

void MainWindow::RunAddFriend() {
    cmd_.AddFriend(0);
}

std::uint32_t MainWindow::FriendPanelColor() {
    const QColor c = panFriend_->palette().color(panFriend_->backgroundRole());
    return static_cast<std::uint32_t>(c.red()) | (static_cast<std::uint32_t>(c.green()) << 8) |
           (static_cast<std::uint32_t>(c.blue()) << 16);
}

IParlovineControls& MainWindow::MessagingControls() {
    if (!friendControls_)
        friendControls_ = std::make_unique<FriendControls>(panFriend_, pnlUserState_);
    return *friendControls_;
}

ICallHistoryView& MainWindow::HistoryTree() {
    return *trvHistroy_;
}

// ---------------------------------------------------------------------------
// Login

void MainWindow::LoginClick() {
    const QString typedPassword = login_->Password();
    if (!login_->LoginEnabled() && !typedPassword.isEmpty()) return;
    const std::string password = typedPassword.toStdString();
    if (password.empty()) {
        ShowMessageBox(this, GetLangStr(1801), AppCaption(), kMbOk | kMbIconInformation);
        return;
    }
    const LoginField typed = ParseLoginField(login_->Alias().trimmed().toStdString());
    const bool save = login_->SavePassword();
    login_->DisableLogin();
    if (ChooseLoginRoute(typed, password, cmd_.StoredAccount()) == LoginRoute::LoginWithSavedKey) {
        cmd_.LoginWithSavedKey();
    } else {
        cmd_.Login(typed.number, typed.alias, save, password);
    }
}

void MainWindow::CheckSavePassword() {
    login_->CheckSavePassword();
}

void MainWindow::SetLoginPage(const LoginPageState& state) {
    switch (state.page) {
        case LoginPage::Welcome:
            pages_->setCurrentWidget(tabWelcome_);
            // After a refused password only the password is typed again.
            login_->Fill(state.alias, state.password, state.savePassword, state.loginEnabled);
            break;
        case LoginPage::LoggingIn:
        case LoginPage::LoggingOut:
        case LoginPage::Reconnecting: {
            const bool in = state.page != LoginPage::LoggingOut;
            const bool again = state.page == LoginPage::Reconnecting;
            pages_->setCurrentWidget(tabLogining_);
            imgSigninStatus_->setVisible(in);
            lblLoging1_->setVisible(in && !again);
            lblLoging2_->setVisible(in && !again);
            lblBeforeLogin_->setVisible(in && !again);
            lblReconnecting_->setVisible(again);
            pnlLogout_->setVisible(!in);
            break;
        }
        case LoginPage::LoggedIn:
            pages_->setCurrentWidget(tabLoginSuccess_);
            // Typing a number is the first thing to do once logged in.
            cbxCalled_->setFocus(Qt::OtherFocusReason);
            break;
    }
}

void MainWindow::SetMenus(const MenuState& s) {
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
    for (const PresenceDef& p : kPresence) Action(p.name)->setEnabled(s.presence);
    for (const char* m : {"menuitemMyState", "menuitemMyState1"}) {
        if (auto* menu = findChild<QMenu*>(m)) menu->setEnabled(s.presence);
    }
    for (const char* a :
         {"actAddFriend", "actSearchFriend", "actUpdateAllFriend", "actShowAddrBooks"})
        Action(a)->setEnabled(s.contacts);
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

void MainWindow::SetCallControls(const CallControlsState& s) {
    for (BmpButton* k : dialKeys_) k->setEnabled(s.dialPad);
    for (QWidget* w :
         std::initializer_list<QWidget*>{btnHangup_, btnKeyClear_, cbxCalled_, btnContacts_,
                                         btnSpeaker_, btnMicro_, tkbSpeaker_, tkbMicro_})
        w->setEnabled(s.dialPad);
    btnCallout_->setEnabled(s.dialPad && s.callButton);
    btnKeyRedial_->setEnabled(s.dialPad && s.redialButton);
}

void MainWindow::ShowCallPicture(bool show) {
    imgCallout_->setVisible(show);
    btnCallout_->setVisible(!show);
}

bool MainWindow::PhonePanelOpen() const {
    return panPhone_->property("helpKeyword").toString() != "close";
}

void MainWindow::CollapsePhonePanel() {
    btnHeader_->setToolTip(Tr(5022));
    lblHeaderLeft_->setToolTip(Tr(5022));
    panPhone_->setProperty("helpKeyword", "close");
    btnHeader_->SetPictures(Pictures::Get("phoneStatusHeader1.bmp"),
                            Pictures::Get("phoneStatusHeader1_down.bmp"),
                            Pictures::Get("phoneStatusHeader1.bmp"));
    bmpHeaderLeft_->setPixmap(Pictures::Get("phoneStatusHeader1.bmp"));
    panDialpad_->hide();
    // Back to the header's own height.
    panPhone_->setMinimumHeight(0);
    panPhone_->setMaximumHeight(QWIDGETSIZE_MAX);
    lblHeaderLeft_->setText(Tr(2025));
}

void MainWindow::ExpandPhonePanel() {
    btnHeader_->setToolTip(Tr(5021));
    lblHeaderLeft_->setToolTip(Tr(5021));
    panPhone_->setProperty("helpKeyword", "open");
    btnHeader_->SetPictures(Pictures::Get("phoneStatusHeader.bmp"),
                            Pictures::Get("phoneStatusHeader_down.bmp"),
                            Pictures::Get("phoneStatusHeader.bmp"));
    bmpHeaderLeft_->setPixmap(Pictures::Get("phoneStatusHeader.bmp"));
    panDialpad_->show();
    panPhone_->setFixedHeight(kPhonePanelOpenHeight);
    lblHeaderLeft_->setText(Tr(2150));
}

void MainWindow::ShowContactsTab() {
    pgcFeatures_->setCurrentIndex(0);
}

void MainWindow::ShowHistoryTab() {
    pgcFeatures_->setCurrentIndex(1);
}

void MainWindow::SetStatusText(const std::string& text) {
    lblStatus_->setText(Q(text));
}

void MainWindow::ShowStatusLabel() {
    lblStatus_->show();
}

void MainWindow::SetClockText(const std::string& text) {
    lblNowTime_->setText(Q(text));
}

void MainWindow::ShowClock() {
    lblNowTime_->show();
}

void MainWindow::ShowInfo(const std::string& text) {
    lblInfo_->setText(Q(text));
    pnlInfo_->show();
}

void MainWindow::HideInfo() {
    pnlInfo_->hide();
}

void MainWindow::SetLocalNumber(const std::string& number) {
    lblLocalNumber_->setText(TrFormat(2016, {Q(number)}));
}

void MainWindow::SetPrimaryNumber(const std::string& number) {
    lblPrimaryNumber_->setText(TrFormat(2017, {Q(number)}));
    const int index = cmbPrimaryNumber_->findText(Q(number));
    cmbPrimaryNumber_->setCurrentIndex(index >= 0 ? index : 0);
    cmbPrimaryNumber_->hide();
    lblPrimaryNumber_->show();
}

void MainWindow::SetPrimaryNumbers(const std::vector<std::string>& numbers) {
    cmbPrimaryNumber_->clear();
    for (const auto& n : numbers) cmbPrimaryNumber_->addItem(Q(n));
}

// ---------------------------------------------------------------------------
// Number box

QString MainWindow::Placeholder() const {
    return Tr(2008);
}

void MainWindow::ReadNumberBox(NumberBox& box) const {
    box.text = edtRemoteNumber_->text().toStdString();
    box.caret = edtRemoteNumber_->cursorPosition();
    if (edtRemoteNumber_->hasSelectedText()) {
        box.selStart = edtRemoteNumber_->selectionStart();
        box.selLength = static_cast<int>(edtRemoteNumber_->selectedText().size());
    } else {
        box.selStart = box.caret;
        box.selLength = 0;
    }
}

void MainWindow::WriteNumberBox(const NumberBox& box) {
    edtRemoteNumber_->setText(Q(box.text));
    edtRemoteNumber_->setCursorPosition(box.caret);
}

std::string MainWindow::GetRemoteNumber() {
    const QString t = edtRemoteNumber_->text();
    return t == Placeholder() ? std::string() : t.toStdString();
}

void MainWindow::SetRemoteNumber(const std::string& text) {
    edtRemoteNumber_->setText(Q(text));
}

void MainWindow::SetNumberSelected(const std::string& text) {
    edtRemoteNumber_->setText(Q(text));
    if (Q(text) == Placeholder()) edtRemoteNumber_->selectAll();
}

void MainWindow::InsertDigit(char key) {
    NumberBox box;
    ReadNumberBox(box);
    ombrix::ui::InsertDigit(box, key, Placeholder().toStdString());
    WriteNumberBox(box);
}

void MainWindow::DeleteDigit() {
    NumberBox box;
    ReadNumberBox(box);
    ombrix::ui::DeleteDigit(box, Placeholder().toStdString());
    WriteNumberBox(box);
}

void MainWindow::ClearNumber() {
    edtRemoteNumber_->clear();
}

void MainWindow::SetCalledNumbers(const std::vector<std::string>& numbers) {
    const QString keep = edtRemoteNumber_->text();
    cbxCalled_->clear();
    for (const auto& n : numbers) cbxCalled_->addItem(Q(n));
    edtRemoteNumber_->setText(keep);
}

void MainWindow::MoveCalledToTop(const std::string& number) {
    const QString keep = edtRemoteNumber_->text();
    const int i = cbxCalled_->findText(Q(number));
    if (i >= 0) cbxCalled_->removeItem(i);
    cbxCalled_->insertItem(0, Q(number));
    edtRemoteNumber_->setText(keep);
}

void MainWindow::RemoveCalledNumber(const std::string& number) {
    const QString keep = edtRemoteNumber_->text();
    const int i = cbxCalled_->findText(Q(number));
    if (i >= 0) cbxCalled_->removeItem(i);
    edtRemoteNumber_->setText(keep);
}

void MainWindow::ClearCalledNumbers() {
    const QString keep = edtRemoteNumber_->text();
    cbxCalled_->clear();
    edtRemoteNumber_->setText(keep);
}

void MainWindow::CloseCalledDropDown() {
    cbxCalled_->hidePopup();
}

void MainWindow::StepCalledSelection(bool up) {
    if (cbxCalled_->count() == 0) return;
    int i = cbxCalled_->currentIndex() + (up ? -1 : 1);
    i = std::clamp(i, 0, cbxCalled_->count() - 1);
    cbxCalled_->setCurrentIndex(i);
    edtRemoteNumber_->setText(cbxCalled_->itemText(i));
}

// ---------------------------------------------------------------------------
// Volumes, keys, mute

int MainWindow::GetSpeakerVolume() {
    return VolumeForSliderPosition(tkbSpeaker_->value());
}

int MainWindow::GetMicVolume() {
    return VolumeForSliderPosition(tkbMicro_->value());
}

void MainWindow::SetSpeakerVolume(int volume) {
    const int pos = SliderPositionForVolume(volume);
    if (tkbSpeaker_->value() != pos) tkbSpeaker_->setValue(pos);
}

void MainWindow::SetMicVolume(int volume) {
    const int pos = SliderPositionForVolume(volume);
    if (tkbMicro_->value() != pos) tkbMicro_->setValue(pos);
}

void MainWindow::DialKeyClick(int index) {
    if (index < 0 || index > 11) return;
    const char key = index <= 9 ? static_cast<char>('0' + index) : index == 10 ? '*' : '#';
    cmd_.KeyDigit(key);
}

void MainWindow::SpeakerClicked() {
    const bool wasOn = btnSpeaker_->GetState() == JxInvertButton::isOn;
    cmd_.SpeakerMute(wasOn);
    btnSpeaker_->setToolTip(Tr(wasOn ? 5024 : 5023));
}

void MainWindow::MicroClicked() {
    const bool wasOn = btnMicro_->GetState() == JxInvertButton::isOn;
    cmd_.MicroMute(wasOn);
    btnMicro_->setToolTip(Tr(wasOn ? 5020 : 5019));
}

// ---------------------------------------------------------------------------
// Presence and tray

void MainWindow::SetUserState(std::uint8_t state) {
    const char* name = PresenceActionForState(state);
    if (*name) {
        Action(name)->setChecked(true);
    } else if (QAction* checked = presence_->checkedAction()) {
        presence_->setExclusive(false);
        checked->setChecked(false);
        presence_->setExclusive(true);
    }
    SetTrayIconForState(state);
}

void MainWindow::SetTrayIconForState(std::uint8_t state) {
    trayIconFile_ = TrayIconForState(state);
    if (!tray_) return;
    tray_->setIcon(Pictures::Icon(trayIconFile_));
    tray_->setToolTip(TrayTipText());
    tray_->show();
}

QString MainWindow::TrayTipText() const {
    return Q(TrayTip(AppCaption()));
}

// ---------------------------------------------------------------------------
// The window itself

void MainWindow::ShowWindow() {
    show();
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
    setWindowFlag(Qt::WindowStaysOnTopHint, topmost);
    if (visible) show();
}

WindowBounds MainWindow::GetBounds() {
    const QRect g = geometry();
    return {g.top(), g.left(), g.width(), g.height()};
}

void MainWindow::SetBounds(const WindowBounds& b) {
    const WindowSize size = ConstrainWindowSize(b.width, b.height);
    setGeometry(b.left, b.top, size.width, size.height);
}

void MainWindow::LanguageChanged() {
    AnnounceLanguageChange();
}

void MainWindow::closeEvent(QCloseEvent* e) {
    if (allowClose_) {
        QMainWindow::closeEvent(e);
        return;
    }
    e->ignore();
    // With a tray icon closing only hides; without one nothing would bring the
    // window back, so closing quits.
    if (tray_) {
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
    if (e->type() == QEvent::WindowStateChange && isMinimized() && tray_) {
        QMetaObject::invokeMethod(
            this, [this] { HideWindow(); }, Qt::QueuedConnection);
    }
}

void MainWindow::resizeEvent(QResizeEvent* e) {
    QMainWindow::resizeEvent(e);
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
    if (watched == cmbPrimaryNumber_ && event->type() == QEvent::FocusOut &&
        !cmbPrimaryNumber_->view()->isVisible()) {
        cmbPrimaryNumber_->hide();
        lblPrimaryNumber_->show();
    }
    if ((watched == cbxCalled_ || watched == edtRemoteNumber_) && NumberBoxEvent(watched, event))
        return true;
    return QMainWindow::eventFilter(watched, event);
}

// Every key that would change the number box goes to the controller, which
// puts digits in (with their key tones) exactly as the dial pad does; moving
// the caret and selecting stay with the box.
bool MainWindow::NumberBoxEvent(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::KeyPress) {
        auto* k = static_cast<QKeyEvent*>(event);
        if (k->matches(QKeySequence::Paste)) {
            TypeIntoNumberBox(QGuiApplication::clipboard()->text(QClipboard::Clipboard));
            return true;
        }
        if (k->matches(QKeySequence::Cut) || k->matches(QKeySequence::Undo) ||
            k->matches(QKeySequence::Redo) || k->key() == Qt::Key_Delete)
            return true;
        if (k->key() == Qt::Key_Backspace) {
            cmd_.NumberKeyPress('\b');
            return true;
        }
        if (k->key() == Qt::Key_Return || k->key() == Qt::Key_Enter) {
            cmd_.NumberKeyPress('\r');
            return true;
        }
        if (k->matches(QKeySequence::Copy) || k->matches(QKeySequence::SelectAll)) return false;
        const QString t = k->text();
        if (t.size() == 1 && t[0].isPrint()) {
            // With Ctrl or Alt a character is no digit typed (and never lands in the box).
            if (!(k->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier)))
                TypeIntoNumberBox(t);
            return true;
        }
        return false;
    }
    // The middle button pastes the X selection.
    if (watched == edtRemoteNumber_ && event->type() == QEvent::MouseButtonRelease &&
        static_cast<QMouseEvent*>(event)->button() == Qt::MiddleButton) {
        if (QGuiApplication::clipboard()->supportsSelection())
            TypeIntoNumberBox(QGuiApplication::clipboard()->text(QClipboard::Selection));
        return true;
    }
    return false;
}

void MainWindow::TypeIntoNumberBox(const QString& text) {
    for (QChar c : text) {
        const char16_t u = c.unicode();
        if (u >= 0x20 && u < 0x7F) cmd_.NumberKeyPress(static_cast<char>(u));
    }
}

void MainWindow::ShowNumberBoxMenu(const QPoint& pos) {
    QMenu menu(this);
    menu.setObjectName("mnuNumberBox");
    QAction* copy = menu.addAction(QIcon::fromTheme("edit-copy"), Tr(2165));
    copy->setEnabled(edtRemoteNumber_->hasSelectedText());
    connect(copy, &QAction::triggered, edtRemoteNumber_, &QLineEdit::copy);
    QAction* paste = menu.addAction(QIcon::fromTheme("edit-paste"), Tr(2166));
    paste->setEnabled(cbxCalled_->isEnabled() &&
                      !QGuiApplication::clipboard()->text(QClipboard::Clipboard).isEmpty());
    connect(paste, &QAction::triggered, this, [this] {
        TypeIntoNumberBox(QGuiApplication::clipboard()->text(QClipboard::Clipboard));
    });
    QAction* all = menu.addAction(Tr(2167));
    connect(all, &QAction::triggered, edtRemoteNumber_, &QLineEdit::selectAll);
    menu.exec(edtRemoteNumber_->mapToGlobal(pos));
}

IDialogs& MainWindow::Dialogs() {
    return *dialogs_;
}

ISessionForms& MainWindow::SessionForms() {
    return *dialogs_;
}

// ---------------------------------------------------------------------------
// Control interface

void MainWindow::ExecuteApiCommand(const std::string& text) {
    const ApiCommand c = ParseApiCommand(text);
    if (c.word == "CALL") {
        // Another program's number is checked before it reaches the dial path.
        if (!IsDialableNumber(c.argument)) return;
        SetRemoteNumber(c.argument);
        btnCallout_->click();
        ShowWindow();
    } else if (c.word == "STANDUP") {
        ShowWindow();
    }
}

}  // namespace ombrix::ui
