/*
 * Provides the threading and logging base: log text tagged with the runtime class name, a message
 * queue read through id-range filters, events with manual or automatic reset plus a wait on
 * several at once, and thread classes built on them. A TJxThread runs Execute on its own thread
 * after Start. TMessageTrd loops, taking messages from its queue and passing them to
 * ProcessMessage until WM_THREAD_QUIT arrives; its Stop both terminates and posts that message.
 * Each destructor level stops and joins the thread before that level's members are destroyed.
 */
#include "foundation/JxSysUtils.h"

#include <cxxabi.h>

#include <cstdlib>
#include <exception>

namespace jx {

// Every word is five characters, padded with a space, so the texts line up after the tab; unknown
// levels print as Debug.
const char* LevelWord(uint8_t level) {
    switch (level) {
        case LOG_ERROR:
            return "Error";
        case LOG_WARN:
            return "Warn ";
        case LOG_INFO:
            return "Info ";
        default:
            return "Debug";
    }
}

std::string FormatLogBody(uint8_t level, std::string_view className, std::string_view text) {
    std::string body;
    // 8 covers the five-character level word, the tab and the ", ", as in "Warn \tTFoo, started".
    body.reserve(8 + className.size() + text.size());
    body += LevelWord(level);
    body += '\t';
    body += className;
    body += ", ";
    body += text;
    return body;
}

std::string ClassNameOf(const std::type_info& type) {
    int status = 0;
    // The demangler returns a malloc'd buffer, or null on failure, and the unique_ptr releases it
    // with std::free.
    std::unique_ptr<char, void (*)(void*)> demangled(
        abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
    std::string name = (status == 0 && demangled) ? demangled.get() : type.name();
    // Drop namespaces, but not inside template arguments.
    size_t angle = name.find('<');
    // Looks for the last "::" before the first '<', so "jx::TList<jx::TItem>" becomes
    // "TList<jx::TItem>" and "jx::TFoo" becomes "TFoo".
    size_t colon = name.rfind("::", angle == std::string::npos ? std::string::npos : angle);
    if (colon != std::string::npos) name.erase(0, colon + 2);
    return name;
}

// --- TMessageQueue ---

void TMessageQueue::Post(uint32_t msg, intptr_t wParam, intptr_t lParam) {
    // Notify under the lock: once the reader can see the message it may end
    // its thread and destroy this queue, so nothing here may run after that.
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(TThreadMsg{msg, wParam, lParam});
    // notify_all rather than notify_one, since readers with different filters may wait on the same
    // queue.
    cv_.notify_all();
}

// Removes the oldest message that passes the filter and leaves earlier ones that do not. A range
// of 0 to 0 takes anything, and WM_THREAD_QUIT passes every filter so a filtered reader still
// ends. With filter 100 to 200 and queue 50, 150, the 150 is taken and the 50 stays. The caller
// must hold mutex_.
bool TMessageQueue::TakeLocked(TThreadMsg& out, uint32_t lo, uint32_t hi) {
    for (auto it = queue_.begin(); it != queue_.end(); ++it) {
        bool pass =
            (lo == 0 && hi == 0) || it->Msg == WM_THREAD_QUIT || (it->Msg >= lo && it->Msg <= hi);
        if (pass) {
            out = *it;
            queue_.erase(it);
            return true;
        }
    }
    return false;
}

TThreadMsg TMessageQueue::Get(uint32_t filterLo, uint32_t filterHi) {
    std::unique_lock<std::mutex> lock(mutex_);
    TThreadMsg msg;
    // The predicate runs under the lock before the first wait and on every wakeup, so a message
    // posted before this call is still found.
    cv_.wait(lock, [&] { return TakeLocked(msg, filterLo, filterHi); });
    return msg;
}

bool TMessageQueue::Get(TThreadMsg& out, std::chrono::milliseconds timeout, uint32_t filterLo,
                        uint32_t filterHi) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return TakeLocked(out, filterLo, filterHi); });
}

