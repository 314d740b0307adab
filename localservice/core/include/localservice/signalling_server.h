// The signalling server: one TCP link per client, packets framed by their length field.
// It answers registration, unregistration, keep-alive and voicemail checks itself; other
// packet codes go to handlers registered with SetHandler (call routing, chat and presence
// plug in there), or are logged and dropped.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "localservice/config.h"
#include "localservice/event_loop.h"
#include "localservice/faults.h"
#include "localservice/limits.h"
#include "localservice/net.h"
#include "localservice/service_log.h"
#include "localservice/wire.h"

namespace localservice {

class SignallingServer;

// One client connection. Lives on the loop thread; handlers get it by reference for the
// duration of a call only (look links up again by number or id later).
class ClientLink {
public:
    int Id() const { return id_; }
    const std::string& Peer() const { return peer_; }
    bool Registered() const { return account_ != nullptr; }
    const Account* RegisteredAccount() const { return account_; }
    std::int32_t Number() const { return account_ ? account_->number : 0; }
    std::int32_t EndpointId() const { return endpointId_; }
    // The key the link's packets are signed with (the account's, once registered).
    const Key16& Key() const { return key_; }

    // Queues one complete packet (the scripted faults apply).
    void Send(Bytes packet);
    void Close(const std::string& why);
    bool Closed() const { return !fd_; }

private:
    friend class SignallingServer;
    using Clock = EventLoop::Clock;
    struct Chunk {
        Bytes bytes;
        std::size_t sent = 0;
        Clock::time_point notBefore;
    };

    ClientLink(SignallingServer& server, int id, int fd);
    void OnEvents(short revents);
    void ReadAll();
    void Pump();
    void FlushHeld();
    void Queue(Bytes bytes);

    SignallingServer& server_;
    int id_;
    UniqueFd fd_;
    ConnectionBudget::Slot slot_;
    std::string peer_;
    std::vector<std::uint8_t> in_;
    std::deque<Chunk> out_;
    std::size_t queued_ = 0;   // bytes in out_ not yet written
    std::vector<Bytes> held_;  // packets waiting to be coalesced
    EventLoop::TimerId heldTimer_ = 0;
    EventLoop::TimerId pumpTimer_ = 0;
    EventLoop::Clock::time_point lastHeard_ = EventLoop::Clock::now();
    bool closeWhenFlushed_ = false;
    const Account* account_ = nullptr;
    std::int32_t endpointId_ = 0;
    Key16 key_{};
};

// Receives the packets of one code (extension seam for later services).
class PacketHandler {
public:
    virtual ~PacketHandler() = default;
    // packet: one complete packet whose length field equals len (not yet checked further).
    virtual void OnPacket(SignallingServer& server, ClientLink& link, const std::uint8_t* packet,
                          std::size_t len) = 0;
    virtual void OnLinkClosed(SignallingServer&, ClientLink&) {}
    // After the link's registration was confirmed (once per handler object).
    virtual void OnRegistered(SignallingServer&, ClientLink&) {}
};

class SignallingServer {
public:
    SignallingServer(EventLoop& loop, ServiceLog& log, const ServiceConfig& config,
                     FaultScript& faults);
    ~SignallingServer();

    // Loop thread (or before the loop starts).
    void Listen(const std::string& address, std::uint16_t port);
    void Close();
    std::uint16_t Port() const { return port_; }
    void SetHandler(std::uint8_t packetCode, std::shared_ptr<PacketHandler> handler);

    ClientLink* FindRegistered(std::int32_t number);
    ClientLink* FindLink(int id);
    std::size_t LinkCount() const;
    std::vector<std::int32_t> RegisteredNumbers() const;
    bool SendVoicemailNotice(std::int32_t number, std::int32_t newCount, std::int32_t oldCount);
    void DropAll();
    // Codes of the packets received (whole and framed), oldest first; at most the last 1000.
    const std::deque<std::uint8_t>& ReceivedCodes() const { return received_; }
    void ClearReceived() { received_.clear(); }

    EventLoop& Loop() { return loop_; }
    ServiceLog& Log() { return log_; }
    FaultScript& Faults() { return faults_; }
    const ServiceConfig& Config() const { return config_; }

private:
    friend class ClientLink;
    void Accept();
    void OnPacket(ClientLink& link, const std::uint8_t* packet, std::size_t len);
    void OnRegistration(ClientLink& link, const std::uint8_t* packet, std::size_t len);
    void OnUnregistration(ClientLink& link, const std::uint8_t* packet, std::size_t len);
    void OnVoicemailCheck(ClientLink& link, const std::uint8_t* packet, std::size_t len);
    void Forget(ClientLink& link);
    std::uint32_t Tick() const;
    // Closes the links that stayed silent past the keep-alive time; re-arms itself.
    void SweepSilentLinks();

    EventLoop& loop_;
    ServiceLog& log_;
    const ServiceConfig& config_;
    FaultScript& faults_;
    UniqueFd listen_;
    std::uint16_t port_ = 0;
    int nextLinkId_ = 1;
    std::int32_t nextEndpointId_ = 1000;
    std::map<int, std::unique_ptr<ClientLink>> links_;
    std::map<std::uint8_t, std::shared_ptr<PacketHandler>> handlers_;
    EventLoop::Clock::time_point started_;
    std::deque<std::uint8_t> received_;
    EventLoop::TimerId sweepTimer_ = 0;
};

}  // namespace localservice
