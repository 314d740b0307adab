/*
 * Runs the TCP signalling side: each accepted socket becomes a ClientLink that frames incoming
 * bytes by the packet length field and passes whole packets to SignallingServer::OnPacket.
 * OnPacket answers registration, unregistration, keep-alive and voicemail checks itself and hands
 * other codes to registered PacketHandlers. Outgoing packets go through Send, where the
 * FaultScript can silence, corrupt, coalesce or split them, then Queue turns them into timed
 * chunks that Pump writes on POLLOUT or timers. Timer callbacks capture the link id and look it up
 * with FindLink, so a link that closed meanwhile is skipped. Closing unwatches the socket and
 * notifies handlers at once, but frees the link only on a later loop turn.
 */
#include "localservice/signalling_server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "foundation/RadiusDef.h"

namespace localservice {

namespace {

constexpr std::size_t kHeader = jx::PACKET_HEADER_SIZE;
constexpr std::size_t kMaxPacket = jx::PACKET_MAX_SIZE;
// A long bad length is followed by zeros up to a little more than the client's buffer.
constexpr std::size_t kBadLengthPadLimit = kMaxPacket + 128;
// Caps bytes queued in out_ but not yet written, per link, at 1 MiB; packets still held for
// coalescing are not counted until flushed.
constexpr std::size_t kMaxQueued = 1 << 20;

// ORs every byte difference together so the loop always runs over all 16 bytes; b must point at no
// fewer than a.size() bytes.
bool SameKey(const Key16& a, const std::uint8_t* b) {
    std::uint8_t diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<std::uint8_t>(a[i] ^ b[i]);
    return diff == 0;
}

std::string CodeText(const std::uint8_t* packet) {
    return std::to_string(packet[0]);
}

}  // namespace

// ---- ClientLink ----

ClientLink::ClientLink(SignallingServer& server, int id, int fd)
    : server_(server), id_(id), fd_(fd), peer_(PeerText(fd)) {}

// Output is pumped first; if that closed the link (write error or scripted drop), the descriptor
// is gone and must not be read.
void ClientLink::OnEvents(short revents) {
    if (revents & POLLOUT) Pump();
    if (Closed()) return;
    if (revents & (POLLIN | POLLHUP | POLLERR)) ReadAll();
}

// Drains the non-blocking socket until EAGAIN, 4096 bytes per recv. Packets are cut off in_ one at
// a time: with 50 bytes buffered and a length field of 20, one 20-byte packet is taken and the
// loop rechecks the remaining 30; with 10 bytes and a length of 20 it waits for more.
void ClientLink::ReadAll() {
    std::uint8_t buf[4096];
    for (;;) {
        ssize_t n = recv(fd_.Get(), buf, sizeof buf, 0);
        if (n == 0) return Close("closed by the client");
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            if (errno == EINTR) continue;
            return Close(std::string("read failed: ") + strerror(errno));
        }
        in_.insert(in_.end(), buf, buf + n);
        // A cut link does not refresh lastHeard_, so the keep-alive sweep eventually expires it.
        const bool cut = server_.faults_.IsCut(Number());
        if (!cut) lastHeard_ = Clock::now();
        while (in_.size() >= 4) {
            std::size_t len = jx::GetBE16(in_.data() + jx::PKT_LENGTH);
            // A length below the header size or above the maximum cannot be resynchronised, so the
            // whole link is dropped.
            if (len < kHeader || len > kMaxPacket)
                return Close("bad packet length " + std::to_string(len));
            if (in_.size() < len) break;
            Bytes packet(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(len));
            in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(len));
            // A silent server still frames the stream (so it can speak again later) but
            // does nothing with what it reads.
            if (cut || server_.faults_.Get().silent) continue;
            server_.OnPacket(*this, packet.data(), packet.size());
            // A handler may have closed the link; any packets still buffered are abandoned.
            if (Closed()) return;
        }
    }
}

