/*
 * Routes call signalling between two registered clients of the signalling server, keeping one Call
 * per session identifier in calls_. An admission request creates the Call and sends the callee an
 * offer. Every later packet must carry a valid signature and a known session, and must come from
 * one of the call's two links. Setup and Setup2 from each side are stored per Side and answered
 * only once both have arrived, with the codec choice, the peer's candidates and the media path;
 * other in-call packets are re-signed and forwarded. Disengage, an offer refusal, a codec mismatch
 * or a closed link removes the Call.
 */
#include "localservice_calls/CallRouter.h"

#include <charconv>
#include <cstring>

#include "foundation/Funbase.h"
#include "foundation/PackageCtrls.h"
#include "foundation/RadiusDef.h"

namespace localservice {

namespace {

namespace cc {
// Packet codes the router reads from p[0]; kAcf, kArj, kCrq and the Setup and Setup2 answers are
// only sent by the router, so InstallCallRouting sets no handler for them.
constexpr std::uint8_t kArq = 21, kAcf = 22, kArj = 23, kDrq = 24, kDcf = 25, kDrj = 26;
constexpr std::uint8_t kCrq = 31, kCcf = 32, kCrqNak = 33;
constexpr std::uint8_t kSetup = 34, kSetupAck = 35, kSetupNak = 36;
constexpr std::uint8_t kSetup2 = 37, kSetup2Ack = 38, kSetup2Nak = 39;
constexpr std::uint8_t kAlerting = 40, kAlertingAck = 41, kAlertingNak = 42;
constexpr std::uint8_t kStart = 43, kStartAck = 44, kStartNak = 45;
constexpr std::uint8_t kModeChange = 46, kModeChangeAck = 47, kModeChangeNak = 48;
constexpr std::uint8_t kUserInput = 128;
}  // namespace cc

namespace ca {
// Attribute types; kCalled, kCalling, kCandidates, kCodec, kAccount and kPath are containers whose
// entries Subs walks or BeginVendor writes.
constexpr std::uint8_t kResult = 9, kDrqReason = 12, kCallModel = 14, kAttr15 = 15;
constexpr std::uint8_t kCalled = 16, kCalling = 17, kConnection = 18, kCandidates = 19;
constexpr std::uint8_t kCodec = 20, kAccount = 21, kTunnel = 28, kSession = 29, kPath = 32;
}  // namespace ca

constexpr std::uint8_t kCallModelDirect = 1;
// Codec style used as a marker that switching codecs is allowed; matching skips it, and it is
// appended to a SetupAck only when more than one style is shared.
constexpr std::uint8_t kModeChangeCodec = 254;

using SessionId = CallRouter::SessionId;
using Address = CallRouter::Address;
using CodecEntry = CallRouter::CodecEntry;

// One received packet, parsed and checked against the sender's key.
struct Parsed {
    jx::TAttribList attrs;
    bool ok = false;

