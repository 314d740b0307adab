/*
 * Finds a signalling server and connects the shared link to it. TLocateMgmt builds a plan of
 * locators: the built-in ones, proxies from Proxy.dat and a fixed fallback, or a single tunnel
 * host. It asks each locator in turn through a TServiceLocater HTTP exchange. The returned servers
 * are then tried directly, through a relay channel or through a local tunnel client. All progress
 * is driven by a TLocateTrd thread, which waits on the next, success, rearm and deadline events
 * and calls ThreadNext, ThreadSuccess or ThreadTimeout. Socket, relay and tick callbacks only set
 * those events. Relay library callbacks reach the running locator through g_locator under
 * g_locatorMu.
 */
#include "LoginMgmts.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace morvandel {

namespace {

// The result is cut to 511 characters by snprintf.
std::string Fmt(const char* fmt, const std::string& s, int d) {
    char buf[512];
    std::snprintf(buf, sizeof buf, fmt, s.c_str(), d);
    return buf;
}

// The running locator for the relay library's callbacks.
std::mutex g_locatorMu;
// The relay callbacks compare their context with this pointer under g_locatorMu. A callback that
// arrives after Stop cleared it, or after another locator registered, does nothing.
TLocateMgmt* g_locator = nullptr;

}  // namespace

// ---------------------------------------------------------------- HTTP request

TProxyFileWriter::TProxyFileWriter(jx::TLogMethod log, std::string path)
    : jx::TJxObject(std::move(log)), path_(std::move(path)) {}

// Joins any pending write so the worker never outlives path_ or this.
TProxyFileWriter::~TProxyFileWriter() {
    Flush();
}

// Only one write runs at a time: the previous worker is joined before the next starts, so two
// writes never race on the same .tmp file.
void TProxyFileWriter::Write(std::vector<RouteEntry> proxies) {
    std::lock_guard lk(mu_);
    if (thread_.joinable()) thread_.join();
    thread_ = std::thread([this, proxies = std::move(proxies)] {
        if (!WriteProxyFile(path_, proxies)) LogFmt(0, "Write " + path_ + " fail.");
    });
}

void TProxyFileWriter::Flush() {
    std::lock_guard lk(mu_);
    if (thread_.joinable()) thread_.join();
}

TServiceLocater::TServiceLocater(jx::TLogMethod log, TProxyFileWriter* proxies,
                                 std::string locatorHost)
    : jx::TJxObject(log),
      proxies_(proxies),
      locatorHost_(std::move(locatorHost)),
      buf_(4096, 0),
      http_(std::make_unique<TTCPClient>(log)) {}

// Stop clears the handlers before http_ is released, so the client cannot call back into a
// destroyed locater.
TServiceLocater::~TServiceLocater() {
    Stop();
    http_.reset();
}

void TServiceLocater::Stop() {
    http_->SetOnConnect({});
    http_->SetOnRead({});
    http_->SetOnError({});
    http_->SetOnDisconnect({});
    http_->Close();
}

// status_ starts at kDone and is reported through finished_ when the connection closes. An error
// sets kConnectError, then either closes an active socket, which leads to the disconnect report,
// or reports directly when the connection never came up. The return value is the result of Open.
bool TServiceLocater::Start(bool post, bool throughProxy, int32_t number, uint16_t port,
                            const std::string& host, Finished finished) {
    post_ = post;
    finished_ = std::move(finished);
    request_ =
        post ? BuildPostRequest(host, number) : BuildGetRequest(host, throughProxy, locatorHost_);
    status_ = kDone;
    http_->SetHost(host);
    http_->SetPort(port);
    // The handlers use the sender: while the client is being freed, http_
    // is already empty but its thread may still report.
    http_->SetOnConnect([this](TCoustmSockt2& s) {
        LogFmt(2, "Locater is connected, Send request...");
        std::fill(buf_.begin(), buf_.end(), 0);
        fill_ = 0;
        static_cast<TTCPClient&>(s).Send(request_.data(), int(request_.size()));
    });
    http_->SetOnRead([this](TCoustmSockt2& s) { OnRead(static_cast<TTCPClient&>(s)); });
    http_->SetOnDisconnect([this](TCoustmSockt2&) {
        LogFmt(2, "Locater is closed");
        if (finished_) finished_(status_);
    });
    http_->SetOnError([this](TCoustmSockt2& s, int, const std::string& text, int) {
        LogFmt(0, "Locater error: " + text);
        status_ = kConnectError;
        if (s.Active())
            s.Close();
        else if (finished_)
            finished_(status_);
    });
    return http_->Open();
}