// Removes the first message, as an unfiltered Get would, but never waits.
bool TMessageQueue::Peek(TThreadMsg& out) {
    std::lock_guard<std::mutex> lock(mutex_);
    return TakeLocked(out, 0, 0);
}

size_t TMessageQueue::Size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return queue_.size();
}

// --- TJxEvent ---

// One waiter of WaitForEvents; the events it waits on poke it when set.
struct TJxEvent::Waiter {
    std::mutex mutex;
    std::condition_variable cv;
    // Set by each event's Set; WaitForEvents clears it before every scan.
    bool poked = false;
};

TJxEvent::TJxEvent(bool manualReset, bool initialState)
    : manual_(manualReset), signalled_(initialState) {}

void TJxEvent::Set() {
    std::vector<std::shared_ptr<Waiter>> waiters;
    {
        // Notify under the lock: a woken waiter may destroy the event at once.
        std::lock_guard<std::mutex> lock(mutex_);
        signalled_ = true;
        // The list is copied so the waiters can be poked after this event's lock is released; the
        // loop below touches only these shared_ptrs, never this, so it stays valid if the event is
        // destroyed.
        waiters = waiters_;
        // A manual event stays set and releases every waiter; an automatic one wakes one waiter,
        // which clears it in TryConsumeLocked.
        if (manual_)
            cv_.notify_all();
        else
            cv_.notify_one();
    }
    for (auto& w : waiters) {
        {
            std::lock_guard<std::mutex> lock(w->mutex);
            w->poked = true;
        }
        w->cv.notify_all();
    }
}

void TJxEvent::Reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    signalled_ = false;
}

bool TJxEvent::IsSet() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return signalled_;
}

// The caller holds mutex_. For automatic reset a successful check consumes the signal, so only one
// waiter succeeds per Set.
bool TJxEvent::TryConsumeLocked() {
    if (!signalled_) return false;
    if (!manual_) signalled_ = false;
    return true;
}

void TJxEvent::Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [&] { return TryConsumeLocked(); });
}

bool TJxEvent::Wait(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return TryConsumeLocked(); });
}

// Returns the index of the first set event in list order, or -1 if the timeout ends first; a
// negative timeout waits forever. Only the returned event is consumed. The shared waiter is
// registered with every event for the length of the call and removed before returning.
int WaitForEvents(const std::vector<TJxEvent*>& events, std::chrono::milliseconds timeout) {
    auto waiter = std::make_shared<TJxEvent::Waiter>();
    for (TJxEvent* e : events) {
        std::lock_guard<std::mutex> lock(e->mutex_);
        e->waiters_.push_back(waiter);
    }
    const bool forever = timeout.count() < 0;
    // For an endless wait the deadline is never used; adding zero avoids adding a negative
    // duration.
    const auto deadline = std::chrono::steady_clock::now() + (forever ? timeout.zero() : timeout);
    int found = -1;
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(waiter->mutex);
            // Clearing before the scan means a Set that lands after its event was checked leaves
            // poked true, so the wait below returns at once and the events are scanned again.
            waiter->poked = false;
        }
        for (size_t i = 0; i < events.size() && found < 0; ++i) {
            std::lock_guard<std::mutex> lock(events[i]->mutex_);
            if (events[i]->TryConsumeLocked()) found = static_cast<int>(i);
        }
        if (found >= 0) break;
        std::unique_lock<std::mutex> lock(waiter->mutex);
        if (forever) {
            waiter->cv.wait(lock, [&] { return waiter->poked; });
        } else if (!waiter->cv.wait_until(lock, deadline, [&] { return waiter->poked; })) {
            break;
        }
    }
    for (TJxEvent* e : events) {
        std::lock_guard<std::mutex> lock(e->mutex_);
        std::erase(e->waiters_, waiter);
    }
    return found;
}

// --- TJxObject ---

TJxObject::TJxObject(TLogMethod log) : log_(std::move(log)) {}
TJxObject::~TJxObject() = default;

