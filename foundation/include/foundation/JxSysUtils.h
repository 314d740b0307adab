// Base objects and threads: the log contract, thread-message queues, events and
// the two thread kinds every manager builds on.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <typeinfo>
#include <vector>

namespace jx {

// Receives (level, body); called on the thread that logs. Fires only when set.
using TLogMethod = std::function<void(uint8_t level, const std::string& text)>;

// Log levels; higher values are detail levels logged with the word for 3.
enum : uint8_t { LOG_ERROR = 0, LOG_WARN = 1, LOG_INFO = 2, LOG_DEBUG = 3 };

// "Error", "Warn ", "Info ", "Debug" (five characters each).
const char* LevelWord(uint8_t level);
// Level word, TAB, class name, ", ", text.
std::string FormatLogBody(uint8_t level, std::string_view className, std::string_view text);
// Unqualified class name of a dynamic type ("jx::TPackageCtrl" -> "TPackageCtrl").
std::string ClassNameOf(const std::type_info& type);

// Thread message ids owned by the foundation.
constexpr uint32_t WM_THREAD_QUIT = 0xC400;
constexpr uint32_t WM_TIMER_TICK = 0xC401;

struct TThreadMsg {
    uint32_t Msg = 0;
    intptr_t WParam = 0;
    intptr_t LParam = 0;
};

// FIFO of thread messages; any thread posts, the owner waits.
class TMessageQueue {
public:
    void Post(uint32_t msg, intptr_t wParam = 0, intptr_t lParam = 0);
    // Blocks until a message within [lo, hi] arrives (lo = hi = 0: any message).
    // WM_THREAD_QUIT always passes the filter so a stopped loop can end.
    TThreadMsg Get(uint32_t filterLo = 0, uint32_t filterHi = 0);
    // As Get, giving up after the time-out; false when nothing came.
    bool Get(TThreadMsg& out, std::chrono::milliseconds timeout, uint32_t filterLo = 0,
             uint32_t filterHi = 0);
    // Takes the first message without waiting; false when the queue is empty.
    bool Peek(TThreadMsg& out);
    size_t Size() const;

private:
    bool TakeLocked(TThreadMsg& out, uint32_t lo, uint32_t hi);

    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<TThreadMsg> queue_;
};

// Event object: manual reset stays set until Reset, auto reset releases one waiter.
class TJxEvent {
public:
    explicit TJxEvent(bool manualReset = true, bool initialState = false);
    TJxEvent(const TJxEvent&) = delete;
    TJxEvent& operator=(const TJxEvent&) = delete;

    void Set();
    void Reset();
    bool IsSet() const;
    void Wait();
    // True when the event was signalled within the time-out.
    bool Wait(std::chrono::milliseconds timeout);

private:
    friend int WaitForEvents(const std::vector<TJxEvent*>&, std::chrono::milliseconds);
    struct Waiter;
    bool TryConsumeLocked();

    const bool manual_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    bool signalled_;
    std::vector<std::shared_ptr<Waiter>> waiters_;
};

// Waits until one of the events is signalled: its index, or -1 on time-out.
// A negative time-out waits without limit.
int WaitForEvents(const std::vector<TJxEvent*>& events, std::chrono::milliseconds timeout);

class TJxObject {
public:
    explicit TJxObject(TLogMethod log = {});
    virtual ~TJxObject();
    TJxObject(const TJxObject&) = delete;
    TJxObject& operator=(const TJxObject&) = delete;

    // Hands (level, text) to the log method when one is set.
    virtual void Log(uint8_t level, const std::string& text);
    // Forms the body from level word, class name and text, then calls Log.
    virtual void LogFmt(uint8_t level, const std::string& text);
    // Class name used in log bodies; the dynamic type's name unless overridden.
    virtual std::string ClassName() const;

    void SetLogMethod(TLogMethod log) { log_ = std::move(log); }
    const TLogMethod& GetLogMethod() const { return log_; }

protected:
    TLogMethod log_;
};

// A thread object on std::thread: created idle, started with Start, ended by
// its owner (Terminate/Stop) and joined with WaitFor. Descendants must stop
// and join in their own destructor, while their members still exist.
class TJxThread {
public:
    explicit TJxThread(TLogMethod log = {});
    virtual ~TJxThread();
    TJxThread(const TJxThread&) = delete;
    TJxThread& operator=(const TJxThread&) = delete;

    void Start();
    // Joins the thread; returns at once when it never started or was joined.
    void WaitFor();
    void Terminate() { terminated_.store(true); }
    bool Terminated() const { return terminated_.load(); }
    bool Started() const { return started_.load(); }
    bool Finished() const { return finished_.load(); }
    std::thread::id ThreadId() const;

    virtual void Log(uint8_t level, const std::string& text);
    // Nothing without a log method; else forms the body and calls the log method itself.
    virtual void LogFmt(uint8_t level, const std::string& text);
    virtual std::string ClassName() const;

    void SetLogMethod(TLogMethod log) { log_ = std::move(log); }

protected:
    virtual void Execute() = 0;

    TLogMethod log_;

private:
    void Run();

    std::thread thread_;
    mutable std::mutex threadMutex_;
    std::atomic<bool> terminated_{false};
    std::atomic<bool> started_{false};
    std::atomic<bool> finished_{false};
};

// Thread with a manual-reset stop event; its loop waits on the stop event
// together with its own events.
class TEventTrd : public TJxThread {
public:
    explicit TEventTrd(TLogMethod log = {});
    ~TEventTrd() override;
    // Signals the stop event, then sets the terminate flag.
    void Stop();
    TJxEvent& StopEvent() { return stopEvent_; }

protected:
    TJxEvent stopEvent_{true, false};
};

// Thread that runs a thread-message loop until WM_THREAD_QUIT.
class TMessageTrd : public TJxThread {
public:
    explicit TMessageTrd(TLogMethod log = {});
    ~TMessageTrd() override;

    // Sets the terminate flag, then posts WM_THREAD_QUIT.
    void Stop();
    // Any thread may post to the loop.
    void PostMessage(uint32_t msg, intptr_t wParam = 0, intptr_t lParam = 0) {
        queue_->Post(msg, wParam, lParam);
    }
    TMessageQueue& Queue() { return *queue_; }
    // Shared handle for posters that may outlive the thread object.
    std::shared_ptr<TMessageQueue> QueuePtr() const { return queue_; }

    // Messages outside [low, high] stay queued; both 0 take every message.
    void SetFilter(uint32_t low, uint32_t high) {
        filterLow_ = low;
        filterHigh_ = high;
    }

protected:
    void Execute() override;
    // Logs the failure's text at level 0.
    virtual void HandleException(const std::string& message);
    virtual void ProcessMessage(TThreadMsg& msg) = 0;

    std::shared_ptr<TMessageQueue> queue_ = std::make_shared<TMessageQueue>();
    uint32_t filterLow_ = 0;
    uint32_t filterHigh_ = 0;
};

}  // namespace jx