// Reads only up to the buffer's capacity, and keeps a copy of the raw bytes so a rejected answer
// can be logged. After a Complete or Failed answer, Close triggers the disconnect handler, which
// passes status_ to finished_.
void TServiceLocater::OnRead(TTCPClient& http) {
    while (http.Available() > 0) {
        // A full buffer stops reading; ExamineAnswer then reports Failed, because fill exceeds
        // capacity-1.
        if (fill_ >= buf_.size()) break;
        int n = http.Receive(buf_.data() + fill_, int(buf_.size() - fill_));
        if (n <= 0) break;
        fill_ += size_t(n);
    }
    size_t bodyLen = 0;
    auto log = [this](uint8_t level, const std::string& t) { LogFmt(level, t); };
    std::string raw(reinterpret_cast<char*>(buf_.data()), fill_);
    switch (ExamineAnswer(buf_.data(), fill_, buf_.size(), post_, bodyLen, log)) {
        case AnswerState::Incomplete:
            return;
        case AnswerState::Failed:
            LogFmt(1, "Receive Data: \r\n" + raw);
            status_ = kInvalid;
            break;
        case AnswerState::Complete:
            Parse(buf_.data(), bodyLen);
            status_ = kDone;
            break;
    }
    http.Close();
}

// A POST answer yields only TCP servers. In a GET answer, HTTP proxies are split off and saved to
// Proxy.dat for later starts, and relay and tunnel routes go to others_. The parse result is
// ignored, so entries read before a bad attribute are still used.
void TServiceLocater::Parse(const uint8_t* body, size_t len) {
    servers_.clear();
    others_.clear();
    if (post_) {
        servers_ = ParseServerItems(std::string(reinterpret_cast<const char*>(body), len));
        return;
    }
    std::vector<uint8_t> inflated;
    if (!InflateBody(body, len, inflated)) {
        LogFmt(3, "Receviced invalid data.");
        return;
    }
    std::vector<RouteEntry> all;
    ParseServerList(inflated.data(), inflated.size(), servers_, all);
    std::vector<RouteEntry> proxies;
    for (auto& e : all) {
        if (e.kind == kRouteHttpProxy)
            proxies.push_back(e);
        else
            others_.push_back(e);
    }
    if (proxies_) proxies_->Write(std::move(proxies));
}

// ---------------------------------------------------------------- locate thread

