// Helpers for the call-line tests: a recording media control, packets as the
// server sends them, and sinks for what a line sends and reports.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/PackageCtrls.h"
#include "lines/ConnectionCtrls.h"
#include "lines/IRTPCtrl.h"
#include "testsupport/WaitFor.h"

namespace morvandel::test {

// Signing key that ServerPacket uses unless a test passes another one, so a test can build a
// packet signed with a different key.
inline const uint8_t kKey[16] = {'k', 'e', 'y', '-', 'o', 'f', '-', 't',
                                 'h', 'e', '-', 'l', 'i', 'n', 'e', '!'};

// Builds a 16-byte session id whose bytes count up from seed and wrap at 256: seed 250 gives
// 250..255 and then 0..9.
inline std::array<uint8_t, 16> Sid(uint8_t seed) {
    std::array<uint8_t, 16> s{};
    for (int i = 0; i < 16; ++i) s[i] = static_cast<uint8_t>(seed + i);
    return s;
}

inline TMediaAddress Addr(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port) {
    TMediaAddress m;
    m.Ip = {a, b, c, d};
    m.Port = port;
    return m;
}

using ombrix::testsupport::WaitFor;

// A packet as the server builds it, signed with kKey.
class ServerPacket {
public:
    // w_ writes into buf_, which is declared before it and so already exists here; Begin opens the
    // packet with its code and id.
    explicit ServerPacket(uint8_t code, uint8_t id = 0, const uint8_t* key = kKey)
        : w_(buf_.data(), key) {
        w_.Begin(code, id);
    }
    jx::PacketWriter& W() { return w_; }
    // Adds the connection id and the 16-byte session id, and returns *this so that Result and W()
    // calls can be chained.
    ServerPacket& Head(int32_t conn, const std::array<uint8_t, 16>& sid) {
        w_.AddInt32(CATTR_CONNECTION_ID, static_cast<uint32_t>(conn));
        w_.Add(CATTR_SESSION_ID, sid.data(), 16);
        return *this;
    }
    ServerPacket& Result(int32_t r) {
        w_.AddInt32(CATTR_RESULT, static_cast<uint32_t>(r));
        return *this;
    }
    // Finish returns the packet's length n, and only those first n bytes of buf_ are copied out;
    // call it once, after the last attribute.
    std::vector<uint8_t> Done() {
        const size_t n = w_.Finish();
        return std::vector<uint8_t>(buf_.begin(), buf_.begin() + static_cast<long>(n));
    }

private:
    // Sized PACKET_MAX_SIZE plus 16 spare bytes; it must stay declared above w_, because members
    // are built in declaration order and w_ keeps a pointer into it.
    std::array<uint8_t, jx::PACKET_MAX_SIZE + 16> buf_{};
    jx::PacketWriter w_;
};

// Packs the address into 6 bytes with PutMediaAddress and adds them as vendor sub-attribute sub.
inline void AddAddr(jx::PacketWriter& w, uint8_t sub, const TMediaAddress& a) {
    uint8_t b[6];
    PutMediaAddress(b, a);
    w.AddVendor(sub, b, 6);
}

// Writes one CATTR_CODEC vendor attribute holding the entry's style, packet time, VAD and SRTP as
// byte sub-attributes.
inline void AddCodec(jx::PacketWriter& w, TCodecEntry e) {
    w.BeginVendor(CATTR_CODEC)
        .AddVendorByte(SUB_CODEC_STYLE, e.CodecStyle)
        .AddVendorByte(SUB_PACKET_TIME, e.PacketTime)
        .AddVendorByte(SUB_VAD, e.Vad)
        .AddVendorByte(SUB_SRTP, e.Srtp)
        .EndVendor();
}

// Media control that records what the line asks of it.
class FakeMedia : public IRTPCtrl {
public:
    // Held through a shared_ptr by both the test and the fake, so the test can still read ops
    // after the line that owns the fake is gone; ops keeps the calls in the order they came.
    struct Shared {
        std::mutex mu;
        std::vector<std::string> ops;
        // When set, PrepareAddresses and ExplorePath wait until StopMedia.
        std::atomic<bool> blockWaits{false};
        // True while a call is blocked in Wait, so a test can poll it to know the line is inside
        // PrepareAddresses or ExplorePath before it calls StopMedia.
        std::atomic<bool> waiting{false};
        // The tunnel flag of the own external-address answer.
        std::atomic<uint8_t> selfTunnel{0};
        std::condition_variable cv;
        // Guarded by mu; Wait clears it before blocking, so a StopMedia from an earlier call does
        // not release a later wait.
        bool stopped = false;

        void Add(const std::string& op) {
            std::lock_guard lock(mu);
            ops.push_back(op);
        }
        std::vector<std::string> Ops() {
            std::lock_guard lock(mu);
            return ops;
        }
        bool Has(const std::string& op) {
            std::lock_guard lock(mu);
            for (const auto& o : ops)
                if (o == op) return true;
            return false;
        }
    };

    explicit FakeMedia(std::shared_ptr<Shared> s) : s_(std::move(s)) {}

