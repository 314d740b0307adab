// The whole local service in one object, for the executable and for tests:
//
//   LocalService svc(config);
//   svc.Start("127.0.0.1");            // any free ports; svc.LocatorPort(), svc.SignallingPort()
//   svc.Faults().Silence(true);        // scripted faults, any thread
//   svc.SendVoicemailNotice(10001, 3, 1);
//
// One loop thread serves every socket; Stop (or the destructor) joins it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "localservice/config.h"
#include "localservice/event_loop.h"
#include "localservice/faults.h"
#include "localservice/locator_server.h"
#include "localservice/service_log.h"
#include "localservice/signalling_server.h"

namespace localservice {

class LocalService {
public:
    explicit LocalService(ServiceConfig config);
    ~LocalService();
    LocalService(const LocalService&) = delete;
    LocalService& operator=(const LocalService&) = delete;

    // Binds the ports of the configuration on its address.
    void Start();
    // Binds free ports on the given address (tests).
    void Start(const std::string& address);
    void Start(const std::string& address, std::uint16_t locatorPort, std::uint16_t signallingPort);
    void Stop();
    bool Running() const { return loop_.Running(); }

    std::uint16_t LocatorPort() const { return locatorPort_; }
    std::uint16_t SignallingPort() const { return signallingPort_; }
    const std::string& Address() const { return address_; }
    // The address the locator names for servers of this service.
    std::string AdvertisedHost() const;

    FaultScript& Faults() { return faults_; }
    ServiceLog& Log() { return log_; }
    const ServiceConfig& Config() const { return config_; }

    // Replaces what the locator lists after our own signalling server (relay, tunnel, proxy
    // and further servers). Any thread.
    void SetRoutes(std::vector<RouteEntry> routes);
    // A voicemail notice to the registered client of number; false when none is registered.
    bool SendVoicemailNotice(std::int32_t number, std::int32_t newCount, std::int32_t oldCount);
    // Closes every client link at once.
    void DropAllLinks();
    // Closes the link of one registered user, as the keep-alive time running out does.
    void DropLinkOf(std::int32_t number);
    std::vector<std::int32_t> RegisteredNumbers();
    std::size_t LinkCount();
    // Waits (up to timeout) until number is registered, or no longer registered.
    bool WaitRegistered(std::int32_t number, bool registered = true,
                        std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Codes of the packets the signalling server received, oldest first (the last 1000).
    std::vector<std::uint8_t> ReceivedCodes();
    void ClearReceived();
    // Waits (up to timeout) until a packet of this code has been received.
    bool WaitReceived(std::uint8_t packetCode,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10));

    // Extension seam for further servers of the service (relay, data server, external
    // address responder): started after the locator and signalling server, stopped first.
    class Component {
    public:
        virtual ~Component() = default;
        // On the caller's thread, before the loop runs; may watch sockets on loop.
        virtual void Start(EventLoop& loop, ServiceLog& log, const std::string& address) = 0;
        // On the loop thread.
        virtual void Stop() = 0;
    };
    // Before Start.
    void AddComponent(std::unique_ptr<Component> component);

    // Extension seam: a handler for one packet code (before Start, or any time from a test).
    void SetHandler(std::uint8_t packetCode, std::shared_ptr<PacketHandler> handler);
    // Runs fn on the service's thread and waits for it.
    void RunOnLoop(const std::function<void()>& fn) { loop_.RunSync(fn); }
    SignallingServer& Signalling() { return signalling_; }
    LocatorServer& Locator() { return locator_; }

private:
    std::vector<RouteEntry> LocatorEntries() const;

    ServiceConfig config_;
    ServiceLog log_;
    FaultScript faults_;
    EventLoop loop_;
    LocatorServer locator_;
    SignallingServer signalling_;
    std::vector<std::unique_ptr<Component>> components_;
    std::string address_;
    std::uint16_t locatorPort_ = 0;
    std::uint16_t signallingPort_ = 0;
};

}  // namespace localservice