    // Linear scan; when a type repeats, only its first attribute counts.
    const jx::TAttribItem* Find(std::uint8_t type) const {
        for (const auto& a : attrs)
            if (a.Type == type) return &a;
        return nullptr;
    }
    // Fails when the session attribute is missing or is not an identifier; on success it copies 16
    // bytes, the size of SessionId.
    bool Session(SessionId& out) const {
        const auto* a = Find(ca::kSession);
        if (!a || !a->IsId()) return false;
        std::memcpy(out.data(), a->Value, 16);
        return true;
    }
    // Returns fallback both when the attribute is absent and when it has another type, so the
    // result cannot tell these apart from a real value equal to fallback.
    std::int32_t Int(std::uint8_t type, std::int32_t fallback = 0) const {
        const auto* a = Find(type);
        return a && a->IsInt32() ? a->AsInt32() : fallback;
    }
};

// A decoding error leaves ok false without checking the signature; a packet that decodes but fails
// VerifyAuthenticator still has its attrs filled.
Parsed Parse(const std::uint8_t* p, std::size_t n, const Key16& key) {
    Parsed r;
    if (jx::FormatProtocolData(p, n, r.attrs) != 0) return r;
    r.ok = jx::VerifyAuthenticator(p, n, key.data());
    return r;
}

// Sub-attributes of a container; false when one is malformed.
template <typename Fn>
bool Subs(const jx::TAttribItem& a, Fn&& fn) {
    // Each entry has a six-byte header whose byte 4 is the sub-type and byte 5 the entry's whole
    // length, header included; fn gets the value after the header. A 14-byte container holding two
    // 7-byte entries calls fn twice with one-byte values. A length of 0 would never advance p, 1
    // to 5 would give a negative value size, and one over left would run past the container, so
    // each stops the walk; entries before it have already reached fn.
    const std::uint8_t* p = a.Value;
    std::size_t left = a.ValueLen();
    while (left > 0) {
        if (left < 6 || p[5] < 6 || p[5] > left) return false;
        fn(p[4], p + 6, std::size_t{p[5]} - 6);
        left -= p[5];
        p += p[5];
    }
    return true;
}

// Returns the first non-empty value of sub inside the container type, or an empty string when
// there is none.
std::string SubText(const Parsed& pk, std::uint8_t type, std::uint8_t sub) {
    std::string out;
    if (const auto* a = pk.Find(type))
        Subs(*a, [&](std::uint8_t s, const std::uint8_t* v, std::size_t n) {
            if (s == sub && out.empty()) out.assign(reinterpret_cast<const char*>(v), n);
        });
    return out;
}

// Wraps a PacketWriter over its own buffer, sized for the largest packet plus a key, and starts
// the packet with code and identifier id; Done finishes it and copies the finished bytes out.
class Builder {
public:
    Builder(std::uint8_t code, std::uint8_t id, const Key16& key) : w_(buf_.data(), key.data()) {
        w_.Begin(code, id);
    }
    jx::PacketWriter& W() { return w_; }
    // Appends the connection number and the 16-byte session that every call packet the router
    // builds carries; returns the builder for chaining.
    Builder& Head(std::int32_t conn, const SessionId& sid) {
        w_.AddInt32(ca::kConnection, static_cast<std::uint32_t>(conn));
        w_.Add(ca::kSession, sid.data(), 16);
        return *this;
    }
    Bytes Done() {
        const std::size_t n = w_.Finish();
        return Bytes(buf_.begin(), buf_.begin() + static_cast<long>(n));
    }

private:
    std::array<std::uint8_t, jx::PACKET_MAX_SIZE + jx::PACKET_KEY_SIZE> buf_{};
    jx::PacketWriter w_;
};

// Writes one codec entry as sub-types 50 to 53, the layout OnSetup reads back.
void AddCodec(jx::PacketWriter& w, const CodecEntry& e) {
    w.BeginVendor(ca::kCodec)
        .AddVendorByte(50, e.style)
        .AddVendorByte(51, e.packetTime)
        .AddVendorByte(52, e.vad)
        .AddVendorByte(53, e.srtp)
        .EndVendor();
}

// Accepts only text that is wholly a decimal number that fits int32 and is above zero: '1234'
// gives true, while '', '0', '-5', '12a' and anything past 2147483647 give false.
bool ParseNumber(const std::string& text, std::int32_t& out) {
    if (text.empty()) return false;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), out);
    return r.ec == std::errc() && r.ptr == text.data() + text.size() && out > 0;
}

std::string Hex(const SessionId& sid) {
    return jx::BytesToHex(sid.data(), sid.size());
}

}  // namespace

// Per-link packet identifier: the first call for a link returns 1 because the map value starts at
// 0, and after 255 the uint8_t wraps to 0.
std::uint8_t CallRouter::NextId(int link) {
    return ++identifiers_[link];
}