    // Records the call before any blocking, so Has sees it while the call waits; once released,
    // the record still gets two local candidates, the external address and selfTunnel.
    void PrepareAddresses(TCallRecord& r, const std::string& host, uint16_t port) override {
        s_->Add("PrepareAddresses " + host + " " + std::to_string(port));
        Wait();
        r.LocalCandidates.Count = 2;
        r.LocalCandidates.Items[0] = Addr(10, 0, 0, 1, 5002);
        r.LocalCandidates.Items[1] = Addr(192, 168, 1, 2, 5002);
        r.LocalCandidates.External = Addr(203, 0, 113, 5, 40000);
        r.SelfTunnel = s_->selfTunnel;
    }
    // Reports a direct path whose remote address is the first peer candidate, or an empty address
    // when the peer offered none.
    void ExplorePath(TCallRecord& r, uint32_t waitMs) override {
        s_->Add("ExplorePath " + std::to_string(waitMs));
        Wait();
        r.RTPpathState = RTP_PATH_DIRECT;
        r.LocalMediaAddress = Addr(10, 0, 0, 1, 5002);
        r.RemoteMediaAddress = r.PeerCandidates.Count ? r.PeerCandidates.Items[0] : TMediaAddress{};
    }
    void StartReceive(const TCallRecord&) override { s_->Add("StartReceive"); }
    void StartSend(const TCallRecord&) override { s_->Add("StartSend"); }
    void StartTalk(const TCallRecord&) override { s_->Add("StartTalk"); }
    // Add takes mu and releases it before the lock below is taken; holding both at once would
    // deadlock, since mu is not recursive.
    void StopMedia() override {
        s_->Add("StopMedia");
        std::lock_guard lock(s_->mu);
        s_->stopped = true;
        s_->cv.notify_all();
    }
    void ChangeMode(const TCodecEntry& m) override {
        s_->Add("ChangeMode " + std::to_string(m.CodecStyle) + "/" + std::to_string(m.PacketTime) +
                "/" + std::to_string(m.Vad));
    }
    void SetRingbackFile(const std::string& f) override { s_->Add("SetRingbackFile " + f); }
    void SetCName(const std::string& c) override { s_->Add("SetCName " + c); }
    void SetMicDevice(int32_t d) override { s_->Add("SetMicDevice " + std::to_string(d)); }
    void SetSpeakerDevice(int32_t d) override { s_->Add("SetSpeakerDevice " + std::to_string(d)); }
    void SetMicVolume(uint8_t v) override { s_->Add("SetMicVolume " + std::to_string(v)); }
    void SetSpeakerVolume(uint8_t v) override { s_->Add("SetSpeakerVolume " + std::to_string(v)); }
    void SetEngineSwitch(int32_t sw, int32_t v) override {
        s_->Add("SetEngineSwitch " + std::to_string(sw) + " " + std::to_string(v));
    }

private:
    // Returns at once unless blockWaits is set; the predicate keeps a spurious wake-up from ending
    // the wait before StopMedia.
    void Wait() {
        if (!s_->blockWaits) return;
        std::unique_lock lock(s_->mu);
        s_->stopped = false;
        s_->waiting = true;
        s_->cv.wait(lock, [&] { return s_->stopped; });
        s_->waiting = false;
    }
    std::shared_ptr<Shared> s_;
};

// Collects packets and log lines from any thread.
struct Sink {
    std::mutex mu;
    std::vector<std::vector<uint8_t>> packets;
    std::vector<std::string> logs;

    // Copies the n bytes, so the caller's buffer may be reused as soon as this returns.
    void Packet(const uint8_t* p, size_t n) {
        std::lock_guard lock(mu);
        packets.emplace_back(p, p + n);
    }
    void Log(uint8_t, const std::string& text) {
        std::lock_guard lock(mu);
        logs.push_back(text);
    }
    // Returns the first byte of each packet in arrival order, reading p[0], so every stored packet
    // must have at least one byte.
    std::vector<uint8_t> Codes() {
        std::lock_guard lock(mu);
        std::vector<uint8_t> c;
        for (const auto& p : packets) c.push_back(p[0]);
        return c;
    }
    size_t Count() {
        std::lock_guard lock(mu);
        return packets.size();
    }
    // Returns a copy of the newest packet, or an empty vector when nothing was sent.
    std::vector<uint8_t> Last() {
        std::lock_guard lock(mu);
        return packets.empty() ? std::vector<uint8_t>{} : packets.back();
    }
    // Searches from the newest packet back, so it returns the latest packet with that code, or an
    // empty vector when there is none.
    std::vector<uint8_t> LastOf(uint8_t code) {
        std::lock_guard lock(mu);
        for (auto it = packets.rbegin(); it != packets.rend(); ++it)
            if ((*it)[0] == code) return *it;
        return {};
    }
    // True when any log line contains part as a substring, not only when a whole line equals it.
    bool Logged(const std::string& part) {
        std::lock_guard lock(mu);
        for (const auto& l : logs)
            if (l.find(part) != std::string::npos) return true;
        return false;
    }
};

}  // namespace morvandel::test
