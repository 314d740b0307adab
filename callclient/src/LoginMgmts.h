// Server locator: asks a locator service over HTTP for the signalling servers,
// then tries them directly, through a relay server or through the TLS tunnel
// until the link connects.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "GotoDataDef.h"
#include "Settings.h"
#include "Sockts2.h"
#include "Stunnel.h"
#include "foundation/JxSysUtils.h"
#include "foundation/MMTimerIRQs.h"
#include "turnclient/TurnClient.h"

namespace morvandel {

// Keeps "Proxy.dat" on a thread of its own, so that logging in never waits for the
// disk; the file is still replaced whole (a kill leaves the old or the new one). The
// destructor waits for the write in progress.
class TProxyFileWriter : public jx::TJxObject {
public:
    TProxyFileWriter(jx::TLogMethod log, std::string path);
    ~TProxyFileWriter() override;
    TProxyFileWriter(const TProxyFileWriter&) = delete;
    TProxyFileWriter& operator=(const TProxyFileWriter&) = delete;

    void Write(std::vector<RouteEntry> proxies);
    // Waits until what was given has been written.
    void Flush();

private:
    std::string path_;
    std::mutex mu_;
    std::thread thread_;
};

// One HTTP request to a locator service.
class TServiceLocater : public jx::TJxObject {
public:
    enum Status : int { kDone = 0, kConnectError = 2, kInvalid = 4 };
    using Finished = std::function<void(int status)>;

    // proxies: where the proxies of a server list go (none: they are not kept).
    TServiceLocater(jx::TLogMethod log, TProxyFileWriter* proxies, std::string locatorHost);
    ~TServiceLocater() override;

    // Connects and sends the request; false when the connection could not be started.
    bool Start(bool post, bool throughProxy, int32_t number, uint16_t port, const std::string& host,
               Finished finished);
    void Stop();

    const std::vector<RouteEntry>& Servers() const { return servers_; }
    const std::vector<RouteEntry>& Others() const { return others_; }

private:
    void OnRead(TTCPClient& http);
    void Parse(const uint8_t* body, size_t len);

    TProxyFileWriter* proxies_;
    std::string locatorHost_;
    std::string request_;
    bool post_ = false;
    std::vector<uint8_t> buf_;
    size_t fill_ = 0;
    std::vector<RouteEntry> servers_;
    std::vector<RouteEntry> others_;
    std::atomic<int> status_{kDone};
    Finished finished_;
    std::unique_ptr<TTCPClient> http_;
};

class TLocateMgmt : public jx::TJxObject {
public:
    struct LinkInfo {
        uint32_t channel = 0;
        std::string user;
        std::string password;
        uint16_t port2 = 0;
    };
    using LinkEvent = std::function<void(const LinkInfo&)>;

    // ticks: the endpoint's tick service, which counts every time-out; it outlives this.
    TLocateMgmt(jx::TLogMethod log, TTCPClient& link, Settings settings, jx::TTimerIRQ& ticks);
    ~TLocateMgmt() override;

    // False when the first step found nothing to try or could not start.
    bool Start(bool proxy, bool tunnel, int32_t number, uint16_t port, const std::string& host);
    // keepTunnel: leave a tunnel client we started running (the link through it
    // still has to carry the logout); StopTunnel ends it later.
    void Stop(bool keepTunnel = false);
    void StopTunnel();

    // Events (set before Start): connected link, relay update, gave up.
    LinkEvent OnConnected;
    LinkEvent OnRelayUpdate;
    std::function<void()> OnGaveUp;

    // Registers the locator's relay procedures.
    void RegisterRelayProcs();
    const Settings& GetSettings() const { return settings_; }

private:
    class TLocateTrd;
    enum Phase : uint8_t { kAsking = 0, kTrying = 1, kDone = 2 };

    static void TurnEventProc(void* ctx, int32_t code, const uint8_t* data, int32_t value,
                              uint32_t channel);
    static void TurnSendProc(void* ctx, int32_t code, const uint8_t* data, int32_t count,
                             uint32_t channel);

    bool NextStep();
    bool AskLocator(const RouteEntry& entry);
    void TryNextServer();
    void ConnectLink(const std::string& host, uint16_t port);
    void OnLinkConnected();
    void OnLinkError(const std::string& text);
    void ThreadNext();
    void ThreadSuccess();
    // fired: the time-out event that was set.
    void ThreadTimeout(const jx::TJxEvent* fired);
    // Tells the locate thread that the time-out changed.
    void Rearm();
    // Arms the one time-out (of the attempt, or of the relay channel) in ticks.
    void ArmDeadline(bool relay, int ms);
    void Disarm();
    std::shared_ptr<jx::TJxEvent> CurrentDeadline();
    void StopThread();
    void JoinRetired();

    std::recursive_mutex mu_;
    Settings settings_;
    TTCPClient& link_;
    RouteEntry fixed_;
    bool fixedUsed_ = false;
    std::vector<RouteEntry> list_;
    bool running_ = false;
    size_t listIndex_ = 0;
    int32_t number_ = 0;
    bool tunnel_ = false;
    bool direct_ = false;
    bool proxy_ = false;
    std::unique_ptr<TLocateTrd> thread_;
    std::vector<std::unique_ptr<TLocateTrd>> retired_;  // under mu_
    TProxyFileWriter proxyWriter_;                      // outlives every locater
    std::unique_ptr<TServiceLocater> locater_;
    std::unique_ptr<TStunnelClient> tunnelClient_;

    // Trying servers.
    Phase phase_ = kAsking;
    uint8_t stage_ = 0;  // 0 signalling servers directly, 1 relay and tunnel entries
    size_t serverIndex_ = 0;
    size_t otherIndex_ = 0;
    std::vector<RouteEntry> servers_;
    std::vector<RouteEntry> others_;
    RouteEntry current_;       // the signalling server (or fixed entry) being tried
    RouteEntry currentOther_;  // the relay or tunnel entry, kind 0 when none
    bool awaitingRelay_ = false;
    jx::TTimerIRQ& ticks_;
    jx::TTimerJobPtr deadlineJob_;
    std::shared_ptr<jx::TJxEvent> deadline_;  // set by deadlineJob_ when time runs out
    bool deadlineRelay_ = false;
    std::atomic<uint32_t> openingChannel_{0};
    std::atomic<bool> stopping_{false};
    LinkInfo info_;
};

}  // namespace morvandel
