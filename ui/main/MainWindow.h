// The program's main window: login pages, the phone with its dial pad, the
// friends, history and balance tabs, the banner, menus and the tray icon. It
// holds no telephony logic: user actions go to IMainCommands and the central
// controller drives the window through IMainView and its dialogs (MainDialogs).
#pragma once

#include <QMainWindow>
#include <QPointer>
#include <QStringList>
#include <array>
#include <functional>
#include <memory>

#include "MainCommands.h"
#include "center/Dialogs.h"
#include "center/MainView.h"
#include "dataserver/DataServerCalls.h"
#include "parlovinehost/ParlovineHost.h"

class QAction;
class QActionGroup;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QMenu;
class QSlider;
class QStackedWidget;
class QSystemTrayIcon;
class QTabWidget;
class QPlainTextEdit;

namespace ombrix::ui {

class BannerPanel;
class BmpButton;
class ClickLabel;
class ClickPanel;
class FriendControls;
class WelcomePage;
class HistoryTree;
class JxInvertButton;
class TNuvAPITrasnport;

class MainDialogs;

class MainWindow : public QMainWindow, public IMainView {
    Q_OBJECT
public:
    struct Settings {
        IMainCommands* commands = nullptr;  // required
        bool useTray = true;                // a tray icon when the desktop has one
        std::string programFolder;          // language files, OEM tool; trailing '/'
    };
    explicit MainWindow(Settings settings, QWidget* parent = nullptr);
    ~MainWindow() override;

    // ---- IMainView ----
    void SetLoginPage(const LoginPageState& state) override;
    void SetMenus(const MenuState& state) override;
    void SetCallControls(const CallControlsState& state) override;
    void ShowCallPicture(bool show) override;
    void ExpandPhonePanel() override;
    void ShowContactsTab() override;
    void ShowHistoryTab() override;
    void SetStatusText(const std::string& text) override;
    void ShowStatusLabel() override;
    void SetClockText(const std::string& text) override;
    void ShowClock() override;
    void ShowInfo(const std::string& text) override;
    void HideInfo() override;
    void SetLocalNumber(const std::string& number) override;
    void SetPrimaryNumber(const std::string& number) override;
    void SetPrimaryNumbers(const std::vector<std::string>& numbers) override;
    std::string GetRemoteNumber() override;
    void SetRemoteNumber(const std::string& text) override;
    void SetNumberSelected(const std::string& text) override;
    void InsertDigit(char key) override;
    void DeleteDigit() override;
    void ClearNumber() override;
    void SetCalledNumbers(const std::vector<std::string>& numbers) override;
    void MoveCalledToTop(const std::string& number) override;
    void RemoveCalledNumber(const std::string& number) override;
    void ClearCalledNumbers() override;
    void CloseCalledDropDown() override;
    void StepCalledSelection(bool up) override;
    int GetSpeakerVolume() override;
    int GetMicVolume() override;
    void SetSpeakerVolume(int volume) override;
    void SetMicVolume(int volume) override;
    void SetUserState(std::uint8_t state) override;
    void ShowWindow() override;
    void HideWindow() override;
    void BringToFront() override;
    void SetAlwaysTop(bool topmost) override;
    WindowBounds GetBounds() override;
    void SetBounds(const WindowBounds& bounds) override;
    void LanguageChanged() override;
    void ShowUserInfoPage(std::int32_t userId) override;
    void RunAddFriend() override;
    std::uint32_t FriendPanelColor() override;
    ICallHistoryView& HistoryTree() override;

    // The controller's dialogs, owned by this window, and the session forms.
    IDialogs& Dialogs();
    ISessionForms& SessionForms();

    // ---- the window's own operations ----
    void CollapsePhonePanel();
    bool PhonePanelOpen() const;
    void ApplyLanguage();
    // The OEM file's overrides on this window's controls.
    void ApplyOEM();
    void ApplyHints();
    void BuildLanguageMenu();
    void UpdateTabImages();
    void ShowBalance();
    void LoadBanner();
    void LoginClick();
    // A control-interface command ("CALL <number>", "STANDUP ").
    void ExecuteApiCommand(const std::string& text);
    // Starts the control interface on the default message bus.
    void StartControlInterface();
    TNuvAPITrasnport* ControlInterface() { return api_.get(); }
    // The controls the messaging plug-in draws on (friend tree, presence row).
    IParlovineControls& MessagingControls();
    QString TrayIconFile() const { return trayIconFile_; }
    QString TrayTipText() const;
    QAction* Action(const char* name) const;
    QWidget* Panel(const char* name) const;
    // The banner page's address (empty: no banner).
    QString BannerUrl() const;
    QString BalanceText() const;
    bool BannerShown() const;
    // Checks "save password" (at start, when no account is stored yet).
    void CheckSavePassword();
    // Turned off by the program's exit path, so that close really closes.
    void AllowClose() { allowClose_ = true; }
    // Whether closing the window quits (no tray icon to come back from).
    bool CloseQuits() const { return !tray_; }
    // The number box's keys, pasted text and drops, handed to the phone logic
    // one character at a time as the dial pad's keys are.
    void TypeIntoNumberBox(const QString& text);

protected:
    void closeEvent(QCloseEvent* e) override;
    void changeEvent(QEvent* e) override;
    void resizeEvent(QResizeEvent* e) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void BuildLoginPages();
    void BuildLoggedInPage();
    void BuildPhonePanel(QWidget* parent);
    void BuildMenus();
    void BuildTray();
    void AssignMnemonics();
    void SetMenuStates(const MenuState& state);
    bool NumberBoxEvent(QObject* watched, QEvent* event);
    void ShowNumberBoxMenu(const QPoint& pos);
    void LoadSkin();
    QAction* MakeAction(const char* name, int textId, std::function<void()> fn);
    void SetTrayIconForState(std::uint8_t state);
    void DialKeyClick(int index);
    void SpeakerClicked();
    void MicroClicked();
    void OpenPage(const std::string& path, bool addLangPartner, bool https = false);
    void RunOemTool();
    void ReadNumberBox(struct NumberBox& box) const;
    void WriteNumberBox(const struct NumberBox& box);
    QString Placeholder() const;
    void UpdateMuteHint();