// Packets sent while silent or cut are discarded, not delayed.
void ClientLink::Send(Bytes packet) {
    if (Closed()) return;
    auto faults = server_.faults_.Get();
    if (faults.silent || server_.faults_.IsCut(Number())) return;
    // The scripted length overwrites the length field. When it exceeds the real size, the packet
    // is zero-padded up to the smaller of that length and kBadLengthPadLimit. For example, a
    // 40-byte packet with length 100 goes out as 100 bytes, while length 20 leaves the 40 bytes
    // unpadded.
    if (auto bad = server_.faults_.TakeBadLength()) {
        if (packet.size() >= 4) jx::PutBE16(packet.data() + jx::PKT_LENGTH, *bad);
        if (*bad > packet.size()) packet.resize(std::min<std::size_t>(*bad, kBadLengthPadLimit), 0);
        server_.log_.Write(LogLevel::Info, "Signalling",
                           "scripted length " + std::to_string(*bad) + " to " + peer_);
    }
    // With coalesce 3, the first two packets wait in held_ and the third flushes all three as one
    // write. The timer started with the first packet flushes whatever is held after coalesceLimit.
    if (faults.coalesce > 1) {
        held_.push_back(std::move(packet));
        if (held_.size() >= static_cast<std::size_t>(faults.coalesce)) {
            FlushHeld();
        } else if (!heldTimer_) {
            int id = id_;
            SignallingServer* server = &server_;
            heldTimer_ = server_.loop_.After(faults.coalesceLimit, [server, id] {
                if (auto* link = server->FindLink(id)) {
                    link->heldTimer_ = 0;
                    link->FlushHeld();
                }
            });
        }
        return;
    }
    Queue(std::move(packet));
}

// The pending timer is cancelled first so it cannot fire later against an empty or refilled hold.
void ClientLink::FlushHeld() {
    if (heldTimer_) server_.loop_.Cancel(heldTimer_), heldTimer_ = 0;
    if (held_.empty()) return;
    Bytes all;
    for (auto& p : held_) all.insert(all.end(), p.begin(), p.end());
    held_.clear();
    Queue(std::move(all));
}

// On overflow the link is closed and these bytes are dropped. The check includes the new bytes, so
// a single oversized write closes the link at once.
void ClientLink::Queue(Bytes bytes) {
    // A client that stops reading is not allowed to pile up memory here.
    if (queued_ + bytes.size() > kMaxQueued) return Close("client does not read its packets");
    queued_ += bytes.size();
    auto faults = server_.faults_.Get();
    auto now = Clock::now();
    // Only writes longer than splitSize are cut. For example, 250 bytes with splitSize 100 give
    // slices of 100, 100 and 50, due at at, at+gap and at+2·gap. The first slice also waits one
    // gap after the last chunk already queued.
    if (faults.splitSize > 0 && bytes.size() > faults.splitSize) {
        // Slices go out one write each, spaced so that the client reads them apart.
        auto at = out_.empty() ? now : std::max(now, out_.back().notBefore + faults.splitGap);
        for (std::size_t off = 0; off < bytes.size(); off += faults.splitSize) {
            auto end = std::min(bytes.size(), off + faults.splitSize);
            out_.push_back(Chunk{Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(off),
                                       bytes.begin() + static_cast<std::ptrdiff_t>(end)),
                                 0, at});
            at += faults.splitGap;
        }
    } else {
        // Never due earlier than the chunk before it, so chunks always leave in queue order.
        auto at = out_.empty() ? now : std::max(now, out_.back().notBefore);
        out_.push_back(Chunk{std::move(bytes), 0, at});
    }
    Pump();
}

// Writes chunks front to back, resuming partly sent ones at c.sent, and keeps queued_ equal to
// unsent bytes.
void ClientLink::Pump() {
    if (Closed()) return;
    auto& loop = server_.loop_;
    while (!out_.empty()) {
        Chunk& c = out_.front();
        auto now = Clock::now();
        // At most one wake-up timer is armed, rounded up to whole milliseconds so it never fires
        // before the chunk is due.
        if (c.notBefore > now) {
            if (!pumpTimer_) {
                int id = id_;
                SignallingServer* server = &server_;
                auto wait = std::chrono::ceil<std::chrono::milliseconds>(c.notBefore - now);
                pumpTimer_ = loop.After(wait, [server, id] {
                    if (auto* link = server->FindLink(id)) {
                        link->pumpTimer_ = 0;
                        link->Pump();
                    }
                });
            }
            return;
        }
        // MSG_NOSIGNAL makes a write to a closed peer fail with an error instead of raising
        // SIGPIPE.
        ssize_t n = send(fd_.Get(), c.bytes.data() + c.sent, c.bytes.size() - c.sent, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                // Watching POLLOUT makes OnEvents call Pump again once the socket can take more.
                loop.SetEvents(fd_.Get(), POLLIN | POLLOUT);
                return;
            }
            if (errno == EINTR) continue;
            return Close(std::string("write failed: ") + strerror(errno));
        }
        c.sent += static_cast<std::size_t>(n);
        queued_ -= static_cast<std::size_t>(n);
        if (c.sent == c.bytes.size()) out_.pop_front();
    }
    // With nothing left to write, POLLOUT is dropped so the loop does not wake on an
    // always-writable socket.
    loop.SetEvents(fd_.Get(), POLLIN);
    // The scripted close waits until both the queue and the coalescing hold are empty, so the
    // confirm is fully written first.
    if (closeWhenFlushed_ && held_.empty()) Close("scripted drop after the confirm");
}

