// The program's entry: single instance, resource module, the Qt application
// with the main window, and the central controller on the main loop.
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <QApplication>
#include <QCheckBox>

#include "CommandWindows.h"
#include "DisplayLoss.h"
#include "StartFailure.h"
#include "WidgetMap.h"
#include "appdb/Template.h"
#include "center/CenterController.h"
#include "center/TextFormat.h"
#include "helpers/AppHelpers.h"
#include "lang/LangStrings.h"
#include "log/LogFiles.h"
#include "oem/OEMHelper.h"
#include "parlovinehost/ParlovineHost.h"
#include "platform/main_loop.h"
#include "platform/message_bus.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/resources.h"
#include "platform/single_instance.h"
#include "start/NuvHelper.h"
#include "uiaddressbook/AddressBookWindows.h"
#include "uibase/CursorBlink.h"
#include "uibase/Forms.h"
#include "uibase/QtLoopBackend.h"
#include "uibase/QtMessageBoxes.h"
#include "uimain/MainWindow.h"
#include "uiprogram/DemoHooks.h"

namespace {

constexpr const char* kInstanceMutex = "TARV1511 Ombrix";
constexpr const char* kResourceModule = "Ombrix.epr";

// Ends the main loop on SIGINT, SIGTERM or SIGHUP (the windowless program has
// no other way to be closed; a closing terminal or desktop session hangs up):
// the call is hung up and the user logged out as by File > Quit.
class QuitOnSignal {
public:
    static sigset_t Signals() {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGINT);
        sigaddset(&set, SIGTERM);
        sigaddset(&set, SIGHUP);
        return set;
    }
    // Before any thread exists, so that every thread inherits the mask.
    static void BlockSignals() {
        const sigset_t set = Signals();
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
    }
    QuitOnSignal() : set_(Signals()) {
        thread_ = std::thread([this] {
            int sig = 0;
            sigwait(&set_, &sig);
            if (done_) return;
            requested_ = true;
            // Queued on the Qt loop: a loop that has not started yet ends as it starts.
            platform::MainLoop().Quit(0);
        });
    }
    // The signal came while the program was still starting.
    bool Requested() const { return requested_; }
    // No longer heard: a program that exits without leaving main ends it first.
    void Stop() {
        if (!thread_.joinable()) return;
        done_ = true;
        pthread_kill(thread_.native_handle(), SIGTERM);
        thread_.join();
    }
    ~QuitOnSignal() { Stop(); }

private:
    sigset_t set_{};
    std::atomic<bool> done_{false};
    std::atomic<bool> requested_{false};
    std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
    using namespace ombrix;
    // The programs it starts (the browser among them) get the user's environment,
    // without the settings made below for this program alone.
    platform::KeepStartEnvironment();
    QuitOnSignal::BlockSignals();
    // Without a display the program still runs (logged in, answering the
    // control interface), with its windows drawn off screen.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY") &&
        qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    // Each shared-memory flush to the X server ends in a round trip whose reply
    // wakes Qt's event reader and then the main thread: with the clock painted
    // every second that tripled the idle program's wake-ups. A small window
    // loses nothing by sending its pixels in the request.
    if (!qEnvironmentVariableIsSet("QT_XCB_NO_MITSHM")) qputenv("QT_XCB_NO_MITSHM", "1");
    const std::string folder = platform::ProgramFolder();

    platform::SingleInstanceLock instance(kInstanceMutex);
    if (instance.AlreadyExisted()) {
        // A call link (the program is the "nuvcall" handler) dials in the running program.
        const std::string number = argc > 1 ? NumberFromCallLink(argv[1]) : std::string();
        if (number.empty()) {
            NotifyRunningInstance();
        } else {
            CallThroughRunningInstance(number, std::chrono::seconds(10));
        }
        return 0;
    }

    // Lines logged before the controller (and its log file) exists.
    std::vector<std::string> early;
    TOEMHelper oem(folder, [&early](std::uint8_t level, const std::string& text) {
        if (KeepLogLevel(level)) early.push_back(text);
    });
    SetAppCaption(oem.Params().appCaption);

    QApplication app(argc, argv);
    ui::QtLoopInstaller qtLoop;
    // From here on a quit signal is heard, also during a long load of the options
    // and by every box that ends the start.
    QuitOnSignal quit;
    if (!instance.Held()) {
        // Without the lock a second start would run a second program on the same
        // database and settings: the user is told why, and this one does not start.
        ui::ReportStartFailure(FormatText(GetLangStr(4250), {instance.Error()}));
        return 1;
    }
    QApplication::setApplicationName("ombrix");
    QApplication::setDesktopFileName("ombrix");
    QApplication::setQuitOnLastWindowClosed(false);
    // The screenshot runs' dark theme, there before any window as a desktop's is.
    ui::PrepareDemoTheme();
    ui::CursorBlinkLimit blink;