// True when any call already has this number, or this link, on either side.
bool CallRouter::InCall(std::int32_t number, int link) const {
    for (const auto& [sid, call] : calls_)
        if (call.caller.number == number || call.callee.number == number ||
            call.caller.link == link || call.callee.link == link)
            return true;
    return false;
}

// With access '*86' and called '*861234' the result is '*86****'; an empty access number, or a
// called number not starting with it, comes back unchanged.
std::string MaskedCalledNumber(std::string_view called, std::string_view voicemailAccess) {
    if (voicemailAccess.empty() || !called.starts_with(voicemailAccess)) return std::string(called);
    return std::string(voicemailAccess) + std::string(called.size() - voicemailAccess.size(), '*');
}

// Erasing a session that is not in calls_ does nothing.
void CallRouter::End(const SessionId& sid) {
    calls_.erase(sid);
}

void CallRouter::OnPacket(SignallingServer& s, ClientLink& link, const std::uint8_t* p,
                          std::size_t n) {
    const std::uint8_t code = p[0];
    // Every call packet, admission included, needs a registered link, since that link's key checks
    // and signs the exchange.
    if (!link.Registered()) {
        s.Log().Write(LogLevel::Warn, "Calls", "call packet from an unregistered link dropped");
        return;
    }
    // Admission happens before any session is known, so it skips the lookup below and parses the
    // packet on its own.
    if (code == cc::kArq) return OnAdmission(s, link, p, n);

    const Parsed pk = Parse(p, n, link.Key());
    SessionId sid{};
    if (!pk.ok || !pk.Session(sid)) {
        s.Log().Write(LogLevel::Warn, "Calls",
                      "call packet " + std::to_string(code) + " from " +
                          std::to_string(link.Number()) + " refused: bad signature or no session");
        return;
    }
    auto it = calls_.find(sid);
    // A packet arriving after its call was ended also lands here.
    if (it == calls_.end()) {
        s.Log().Write(LogLevel::Debug, "Calls",
                      "call packet " + std::to_string(code) + " for unknown session " + Hex(sid));
        return;
    }
    Call& call = it->second;
    // Only the two parties of a call may speak for it.
    Side* from = nullptr;
    Side* to = nullptr;
    if (link.Id() == call.caller.link) {
        from = &call.caller;
        to = &call.callee;
    } else if (link.Id() == call.callee.link) {
        from = &call.callee;
        to = &call.caller;
    } else {
        s.Log().Write(LogLevel::Warn, "Calls",
                      "packet for session " + Hex(sid) + " from a link outside the call dropped");
        return;
    }
    // Offer answers count only from the callee: a CCF or CRQ NAK sent by the caller changes
    // nothing.
    const bool fromCallee = from == &call.callee;

    switch (code) {
        case cc::kCcf:
            if (fromCallee) call.offered = true;
            return;
        case cc::kCrqNak:
            if (!fromCallee) return;
            s.Log().Write(
                LogLevel::Info, "Calls",
                "offer " + Hex(sid) + " refused with " + std::to_string(pk.Int(ca::kResult)));
            // The callee's result goes to the caller unchanged as the disengage reason, or 0 when
            // the NAK carries none.
            SendDisengage(s, call, call.caller, pk.Int(ca::kResult));
            return End(sid);
        case cc::kSetup:
            return OnSetup(s, call, *from, p, n);
        case cc::kSetup2:
            return OnSetup2(s, call, *from, p, n);
        case cc::kDrq:
            return OnDisengage(s, link, call, p, n);
        // A DCF or DRJ for a live call is accepted and otherwise ignored.
        case cc::kDcf:
        case cc::kDrj:
            return;
        case cc::kAlerting:
        case cc::kAlertingAck:
        case cc::kAlertingNak:
        case cc::kStart:
        case cc::kStartAck:
        case cc::kStartNak:
        case cc::kModeChange:
        case cc::kModeChangeAck:
        case cc::kModeChangeNak:
        case cc::kUserInput:
            // In-call messages go to the other party unchanged except for the signature.
            return Forward(s, call, *to, p, n);
        default:
            s.Log().Write(LogLevel::Debug, "Calls",
                          "call packet " + std::to_string(code) + " not expected from a client");
            return;
    }
}

