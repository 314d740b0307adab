/*
 * Finds a direct UDP media path to the peer by swapping fixed-size probes that carry a session id
 * and the address the sender aimed at. Arm puts the shared Core into the armed state and installs
 * read and error handlers on the socket. Explore may probe each peer candidate, waits, and then
 * writes either the found address pair or the external relay candidates into the call record.
 * Disarm returns Core to idle and clears the handlers. The handlers capture only a weak pointer to
 * Core, and Core's mutex guards its state, addresses and session id.
 */
#include "media/RTPExplorers.h"

#include <chrono>
#include <cstring>
#include <mutex>

#include "Format.h"
#include "Sockts2.h"

namespace morvandel {

// Writes the four Ip bytes in reverse order, so Ip {a,b,c,d} becomes out {d,c,b,a}; GetReversedIp
// undoes this, so a round trip restores the address.
void PutReversedIp(uint8_t* out, const TMediaAddress& a) {
    for (int i = 0; i < 4; ++i) out[i] = a.Ip[3 - i];
}

void GetReversedIp(const uint8_t* in, TMediaAddress& a) {
    for (int i = 0; i < 4; ++i) a.Ip[3 - i] = in[i];
}

// Layout: byte 0 is the kind, bytes 1–16 the session id, 17–20 the reversed IP, and 21–22 the port
// with the high byte first. For example, port 5004 (0x138C) gives out[21]=0x13 and out[22]=0x8C;
// any bytes past 22 stay zero.
std::array<uint8_t, kProbeSize> EncodeProbe(const TProbe& probe) {
    std::array<uint8_t, kProbeSize> out{};
    out[0] = probe.Kind;
    std::memcpy(&out[1], probe.SessionId.data(), 16);
    PutReversedIp(&out[17], probe.Address);
    out[21] = uint8_t(probe.Address.Port >> 8);
    out[22] = uint8_t(probe.Address.Port);
    return out;
}

bool DecodeProbe(const uint8_t* data, size_t len, TProbe& probe) {
    // Only datagrams of exactly one of the two probe lengths are taken; anything else is rejected
    // before any field is read.
    if (len != kProbeSize && len != kProbeShortSize) return false;
    probe.Kind = data[0];
    std::memcpy(probe.SessionId.data(), &data[1], 16);
    GetReversedIp(&data[17], probe.Address);
    probe.Address.Port = uint16_t((data[21] << 8) | data[22]);
    return true;
}

namespace {
// The address is reset first, so fields not set here stay zero; OnRead ignores the returned
// result.
bool ToAddress(const std::string& host, uint16_t port, TMediaAddress& a) {
    a = {};
    a.Port = port;
    return a.SetIpText(host);
}
}  // namespace

// Shared with the socket's handlers, which may still run briefly after Disarm.
struct TRTPExplorer::Core {
    jx::TLogMethod log;
    mutable std::mutex mutex;
    // Goes from IDLE to ARMED in Arm, from ARMED to FOUND on the first matching probe, and back to
    // IDLE in Disarm.
    uint8_t state = STATE_IDLE;
    std::array<uint8_t, 16> sessionId{};
    // Own candidate addresses from the last Arm; Explore skips them so it never probes itself.
    std::vector<TMediaAddress> own;
    // foundLocal is the address the peer's probe was aimed at, which is ours as the peer saw it;
    // foundRemote is where that probe came from.
    TMediaAddress foundLocal, foundRemote;
    TUDP2* socket = nullptr;
    // stop is set by Disarm or a socket error, found by the first matching probe; either one ends
    // Explore's waits early.
    jx::TJxEvent stop{true, false};
    jx::TJxEvent found{true, false};

    void Log(uint8_t level, const std::string& text) const {
        if (log) log(level, text);
    }

    // Reads until ReceiveFrom yields nothing. A datagram that fails to decode ends the loop and
    // leaves later datagrams for the next read callback, while a wrong session id skips only that
    // one datagram.
    void OnRead(TUDP2& sock) {
        uint8_t buf[256];
        for (;;) {
            uint16_t port = 0;
            std::string host;
            int n = sock.ReceiveFrom(buf, sizeof buf, port, host);
            if (n <= 0) return;
            TProbe probe;
            if (!DecodeProbe(buf, size_t(n), probe)) return;
            Log(4, Fmt("Receive explor data From %s:%d", host.c_str(), int(port)));
            TMediaAddress sender;
            ToAddress(host, port, sender);
            bool answer = false;
            {
                std::lock_guard lock(mutex);
                if (probe.SessionId != sessionId) {
                    Log(jx::LOG_DEBUG, "Receive explor data, SessionId Error");
                    continue;
                }
                // Only the first matching probe while armed records the path. Once FOUND, further
                // probes are just answered, so the peer can find the path too. Answers are never
                // answered back, which stops an endless exchange.
                if (state == STATE_ARMED) {
                    foundLocal = probe.Address;
                    foundRemote = sender;
                    answer = probe.Kind == PROBE_KIND_PROBE;
                    state = STATE_FOUND;
                    found.Set();
                } else if (state == STATE_FOUND) {
                    answer = probe.Kind == PROBE_KIND_PROBE;
                }
            }
            // The reply keeps the session id and names the address the probe came from; it is sent
            // after the lock is released.
            if (answer) {
                TProbe reply = probe;
                reply.Kind = PROBE_KIND_ANSWER;
                reply.Address = sender;
                auto bytes = EncodeProbe(reply);
                sock.SendTo(bytes.data(), int(bytes.size()), port, host);
            }
        }
    }

