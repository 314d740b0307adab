// The program's main window: it assembles the login pages (WelcomePage,
// LoggingInPage), the friends, history and balance tabs (HistoryTab,
// BalanceTab), the phone panel (PhonePanel, the core's call view itself), the
// banner (BannerPanel), its menus and the tray icon (TrayIcon), and implements
// IMainView. It holds no telephony logic: user actions go to IMainCommands and
// ICallCommands, and the controller's dialogs are MainDialogs.
#pragma once

#include <QMainWindow>
#include <functional>
#include <memory>

#include "center/CallPanelView.h"
#include "center/Dialogs.h"
#include "center/MainCommands.h"
#include "center/MainView.h"
#include "parlovinehost/ParlovineHost.h"

class QAction;
class QActionGroup;
class QComboBox;
class QLabel;
class QMenu;
class QStackedWidget;
class QTabWidget;

namespace ombrix::ui {

class BalanceTab;
class BannerPanel;
class ClickLabel;
class FeatureToolBar;
class FriendControls;
class HistoryTab;
class HistoryTree;
class LoggingInPage;
class PhonePanel;
class TNuvAPITrasnport;
class TrayIcon;
class WelcomePage;

class MainDialogs;

class MainWindow : public QMainWindow, public IMainView {
    Q_OBJECT
public:
    struct Settings {
        IMainCommands* commands = nullptr;  // required
        ICallCommands* calls = nullptr;     // required: the phone panel's commands
        bool useTray = true;                // a tray icon when the desktop has one
        std::string programFolder;          // language files, OEM tool; trailing '/'
    };
    explicit MainWindow(Settings settings, QWidget* parent = nullptr);
    ~MainWindow() override;

    // ---- IMainView ----
    void SetLoginPage(const LoginPageState& state) override;
    void SetMenus(const MenuState& state) override;
    void ShowContactsTab() override;
    void ShowHistoryTab() override;
    void SetLocalNumber(const std::string& number) override;
    void SetPrimaryNumber(const std::string& number) override;
    void SetPrimaryNumbers(const std::vector<std::string>& numbers) override;
    void SetUserState(std::uint8_t state) override;
    void ShowWindow() override;
    void HideWindow() override;
    void BringToFront() override;
    void SetAlwaysTop(bool topmost) override;
    WindowBounds GetBounds() override;
    void SetBounds(const WindowBounds& bounds) override;
    void LanguageChanged() override;
    std::uint32_t FriendPanelColor() override;
    ICallHistoryView& HistoryTree() override;

    // The controller's dialogs, owned by this window, and the session forms.
    IDialogs& Dialogs();
    ISessionForms& SessionForms();

    // The phone panel: the core's call view.
    ICallView& CallView();

    // ---- the window's own operations ----
    void ApplyLanguage();
    // The OEM file's overrides on this window's controls.
    void ApplyOEM();
    void ApplyHints();
    void BuildLanguageMenu();
    void UpdateTabImages();
    void LoadBanner();
    void LoginClick();
    // A control-interface command ("CALL <number>", "STANDUP ").
    void ExecuteApiCommand(const std::string& text);
    // Starts the control interface on the default message bus.
    void StartControlInterface();
    TNuvAPITrasnport* ControlInterface() { return api_.get(); }
    // The controls the messaging plug-in draws on (friend tree, presence row).
    IParlovineControls& MessagingControls();
    QAction* Action(const char* name) const;
    QWidget* Panel(const char* name) const;
    // The banner page's address (empty: no banner).
    QString BannerUrl() const;
    // Turned off by the program's exit path, so that close really closes.
    void AllowClose() { allowClose_ = true; }
    // Whether closing the window quits (no tray icon to come back from).
    bool CloseQuits() const;

protected:
    void closeEvent(QCloseEvent* e) override;
    void changeEvent(QEvent* e) override;
    bool event(QEvent* e) override;
    void showEvent(QShowEvent* e) override;
    void hideEvent(QHideEvent* e) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void BuildLoggedInPage();
    void BuildMenus();
    void AssignMnemonics();
    void SetMenuStates(const MenuState& state);
    void LoadSkin();
    QAction* MakeAction(const char* name, int textId, std::function<void()> fn);
    void OpenPage(const std::string& path, bool addLangPartner, bool https = false);
    void RunOemTool();

    Settings settings_;
    IMainCommands& cmd_;
    ICallCommands& calls_;
    bool allowClose_ = false;

    QStackedWidget* pages_ = nullptr;
    WelcomePage* login_ = nullptr;
    LoggingInPage* loggingIn_ = nullptr;
    QWidget* tabLoginSuccess_ = nullptr;
    // logged in
    QWidget* pnlUserState_ = nullptr;
    QLabel* lblLocalNumber_ = nullptr;
    ClickLabel* lblPrimaryNumber_ = nullptr;
    QComboBox* cmbPrimaryNumber_ = nullptr;
    QTabWidget* pgcFeatures_ = nullptr;
    QWidget* panFriend_ = nullptr;
    FeatureToolBar* contactsTools_ = nullptr;
    HistoryTab* history_ = nullptr;
    BalanceTab* balance_ = nullptr;
    PhonePanel* phone_ = nullptr;
    BannerPanel* banner_ = nullptr;
    // menus and tray
    QMenu* menuLanguage_ = nullptr;
    QMenu* trayMenu_ = nullptr;
    QActionGroup* presence_ = nullptr;
    TrayIcon* tray_ = nullptr;
    std::unique_ptr<TNuvAPITrasnport> api_;
    std::unique_ptr<FriendControls> friendControls_;
    std::unique_ptr<MainDialogs> dialogs_;
};

}  // namespace ombrix::ui