void CallRouter::OnAdmission(SignallingServer& s, ClientLink& link, const std::uint8_t* p,
                             std::size_t n) {
    const Parsed pk = Parse(p, n, link.Key());
    SessionId sid{};
    if (!pk.ok || !pk.Session(sid)) {
        s.Log().Write(LogLevel::Warn, "Calls",
                      "admission request refused: bad signature or no session");
        return;
    }
    // The called number is sub-entry 1 of the called container; shown is the masked form used in
    // every log line below.
    const std::string called = SubText(pk, ca::kCalled, 1);
    const std::string shown = MaskedCalledNumber(called, s.Config().voicemailAccess);
    // The request's identifier is echoed in the ACF or ARJ so the caller can match the answer.
    const std::uint8_t id = p[1];
    // An ARJ carries the reason and connection 0, since no connection number has been given yet.
    auto reject = [&](std::int32_t reason, const std::string& why) {
        s.Log().Write(LogLevel::Info, "Calls",
                      std::to_string(link.Number()) + " -> " + shown + " refused: " + why);
        Builder b(cc::kArj, id, link.Key());
        b.W().AddInt32(ca::kResult, static_cast<std::uint32_t>(reason));
        b.Head(0, sid);
        link.Send(b.Done());
    };

    // The called number: an account's number, else a number bound to an account.
    const Account* callee = nullptr;
    std::int32_t number = 0;
    const bool numeric = ParseNumber(called, number);
    // Accounts are tried in configuration order, and the first that matches by number or by bound
    // number wins; a non-numeric called text can match only a bound number.
    for (const auto& a : s.Config().accounts) {
        if (numeric && a.number == number) callee = &a;
        for (const auto& b : a.boundNumbers)
            if (!callee && b == called) callee = &a;
        if (callee) break;
    }
    if (!callee) return reject(callreason::kNoSuchNumber, "no such number");
    ClientLink* target = s.FindRegistered(callee->number);
    if (!target) return reject(callreason::kNotOnline, "not online");
    // The order of checks fixes the reason: an unknown number gives kNoSuchNumber even when the
    // session is also taken, and a reused session is refused before the callee's own state is
    // checked.
    if (calls_.count(sid)) return reject(callreason::kBusy, "session already in use");
    // A callee already in a call, by number or by link, and a call to one's own link both give
    // kBusy.
    if (InCall(callee->number, target->Id()) || target->Id() == link.Id())
        return reject(callreason::kBusy, "busy");

    Call call;
    // Connection numbers count up from 70001, one per admitted call.
    call.connectionId = nextConnectionId_++;
    call.session = sid;
    call.caller.link = link.Id();
    call.caller.number = link.Number();
    call.callee.link = target->Id();
    call.callee.number = callee->number;
    // The Call is stored before the ACF and the offer go out, so answers from either party find
    // it.
    calls_[sid] = call;
    s.Log().Write(LogLevel::Info, "Calls",
                  std::to_string(link.Number()) + " -> " + shown + " admitted as connection " +
                      std::to_string(call.connectionId));

    Builder acf(cc::kAcf, id, link.Key());
    acf.W().AddInt32(ca::kResult, 0).AddByte(ca::kAttr15, 0);
    acf.Head(call.connectionId, sid);
    // own may be null; the account value then goes out as 0 and the caller text stays empty.
    const Account* own = link.RegisteredAccount();
    acf.W()
        .BeginVendor(ca::kAccount)
        .AddVendorInt32(64, static_cast<std::uint32_t>(own ? own->accountValue : 0))
        .AddVendorInt32(65, 0)
        .EndVendor();
    link.Send(acf.Done());

    // The offer is a new request on the callee's link, so it takes that link's next identifier and
    // is signed with the callee's key.
    Builder crq(cc::kCrq, NextId(target->Id()), target->Key());
    crq.W().AddInt32(ca::kResult, 0).AddByte(ca::kAttr15, 0);
    crq.W().BeginVendor(ca::kCalled).AddVendorText(1, called).EndVendor();
    // The caller is named by display name, else alias, cut to 127 bytes; when both are empty the
    // text sub-entry is left out and only the number is sent.
    std::string callerText = own ? own->displayName : std::string();
    if (callerText.empty() && own) callerText = own->alias;
    if (callerText.size() > 127) callerText.resize(127);
    const std::string callerNumber = std::to_string(link.Number());
    crq.W().BeginVendor(ca::kCalling).AddVendorText(1, callerNumber);
    if (!callerText.empty()) crq.W().AddVendorText(3, callerText);
    crq.W().AddVendorInt32(4, static_cast<std::uint32_t>(link.Number())).EndVendor();
    crq.Head(call.connectionId, sid);
    target->Send(crq.Done());
}

