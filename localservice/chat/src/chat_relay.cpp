/*
 * Relays chat, presence and friend-request packets between users registered with the signalling
 * server, and tracks session membership and friend packets kept for offline users. OnPacket checks
 * each packet's link, format and signature, then passes it by code to one handler; whatever
 * reaches another user goes through Forward, which re-signs it with ForKey for the addressee's
 * key. A message waits in pending_ until a member acknowledges it, the deliveryWait_ timer fires,
 * or StopAwaiting finds nobody left to wait for. Timed-out entries and entries for lost links are
 * copied into late_, so that a later acknowledgement still reaches the sender. Registrations and
 * closed links call Leave, which takes the user out of every session and settles what was awaited
 * from it.
 */
#include "localservice/chat_relay.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <optional>
#include <string>

#include "foundation/JxMD5.h"
#include "foundation/PackageCtrls.h"
#include "foundation/RadiusDef.h"

namespace localservice {

namespace {

// Tag under which every log line of this relay is written.
constexpr const char* kWho = "Chat";

// Packet codes handled here. InstallChatRelay registers codes 60 to 80, so codes in that range
// missing from this list reach OnPacket's default branch and are only logged.
enum : std::uint8_t {
    kStartReq = 60,
    kStartAck = 61,
    kStartNak = 62,
    kInviteReq = 63,
    kInviteAck = 64,
    kInviteNak = 65,
    kMessageReq = 66,
    kMessageAck = 67,
    kMessageNak = 68,
    kFileInvite = 69,
    kFileAck = 70,
    kFileNak = 71,
    kSecede = 76,
    kPresence = 77,
    kFriendReq = 78,
    kFriendAck = 79,
    kFriendNak = 80,
};

// Attribute types that the handlers read from packets and write into them.
enum : std::uint8_t {
    aNumber = 3,
    aReason = 9,
    aTick = 27,
    aServerNo = 33,
    aSessionId = 34,
    aSender = 35,
    aTarget = 36,
    aChunk = 37,
    aSequence = 38,
    aPresence = 44,
    aReplyWanted = 45,
    aMembers = 46,
    aMember = 47,
    aKind = 56,
    aScrambled = 67,
};

// Once a user has this many stored packets, Store drops the oldest before appending, so the list
// stays at 100 or fewer.
constexpr std::size_t kMaxStoredPerUser = 100;
// An invitation lists at most this many members, the first ones in join order: a 30-member session
// sends members 1 to 25.
constexpr int kMaxInvitedMembers = 25;

// Only the first attribute of the type counts: if it is not an int32 the result is nullopt, even
// when a later one is. A check such as Int(...) != me is true for nullopt, so a missing field
// counts as a mismatch.
std::optional<std::int32_t> Int(const jx::TAttribList& attrs, std::uint8_t type) {
    for (const auto& a : attrs)
        if (a.Type == type)
            return a.IsInt32() ? std::optional<std::int32_t>(a.AsInt32()) : std::nullopt;
    return std::nullopt;
}

// Same rule as Int: the first attribute of the type decides, and a wrong type gives nullopt.
std::optional<std::uint8_t> Byte(const jx::TAttribList& attrs, std::uint8_t type) {
    for (const auto& a : attrs)
        if (a.Type == type)
            return a.IsByte() ? std::optional<std::uint8_t>(a.AsByte()) : std::nullopt;
    return std::nullopt;
}

// Copies the 16 bytes of the first aSessionId attribute. Gives nullopt when that attribute is
// absent or is not an id.
std::optional<std::array<std::uint8_t, 16>> SessionIdOf(const jx::TAttribList& attrs) {
    for (const auto& a : attrs) {
        if (a.Type != aSessionId) continue;
        if (!a.IsId()) return std::nullopt;
        std::array<std::uint8_t, 16> id{};
        std::memcpy(id.data(), a.Value, 16);
        return id;
    }
    return std::nullopt;
}

// A packet of ours, signed with the addressee's key.
template <typename Fill>
std::vector<std::uint8_t> Make(std::uint8_t code, std::uint8_t identifier, const Key16& key,
                               Fill&& fill) {
    // The buffer holds the largest packet plus PACKET_KEY_SIZE bytes, the same room ForKey gives
    // Sign. It is cut to the length that Finish returns.
    std::vector<std::uint8_t> buf(jx::PACKET_MAX_SIZE + jx::PACKET_KEY_SIZE);
    jx::PacketWriter w(buf.data(), key.data());
    w.Begin(code, identifier);
    // The caller's lambda adds the attributes between Begin and Finish.
    fill(w);
    buf.resize(w.Finish());
    return buf;
}

std::string Num(std::int32_t n) {
    return std::to_string(n);
}

}  // namespace

ChatRelay::ChatRelay(std::chrono::milliseconds offlineDelay, std::chrono::milliseconds deliveryWait)
    : offlineDelay_(offlineDelay), deliveryWait_(deliveryWait) {}

// An unknown session gives an empty list.
std::vector<std::int32_t> ChatRelay::Members(const Id& sessionId) const {
    auto it = sessions_.find(sessionId);
    return it == sessions_.end() ? std::vector<std::int32_t>{} : it->second.members;
}

std::size_t ChatRelay::Waiting(std::int32_t number) const {
    auto it = stored_.find(number);
    return it == stored_.end() ? 0 : it->second.size();
}

// Works on a copy, so the caller's packet is left unchanged. Only message requests have their
// content rewritten; every packet is then re-signed for `to`.
ChatRelay::Bytes ChatRelay::ForKey(const std::uint8_t* packet, std::size_t len, const Key16& from,
                                   const Key16& to) {
    Bytes buf(packet, packet + len);
    if (packet[0] == kMessageReq) {
        // The text chunks are masked with the sender's key: unmask and mask again
        // with the addressee's, in the order the client's decoder reads them.
        jx::TAttribList attrs;
        jx::FormatProtocolData(buf.data(), len, attrs);
        // Chunks are re-masked unless an aScrambled byte other than 1 comes before them.
        std::uint8_t scrambled = 1;
        std::optional<std::array<std::uint8_t, 16>> mask;
        for (const auto& a : attrs) {
            if (a.Type == aScrambled && a.IsByte()) scrambled = a.AsByte();
            // The mask for each side is MD5 over the tick's 4 raw bytes followed by that side's
            // key. XOR-ing the two digests lets one pass over a chunk masked with the first digest
            // leave it masked with the second.
            if (a.Type == aTick && a.IsInt32()) {
                std::uint8_t src[20];
                std::array<std::uint8_t, 16> m1{}, m2{};
                std::memcpy(src, a.Value, 4);
                std::memcpy(src + 4, from.data(), 16);
                jx::MD5Digest(m1.data(), src, 20);
                std::memcpy(src + 4, to.data(), 16);
                jx::MD5Digest(m2.data(), src, 20);
                for (int i = 0; i < 16; ++i) m1[i] ^= m2[i];
                mask = m1;
            }
            // A chunk that comes before the tick attribute is left as it is, because no mask
            // exists yet. Byte i of a chunk uses mask byte i % 16, so byte 17 uses mask byte 1.
            if (a.Type == aChunk && scrambled == 1 && mask) {
                // attrs was parsed from buf itself, so a.Value points into buf; this arithmetic
                // gives a writable pointer to the same bytes.
                auto* v = buf.data() + (a.Value - buf.data());
                for (std::size_t i = 0; i < a.ValueLen(); ++i) v[i] ^= (*mask)[i % 16];
            }
        }
    }
    // Sign is given PACKET_KEY_SIZE bytes of room past the packet. The buffer is then cut back to
    // len, so only bytes within the packet's own length are sent.
    buf.resize(len + jx::PACKET_KEY_SIZE);
    jx::Sign(buf.data(), len, to.data());
    buf.resize(len);
    return buf;
}

// Returns false when the addressee is not registered. The caller then decides whether to store the
// packet, refuse it or drop it.
bool ChatRelay::Forward(SignallingServer& server, std::int32_t to, const std::uint8_t* packet,
                        std::size_t len, const Key16& from) {
    ClientLink* link = server.FindRegistered(to);
    if (!link) return false;
    link->Send(ForKey(packet, len, from, link->Key()));
    return true;
}

// For example, two friend requests from 5 to 7 leave only the second. A request and an answer from
// 5 are both kept, because their first bytes differ.
void ChatRelay::Store(std::int32_t to, const std::uint8_t* packet, std::size_t len,
                      const Key16& from, std::int32_t sender) {
    auto& list = stored_[to];
    // A newer packet of the same kind from the same user replaces the older one.
    list.erase(std::remove_if(
                   list.begin(), list.end(),
                   [&](const Stored& s) { return s.from == sender && s.packet[0] == packet[0]; }),
               list.end());
    if (list.size() >= kMaxStoredPerUser) list.erase(list.begin());
    list.push_back(Stored{Bytes(packet, packet + len), from, sender});
}

// Replaces the whole store with `initial`; nothing is merged.
void ChatRelay::KeepStored(std::map<std::int32_t, std::vector<Stored>> initial, KeepStoredFn keep) {
    stored_ = std::move(initial);
    keep_ = std::move(keep);
}

// Passes keep_ the addressee's full current list, or an empty list once nothing is left. An
// exception from keep_ is logged and not rethrown, so the handler that called this goes on, for
// example to send the offline refusal.
void ChatRelay::Kept(SignallingServer& server, std::int32_t to) {
    if (!keep_) return;
    // A static empty list keeps the reference valid while keep_ runs.
    static const std::vector<Stored> none;
    const auto it = stored_.find(to);
    try {
        keep_(to, it == stored_.end() ? none : it->second);
    } catch (const std::exception& e) {
        server.Log().Write(LogLevel::Error, kWho,
                           "packets kept for " + Num(to) + " not saved: " + e.what());
    }
}

// Does nothing when no packets are stored or the user is not registered, so the packets stay for
// later. Each one is re-signed from the key it arrived with to the current link's key; then the
// entry is erased and keep_ gets the empty list.
void ChatRelay::DeliverStored(SignallingServer& server, std::int32_t number) {
    auto it = stored_.find(number);
    if (it == stored_.end()) return;
    ClientLink* link = server.FindRegistered(number);
    if (!link) return;
    server.Log().Write(
        LogLevel::Info, kWho,
        "delivering " + std::to_string(it->second.size()) + " stored packet(s) to " + Num(number));
    for (const auto& s : it->second)
        link->Send(ForKey(s.packet.data(), s.packet.size(), s.fromKey, link->Key()));
    stored_.erase(it);
    Kept(server, number);
}

// Does nothing when the session is unknown or the user is not a member. The remaining registered
// members get a kSecede built by the relay. When the last member leaves, the session and its
// invitations are erased.
void ChatRelay::LeaveSession(SignallingServer& server, const Id& id, std::int32_t number,
                             bool linkLost) {
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return;
    auto& s = it->second;
    auto m = std::find(s.members.begin(), s.members.end(), number);
    if (m == s.members.end()) return;
    s.members.erase(m);
    StopAwaiting(server, id, number, linkLost);
    for (std::int32_t other : s.members) {
        if (ClientLink* link = server.FindRegistered(other))
            link->Send(Make(kSecede, 0, link->Key(), [&](jx::PacketWriter& w) {
                w.AddInt32(aServerNo, std::uint32_t(s.serverNo))
                    .Add(aSessionId, id.data(), 16)
                    .AddInt32(aNumber, std::uint32_t(number));
            }));
    }
    // `s` is not used after this, so erasing through `it` here is the last step.
    if (s.members.empty()) sessions_.erase(it);
}

// Session ids are collected first because LeaveSession can erase sessions_ entries, which would
// invalidate the loop's iterator. Pending invitations to the user are dropped as well, so a later
// login cannot accept them.
void ChatRelay::Leave(SignallingServer& server, std::int32_t number, bool linkLost) {
    std::vector<Id> ids;
    for (auto& [id, s] : sessions_) {
        s.invited.erase(number);
        if (std::find(s.members.begin(), s.members.end(), number) != s.members.end())
            ids.push_back(id);
    }
    for (const auto& id : ids) LeaveSession(server, id, number, linkLost);
}

// linkLost is true here, so messages still awaited from the old login are kept for a late
// acknowledgement over this new link. If a chat packet arrives before the timer fires, OnPacket
// delivers the stored packets first, and the timer then finds nothing left.
void ChatRelay::OnRegistered(SignallingServer& server, ClientLink& link) {
    const std::int32_t number = link.Number();
    linkNumbers_[link.Id()] = number;
    // A new login starts without sessions: whatever the last one held is left.
    Leave(server, number, true);
    if (stored_.count(number)) {
        SignallingServer* srv = &server;
        server.Loop().After(offlineDelay_, [this, srv, number] { DeliverStored(*srv, number); });
    }
}

// Only links that registered are known here. If the user is already registered over another link,
// the sessions and presence are left alone.
void ChatRelay::OnLinkClosed(SignallingServer& server, ClientLink& link) {
    auto it = linkNumbers_.find(link.Id());
    if (it == linkNumbers_.end()) return;
    const std::int32_t number = it->second;
    linkNumbers_.erase(it);
    ClientLink* now = server.FindRegistered(number);
    if (now && now != &link) return;  // logged in again elsewhere
    Leave(server, number, true);
    // The program may have crashed without a word: everyone else learns that
    // the user is offline now, not never.
    for (std::int32_t other : server.RegisteredNumbers()) {
        if (other == number) continue;
        ClientLink* to = server.FindRegistered(other);
        if (!to) continue;
        // Each notice is built and signed separately for its recipient: presence byte 0, with no
        // reply asked.
        to->Send(Make(kPresence, 0, to->Key(), [&](jx::PacketWriter& w) {
            w.AddInt32(aSender, static_cast<std::uint32_t>(number))
                .AddInt32(aTarget, static_cast<std::uint32_t>(other))
                .AddByte(aPresence, 0)
                .AddByte(aReplyWanted, 0);
        }));
    }
}

// The checks run in this order: a registered number (or a secede after logout), a well-formed
// packet, then a signature made with the link's key. A packet that fails any check is logged and
// dropped without an answer.
void ChatRelay::OnPacket(SignallingServer& server, ClientLink& link, const std::uint8_t* packet,
                         std::size_t len) {
    const std::uint8_t code = packet[0];
    std::int32_t me = link.Registered() ? link.Number() : 0;
    if (!me) {
        // After a logout the client still secedes its sessions on the same link.
        auto it = linkNumbers_.find(link.Id());
        // The entry recorded at registration stays until OnLinkClosed, so a secede sent after
        // logout still finds the user's number.
        if (code == kSecede && it != linkNumbers_.end()) me = it->second;
    }
    if (!me) {
        server.Log().Write(
            LogLevel::Warn, kWho,
            "packet " + Num(code) + " from unregistered link " + link.Peer() + " dropped");
        return;
    }
    jx::TAttribList attrs;
    if (int r = jx::FormatProtocolData(packet, len, attrs); r != jx::PARSE_OK) {
        server.Log().Write(
            LogLevel::Warn, kWho,
            "packet " + Num(code) + " from " + Num(me) + " dropped: " + jx::ParserResultText(r));
        return;
    }
    if (!jx::VerifyAuthenticator(packet, len, link.Key().data())) {
        server.Log().Write(LogLevel::Warn, kWho,
                           "packet " + Num(code) + " from " + Num(me) + " not signed with its key");
        return;
    }
    // Stored packets go out before this packet is handled, so a packet from a user who just logged
    // in is not handled ahead of them.
    if (link.Registered()) {
        linkNumbers_[link.Id()] = me;
        DeliverStored(server, me);
    }
    // Each handler parses the packet again itself.
    switch (code) {
        case kStartReq:
            return OnStart(server, link, packet, len);
        case kInviteReq:
            return OnInvite(server, link, packet, len);
        case kInviteAck:
        case kInviteNak:
            return OnInviteAnswer(server, link, packet, len);
        case kMessageReq:
            return OnMessage(server, link, packet, len);
        case kFileInvite:
        case kFileAck:
        case kFileNak:
            return OnToSession(server, link, packet, len);
        case kSecede:
            return OnSecede(server, link, packet, len);
        case kPresence:
            return OnPresence(server, link, packet, len);
        case kFriendReq:
            return OnFriendRequest(server, link, packet, len);
        case kFriendAck:
        case kFriendNak:
            return OnFriendAnswer(server, link, packet, len);
        case kMessageAck:
        case kMessageNak:
            return OnMessageAnswer(server, link, packet, len);
        default:
            server.Log().Write(LogLevel::Debug, kWho, "packet " + Num(code) + " not handled");
            return;
    }
}

namespace {

// Only logs; the client receives no answer.
void Refused(ServiceLog& log, std::uint8_t code, std::int32_t me, const std::string& why) {
    log.Write(LogLevel::Warn, kWho,
              "packet " + std::to_string(code) + " from " + Num(me) + " refused: " + why);
}

}  // namespace

// aNumber must be the sender's own number. An unknown id creates a session with the sender as its
// only member. For an existing session, only members get kStartAck with the same serverNo; anyone
// else gets kStartNak. The answer carries the request's identifier.
void ChatRelay::OnStart(SignallingServer& server, ClientLink& link, const std::uint8_t* packet,
                        std::size_t len) {
    jx::TAttribList attrs;
    jx::FormatProtocolData(packet, len, attrs);
    const std::int32_t me = link.Number();
    auto id = SessionIdOf(attrs);
    if (!id || Int(attrs, aNumber) != me) return Refused(server.Log(), kStartReq, me, "bad fields");
    const std::uint8_t identifier = packet[jx::PKT_IDENTIFIER];
    auto it = sessions_.find(*id);
    if (it != sessions_.end() && std::find(it->second.members.begin(), it->second.members.end(),
                                           me) == it->second.members.end()) {
        link.Send(Make(kStartNak, identifier, link.Key(), [&](jx::PacketWriter& w) {
            w.Add(aSessionId, id->data(), 16).AddInt32(aReason, chatreason::kNoSession);
        }));
        return;
    }
    if (it == sessions_.end()) {
        Session s;
        // Each new session takes the next number, starting from 1.
        s.serverNo = nextServerNo_++;
        s.members.push_back(me);
        it = sessions_.emplace(*id, std::move(s)).first;
    }
    link.Send(Make(kStartAck, identifier, link.Key(), [&](jx::PacketWriter& w) {
        w.AddInt32(aServerNo, std::uint32_t(it->second.serverNo)).Add(aSessionId, id->data(), 16);
    }));
}

// The inviter must be a member, and the invitee must be configured and registered; otherwise
// kInviteNak carries the reason. An unknown session is refused with serverNo 0. Inviting the same
// user twice leaves one entry in invited, since it is a set.
void ChatRelay::OnInvite(SignallingServer& server, ClientLink& link, const std::uint8_t* packet,
                         std::size_t len) {
    jx::TAttribList attrs;
    jx::FormatProtocolData(packet, len, attrs);
    const std::int32_t me = link.Number();
    auto id = SessionIdOf(attrs);
    auto invitee = Int(attrs, aTarget);
    if (!id || Int(attrs, aSender) != me || !invitee)
        return Refused(server.Log(), kInviteReq, me, "bad fields");
    const std::uint8_t identifier = packet[jx::PKT_IDENTIFIER];
    auto it = sessions_.find(*id);
    auto refuse = [&](std::int32_t reason, std::int32_t serverNo) {
        link.Send(Make(kInviteNak, identifier, link.Key(), [&](jx::PacketWriter& w) {
            w.AddInt32(aServerNo, std::uint32_t(serverNo))
                .Add(aSessionId, id->data(), 16)
                .AddInt32(aSender, std::uint32_t(me))
                .AddInt32(aTarget, std::uint32_t(*invitee))
                .AddInt32(aReason, std::uint32_t(reason));
        }));
    };
    if (it == sessions_.end() || std::find(it->second.members.begin(), it->second.members.end(),
                                           me) == it->second.members.end())
        return refuse(chatreason::kNoSession, 0);
    Session& s = it->second;
    if (!server.Config().FindByNumber(*invitee))
        return refuse(chatreason::kUnknownUser, s.serverNo);
    ClientLink* to = server.FindRegistered(*invitee);
    if (!to) return refuse(chatreason::kOffline, s.serverNo);
    s.invited.insert(*invitee);
    // The session's members as the relay knows them, not as the inviter listed them.
    const std::uint8_t kind = Byte(attrs, aKind).value_or(1);
    // Built anew and signed for the invitee, with the inviter's identifier kept. A missing aKind
    // is sent as 1.
    to->Send(Make(kInviteReq, identifier, to->Key(), [&](jx::PacketWriter& w) {
        w.AddInt32(aServerNo, std::uint32_t(s.serverNo))
            .Add(aSessionId, id->data(), 16)
            .AddInt32(aSender, std::uint32_t(me))
            .AddInt32(aTarget, std::uint32_t(*invitee));
        w.BeginVendor(aMembers);
        const int n = std::min<int>(int(s.members.size()), kMaxInvitedMembers);
        for (int i = 0; i < n; ++i) w.AddVendorInt32(aMember, std::uint32_t(s.members[i]));
        w.EndVendor();
        w.AddByte(aKind, kind);
    }));
}

// The answer must be addressed to the answering user. Either answer erases the invitation, so each
// invitation takes one answer. Only kInviteAck adds the member, and never twice. If the inviter is
// offline, the answer is dropped but the join still holds.
void ChatRelay::OnInviteAnswer(SignallingServer& server, ClientLink& link,
                               const std::uint8_t* packet, std::size_t len) {
    jx::TAttribList attrs;
    jx::FormatProtocolData(packet, len, attrs);
    const std::int32_t me = link.Number();
    auto id = SessionIdOf(attrs);
    auto inviter = Int(attrs, aSender);
    if (!id || !inviter || Int(attrs, aTarget) != me)
        return Refused(server.Log(), packet[0], me, "bad fields");
    auto it = sessions_.find(*id);
    // Only an invited user joins.
    if (it == sessions_.end() || !it->second.invited.erase(me))
        return Refused(server.Log(), packet[0], me, "not invited");
    Session& s = it->second;
    if (packet[0] == kInviteAck &&
        std::find(s.members.begin(), s.members.end(), me) == s.members.end())
        s.members.push_back(me);
    Forward(server, *inviter, packet, len, link.Key());
}

// A sender outside the session gets kNoSession. The message goes to every other registered member,
// and only those it reached are awaited. If it reached nobody, the sender gets kOffline at once. A
// missing sequence counts as 0.
void ChatRelay::OnMessage(SignallingServer& server, ClientLink& link, const std::uint8_t* packet,
                          std::size_t len) {
    jx::TAttribList attrs;
    jx::FormatProtocolData(packet, len, attrs);
    const std::int32_t me = link.Number();
    auto id = SessionIdOf(attrs);
    if (!id || Int(attrs, aSender) != me)
        return Refused(server.Log(), kMessageReq, me, "bad fields");
    const std::uint8_t identifier = packet[jx::PKT_IDENTIFIER];
    const std::int32_t sequence = Int(attrs, aSequence).value_or(0);
    const std::uint8_t kind = Byte(attrs, aKind).value_or(1);
    auto it = sessions_.find(*id);
    const bool member = it != sessions_.end() &&
                        std::find(it->second.members.begin(), it->second.members.end(), me) !=
                            it->second.members.end();
    const std::int32_t serverNo = it != sessions_.end() ? it->second.serverNo : 0;
    auto answer = [&](std::uint8_t code, std::int32_t reason) {
        link.Send(Make(code, identifier, link.Key(), [&](jx::PacketWriter& w) {
            w.AddInt32(aServerNo, std::uint32_t(serverNo))
                .Add(aSessionId, id->data(), 16)
                .AddInt32(aSender, std::uint32_t(me))
                .AddInt32(aSequence, std::uint32_t(sequence))
                .AddByte(aKind, kind);
            if (reason) w.AddInt32(aReason, std::uint32_t(reason));
        }));
    };
    if (!member) return answer(kMessageNak, chatreason::kNoSession);
    // Accepted only once a member has it: the answer waits for a member's acknowledgement.
    Pending p;
    p.identifier = identifier;
    p.serverNo = serverNo;
    p.kind = kind;
    for (std::int32_t other : it->second.members)
        if (other != me && Forward(server, other, packet, len, link.Key()))
            p.awaiting.insert(other);
    if (p.awaiting.empty()) return answer(kMessageNak, chatreason::kOffline);
    p.serial = nextSerial_++;
    // Sending the same session, sender and sequence again replaces the pending entry. For example,
    // with serial 4 pending, a resend takes serial 5, and the timer set for 4 then finds 5 and
    // returns.
    const PendingKey key{*id, me, sequence};
    const std::uint64_t serial = p.serial;
    pending_[key] = std::move(p);
    SignallingServer* srv = &server;
    // The entry is copied into late_ before Settle erases it from pending_.
    server.Loop().After(deliveryWait_, [this, srv, key, serial] {
        auto found = pending_.find(key);
        if (found == pending_.end() || found->second.serial != serial) return;
        // A member stopped for a while can still acknowledge, whenever it goes on.
        KeepLate(key, found->second);
        Settle(*srv, key, chatreason::kOffline);
    });
}

// Keeping a key again moves it to a new, newest ticket. Tickets and serials share nextSerial_, so
// lateOrder_.begin() is always the oldest entry.
void ChatRelay::KeepLate(const PendingKey& key, Pending p) {
    if (auto old = late_.find(key); old != late_.end()) lateOrder_.erase(old->second.lateTicket);
    p.lateTicket = nextSerial_++;
    lateOrder_[p.lateTicket] = key;
    late_[key] = std::move(p);
    // Bounded by count, never by time: the oldest goes first.
    while (late_.size() > kMaxLate) {
        late_.erase(lateOrder_.begin()->second);
        lateOrder_.erase(lateOrder_.begin());
    }
}

// Keeps late_ and lateOrder_ in step. The iterator must come from late_.
void ChatRelay::ForgetLate(std::map<PendingKey, Pending>::iterator late) {
    lateOrder_.erase(late->second.lateTicket);
    late_.erase(late);
}

// Does nothing once the message is already settled. The entry is removed before answering, so the
// sender is never answered twice from pending_.
void ChatRelay::Settle(SignallingServer& server, const PendingKey& key, std::int32_t reason) {
    auto it = pending_.find(key);
    if (it == pending_.end()) return;
    const Pending p = std::move(it->second);
    pending_.erase(it);
    Answer(server, key, p, reason);
}

// Reason 0 sends kMessageAck without aReason; any other reason sends kMessageNak with it. The
// original identifier lets the client match the answer to its request. Nothing is sent if the
// sender is offline.
void ChatRelay::Answer(SignallingServer& server, const PendingKey& key, const Pending& p,
                       std::int32_t reason) {
    // Named one by one: clang 14 lets no lambda capture a structured binding.
    const Id& id = std::get<0>(key);
    const std::int32_t sender = std::get<1>(key), sequence = std::get<2>(key);
    ClientLink* link = server.FindRegistered(sender);
    if (!link) return;
    link->Send(Make(reason ? kMessageNak : kMessageAck, p.identifier, link->Key(),
                    [&](jx::PacketWriter& w) {
                        w.AddInt32(aServerNo, std::uint32_t(p.serverNo))
                            .Add(aSessionId, id.data(), 16)
                            .AddInt32(aSender, std::uint32_t(sender))
                            .AddInt32(aSequence, std::uint32_t(sequence))
                            .AddByte(aKind, p.kind);
                        if (reason) w.AddInt32(aReason, std::uint32_t(reason));
                    }));
}

// late_ entries where this user was the sender are forgotten. On a secede (linkLost false), the
// user is taken out of awaiting, and the entry is forgotten once nobody is awaited. When linkLost
// is true, late_ is left as it is, so an acknowledgement over a new link still counts.
void ChatRelay::StopAwaiting(SignallingServer& server, const Id& id, std::int32_t number,
                             bool linkLost) {
    std::vector<PendingKey> refused;
    for (auto late = late_.begin(); late != late_.end();) {
        const bool mine = std::get<0>(late->first) == id;
        const bool sender = mine && std::get<1>(late->first) == number;
        const bool awaited = mine && late->second.awaiting.count(number) != 0;
        // A member whose program froze past the keep-alive limit acknowledges once it
        // goes on (over a new link): that still reaches the sender.
        const bool gone = sender || (awaited && !linkLost && late->second.awaiting.erase(number) &&
                                     late->second.awaiting.empty());
        if (gone)
            ForgetLate(late++);
        else
            ++late;
    }
    for (auto& [key, p] : pending_) {
        if (std::get<0>(key) != id) continue;
        // The sender itself leaving: nobody is left to tell.
        if (std::get<1>(key) == number) {
            refused.push_back(key);
            continue;
        }
        if (!p.awaiting.count(number)) continue;
        // A copy is put in late_ while it still lists this member, so the member's late
        // acknowledgement finds it there. OnMessageAnswer checks late_ before pending_.
        if (linkLost) KeepLate(key, p);
        p.awaiting.erase(number);
        if (p.awaiting.empty()) refused.push_back(key);
    }
    // Settled after the loop, because Settle erases from pending_ while the loop is going through
    // it.
    for (const auto& key : refused) Settle(server, key, chatreason::kOffline);
}

// Needs a session id, sender and sequence; a sequence of 0 is valid. Only members still awaited
// for the message are heard. An acknowledgement settles it as accepted; each refusal takes that
// member out, and the last refusal's own reason goes to the sender, with 17 when it has none.
void ChatRelay::OnMessageAnswer(SignallingServer& server, ClientLink& link,
                                const std::uint8_t* packet, std::size_t len) {
    jx::TAttribList attrs;
    jx::FormatProtocolData(packet, len, attrs);
    const std::int32_t me = link.Number();
    auto id = SessionIdOf(attrs);
    auto sender = Int(attrs, aSender);
    auto sequence = Int(attrs, aSequence);
    if (!id || !sender || !sequence) return Refused(server.Log(), packet[0], me, "bad fields");
    const PendingKey key{*id, *sender, *sequence};
    // For a late entry, an acknowledgement sends kMessageAck to the sender. A refusal only takes
    // the member out, and sends nothing.
    if (auto late = late_.find(key); late != late_.end() && late->second.awaiting.count(me)) {
        // The sender was told it went unanswered; it now learns it arrived after all.
        if (packet[0] == kMessageAck) {
            const Pending p = std::move(late->second);
            ForgetLate(late);
            return Answer(server, key, p, 0);
        }
        late->second.awaiting.erase(me);
        if (late->second.awaiting.empty()) ForgetLate(late);
        return;
    }
    auto it = pending_.find(key);
    if (it == pending_.end() || !it->second.awaiting.count(me)) return;
    if (packet[0] == kMessageAck) return Settle(server, key, 0);
    it->second.awaiting.erase(me);
    if (it->second.awaiting.empty())
        Settle(server, key, Int(attrs, aReason).value_or(chatreason::kOffline));
}

// File invitations and their answers are passed unchanged, re-signed, to every other member.
// Nothing waits for an acknowledgement, and members who are offline are skipped.
void ChatRelay::OnToSession(SignallingServer& server, ClientLink& link, const std::uint8_t* packet,
                            std::size_t len) {
    jx::TAttribList attrs;
    jx::FormatProtocolData(packet, len, attrs);
    const std::int32_t me = link.Number();
    auto id = SessionIdOf(attrs);
    if (!id) return Refused(server.Log(), packet[0], me, "no session id");
    auto it = sessions_.find(*id);
    if (it == sessions_.end() || std::find(it->second.members.begin(), it->second.members.end(),
                                           me) == it->second.members.end())
        return Refused(server.Log(), packet[0], me, "not in the session");
    for (std::int32_t other : it->second.members)
        if (other != me) Forward(server, other, packet, len, link.Key());
}

void ChatRelay::OnSecede(SignallingServer& server, ClientLink& link, const std::uint8_t* packet,
                         std::size_t len) {
    jx::TAttribList attrs;
    jx::FormatProtocolData(packet, len, attrs);
    auto known = linkNumbers_.find(link.Id());
    // An unregistered link gets here only through OnPacket's secede branch, which found its
    // linkNumbers_ entry, so `known` is valid in that case.
    const std::int32_t me = link.Registered() ? link.Number() : known->second;
    auto id = SessionIdOf(attrs);
    if (!id || Int(attrs, aNumber) != me) return Refused(server.Log(), kSecede, me, "bad fields");
    // linkLost is false: acknowledgements from this user are no longer expected.
    LeaveSession(server, *id, me);
}

// The presence byte must be there. A target of 0 or -1 sends the notice to every other registered
// user; any other target gets one Forward, and the notice is neither stored nor answered when that
// target is offline.
void ChatRelay::OnPresence(SignallingServer& server, ClientLink& link, const std::uint8_t* packet,
                           std::size_t len) {
    jx::TAttribList attrs;
    jx::FormatProtocolData(packet, len, attrs);
    const std::int32_t me = link.Number();
    if (Int(attrs, aSender) != me || !Byte(attrs, 44))
        return Refused(server.Log(), kPresence, me, "bad fields");
    const std::int32_t target = Int(attrs, aTarget).value_or(0);
    if (target != 0 && target != -1) {
        Forward(server, target, packet, len, link.Key());
        return;
    }
    for (std::int32_t other : server.RegisteredNumbers())
        if (other != me) Forward(server, other, packet, len, link.Key());
}

// A request to oneself is only logged. An unknown target gets kFriendNak with kUnknownUser. A
// registered target gets the request, and the relay sends no answer of its own.
void ChatRelay::OnFriendRequest(SignallingServer& server, ClientLink& link,
                                const std::uint8_t* packet, std::size_t len) {
    jx::TAttribList attrs;
    jx::FormatProtocolData(packet, len, attrs);
    const std::int32_t me = link.Number();
    auto target = Int(attrs, aTarget);
    if (Int(attrs, aSender) != me || !target || *target == me)
        return Refused(server.Log(), kFriendReq, me, "bad fields");
    auto refuse = [&](std::int32_t reason) {
        link.Send(Make(kFriendNak, 0, link.Key(), [&](jx::PacketWriter& w) {
            w.AddInt32(aSender, std::uint32_t(me))
                .AddInt32(aTarget, std::uint32_t(*target))
                .AddInt32(aReason, std::uint32_t(reason));
        }));
    };
    if (!server.Config().FindByNumber(*target)) return refuse(chatreason::kUnknownUser);
    if (Forward(server, *target, packet, len, link.Key())) return;
    // Kept for the next login; the asker learns that the user is offline.
    Store(*target, packet, len, link.Key(), me);
    Kept(server, *target);
    server.Log().Write(LogLevel::Info, kWho,
                       "friend request from " + Num(me) + " kept for " + Num(*target));
    refuse(chatreason::kOffline);
}

// An answer to an asker who is not configured is dropped. An asker who is offline gets it stored
// for the next login. The answering user gets nothing back.
void ChatRelay::OnFriendAnswer(SignallingServer& server, ClientLink& link,
                               const std::uint8_t* packet, std::size_t len) {
    jx::TAttribList attrs;
    jx::FormatProtocolData(packet, len, attrs);
    const std::int32_t me = link.Number();
    auto asker = Int(attrs, aSender);
    if (!asker || Int(attrs, aTarget) != me)
        return Refused(server.Log(), packet[0], me, "bad fields");
    if (!server.Config().FindByNumber(*asker)) return;
    if (!Forward(server, *asker, packet, len, link.Key())) {
        Store(*asker, packet, len, link.Key(), me);
        Kept(server, *asker);
    }
}

// offlineDelay is fixed at 500 ms here. One relay object serves every registered code; the loop
// ends at 80, so the uint8_t counter does not wrap.
std::shared_ptr<ChatRelay> InstallChatRelay(LocalService& service,
                                            std::chrono::milliseconds deliveryWait) {
    auto relay = std::make_shared<ChatRelay>(std::chrono::milliseconds(500), deliveryWait);
    for (std::uint8_t code = 60; code <= 80; ++code)
        if (code != 74) service.SetHandler(code, relay);
    return relay;
}

}  // namespace localservice
