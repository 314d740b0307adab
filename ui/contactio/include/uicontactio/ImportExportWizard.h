// The contact import and export wizard: a chooser of the four jobs and one job
// form that runs the chosen job on its worker and shows its progress. The jobs
// are app/contactio's; notices from the worker are posted to the form.
#pragma once

#include <QDialog>
#include <functional>
#include <memory>

#include "contactio/ImportExport.h"

class QLabel;
class QLineEdit;
class QListWidget;
class QProgressBar;
class QPushButton;
class QStackedWidget;
class QGroupBox;

namespace ombrix::ui {

// File dialogs and messages of the wizard, Qt's by default; tests answer them
// with their own.
class WizardDialogs {
public:
    virtual ~WizardDialogs() = default;
    // The contact file to read or write; empty when the user cancelled.
    virtual QString ChooseFile(QWidget* parent, bool save);
    virtual QString ChooseFolder(QWidget* parent, const QString& current);
    virtual void Message(QWidget* parent, const QString& text);
};

// What the jobs need of the logged-in session.
struct ImportExportContext {
    int32_t ownerNumber = 0;
    ConnectionFactory openDatabase;
    // The mail client's folder: a vCard folder at folderPath (shown, and the
    // user may choose another), else whatever openFolder opens.
    std::string folderPath;
    ContactFolderOpener openFolder;
    // Called on the main thread after an import stored contacts, so that an
    // open address book shows them.
    std::function<void()> contactsChanged;
    // The wizard's dialogs; none: Qt's.
    std::shared_ptr<WizardDialogs> dialogs;
};

class TfrmImportExportBase : public QDialog {
    Q_OBJECT
public:
    TfrmImportExportBase(JobKind kind, ImportExportContext context, QWidget* parent = nullptr);
    ~TfrmImportExportBase() override;

    // Runs the job form; true when it ended with OK.
    bool Execute();
    void ApplyCaptions();
    void Next();
    void Browse();
    void ShowProgress(int32_t total, int32_t succeeded, int32_t failed);

    int Step() const { return step_; }
    bool Busy() const { return busy_; }
    JobKind Kind() const { return kind_; }
    JobResult Result() const { return result_; }
    QString StatusText() const;
    // The refused items and what was cut or left out, one line each, after the end.
    QStringList Notes() const;
    QString FolderPath() const { return folderPath_; }
    // Waits (running the event loop) until the job has ended; for tests.
    void WaitForEnd();

protected:
    void changeEvent(QEvent* e) override;
    void closeEvent(QCloseEvent* e) override;
    void reject() override;

private:
    void start();
    void notice(const JobProgress& p);
    int runningText() const;
    int finishedText() const;

    JobKind kind_;
    ImportExportContext context_;
    std::unique_ptr<TWorkerThread> worker_;
    int step_ = 0;
    bool busy_ = false;
    JobResult result_ = JobResult::Finished;
    QString fileName_;
    QString folderPath_;
    QLabel* image_;
    QStackedWidget* pages_;
    QLabel* lblP1_[3];
    QLineEdit* edtFolder_;
    QPushButton* btnBrowse_;
    QLabel* lblStatus_;
    QLabel* lblTotal_;
    QLabel* lblOKCount_;
    QLabel* lblErrorCount_;
    QProgressBar* progress_;
    QListWidget* lstNotes_;
    QPushButton* btnBack_;
    QPushButton* btnNext_;
    QPushButton* btnCancel_;
};

class TfrmImportExport : public QDialog {
    Q_OBJECT
public:
    TfrmImportExport(ImportExportContext context, QWidget* parent = nullptr);
    void ApplyCaptions();
    // Next: opens the selected job's form in the chooser's place.
    void Next();
    QListWidget* Jobs() const { return list_; }
    QString Description() const;
    // Set while a job form runs (tests look at it).
    TfrmImportExportBase* CurrentJob() const { return job_; }

protected:
    void changeEvent(QEvent* e) override;

private:
    ImportExportContext context_;
    QLabel* image_;
    QLabel* lblP0_STR1_;
    QListWidget* list_;
    QGroupBox* gbx_;
    QLabel* lblDesc_;
    QPushButton* btnBack_;
    QPushButton* btnNext_;
    QPushButton* btnCancel_;
    TfrmImportExportBase* job_ = nullptr;
};

void ShowImportExportWizard(ImportExportContext context, QWidget* parent = nullptr);

}  // namespace ombrix::ui
