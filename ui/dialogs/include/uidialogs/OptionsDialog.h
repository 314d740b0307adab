// The Options dialog: shows the program options and a few account settings,
// and writes the controls back into them on OK (the caller saves them).
#pragma once

#include <QDialog>
#include <functional>

#include "options/AppOptions.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QRadioButton;
class QTabWidget;

namespace ombrix::ui {

class OptionsDialog : public QDialog {
    Q_OBJECT
public:
    // showKeyMapper opens the key-learning dialog (may be empty).
    OptionsDialog(TimOptions& options, bool showGatewayPage, std::function<void()> showKeyMapper,
                  QWidget* parent = nullptr);

    // Shows the dialog modally on page pageIndex; true when closed with OK.
    static bool Execute(TimOptions& options, int pageIndex, bool showGatewayPage,
                        std::function<void()> showKeyMapper, QWidget* parent = nullptr);

    void SetPage(int index);
    void LoadOptions();
    void SaveOptions();
    // OK: checks the fields; false (dialog stays open) on a refused value.
    bool TryAccept();
    void ApplyLanguage();

protected:
    void changeEvent(QEvent* e) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void ProxyClicked();
    void STunnelClicked();
    void LocalClientClicked();
    bool PortValid(const QLineEdit* box) const;

    TimOptions& options_;
    std::function<void()> showKeyMapper_;
    bool loggedIn_ = false;

    QTabWidget* pages_;
    // user page
    QLabel* lblMyNumber_;
    QLabel* lblCallerNumber_;
    QLabel* lblSecurity_;
    QLabel* lblBound_;
    QComboBox* cmbPrimaryNumber_;
    QCheckBox* cbxSavePasswd_;
    QListWidget* lbxBindNumbers_;
    // miscellaneous page
    QLabel* lblUsb_;
    QLabel* lblLogin_;
    QLabel* lblBook_;
    QCheckBox* cbxAnyKeyAnswer_;
    QCheckBox* cbxHangupAutoHide_;
    QCheckBox* cbxAutoRUN_;
    QCheckBox* cmbNotifyNewContact_;
    QCheckBox* cbxKeypadMapper_;
    QPushButton* btnKeypadMapperSet_;
    QCheckBox* cbxStartupHide_;
    // voice page
    QCheckBox* cbxEnabledVAD_;
    QRadioButton* rbtVADHigh_;
    QRadioButton* rbtVADMed_;
    QRadioButton* rbtVADLow_;
    QCheckBox* cbxAEC_;
    QCheckBox* cbxAGC_;
    QCheckBox* cbxNoiseSupress_;
    QListWidget* clbVoiceCodecs_;
    QRadioButton* rbt20_;
    QRadioButton* rbt40_;
    QRadioButton* rbt50_;
    QRadioButton* rbt60_;
    // advanced page
    QCheckBox* cbxUseProxy_;
    QLabel* lblProxyAddr_;
    QLabel* lblProxyPort_;
    QLineEdit* edtProxyAddr_;
    QLineEdit* edtProxyPort_;
    QCheckBox* cbxUseSTunnel_;
    QLabel* lblTunnelAddr_;
    QLabel* lblTunnelPort_;
    QLineEdit* edtSTunnelClientAddr_;
    QLineEdit* edtSTunnelClientPort_;
    QCheckBox* cbxUseLocalSTunnelClient_;
    // gateway page
    QRadioButton* rbtLinePSTN_;
    QRadioButton* rbtLineVoIP_;
    // voicemail page
    QCheckBox* cbxVM_AutoLogin_;
    QLabel* lblVM_Autologin_;
    QLabel* lblVM_Passwd_;
    QLineEdit* edtVM_Passwd_;
    QPushButton* btnOK_;
    QPushButton* btnCancel_;
};

}  // namespace ombrix::ui
