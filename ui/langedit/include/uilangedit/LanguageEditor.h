// The language editor: a grid of template ids with their template and current
// texts, an edit dialog, a find dialog, Save as and Apply. The rows and files
// are TLanguageEditorModel's; the window only shows and forwards.
#pragma once

#include <QDialog>
#include <functional>

#include "langedit/LanguageEditorModel.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QRadioButton;
class QGroupBox;
class QStatusBar;
class QTableWidget;

namespace ombrix::ui {

class TfrmStringEdit : public QDialog {
    Q_OBJECT
public:
    explicit TfrmStringEdit(QWidget* parent = nullptr);
    void SetTexts(const QString& label, const QString& original, const QString& current);
    QString Current() const;

private:
    QLabel* lblID_;
    QPlainTextEdit* memOrig_;
    QPlainTextEdit* memCurrent_;
    QPushButton* btnOK_;
    QPushButton* btnCancel_;
};

class TfrmLanguageEditorFind : public QDialog {
    Q_OBJECT
public:
    using FindFn = std::function<void(const QString& text, int mode)>;
    explicit TfrmLanguageEditorFind(QWidget* parent = nullptr);
    void SetCallback(FindFn fn) { find_ = std::move(fn); }
    void ApplyCaptions();

protected:
    void changeEvent(QEvent* e) override;

private:
    QLabel* lblFindText_;
    QLineEdit* edtText_;
    QGroupBox* group_;
    QRadioButton* rbtnOriginal_;
    QRadioButton* rbtnCurrent_;
    QPushButton* btnFind_;
    QPushButton* btnCancel_;
    FindFn find_;
};

class TfrmLanguageEditor : public QDialog {
    Q_OBJECT
public:
    TfrmLanguageEditor(const QString& templatePath, QWidget* parent = nullptr);

    void LoadFile(const QString& fileName);
    void ApplyCaptions();
    // The search of the find dialog (mode 0 template, 1 current text).
    void FindText(const QString& text, int mode);
    bool SaveAs(const QString& fileName);
    bool ApplyChanges();  // writes the loaded file and closes with OK
    void EditRow(int row);

    TLanguageEditorModel& Model() { return model_; }
    QTableWidget* Grid() const { return grid_; }
    QString StatusText() const;

    // Message boxes go through here (tests record them instead).
    std::function<void(const QString&)> showMessage;
    // Chooses files (tests answer them instead of the file dialogs).
    std::function<QString(bool save)> chooseFile;

protected:
    void changeEvent(QEvent* e) override;
    void resizeEvent(QResizeEvent* e) override;
    void showEvent(QShowEvent* e) override;

private:
    void rebuildGrid();
    void collectFromGrid();
    void message(const QString& text);

    TLanguageEditorModel model_;
    QPushButton* btnLoad_;
    QCheckBox* cbxShowDesc_;
    QPushButton* btnFind_;
    QPushButton* btnApply_;
    QPushButton* btnSaveAs_;
    QTableWidget* grid_;
    QStatusBar* status_;
    QLabel* statusPanel_;
    TfrmStringEdit* stringEdit_ = nullptr;
    TfrmLanguageEditorFind* findDialog_ = nullptr;
    bool filling_ = false;
};

// Opens the editor on fileName; true when it was closed with Apply.
bool EditLanguageFile(const QString& fileName, QWidget* parent = nullptr);

}  // namespace ombrix::ui
