// The endpoint: owns the tick service, the signalling link, the locator, the
// registration and keep-alive controllers and the host's decoders; reassembles
// the link's byte stream into packets and dispatches them.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "LoginMgmts.h"
#include "RASMgmt.h"
#include "Seams.h"
#include "Settings.h"
#include "Sockts2.h"
#include "TTLCtrls.h"
#include "foundation/JxSysUtils.h"
#include "foundation/MMTimerIRQs.h"
#include "morvandel/Morvandel.h"

namespace morvandel {

constexpr size_t kRecvBufferSize = 4097;

// Takes the complete packets off the front of buf[0..fill), in order, and
// moves what is left to the front. False when the next length field cannot
// describe a packet (below the header or above the packet limit): nothing
// can follow on such a stream and the link must be closed.
bool TakePackets(uint8_t* buf, uint16_t& fill,
                 const std::function<void(const uint8_t* packet, uint16_t len)>& onPacket);

class TNuvPackageDispacher : public jx::TJxObject {
public:
    explicit TNuvPackageDispacher(jx::TLogMethod log);
    ~TNuvPackageDispacher() override;
    int Register(TPackageDecoderProc proc);
    int Unregister(TPackageDecoderProc proc);
    // Offers the packet to each decoder in order until one claims it.
    void Offer(const uint8_t* packet, uint16_t len);

private:
    std::mutex mu_;
    std::vector<TPackageDecoderProc> procs_;
};

class TEndpoint : public jx::TJxObject {
public:
    TEndpoint(TLineEventProc eventProc, TLineLogProc logProc, uint16_t lineCount, Settings settings,
              std::shared_ptr<jx::TTickSource> tickSource = nullptr);
    ~TEndpoint() override;

    void Log(uint8_t level, const std::string& text) override;

    int Login(bool proxy, bool tunnel, const std::string& host, uint16_t port, uint16_t ttl,
              int32_t number, const uint8_t* key16, const std::u16string& alias);
    int Logout();
    int SendEncodedBuffer(const uint8_t* buf, uint16_t len);
    int RegisterDecoder(TPackageDecoderProc p) { return decoders_->Register(p); }
    int UnregisterDecoder(TPackageDecoderProc p) { return decoders_->Unregister(p); }

    // Raises a host event.
    void RaiseEvent(int32_t id, const void* data, int32_t len);
    // Hands a received message (event 51) and its receipt to the host's message proc;
    // false when there is none (the event went to the event callback instead).
    bool RaiseChatMessage(const void* data, int32_t len, uint32_t receipt);
    void SetChatMessageProc(TChatMessageProc proc) { chatMessageProc_ = proc; }
    // Writes a packet to the link.
    void SendPacket(const uint8_t* buf, size_t len);

    std::shared_ptr<ILinePool> Lines();
    std::shared_ptr<IChatMgmt> Chat();
    TTCPClient& Link() { return *link_; }
    int32_t Number() const;

    // Releases everything in the order of destruction; called by JX_ClientCallUninit.
    void Shutdown();

    // Receive path (the link's data-readable event). Public for tests.
    void OnReceive();

private:
    static void TurnEventProc(void* ctx, int32_t code, const uint8_t* data, int32_t value,
                              uint32_t channel);
    static void TurnSendProc(void* ctx, int32_t code, const uint8_t* data, int32_t count,
                             uint32_t channel);
    void RegisterRelayProcs();
    void OnConnectionEstablished(const TLocateMgmt::LinkInfo& info);
    void OnRelayUpdate(const TLocateMgmt::LinkInfo& info);
    void OnLocatorFailed();
    void OnLinkLost();
    void OnLinkError(const std::string& text);
    void OnLoginResult(bool ok, int32_t reason, const std::vector<std::string>& binds,
                       int32_t account);
    void OnLogoutResult(bool ok, int32_t reason);
    void LoggedOutStep(int32_t reason);
    void FreeLinePool();
    void FreeChat();
    void Dispatch(const uint8_t* packet, uint16_t len);
    void ReapKeepAlive();
    void SetLinkEvents();
    // Every packet of the client's own goes out here, so that the keep-alive
    // knows when the link last heard from us.
    void SendOnLink(const uint8_t* buf, size_t len);
    void SetSendWatch(std::shared_ptr<TTTLCtrl> ttl);
    // Host calls that use the locator (log in, log out) may come from an event on
    // another thread while the host shuts down: once it has begun they are
    // refused, and it waits for those in progress.
    class HostCall;
    bool EnterHostCall();
    void LeaveHostCall();

    TLineEventProc eventProc_;
    std::atomic<TChatMessageProc> chatMessageProc_{nullptr};
    TLineLogProc logProc_;
    uint16_t lineCount_;
    Settings settings_;

    mutable std::mutex mu_;  // the fields below up to the receive buffer
    std::shared_ptr<ILinePool> lines_;
    std::array<uint8_t, 16> key_{};
    std::shared_ptr<TRASMgmt> ras_;
    int32_t number_ = 0;
    std::u16string alias_;
    std::shared_ptr<TTTLCtrl> ttl_;
    std::vector<std::shared_ptr<TTTLCtrl>> retiredTtl_;
    uint16_t ttlPeriod_ = 30;
    std::atomic<uint32_t> relayChannel_{0};
    std::string relayUser_;
    std::string relayPassword_;
    uint16_t relayPort_ = 0;
    std::shared_ptr<IChatMgmt> chat_;
    std::string proxyHost_;
    uint16_t proxyPort_ = 0;
    bool proxy_ = false;
    bool tunnel_ = false;

    std::mutex sendWatchMu_;  // held only to copy the pointer: sends never wait on it
    std::shared_ptr<TTTLCtrl> sendWatch_;
    // The chat manager as the keep-alive sees it (copied under its own lock, which is held
    // for nothing else: the keep-alive sends under its controller's lock).
    std::shared_ptr<IChatMgmt> ChatWatch();
    std::mutex chatWatchMu_;
    std::shared_ptr<IChatMgmt> chatWatch_;

    std::recursive_mutex recvMu_;  // a host decoder may log out from inside the receive path
    std::array<uint8_t, kRecvBufferSize> recv_{};
    uint16_t fill_ = 0;

    std::unique_ptr<jx::TMMTimerIRQ> ticks_;
    std::unique_ptr<TNuvPackageDispacher> decoders_;
    std::unique_ptr<TTCPClient> link_;
    std::unique_ptr<TLocateMgmt> locator_;
    bool shutdown_ = false;

    std::mutex callsMu_;
    std::condition_variable callsDone_;
    int callsInFlight_ = 0;
    bool closing_ = false;
};

}  // namespace morvandel