class TLocateMgmt::TLocateTrd : public jx::TEventTrd {
public:
    TLocateTrd(TLocateMgmt& owner, jx::TLogMethod log) : jx::TEventTrd(log), owner_(owner) {}
    ~TLocateTrd() override {
        Stop();
        WaitFor();
    }
    jx::TJxEvent next{true, false};
    jx::TJxEvent success{true, false};
    jx::TJxEvent rearm{false, false};

protected:
    // The wait indices are 0 stop, 1 next, 2 success, 3 rearm and 4 the armed deadline. When
    // nothing is armed, never_ takes index 4; it is not set anywhere in this code. Rearm only
    // restarts the wait so a freshly armed deadline is picked up. An exception from a step is
    // logged and the loop goes on.
    void Execute() override {
        while (!Terminated()) {
            // Sleeps until something happens or the armed time-out, counted by the
            // tick service, runs out.
            std::shared_ptr<jx::TJxEvent> deadline = owner_.CurrentDeadline();
            int which = jx::WaitForEvents(
                {&stopEvent_, &next, &success, &rearm, deadline ? deadline.get() : &never_},
                std::chrono::milliseconds(-1));
            if (which == 0 || Terminated()) break;
            if (which == 3) continue;
            try {
                if (which == 1) {
                    next.Reset();
                    owner_.ThreadNext();
                } else if (which == 2) {
                    success.Reset();
                    owner_.ThreadSuccess();
                } else {
                    // Passes the deadline seen when the wait began; ThreadTimeout ignores it if a
                    // newer one has been armed since.
                    owner_.ThreadTimeout(deadline.get());
                }
            } catch (const std::exception& e) {
                LogFmt(0, e.what());
            }
        }
    }

private:
    TLocateMgmt& owner_;
    jx::TJxEvent never_{true, false};
};

// ---------------------------------------------------------------- locator

TLocateMgmt::TLocateMgmt(jx::TLogMethod log, TTCPClient& link, Settings settings,
                         jx::TTimerIRQ& ticks)
    : jx::TJxObject(log),
      settings_(std::move(settings)),
      link_(link),
      proxyWriter_(log, settings_.appDir + "Proxy.dat"),
      ticks_(ticks) {}

TLocateMgmt::~TLocateMgmt() {
    Stop();
}

void TLocateMgmt::RegisterRelayProcs() {
    {
        std::lock_guard lk(g_locatorMu);
        g_locator = this;
    }
    turn::UpdateEventProc(turn::kProcChannelEvent, &TLocateMgmt::TurnEventProc, this);
    turn::UpdateEventProc(turn::kProcSendSignal, &TLocateMgmt::TurnSendProc, this);
}

// An open result for the channel being opened counts as success when value is 0; otherwise the
// thread moves to the next route. Exceptions are swallowed so none crosses into the relay library.
void TLocateMgmt::TurnEventProc(void* ctx, int32_t code, const uint8_t*, int32_t value,
                                uint32_t channel) {
    try {
        std::lock_guard lk(g_locatorMu);
        auto* self = static_cast<TLocateMgmt*>(ctx);
        if (self != g_locator || !self->thread_) return;
        if (code == turn::kEventOpenResult && channel == self->openingChannel_) {
            if (value == 0)
                self->thread_->success.Set();
            else
                self->thread_->next.Set();
        }
        self->LogFmt(3, "Get Event TurnChannelEventProc.");
    } catch (...) {
    }
}

// Signalling data the relay library wants to send goes out on the shared link.
void TLocateMgmt::TurnSendProc(void* ctx, int32_t, const uint8_t* data, int32_t count, uint32_t) {
    try {
        std::lock_guard lk(g_locatorMu);
        auto* self = static_cast<TLocateMgmt*>(ctx);
        if (self != g_locator || !self->thread_) return;
        self->link_.Send(data, count);
        self->LogFmt(3, "Get Event TurnReqDataSendProc.");
    } catch (...) {
    }
}