void CallRouter::OnSetup(SignallingServer& s, Call& call, Side& side, const std::uint8_t* p,
                         std::size_t n) {
    const Parsed pk = Parse(p, n, s.FindLink(side.link)->Key());
    // Each Setup replaces what this side sent before, so a repeated Setup starts from empty
    // candidate and codec lists.
    side.setup = true;
    side.setupId = p[1];
    side.tunnel = 0;
    side.candidates.clear();
    side.codecs.clear();
    for (const auto& a : pk.attrs) {
        if (a.Type == ca::kTunnel && a.IsByte()) side.tunnel = a.AsByte();
        if (a.Type == ca::kCandidates)
            Subs(a, [&](std::uint8_t sub, const std::uint8_t* v, std::size_t len) {
                if (len != 6) return;
                Address addr;
                std::memcpy(addr.wire.data(), v, 6);
                // Only 6-byte values count; sub 32 adds a candidate, with at most 16 kept, and sub
                // 34 sets the external address, the last one winning.
                if (sub == 32 && side.candidates.size() < 16) side.candidates.push_back(addr);
                if (sub == 34) side.external = addr;
            });
        // A codec container adds one entry even when none of its sub-entries are readable; missing
        // fields stay 0.
        if (a.Type == ca::kCodec) {
            CodecEntry e;
            Subs(a, [&](std::uint8_t sub, const std::uint8_t* v, std::size_t len) {
                if (len != 1) return;
                if (sub == 50) e.style = v[0];
                if (sub == 51) e.packetTime = v[0];
                if (sub == 52) e.vad = v[0];
                if (sub == 53) e.srtp = v[0];
            });
            side.codecs.push_back(e);
        }
    }
    // Nothing is answered until both sides have sent Setup; since the flags stay set, a later
    // Setup from either side runs the matching again and answers both.
    if (!call.caller.setup || !call.callee.setup) return;

    // The first codec of the caller's list that the callee offers too.
    std::vector<CodecEntry> common;
    // Caller [8, 0, 18] and callee [18, 0] give common [0, 18]: the caller's order decides and the
    // callee's list only filters. SRTP is on only when both matching entries have it at 1.
    for (const auto& c : call.caller.codecs)
        for (const auto& d : call.callee.codecs)
            if (c.style == d.style && c.style != kModeChangeCodec) {
                CodecEntry e = c;
                e.srtp = (c.srtp == 1 && d.srtp == 1) ? 1 : 0;
                common.push_back(e);
                break;
            }
    const SessionId sid = call.session;
    // With no match, each party gets a SetupNak under its own Setup identifier, and the call is
    // removed.
    if (common.empty()) {
        s.Log().Write(LogLevel::Info, "Calls", "session " + Hex(sid) + ": no common codec");
        for (const Side* to : {&call.caller, &call.callee}) {
            ClientLink* l = s.FindLink(to->link);
            if (!l) continue;
            Builder nak(cc::kSetupNak, to->setupId, l->Key());
            nak.W().AddInt32(ca::kResult, callreason::kNoCommonCodec);
            nak.Head(call.connectionId, sid);
            l->Send(nak.Done());
        }
        return End(sid);
    }
    // Each party is told about the other: the peer's candidates, external address and tunnel, plus
    // the codec chosen for both.
    for (const Side* to : {&call.caller, &call.callee}) {
        const Side& peer = to == &call.caller ? call.callee : call.caller;
        ClientLink* l = s.FindLink(to->link);
        if (!l) continue;
        Builder ack(cc::kSetupAck, to->setupId, l->Key());
        ack.W().AddInt32(ca::kResult, 0).AddByte(ca::kCallModel, kCallModelDirect);
        ack.Head(call.connectionId, sid);
        std::vector<Address> candidates = peer.candidates;
        Address external = peer.external;
        // The policy works on copies, so the stored Side keeps what the party sent; the cap of 16
        // is applied after the policy in case it adds addresses.
        if (candidatePolicy_)
            candidatePolicy_(call.connectionId, to == &call.caller, candidates, external);
        if (candidates.size() > 16) candidates.resize(16);
        ack.W().BeginVendor(ca::kCandidates);
        for (const auto& c : candidates) ack.W().AddVendor(32, c.wire.data(), 6);
        ack.W().AddVendor(34, external.wire.data(), 6).EndVendor();
        AddCodec(ack.W(), common.front());
        // More than one shared codec: the parties may switch while talking.
        if (common.size() > 1) AddCodec(ack.W(), CodecEntry{kModeChangeCodec, 0, 0, 0});
        ack.W().AddByte(ca::kTunnel, peer.tunnel);
        l->Send(ack.Done());
    }
}