    // A socket error releases a running Explore wait but leaves the state unchanged.
    void OnError(int code, const std::string& text) {
        Log(jx::LOG_ERROR, Fmt("UDP Error: %d, %s", code, text.c_str()));
        stop.Set();
    }
};

// The base object gets a copy of the log method before it is moved into Core.
TRTPExplorer::TRTPExplorer(jx::TLogMethod log)
    : jx::TJxObject(log), core_(std::make_shared<Core>()) {
    core_->log = std::move(log);
}

// Disarming detaches the socket handlers; any handler still running finds Core through its weak
// pointer or does nothing.
TRTPExplorer::~TRTPExplorer() {
    Disarm();
}

uint8_t TRTPExplorer::State() const {
    std::lock_guard lock(core_->mutex);
    return core_->state;
}

// Core is reset under the lock before the handlers are installed, so a probe arriving at once
// already sees the new session and the armed state. With a null socket the state is still armed
// but no handler is installed, so Explore only waits.
void TRTPExplorer::Arm(const TCallRecord& record, TUDP2* socket) {
    {
        std::lock_guard lock(core_->mutex);
        core_->sessionId = record.SessionId;
        core_->own.clear();
        const TCandidates& c = record.LocalCandidates;
        for (int i = 0; i < c.Count && i < kMaxCandidates; ++i) core_->own.push_back(c.Items[i]);
        core_->own.push_back(c.External);
        core_->foundLocal = {};
        core_->foundRemote = {};
        core_->socket = socket;
        core_->state = STATE_ARMED;
        core_->stop.Reset();
        core_->found.Reset();
    }
    if (!socket) return;
    std::weak_ptr<Core> weak = core_;
    socket->SetOnRead([weak](TCoustmSockt2& s) {
        if (auto core = weak.lock()) core->OnRead(static_cast<TUDP2&>(s));
    });
    socket->SetOnError([weak](TCoustmSockt2&, int, const std::string& text, int code) {
        if (auto core = weak.lock()) core->OnError(code, text);
    });
}

// Does nothing when already idle. Setting stop releases any Explore wait, and the handlers are
// cleared after the lock is released.
void TRTPExplorer::Disarm() {
    TUDP2* socket = nullptr;
    {
        std::lock_guard lock(core_->mutex);
        if (core_->state == STATE_IDLE) return;
        core_->stop.Set();
        core_->state = STATE_IDLE;
        socket = core_->socket;
        core_->socket = nullptr;
    }
    if (socket) {
        socket->SetOnRead({});
        socket->SetOnError({});
    }
}

// Targets are the peer's first kMaxCandidates candidates plus its external address. State, socket,
// own addresses and session id are copied under the lock, so the probes go out without holding it.
bool TRTPExplorer::Explore(TCallRecord& record, bool active, uint32_t waitMs) {
    std::vector<TMediaAddress> targets;
    const TCandidates& peer = record.PeerCandidates;
    for (int i = 0; i < peer.Count && i < kMaxCandidates; ++i) targets.push_back(peer.Items[i]);
    targets.push_back(peer.External);

    Core& c = *core_;
    bool pathFound = false;
    uint8_t state;
    TUDP2* socket;
    std::vector<TMediaAddress> own;
    std::array<uint8_t, 16> sessionId;
    {
        std::lock_guard lock(c.mutex);
        state = c.state;
        socket = c.socket;
        own = c.own;
        sessionId = c.sessionId;
        // Clears a stop or found left from an earlier run; if already FOUND, no wait happens and
        // the stored pair is used at once.
        if (state == STATE_ARMED) {
            c.stop.Reset();
            c.found.Reset();
        }
    }
    if (state == STATE_ARMED) {
        if (active && socket) {
            for (const TMediaAddress& t : targets) {
                bool isOwn = false;
                for (const TMediaAddress& o : own) isOwn = isOwn || o == t;
                if (isOwn) continue;
                std::string host = t.IpText();
                c.Log(4, Fmt("Send explor data to %s:%d", host.c_str(), int(t.Port)));
                TProbe probe;
                probe.SessionId = sessionId;
                probe.Address = t;
                auto bytes = EncodeProbe(probe);
                bool done = false;
                // Each target gets up to three sends, each followed by a wait of probeIntervalMs_.
                // A non-negative result means found or stop was signalled, which ends all probing.
                // For example, with 3 targets and a 100 ms interval, probing lasts at most about
                // 900 ms.
                for (int i = 0; i < 3 && !done; ++i) {
                    socket->SendTo(bytes.data(), int(bytes.size()), t.Port, host);
                    done = jx::WaitForEvents({&c.found, &c.stop},
                                             std::chrono::milliseconds(probeIntervalMs_)) >= 0;
                }
                if (done) break;
            }
        }
        // This wait runs even when active is false, so the passive side gives the peer waitMs to
        // probe it.
        jx::WaitForEvents({&c.stop, &c.found}, std::chrono::milliseconds(waitMs));
    }
    TMediaAddress local, remote;
    {
        std::lock_guard lock(c.mutex);
        // Read again under the lock: a probe received during the wait makes the state FOUND on
        // either side.
        pathFound = c.state == STATE_FOUND;
        local = c.foundLocal;
        remote = c.foundRemote;
    }
    if (pathFound) {
        record.RTPpathState = RTP_PATH_DIRECT;
        record.LocalMediaAddress = local;
        record.RemoteMediaAddress = remote;
        c.Log(jx::LOG_DEBUG, Fmt("Explor Address Succ, Local %s, Remote %s",
                                 local.ToString().c_str(), remote.ToString().c_str()));
    } else {
        // Fallback: both ends use their external candidates and the path is marked relayed.
        record.LocalMediaAddress = record.LocalCandidates.External;
        record.RemoteMediaAddress = record.PeerCandidates.External;
        record.RTPpathState = RTP_PATH_RELAYED;
        c.Log(jx::LOG_DEBUG, "Explor Address Fail.");
    }
    return pathFound;
}

}  // namespace morvandel