// Stop runs first, so the previous search, its thread and its deadline are gone before a new plan
// is built. A tunnel with a host connects only to that host. A proxy uses only the given host as
// its locator. Otherwise the plan is locator1, locator2, each Proxy.dat entry, then the fixed
// fallback server.
bool TLocateMgmt::Start(bool proxy, bool tunnel, int32_t number, uint16_t port,
                        const std::string& host) {
    Stop();
    RegisterRelayProcs();
    std::lock_guard lk(mu_);
    stopping_ = false;
    running_ = true;
    proxy_ = proxy;
    tunnel_ = tunnel;
    number_ = number;
    direct_ = false;
    fixed_ = RouteEntry{};
    fixedUsed_ = false;
    list_.clear();
    listIndex_ = 0;
    if (tunnel && !host.empty()) {
        fixed_.kind = kRouteTunnel;
        fixed_.host = host;
        fixed_.port = port;
        direct_ = true;
    } else if (proxy) {
        RouteEntry e;
        e.kind = kRouteLocator;
        e.host = host;
        e.port = port;
        list_.push_back(e);
    } else {
        RouteEntry a, b;
        a.kind = kRouteLocator;
        a.host = settings_.locator1.host;
        a.port = settings_.locator1.port;
        b.kind = kRouteLocator2;
        b.host = settings_.locator2.host;
        b.port = settings_.locator2.port;
        if (!a.host.empty()) list_.push_back(a);
        if (!b.host.empty()) list_.push_back(b);
        for (auto& p : ReadProxyFile(settings_.appDir + "Proxy.dat")) list_.push_back(p);
        fixed_.kind = kRouteTcpServer;
        fixed_.host = settings_.fallback.host;
        fixed_.port = settings_.fallback.port;
    }
    {
        std::lock_guard glk(g_locatorMu);
        // A search started meanwhile on another thread is retired, never joined under the lock.
        if (thread_) {
            thread_->Stop();
            retired_.push_back(std::move(thread_));
        }
        thread_ = std::make_unique<TLocateTrd>(*this, log_);
    }
    // The thread is started outside both locks, and NextStep then makes the first attempt; false
    // means there was nothing to try.
    thread_->Start();
    return NextStep();
}

// The thread is taken out under both locks, so relay callbacks see no thread from that moment. It
// is joined outside them.
void TLocateMgmt::StopThread() {
    std::unique_ptr<TLocateTrd> t;
    {
        std::lock_guard lk(mu_);
        std::lock_guard glk(g_locatorMu);
        t = std::move(thread_);
    }
    if (!t) return;
    t->Stop();
    // A callback on the locate thread that starts a new search cannot wait for
    // its own thread: that one is joined later.
    if (t->ThreadId() == std::this_thread::get_id()) {
        std::lock_guard lk(mu_);
        retired_.push_back(std::move(t));
    } else {
        t.reset();
    }
}

