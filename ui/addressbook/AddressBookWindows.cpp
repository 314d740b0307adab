/*
 * Qt windows for the address book: a main window that shows contacts as cards, a contact editor
 * dialog and a group editor dialog, plus a factory for the first two. The widgets pass decisions
 * on: actions call TContactMgmt, the editors ask TContactEditorModel and TGroupEditorModel, and
 * message boxes and URL opening go through BookPrompts. The main window keeps contacts_ keyed by
 * contact id next to its cards. Each card stores its id under kContactIdRole, so items map back to
 * contacts. All visible text comes from Tr ids and is set again by ApplyCaptions when the language
 * changes.
 */
#include "uiaddressbook/AddressBookWindows.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QEvent>
#include <QFormLayout>
#include <QFrame>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>

#include "contacts/ContactFields.h"
#include "foundation/Funbase.h"
#include "helpers/AppHelpers.h"
#include "lang/LangStrings.h"
#include "uibase/Forms.h"
#include "uibase/UiText.h"

namespace ombrix::ui {

namespace {

// Uses the explicit length, so embedded null characters are kept.
QString q(const std::u16string& s) {
    return QString::fromUtf16(s.data(), static_cast<qsizetype>(s.size()));
}
// The editor's label text of a column.
int labelOf(const char* column) {
    // The result is dereferenced without a check, so the column must exist in the contact field
    // table.
    return ContactFieldByColumn(column)->labelText;
}

// The inverse of q: it copies the QString's UTF-16 units one for one.
std::u16string u(const QString& s) {
    return std::u16string(reinterpret_cast<const char16_t*>(s.utf16()),
                          static_cast<size_t>(s.size()));
}

// The role under which each card stores its ContactID; itemOf and contactOf read it.
constexpr int kContactIdRole = Qt::UserRole + 1;

}  // namespace

QMessageBox::StandardButton BookPrompts::Ask(QWidget* parent, QMessageBox::Icon icon,
                                             const QString& text,
                                             QMessageBox::StandardButtons buttons,
                                             QMessageBox::StandardButton def) {
    QMessageBox m(icon, Tr(1408), text, buttons, parent);
    // Plain text format shows contact names containing markup literally. The result is the button
    // that was pressed.
    m.setTextFormat(Qt::PlainText);
    m.setDefaultButton(def);
    return static_cast<QMessageBox::StandardButton>(m.exec());
}

void BookPrompts::OpenUrl(const std::string& url) {
    OpenURL(url, false);
}

// ---- address book window ------------------------------------------------------------

TfrmCMMainUI::TfrmCMMainUI(TContactMgmt& manager, BookPrompts& prompts)
    : manager_(manager), prompts_(prompts) {
    setObjectName("TfrmCMMainUI");
    resize(720, 480);
    // Each action is owned by the window and named so it can be found by object name.
    auto action = [this](QAction*& a, const char* name) {
        a = new QAction(this);
        a->setObjectName(name);
    };
    action(actNewContact_, "actNewContact");
    action(actDelContact_, "actDelContact");
    action(actPropContact_, "actPropContact");
    action(actSendMail_, "actSendMail");
    action(actClose_, "actClose");
    connect(actNewContact_, &QAction::triggered, this, [this] { manager_.NewContact(u""); });
    connect(actPropContact_, &QAction::triggered, this, [this] {
        if (auto c = FocusedContact()) manager_.EditContact(c);
    });
    // With fewer than two selected cards, the focused card is deleted, whichever card is selected.
    connect(actDelContact_, &QAction::triggered, this, [this] {
        if (cards_->selectedItems().size() < 2)
            DeleteFocused();
        else
            DeleteSelected();
    });
    connect(actSendMail_, &QAction::triggered, this, &TfrmCMMainUI::SendMail);
    connect(actClose_, &QAction::triggered, this, &QWidget::close);

    // The drop-down behind btnCalls_. BuildCallMenus fills it, along with the two other call
    // menus.
    popupMenuCalls_ = new QMenu(this);
    popupMenuCalls_->setObjectName("PopupMenuCalls");
    toolbar_ = addToolBar("RzToolbar1");
    toolbar_->setObjectName("RzToolbar1");
    toolbar_->setMovable(false);
    toolbar_->setToolButtonStyle(Qt::ToolButtonTextOnly);
    auto tool = [this](QAction* a, const char* name) {
        toolbar_->addAction(a);
        toolbar_->widgetForAction(a)->setObjectName(name);
    };
    tool(actNewContact_, "BtnNew");
    tool(actDelContact_, "BtnDelete");
    tool(actPropContact_, "BtnViewDetails");
    btnCalls_ = new QToolButton(toolbar_);
    btnCalls_->setObjectName("btnCalls");
    btnCalls_->setMenu(popupMenuCalls_);
    btnCalls_->setPopupMode(QToolButton::InstantPopup);
    toolbar_->addWidget(btnCalls_);
    tool(actSendMail_, "BtnSendEMail");

    addToolBarBreak();
    jumpBar_ = addToolBar("RzToolbar2");
    jumpBar_->setObjectName("RzToolbar2");
    jumpBar_->setMovable(false);
    // Builds 27 buttons: "123" first, then A to Z. The "123" button sends the key '1'. For i = 3
    // the caption and key are both 'C'.
    for (int i = 0; i < 27; ++i) {
        QString caption = i == 0 ? QString("123") : QString(QChar('A' + i - 1));
        auto* b = new QToolButton(jumpBar_);
        b->setObjectName("btnJump" + caption);
        b->setText(caption);
        b->setAutoRaise(true);
        char16_t key = i == 0 ? u'1' : static_cast<char16_t>(u'A' + i - 1);
        connect(b, &QToolButton::clicked, this, [this, key] { JumpTo(key); });
        jumpBar_->addWidget(b);
    }

    // Menus are created with empty titles, and ApplyCaptions fills in their text.
    menuItemFile_ = menuBar()->addMenu(QString());
    menuItemFile_->setObjectName("menuItemFile");
    menuItemClose_ = menuItemFile_->addAction(QString());
    menuItemClose_->setObjectName("menuItemClose");
    // Menu items trigger the shared actions, so each command has a single handler.
    connect(menuItemClose_, &QAction::triggered, actClose_, &QAction::trigger);
    menuItemEdit_ = menuBar()->addMenu(QString());
    menuItemEdit_->setObjectName("menuItemEdit");
    menuItemEdit_->addAction(actNewContact_);
    menuItemEdit_->addAction(actDelContact_);
    menuItemEdit_->addSeparator();
    menuItemEdit_->addAction(actPropContact_);
    menuItemTools_ = menuBar()->addMenu(QString());
    menuItemTools_->setObjectName("menuItemTools");
    menuItemCalls_ = menuItemTools_->addMenu(QString());
    menuItemCalls_->setObjectName("menuItemCalls");
    menuItemSendMail_ = menuItemTools_->addAction(QString());
    menuItemSendMail_->setObjectName("menuItemSendMail");
    connect(menuItemSendMail_, &QAction::triggered, actSendMail_, &QAction::trigger);

    popupMenuTool_ = new QMenu(this);
    popupMenuTool_->setObjectName("PopupMenuTool");
    popupMenuTool_->addAction(actNewContact_);
    popupMenuTool_->addSeparator();
    menuItemToolCall_ = popupMenuTool_->addMenu(QString());
    menuItemToolCall_->setObjectName("MenuItemToolCall");
    menuItemToolSendMail_ = popupMenuTool_->addAction(QString());
    menuItemToolSendMail_->setObjectName("MenuItemToolSendMail");
    connect(menuItemToolSendMail_, &QAction::triggered, actSendMail_, &QAction::trigger);
    popupMenuTool_->addSeparator();
    popupMenuTool_->addAction(actDelContact_);
    popupMenuTool_->addAction(actPropContact_);

    auto* grid = new QFrame(this);
    grid->setObjectName("cxGrid1");
    auto* layout = new QVBoxLayout(grid);
    layout->setContentsMargins(0, 0, 0, 0);
    cards_ = new QListWidget(grid);
    cards_->setObjectName("cxCardView1");
    cards_->setViewMode(QListView::IconMode);
    cards_->setFlow(QListView::LeftToRight);
    cards_->setWrapping(true);
    cards_->setResizeMode(QListView::Adjust);
    cards_->setMovement(QListView::Static);
    // The grid cell is 10 pixels larger in each direction than the 220x106 size hint set in
    // fillCard.
    cards_->setGridSize(QSize(230, 116));
    cards_->setSpacing(6);
    cards_->setWordWrap(true);
    cards_->setUniformItemSizes(true);
    // Extended selection lets several cards be selected, which leads the delete action to
    // DeleteSelected.
    cards_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    cards_->setContextMenuPolicy(Qt::CustomContextMenu);
    // The cards take the theme's colours, text and background from one palette.
    cards_->setStyleSheet(
        "QListWidget#cxCardView1::item { border: 1px solid palette(mid); border-radius: 4px;"
        " background: palette(alternate-base); color: palette(text); padding: 4px; }"
        "QListWidget#cxCardView1::item:selected { background: palette(highlight);"
        " color: palette(highlighted-text); }");
    // Typed characters reach eventFilter, which turns them into jumps.
    cards_->installEventFilter(this);
    layout->addWidget(cards_);
    setCentralWidget(grid);
    connect(cards_, &QListWidget::customContextMenuRequested, this,
            [this](const QPoint& p) { popupMenuTool_->popup(cards_->viewport()->mapToGlobal(p)); });
    // The call menus follow the focused card and are rebuilt on every change of focus.
    connect(cards_, &QListWidget::currentItemChanged, this, [this] { BuildCallMenus(); });
    connect(cards_, &QListWidget::itemDoubleClicked, this, [this] {
        if (auto c = FocusedContact()) manager_.EditContact(c);
    });

    // The call menus stay disabled until a focused contact yields at least one call entry.
    for (QMenu* m : {menuItemCalls_, popupMenuCalls_, menuItemToolCall_}) m->setEnabled(false);
    btnCalls_->setEnabled(false);
    ApplyCaptions();
}

TfrmCMMainUI::~TfrmCMMainUI() = default;

// Every card is refilled as well, since card rows carry translated labels.
void TfrmCMMainUI::ApplyCaptions() {
    ApplyLanguageFont(this);
    setWindowTitle(Tr(1408));
    btnCalls_->setText(Tr(1429));
    menuItemToolCall_->setTitle(Tr(1429));
    menuItemCalls_->setTitle(Tr(1429));
    menuItemFile_->setTitle(Tr(1415));
    menuItemClose_->setText(Tr(1416));
    menuItemEdit_->setTitle(Tr(1417));
    menuItemTools_->setTitle(Tr(1418));
    actNewContact_->setText(Tr(1430));
    actDelContact_->setText(Tr(1431));
    actPropContact_->setText(Tr(1432));
    actSendMail_->setText(Tr(1428));
    menuItemSendMail_->setText(Tr(1428));
    menuItemToolSendMail_->setText(Tr(1428));
    actClose_->setText(Tr(1416));
    for (int i = 0; i < cards_->count(); ++i)
        if (auto c = contactOf(cards_->item(i))) fillCard(cards_->item(i), *c);
}

void TfrmCMMainUI::SetCaption(const std::u16string& caption) {
    setWindowTitle(q(caption));
}

// Qt override cursors stack, so each SetBusy(true) must be matched by one SetBusy(false).
void TfrmCMMainUI::SetBusy(bool busy) {
    if (busy)
        QApplication::setOverrideCursor(Qt::WaitCursor);
    else
        QApplication::restoreOverrideCursor();
}

// The first line is the display name. The next is the user id, or the Tr(1419) text when the id is
// 0. Phone, fax and mail rows follow only when they are non-empty, so a contact with id 0 and only
// an email gets three lines. The contact id is stored on the item for lookups.
void TfrmCMMainUI::fillCard(QListWidgetItem* item, const TimContact& c) {
    QStringList lines;
    lines << q(c.DisplayAs);
    lines << Tr(1421) + ": " + (c.UserID == 0 ? Tr(1419) : QString::number(c.UserID));
    auto row = [&lines](int id, const std::u16string& v) {
        if (!v.empty()) lines << Tr(id) + ": " + q(v);
    };
    row(1422, c.APhone);
    row(1423, c.MPhone);
    row(1424, c.CPhone);
    row(1426, c.FaxNumber);
    row(1427, c.EMail);
    item->setText(lines.join('\n'));
    item->setData(kContactIdRole, c.ContactID);
    item->setTextAlignment(Qt::AlignLeft | Qt::AlignTop);
    item->setSizeHint(QSize(220, 106));
}

// Resetting ownId_ means no card is protected from deletion until ShowOwnerCard runs again.
void TfrmCMMainUI::ClearCards() {
    cards_->clear();
    contacts_.clear();
    ownId_ = 0;
}

// The owner card holds its own copy, and its id is the one DeleteFocused and DeleteSelected treat
// specially.
void TfrmCMMainUI::ShowOwnerCard(const TimContact& own) {
    auto copy = std::make_shared<TimContact>(own);
    ownId_ = own.ContactID;
    AddCard(copy);
}

// Always appends a new item. Adding an id that is already present makes a second card, while the
// map keeps only the latest contact.
void TfrmCMMainUI::AddCard(const ContactPtr& contact) {
    if (!contact) return;
    contacts_[contact->ContactID] = contact;
    auto* item = new QListWidgetItem(cards_);
    fillCard(item, *contact);
}

// Contacts without a card are ignored. If the refreshed card is focused, the call menus are
// rebuilt to show its new numbers.
void TfrmCMMainUI::RefreshCard(const ContactPtr& contact) {
    if (!contact) return;
    QListWidgetItem* item = itemOf(contact->ContactID);
    if (!item) return;
    contacts_[contact->ContactID] = contact;
    fillCard(item, *contact);
    if (item == cards_->currentItem()) BuildCallMenus();
}

// An id with no card is harmless. The map entry is erased either way.
void TfrmCMMainUI::RemoveCard(int32_t contactId) {
    if (QListWidgetItem* item = itemOf(contactId)) delete item;
    contacts_.erase(contactId);
}

void TfrmCMMainUI::ShowWindow() {
    show();
    raise();
    activateWindow();
}

void TfrmCMMainUI::AskAddContact(std::string number) {
    QString text = TrFormat(1407, {QString::fromStdString(number)});
    // The number is offered as UTF-16 to prefill the new contact, but only after a Yes answer.
    if (prompts_.Ask(this, QMessageBox::Question, text, QMessageBox::Yes | QMessageBox::No,
                     QMessageBox::Yes) == QMessageBox::Yes)
        manager_.NewContact(jx::Utf8ToUtf16(number));
}

// Linear scan that returns the first card carrying the id.
QListWidgetItem* TfrmCMMainUI::itemOf(int32_t contactId) const {
    for (int i = 0; i < cards_->count(); ++i)
        if (cards_->item(i)->data(kContactIdRole).toInt() == contactId) return cards_->item(i);
    return nullptr;
}

// Returns null for a null item or for an id that has no map entry.
ContactPtr TfrmCMMainUI::contactOf(const QListWidgetItem* item) const {
    if (!item) return nullptr;
    auto it = contacts_.find(item->data(kContactIdRole).toInt());
    return it == contacts_.end() ? nullptr : it->second;
}

ContactPtr TfrmCMMainUI::FocusedContact() const {
    return contactOf(cards_->currentItem());
}

int TfrmCMMainUI::CardCount() const {
    return cards_->count();
}

// With no focused contact the menus keep their old entries. Each of the three menus gets the same
// entries, numbered from 0. Each action captures its number by value, so later edits to the
// contact do not change an existing entry.
void TfrmCMMainUI::BuildCallMenus() {
    ContactPtr c = FocusedContact();
    if (!c) return;
    for (QMenu* m : {menuItemCalls_, popupMenuCalls_, menuItemToolCall_}) {
        m->clear();
        int position = 0;
        for (const auto& entry : CallEntries(*c)) {
            QAction* a = m->addAction(q(NumberedCaption(
                position++, u(TrFormat(entry.textId, {QString::fromStdString(entry.number)})))));
            a->setData(entry.tag);
            std::string number = entry.number;
            connect(a, &QAction::triggered, this, [this, number] { callMenuClick(number); });
        }
    }
    actSendMail_->setText(Tr(1428));
    // The enabled state of all call menus and the button follows whether entries were added.
    bool any = !menuItemCalls_->isEmpty();
    menuItemCalls_->setEnabled(any);
    menuItemToolCall_->setEnabled(any);
    popupMenuCalls_->setEnabled(any);
    btnCalls_->setEnabled(any);
}

void TfrmCMMainUI::callMenuClick(const std::string& number) {
    // Uses the contact focused at click time. It matches the one the menus were built for, because
    // focus changes rebuild them.
    ContactPtr c = FocusedContact();
    if (!c) return;
    manager_.CallContact(c->UserID, jx::Utf16ToUtf8(c->DisplayAs), number);
}

// Names are listed in card order, with an empty name for a card that has no contact.
// ombrix::JumpTo picks the target from the current row and the key, and a negative result changes
// nothing. Only the previously focused card is deselected, so other selected cards stay selected.
void TfrmCMMainUI::JumpTo(char16_t key) {
    std::vector<std::u16string> names;
    for (int i = 0; i < cards_->count(); ++i) {
        auto c = contactOf(cards_->item(i));
        names.push_back(c ? c->DisplayAs : std::u16string());
    }
    int found = ombrix::JumpTo(names, cards_->currentRow(), key);
    if (found < 0) return;
    if (QListWidgetItem* old = cards_->currentItem()) old->setSelected(false);
    cards_->setCurrentRow(found, QItemSelectionModel::Select);
    cards_->scrollToItem(cards_->item(found));
}

void TfrmCMMainUI::DeleteFocused() {
    ContactPtr c = FocusedContact();
    if (!c) return;
    // The owner's own card is refused with a notice before any question is asked.
    if (c->ContactID == ownId_) {
        prompts_.Info(this, Tr(1401));
        return;
    }
    // No is the default button, so pressing Enter keeps the contact.
    if (prompts_.Ask(this, QMessageBox::Question, Tr(1403), QMessageBox::Yes | QMessageBox::No,
                     QMessageBox::No) != QMessageBox::Yes)
        return;
    if (!manager_.DeleteContact(c->ContactID))
        prompts_.Info(this, TrFormat(1406, {q(c->DisplayAs)}) + "\n" +
                                QString::fromStdString(manager_.LastError()));
}

void TfrmCMMainUI::DeleteSelected() {
    // Asks once for the whole selection. DeleteCards then decides each card from its id, owner
    // flag and name.
    if (prompts_.Ask(this, QMessageBox::Question, Tr(1404), QMessageBox::Yes | QMessageBox::No,
                     QMessageBox::No) != QMessageBox::Yes)
        return;
    std::vector<SelectedCard> selected;
    for (int i = 0; i < cards_->count(); ++i) {
        QListWidgetItem* item = cards_->item(i);
        if (!item->isSelected()) continue;
        if (auto c = contactOf(item))
            selected.push_back({c->ContactID, c->ContactID == ownId_, c->DisplayAs});
    }
    DeleteOutcome out =
        DeleteCards(selected, [this](int32_t id) { return manager_.DeleteContact(id); });
    cards_->clearSelection();
    if (!out.keptOwnName.empty()) prompts_.Info(this, TrFormat(1405, {q(out.keptOwnName)}));
    if (!out.failed.empty()) {
        QStringList names;
        for (const auto& n : out.failed) names << q(n);
        // Why the last one failed: a full disk, say, refuses them all alike.
        prompts_.Info(this, TrFormat(1406, {names.join(", ")}) + "\n" +
                                QString::fromStdString(manager_.LastError()));
    }
}

void TfrmCMMainUI::SendMail() {
    ContactPtr c = FocusedContact();
    if (!c) return;
    // The address is built with MailToUrl and opened through BookPrompts.
    std::string url = MailToUrl(c->EMail);
    prompts_.OpenUrl(url);
}

void TfrmCMMainUI::closeEvent(QCloseEvent* e) {
    // Closing only hides the window. The object survives, and ShowWindow brings it back.
    e->ignore();
    hide();
}

bool TfrmCMMainUI::eventFilter(QObject* watched, QEvent* e) {
    if (watched == cards_ && e->type() == QEvent::KeyPress) {
        auto* k = static_cast<QKeyEvent*>(e);
        QString t = k->text();
        // One printable, non-space character without Ctrl is turned into a jump and consumed.
        // Every other key goes to the list as usual.
        if (t.size() == 1 && t[0].isPrint() && !t[0].isSpace() &&
            !(k->modifiers() & Qt::ControlModifier)) {
            JumpTo(JumpKey(t[0].unicode()));
            return true;
        }
    }
    return QMainWindow::eventFilter(watched, e);
}

// ---- contact editor -----------------------------------------------------------------

TfrmEditContact::TfrmEditContact(TContactMgmt& manager, BookPrompts& prompts, ContactPtr contact,
                                 EditorMode mode, QWidget* parent)
    : QDialog(parent),
      manager_(manager),
      prompts_(prompts),
      model_(manager, std::move(contact), mode) {
    setObjectName("TfrmEditContact");
    // The dialog deletes itself once closed. The destructor then reports to the manager if
    // closeEvent did not.
    setAttribute(Qt::WA_DeleteOnClose);
    // Labels are registered by their Tr id in labels_, so ApplyCaptions can set their text later.
    auto label = [this](int id, const char* name) {
        auto* l = new QLabel(this);
        l->setObjectName(name);
        labels_[id] = l;
        return l;
    };
    // A section header is a bold label followed by a sunken horizontal line that takes the
    // remaining width.
    auto section = [this, &label](int id, const char* name, const char* bevel) {
        auto* row = new QHBoxLayout;
        QLabel* l = label(id, name);
        QFont f = l->font();
        f.setBold(true);
        l->setFont(f);
        auto* line = new QFrame(this);
        line->setObjectName(bevel);
        line->setFrameShape(QFrame::HLine);
        line->setFrameShadow(QFrame::Sunken);
        row->addWidget(l);
        row->addSpacing(8);
        row->addWidget(line, 1);
        return row;
    };

    auto* base = new QGridLayout;
    // Each grid has four columns of label and editor pairs, two pairs per row.
    base->addWidget(label(labelOf("FirstName"), "lblFirstName"), 0, 0);
    base->addWidget(edit("FirstName"), 0, 1);
    base->addWidget(label(labelOf("LastName"), "lblLastName"), 0, 2);
    base->addWidget(edit("LastName"), 0, 3);
    base->addWidget(label(labelOf("CompanyName"), "lblCompany"), 1, 0);
    base->addWidget(edit("CompanyName"), 1, 1);
    base->addWidget(label(labelOf("DeptName"), "lblDept"), 1, 2);
    base->addWidget(edit("DeptName"), 1, 3);
    base->addWidget(label(labelOf("HomePage"), "lblCompanyURL"), 2, 0);
    base->addWidget(edit("HomePage"), 2, 1);
    base->addWidget(label(labelOf("HeadShip"), "lblHeadShip"), 2, 2);
    base->addWidget(edit("HeadShip"), 2, 3);
    cmbGroup_ = new QComboBox(this);
    cmbGroup_->setObjectName("cmbGroup");
    base->addWidget(label(labelOf("ContactGroup"), "lblGroup"), 3, 0);
    base->addWidget(cmbGroup_, 3, 1);
    cmbDisplayAs_ = new QComboBox(this);
    cmbDisplayAs_->setObjectName("cmbDisplayAs");
    cmbDisplayAs_->setEditable(true);
    cmbDisplayAs_->setInsertPolicy(QComboBox::NoInsert);
    // The display name's length limit comes from its column.
    cmbDisplayAs_->lineEdit()->setMaxLength(ContactColumnLength("DisplayAs"));
    base->addWidget(label(labelOf("DisplayAs"), "lblDisplayAs"), 3, 2);
    base->addWidget(cmbDisplayAs_, 3, 3);

    auto* link = new QGridLayout;
    link->addWidget(label(labelOf("UserID"), "lblNuv"), 0, 0);
    link->addWidget(edit("UserID"), 0, 1);
    link->addWidget(label(labelOf("APhone"), "lblAPhone"), 0, 2);
    link->addWidget(edit("APhone"), 0, 3);
    link->addWidget(label(labelOf("MPhone"), "lblMphone"), 1, 0);
    link->addWidget(edit("MPhone"), 1, 1);
    link->addWidget(label(labelOf("CPhone"), "lblCPhone"), 1, 2);
    link->addWidget(edit("CPhone"), 1, 3);
    link->addWidget(label(labelOf("HPhone"), "lblHPhone"), 2, 0);
    link->addWidget(edit("HPhone"), 2, 1);
    link->addWidget(label(labelOf("FaxNumber"), "lblFaxNumber"), 2, 2);
    link->addWidget(edit("FaxNumber"), 2, 3);
    link->addWidget(label(labelOf("EMail"), "lblEMail"), 3, 0);
    link->addWidget(edit("EMail"), 3, 1, 1, 3);

    auto* addr = new QGridLayout;
    addr->addWidget(label(labelOf("Country"), "lblState"), 0, 0);
    addr->addWidget(edit("Country"), 0, 1);
    addr->addWidget(label(labelOf("State"), "lblProv"), 0, 2);
    addr->addWidget(edit("State"), 0, 3);
    addr->addWidget(label(labelOf("Address"), "lblAddress"), 1, 0);
    addr->addWidget(edit("Address"), 1, 1);
    addr->addWidget(label(labelOf("PostCode"), "lblPostCode"), 1, 2);
    addr->addWidget(edit("PostCode"), 1, 3);
    addr->addWidget(label(labelOf("Remark"), "lblRemark"), 2, 0, Qt::AlignTop);
    memRemark_ = new QPlainTextEdit(this);
    memRemark_->setObjectName("memRemark");
    memRemark_->setTabChangesFocus(true);
    memRemark_->setMaximumHeight(70);
    addr->addWidget(memRemark_, 2, 1, 1, 3);

    btnOK_ = new QPushButton(this);
    btnOK_->setObjectName("btnOK");
    btnOK_->setDefault(true);
    btnCancel_ = new QPushButton(this);
    btnCancel_->setObjectName("btnCancel");
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(btnOK_);
    buttons->addWidget(btnCancel_);

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(section(1206, "lblBaseGroup", "Bevel1"));
    layout->addLayout(base);
    layout->addLayout(section(1215, "lblLinkGroup", "Bevel2"));
    layout->addLayout(link);
    layout->addLayout(section(1224, "lblAddrGroup", "Bevel3"));
    layout->addLayout(addr);
    layout->addLayout(buttons);

    // Tab order: the table's order, then OK and Cancel.
    QList<QWidget*> order = {edits_["edtFirstName"],
                             edits_["edtLastName"],
                             edits_["edtCompanyName"],
                             edits_["edtDeptName"],
                             edits_["edtHomepage"],
                             edits_["edtHeadship"],
                             cmbGroup_,
                             cmbDisplayAs_,
                             edits_["edtNuv"],
                             edits_["edtAPhone"],
                             edits_["edtMPhone"],
                             edits_["edtCPhone"],
                             edits_["edtHPhone"],
                             edits_["edtFaxNumber"],
                             edits_["edtEmail"],
                             edits_["edtCountry"],
                             edits_["edtState"],
                             edits_["edtAddress"],
                             edits_["edtZipCode"],
                             memRemark_,
                             btnOK_,
                             btnCancel_};
    // Chains each widget to the next, pair by pair.
    for (int i = 0; i + 1 < order.size(); ++i) setTabOrder(order[i], order[i + 1]);

    // Leaving any of the three name fields rebuilds the display-name suggestions.
    for (const char* name : {"edtFirstName", "edtLastName", "edtCompanyName"})
        connect(edits_[name], &QLineEdit::editingFinished, this,
                &TfrmEditContact::SuggestDisplayAs);
    cmbDisplayAs_->installEventFilter(this);
    connect(cmbDisplayAs_, &QComboBox::editTextChanged, this, [this] { updateCaption(); });
    connect(cmbGroup_, &QComboBox::activated, this, [this](int index) {
        // The last entry is the one FillGroups appends after the group names. Choosing it opens
        // the group editor, and the list is refilled when the editor reports a change.
        if (index == cmbGroup_->count() - 1 && EditContactGroups(manager_, prompts_, this))
            FillGroups();
    });
    connect(btnOK_, &QPushButton::clicked, this, [this] { OkClick(); });
    connect(btnCancel_, &QPushButton::clicked, this, &QWidget::close);
    ApplyCaptions();
}

TfrmEditContact::~TfrmEditContact() {
    // Reports at most once overall: closeEvent sets reported_ after it has reported.
    if (!reported_) manager_.EditorClosed(this, model_.Saved());
}

// The editor is registered under the field's edit name. A field with no positive maxLength gets 8.
QLineEdit* TfrmEditContact::edit(const char* column) {
    const ContactField* f = ContactFieldByColumn(column);
    auto* e = new QLineEdit(this);
    e->setObjectName(f->edit);
    // A number column has no length of its own: a service number has 8 digits.
    e->setMaxLength(f->maxLength > 0 ? f->maxLength : 8);
    edits_[f->edit] = e;
    return e;
}

void TfrmEditContact::ApplyCaptions() {
    ApplyLanguageFont(this);
    for (auto& [id, l] : labels_) l->setText(Tr(id));
    btnOK_->setText(Tr(1015));
    btnCancel_->setText(Tr(1016));
    updateCaption();
}

void TfrmEditContact::updateCaption() {
    // The title is rebuilt from the display-name text as it is being typed.
    setWindowTitle(q(EditorCaption(u(cmbDisplayAs_->currentText()), u(Tr(1203)), u(Tr(1204)))));
}

void TfrmEditContact::ShowEditor() {
    // Fields are reloaded from the model every time the editor is shown.
    ShowContact();
    show();
    raise();
    activateWindow();
}

void TfrmEditContact::CloseEditor() {
    // forced_ makes closeEvent drop the Cancel choice and close even when saving fails.
    forced_ = true;
    close();
}

void TfrmEditContact::FillGroups() {
    cmbGroup_->clear();
    std::vector<std::u16string> names;
    manager_.GetGroupNames(false, names);
    for (const auto& n : names) cmbGroup_->addItem(q(n));
    // The last entry opens the group editor. No entry is selected after a refill.
    cmbGroup_->addItem(Tr(1205));
    cmbGroup_->setCurrentIndex(-1);
}

int32_t TfrmEditContact::SelectedGroupID() const {
    int index = cmbGroup_->currentIndex();
    // No selection and that last entry both map to group id 1. Any other index is looked up in the
    // model.
    if (index < 0 || index == cmbGroup_->count() - 1) return 1;
    return model_.GroupIdAt(index);
}

void TfrmEditContact::ShowContact() {
    FillGroups();
    const TimContact& c = model_.Contact();
    for (const auto& f : ContactFields())
        if (auto member = f.Text(); member && f.edit) edits_[f.edit]->setText(q(c.*member));
    cmbDisplayAs_->setEditText(q(c.DisplayAs));
    edits_["edtNuv"]->setText(QString::number(c.UserID));
    memRemark_->setPlainText(q(c.Remark));
    cmbGroup_->setCurrentIndex(model_.GroupIndexOf(c.ContactGroup));
    // Whether the user id can be edited is up to the model.
    edits_["edtNuv"]->setEnabled(model_.NumberEditable());
    updateCaption();
}

TimContact TfrmEditContact::ReadFields() const {
    // Starts from the model's contact, so fields without widgets keep their values.
    TimContact c = model_.Contact();
    for (const auto& f : ContactFields())
        if (auto member = f.Text(); member && f.edit) c.*member = u(edits_.at(f.edit)->text());
    // The list's "none" keeps what the contact had when no group matched.
    if (cmbGroup_->currentIndex() >= 0 || model_.GroupIndexOf(c.ContactGroup) >= 0)
        c.ContactGroup = SelectedGroupID();
    c.DisplayAs = u(cmbDisplayAs_->currentText());
    bool ok = false;
    int32_t nuv = edits_.at("edtNuv")->text().toInt(&ok);
    // A user id that does not parse, such as "12a", becomes 0.
    c.UserID = ok ? nuv : 0;
    c.Remark = u(memRemark_->toPlainText());
    return c;
}

void TfrmEditContact::SuggestDisplayAs() {
    // What the user typed is kept. The first suggestion is filled in only when the field was
    // empty.
    QString text = cmbDisplayAs_->currentText();
    auto list = ombrix::SuggestDisplayAs(u(edits_["edtFirstName"]->text()),
                                         u(edits_["edtLastName"]->text()),
                                         u(edits_["edtCompanyName"]->text()));
    cmbDisplayAs_->clear();
    for (const auto& s : list) cmbDisplayAs_->addItem(q(s));
    if (text.isEmpty() && !list.empty())
        cmbDisplayAs_->setCurrentIndex(0);
    else
        cmbDisplayAs_->setEditText(text);
}

bool TfrmEditContact::OkClick() {
    // Any result other than these two closes the dialog, and closeEvent then runs.
    switch (model_.Ok(ReadFields())) {
        case TContactEditorModel::Result::NeedDisplayName:
            prompts_.Info(this, Tr(1202));
            return false;
        case TContactEditorModel::Result::SaveFailed:
            prompts_.Info(this, Tr(1229) + "\n" + QString::fromStdString(manager_.LastError()));
            return false;
        default:
            close();
            return true;
    }
}

bool TfrmEditContact::eventFilter(QObject* watched, QEvent* e) {
    // Focusing the display-name box refreshes its suggestions first.
    if (watched == cmbDisplayAs_ && e->type() == QEvent::FocusIn) SuggestDisplayAs();
    return QDialog::eventFilter(watched, e);
}

void TfrmEditContact::closeEvent(QCloseEvent* e) {
    // When the model asks, Yes saves through AnswerYes and No discards. Cancel, or a failed save,
    // keeps the dialog open unless the close was forced. After that, the manager is told exactly
    // once whether the contact was saved.
    if (model_.CloseQuery(ReadFields()) == TContactEditorModel::Result::Ask) {
        auto buttons = forced_ ? QMessageBox::Yes | QMessageBox::No
                               : QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel;
        auto answer =
            prompts_.Ask(this, QMessageBox::Question, Tr(1201), buttons, QMessageBox::Yes);
        if (answer == QMessageBox::Cancel && !forced_) {
            e->ignore();
            return;
        }
        if (answer == QMessageBox::Yes &&
            model_.AnswerYes(ReadFields()) == TContactEditorModel::Result::SaveFailed) {
            prompts_.Info(this, Tr(1229) + "\n" + QString::fromStdString(manager_.LastError()));
            if (!forced_) {
                e->ignore();
                return;
            }
        }
    }
    reported_ = true;
    manager_.EditorClosed(this, model_.Saved());
    e->accept();
}

// ---- group editor -------------------------------------------------------------------

TfrmCmEditGroup::TfrmCmEditGroup(TContactMgmt& manager, BookPrompts& prompts, QWidget* parent)
    : QDialog(parent), manager_(manager), prompts_(prompts), model_(manager) {
    setObjectName("TfrmCmEditGroup");
    lblGroupName_ = new QLabel(this);
    lblGroupName_->setObjectName("lblGroupName");
    edtGroupName_ = new QLineEdit(this);
    edtGroupName_->setObjectName("edtGroupName");
    // Group names are limited to 32 characters. Add and Replace stay disabled until a name is
    // typed.
    edtGroupName_->setMaxLength(32);
    btnAdd_ = PlainButton(this, "btnAdd");
    btnReplace_ = PlainButton(this, "btnReplace");
    btnDel_ = PlainButton(this, "btnDel");
    btnOK_ = PlainButton(this, "btnOK");
    btnCancel_ = PlainButton(this, "btnCancel");
    lstGroup_ = new QListWidget(this);
    lstGroup_->setObjectName("lstGroup");
    btnAdd_->setEnabled(false);
    btnReplace_->setEnabled(false);

    auto* side = new QVBoxLayout;
    side->addWidget(btnAdd_);
    side->addWidget(btnReplace_);
    side->addWidget(btnDel_);
    side->addStretch();
    auto* middle = new QHBoxLayout;
    middle->addWidget(lstGroup_, 1);
    middle->addLayout(side);
    auto* top = new QHBoxLayout;
    top->addWidget(lblGroupName_);
    top->addWidget(edtGroupName_, 1);
    auto* bottom = new QHBoxLayout;
    bottom->addStretch();
    bottom->addWidget(btnOK_);
    bottom->addWidget(btnCancel_);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(top);
    layout->addLayout(middle);
    layout->addLayout(bottom);

    connect(edtGroupName_, &QLineEdit::textChanged, this, [this](const QString& t) {
        btnAdd_->setEnabled(!t.isEmpty());
        // Replace also needs a selected group that the model allows to be edited.
        btnReplace_->setEnabled(!t.isEmpty() && TGroupEditorModel::Editable(SelectedGroupId()));
    });
    connect(lstGroup_, &QListWidget::currentRowChanged, this, [this] {
        bool editable = TGroupEditorModel::Editable(SelectedGroupId());
        btnReplace_->setEnabled(editable && !edtGroupName_->text().isEmpty());
        btnDel_->setEnabled(editable);
        // Copying the row's name into the box also fires textChanged, which updates the buttons
        // again.
        if (auto* item = lstGroup_->currentItem()) edtGroupName_->setText(item->text());
    });
    // Each model call returns a text id, which show() turns into a list reload or a message.
    connect(btnAdd_, &QPushButton::clicked, this,
            [this] { show(model_.Add(u(edtGroupName_->text()))); });
    connect(btnReplace_, &QPushButton::clicked, this,
            [this] { show(model_.Replace(SelectedGroupId(), u(edtGroupName_->text()))); });
    connect(btnDel_, &QPushButton::clicked, this,
            [this] { show(model_.Delete(SelectedGroupId())); });
    connect(btnOK_, &QPushButton::clicked, this, &QDialog::accept);
    connect(btnCancel_, &QPushButton::clicked, this, &QDialog::reject);
    ApplyCaptions();
}

void TfrmCmEditGroup::ApplyCaptions() {
    ApplyLanguageFont(this);
    setWindowTitle(Tr(1305));
    lblGroupName_->setText(Tr(1306));
    btnAdd_->setText(Tr(1307));
    btnReplace_->setText(Tr(1308));
    btnDel_->setText(Tr(1309));
    btnOK_->setText(Tr(1015));
    btnCancel_->setText(Tr(1016));
}

void TfrmCmEditGroup::FillList() {
    lstGroup_->clear();
    const auto& groups = manager_.Groups();
    for (int i = 0; i < groups.Count(); ++i) {
        auto* item = new QListWidgetItem(q(groups.Items(i).Name), lstGroup_);
        // The group code string is stored as an int under UserRole. A code that is not numeric
        // becomes 0.
        item->setData(Qt::UserRole, q(groups.Items(i).Code).toInt());
    }
}

int32_t TfrmCmEditGroup::SelectedGroupId() const {
    auto* item = lstGroup_->currentItem();
    // 0 when no row is selected.
    return item ? item->data(Qt::UserRole).toInt() : 0;
}

void TfrmCmEditGroup::show(int textId) {
    // 0 means success and reloads the list. kFailed shows the manager's last error, and any other
    // id shows its translated text.
    if (textId == 0) {
        FillList();
        return;
    }
    if (textId == TGroupEditorModel::kFailed)
        prompts_.Info(this, QString::fromStdString(manager_.LastError()));
    else
        prompts_.Info(this, Tr(textId));
}

// Runs the dialog modally on the stack. The result is Changed() whether the user pressed OK or
// Cancel.
bool EditContactGroups(TContactMgmt& manager, BookPrompts& prompts, QWidget* parent) {
    TfrmCmEditGroup editor(manager, prompts, parent);
    editor.FillList();
    editor.exec();
    return editor.Changed();
}

// ---- factories ------------------------------------------------------------------------

std::unique_ptr<IAddressBookWindow> QtContactViews::CreateAddressBook(TContactMgmt& manager) {
    return std::make_unique<TfrmCMMainUI>(manager, prompts_);
}

IContactEditor* QtContactViews::CreateEditor(TContactMgmt& manager, ContactPtr contact,
                                             EditorMode mode, bool appOwned) {
    // With appOwned the active window becomes the parent. The dialog deletes itself when closed,
    // so the returned pointer is dead after that.
    QWidget* owner = appOwned ? QApplication::activeWindow() : nullptr;
    return new TfrmEditContact(manager, prompts_, std::move(contact), mode, owner);
}

// A language change sets every caption again. The two dialogs below do the same.
void TfrmCMMainUI::changeEvent(QEvent* e) {
    QMainWindow::changeEvent(e);
    if (e->type() == QEvent::LanguageChange) ApplyCaptions();
}

void TfrmEditContact::changeEvent(QEvent* e) {
    QDialog::changeEvent(e);
    if (e->type() == QEvent::LanguageChange) ApplyCaptions();
}

void TfrmCmEditGroup::changeEvent(QEvent* e) {
    QDialog::changeEvent(e);
    if (e->type() == QEvent::LanguageChange) ApplyCaptions();
}

}  // namespace ombrix::ui