    platform::ResourceModule resources;
    // The address book's windows live as long as the controller that uses them.
    ui::QtContactViews contactViews;
    // The controller is the window's commands: made first, gone last.
    std::unique_ptr<TCenterController> controller;
    std::unique_ptr<ui::MainWindow> window;
    std::unique_ptr<ui::QtCommandWindows> commandWindows;
    const bool built = ui::BuildOrReportStartFailure(folder, [&] {
        TCenterController::Settings settings;
        settings.programFolder = folder;
        settings.options = OptionsEnvironment::FromSystem(platform::RegistryStore::Default());
        settings.userData.templateScript = appdb::userDataTemplate(resources);
        settings.resources = &resources;
        settings.contactViews = &contactViews;
        settings.oem = oem.Params();
        settings.terminate = [] { platform::MainLoop().Quit(0); };
        settings.announce = [] { TNuvX announce; };
        controller = std::make_unique<TCenterController>(std::move(settings));

        ui::MainWindow::Settings ws;
        ws.commands = controller.get();
        ws.calls = &controller->CallPanel();
        ws.programFolder = folder;
        window = std::make_unique<ui::MainWindow>(ws);
        commandWindows = std::make_unique<ui::QtCommandWindows>(*controller, *window);

        TCenterController::Windows bound;
        // Messaging: the plug-in beside the program draws on the window's controls.
        ParlovineHostSettings messaging;
        messaging.programFolder = folder;
        messaging.text = [](std::int32_t id) { return LanguageStrings().GetLangStrU16(id); };
        messaging.font = [] {
            const TextTable& t = LanguageStrings();
            return ParlovineFont{t.UIFontName(), t.UIFontCharset(), t.UIFontSize()};
        };
        messaging.resources = &resources;
        messaging.controls = &window->MessagingControls();
        messaging.callClient = MorvandelChatFns();
        bound.messagingHost = MakeParlovineHostFactory(std::move(messaging));
        bound.view = window.get();
        bound.callView = &window->CallView();
        bound.dialogs = &window->Dialogs();
        bound.sessions = &window->SessionForms();
        bound.commandWindows = commandWindows.get();
        controller->Bind(std::move(bound));
    });
    // The controller shuts down while its window still shows; then the window
    // goes before the controller it sends its commands to.
    auto finish = [&] {
        if (controller) controller->Shutdown();
        commandWindows.reset();
        if (window) window->AllowClose();
        window.reset();
        controller.reset();
    };
    if (!built) {
        finish();
        return 1;
    }
    auto log = [&controller](const std::string& text) { controller->LogSink(jx::LOG_INFO, text); };
    for (const auto& line : early) log(line);

    std::string error;
    // A broken installation is said on stderr and, where there is a screen, in a box.
    if (!resources.OpenFromProgramFolder(kResourceModule, &error)) {
        const std::string text =
            resources.Damaged() ? FormatText(GetLangStr(4251), {folder + kResourceModule, error})
                                : std::string("Can't find ") + kResourceModule + "!";
        log(text + " (" + error + ")");
        ui::ReportStartFailure(text);
        finish();
        return 1;
    }

    int code = 0;
    if (quit.Requested()) {
        log("Ombrix ended before its start");
        finish();
        return 0;
    }
    {
        // Tests that drive the program with real input read where things are.
        std::unique_ptr<ui::WidgetMap> widgetMap;
        std::unique_ptr<QObject> demo;
        // Each step on its own: the logout, saving options and thread joins always run.
        auto end = [&] {
            demo.reset();
            try {
                window->SessionForms().CloseAll();
            } catch (...) {
            }
            try {
                controller->Shutdown();
            } catch (...) {
            }
            log("Ombrix ended");
            widgetMap.reset();
            finish();
            platform::MessageBus::Default().StopListening();
            resources.Close();
            instance.Release();
        };
        // The display gone (the desktop session ended): the same end as a quit,
        // from wherever the program was, and status 0. Main's frames never unwind
        // from there, so the process ends without exit's destructors, which would
        // run under the application object that is still alive.
        ui::QuitOnDisplayLoss displayLoss([&] {
            log("The display is gone: quitting");
            end();
            quit.Stop();
            std::fflush(nullptr);
            std::_Exit(0);
        });
        log("Ombrix started");
        window->ApplyOEM();
        // A call link that started the program dials once the login succeeds.
        const std::string linkNumber = argc > 1 ? NumberFromCallLink(argv[1]) : std::string();
        if (!linkNumber.empty())
            controller->RunAfterLogin(
                [w = window.get(), linkNumber] { w->ExecuteApiCommand("CALL " + linkNumber); });
        controller->Start();
        // Other programs of this desktop user reach the control interface here.
        std::string busError;
        if (!platform::MessageBus::Default().Listen(&busError))
            log("Control interface not listening: " + busError);
        window->StartControlInterface();
        if (controller->Options() && controller->Options()->Account.Number == 0)
            // No account stored yet: "save password" starts checked.
            window->findChild<QCheckBox*>("cbxSavePasswd")->setChecked(true);
        window->LoadBanner();
        // Shown unless the options ask to start hidden (a first run always shows);
        // without a tray icon nothing would bring a hidden window back.
        if (controller->StartsHidden() && !window->CloseQuits()) {
            window->HideWindow();
        } else {
            window->ShowWindow();
        }
        if (const char* file = std::getenv("OMBRIX_WIDGET_MAP"))
            widgetMap = std::make_unique<ui::WidgetMap>(QString::fromLocal8Bit(file));
        demo = ui::StartDemoHooks(*window, *controller, controller->CallPanel());
        // A quit signal during the start (a message box open, say) ends it here.
        if (!quit.Requested()) code = platform::MainLoop().Run();
        displayLoss.Disarm();
        end();
    }
    return code;
}
