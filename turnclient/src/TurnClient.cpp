/*
 * Runs relay channels for a caller that owns the sockets. A channel is opened with an Allocate
 * request followed by a ChannelBind request. The caller passes every byte read from the relay to
 * CheckTurnMessage, which strips relay framing and moves the channel through its states. Outgoing
 * bytes and events leave only through the procedures registered in Library::slots, and the
 * channel's kind picks which one. One process-wide Library holds the slots and the channels keyed
 * by handle, and every entry point takes its mutex. WithChannel collects callbacks as Actions and
 * runs them after the lock is released. InitDLL must come first, and UnInitDLL drops all channels
 * and procedures.
 */
#include "turnclient/TurnClient.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "turnclient/StunMessage.h"

namespace turn {
namespace {

// Every channel binds and frames its data with this one channel number. BuildBind puts it in the
// top 16 bits of the attribute, so 0x4000 is sent as 0x40000000.
constexpr uint16_t kChannelNumber = 0x4000;
// Lifetime asked for in the Allocate request. It is kept until a success answer carries a lifetime
// attribute of its own.
constexpr uint32_t kDefaultLifetime = 600;

// Idle lasts until OpenChannel. Allocating waits for the Allocate answer, Binding waits for the
// ChannelBind answer, and Open follows that answer. Failed is set by an error answer or broken
// stream framing, and Closed is set by CloseChannel. OpenChannel accepts only Idle, so Failed and
// Closed are final.
enum class State { Idle, Allocating, Binding, Open, Failed, Closed };

// Only one request is tracked at a time: pendingTx holds its transaction id and pending says
// whether it is still unanswered. The lifetime field holds what the relay granted, and a refresh
// sends it back.
struct Channel {
    int kind = kStreamChannel;
    State state = State::Idle;
    Credentials creds;
    Endpoint peer;
    std::array<uint8_t, 12> pendingTx{};
    bool pending = false;
    uint32_t lifetime = kDefaultLifetime;
};

// A registered procedure and the context pointer handed back to it on every call.
struct Slot {
    TurnProc proc = nullptr;
    void* context = nullptr;
};

struct Library {
    std::mutex mu;
    bool initialised = false;
    // Indexed by procedure kind. UpdateEventProc accepts only 0 to 3.
    Slot slots[4];
    std::map<uint32_t, Channel> channels;
    // Starts at 1 and skips 0 when it wraps, so 0 is never a valid handle.
    uint32_t nextHandle = 1;
};

// A function-local static, built on first use and shared by all threads.
Library& Lib() {
    static Library lib;
    return lib;
}

// Callbacks run after the library lock is released, so they may call back in.
using Actions = std::vector<std::function<void()>>;

void RunActions(Actions& actions) {
    for (auto& a : actions) a();
}

// The slot is copied now, under the lock, so a later UpdateEventProc or UnInitDLL cannot change
// which procedure this queued call reaches. With no procedure registered the call is dropped.
// Empty data is passed as nullptr, with count still given.
void QueueCall(Library& lib, Actions& actions, int kind, int32_t code, std::vector<uint8_t> data,
               int32_t count, uint32_t handle) {
    Slot s = lib.slots[kind];
    if (!s.proc) return;
    actions.push_back([s, code, d = std::move(data), count, handle] {
        s.proc(s.context, code, d.empty() ? nullptr : d.data(), count, handle);
    });
}

// Stream channels send through the signalling procedure and datagram channels through the media
// procedure. The count is the encoded byte length.
void QueueSend(Library& lib, Actions& actions, const Channel& ch, uint32_t handle,
               std::vector<uint8_t> bytes) {
    int32_t n = int32_t(bytes.size());
    QueueCall(lib, actions, ch.kind == kStreamChannel ? kProcSendSignal : kProcSendMedia, 0,
              std::move(bytes), n, handle);
}

// An IPv4 literal is parsed directly. Anything else takes the first IPv4 result of getaddrinfo.
// The ip comes back in host byte order and is left untouched when the lookup fails.
bool Resolve(const char* host, uint32_t& ip) {
    in_addr a{};
    if (inet_pton(AF_INET, host, &a) == 1) {
        ip = ntohl(a.s_addr);
        return true;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* res = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &res) != 0 || !res) return false;
    ip = ntohl(reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr.s_addr);
    freeaddrinfo(res);
    return true;
}

// Every request carries the username. The request's id becomes the only one whose answer is
// accepted, so a newer request, such as a refresh, makes the answer to an earlier one be dropped.
Message NewRequest(Channel& ch, uint16_t method) {
    Message m;
    m.method = method;
    m.cls = MsgClass::Request;
    m.txid = NewTransactionId();
    m.AddString(kAttrUsername, ch.creds.user);
    ch.pendingTx = m.txid;
    ch.pending = true;
    return m;
}

std::vector<uint8_t> BuildBind(Channel& ch) {
    Message m = NewRequest(ch, kChannelBind);
    m.AddU32(kAttrChannelNumber, uint32_t(kChannelNumber) << 16);
    m.AddXorAddress(kAttrXorPeerAddress, ch.peer);
    return Encode(m, ch.creds.password);
}

int EventKind(const Channel& ch) {
    return ch.kind == kStreamChannel ? kProcChannelEvent : kProcMediaChannelEvent;
}

// A code of 0 is reported as 500. An open channel reports kEventClosed. One still opening reports
// kEventOpenResult, so a signed 401 during Allocating gives the pair (kEventOpenResult, 401).
void Fail(Library& lib, Actions& actions, Channel& ch, uint32_t handle, int code) {
    bool wasOpen = ch.state == State::Open;
    ch.state = State::Failed;
    ch.pending = false;
    QueueCall(lib, actions, EventKind(ch), wasOpen ? kEventClosed : kEventOpenResult, {},
              code ? code : 500, handle);
}

// Handles one relay message addressed to a channel.
void HandleMessage(Library& lib, Actions& actions, Channel& ch, uint32_t handle,
                   const uint8_t* data, size_t len) {
    Message m;
    // Undecodable bytes and messages that are not answers are ignored; they do not fail the
    // channel.
    if (!Decode(data, len, m)) return;
    if (m.cls != MsgClass::Success && m.cls != MsgClass::Error) return;
    // Answers to finished or unknown transactions are dropped, so a message
    // seen twice does nothing the second time.
    if (!ch.pending || m.txid != ch.pendingTx) return;
    // A relay that does not know the credentials cannot sign its refusal;
    // an unsigned 401 can only end the attempt, so it is taken as it is.
    bool unsignedRefusal = m.cls == MsgClass::Error && m.ErrorCode() == 401;
    if (!unsignedRefusal && !CheckIntegrity(data, len, ch.creds.password)) return;
    // Clearing pending before acting makes a repeated answer stop at the txid check.
    ch.pending = false;
    if (m.cls == MsgClass::Error) {
        Fail(lib, actions, ch, handle, m.ErrorCode());
        return;
    }
    // Method and state must agree. A success that fits neither case only clears pending.
    if (m.method == kAllocate && ch.state == State::Allocating) {
        if (auto lt = m.GetU32(kAttrLifetime)) ch.lifetime = *lt;
        ch.state = State::Binding;
        // The Allocate success queues the ChannelBind at once, and BuildBind's NewRequest makes
        // that bind the pending transaction.
        QueueSend(lib, actions, ch, handle, BuildBind(ch));
    } else if (m.method == kChannelBind && ch.state == State::Binding) {
        ch.state = State::Open;
        QueueCall(lib, actions, EventKind(ch), kEventOpenResult, {}, 0, handle);
    } else if (m.method == kRefresh) {
        if (auto lt = m.GetU32(kAttrLifetime)) ch.lifetime = *lt;
    }
}

// One datagram from the relay's media port; returns how many bytes were framing.
int CheckDatagram(Library& lib, Actions& actions, Channel& ch, uint32_t handle, const uint8_t* data,
                  size_t len) {
    // The return value is the caller's offset. It is len when the whole datagram was relay control
    // or unwanted, 4 when ChannelData reaches an open channel, and 0 for plain media. A 5-byte
    // payload framed as ChannelData gives 4 when open and 9 otherwise.
    size_t frame = 0;
    switch (PeekFrame(data, len, frame, false)) {
        case FrameKind::Stun:
            // Only the framed length is decoded, not any bytes after it.
            HandleMessage(lib, actions, ch, handle, data, frame);
            return int(len);
        case FrameKind::ChannelData:
            // Media for a channel that is not open is nobody's.
            return ch.state == State::Open ? 4 : int(len);
        default:
            return 0;  // not relay framing: plain media
    }
}

// Relay framing at the front of the stream from the relay; returns how many
// bytes it took (0 with result kNeedMore when a message is incomplete: the
// caller keeps every byte, and messages already handled are ignored when seen again).
int CheckStream(Library& lib, Actions& actions, Channel& ch, uint32_t handle, const uint8_t* buf,
                size_t len, int& result) {
    size_t pos = 0;
    // An open stream channel is a plain byte pipe to the peer.
    while (pos < len && ch.state != State::Open) {
        size_t frame = 0;
        FrameKind k = PeekFrame(buf + pos, len - pos, frame, true);
        if (k == FrameKind::NeedMore) {
            result = kNeedMore;
            return 0;
        }
        if (k == FrameKind::Invalid) {
            // Nothing sensible can follow on this stream.
            Fail(lib, actions, ch, handle, 400);
            return int(len);
        }
        // ChannelData seen on the stream before the channel is open is skipped without effect.
        if (k == FrameKind::Stun) HandleMessage(lib, actions, ch, handle, buf + pos, frame);
        pos += frame;
    }
    return int(pos);
}

// Runs fn(lib, actions, channel) under the library lock, then the procedure
// calls it queued, with the lock released.
template <typename Fn>
int WithChannel(uint32_t handle, Fn fn) {
    // An early return happens before anything is queued, so no callback runs. The channel
    // reference is not used after the lock is released, because callbacks may call back in and
    // change the map.
    auto& lib = Lib();
    Actions actions;
    int result;
    {
        std::lock_guard lk(lib.mu);
        if (!lib.initialised) return kNotInitialised;
        auto it = lib.channels.find(handle);
        if (it == lib.channels.end()) return kUnknownChannel;
        result = fn(lib, actions, it->second);
    }
    RunActions(actions);
    return result;
}

}  // namespace

