/*
 * Builds the friend-search wizard, a three-page stack of criteria, results and request sent, plus
 * a small dialog that reports nothing was found and closes itself after a countdown. The wizard
 * passes its criteria to a TUserSearch it owns. That object's listener calls answered when a reply
 * arrives, while Next, NextPage, PriorPage and ShowAll read its outcome at once through
 * fetchOutcome and showPage. Texts are language string numbers kept in labels_ and applied in
 * ApplyFontAndCaptions. ShowSearchUserWizard keeps at most one wizard through a guarded pointer
 * and reuses it until it is closed and deleted.
 */
#include "uiusersearch/SearchUserWizard.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QEvent>
#include <QFile>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPushButton>
#include <QScrollBar>
#include <QStackedWidget>
#include <QStyle>
#include <QTimer>
#include <QToolButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "uibase/Pictures.h"
#include "uibase/UiText.h"

namespace ombrix::ui {

// ---- not found ----------------------------------------------------------------------

TfrmSearchUserNotFound::TfrmSearchUserNotFound(std::function<void()> openInvite, QWidget* parent)
    : QDialog(parent), openInvite_(std::move(openInvite)) {
    setObjectName("TfrmSearchUserNotFound");
    auto* icon = new QLabel(this);
    icon->setObjectName("imgQuestion");
    icon->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxQuestion).pixmap(32, 32));
    lblMessage_ = new QLabel(this);
    lblMessage_->setObjectName("lblMessage");
    lblMessage_->setWordWrap(true);
    lblRemian_ = new QLabel(this);
    lblRemian_->setObjectName("lblRemian");
    btnOK_ = new QPushButton(this);
    btnOK_->setObjectName("btnOK");
    btnInvite_ = new QPushButton(this);
    btnInvite_->setObjectName("btnInvite");
    // Fires once a second. Tick counts remaining_ down and closes the box when it reaches zero.
    timer_ = new QTimer(this);
    timer_->setObjectName("Timer1");
    timer_->setInterval(1000);
    connect(timer_, &QTimer::timeout, this, &TfrmSearchUserNotFound::Tick);
    connect(btnOK_, &QPushButton::clicked, this, &QDialog::accept);
    // Invite runs the callback, if there is one, and then closes the box either way.
    connect(btnInvite_, &QPushButton::clicked, this, [this] {
        if (openInvite_) openInvite_();
        accept();
    });
    auto* top = new QHBoxLayout;
    top->addWidget(icon, 0, Qt::AlignTop);
    top->addWidget(lblMessage_, 1);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(lblRemian_);
    buttons->addStretch();
    buttons->addWidget(btnOK_);
    buttons->addWidget(btnInvite_);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(top);
    layout->addLayout(buttons);
    // Captions, including the remaining count, are set before the timer starts, so the countdown
    // shows from the first moment.
    ApplyCaptions();
    timer_->start();
}

void TfrmSearchUserNotFound::ApplyCaptions() {
    ApplyLanguageFont(this);
    setWindowTitle(Tr(200));
    lblMessage_->setText(Tr(2566));
    btnOK_->setText(Tr(1015));
    btnInvite_->setText(Tr(2594));
    ShowRemaining();
}

// Said in words, as the program's other boxes that close by themselves say it.
void TfrmSearchUserNotFound::ShowRemaining() {
    // Text 2163 is filled with the number of seconds left.
    lblRemian_->setText(TrFormat(2163, {QString::number(remaining_)}));
}

void TfrmSearchUserNotFound::Tick() {
    // The guard keeps the count from going below zero. A count that is already zero shows 0 and
    // closes the box on that tick.
    if (remaining_ > 0) --remaining_;
    ShowRemaining();
    if (remaining_ == 0) {
        timer_->stop();
        accept();
    }
}

// ---- wizard -----------------------------------------------------------------------------

