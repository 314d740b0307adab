// The platform main loop on Qt's event loop: messages and timers posted to the
// platform loop are delivered by the Qt loop that is running, so they keep
// flowing while a modal dialog (a nested Qt loop) is open.
#pragma once

#include <QObject>
#include <QTimer>
#include <atomic>
#include <memory>

#include "platform/main_loop.h"

namespace ombrix::ui {

class QtLoopBackend final : public platform::LoopBackend {
public:
    // Create on the Qt (main) thread, after the QApplication.
    explicit QtLoopBackend(platform::MessageLoop& loop);
    ~QtLoopBackend() override;

    void Wake() override;
    int Run(platform::MessageLoop& loop) override;
    void Quit(int exitCode) override;
    // Milliseconds until the armed wake-up; -1 when none is armed.
    int ArmedMs() const { return timer_->isActive() ? timer_->remainingTime() : -1; }

private:
    void Pump();
    void ArmTimer();

    platform::MessageLoop& loop_;
    std::unique_ptr<QObject> pump_;  // lives on the Qt thread; queued calls target it
    QTimer* timer_ = nullptr;        // child of pump_
    std::atomic<bool> scheduled_{false};
    // Set on the Qt thread when a quit was carried out.
    bool exited_ = false;
    int exitCode_ = 0;
};

// Installs a Qt back end on a loop for its lifetime and puts the headless one
// back afterwards, so the loop never calls into a Qt that is gone.
class QtLoopInstaller {
public:
    explicit QtLoopInstaller(platform::MessageLoop& loop = platform::MainLoop());
    ~QtLoopInstaller();
    QtLoopInstaller(const QtLoopInstaller&) = delete;
    QtLoopInstaller& operator=(const QtLoopInstaller&) = delete;

private:
    platform::MessageLoop& loop_;
};

}  // namespace ombrix::ui
