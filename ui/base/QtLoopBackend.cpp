#include "uibase/QtLoopBackend.h"

#include <QCoreApplication>
#include <algorithm>
#include <chrono>
#include <climits>

namespace ombrix::ui {

QtLoopBackend::QtLoopBackend(platform::MessageLoop& loop)
    : loop_(loop), pump_(std::make_unique<QObject>()) {
    timer_ = new QTimer(pump_.get());
    timer_->setSingleShot(true);
    // A coarse timer may fire up to 5% early: the loop would find nothing due and
    // sleep again for the rest, two wake-ups for every tick.
    timer_->setTimerType(Qt::PreciseTimer);
    QObject::connect(timer_, &QTimer::timeout, pump_.get(), [this] { Pump(); });
}

QtLoopBackend::~QtLoopBackend() = default;

void QtLoopBackend::Wake() {
    // One queued pump at a time; the flag drops before the pump runs, so work
    // queued while it runs (or while a nested loop runs inside it) wakes again.
    if (scheduled_.exchange(true)) return;
    QMetaObject::invokeMethod(
        pump_.get(), [this] { Pump(); }, Qt::QueuedConnection);
}

void QtLoopBackend::Pump() {
    scheduled_.store(false);
    loop_.ProcessPending();
    ArmTimer();
}

void QtLoopBackend::ArmTimer() {
    auto next = loop_.NextTimerDue();
    if (!next) {
        timer_->stop();
        return;
    }
    const auto clock = loop_.GetClock();
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - clock->Now());
    // A fake clock does not move while Qt waits; the cap keeps us looking. On the
    // steady clock the loop sleeps until the timer is due.
    const bool steady = dynamic_cast<const platform::SteadyClock*>(clock.get()) != nullptr;
    auto ms = std::clamp<long long>(left.count(), 0, steady ? INT_MAX : 1000);
    timer_->start(static_cast<int>(ms));
}

int QtLoopBackend::Run(platform::MessageLoop& loop) {
    (void)loop;
    exited_ = false;
    Pump();
    // A quit taken by a modal dialog's loop during that first pump would be
    // forgotten by exec(), which starts afresh: hand it over again, so the run
    // ends at once and Qt is left as after any run.
    if (exited_) {
        QMetaObject::invokeMethod(
            pump_.get(), [code = exitCode_] { QCoreApplication::exit(code); },
            Qt::QueuedConnection);
    }
    const int code = QCoreApplication::exec();
    exited_ = false;
    return code;
}

void QtLoopBackend::Quit(int exitCode) {
    QMetaObject::invokeMethod(
        pump_.get(),
        [this, exitCode] {
            exitCode_ = exitCode;
            exited_ = true;
            QCoreApplication::exit(exitCode);
        },
        Qt::QueuedConnection);
}

QtLoopInstaller::QtLoopInstaller(platform::MessageLoop& loop) : loop_(loop) {
    loop_.BindToCurrentThread();
    loop_.SetBackend(std::make_unique<QtLoopBackend>(loop_));
}

QtLoopInstaller::~QtLoopInstaller() {
    loop_.SetBackend(platform::MakeHeadlessBackend());
}

}  // namespace ombrix::ui