namespace {

// The QPointer becomes null by itself once the wizard is deleted, which happens on close because
// of WA_DeleteOnClose. The next call then builds a new wizard.
QPointer<TfrmSearchUser>& instance() {
    static QPointer<TfrmSearchUser> wizard;
    return wizard;
}

// All three pictures come from one base name; for example, "addfriend_arrow_left" also gives
// "addfriend_arrow_left_down.bmp" for pressed and "addfriend_arrow_left_disable.bmp" for disabled.
// NoFocus keeps a click from taking focus away from the list.
QToolButton* pageButton(QWidget* parent, const char* name, const char* picture) {
    auto* b = new QToolButton(parent);
    b->setObjectName(name);
    b->setAutoRaise(true);
    b->setFocusPolicy(Qt::NoFocus);
    QIcon icon;
    QString base = picture;
    icon.addPixmap(Pictures::Get(base + ".bmp"), QIcon::Normal);
    icon.addPixmap(Pictures::Get(base + "_down.bmp"), QIcon::Active);
    icon.addPixmap(Pictures::Get(base + "_disable.bmp"), QIcon::Disabled);
    b->setIcon(icon);
    b->setIconSize(QSize(24, 24));
    return b;
}

QString genderText(int32_t sex) {
    // Sex 0 gives text 2572, sex 1 gives 2571, and any other value gives 2570.
    return sex == 0 ? Tr(2572) : sex == 1 ? Tr(2571) : Tr(2570);
}

// Clicking the label toggles its check box.
class ClickLabel : public QLabel {
public:
    ClickLabel(QCheckBox* box, QWidget* parent) : QLabel(parent), box_(box) {}

protected:
    void mouseReleaseEvent(QMouseEvent* e) override {
        // Only a left-button release toggles the box. The box is not owned and belongs to the same
        // page.
        if (e->button() == Qt::LeftButton) box_->toggle();
    }

private:
    QCheckBox* box_;
};

}  // namespace