// Calling it again does no harm, and channels already present are kept.
int InitDLL() {
    auto& lib = Lib();
    std::lock_guard lk(lib.mu);
    lib.initialised = true;
    return kOk;
}

// Channels are dropped without sending releases or raising events. nextHandle is not reset, so
// handles issued after a new InitDLL keep counting up.
void UnInitDLL() {
    auto& lib = Lib();
    std::lock_guard lk(lib.mu);
    lib.initialised = false;
    lib.channels.clear();
    for (auto& s : lib.slots) s = {};
}

int UpdateEventProc(int kind, TurnProc proc, void* context) {
    auto& lib = Lib();
    // The kind is checked before locking. A null proc unregisters the slot, because QueueCall
    // skips empty slots.
    if (kind < 0 || kind > 3) return kBadArgument;
    std::lock_guard lk(lib.mu);
    if (!lib.initialised) return kNotInitialised;
    lib.slots[kind] = {proc, context};
    return kOk;
}

int GetOneTimeCredentials(const char* relayHost, uint16_t relayPort, const char* user,
                          const char* password, Credentials& out, int /*kind*/) {
    auto& lib = Lib();
    {
        std::lock_guard lk(lib.mu);
        if (!lib.initialised) return kNotInitialised;
    }
    // Only the arguments are checked and copied, with no network traffic. An empty user is
    // refused.
    if (!relayHost || !user || !password || !*user) return kBadArgument;
    out.relayHost = relayHost;
    out.relayPort = relayPort;
    out.user = user;
    out.password = password;
    return kOk;
}

