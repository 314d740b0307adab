/*
 * Edits a language file against a template through a TLanguageEditorModel. The editor shows the
 * model's rows in a four-column grid: id, a hidden always-blank column, template text and current
 * text. Only the current-text column is editable, and edits go back into the model one cell at a
 * time on itemChanged, then again in bulk before save, apply and find. A find dialog, created on
 * first use and kept, hands its text and mode to FindText through a callback. A string-edit dialog
 * edits one row in larger boxes. File choice and messages use the optional chooseFile and
 * showMessage callbacks and fall back to standard Qt dialogs.
 */
#include "uilangedit/LanguageEditor.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QDir>
#include <QEvent>
#include <QFileDialog>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QResizeEvent>
#include <QScrollBar>
#include <QStatusBar>
#include <QTableWidget>
#include <QVBoxLayout>

#include "uibase/Forms.h"
#include "uibase/UiText.h"

namespace ombrix::ui {

namespace {

// Builds the QString from an explicit length, so no terminator is needed and embedded nulls are
// kept.
QString q(const std::u16string& s) {
    return QString::fromUtf16(s.data(), static_cast<qsizetype>(s.size()));
}
// Copies the QString's UTF-16 code units one for one; char16_t and Qt's UTF-16 unit have the same
// size.
std::u16string u(const QString& s) {
    return std::u16string(reinterpret_cast<const char16_t*>(s.utf16()),
                          static_cast<size_t>(s.size()));
}

}  // namespace

// ---- string edit ----------------------------------------------------------------

TfrmStringEdit::TfrmStringEdit(QWidget* parent) : QDialog(parent) {
    setObjectName("TfrmStringEdit");
    resize(533, 263);
    lblID_ = new QLabel(this);
    lblID_->setObjectName("lblID");
    // Plain text format keeps the row label from being read as rich text.
    lblID_->setTextFormat(Qt::PlainText);
    memOrig_ = new QPlainTextEdit(this);
    memOrig_->setObjectName("memOrig");
    // The template text is shown disabled as a reference; only the lower box is edited.
    memOrig_->setEnabled(false);
    memCurrent_ = new QPlainTextEdit(this);
    memCurrent_->setObjectName("memCurrent");
    btnOK_ = new QPushButton(Tr(1015), this);
    btnOK_->setObjectName("btnOK");
    btnCancel_ = new QPushButton(Tr(1016), this);
    btnCancel_->setObjectName("btnCancel");
    connect(btnOK_, &QPushButton::clicked, this, &QDialog::accept);
    connect(btnCancel_, &QPushButton::clicked, this, &QDialog::reject);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(btnOK_);
    buttons->addWidget(btnCancel_);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(lblID_);
    layout->addWidget(memOrig_);
    layout->addWidget(memCurrent_);
    layout->addLayout(buttons);
    ApplyLanguageFont(this);
}

// Replaces all three texts; EditRow calls it before each exec of the reused dialog.
void TfrmStringEdit::SetTexts(const QString& label, const QString& original,
                              const QString& current) {
    lblID_->setText(label);
    memOrig_->setPlainText(original);
    memCurrent_->setPlainText(current);
}

QString TfrmStringEdit::Current() const {
    return memCurrent_->toPlainText();
}

// ---- find -----------------------------------------------------------------------------

TfrmLanguageEditorFind::TfrmLanguageEditorFind(QWidget* parent) : QDialog(parent) {
    setObjectName("TfrmLanguageEditorFind");
    // Stays on top so the box remains visible over the editor between searches.
    setWindowFlag(Qt::WindowStaysOnTopHint);
    resize(444, 135);
    lblFindText_ = new QLabel(this);
    lblFindText_->setObjectName("lblFindText");
    edtText_ = new QLineEdit(this);
    edtText_->setObjectName("edtText");
    group_ = new QGroupBox(this);
    group_->setObjectName("TntGroupBox1");
    rbtnOriginal_ = new QRadioButton(group_);
    rbtnOriginal_->setObjectName("rbtnOriginal");
    rbtnCurrent_ = new QRadioButton(group_);
    rbtnCurrent_->setObjectName("rbtnCurrent");
    rbtnCurrent_->setChecked(true);
    auto* g = new QHBoxLayout(group_);
    g->addWidget(rbtnOriginal_);
    g->addWidget(rbtnCurrent_);
    btnFind_ = new QPushButton(this);
    btnFind_->setObjectName("btnFind");
    btnFind_->setDefault(true);
    btnCancel_ = new QPushButton(this);
    btnCancel_->setObjectName("btnCancel");
    // Mode 0 searches the template text and mode 1 the current text. Nothing happens without a
    // callback, and the dialog stays open so Find can be pressed again.
    connect(btnFind_, &QPushButton::clicked, this, [this] {
        if (find_) find_(edtText_->text(), rbtnOriginal_->isChecked() ? 0 : 1);
    });
    // Cancel only closes the dialog; the editor keeps this instance and shows it again on the next
    // Find.
    connect(btnCancel_, &QPushButton::clicked, this, &QDialog::close);
    auto* top = new QHBoxLayout;
    top->addWidget(lblFindText_);
    top->addWidget(edtText_, 1);
    auto* buttons = new QVBoxLayout;
    buttons->addWidget(btnFind_);
    buttons->addWidget(btnCancel_);
    buttons->addStretch();
    auto* left = new QVBoxLayout;
    left->addLayout(top);
    left->addWidget(group_);
    auto* layout = new QHBoxLayout(this);
    layout->addLayout(left, 1);
    layout->addLayout(buttons);
    ApplyCaptions();
}

void TfrmLanguageEditorFind::ApplyCaptions() {
    ApplyLanguageFont(this);
    setWindowTitle(Tr(3080));
    lblFindText_->setText(Tr(3081));
    group_->setTitle(Tr(3082));
    rbtnOriginal_->setText(Tr(3083));
    rbtnCurrent_->setText(Tr(3084));
    btnFind_->setText(Tr(3085));
    btnCancel_->setText(Tr(3086));
}

// ---- editor ------------------------------------------------------------------------------

TfrmLanguageEditor::TfrmLanguageEditor(const QString& templatePath, QWidget* parent)
    : QDialog(parent), model_(templatePath.toStdString()) {
    setObjectName("TfrmLanguageEditor");
    resize(696, 480);
    auto* top = new QHBoxLayout;
    // Creates a PlainButton, stores it through the reference into the given member and appends it
    // to the top row.
    auto button = [this, top](QPushButton*& b, const char* name) {
        b = PlainButton(this, name);
        top->addWidget(b);
    };
    button(btnLoad_, "btnLoad");
    cbxShowDesc_ = new QCheckBox(this);
    cbxShowDesc_->setObjectName("cbxShowDesc");
    // The description box starts disabled and is not connected to anything here.
    cbxShowDesc_->setEnabled(false);
    top->addWidget(cbxShowDesc_);
    button(btnFind_, "btnFind");
    button(btnApply_, "btnApply");
    button(btnSaveAs_, "btnSaveAs");
    top->addStretch();

    grid_ = new QTableWidget(0, 4, this);
    grid_->setObjectName("StringGrid1");
    grid_->verticalHeader()->hide();
    grid_->verticalHeader()->setDefaultSectionSize(18);
    grid_->setSelectionBehavior(QAbstractItemView::SelectRows);
    grid_->setSelectionMode(QAbstractItemView::SingleSelection);
    // AllEditTriggers is safe to set because the items in columns 0 to 2 lack ItemIsEditable, so
    // only column 3 can be edited in place.
    grid_->setEditTriggers(QAbstractItemView::AllEditTriggers);
    grid_->setColumnWidth(0, 64);
    grid_->setColumnWidth(1, 0);
    grid_->setColumnHidden(1, true);
    grid_->setColumnWidth(2, 320);
    grid_->setColumnWidth(3, 320);

    status_ = new QStatusBar(this);
    status_->setObjectName("TntStatusBar1");
    statusPanel_ = new QLabel(status_);
    statusPanel_->setObjectName("statusPanel");
    statusPanel_->setTextFormat(Qt::PlainText);
    statusPanel_->setMinimumWidth(100);
    status_->addWidget(statusPanel_);

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(top);
    layout->addWidget(grid_, 1);
    layout->addWidget(status_);

    // rebuildGrid inserting items also raises itemChanged, and filling_ keeps those texts out of
    // the model. Grid rows map to model rows by index.
    connect(grid_, &QTableWidget::itemChanged, this, [this](QTableWidgetItem* item) {
        if (!filling_ && item->column() == 3)
            model_.SetCurrent(static_cast<size_t>(item->row()), u(item->text()));
    });
    // Double-clicking a read-only column opens the string-edit dialog; on column 3 the in-place
    // editor opens instead.
    connect(grid_, &QTableWidget::cellDoubleClicked, this, [this](int row, int column) {
        if (column != 3) EditRow(row);
    });
    // chooseFile(false) asks for a file to open and chooseFile(true) for a save target. An empty
    // name means the choice was cancelled.
    connect(btnLoad_, &QPushButton::clicked, this, [this] {
        QString f = chooseFile ? chooseFile(false)
                               : QFileDialog::getOpenFileName(this, QString(), QString(),
                                                              "Language files(*.lang)");
        if (!f.isEmpty()) LoadFile(f);
    });
    connect(btnSaveAs_, &QPushButton::clicked, this, [this] {
        QString f = chooseFile ? chooseFile(true)
                               : QFileDialog::getSaveFileName(this, QString(), QString(),
                                                              "Language files(*.lang)");
        if (f.isEmpty()) return;
        // Adds the extension when it is missing, for example "de" becomes "de.lang". The check
        // ignores case, so "X.LANG" is kept as is.
        if (!f.endsWith(".lang", Qt::CaseInsensitive)) f += ".lang";
        SaveAs(f);
    });
    connect(btnApply_, &QPushButton::clicked, this, [this] { ApplyChanges(); });
    // The find dialog is created once, owned by the editor and reused. Its callback routes
    // searches to FindText.
    connect(btnFind_, &QPushButton::clicked, this, [this] {
        if (!findDialog_) {
            findDialog_ = new TfrmLanguageEditorFind(this);
            findDialog_->SetCallback([this](const QString& t, int m) { FindText(t, m); });
        }
        findDialog_->show();
        findDialog_->raise();
    });
    ApplyCaptions();
}

void TfrmLanguageEditor::ApplyCaptions() {
    ApplyLanguageFont(this);
    setWindowTitle(Tr(3040));
    btnLoad_->setText(Tr(3050));
    cbxShowDesc_->setText(Tr(3051));
    btnFind_->setText(Tr(3052));
    btnApply_->setText(Tr(3053));
    btnSaveAs_->setText(Tr(3054));
    grid_->setHorizontalHeaderLabels({Tr(3055), Tr(3058), Tr(3056), Tr(3057)});
}

void TfrmLanguageEditor::message(const QString& text) {
    if (showMessage)
        showMessage(text);
    else
        QMessageBox::information(this, Tr(200), text);
}

// Only a successful load rebuilds the grid. A missing template or file shows a message and leaves
// the grid as it was.
void TfrmLanguageEditor::LoadFile(const QString& fileName) {
    std::string error;
    switch (model_.Load(fileName.toStdString(), &error)) {
        case TLanguageEditorModel::LoadResult::TemplateMissing:
            message(TrFormat(3070, {QString::fromStdString(model_.TemplatePath())}));
            return;
        case TLanguageEditorModel::LoadResult::FileMissing:
            message(TrFormat(3071, {fileName}));
            return;
        case TLanguageEditorModel::LoadResult::Ok:
            rebuildGrid();
            return;
    }
}

void TfrmLanguageEditor::rebuildGrid() {
    filling_ = true;
    const auto& rows = model_.Rows();
    grid_->setRowCount(static_cast<int>(rows.size()));
    for (int r = 0; r < static_cast<int>(rows.size()); ++r) {
        const auto& row = rows[static_cast<size_t>(r)];
        // Cells are enabled and selectable but not editable.
        auto fixed = [](const QString& text) {
            auto* item = new QTableWidgetItem(text);
            item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
            return item;
        };
        grid_->setItem(r, 0, fixed(q(row.id)));
        grid_->setItem(r, 1, fixed(QString()));
        grid_->setItem(r, 2, fixed(q(row.templateText)));
        grid_->setItem(r, 3, new QTableWidgetItem(q(row.current)));
    }
    // Cleared only after every row is filled, so none of the inserted texts reaches the model
    // through itemChanged.
    filling_ = false;
    grid_->setColumnWidth(0, 64);
    grid_->setColumnWidth(2, 320);
    // Called with no event so that column 3 is re-sized to the width left after the reset columns.
    resizeEvent(nullptr);
}

// Makes the model match the grid before saving, applying or searching, by copying every column-3
// cell in row order.
void TfrmLanguageEditor::collectFromGrid() {
    // A cell still being edited goes in too.
    if (QWidget* editor = grid_->indexWidget(grid_->currentIndex()))
        QMetaObject::invokeMethod(grid_, "commitData", Q_ARG(QWidget*, editor));
    for (int r = 0; r < grid_->rowCount(); ++r)
        if (auto* item = grid_->item(r, 3))
            model_.SetCurrent(static_cast<size_t>(r), u(item->text()));
}

// On failure the model's error text is shown and false is returned. The dialog stays open in both
// cases.
bool TfrmLanguageEditor::SaveAs(const QString& fileName) {
    collectFromGrid();
    std::string error;
    if (!model_.SaveAs(fileName.toStdString(), &error)) {
        message(QString::fromStdString(error));
        return false;
    }
    return true;
}

// accept closes the editor with Accepted only after a successful apply. In the shown code this is
// the only call to accept, so it is what makes EditLanguageFile return true.
bool TfrmLanguageEditor::ApplyChanges() {
    collectFromGrid();
    std::string error;
    if (!model_.Apply(&error)) {
        message(QString::fromStdString(error));
        return false;
    }
    accept();
    return true;
}

// Rows outside the grid are ignored. The string-edit dialog is created on first use and reused.
void TfrmLanguageEditor::EditRow(int row) {
    if (row < 0 || row >= grid_->rowCount()) return;
    if (!stringEdit_) stringEdit_ = new TfrmStringEdit(this);
    stringEdit_->setWindowTitle(Tr(3040));
    // The second argument is empty, so id "1015" gives the label "[1015] " with a trailing space.
    stringEdit_->SetTexts(QString("[%1] %2").arg(grid_->item(row, 0)->text(), QString()),
                          grid_->item(row, 2)->text(), grid_->item(row, 3)->text());
    // Only OK writes back. The setText raises itemChanged while filling_ is false, so the model is
    // updated at once.
    if (stringEdit_->exec() == QDialog::Accepted)
        grid_->item(row, 3)->setText(stringEdit_->Current());
}

// Collects first so a search of the current text sees unsaved edits. The model searches from the
// grid's current row, which is -1 when no row is current.
void TfrmLanguageEditor::FindText(const QString& text, int mode) {
    collectFromGrid();
    int found = model_.Find(u(text), mode, grid_->currentRow());
    if (found < 0) {
        message(Tr(3072));
        return;
    }
    // Selects the found row's editable column, scrolls to it and puts that row's id into the
    // status text.
    grid_->setCurrentCell(found, 3);
    grid_->scrollToItem(grid_->item(found, 0));
    statusPanel_->setText(TrFormat(3073, {grid_->item(found, 0)->text()}));
}

QString TfrmLanguageEditor::StatusText() const {
    return statusPanel_->text();
}

void TfrmLanguageEditor::showEvent(QShowEvent* e) {
    QDialog::showEvent(e);
    resizeEvent(nullptr);
}

// Also called with null from rebuildGrid and showEvent to recompute widths without a real event.
// Activating the layout first makes the viewport width current.
void TfrmLanguageEditor::resizeEvent(QResizeEvent* e) {
    if (e) QDialog::resizeEvent(e);
    if (layout()) layout()->activate();
    // The last column takes what the others leave of the visible width (the
    // viewport already excludes the scroll bar that the 32 pixels stood for).
    int rest = grid_->viewport()->width() - grid_->columnWidth(0) - grid_->columnWidth(1) -
               grid_->columnWidth(2) - 2;
    if (rest > 40) grid_->setColumnWidth(3, rest);
}

bool EditLanguageFile(const QString& fileName, QWidget* parent) {
    // The template is looked up in the executable's directory, whatever the language file's
    // location.
    QString templ = QDir(QCoreApplication::applicationDirPath()).filePath("Language.Template.dat");
    TfrmLanguageEditor editor(templ, parent);
    editor.LoadFile(fileName);
    return editor.exec() == QDialog::Accepted;
}

void TfrmLanguageEditorFind::changeEvent(QEvent* e) {
    QDialog::changeEvent(e);
    // Re-applies every caption and the language font when the application language changes.
    if (e->type() == QEvent::LanguageChange) ApplyCaptions();
}

void TfrmLanguageEditor::changeEvent(QEvent* e) {
    QDialog::changeEvent(e);
    // The editor re-applies its title, button texts and grid headers on a language change.
    if (e->type() == QEvent::LanguageChange) ApplyCaptions();
}

}  // namespace ombrix::ui