TfrmSearchUser::TfrmSearchUser(SearchWizardContext context, QWidget* parent)
    : BaseForm(parent), context_(std::move(context)) {
    setObjectName("TfrmSearchUser");
    setAttribute(Qt::WA_DeleteOnClose);
    resize(600, 400);
    // The listener captures this. The search is held in a unique_ptr and destroyed together with
    // the wizard.
    search_ = std::make_unique<TUserSearch>(
        context_.service,
        TUserSearch::Listener{[this](TUserSearch::Answer a, int32_t code) { answered(a, code); }});

    // The text is not set here. Each label is recorded with its text number so that
    // ApplyFontAndCaptions can write it, and write it again after a language change.
    auto label = [this](QWidget* owner, const char* name, int textId) {
        auto* l = new QLabel(owner);
        l->setObjectName(name);
        labels_.push_back({l, textId});
        return l;
    };
    auto title = [&label](QWidget* owner, const char* name) {
        // Every page title uses text 2553, in bold at 1.2 times the size; for example, 10 pt
        // becomes 12 pt.
        QLabel* l = label(owner, name, 2553);
        QFont f = l->font();
        f.setBold(true);
        f.setPointSizeF(f.pointSizeF() * 1.2);
        l->setFont(f);
        return l;
    };
    // Each page: the picture on the left, a titled column on the right.
    auto column = [&title](QWidget* page, const char* titleName, const char* pictureName) {
        auto* v = new QVBoxLayout;
        v->addWidget(title(page, titleName));
        auto* picture = new QLabel(page);
        picture->setObjectName(pictureName);
        picture->setPixmap(Pictures::Get("addfriend_background.bmp"));
        picture->setAlignment(Qt::AlignTop);
        // Installs the page's only layout and returns the right-hand column, so the caller appends
        // content below the title. Qt refuses a second layout on a widget, so each page calls this
        // once.
        auto* h = new QHBoxLayout(page);
        h->addWidget(picture);
        h->addLayout(v, 1);
        return v;
    };

    pages_ = new QStackedWidget(this);
    pages_->setObjectName("RzPageControl1");

    // criteria
    tabSearchBCard_ = new QWidget(pages_);
    tabSearchBCard_->setObjectName("tabSearchBCard");
    {
        // The grid has no parent yet; adding it to the column at the end gives it an owner.
        auto* grid = new QGridLayout;
        auto line = [this](const char* name, int max) {
            auto* e = new QLineEdit(tabSearchBCard_);
            e->setObjectName(name);
            // The user ID field accepts at most 8 characters, and the other text fields 64.
            e->setMaxLength(max);
            return e;
        };
        auto combo = [this](const char* name) {
            auto* c = new QComboBox(tabSearchBCard_);
            c->setObjectName(name);
            return c;
        };
        edtUserID_ = line("edtUserID", 8);
        edtAlias_ = line("edtAlias", 64);
        edtSearchByEmail_ = line("edtSearchByEmail", 64);
        edtProvince_ = line("edtProvince", 64);
        cmbCountry_ = combo("cmbCountry");
        cmbLanguage_ = combo("cmbLanguage");
        cmbTrade_ = combo("cmbTrade");
        cmbGender_ = combo("cmbGender");
        cmbAge_ = combo("cmbAge");
        cbxFree2Chat_ = new QCheckBox(tabSearchBCard_);
        cbxFree2Chat_->setObjectName("cbxFree2Chat");
        lblFree2chat_ = new ClickLabel(cbxFree2Chat_, tabSearchBCard_);
        lblFree2chat_->setObjectName("lblFree2chat");
        // This label is not made through the label helper, so it is registered with text 2593
        // directly.
        labels_.push_back({lblFree2chat_, 2593});
        QWidget* p = tabSearchBCard_;
        grid->addWidget(label(p, "lblEnterUserID", 2557), 0, 0, 1, 4);
        grid->addWidget(label(p, "lblCustomSearch_Nuv", 2577), 1, 0);
        grid->addWidget(edtUserID_, 1, 1);
        grid->addWidget(label(p, "lblCustomSearch_Alias", 2578), 1, 2);
        grid->addWidget(edtAlias_, 1, 3);
        grid->addWidget(label(p, "lblSearchByEmail", 2589), 2, 0);
        grid->addWidget(edtSearchByEmail_, 2, 1, 1, 3);
        grid->addWidget(label(p, "lblPleaseSelectConstraint", 2579), 3, 0, 1, 4);
        grid->addWidget(label(p, "lblCountry", 2581), 4, 0);
        grid->addWidget(cmbCountry_, 4, 1);
        grid->addWidget(label(p, "lblProvince", 2582), 4, 2);
        grid->addWidget(edtProvince_, 4, 3);
        grid->addWidget(label(p, "lblSpokenLanguage", 2591), 5, 0);
        grid->addWidget(cmbLanguage_, 5, 1);
        grid->addWidget(label(p, "lblTrade", 2583), 5, 2);
        grid->addWidget(cmbTrade_, 5, 3);
        grid->addWidget(label(p, "lblGender", 2561), 6, 0);
        grid->addWidget(cmbGender_, 6, 1);
        grid->addWidget(label(p, "lblAge", 2562), 6, 2);
        grid->addWidget(cmbAge_, 6, 3);
        auto* free = new QHBoxLayout;
        free->addWidget(cbxFree2Chat_);
        free->addWidget(lblFree2chat_, 1);
        grid->addLayout(free, 7, 0, 1, 4);
        // An empty stretching row below the last row keeps the fields at the top of the page.
        grid->setRowStretch(8, 1);
        column(p, "lblTitle1", "Image2")->addLayout(grid, 1);
    }

    // results
    tabSearchResult_ = new QWidget(pages_);
    tabSearchResult_->setObjectName("tabSearchResult");
    {
        QWidget* p = tabSearchResult_;
        lsvUserList_ = new QTreeWidget(p);
        lsvUserList_->setObjectName("lsvUserList");
        // The seven columns match the seven header labels in ApplyFontAndCaptions and the seven
        // texts that showPage fills.
        lsvUserList_->setColumnCount(7);
        lsvUserList_->setRootIsDecorated(false);
        lsvUserList_->setSelectionBehavior(QAbstractItemView::SelectRows);
        lsvUserList_->setSelectionMode(QAbstractItemView::SingleSelection);
        lsvUserList_->setEditTriggers(QAbstractItemView::NoEditTriggers);
        lsvUserList_->setUniformRowHeights(true);
        lblInfo_ = new QLabel(p);
        lblInfo_->setObjectName("lblInfo");
        // Plain text, so search and page texts are never read as markup.
        lblInfo_->setTextFormat(Qt::PlainText);
        btnPriorPage_ = pageButton(p, "btnPriorPage", "addfriend_arrow_left");
        btnNextPage_ = pageButton(p, "btnNextPage", "addfriend_arrow_right");
        btnAllPage_ = new QPushButton(p);
        btnAllPage_->setObjectName("btnAllPage");
        // This button is created hidden, but its click is still connected to ShowAll.
        btnAllPage_->hide();
        btnDetialInfo_ = PlainButton(p, "btnDetialInfo");
        auto* paging = new QHBoxLayout;
        paging->addWidget(lblInfo_, 1);
        paging->addWidget(btnPriorPage_);
        paging->addWidget(btnNextPage_);
        paging->addWidget(btnAllPage_);
        paging->addWidget(btnDetialInfo_);
        QVBoxLayout* v = column(p, "lblTitle2", "Image3");
        v->addWidget(lsvUserList_, 1);
        v->addLayout(paging);
    }

    // request sent
    tabAddReturn_ = new QWidget(pages_);
    tabAddReturn_->setObjectName("tabAddReturn");
    {
        QWidget* p = tabAddReturn_;
        QVBoxLayout* v = column(p, "lblTitle3", "Image5");
        QLabel* sent = label(p, "TntLabel3", 2575);
        sent->setWordWrap(true);
        v->addWidget(sent);
        v->addStretch();
    }
    // Pages are told apart by comparing pointers, not by index, so this order only decides the
    // stacking.
    pages_->addWidget(tabSearchBCard_);
    pages_->addWidget(tabSearchResult_);
    pages_->addWidget(tabAddReturn_);

    WizardButtons buttons = MakeWizardButtons(this);
    btnBack_ = buttons.back;
    btnNext_ = buttons.next;
    btnCancel_ = buttons.cancel;
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(pages_, 1);
    layout->addLayout(buttons.row);

    connect(btnNext_, &QPushButton::clicked, this, &TfrmSearchUser::Next);
    connect(btnBack_, &QPushButton::clicked, this, &TfrmSearchUser::Back);
    // Cancel closes the wizard, and because of WA_DeleteOnClose that also deletes it.
    connect(btnCancel_, &QPushButton::clicked, this, &QWidget::close);
    connect(btnNextPage_, &QToolButton::clicked, this, &TfrmSearchUser::NextPage);
    connect(btnPriorPage_, &QToolButton::clicked, this, &TfrmSearchUser::PriorPage);
    connect(btnAllPage_, &QPushButton::clicked, this, &TfrmSearchUser::ShowAll);
    connect(btnDetialInfo_, &QPushButton::clicked, this, &TfrmSearchUser::ShowDetails);
    // The clicked item is not passed on; ShowDetails reads the current selection, which the
    // double-click has already set.
    connect(lsvUserList_, &QTreeWidget::itemDoubleClicked, this, &TfrmSearchUser::ShowDetails);

    // The criteria page at construction.
    if (context_.markUpdated) context_.markUpdated();
    // The lists are read only here, not in InitForm, so a country or trade choice survives
    // InitForm.
    loadList(cmbCountry_, "country.txt");
    loadList(cmbTrade_, "occupation.txt");
    loadList(cmbLanguage_, "spoken_lang.txt");
    InitForm();
}

