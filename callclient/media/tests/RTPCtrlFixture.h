// The fixture of the media control's tests: a line on a loopback address of its own, a
// peer, the fake engine's record and the line's log.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "FakeEngine.h"
#include "UdpPeer.h"
#include "media/RTPCtrls.h"
#include "testsupport/FreePort.h"

namespace morvandel::test {
// Not in an anonymous namespace: both test files of the program must see one fixture
// class, or googletest refuses the second file's tests when they compile apart.

// The media ports are searched from a port that was free when the suite started,
// so that two runs side by side search different ranges.
inline const uint16_t kFirstPort = ombrix::testsupport::FreeEvenUdpPort();

inline TMediaAddress Addr(const std::string& ip, uint16_t port) {
    TMediaAddress a;
    a.SetIpText(ip);
    a.Port = port;
    return a;
}

inline bool HasCall(const std::string& call) {
    auto calls = FakeCalls();
    return std::find(calls.begin(), calls.end(), call) != calls.end();
}

class RTPCtrlTest : public ::testing::Test {
protected:
    void SetUp() override { ResetFake(); }

    // Each test binds on its own loopback address, so tests may run in parallel.
    std::unique_ptr<TRTPCtrl> Make(const std::string& ip, RTPCtrlParams params = {}) {
        ip_ = ip;
        params.Log = log.Method();
        TRTPCtrlOptions options;
        options.Api = &FakeApi();
        options.FirstPort = kFirstPort;
        options.BindAddress = ip;
        options.QueryWaitMs = 60;
        return std::make_unique<TRTPCtrl>(params, options);
    }

    // Prepares a call towards peer; nobody answers the address query.
    void Prepare(TRTPCtrl& ctrl, const UdpPeer& peer, uint8_t srtp = 0) {
        record.SessionId = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
        record.Codec = {17, 20, 0, srtp};
        ctrl.PrepareAddresses(record, ip_, 9);
        record.RemoteMediaAddress = Addr(peer.Address(), peer.Port());
        record.RTPpathState = RTP_PATH_DIRECT;
    }

    static std::vector<uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }
    // An RTP packet as the engine sends it, its marker on a coder's first packet.
    static std::vector<uint8_t> Rtp(bool marker, uint16_t seq) {
        std::vector<uint8_t> p = {0x80, 102, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0xAB, 0xCD};
        if (marker) p[1] |= 0x80;
        p[2] = uint8_t(seq >> 8);
        p[3] = uint8_t(seq);
        return p;
    }

    LogSink log;
    TCallRecord record;
    std::string ip_;
};

}  // namespace morvandel::test