// The new channel starts Idle with the defaults from Channel. The handle is written only on
// success.
int CreateChannel(uint32_t& handle, int kind) {
    auto& lib = Lib();
    std::lock_guard lk(lib.mu);
    if (!lib.initialised) return kNotInitialised;
    if (kind != kStreamChannel && kind != kDatagramChannel) return kBadArgument;
    handle = lib.nextHandle++;
    if (lib.nextHandle == 0) lib.nextHandle = 1;
    lib.channels[handle].kind = kind;
    return kOk;
}

int OpenChannel(uint32_t handle, const char* peerHost, uint16_t peerPort,
                const Credentials& creds) {
    return WithChannel(handle, [&](Library& lib, Actions& actions, Channel& ch) {
        // Only an Idle channel can be opened. A failed or closed one must be destroyed and created
        // again.
        if (ch.state != State::Idle) return int(kWrongState);
        uint32_t ip = 0;
        // All checks run before any state changes, so a bad argument leaves the channel Idle.
        if (!peerHost || !Resolve(peerHost, ip) || peerPort == 0 || creds.user.empty())
            return int(kBadArgument);
        ch.peer = {ip, peerPort};
        ch.creds = creds;
        ch.state = State::Allocating;
        Message m = NewRequest(ch, kAllocate);
        // The first byte is the transport protocol, followed by three zero bytes.
        uint8_t transport[4] = {uint8_t(ch.kind == kStreamChannel ? kTransportTcp : kTransportUdp),
                                0, 0, 0};
        m.AddBytes(kAttrRequestedTransport, transport, 4);
        m.AddU32(kAttrLifetime, kDefaultLifetime);
        QueueSend(lib, actions, ch, handle, Encode(m, ch.creds.password));
        return int(kOk);
    });
}