// Retired threads are removed under mu_ but destroyed, and so joined, only after the lock is
// released.
void TLocateMgmt::JoinRetired() {
    // The host's thread and a callback on the locate thread both get here.
    const auto self = std::this_thread::get_id();
    std::vector<std::unique_ptr<TLocateTrd>> done;
    {
        std::lock_guard lk(mu_);
        // A callback joins only the retired threads that have ended: two callbacks
        // that each waited for the other's thread would wait forever. The rest are
        // joined by the host's next stop.
        bool inCallback = false;
        for (const auto& t : retired_)
            if (t->ThreadId() == self) inCallback = true;
        {
            std::lock_guard glk(g_locatorMu);
            if (thread_ && thread_->ThreadId() == self) inCallback = true;
        }
        for (auto it = retired_.begin(); it != retired_.end();) {
            if ((*it)->ThreadId() != self && (!inCallback || (*it)->Finished())) {
                done.push_back(std::move(*it));
                it = retired_.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Joined outside the lock: a retired thread may still be finishing a callback that needs it.
    done.clear();
}

// The tunnel client is destroyed outside mu_.
void TLocateMgmt::StopTunnel() {
    std::unique_ptr<TStunnelClient> tc;
    {
        std::lock_guard lk(mu_);
        tc = std::move(tunnelClient_);
    }
    tc.reset();
}

// The order matters. stopping_ is set first so a waiting tunnel start gives up. running_ is
// cleared so callbacks drop their work. The HTTP exchange ends before the thread is stopped, and
// the deadline job is removed before g_locator is cleared. keepTunnel leaves a working tunnel
// client in place.
void TLocateMgmt::Stop(bool keepTunnel) {
    stopping_ = true;  // ends a tunnel start that is still waiting
    {
        std::lock_guard lk(mu_);
        running_ = false;
    }
    std::unique_ptr<TServiceLocater> loc;
    {
        std::lock_guard lk(mu_);
        loc = std::move(locater_);
    }
    loc.reset();
    StopThread();
    JoinRetired();
    {
        std::lock_guard lk(mu_);
        list_.clear();
        awaitingRelay_ = false;
    }
    Disarm();
    if (!keepTunnel) StopTunnel();
    {
        std::lock_guard lk(g_locatorMu);
        if (g_locator == this) g_locator = nullptr;
    }
}

// Any earlier connection is closed and its signals cleared before the new attempt. The connect
// deadline is armed before Open, so a connect that never completes still times out.
void TLocateMgmt::ConnectLink(const std::string& host, uint16_t port) {
    link_.Close();
    if (thread_) {
        // Nothing an earlier attempt signalled may count for this one.
        thread_->next.Reset();
        thread_->success.Reset();
    }
    ArmDeadline(false, settings_.connectTimeoutMs);
    link_.SetOnConnect([this](TCoustmSockt2&) { OnLinkConnected(); });
    link_.SetOnError(
        [this](TCoustmSockt2&, int, const std::string& text, int) { OnLinkError(text); });
    link_.SetOnDisconnect({});
    link_.SetHost(host);
    link_.SetPort(port);
    link_.Open();
}

// With a direct plan, the fixed entry is tried once. Otherwise each call asks the next locator.
// Once the list is used up, the fixed fallback is tried once, except in tunnel mode. For example,
// with locator1, locator2, proxy A and fallback F, calls ask 1, 2 and A, connect F, then return
// false and the caller raises OnGaveUp.
bool TLocateMgmt::NextStep() {
    std::lock_guard lk(mu_);
    if (!running_) return false;
    if (direct_) {
        if (fixedUsed_ || fixed_.host.empty() || fixed_.port == 0) return false;
        fixedUsed_ = true;
        phase_ = kTrying;
        stage_ = 2;
        servers_.clear();
        others_.clear();
        current_ = fixed_;
        currentOther_ = RouteEntry{};
        LogFmt(2, Fmt("Direct connect to %s:%d.", fixed_.host, fixed_.port));
        ConnectLink(fixed_.host, fixed_.port);
        return true;
    }
    if (listIndex_ >= list_.size()) {
        if (!tunnel_ && !fixedUsed_ && !fixed_.host.empty() && fixed_.port != 0) {
            fixedUsed_ = true;
            phase_ = kTrying;
            stage_ = 2;
            servers_.clear();
            others_.clear();
            current_ = fixed_;
            currentOther_ = RouteEntry{};
            ConnectLink(fixed_.host, fixed_.port);
            return true;
        }
        return false;
    }
    RouteEntry e = list_[listIndex_++];
    return AskLocator(e);
}

// The previous locater is destroyed first, and all per-locator progress is reset. A missing host
// falls back to locator1 and a missing port to 80. The finished callback captures the current
// thread pointer and signals only if that thread is still the search's own under g_locatorMu.
bool TLocateMgmt::AskLocator(const RouteEntry& entry) {
    std::unique_ptr<TServiceLocater> old = std::move(locater_);
    old.reset();
    phase_ = kAsking;
    stage_ = 0;
    serverIndex_ = otherIndex_ = 0;
    info_ = LinkInfo{};
    awaitingRelay_ = false;
    if (thread_) {
        thread_->next.Reset();
        thread_->success.Reset();
    }
    link_.Close();
    link_.SetOnConnect([this](TCoustmSockt2&) { OnLinkConnected(); });
    link_.SetOnError(
        [this](TCoustmSockt2&, int, const std::string& text, int) { OnLinkError(text); });
    link_.SetOnDisconnect({});

    std::string host = entry.host.empty() ? settings_.locator1.host : entry.host;
    uint16_t port = entry.port ? entry.port : 80;
    // Armed before the line is written: whoever waits for the line may count on the time-out.
    ArmDeadline(false, settings_.connectTimeoutMs);
    if (entry.kind == kRouteHttpProxy)
        LogFmt(3, Fmt("Connect to http proxy %s:%d.", host, port));
    else
        LogFmt(3, Fmt("Connect to %s:%d.", host, port));
    locater_ = std::make_unique<TServiceLocater>(log_, &proxyWriter_, settings_.locator1.host);
    TLocateTrd* t = thread_.get();
    return locater_->Start(proxy_, entry.kind == kRouteHttpProxy, number_, port, host,
                           [this, t](int status) {
                               switch (status) {
                                   case TServiceLocater::kDone:
                                       LogFmt(2, "Locate server succ.");
                                       break;
                                   case TServiceLocater::kConnectError:
                                       LogFmt(2, "TCP Error.");
                                       break;
                                   case TServiceLocater::kInvalid:
                                       LogFmt(2, "Invalid data.");
                                       break;
                                   default:
                                       break;
                               }
                               // The search may have been stopped or restarted on
                               // another thread meanwhile: only its own thread is told.
                               std::lock_guard glk(g_locatorMu);
                               if (!t || thread_.get() != t) return;
                               if (status == TServiceLocater::kDone)
                                   t->success.Set();
                               else
                                   t->next.Set();
                           });
}

// A failure while asking moves to the next locator. A failure while trying moves to the next
// server, channel or tunnel.
void TLocateMgmt::ThreadNext() {
    std::unique_lock lk(mu_);
    if (!running_) return;
    if (phase_ == kAsking) {
        if (!NextStep()) {
            lk.unlock();
            if (OnGaveUp) OnGaveUp();
        }
    } else if (phase_ == kTrying) {
        TryNextServer();
    }
}

// While asking, success means the locater's lists are ready and trying starts with the first
// server. While trying, it means the link is up. OnConnected is then called outside mu_ with a
// copy of the link info.
void TLocateMgmt::ThreadSuccess() {
    std::unique_lock lk(mu_);
    if (!running_) return;
    if (phase_ == kAsking) {
        if (locater_) {
            servers_ = locater_->Servers();
            others_ = locater_->Others();
        }
        serverIndex_ = otherIndex_ = 0;
        stage_ = 0;
        phase_ = kTrying;
        TryNextServer();
    } else if (phase_ == kTrying) {
        phase_ = kDone;
        awaitingRelay_ = false;
        LinkInfo info = info_;
        lk.unlock();
        if (OnConnected) OnConnected(info);
    }
}

void TLocateMgmt::Rearm() {
    if (thread_) thread_->rearm.Set();
}

// The time-out is rounded up to whole ticks and clamped to 1..65535. With tickMs 1000, 5000 ms
// gives 5 ticks, 1500 ms gives 2, and 1 ms gives 1. The new event is reached by the thread through
// Rearm.
void TLocateMgmt::ArmDeadline(bool relay, int ms) {
    std::lock_guard lk(mu_);
    // After the removal the old job fires no more; a fresh event keeps a firing
    // that came just before from counting for the new time-out.
    ticks_.RemoveJob(deadlineJob_);
    const int tickMs = settings_.tickMs > 0 ? settings_.tickMs : 1000;
    const int count = std::clamp((ms + tickMs - 1) / tickMs, 1, 65535);
    deadline_ = std::make_shared<jx::TJxEvent>(true, false);
    deadlineRelay_ = relay;
    deadlineJob_ = ticks_.AddJob(uint16_t(count), jx::JOB_SET_EVENT, false,
                                 reinterpret_cast<intptr_t>(deadline_.get()), 0, 0, 0);
    Rearm();
}

void TLocateMgmt::Disarm() {
    std::lock_guard lk(mu_);
    ticks_.RemoveJob(deadlineJob_);
    deadline_.reset();
}

std::shared_ptr<jx::TJxEvent> TLocateMgmt::CurrentDeadline() {
    std::lock_guard lk(mu_);
    return deadline_;
}

// During a relay open, only a relay deadline counts. If the link is connected and waiting for an
// answer, the check is repeated a tick later. A silent locator is abandoned for the next step, and
// a connect that never completes moves on to the next server.
void TLocateMgmt::ThreadTimeout(const jx::TJxEvent* fired) {
    std::unique_lock lk(mu_);
    if (!fired || fired != deadline_.get()) return;  // re-armed or disarmed meanwhile
    const bool relay = deadlineRelay_;
    Disarm();
    if (!running_ || phase_ == kDone) return;
    if (phase_ == kTrying && awaitingRelay_) {
        if (!relay) return;
        // The relay never answered: move on.
        LogFmt(2, "Relay channel did not open in time.");
        awaitingRelay_ = false;
        TryNextServer();
        return;
    }
    if (phase_ == kTrying && link_.Connected()) {
        // Connected, waiting for the server's answer: look again at the next tick.
        ArmDeadline(false, 1);
        return;
    }
    // A locator or server that takes the connection and then says nothing, or
    // never completes it, must not hold the login for ever.
    if (phase_ == kAsking) {
        LogFmt(2, "Locater timeout.");
        if (locater_) locater_->Stop();
        if (!NextStep()) {
            lk.unlock();
            if (OnGaveUp) OnGaveUp();
        }
        return;
    }
    LogFmt(2, Fmt("Connect to TCP %s:%d timeout.", link_.Host(), link_.Port()));
    TryNextServer();
}

// Stage 0 tries the plain TCP servers in order, except in tunnel mode. Stage 1 walks others_:
// without a tunnel it pairs each relay entry with every server in turn; in tunnel mode it takes
// only tunnel entries. For example, servers S1 and S2 with one relay R give S1, S2, S1 via R, S2
// via R. When everything is used up, the next locator is asked.
void TLocateMgmt::TryNextServer() {
    link_.Close();
    awaitingRelay_ = false;
    currentOther_ = RouteEntry{};
    if (stage_ == 0 && !tunnel_) {
        if (serverIndex_ < servers_.size()) {
            current_ = servers_[serverIndex_++];
            LogFmt(3, Fmt("Try connect to TCPServer %s:%d.", current_.host, current_.port));
            ConnectLink(current_.host, current_.port);
            return;
        }
        stage_ = 1;
        otherIndex_ = 0;
        serverIndex_ = 0;
    }
    if (stage_ == 0) stage_ = 1;
    while (stage_ == 1 && otherIndex_ < others_.size()) {
        const RouteEntry& e = others_[otherIndex_];
        bool isTunnel = e.kind == kRouteTunnel;
        if (isTunnel != tunnel_ || (!isTunnel && e.kind != kRouteTurn)) {
            ++otherIndex_;
            continue;
        }
        if (e.kind == kRouteTurn) {
            if (serverIndex_ >= servers_.size()) {
                ++otherIndex_;
                serverIndex_ = 0;
                continue;
            }
            current_ = servers_[serverIndex_++];
            currentOther_ = e;
            char text[700];
            std::snprintf(text, sizeof text, "Try connect to %s:%d with TurnServer %s:%d.",
                          current_.host.c_str(), current_.port, e.host.c_str(), e.port);
            LogFmt(3, text);
            ConnectLink(e.host, e.port);
            return;
        }
        // Tunnel entry.
        if (stopping_) return;
        ++otherIndex_;
        current_ = e;
        currentOther_ = e;
        LogFmt(3, Fmt("Try connect to StunnelServer %s:%d", e.host, e.port));
        tunnelClient_.reset();
        tunnelClient_ = std::make_unique<TStunnelClient>(log_);
        TunnelConfig cfg;
        cfg.program = settings_.stunnelProgram;
        cfg.caFile = settings_.stunnelCaFile;
        cfg.checkHost = settings_.stunnelCheckHost;
        cfg.acceptPort = settings_.tunnelAcceptPort;
        cfg.startTimeoutMs = settings_.tunnelStartTimeoutMs;
        // The start waits for the local client, and the callback lets Stop cut that wait short. A
        // failed start skips to the next tunnel entry.
        if (!tunnelClient_->Start(cfg, e.host, e.port, [this] { return stopping_.load(); })) {
            // Never connect to the tunnel port when our own client is not there.
            tunnelClient_.reset();
            continue;
        }
        ConnectLink("127.0.0.1", settings_.tunnelAcceptPort);
        return;
    }
    LogFmt(3, others_.empty() ? "No active service find." : "active servers cannt connect.");
    phase_ = kDone;
    if (!NextStep()) {
        if (OnGaveUp) OnGaveUp();
    }
}

// A plain server counts as reached once TCP connects. For a relay entry, this one-time credentials
// are fetched and a stream channel is created and opened toward current_. The result arrives later
// through TurnEventProc. The relay deadline is armed before OpenChannel, so a channel that never
// answers is abandoned.
void TLocateMgmt::OnLinkConnected() {
    std::lock_guard lk(mu_);
    if (!running_ || phase_ != kTrying || !thread_) return;
    LogFmt(2, Fmt("Connect to TCP %s:%d succ.", link_.Host(), link_.Port()));
    info_ = LinkInfo{};
    if (currentOther_.kind != kRouteTurn) {
        if (OnRelayUpdate) OnRelayUpdate(info_);
        thread_->success.Set();
        return;
    }
    const RouteEntry& relay = currentOther_;
    turn::Credentials creds;
    int r = turn::GetOneTimeCredentials(relay.host.c_str(), relay.port2, relay.user.c_str(),
                                        relay.password.c_str(), creds, 1);
    auto moveOn = [&] {
        if (OnRelayUpdate) OnRelayUpdate(LinkInfo{});
        link_.Close();
        thread_->next.Set();
    };
    if (r != 0) {
        LogFmt(0, "GetOneTimeCredentials FAIL, ERROR ID " + std::to_string(r));
        moveOn();
        return;
    }
    uint32_t handle = 0;
    r = turn::CreateChannel(handle, turn::kStreamChannel);
    char text[128];
    if (r != 0) {
        LogFmt(0, "CreateChannel FAIL, ERROR ID " + std::to_string(r));
        moveOn();
        return;
    }
    std::snprintf(text, sizeof text, "CreateChannel SUCC, Handle 0x%08x", handle);
    LogFmt(3, text);
    info_.channel = handle;
    openingChannel_ = handle;
    info_.user = relay.user;
    info_.password = relay.password;
    info_.port2 = relay.port2;
    if (OnRelayUpdate) OnRelayUpdate(info_);
    LogFmt(3, Fmt("OpenChannel to %s:%d...", current_.host, current_.port));
    awaitingRelay_ = true;
    ArmDeadline(true, settings_.relayOpenTimeoutMs);
    r = turn::OpenChannel(handle, current_.host.c_str(), current_.port, creds);
    if (r != 0) {
        LogFmt(0, "OpenChannel return FAIL, ERROR ID " + std::to_string(r));
        awaitingRelay_ = false;
        moveOn();
        return;
    }
    std::snprintf(text, sizeof text, "OpenChannel return SUCC, Handle 0x%08x", handle);
    LogFmt(3, text);
}

// Errors outside the trying phase are ignored. Otherwise the link is closed and the thread moves
// on to the next route.
void TLocateMgmt::OnLinkError(const std::string& text) {
    std::lock_guard lk(mu_);
    if (!running_ || phase_ != kTrying || !thread_) return;
    char buf[600];
    std::snprintf(buf, sizeof buf, "Connect to TCP %s:%d fail, %s", link_.Host().c_str(),
                  link_.Port(), text.c_str());
    LogFmt(2, buf);
    link_.Close();
    thread_->next.Set();
}

}  // namespace morvandel