// The socket is unwatched before the descriptor is closed, and both timers are cancelled. The
// ClientLink object itself stays in links_ until the erase that Forget posts.
void ClientLink::Close(const std::string& why) {
    if (Closed()) return;
    auto& loop = server_.loop_;
    loop.Unwatch(fd_.Get());
    if (heldTimer_) loop.Cancel(heldTimer_), heldTimer_ = 0;
    if (pumpTimer_) loop.Cancel(pumpTimer_), pumpTimer_ = 0;
    fd_.Reset();
    slot_.Reset();
    server_.log_.Write(LogLevel::Info, "Signalling", "link " + peer_ + " closed: " + why);
    server_.Forget(*this);
}

// ---- SignallingServer ----

SignallingServer::SignallingServer(EventLoop& loop, ServiceLog& log, const ServiceConfig& config,
                                   FaultScript& faults)
    : loop_(loop), log_(log), config_(config), faults_(faults), started_(EventLoop::Clock::now()) {}

// Stops the sweep, the listener and every link before the referenced loop and log are left behind.
SignallingServer::~SignallingServer() {
    Close();
}

// Reset closes any earlier listener. BoundPort gives the real port when port 0 was asked for. The
// first sweep runs here and then reschedules itself.
void SignallingServer::Listen(const std::string& address, std::uint16_t port) {
    listen_.Reset(ListenTcp(address, port));
    port_ = BoundPort(listen_.Get());
    loop_.Watch(listen_.Get(), POLLIN, [this](short) { Accept(); });
    log_.Write(LogLevel::Info, "Signalling",
               "listening on " + address + ":" + std::to_string(port_));
    SweepSilentLinks();
}

// Closing a link here only posts its erase, so links_ is not modified while being iterated. The
// next sweep runs after a quarter of the timeout, clamped to 5 ms–1 s. For example, a 30 s timeout
// gives 7.5 s, clamped to 1 s; an 8 ms timeout gives 2 ms, raised to 5 ms.
void SignallingServer::SweepSilentLinks() {
    const auto now = EventLoop::Clock::now();
    const auto limit = config_.keepAliveTimeout;
    for (auto& [id, link] : links_) {
        if (!link->Closed() && now - link->lastHeard_ > limit) link->Close("keep-alive expired");
    }
    const auto every = std::clamp(std::chrono::duration_cast<std::chrono::milliseconds>(limit / 4),
                                  std::chrono::milliseconds(5), std::chrono::milliseconds(1000));
    // Only the latest timer id is kept, which is the one Close must cancel.
    sweepTimer_ = loop_.After(every, [this] { SweepSilentLinks(); });
}

void SignallingServer::Close() {
    if (sweepTimer_) {
        loop_.Cancel(sweepTimer_);
        sweepTimer_ = 0;
    }
    if (listen_) {
        loop_.Unwatch(listen_.Get());
        listen_.Reset();
    }
    for (auto& [id, link] : links_) link->Close("service stopping");
    // Destroys the links now; erases posted earlier by Forget then find nothing.
    links_.clear();
}

// Replaces any handler for that code. One handler object may serve several codes.
void SignallingServer::SetHandler(std::uint8_t packetCode, std::shared_ptr<PacketHandler> handler) {
    handlers_[packetCode] = std::move(handler);
}