TfrmSearchUser::~TfrmSearchUser() = default;

void TfrmSearchUser::loadList(QComboBox* box, const char* file) {
    // The files are read from <programFolder>/data/. A missing file leaves the box empty.
    QFile f(QDir(context_.programFolder).filePath(QString("data/") + file));
    if (!f.open(QIODevice::ReadOnly)) return;
    for (const QByteArray& line : f.readAll().split('\n')) {
        QString text = QString::fromUtf8(line).trimmed();
        // Trimming also removes a trailing '\r', and blank lines are skipped. The file's first
        // line becomes index 0, which form() treats as no constraint.
        if (!text.isEmpty()) box->addItem(text);
    }
    // Selects index 0 when the box has items and -1 when it is empty.
    box->setCurrentIndex(box->count() > 0 ? 0 : -1);
}

void TfrmSearchUser::InitForm() {
    lsvUserList_->clear();
    lblInfo_->clear();
    pages_->setCurrentWidget(tabSearchBCard_);
    btnBack_->hide();
    btnNext_->show();
    edtSearchByEmail_->clear();
    // Gender and age are rebuilt on every InitForm with text 2592 first, so index 0 means no
    // constraint; form() passes these indices on as numbers.
    cmbGender_->clear();
    cmbGender_->addItems({Tr(2592), Tr(2571), Tr(2572)});
    cmbGender_->setCurrentIndex(0);
    cmbAge_->clear();
    cmbAge_->addItem(Tr(2592));
    // The age bands follow the first entry, so index 1 is the first band.
    for (const auto& t : AgeBandTexts()) cmbAge_->addItem(QString::fromStdString(t));
    cmbAge_->setCurrentIndex(0);
    BaseForm::InitForm();
    // Called last, so Back is hidden on the criteria page.
    pageChanged();
}