int CheckTurnMessage(uint32_t handle, uint8_t* buf, int len, int& offset) {
    // The offset is set to 0 first, so every error return leaves it at 0. Bytes before the offset
    // are relay framing, and bytes from the offset on belong to the caller.
    offset = 0;
    if (!buf || len < 0) return kBadArgument;
    return WithChannel(handle, [&](Library& lib, Actions& actions, Channel& ch) {
        int result = kOk;
        if (ch.kind == kDatagramChannel)
            offset = CheckDatagram(lib, actions, ch, handle, buf, size_t(len));
        else
            offset = CheckStream(lib, actions, ch, handle, buf, size_t(len), result);
        return result;
    });
}

int SendChannelData(uint32_t handle, const uint8_t* data, int len) {
    return WithChannel(handle, [&](Library& lib, Actions& actions, Channel& ch) {
        if (ch.kind != kDatagramChannel || ch.state != State::Open) return int(kWrongState);
        // Only open datagram channels may send. A length of 0 is accepted, and more than
        // kMaxMessage is refused.
        if (!data || len < 0 || len > int(kMaxMessage)) return int(kBadArgument);
        QueueSend(lib, actions, ch, handle,
                  EncodeChannelData(kChannelNumber, data, size_t(len), false));
        return int(kOk);
    });
}

int RefreshChannel(uint32_t handle) {
    return WithChannel(handle, [&](Library& lib, Actions& actions, Channel& ch) {
        if (ch.state != State::Open || ch.kind != kDatagramChannel) return int(kWrongState);
        // The last granted lifetime is asked for again. This request replaces any pending one.
        Message m = NewRequest(ch, kRefresh);
        m.AddU32(kAttrLifetime, ch.lifetime);
        QueueSend(lib, actions, ch, handle, Encode(m, ch.creds.password));
        return int(kOk);
    });
}

int CloseChannel(uint32_t handle) {
    return WithChannel(handle, [&](Library& lib, Actions& actions, Channel& ch) {
        // A Failed channel can still be closed. A Closed channel stays in the map until
        // DestroyChannel.
        if (ch.state == State::Closed) return int(kWrongState);
        // An allocation the relay granted is given back rather than left to expire.
        const bool allocated = ch.state == State::Binding || ch.state == State::Open ||
                               (ch.state == State::Allocating && ch.pending);
        // Stream channels, Idle or Failed ones, and Allocating ones whose request is no longer
        // pending send nothing. No event is raised for a close.
        if (ch.kind == kDatagramChannel && allocated) {
            Message m = NewRequest(ch, kRefresh);
            m.AddU32(kAttrLifetime, 0);
            QueueSend(lib, actions, ch, handle, Encode(m, ch.creds.password));
        }
        ch.state = State::Closed;
        ch.pending = false;
        return int(kOk);
    });
}

// Removes the channel in any state, without sending anything.
int DestroyChannel(uint32_t handle) {
    auto& lib = Lib();
    std::lock_guard lk(lib.mu);
    if (!lib.initialised) return kNotInitialised;
    return lib.channels.erase(handle) ? kOk : kUnknownChannel;
}

}  // namespace turn