// Accepts until accept4 reports no more pending connections, or an error ends the loop.
void SignallingServer::Accept() {
    auto& budget = ConnectionBudget::Process();
    for (;;) {
        sockaddr_in from{};
        socklen_t fromLen = sizeof from;
        int fd = accept4(listen_.Get(), reinterpret_cast<sockaddr*>(&from), &fromLen,
                         SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // Out of descriptors: pause listening instead of spinning on the listener.
                log_.Write(LogLevel::Error, "Signalling",
                           std::string("accept failed: ") + strerror(errno));
                // The listener is re-watched after 200 ms only if Close has not reset it in the
                // meantime.
                loop_.Unwatch(listen_.Get());
                loop_.After(std::chrono::milliseconds(200), [this] {
                    if (listen_) loop_.Watch(listen_.Get(), POLLIN, [this](short) { Accept(); });
                });
            }
            return;
        }
        // When the process-wide budget refuses the connection, the socket is closed unused and
        // accepting continues.
        auto slot = budget.Take(from);
        if (!slot) {
            ::close(fd);
            if (auto note = budget.RefusalNote()) log_.Write(LogLevel::Warn, "Signalling", *note);
            continue;
        }
        int one = 1;
        // Disables Nagle so small signalling packets are written without delay.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        int id = nextLinkId_++;
        auto link = std::unique_ptr<ClientLink>(new ClientLink(*this, id, fd));
        ClientLink* raw = link.get();
        raw->slot_ = std::move(slot);
        links_[id] = std::move(link);
        // Capturing the raw pointer is sound because Close unwatches the descriptor before the
        // link can be erased.
        loop_.Watch(fd, POLLIN, [raw](short ev) { raw->OnEvents(ev); });
        log_.Write(LogLevel::Info, "Signalling", "link from " + raw->Peer());
        if (faults_.Get().drop == FaultScript::Drop::OnConnect)
            raw->Close("scripted drop on connect");
    }
}

// A handler registered under several codes is told once per code. Handlers run before account_ is
// cleared, so they still see the registration.
void SignallingServer::Forget(ClientLink& link) {
    for (auto& [code, handler] : handlers_) handler->OnLinkClosed(*this, link);
    link.account_ = nullptr;
    // The link may be deep in its own call stack: free it on the next turn of the loop.
    int id = link.id_;
    loop_.Post([this, id] {
        auto it = links_.find(id);
        if (it != links_.end() && it->second->Closed()) links_.erase(it);
    });
}

// Closed links count as absent, so timer and deferred callbacks for a closing link do nothing.
ClientLink* SignallingServer::FindLink(int id) {
    auto it = links_.find(id);
    return it == links_.end() || it->second->Closed() ? nullptr : it->second.get();
}

// Linear scan that returns the first open link with that number.
ClientLink* SignallingServer::FindRegistered(std::int32_t number) {
    for (auto& [id, link] : links_)
        if (!link->Closed() && link->Number() == number) return link.get();
    return nullptr;
}

std::size_t SignallingServer::LinkCount() const {
    return static_cast<std::size_t>(std::count_if(
        links_.begin(), links_.end(), [](const auto& l) { return !l.second->Closed(); }));
}

std::vector<std::int32_t> SignallingServer::RegisteredNumbers() const {
    std::vector<std::int32_t> numbers;
    for (const auto& [id, link] : links_)
        if (!link->Closed() && link->Registered()) numbers.push_back(link->Number());
    return numbers;
}

void SignallingServer::DropAll() {
    for (auto& [id, link] : links_) link->Close("scripted drop");
}

// Milliseconds since construction, truncated to 32 bits, so the value wraps after about 49.7 days.
std::uint32_t SignallingServer::Tick() const {
    return static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(EventLoop::Clock::now() - started_)
            .count());
}

// Keeps the last 1000 packet codes received. Built-in codes are answered here before handlers_ is
// consulted, so a handler set for one of them is never reached.
void SignallingServer::OnPacket(ClientLink& link, const std::uint8_t* packet, std::size_t len) {
    received_.push_back(packet[0]);
    if (received_.size() > 1000) received_.pop_front();
    switch (packet[0]) {
        case code::kRegistrationRequest:
            return OnRegistration(link, packet, len);
        case code::kUnregistrationRequest:
            return OnUnregistration(link, packet, len);
        case code::kKeepAlive:
            return link.Send(BuildKeepAlive());
        case code::kVoicemailCheck:
            return OnVoicemailCheck(link, packet, len);
        default:
            break;
    }
    auto it = handlers_.find(packet[0]);
    if (it != handlers_.end()) return it->second->OnPacket(*this, link, packet, len);
    log_.Write(LogLevel::Debug, "Signalling",
               "packet code " + CodeText(packet) + " from " + link.Peer() + " not handled");
}

