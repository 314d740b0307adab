// The login page (tabWelcome): number or alias, password, "save password", the login and
// cancel buttons and the two links. It reports what the user asks for; the
// main window decides how to log in.
#pragma once

#include <QString>
#include <QWidget>
#include <string>

class QCheckBox;
class QLabel;
class QLineEdit;

namespace ombrix::ui {

class BmpButton;
class ClickLabel;

class WelcomePage : public QWidget {
    Q_OBJECT
public:
    explicit WelcomePage(QWidget* parent = nullptr);

    void ApplyCaptions();
    void LoadPictures();
    // The controller's contents of the page. Without a stored account, what
    // the user typed in the number-or-alias box stays.
    void Fill(const std::string& alias, const std::string& password, bool savePassword,
              bool loginEnabled);
    QString Alias() const;
    QString Password() const;
    bool SavePassword() const;
    void CheckSavePassword();
    bool LoginEnabled() const;
    void DisableLogin();

signals:
    void loginRequested();
    void forgotPasswordClicked();
    void registerClicked();

protected:
    void changeEvent(QEvent* event) override;

private:
    void ApplyLook();

    QLabel* lblTarvID_;
    QLineEdit* edtUserAlias_;
    QLabel* lblPasswd_;
    QLineEdit* edtPasswd_;
    QCheckBox* cbxSavePasswd_;
    ClickLabel* lblForgotPasswd_;
    ClickLabel* lblRegisterNew_;
    BmpButton* btnLogin_;
    BmpButton* btnCancel_;
};

}  // namespace ombrix::ui
