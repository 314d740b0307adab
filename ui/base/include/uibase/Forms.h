// Base form of the windows that belong to a logged-in session, the
// auto-closing message dialog and the about box.
#pragma once

#include <QDialog>
#include <QMutex>
#include <QPointer>
#include <QVector>
#include <string>

class QHBoxLayout;
class QLabel;
class QPushButton;
class QTimer;
class QPlainTextEdit;

namespace ombrix::ui {

// Follows language changes and closes when the session ends.
class BaseForm : public QDialog {
    Q_OBJECT
public:
    explicit BaseForm(QWidget* parent = nullptr);
    ~BaseForm() override;

    // The session ended: a modal form ends with Cancel, any other closes.
    void CloseSession();

protected:
    // Call from the most derived constructor: builds captions the first time.
    virtual void InitForm();
    // Font and captions; descendants add theirs after calling this one.
    virtual void ApplyFontAndCaptions();
    void showEvent(QShowEvent* e) override;
    // A new language: captions again.
    void changeEvent(QEvent* e) override;
};

// Every open session form, so that logout can close them all.
class SessionFormMgr {
public:
    static SessionFormMgr& Instance();
    void Register(BaseForm* form);
    void Unregister(BaseForm* form);
    // Queues a close-session notice to every listed form; each closes when it
    // arrives and unregisters itself when it is destroyed.
    void CloseAll();
    int Count() const;

private:
    mutable QMutex mutex_;
    QVector<BaseForm*> forms_;
};

// A message with the icon of its kind. Information closes itself with OK
// after five seconds and says so; an error or a warning waits for the user.
class AppMessageDialog : public QDialog {
    Q_OBJECT
public:
    explicit AppMessageDialog(QWidget* parent = nullptr);
    void SetMessage(const QString& caption, const QString& text);
    // kMbIconError, kMbIconWarning, kMbIconQuestion or kMbIconInformation (the default).
    void SetKind(unsigned iconFlags);
    unsigned Kind() const { return kind_; }
    bool ClosesByItself() const;
    int SecondsLeft() const { return secondsLeft_; }
    QString RemainText() const;
    // One second passed (the timer's slot; tests call it directly).
    void Tick();
    void ApplyCaptions();

protected:
    void changeEvent(QEvent* e) override;

private:
    void ShowRemain();

    unsigned kind_ = 0;
    QLabel* image_;
    QLabel* lblMsgText_;
    QLabel* lblRemian_;
    QPushButton* btnOK_;
    QTimer* timer_;
    int secondsLeft_ = 5;
};

// Versions the about box lists, read by the caller (empty when unknown).
struct AboutVersions {
    std::string program;
    std::string voiceEngine;
    std::string callClient;
};

// The program's version and those of its voice engine and call client in the program
// folder (empty for a library that is missing).
AboutVersions AboutVersionsOf(std::string programVersion, const std::string& programFolder);

// The about box; a reseller's OEM file (in programFolder, empty: the program's
// own) may give its logo and change its named controls.
class AboutBox : public QDialog {
    Q_OBJECT
public:
    AboutBox(AboutVersions versions, QWidget* parent = nullptr, std::string programFolder = {});
    void ApplyCaptions();
    QString MemoText() const;

protected:
    void changeEvent(QEvent* e) override;

private:
    void LoadLogo();
    void ApplyOem();

    AboutVersions versions_;
    std::string programFolder_;
    QLabel* imgLogo_;
    QLabel* lblVersion_;
    QLabel* lblCopyRight_;
    QPushButton* btnOK_;
    QPlainTextEdit* memo_;
};

// Shows the about box modally.
void ShowAboutBox(const AboutVersions& versions, QWidget* parent);

// w with its object name set, for building forms in one expression.
template <typename W>
W* Named(W* w, const char* name) {
    w->setObjectName(name);
    return w;
}

// A named push button that leaves Enter to the dialog's default button.
QPushButton* PlainButton(QWidget* parent, const char* name);
// A named label that shows its text as plain text (peers' and servers' texts land there).
QLabel* PlainLabel(QWidget* parent, const char* name);

// A wizard's Back, Next (the default) and Cancel buttons, right-aligned in one row;
// Enter goes to Next only.
struct WizardButtons {
    QPushButton* back;
    QPushButton* next;
    QPushButton* cancel;
    QHBoxLayout* row;
};
WizardButtons MakeWizardButtons(QWidget* parent);

}  // namespace ombrix::ui