// The order of checks decides the reason the client sees: scripted refusal, then the
// authenticator, then the account lookup, then the key match. Any attribute of the wrong length
// ends handling with no reply at all.
void SignallingServer::OnRegistration(ClientLink& link, const std::uint8_t* packet,
                                      std::size_t len) {
    auto faults = faults_.Get();
    if (faults.drop == FaultScript::Drop::OnRegistrationRequest)
        return link.Close("scripted drop on the registration request");

    jx::TAttribList attrs;
    if (int r = jx::FormatProtocolData(packet, len, attrs); r != jx::PARSE_OK) {
        log_.Write(LogLevel::Warn, "Signalling",
                   "bad registration request from " + link.Peer() + ": " + jx::ParserResultText(r));
        return;
    }
    std::int32_t number = 0;
    std::u16string alias;
    const std::uint8_t* key = nullptr;
    for (const auto& a : attrs) {
        bool ok = true;
        switch (a.Type) {
            case attr::kNumber:
                ok = a.IsInt32();
                if (ok) number = a.AsInt32();
                break;
            case attr::kAlias:
                alias = a.AsText16();
                break;
            case attr::kKey:
                ok = a.IsId();
                if (ok) key = a.Value;
                break;
            default:
                break;
        }
        if (!ok) {
            log_.Write(LogLevel::Warn, "Signalling",
                       "registration request from " + link.Peer() + " with attribute " +
                           std::to_string(a.Type) + " of wrong length");
            return;
        }
    }
    const std::uint8_t identifier = packet[jx::PKT_IDENTIFIER];
    std::string who = alias.empty() ? std::to_string(number) : "alias '" + Utf16To8(alias) + "'";

    // Rejects are signed with the key the request carries: that is the key the client checks with.
    Key16 clientKey{};
    if (key) std::copy(key, key + 16, clientKey.begin());
    auto reject = [&](std::int32_t why, const std::string& text) {
        log_.Write(LogLevel::Info, "Signalling",
                   "registration of " + who + " from " + link.Peer() + " refused (" +
                       std::to_string(why) + ", " + text + ")");
        // A refused attempt also ends any registration this link already had.
        if (link.account_) {
            link.account_ = nullptr;
            link.key_ = Key16{};
        }
        link.Send(BuildRegistrationReject(identifier, why, clientKey));
    };

    if (faults.refuseReason) return reject(*faults.refuseReason, "scripted");
    if (!key || !jx::VerifyAuthenticator(packet, len, clientKey.data()))
        return reject(reason::kBadAuthenticator, "not signed with its key");
    const Account* account =
        alias.empty() ? config_.FindByNumber(number) : config_.FindByAlias(alias);
    if (!account) return reject(reason::kUnknownAccount, "unknown account");
    if (!SameKey(account->key, key)) return reject(reason::kWrongPassword, "wrong password");

    // The earlier link is told it was logged in elsewhere, signed with its own key and identifier
    // 0, and stays connected but unregistered.
    if (ClientLink* old = FindRegistered(account->number); old && old != &link) {
        log_.Write(LogLevel::Info, "Signalling",
                   std::to_string(account->number) + " registered again, ending " + old->Peer());
        old->Send(
            BuildUnregistrationConfirm(0, old->endpointId_, reason::kLoggedInElsewhere, old->key_));
        old->account_ = nullptr;
    }
    link.account_ = account;
    link.key_ = account->key;
    // Endpoint ids rise by one with every successful registration, across all links.
    link.endpointId_ = nextEndpointId_++;
    log_.Write(LogLevel::Info, "Signalling",
               std::to_string(account->number) + " registered from " + link.Peer() +
                   " as endpoint " + std::to_string(link.endpointId_));
    link.Send(BuildRegistrationConfirm(identifier, *account, link.endpointId_, Tick()));
    // A handler registered under several codes is told once only, deduplicated by pointer.
    std::vector<PacketHandler*> told;
    for (auto& [code, handler] : handlers_) {
        if (std::find(told.begin(), told.end(), handler.get()) != told.end()) continue;
        told.push_back(handler.get());
        handler->OnRegistered(*this, link);
    }
    // Flushing the hold puts the coalesced confirm into the queue. Pump then closes the link once
    // it is written, or later from its timer if split chunks are still pending.
    if (faults.drop == FaultScript::Drop::AfterConfirm) {
        link.closeWhenFlushed_ = true;
        link.FlushHeld();
        link.Pump();
    }
}

