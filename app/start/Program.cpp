// The program's entry: single instance, resource module, the central
// controller on the main loop (no windows yet).
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "appdb/Template.h"
#include "center/CenterController.h"
#include "center/HeadlessViews.h"
#include "helpers/AppHelpers.h"
#include "log/LogFiles.h"
#include "oem/OEMHelper.h"
#include "platform/main_loop.h"
#include "platform/paths.h"
#include "platform/resources.h"
#include "platform/single_instance.h"
#include "start/NuvHelper.h"

namespace {

// Name given to the single-instance lock; a second start that finds it held announces itself and
// ends.
constexpr const char* kInstanceMutex = "TARV1511 Ombrix";
constexpr const char* kResourceModule = "Ombrix.epr";

// Ends the main loop on SIGINT or SIGTERM (the windowless program has no
// other way to be closed).
class QuitOnSignal {
public:
    // Before any thread exists, so that every thread inherits the mask.
    static void BlockSignals() {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGINT);
        sigaddset(&set, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
    }
    // Only this object's thread takes SIGINT or SIGTERM, through sigwait. Because BlockSignals ran
    // first, no thread gets them delivered asynchronously, and a signal that arrived earlier stays
    // pending until the first sigwait takes it.
    QuitOnSignal() {
        sigemptyset(&set_);
        sigaddset(&set_, SIGINT);
        sigaddset(&set_, SIGTERM);
        thread_ = std::thread([this] {
            int sig = 0;
            sigwait(&set_, &sig);
            // done_ tells the destructor's wake-up apart from a real quit signal, so ending this
            // object does not quit the loop.
            if (!done_) platform::MainLoop().Quit(0);
        });
    }
    ~QuitOnSignal() {
        done_ = true;
        // SIGTERM is blocked in the waiting thread too, so sending it there only ends its sigwait.
        // The join must follow so the lambda never outlives this object.
        pthread_kill(thread_.native_handle(), SIGTERM);
        thread_.join();
    }

private:
    sigset_t set_{};
    std::atomic<bool> done_{false};
    std::thread thread_;
};

}  // namespace

int main() {
    using namespace ombrix;
    // This is the first step, so every thread made later, the signal thread included, inherits the
    // blocked mask.
    QuitOnSignal::BlockSignals();
    const std::string folder = platform::ProgramFolder();

    platform::SingleInstanceLock instance(kInstanceMutex);
    // A second start only announces itself to the running one. It returns before the controller
    // exists, so it writes nothing to the log.
    if (instance.AlreadyExisted()) {
        NotifyRunningInstance();
        return 0;
    }

    // Lines logged before the controller (and its log file) exists.
    std::vector<std::string> early;
    // Until the controller exists, lines that pass KeepLogLevel are kept in early; they are
    // replayed right after it is made.
    TOEMHelper oem(folder, [&early](std::uint8_t level, const std::string& text) {
        if (KeepLogLevel(level)) early.push_back(text);
    });
    SetAppCaption(oem.Params().appCaption);

    platform::ResourceModule resources;
    THeadlessMainView view;
    THeadlessDialogs dialogs;
    TCenterController::Settings settings;
    settings.programFolder = folder;
    settings.options = OptionsEnvironment::FromSystem(platform::RegistryStore::Default());
    settings.userData.templateScript = appdb::userDataTemplate(resources);
    settings.resources = &resources;
    settings.view = &view;
    settings.dialogs = &dialogs;
    settings.oem = oem.Params();
    settings.terminate = [] { platform::MainLoop().Quit(0); };
    settings.announce = [] { TNuvX announce; };
    auto controller = std::make_unique<TCenterController>(std::move(settings));
    // All later log lines go to the controller at info level. The lambda captures controller by
    // reference, so it can be used only until controller.reset().
    auto log = [&controller](const std::string& text) { controller->LogSink(jx::LOG_INFO, text); };
    for (const auto& line : early) log(line);
    // Held can be false without another instance running; the program then runs without the lock
    // and only logs why.
    if (!instance.Held()) log("Single instance lock not available: " + instance.Error());

    std::string error;
    // The module is opened after the controller so that a missing module can be logged as well as
    // shown. Returning 1 here still runs the destructors of controller, resources and lock.
    if (!resources.OpenFromProgramFolder(kResourceModule, &error)) {
        const std::string text = std::string("Can't find ") + kResourceModule + "!";
        log(text + " (" + error + ")");
        ShowMessageBoxEx(0, text, AppCaption(), kMbOk);
        return 1;
    }

    int code = 0;
    {
        // This scope stops and joins the signal thread before the controller is reset.
        QuitOnSignal quit;
        log("Ombrix started");
        controller->Start();
        code = platform::MainLoop().Run();
        controller->Shutdown();
        log("Ombrix ended");
    }
    // The controller goes before the resources, view and dialogs it was given pointers to, and the
    // lock is released last.
    controller.reset();
    resources.Close();
    instance.Release();
    return code;
}