void TfrmSearchUser::ApplyFontAndCaptions() {
    BaseForm::ApplyFontAndCaptions();
    setWindowTitle(Tr(2551));
    lsvUserList_->setHeaderLabels(
        {Tr(2559), Tr(2560), Tr(2561), Tr(2562), Tr(2563), Tr(2564), Tr(2591)});
    for (auto& [l, id] : labels_) l->setText(Tr(id));
    btnDetialInfo_->setText(Tr(2586));
    btnBack_->setText(Tr(1018));
    btnCancel_->setText(Tr(1016));
    // Next reads 1017 on the criteria page. On the results page it reads 1014 in mode 1, where it
    // closes, and 2590 otherwise, where it sends the request. On the sent page it reads 1014.
    if (pages_->currentWidget() == tabSearchBCard_)
        btnNext_->setText(Tr(1017));
    else if (pages_->currentWidget() == tabSearchResult_)
        btnNext_->setText(mode_ == 1 ? Tr(1014) : Tr(2590));
    else
        btnNext_->setText(Tr(1014));
    // Gender entries are renamed only when the box holds exactly the three items InitForm puts
    // there, so setItemText never addresses a missing row.
    if (cmbGender_->count() == 3) {
        cmbGender_->setItemText(0, Tr(2592));
        cmbGender_->setItemText(1, Tr(2571));
        cmbGender_->setItemText(2, Tr(2572));
    }
    if (cmbAge_->count() > 0) cmbAge_->setItemText(0, Tr(2592));
}

// Mode 1 makes Next on the results page close the wizard; any other mode makes it send a friend
// request. The caption changes here only if the results page is showing; the other pages set it
// when they are reached.
void TfrmSearchUser::SetMode(uint8_t mode) {
    mode_ = mode;
    if (pages_->currentWidget() == tabSearchResult_)
        btnNext_->setText(mode_ == 1 ? Tr(1014) : Tr(2590));
}

// Replaces both callbacks. ShowSearchUserWizard calls this on every show, so a reused wizard
// reports to its latest caller.
void TfrmSearchUser::SetEvents(std::function<void(int32_t)> onAddFriend,
                               std::function<void(int32_t)> onShowUserInfo) {
    context_.onAddFriend = std::move(onAddFriend);
    context_.onShowUserInfo = std::move(onShowUserInfo);
}

QString TfrmSearchUser::CurrentPage() const {
    QWidget* w = pages_->currentWidget();
    // Any page other than criteria or results is reported as "sent".
    return w == tabSearchBCard_ ? "criteria" : w == tabSearchResult_ ? "results" : "sent";
}

QString TfrmSearchUser::Info() const {
    return lblInfo_->text();
}

void TfrmSearchUser::message(const QString& text) {
    // When the showMessage hook is set, it receives the text instead of a modal box being shown.
    if (showMessage) {
        showMessage(text);
        return;
    }
    QMessageBox m(QMessageBox::Information, Tr(200), text, QMessageBox::Ok, this);
    m.setTextFormat(Qt::PlainText);
    m.exec();
}

TSearchForm TfrmSearchUser::form() const {
    TSearchForm f;
    f.free2Chat = cbxFree2Chat_->isChecked();
    // An empty combo returns -1, which becomes 0, the same as no constraint.
    f.ageBand = std::max(cmbAge_->currentIndex(), 0);
    auto listText = [](QComboBox* c) {
        // Index 0 or an empty box gives an empty string. Any other index sends the shown text.
        return c->currentIndex() > 0 ? c->currentText().toStdString() : std::string();
    };
    f.country = listText(cmbCountry_);
    f.province = edtProvince_->text().toStdString();
    f.language = listText(cmbLanguage_);
    f.occupation = listText(cmbTrade_);
    f.gender = std::max(cmbGender_->currentIndex(), 0);
    // Only the ID is trimmed; the alias and email are sent as typed.
    f.userId = edtUserID_->text().trimmed().toStdString();
    f.alias = edtAlias_->text().toStdString();
    f.email = edtSearchByEmail_->text().toStdString();
    return f;
}

