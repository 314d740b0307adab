// The program's entry: single instance, resource module, main loop.
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "helpers/AppHelpers.h"
#include "log/LogFiles.h"
#include "oem/OEMHelper.h"
#include "platform/main_loop.h"
#include "platform/paths.h"
#include "platform/resources.h"
#include "platform/single_instance.h"
#include "start/NuvHelper.h"

namespace {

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
    QuitOnSignal() {
        sigemptyset(&set_);
        sigaddset(&set_, SIGINT);
        sigaddset(&set_, SIGTERM);
        thread_ = std::thread([this] {
            int sig = 0;
            sigwait(&set_, &sig);
            if (!done_) platform::MainLoop().Quit(0);
        });
    }
    ~QuitOnSignal() {
        done_ = true;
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
    QuitOnSignal::BlockSignals();
    const std::string folder = platform::ProgramFolder();

    platform::SingleInstanceLock instance(kInstanceMutex);
    if (instance.AlreadyExisted()) {
        NotifyRunningInstance();
        return 0;
    }

    TLogFileMemt log;
    log.Start();
    auto logLine = [&log](std::uint8_t level, const std::string& text) {
        if (KeepLogLevel(level)) log.Log(text);
    };
    if (!instance.Held()) log.Log("Single instance lock not available: " + instance.Error());

    TOEMHelper oem(folder, logLine);
    SetAppCaption(oem.Params().appCaption);

    platform::ResourceModule resources;
    std::string error;
    if (!resources.OpenFromProgramFolder(kResourceModule, &error)) {
        const std::string text = std::string("Can't find ") + kResourceModule + "!";
        log.Log(text + " (" + error + ")");
        ShowMessageBoxEx(0, text, AppCaption(), kMbOk);
        return 1;
    }

    int code = 0;
    {
        QuitOnSignal quit;
        log.Log("Ombrix started");
        code = platform::MainLoop().Run();
        log.Log("Ombrix ended");
    }
    resources.Close();
    instance.Release();
    return code;
}