void SignallingServer::OnUnregistration(ClientLink& link, const std::uint8_t* packet,
                                        std::size_t len) {
    // Only a registered link has a key to verify the request with, so others get no reply.
    if (!link.Registered()) {
        log_.Write(LogLevel::Warn, "Signalling",
                   "unregistration from " + link.Peer() + " that is not registered");
        return;
    }
    jx::TAttribList attrs;
    if (jx::FormatProtocolData(packet, len, attrs) != jx::PARSE_OK ||
        !jx::VerifyAuthenticator(packet, len, link.key_.data())) {
        log_.Write(LogLevel::Warn, "Signalling", "bad unregistration from " + link.Peer());
        return;
    }
    std::optional<std::int32_t> endpoint;
    for (const auto& a : attrs)
        if (a.Type == attr::kEndpointId && a.IsInt32()) endpoint = a.AsInt32();
    const std::uint8_t identifier = packet[jx::PKT_IDENTIFIER];
    // A missing endpoint attribute leaves endpoint empty, which never equals endpointId_; the
    // reject then carries endpoint 0.
    if (endpoint != link.endpointId_) {
        log_.Write(LogLevel::Warn, "Signalling",
                   "unregistration for another endpoint from " + link.Peer());
        link.Send(BuildUnregistrationReject(identifier, endpoint.value_or(0),
                                            reason::kUnknownAccount, link.key_));
        return;
    }
    log_.Write(LogLevel::Info, "Signalling", std::to_string(link.Number()) + " unregistered");
    link.Send(
        BuildUnregistrationConfirm(identifier, link.endpointId_, reason::kLogoutAsked, link.key_));
    // The link stays open after unregistering; only its account is cleared.
    link.account_ = nullptr;
}

// Verified with the service-wide voicemail key, not the account key, so an unregistered link can
// still be answered.
void SignallingServer::OnVoicemailCheck(ClientLink& link, const std::uint8_t* packet,
                                        std::size_t len) {
    jx::TAttribList attrs;
    if (jx::FormatProtocolData(packet, len, attrs) != jx::PARSE_OK ||
        !jx::VerifyAuthenticator(packet, len, config_.voicemailKey.data())) {
        log_.Write(LogLevel::Warn, "Signalling", "bad voicemail check from " + link.Peer());
        return;
    }
    std::int32_t number = 0;
    for (const auto& a : attrs)
        if (a.Type == attr::kNumber && a.IsInt32()) number = a.AsInt32();
    // Only the registered owner of a number learns about its voicemail.
    if (!link.Registered() || number != link.Number()) {
        // Result 1 marks the refusal and 0 a normal answer.
        link.Send(BuildVoicemailCheckAnswer(code::kVoicemailCheckRefused, number, 1,
                                            config_.voicemailKey));
        return;
    }
    link.Send(
        BuildVoicemailCheckAnswer(code::kVoicemailCheckAnswer, number, 0, config_.voicemailKey));
    // When the account has voicemail counts, the (new, old) pair follows the answer as a notice.
    if (const auto& vm = link.RegisteredAccount()->voicemail)
        link.Send(BuildVoicemailNotice(number, vm->first, vm->second, config_.voicemailKey));
}

// Returns false when no open link is registered for the number, so nothing is sent.
bool SignallingServer::SendVoicemailNotice(std::int32_t number, std::int32_t newCount,
                                           std::int32_t oldCount) {
    ClientLink* link = FindRegistered(number);
    if (!link) return false;
    link->Send(BuildVoicemailNotice(number, newCount, oldCount, config_.voicemailKey));
    return true;
}

}  // namespace localservice