void TJxObject::Log(uint8_t level, const std::string& text) {
    if (log_) log_(level, text);
}

void TJxObject::LogFmt(uint8_t level, const std::string& text) {
    Log(level, FormatLogBody(level, ClassName(), text));
}

std::string TJxObject::ClassName() const {
    // typeid of *this names the dynamic type, so a derived class reports its own name.
    return ClassNameOf(typeid(*this));
}

// --- TJxThread ---

TJxThread::TJxThread(TLogMethod log) : log_(std::move(log)) {}

TJxThread::~TJxThread() {
    // Last resort: a descendant that forgot to stop still gets joined.
    Terminate();
    WaitFor();
}

void TJxThread::Start() {
    std::lock_guard<std::mutex> lock(threadMutex_);
    // exchange turns any second Start into a no-op, even after the thread has ended.
    if (started_.exchange(true)) return;
    thread_ = std::thread([this] { Run(); });
}

// An exception leaving a thread function would call std::terminate, so Execute's exceptions are
// logged here instead.
void TJxThread::Run() {
    try {
        Execute();
    } catch (const std::exception& e) {
        LogFmt(LOG_ERROR, e.what());
    } catch (...) {
        LogFmt(LOG_ERROR, "Unknown exception in thread");
    }
    finished_.store(true);
}

void TJxThread::WaitFor() {
    std::thread t;
    {
        std::lock_guard<std::mutex> lock(threadMutex_);
        // With no thread, a thread already joined, or a call from the thread itself, which could
        // not join itself, this returns without waiting.
        if (!thread_.joinable() || thread_.get_id() == std::this_thread::get_id()) return;
        // Moved out under the lock and joined outside it, so ThreadId and other callers are not
        // blocked during the join; afterwards ThreadId gives a default id.
        t = std::move(thread_);
    }
    t.join();
}

std::thread::id TJxThread::ThreadId() const {
    std::lock_guard<std::mutex> lock(threadMutex_);
    return thread_.get_id();
}

void TJxThread::Log(uint8_t level, const std::string& text) {
    if (log_) log_(level, text);
}

void TJxThread::LogFmt(uint8_t level, const std::string& text) {
    // Checked first so the class name is not worked out when nothing would log it.
    if (!log_) return;
    log_(level, FormatLogBody(level, ClassName(), text));
}

std::string TJxThread::ClassName() const {
    return ClassNameOf(typeid(*this));
}

// --- TEventTrd ---

TEventTrd::TEventTrd(TLogMethod log) : TJxThread(std::move(log)) {}

TEventTrd::~TEventTrd() {
    Stop();
    WaitFor();
}

void TEventTrd::Stop() {
    // Setting the event wakes anything waiting on stopEvent_, which Terminate alone does not do.
    stopEvent_.Set();
    Terminate();
}

// --- TMessageTrd ---

TMessageTrd::TMessageTrd(TLogMethod log) : TJxThread(std::move(log)) {}

TMessageTrd::~TMessageTrd() {
    // Stopping here, before this level's members are destroyed, keeps a running Execute away from
    // them; a finished thread needs only the join.
    if (Started() && !Finished()) Stop();
    WaitFor();
}

void TMessageTrd::Stop() {
    Terminate();
    // Terminate alone would leave Execute blocked in Get; the quit message wakes it and passes any
    // filter.
    queue_->Post(WM_THREAD_QUIT, 0, 0);
}

void TMessageTrd::Execute() {
    while (!Terminated()) {
        TThreadMsg msg = queue_->Get(filterLow_, filterHigh_);
        if (msg.Msg == WM_THREAD_QUIT) break;
        try {
            ProcessMessage(msg);
        } catch (const std::exception& e) {
            // Only std::exception is caught here and the loop goes on; anything else ends Execute
            // and is logged by Run.
            HandleException(e.what());
        }
    }
}

void TMessageTrd::HandleException(const std::string& message) {
    LogFmt(LOG_ERROR, message);
}

}  // namespace jx
