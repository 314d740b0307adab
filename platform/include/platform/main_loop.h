#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "platform/clock.h"
#include "platform/export.h"
#include "platform/messages.h"

namespace platform {

class MessageLoop;

// How a loop waits and wakes. The headless back end blocks on a condition
// variable; a UI back end (a pump object on the toolkit's own loop) lives with
// the UI and calls MessageLoop::ProcessPending from there.
class OMBRIX_PLATFORM_API LoopBackend {
public:
    virtual ~LoopBackend();
    // Any thread: work was queued or the next timer changed; call
    // ProcessPending soon and look at NextTimerDue again.
    virtual void Wake() = 0;
    // Loop thread: runs until Quit; returns the exit code given to Quit.
    virtual int Run(MessageLoop& loop) = 0;
    // Any thread.
    virtual void Quit(int exitCode) = 0;
};

OMBRIX_PLATFORM_API std::unique_ptr<LoopBackend> MakeHeadlessBackend();

// Destroying a loop forgets its targets.
class OMBRIX_PLATFORM_API MessageLoop {
public:
    MessageLoop();
    ~MessageLoop();
    MessageLoop(const MessageLoop&) = delete;
    MessageLoop& operator=(const MessageLoop&) = delete;

    // Replace before Run; the default is headless.
    void SetBackend(std::unique_ptr<LoopBackend> backend);
    // Timers read this clock. Default: steady clock.
    void SetClock(std::shared_ptr<Clock> clock);
    std::shared_ptr<Clock> GetClock() const;

    // The calling thread becomes the loop thread.
    int Run();
    void Quit(int exitCode = 0);

    // Loop thread: delivers the messages queued at entry and the timers due now.
    // Returns how many handlers (and tasks) ran.
    std::size_t ProcessPending();
    // Earliest timer due time, by the loop's clock.
    std::optional<Clock::time_point> NextTimerDue() const;

    // Runs fn on the loop thread, in order with posted messages. Any thread.
    void PostTask(std::function<void()> fn);
    // Claims the calling thread as the loop thread. The creating thread holds it
    // until then; Run and ProcessPending claim it too.
    void BindToCurrentThread();
    bool IsLoopThread() const;
    // Wakes the back end (e.g. after FakeClock::Advance so a running loop sees due timers).
    void Wake();

    struct Impl;
    Impl& impl() { return *impl_; }

private:
    std::unique_ptr<Impl> impl_;
};

// The process's main loop (created on first use, lives until exit).
OMBRIX_PLATFORM_API MessageLoop& MainLoop();

// Main-loop timers, as window timers: every `interval` the target receives
// kMsgTimer with wParam = id on its loop, until KillTimer. Setting an existing
// (target, id) restarts it with the new interval. False for an unknown target
// or a zero interval. Any thread.
OMBRIX_PLATFORM_API bool SetTimer(Handle target, std::uintptr_t id,
                                  std::chrono::milliseconds interval);
OMBRIX_PLATFORM_API bool KillTimer(Handle target, std::uintptr_t id);

}  // namespace platform