void TfrmSearchUser::fetchOutcome(TUserSearch::Outcome outcome) {
    // EmptyForm puts the earlier info back and asks for criteria (2573). Shown fills the list
    // right away. Fetching and Busy leave the "searching" text until answered is called.
    switch (outcome) {
        case TUserSearch::Outcome::EmptyForm:
            lblInfo_->setText(infoBefore_);
            message(Tr(2573));
            break;
        case TUserSearch::Outcome::Shown:
            showPage();
            break;
        case TUserSearch::Outcome::Fetching:
        case TUserSearch::Outcome::Busy:
            break;
    }
}

void TfrmSearchUser::Next() {
    QWidget* page = pages_->currentWidget();
    if (page == tabSearchBCard_) {
        // While a fetch runs, Next on the criteria page is ignored, so only one search starts at a
        // time.
        if (search_->Fetching()) return;
        lsvUserList_->clear();
        // The current info is saved before 2565 replaces it, so EmptyForm and NotFound can restore
        // it.
        infoBefore_ = lblInfo_->text();
        lblInfo_->setText(Tr(2565));
        fetchOutcome(search_->Start(form()));
        return;
    }
    if (page == tabSearchResult_) {
        if (mode_ == 1) {
            close();
            return;
        }
        bool has = false;
        int32_t number = selectedNumber(&has);
        // No selection shows 2569, a selection without a number does nothing, and the user's own
        // number shows 2588. Only Send goes on.
        switch (CheckAddFriend(has, number, context_.ownNumber)) {
            case AddFriendCheck::NoSelection:
                message(Tr(2569));
                return;
            case AddFriendCheck::NoNumber:
                return;
            case AddFriendCheck::Own:
                message(Tr(2588));
                return;
            case AddFriendCheck::Send:
                break;
        }
        // After the request goes to onAddFriend, the sent page shows with Cancel hidden, so only
        // Back and Next remain; Next there reaches close() below.
        if (context_.onAddFriend) context_.onAddFriend(number);
        pages_->setCurrentWidget(tabAddReturn_);
        btnNext_->setText(Tr(1014));
        btnCancel_->hide();
        pageChanged();
        return;
    }
    // Next on the sent page closes the wizard.
    close();
}

void TfrmSearchUser::Back() {
    // Results go back to criteria, and sent goes back to results with caption 2590. Cancel, which
    // the sent page hides, is shown again in both cases.
    if (pages_->currentWidget() == tabSearchResult_) {
        pages_->setCurrentWidget(tabSearchBCard_);
        btnNext_->setText(Tr(1017));
    } else if (pages_->currentWidget() == tabAddReturn_) {
        pages_->setCurrentWidget(tabSearchResult_);
        btnNext_->setText(Tr(2590));
    }
    btnCancel_->show();
    pageChanged();
}

void TfrmSearchUser::pageChanged() {
    bool criteria = pages_->currentWidget() == tabSearchBCard_;
    // Back is hidden and disabled only on the criteria page; Next is always visible.
    btnBack_->setVisible(!criteria);
    btnBack_->setEnabled(!criteria);
    btnNext_->setVisible(true);
}

void TfrmSearchUser::answered(TUserSearch::Answer answer, int32_t) {
    switch (answer) {
        case TUserSearch::Answer::Failed:
            return;  // the shown page stays; the info keeps "searching"
        case TUserSearch::Answer::NotFound:
            // The earlier info is restored. Then either the showNotFound hook runs or the
            // not-found box opens with openInvite. exec blocks until the box closes, by a button
            // or when the countdown ends.
            lblInfo_->setText(infoBefore_);
            if (showNotFound) {
                showNotFound();
            } else {
                TfrmSearchUserNotFound box(context_.openInvite, this);
                box.exec();
            }
            return;
        case TUserSearch::Answer::Shown:
            showPage();
            // The first answer moves the wizard from criteria to results. Later answers, from
            // paging, arrive on the results page and only redraw it.
            if (pages_->currentWidget() == tabSearchBCard_) {
                pages_->setCurrentWidget(tabSearchResult_);
                btnNext_->setText(mode_ == 1 ? Tr(1014) : Tr(2590));
                pageChanged();
            }
            return;
    }
}

