// Chat, presence and friend requests in the local service: chat sessions and
// their invitations, message relay, presence notices, friend requests and
// answers, and delivery of what arrived for a user while offline.
//
//   auto relay = localservice::InstallChatRelay(service);   // before or after Start
//
// Everything runs on the service's loop thread.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <tuple>
#include <vector>

#include "localservice/local_service.h"
#include "localservice/signalling_server.h"

namespace localservice {

namespace chatreason {
constexpr std::int32_t kUnknownUser = 3;  // no account with that number
constexpr std::int32_t kOffline = 17;     // the addressee is not logged in
constexpr std::int32_t kNoSession = 80;   // the session is unknown or the sender is not in it
}  // namespace chatreason

class ChatRelay : public PacketHandler {
public:
    // Stored friend requests and answers wait this long after a login, so that the
    // client's chat manager exists when they arrive; any chat packet from the user
    // delivers them at once.
    // A message is answered "accepted" only once a member has acknowledged it; without
    // an acknowledgement within deliveryWait the sender gets a refusal (17), and a 67 if
    // the acknowledgement still comes later.
    explicit ChatRelay(std::chrono::milliseconds offlineDelay = std::chrono::milliseconds(500),
                       std::chrono::milliseconds deliveryWait = std::chrono::seconds(5));

    // A friend request or answer kept for a user who is offline.
    struct Stored {
        std::vector<std::uint8_t> packet;  // as received
        Key16 fromKey;                     // the key it was signed with
        std::int32_t from = 0;
    };
    using KeepStoredFn = std::function<void(std::int32_t to, const std::vector<Stored>& list)>;
    // What is kept for offline users also goes to keep (a file), an addressee's whole
    // list at each change (empty once delivered), before the sender is answered;
    // initial is what was kept before. Before the service starts.
    void KeepStored(std::map<std::int32_t, std::vector<Stored>> initial, KeepStoredFn keep);

    void OnPacket(SignallingServer& server, ClientLink& link, const std::uint8_t* packet,
                  std::size_t len) override;
    void OnLinkClosed(SignallingServer& server, ClientLink& link) override;
    void OnRegistered(SignallingServer& server, ClientLink& link) override;

    // For tests, on the loop thread: sessions held, members of one, packets waiting.
    std::size_t SessionCount() const { return sessions_.size(); }
    std::vector<std::int32_t> Members(const std::array<std::uint8_t, 16>& sessionId) const;
    std::size_t Waiting(std::int32_t number) const;
    // Messages relayed and not yet acknowledged by any member.
    std::size_t Unanswered() const { return pending_.size(); }
    // Answered "not received" and still awaiting a late acknowledgement.
    std::size_t AwaitedLate() const { return late_.size(); }

private:
    using Id = std::array<std::uint8_t, 16>;
    using Bytes = std::vector<std::uint8_t>;
    struct Session {
        std::int32_t serverNo = 0;
        std::vector<std::int32_t> members;
        std::set<std::int32_t> invited;
    };
    // Answered messages whose late acknowledgements are still passed on, at most.
    static constexpr std::size_t kMaxLate = 100000;

    // A relayed message waiting for a member's acknowledgement.
    using PendingKey = std::tuple<Id, std::int32_t, std::int32_t>;  // session, sender, sequence
    struct Pending {
        std::uint8_t identifier = 0;
        std::int32_t serverNo = 0;
        std::uint8_t kind = 1;
        std::set<std::int32_t> awaiting;
        std::uint64_t serial = 0;
        std::uint64_t lateTicket = 0;  // its place in lateOrder_
    };

    // Re-signs (and for messages re-masks) a packet for the addressee's key.
    static Bytes ForKey(const std::uint8_t* packet, std::size_t len, const Key16& from,
                        const Key16& to);
    bool Forward(SignallingServer& server, std::int32_t to, const std::uint8_t* packet,
                 std::size_t len, const Key16& from);
    void Store(std::int32_t to, const std::uint8_t* packet, std::size_t len, const Key16& from,
               std::int32_t sender);
    void Kept(SignallingServer& server, std::int32_t to);
    void DeliverStored(SignallingServer& server, std::int32_t number);
    // `linkLost`: the member's program went silent or logged in anew, and may still
    // acknowledge what it was sent; a secede ends that.
    void Leave(SignallingServer& server, std::int32_t number, bool linkLost);
    void LeaveSession(SignallingServer& server, const Id& id, std::int32_t number,
                      bool linkLost = false);
    // Answers the sender of a relayed message (reason 0: accepted) and forgets it.
    void Settle(SignallingServer& server, const PendingKey& key, std::int32_t reason);
    void Answer(SignallingServer& server, const PendingKey& key, const Pending& p,
                std::int32_t reason);
    // A member will not acknowledge anything more of a session (it left), or not on time
    // (its link was lost): what it was still sent is answered 17, and its late
    // acknowledgements are still passed on whenever they come.
    void StopAwaiting(SignallingServer& server, const Id& id, std::int32_t number, bool linkLost);
    // Keeps an answered message for late acknowledgements until one comes, every awaited
    // member left the session or the sender did (the oldest go first past kMaxLate).
    void KeepLate(const PendingKey& key, Pending p);
    void ForgetLate(std::map<PendingKey, Pending>::iterator late);
    void OnMessageAnswer(SignallingServer&, ClientLink&, const std::uint8_t*, std::size_t);

    void OnStart(SignallingServer&, ClientLink&, const std::uint8_t*, std::size_t);
    void OnInvite(SignallingServer&, ClientLink&, const std::uint8_t*, std::size_t);
    void OnInviteAnswer(SignallingServer&, ClientLink&, const std::uint8_t*, std::size_t);
    void OnMessage(SignallingServer&, ClientLink&, const std::uint8_t*, std::size_t);
    void OnToSession(SignallingServer&, ClientLink&, const std::uint8_t*, std::size_t);
    void OnSecede(SignallingServer&, ClientLink&, const std::uint8_t*, std::size_t);
    void OnPresence(SignallingServer&, ClientLink&, const std::uint8_t*, std::size_t);
    void OnFriendRequest(SignallingServer&, ClientLink&, const std::uint8_t*, std::size_t);
    void OnFriendAnswer(SignallingServer&, ClientLink&, const std::uint8_t*, std::size_t);

    std::chrono::milliseconds offlineDelay_;
    std::chrono::milliseconds deliveryWait_;
    std::map<PendingKey, Pending> pending_;
    // Refused on time-out but still awaited: a member's late acknowledgement is passed on.
    std::map<PendingKey, Pending> late_;
    std::map<std::uint64_t, PendingKey> lateOrder_;  // by lateTicket, oldest first
    std::uint64_t nextSerial_ = 1;
    std::map<Id, Session> sessions_;
    std::int32_t nextServerNo_ = 1;
    std::map<int, std::int32_t> linkNumbers_;  // link id -> number it registered as
    std::map<std::int32_t, std::vector<Stored>> stored_;
    KeepStoredFn keep_;
};

// Registers one relay for the chat, presence and friend-request codes (60-80).
std::shared_ptr<ChatRelay> InstallChatRelay(
    LocalService& service, std::chrono::milliseconds deliveryWait = std::chrono::seconds(5));

}  // namespace localservice
