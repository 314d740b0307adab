/*
 * Runs the import and export of contacts as two modal dialogs: a chooser lists four jobs, and its
 * Next builds a job form for the chosen one and runs it in the chooser's place. The job form first
 * asks for a folder or a file, then hands a job built from the shared context to a worker thread.
 * The worker's progress is queued back to the form, which updates its counters. On the end event
 * the form shows the result and notes and reports changed contacts. While a job runs, busy_ turns
 * Cancel and closing into a cancel request. File and message boxes go through WizardDialogs, which
 * a caller can replace.
 */
#include "uicontactio/ImportExportWizard.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QEvent>
#include <QEventLoop>
#include <QFileDialog>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QStyle>
#include <QVBoxLayout>

#include "contactio/ContactFile.h"
#include "lang/LangStrings.h"
#include "uibase/Forms.h"
#include "uibase/Pictures.h"
#include "uibase/UiText.h"

namespace ombrix::ui {

namespace {

// "Contact files (*.xml)|*.xml" -> "Contact files (*.xml)"
QString qtFilter(const QString& filter) {
    // Pairs of description and pattern are taken in turn. "Cards|*.xml" gives "Cards (*.xml)", and
    // several pairs are joined with ";;". An odd last part is ignored, and text without any pair
    // comes back unchanged.
    QStringList parts = filter.split('|');
    QStringList out;
    for (int i = 0; i + 1 < parts.size(); i += 2) {
        QString desc = parts[i].trimmed();
        if (!desc.contains('(')) desc += " (" + parts[i + 1].trimmed() + ")";
        out << desc;
    }
    return out.isEmpty() ? filter : out.join(";;");
}

}  // namespace

void WizardDialogs::Message(QWidget* parent, const QString& text) {
    // Plain text format keeps names from the user's files from being read as markup.
    QMessageBox m(QMessageBox::Information, Tr(200), text, QMessageBox::Ok, parent);
    m.setTextFormat(Qt::PlainText);
    m.exec();
}

QString WizardDialogs::ChooseFile(QWidget* parent, bool save) {
    QString filter = qtFilter(Tr(2840));
    QString f = save ? QFileDialog::getSaveFileName(parent, QString(), QString(), filter)
                     : QFileDialog::getOpenFileName(parent, QString(), QString(), filter);
    // A saved name gets the extension when it lacks it: "book" becomes "book.xml", while
    // "Book.XML" stays. A cancelled box returns empty.
    if (save && !f.isEmpty() && !f.endsWith(".xml", Qt::CaseInsensitive)) f += ".xml";
    return f;
}

QString WizardDialogs::ChooseFolder(QWidget* parent, const QString& current) {
    // Returns an empty string when the box is cancelled.
    return QFileDialog::getExistingDirectory(parent, QString(), current);
}

namespace {

QLabel* sidePicture(QWidget* parent, const char* name) {
    auto* image = new QLabel(parent);
    image->setObjectName(name);
    image->setPixmap(Pictures::Get("importexport.bmp"));
    image->setAlignment(Qt::AlignTop);
    return image;
}

// The picture on the left, the page on the right, the wizard's buttons below.
void layOut(QDialog* dialog, QLabel* image, QWidget* page, QPushButton*& back, QPushButton*& next,
            QPushButton*& cancel) {
    // MakeWizardButtons supplies the three buttons and their row. They are handed out through the
    // references so each dialog keeps them as members.
    WizardButtons b = MakeWizardButtons(dialog);
    back = b.back;
    next = b.next;
    cancel = b.cancel;
    auto* body = new QHBoxLayout;
    body->addWidget(image);
    // Only the page takes the spare width, and the picture keeps its own size.
    body->addWidget(page, 1);
    auto* layout = new QVBoxLayout(dialog);
    layout->addLayout(body, 1);
    layout->addLayout(b.row);
}

}  // namespace

// ---- job form ---------------------------------------------------------------------

TfrmImportExportBase::TfrmImportExportBase(JobKind kind, ImportExportContext context,
                                           QWidget* parent)
    : QDialog(parent),
      kind_(kind),
      context_(std::move(context)),
      folderPath_(QString::fromStdString(context_.folderPath)) {
    // Read with the kind's integer value, so this table, captions and the chooser's kinds must
    // stay in the order of the JobKind values.
    static const char* names[] = {"TfrmImportOutlook", "TfrmExportToOutlook", "TfrmImportXML",
                                  "TfrmExportToXML"};
    setObjectName(names[static_cast<int>(kind)]);
    // With no dialogs given, the default Qt boxes are used, so every later context_.dialogs call
    // has a target.
    if (!context_.dialogs) context_.dialogs = std::make_shared<WizardDialogs>();
    resize(520, 340);
    image_ = sidePicture(this, "Image1");
    pages_ = new QStackedWidget(this);
    pages_->setObjectName("pgcImportExport");

    auto* first = new QWidget(pages_);
    first->setObjectName("tabsOutlook_0");
    auto* firstLayout = new QVBoxLayout(first);
    for (int i = 0; i < 3; ++i) {
        lblP1_[i] = new QLabel(first);
        lblP1_[i]->setObjectName(QString("lblP1_STR%1").arg(i + 1));
        lblP1_[i]->setWordWrap(true);
        lblP1_[i]->setTextFormat(Qt::PlainText);
    }
    firstLayout->addWidget(lblP1_[0]);
    auto* folderRow = new QHBoxLayout;
    edtFolder_ = new QLineEdit(first);
    edtFolder_->setObjectName("edtOutlookContactFolder");
    // The field only shows the folder or file. It changes through Browse, never by typing.
    edtFolder_->setEnabled(false);
    btnBrowse_ = PlainButton(first, "btnBrowseOutlookFolder");
    folderRow->addWidget(edtFolder_, 1);
    folderRow->addWidget(btnBrowse_);
    firstLayout->addLayout(folderRow);
    firstLayout->addWidget(lblP1_[1]);
    firstLayout->addWidget(lblP1_[2]);
    firstLayout->addStretch();

    auto* running = new QWidget(pages_);
    running->setObjectName("tabsOutlook_Start");
    auto* runLayout = new QVBoxLayout(running);
    auto label = [running](const char* name) {
        auto* l = new QLabel(running);
        l->setObjectName(name);
        l->setTextFormat(Qt::PlainText);
        l->setWordWrap(true);
        return l;
    };
    lblStatus_ = label("lblImportOutlook_Status");
    lblTotal_ = label("lblTotal");
    lblOKCount_ = label("lblOKCount");
    lblErrorCount_ = label("lblErrorCount");
    progress_ = new QProgressBar(running);
    progress_->setObjectName("ProgressBar1");
    // A range of 0 to 0 makes Qt show a busy bar until ShowProgress or the end notice sets a real
    // range.
    progress_->setRange(0, 0);
    progress_->setValue(0);
    runLayout->addWidget(lblStatus_);
    runLayout->addWidget(progress_);
    runLayout->addWidget(lblTotal_);
    runLayout->addWidget(lblOKCount_);
    runLayout->addWidget(lblErrorCount_);
    lstNotes_ = new QListWidget(running);
    lstNotes_->setObjectName("lstNotes");
    // A note is read whole at the form's size: both values of a conflict, no sideways scrolling.
    lstNotes_->setWordWrap(true);
    lstNotes_->setTextElideMode(Qt::ElideNone);
    lstNotes_->setResizeMode(QListView::Adjust);
    lstNotes_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    lstNotes_->setVisible(false);
    runLayout->addWidget(lstNotes_, 1);
    runLayout->addStretch();
    // Page 0 asks for the folder or file, and page 1 shows the running job. start switches to page
    // 1.
    pages_->addWidget(first);
    pages_->addWidget(running);

    layOut(this, image_, pages_, btnBack_, btnNext_, btnCancel_);

    connect(btnNext_, &QPushButton::clicked, this, &TfrmImportExportBase::Next);
    connect(btnBrowse_, &QPushButton::clicked, this, &TfrmImportExportBase::Browse);
    connect(btnCancel_, &QPushButton::clicked, this, &TfrmImportExportBase::reject);

    // Back stays off on the first page, since nothing comes before it.
    btnBack_->setEnabled(false);
    pages_->setCurrentIndex(0);
    ApplyCaptions();
}

TfrmImportExportBase::~TfrmImportExportBase() {
    // Joined before the form goes: no notice can be posted to it afterwards.
    worker_.reset();
}

// The status text id for each kind while its job runs. The return after the switch only answers a
// value outside the four kinds.
int TfrmImportExportBase::runningText() const {
    switch (kind_) {
        case JobKind::ImportFolder:
            return 2210;
        case JobKind::ExportFolder:
            return 2871;
        case JobKind::ImportFile:
            return 2802;
        case JobKind::ExportFile:
            return 2832;
    }
    return 2210;
}

// The text id per kind for a finished job. A file export shows its own text with the file name
// instead (see notice).
int TfrmImportExportBase::finishedText() const {
    switch (kind_) {
        case JobKind::ImportFolder:
            return 2211;
        case JobKind::ExportFolder:
            return 2872;
        case JobKind::ImportFile:
            return 2803;
        case JobKind::ExportFile:
            return 2833;
    }
    return 2211;
}

// Called at construction and on each language change. It reads step_, so a form recaptioned
// mid-job keeps the labels of its current step.
void TfrmImportExportBase::ApplyCaptions() {
    ApplyLanguageFont(this);
    static const int captions[] = {2851, 2873, 2232, 2831};
    setWindowTitle(Tr(captions[static_cast<int>(kind_)]));
    // A zero id leaves the label empty. The file export never shows its first page, so it needs no
    // texts.
    int texts[3] = {0, 0, 0};
    switch (kind_) {
        case JobKind::ImportFolder:
            texts[0] = 2207, texts[1] = 2208, texts[2] = 2209;
            break;
        case JobKind::ExportFolder:
            texts[0] = 2207, texts[1] = 2874, texts[2] = 2875;
            break;
        case JobKind::ImportFile:
            texts[0] = 2801, texts[1] = 2806, texts[2] = 2807;
            break;
        case JobKind::ExportFile:
            break;
    }
    for (int i = 0; i < 3; ++i) lblP1_[i]->setText(texts[i] ? Tr(texts[i]) : QString());
    btnBrowse_->setText(Tr(2204));
    if (kind_ == JobKind::ImportFolder || kind_ == JobKind::ExportFolder) {
        // The folder the job will use, by its path when it has one.
        edtFolder_->setText(folderPath_.isEmpty() ? Tr(2202) : folderPath_);
        // Browse is offered only with a known folder and only before the job starts.
        btnBrowse_->setEnabled(!folderPath_.isEmpty() && step_ == 0);
    }
    btnBack_->setText(Tr(1018));
    btnNext_->setText(step_ == 0 ? Tr(1017) : Tr(1014));
    btnCancel_->setText(Tr(1016));
    if (step_ == 1) lblStatus_->setText(Tr(runningText()));
}

// Returns true only when the form ends accepted. The file export asks for its file before showing
// anything. Cancelling that box returns false with no form shown and no job run.
bool TfrmImportExportBase::Execute() {
    if (kind_ == JobKind::ExportFile) {
        // Asks for the file first, then shows the running page only.
        QString f = context_.dialogs->ChooseFile(this, true);
        if (f.isEmpty()) return false;
        fileName_ = f;
        start();
    }
    return exec() == QDialog::Accepted;
}

// Folder kinds with a path pick a new folder, and a cancelled box keeps the old one. A file import
// reads the chosen file as a rowset before taking it. An unreadable file is refused with a
// message, and the field keeps its old text.
void TfrmImportExportBase::Browse() {
    if ((kind_ == JobKind::ImportFolder || kind_ == JobKind::ExportFolder) &&
        !folderPath_.isEmpty()) {
        QString dir = context_.dialogs->ChooseFolder(this, folderPath_);
        if (dir.isEmpty()) return;
        folderPath_ = dir;
        edtFolder_->setText(dir);
        return;
    }
    if (kind_ != JobKind::ImportFile) return;
    QString f = context_.dialogs->ChooseFile(this, false);
    if (f.isEmpty()) return;
    Rowset rows;
    if (!ReadRowsetFile(f.toStdString(), rows)) {
        context_.dialogs->Message(this, Tr(2808));
        return;
    }
    edtFolder_->setText(f);
}

// step_ runs 0 (first page), 1 (job running), 2 (ended). At 2, Next closes the form accepted;
// while running it does nothing.
void TfrmImportExportBase::Next() {
    if (step_ == 2) {
        accept();
        return;
    }
    if (step_ != 0) return;
    btnBack_->setEnabled(true);
    if (kind_ == JobKind::ImportFile) {
        // A file import without a chosen file stays on the first page with a message.
        if (edtFolder_->text().isEmpty()) {
            context_.dialogs->Message(this, Tr(2801));
            return;
        }
        fileName_ = edtFolder_->text();
    }
    start();
}

// Switches the form to its running state and starts the worker. Every button but Cancel stays off
// until the end notice.
void TfrmImportExportBase::start() {
    step_ = 1;
    lblStatus_->setText(Tr(runningText()));
    btnBack_->setEnabled(false);
    btnNext_->setEnabled(false);
    btnBrowse_->setEnabled(false);
    // Cancel stops the running job.
    btnCancel_->setEnabled(true);
    btnNext_->setText(Tr(1014));
    pages_->setCurrentIndex(1);
    // busy_ makes Cancel and closing stop the job rather than the form; see reject and closeEvent.
    busy_ = true;
    TWorkerThread::Job job;
    job.kind = kind_;
    job.fileName = fileName_.toStdString();
    job.ownerNumber = context_.ownerNumber;
    job.openDatabase = context_.openDatabase;
    // A known or browsed folder gets a fresh opener on its path. With no path, the context's
    // opener is used as given.
    job.openFolder =
        folderPath_.isEmpty() ? context_.openFolder : VCardFolderOpener(folderPath_.toStdString());
    // The worker gets its texts by id through GetLangStr.
    job.text = [](int id) { return GetLangStr(id); };
    // The callback runs on the worker's thread. It posts a copy of the progress to the form's
    // thread, and Qt drops the queued call if the form is already gone.
    worker_ = std::make_unique<TWorkerThread>(std::move(job), [this](const JobProgress& p) {
        QMetaObject::invokeMethod(
            this, [this, p] { notice(p); }, Qt::QueuedConnection);
    });
}

// Every notice updates the counters, but only the End event finishes the job. It records the
// result, moves step_ to 2, joins the worker and words the status by the result.
void TfrmImportExportBase::notice(const JobProgress& p) {
    ShowProgress(p.total, p.succeeded, p.failed);
    if (p.event != JobProgress::Event::End) return;
    busy_ = false;
    result_ = p.result;
    step_ = 2;
    if (worker_) worker_->Join();
    switch (p.result) {
        case JobResult::Finished:
            lblStatus_->setText(kind_ == JobKind::ExportFile ? TrFormat(2841, {fileName_})
                                                             : Tr(finishedText()));
            break;
        case JobResult::Failed:
            lblStatus_->setText(TrFormat(2215, {QString::fromStdString(p.error)}));
            break;
        case JobResult::Cancelled:
            lblStatus_->setText(Tr(2216));
            break;
    }
    // A bar without a total runs until told otherwise: it stops, full only for a finished job.
    if (p.total == 0) {
        // A job that reported no total and finished shows 1 of 1. A failed or cancelled one shows
        // 0 of 1.
        progress_->setRange(0, 1);
        progress_->setValue(p.result == JobResult::Finished ? 1 : 0);
    }
    lstNotes_->clear();
    for (const auto& n : p.notes) {
        // Names and reasons come from the user's files: plain text.
        auto* item = new QListWidgetItem(QString::fromStdString(n.item + ": " + n.text));
        item->setFlags(Qt::ItemIsEnabled);
        // Refused items (listed first) and those taken in part look apart.
        item->setIcon(lstNotes_->style()->standardIcon(
            n.refused ? QStyle::SP_MessageBoxWarning : QStyle::SP_MessageBoxInformation));
        // The refused flag is also kept on the item under UserRole.
        item->setData(Qt::UserRole, n.refused);
        lstNotes_->addItem(item);
    }
    lstNotes_->setVisible(!p.notes.empty());
    // The folder export takes into the contacts what another program changed in their cards.
    bool changes = kind_ != JobKind::ExportFile;
    // The callback runs only when something succeeded. A job with 0 successes leaves the open
    // address book alone.
    if (changes && p.succeeded > 0 && context_.contactsChanged) context_.contactsChanged();
    // Only Next, which now closes the form, stays usable. Cancel goes off because nothing runs.
    btnNext_->setEnabled(true);
    btnNext_->setText(Tr(1014));
    btnBack_->setEnabled(false);
    btnCancel_->setEnabled(false);
}

// Negative totals count as 0 for the bar, and the value never passes the total. Total 10 with 4
// done and 1 failed shows 5 of 10; total -1 gives a 0-to-0 busy bar.
void TfrmImportExportBase::ShowProgress(int32_t total, int32_t succeeded, int32_t failed) {
    progress_->setRange(0, std::max(total, 0));
    progress_->setValue(std::min(succeeded + failed, std::max(total, 0)));
    lblTotal_->setText(TrFormat(2212, {QString::number(total)}));
    lblOKCount_->setText(TrFormat(2213, {QString::number(succeeded)}));
    lblErrorCount_->setText(TrFormat(2214, {QString::number(failed)}));
}

QString TfrmImportExportBase::StatusText() const {
    return lblStatus_->text();
}

// The item texts in list order, refused items included.
QStringList TfrmImportExportBase::Notes() const {
    QStringList out;
    for (int i = 0; i < lstNotes_->count(); ++i) out << lstNotes_->item(i)->text();
    return out;
}

// Processes events repeatedly until the end notice moves step_ past 1, and returns at once on any
// other step. This lets a caller inside the form's own loop wait for the job.
void TfrmImportExportBase::WaitForEnd() {
    while (step_ == 1) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
}

// While busy, Cancel and Escape only ask the worker to cancel. The form stays open, and the end
// notice later shows the cancellation.
void TfrmImportExportBase::reject() {
    if (busy_) {
        if (worker_) worker_->Cancel();
        return;
    }
    QDialog::reject();
}

// The window's close button is refused while the job runs.
void TfrmImportExportBase::closeEvent(QCloseEvent* e) {
    if (busy_) {
        e->ignore();
        return;
    }
    QDialog::closeEvent(e);
}

// ---- chooser ----------------------------------------------------------------------

TfrmImportExport::TfrmImportExport(ImportExportContext context, QWidget* parent)
    : QDialog(parent), context_(std::move(context)) {
    // Rows 0 to 3 of the list match the kinds table in Next.
    setObjectName("TfrmImportExport");
    resize(520, 340);
    image_ = sidePicture(this, "Image1");
    auto* page = new QWidget(this);
    page->setObjectName("tabsWizard");
    lblP0_STR1_ = new QLabel(page);
    lblP0_STR1_->setObjectName("lblP0_STR1");
    list_ = new QListWidget(page);
    list_->setObjectName("ListBox1");
    // The four items start empty and get their texts in ApplyCaptions.
    for (int i = 0; i < 4; ++i) list_->addItem(QString());
    gbx_ = new QGroupBox(page);
    gbx_->setObjectName("gbxP0_STR2");
    lblDesc_ = new QLabel(gbx_);
    lblDesc_->setObjectName("lblDesc");
    lblDesc_->setWordWrap(true);
    auto* g = new QVBoxLayout(gbx_);
    g->addWidget(lblDesc_);
    auto* pageLayout = new QVBoxLayout(page);
    pageLayout->addWidget(lblP0_STR1_);
    pageLayout->addWidget(list_, 1);
    pageLayout->addWidget(gbx_);
    layOut(this, image_, page, btnBack_, btnNext_, btnCancel_);
    btnBack_->setEnabled(false);
    // Changing the row re-runs ApplyCaptions, which shows the chosen row's description.
    connect(list_, &QListWidget::currentRowChanged, this, [this] { ApplyCaptions(); });
    connect(btnNext_, &QPushButton::clicked, this, &TfrmImportExport::Next);
    connect(btnCancel_, &QPushButton::clicked, this, &QDialog::reject);
    list_->setCurrentRow(0);
    ApplyCaptions();
}

void TfrmImportExport::ApplyCaptions() {
    ApplyLanguageFont(this);
    setWindowTitle(Tr(2201));
    btnBack_->setText(Tr(1018));
    btnNext_->setText(Tr(1017));
    btnCancel_->setText(Tr(1016));
    lblP0_STR1_->setText(Tr(2205));
    gbx_->setTitle(Tr(2206));
    for (int i = 0; i < 4; ++i) list_->item(i)->setText(Tr(2230 + i));
    // With no current row (-1), the first row's description is shown. Otherwise the id follows the
    // row: row 2 shows Tr(2252).
    int row = std::max(list_->currentRow(), 0);
    lblDesc_->setText(Tr(2250 + row));
}

QString TfrmImportExport::Description() const {
    return lblDesc_->text();
}

// Runs the chosen job on the stack in the chooser's place: the form gets the chooser's parent and
// position, and the chooser hides. job_ points at the form only while it runs. The chooser then
// closes accepted whatever the job's result.
void TfrmImportExport::Next() {
    static const JobKind kinds[] = {JobKind::ImportFolder, JobKind::ExportFolder,
                                    JobKind::ImportFile, JobKind::ExportFile};
    int row = std::max(list_->currentRow(), 0);
    // The context is passed by value, so the job form gets its own copy and the chooser keeps its
    // own.
    TfrmImportExportBase job(kinds[row], context_, parentWidget());
    job.move(pos());
    hide();
    job_ = &job;
    job.Execute();
    job_ = nullptr;
    accept();
}

// Modal: returns only after the chooser, and any job it ran, has closed.
void ShowImportExportWizard(ImportExportContext context, QWidget* parent) {
    TfrmImportExport chooser(std::move(context), parent);
    chooser.exec();
}

// The base class handles the event first, and a language change then recaptions the form's labels
// and buttons.
void TfrmImportExportBase::changeEvent(QEvent* e) {
    QDialog::changeEvent(e);
    if (e->type() == QEvent::LanguageChange) ApplyCaptions();
}

void TfrmImportExport::changeEvent(QEvent* e) {
    QDialog::changeEvent(e);
    if (e->type() == QEvent::LanguageChange) ApplyCaptions();
}

}  // namespace ombrix::ui