void TfrmSearchUser::showPage() {
    int page = search_->ShownPage();
    // A page number of 1 or more shows 2567 filled with it, for example "2" for page 2; any lower
    // value shows 2568.
    lblInfo_->setText(page >= 1 ? TrFormat(2567, {QString::number(page)}) : Tr(2568));
    lsvUserList_->clear();
    for (const auto& r : search_->ShownRows()) {
        auto* item = new QTreeWidgetItem(lsvUserList_);
        item->setText(0, QString::number(r.UserID));
        item->setText(1, QString::fromStdString(r.Alias));
        item->setText(2, genderText(r.Sex));
        item->setText(3, QString::number(r.Age));
        item->setText(4, QString::fromStdString(r.FromCountry));
        item->setText(5, QString::fromStdString(r.FromProv));
        item->setText(6, QString::fromStdString(r.Spoken_lang));
        // The user ID is also stored as data in column 0, so selectedNumber reads a number rather
        // than parsing the displayed text.
        item->setData(0, Qt::UserRole, r.UserID);
    }
    // Columns as wide as their texts: the fixed default cut off the country.
    for (int col = 0; col < lsvUserList_->columnCount(); ++col)
        lsvUserList_->resizeColumnToContents(col);
    // The wizard grows rather than hiding a column behind a sideways scroll.
    lsvUserList_->setMinimumWidth(lsvUserList_->header()->length() +
                                  2 * lsvUserList_->frameWidth() +
                                  lsvUserList_->verticalScrollBar()->sizeHint().width());
    // The first row is preselected, so Next and details work without a click. An empty result
    // leaves nothing selected.
    if (auto* first = lsvUserList_->topLevelItem(0)) {
        lsvUserList_->setCurrentItem(first);
        first->setSelected(true);
    }
    // Only Prior is enabled or disabled here, according to the search; the Next-page button is
    // left as it is.
    btnPriorPage_->setEnabled(search_->CanGoBack());
}

void TfrmSearchUser::NextPage() {
    if (search_->Fetching()) return;
    infoBefore_ = lblInfo_->text();
    auto outcome = search_->NextPage();
    // The searching text is shown only when a request is really running. EmptyForm is turned into
    // Busy, so paging never shows the empty-criteria message.
    if (outcome == TUserSearch::Outcome::Fetching && search_->Fetching())
        lblInfo_->setText(Tr(2565));
    fetchOutcome(outcome == TUserSearch::Outcome::EmptyForm ? TUserSearch::Outcome::Busy : outcome);
}

void TfrmSearchUser::PriorPage() {
    // The list is redrawn only when the search actually moved back a page.
    if (search_->PriorPage()) showPage();
}

void TfrmSearchUser::ShowAll() {
    search_->ShowAll();
    showPage();
}

int32_t TfrmSearchUser::selectedNumber(bool* has) const {
    auto* item = lsvUserList_->currentItem();
    *has = item != nullptr && item->isSelected();
    // Returns 0 when nothing is selected, and has tells that case apart from a row whose number is
    // 0. toInt also gives 0 when the data is not a number.
    return *has ? item->data(0, Qt::UserRole).toInt() : 0;
}

void TfrmSearchUser::ShowDetails() {
    bool has = false;
    int32_t number = selectedNumber(&has);
    if (!has) {
        message(Tr(2569));
        return;
    }
    // A row with number 0, or a missing callback, does nothing and shows no message.
    if (number != 0 && context_.onShowUserInfo) context_.onShowUserInfo(number);
}

TfrmSearchUser* ShowSearchUserWizard(SearchWizardContext context, uint8_t mode, QWidget* parent) {
    QPointer<TfrmSearchUser>& wizard = instance();
    // The context and parent are used only when a new wizard is built. A reused wizard takes only
    // the callbacks and the mode from later calls.
    if (!wizard) wizard = new TfrmSearchUser(context, parent);
    wizard->SetEvents(context.onAddFriend, context.onShowUserInfo);
    wizard->SetMode(mode);
    // Showing, raising and activating brings a wizard that is already open to the front.
    wizard->show();
    wizard->raise();
    wizard->activateWindow();
    return wizard;
}

void TfrmSearchUserNotFound::changeEvent(QEvent* e) {
    QDialog::changeEvent(e);
    // A language change rewrites every caption, the countdown included.
    if (e->type() == QEvent::LanguageChange) ApplyCaptions();
}

}  // namespace ombrix::ui
