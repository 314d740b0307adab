/*
 * Ties the signalling server, the locator and added components to one event loop and one log.
 * Start binds both listeners and starts components on the caller's thread before the loop thread
 * runs, undoing what was done if a step throws. Afterwards the calls that touch signalling_ or the
 * locator go through RunSync, so that work happens on the loop thread while the caller waits. Stop
 * closes everything on the loop thread, components in reverse order, then ends the loop; PollUntil
 * lets callers wait for a condition checked there.
 */
#include "localservice/local_service.h"

#include <algorithm>
#include <thread>

namespace localservice {

LocalService::LocalService(ServiceConfig config)
    : config_(std::move(config)),
      locator_(loop_, log_),
      signalling_(loop_, log_, config_, faults_) {}

LocalService::~LocalService() {
    Stop();
}

void LocalService::Start() {
    Start(config_.address, config_.locatorPort, config_.signallingPort);
}

void LocalService::Start(const std::string& address) {
    Start(address, 0, 0);
}

void LocalService::Start(const std::string& address, std::uint16_t locatorPort,
                         std::uint16_t signallingPort) {
    if (Running()) return;
    address_ = address;
    // Bound before the loop runs, so a busy port fails here, in the caller.
    signalling_.Listen(address, signallingPort);
    try {
        locator_.Listen(address, locatorPort);
    } catch (...) {
        signalling_.Close();
        throw;
    }
    // Read back after binding, so a requested port of 0 is replaced by the one actually bound.
    signallingPort_ = signalling_.Port();
    locatorPort_ = locator_.Port();
    // Built only now because the own entry advertises the bound signallingPort_.
    locator_.SetEntries(LocatorEntries());
    locator_.SetWebRoot(config_.webRoot);
    std::size_t started = 0;
    try {
        for (; started < components_.size(); ++started)
            components_[started]->Start(loop_, log_, address);
    } catch (...) {
        // Only the components whose Start returned are stopped, newest first.
        for (std::size_t i = started; i-- > 0;) components_[i]->Stop();
        locator_.Close();
        signalling_.Close();
        throw;
    }
    // The loop thread starts last, once every listener and component is up.
    loop_.Start();
    log_.Write(LogLevel::Info, "LocalService",
               std::to_string(config_.accounts.size()) + " accounts; locator port " +
                   std::to_string(locatorPort_) + ", signalling port " +
                   std::to_string(signallingPort_));
}

void LocalService::Stop() {
    if (!Running()) return;
    // Run on the loop thread, so no handler fires while listeners and components are torn down;
    // components stop in reverse of start order.
    loop_.RunSync([this] {
        for (auto it = components_.rbegin(); it != components_.rend(); ++it) (*it)->Stop();
        locator_.Close();
        signalling_.Close();
    });
    // The loop's Stop then runs tasks posted meanwhile and joins the thread.
    loop_.Stop();
}

std::vector<RouteEntry> LocalService::LocatorEntries() const {
    std::vector<RouteEntry> entries;
    // With listOwnServer, the service's own signalling endpoint comes first, ahead of the
    // configured routes.
    if (config_.listOwnServer) {
        RouteEntry own;
        own.kind = RouteEntry::Kind::Signalling;
        own.host = AdvertisedHost();
        own.port = signallingPort_;
        entries.push_back(own);
    }
    entries.insert(entries.end(), config_.routes.begin(), config_.routes.end());
    return entries;
}

std::string LocalService::AdvertisedHost() const {
    if (!config_.advertise.empty()) return config_.advertise;
    // A wildcard bind address names no host a client can reach, so clients are pointed at loopback
    // unless advertise is set.
    return address_ == "0.0.0.0" ? "127.0.0.1" : address_;
}

void LocalService::SetRoutes(std::vector<RouteEntry> routes) {
    // routes is captured by reference; RunSync waits for the task, so it stays alive while the
    // task moves from it.
    loop_.RunSync([&] {
        config_.routes = std::move(routes);
        locator_.SetEntries(LocatorEntries());
    });
}

bool LocalService::SendVoicemailNotice(std::int32_t number, std::int32_t newCount,
                                       std::int32_t oldCount) {
    bool sent = false;
    // RunSync returns only after the task has run, so sent holds its result.
    loop_.RunSync([&] { sent = signalling_.SendVoicemailNotice(number, newCount, oldCount); });
    return sent;
}

void LocalService::DropAllLinks() {
    loop_.RunSync([this] { signalling_.DropAll(); });
}

void LocalService::DropLinkOf(std::int32_t number) {
    loop_.RunSync([this, number] {
        if (ClientLink* link = signalling_.FindRegistered(number))
            link->Close("keep-alive expired");
    });
}

std::vector<std::int32_t> LocalService::RegisteredNumbers() {
    std::vector<std::int32_t> numbers;
    loop_.RunSync([&] { numbers = signalling_.RegisteredNumbers(); });
    return numbers;
}

std::size_t LocalService::LinkCount() {
    std::size_t n = 0;
    loop_.RunSync([&] { n = signalling_.LinkCount(); });
    return n;
}

void LocalService::SetHandler(std::uint8_t packetCode, std::shared_ptr<PacketHandler> handler) {
    loop_.RunSync([&] { signalling_.SetHandler(packetCode, std::move(handler)); });
}

}  // namespace localservice

namespace localservice {

void LocalService::AddComponent(std::unique_ptr<Component> component) {
    components_.push_back(std::move(component));
}

namespace {
// Polls a condition on the loop thread until it holds or the time is up.
template <typename F>
bool PollUntil(EventLoop& loop, std::chrono::milliseconds timeout, F condition) {
    // The condition is checked at least once, even with a zero timeout, and between checks the
    // calling thread sleeps 5 ms outside the loop.
    auto deadline = EventLoop::Clock::now() + timeout;
    for (;;) {
        bool ok = false;
        loop.RunSync([&] { ok = condition(); });
        if (ok) return true;
        if (EventLoop::Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}
}  // namespace

bool LocalService::WaitRegistered(std::int32_t number, bool registered,
                                  std::chrono::milliseconds timeout) {
    return PollUntil(loop_, timeout,
                     [&] { return (signalling_.FindRegistered(number) != nullptr) == registered; });
}

std::vector<std::uint8_t> LocalService::ReceivedCodes() {
    std::vector<std::uint8_t> codes;
    loop_.RunSync([&] {
        // Copied on the loop thread, so the caller gets a snapshot and not a reference into
        // signalling_.
        codes.assign(signalling_.ReceivedCodes().begin(), signalling_.ReceivedCodes().end());
    });
    return codes;
}

void LocalService::ClearReceived() {
    loop_.RunSync([this] { signalling_.ClearReceived(); });
}

bool LocalService::WaitReceived(std::uint8_t packetCode, std::chrono::milliseconds timeout) {
    return PollUntil(loop_, timeout, [&] {
        const auto& codes = signalling_.ReceivedCodes();
        return std::find(codes.begin(), codes.end(), packetCode) != codes.end();
    });
}

}  // namespace localservice