    Settings settings_;
    IMainCommands& cmd_;
    bool allowClose_ = false;

    QStackedWidget* pages_ = nullptr;
    QWidget* tabWelcome_ = nullptr;
    QWidget* tabLogining_ = nullptr;
    QWidget* tabLoginSuccess_ = nullptr;
    // login pages
    WelcomePage* login_ = nullptr;
    QLabel* lblBeforeLogin_ = nullptr;
    QLabel* imgSigninStatus_ = nullptr;
    QLabel* lblLoging1_ = nullptr;
    QLabel* lblReconnecting_ = nullptr;
    QLabel* lblLoging2_ = nullptr;
    QWidget* pnlLogout_ = nullptr;
    QLabel* lblBeforeLogout_ = nullptr;
    // logged in
    QWidget* pnlUserState_ = nullptr;
    QLabel* lblLocalNumber_ = nullptr;
    ClickLabel* lblPrimaryNumber_ = nullptr;
    QComboBox* cmbPrimaryNumber_ = nullptr;
    QTabWidget* pgcFeatures_ = nullptr;
    QWidget* panFriend_ = nullptr;
    ombrix::ui::HistoryTree* trvHistroy_ = nullptr;
    QLabel* lblLegendCallout_ = nullptr;
    QLabel* lblLegendCallin_ = nullptr;
    QLabel* lblBalanceMoney_ = nullptr;
    QLabel* lblBalanceMoneyValue_ = nullptr;
    QLabel* lblBalanceExpiry_ = nullptr;
    QLabel* lblBalanceExpiryValue_ = nullptr;
    QLabel* image6_ = nullptr;
    // phone panel
    QWidget* panPhone_ = nullptr;
    QWidget* panDialpad_ = nullptr;
    ClickLabel* bmpHeaderLeft_ = nullptr;
    ClickLabel* lblHeaderLeft_ = nullptr;
    BmpButton* btnHeader_ = nullptr;
    QLabel* lblStatus_ = nullptr;
    QLabel* lblNowTime_ = nullptr;
    ClickPanel* pnlInfo_ = nullptr;
    ClickLabel* lblInfo_ = nullptr;
    QComboBox* cbxCalled_ = nullptr;
    QLineEdit* edtRemoteNumber_ = nullptr;
    BmpButton* btnContacts_ = nullptr;
    std::array<BmpButton*, 12> dialKeys_{};
    BmpButton* btnCallout_ = nullptr;
    ClickLabel* imgCallout_ = nullptr;
    BmpButton* btnHangup_ = nullptr;
    BmpButton* btnKeyClear_ = nullptr;
    BmpButton* btnKeyRedial_ = nullptr;
    BmpButton* btnVoicemail_ = nullptr;
    BmpButton* btnCallforward_ = nullptr;
    JxInvertButton* btnSpeaker_ = nullptr;
    JxInvertButton* btnMicro_ = nullptr;
    QSlider* tkbSpeaker_ = nullptr;
    QSlider* tkbMicro_ = nullptr;
    // banner
    BannerPanel* banner_ = nullptr;
    // menus and tray
    QMenu* menuLanguage_ = nullptr;
    QMenu* trayMenu_ = nullptr;
    QActionGroup* presence_ = nullptr;
    QSystemTrayIcon* tray_ = nullptr;
    QString trayIconFile_;
    std::unique_ptr<TNuvAPITrasnport> api_;
    std::unique_ptr<FriendControls> friendControls_;
    std::unique_ptr<MainDialogs> dialogs_;
    std::uint64_t balanceSeq_ = 0;
    // Answers asked for by this window are dropped once it is gone.
    dataserver::AnswerGuard answers_;
};

}  // namespace ombrix::ui