void CallRouter::OnSetup2(SignallingServer& s, Call& call, Side& side, const std::uint8_t* p,
                          std::size_t n) {
    const Parsed pk = Parse(p, n, s.FindLink(side.link)->Key());
    side.setup2 = true;
    side.setup2Id = p[1];
    // Resetting first makes sub-entries absent from this Setup2 read as zero rather than as
    // earlier values.
    side.path = MediaPath{};
    if (const auto* a = pk.Find(ca::kPath))
        Subs(*a, [&](std::uint8_t sub, const std::uint8_t* v, std::size_t len) {
            if (sub == 37 && len == 1) side.path.state = v[0];
            if (sub == 38 && len == 6) std::memcpy(side.path.local.wire.data(), v, 6);
            if (sub == 39 && len == 6) std::memcpy(side.path.remote.wire.data(), v, 6);
        });
    // As with Setup, answers wait for both sides and are sent again on a repeated Setup2.
    if (!call.caller.setup2 || !call.callee.setup2) return;

    // The policy gets copies, so a rewrite changes only the answers, not the stored paths.
    MediaPath callerPath = call.caller.path, calleePath = call.callee.path;
    if (policy_) policy_(call.connectionId, callerPath, calleePath);
    for (const Side* to : {&call.caller, &call.callee}) {
        ClientLink* l = s.FindLink(to->link);
        if (!l) continue;
        // Each party receives its own path, possibly rewritten, not the other party's.
        const MediaPath& path = to == &call.caller ? callerPath : calleePath;
        Builder ack(cc::kSetup2Ack, to->setup2Id, l->Key());
        ack.W().AddInt32(ca::kResult, 0);
        ack.Head(call.connectionId, call.session);
        ack.W()
            .BeginVendor(ca::kPath)
            .AddVendorByte(37, path.state)
            .AddVendor(38, path.local.wire.data(), 6)
            .AddVendor(39, path.remote.wire.data(), 6)
            .EndVendor();
        l->Send(ack.Done());
    }
}

void CallRouter::Forward(SignallingServer& s, const Call&, const Side& to, const std::uint8_t* p,
                         std::size_t n) {
    ClientLink* l = s.FindLink(to.link);
    // A packet for a link that has closed or is no longer registered is dropped, as is one too
    // long to be signed.
    if (!l || !l->Registered() || n > jx::PACKET_MAX_SIGNED) return;
    // Re-signed for the receiver; the identifier stays, so answers match requests.
    Bytes copy(p, p + n);
    // The copy is grown by the key size before signing and cut back to n afterwards, so it goes
    // out at its received length.
    copy.resize(n + jx::PACKET_KEY_SIZE);
    if (!jx::Sign(copy.data(), n, l->Key().data())) return;
    copy.resize(n);
    l->Send(std::move(copy));
}

void CallRouter::SendDisengage(SignallingServer& s, const Call& call, const Side& to,
                               std::int32_t reason) {
    ClientLink* l = s.FindLink(to.link);
    if (!l || !l->Registered()) return;
    // A DRQ from the router is a new request on the receiving link, so it takes that link's next
    // identifier and key.
    Builder drq(cc::kDrq, NextId(l->Id()), l->Key());
    drq.Head(call.connectionId, call.session);
    drq.W().AddInt32(ca::kDrqReason, static_cast<std::uint32_t>(reason));
    l->Send(drq.Done());
}

void CallRouter::OnDisengage(SignallingServer& s, ClientLink& link, Call& call,
                             const std::uint8_t* p, std::size_t n) {
    const Parsed pk = Parse(p, n, link.Key());
    // A missing reason becomes 0 and is passed on as 0.
    const std::int32_t reason = pk.Int(ca::kDrqReason);
    // The DCF echoes the request's identifier and is sent before the other party is told.
    Builder dcf(cc::kDcf, p[1], link.Key());
    dcf.Head(call.connectionId, call.session);
    link.Send(dcf.Done());
    const Side& other = link.Id() == call.caller.link ? call.callee : call.caller;
    s.Log().Write(LogLevel::Info, "Calls",
                  "connection " + std::to_string(call.connectionId) + " cleared by " +
                      std::to_string(link.Number()) + " with " + std::to_string(reason));
    // The Call is removed only after the DRQ to the other party has been built from its connection
    // number and session.
    SendDisengage(s, call, other, reason);
    End(call.session);
}

void CallRouter::OnLinkClosed(SignallingServer& s, ClientLink& link) {
    // Dropping the counter means a later link with this id starts again at identifier 1.
    identifiers_.erase(link.Id());
    // Every call on the closed link ends, and its other party gets kPeerLost; erase returns the
    // next iterator, so the walk stays valid while removing.
    for (auto it = calls_.begin(); it != calls_.end();) {
        Call& call = it->second;
        if (call.caller.link == link.Id() || call.callee.link == link.Id()) {
            const Side& other = call.caller.link == link.Id() ? call.callee : call.caller;
            SendDisengage(s, call, other, callreason::kPeerLost);
            it = calls_.erase(it);
        } else {
            ++it;
        }
    }
}

std::shared_ptr<CallRouter> InstallCallRouting(LocalService& service) {
    auto router = std::make_shared<CallRouter>();
    // One router instance is registered for every code, so all the handlers share the same calls_
    // and identifier counters.
    for (std::uint8_t code :
         {cc::kArq, cc::kDrq, cc::kDcf, cc::kDrj, cc::kCcf, cc::kCrqNak, cc::kSetup, cc::kSetup2,
          cc::kAlerting, cc::kAlertingAck, cc::kAlertingNak, cc::kStart, cc::kStartAck,
          cc::kStartNak, cc::kModeChange, cc::kModeChangeAck, cc::kModeChangeNak, cc::kUserInput})
        service.SetHandler(code, router);
    return router;
}

}  // namespace localservice
