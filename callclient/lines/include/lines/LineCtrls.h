// One call line: runs a call through its states, builds its packets, drives
// its media control and arms the time-out of each step on the tick service.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/MMTimerIRQs.h"
#include "lines/ConnectionCtrls.h"
#include "lines/IRTPCtrl.h"

namespace morvandel {

enum TLineState : uint8_t {
    lsIdle = 0,
    lsAdmission = 1,
    lsSetup = 3,
    lsSetup2 = 4,
    lsAddressed = 5,
    lsRinging = 6,
    lsStarting = 7,
    lsTalking = 8,
    lsClearing = 9,
};

// Thread message of a line's time-out: this plus the line index.
constexpr uint32_t WM_LINE_TIMEOUT = 0xC410;
// Port of the external-address query.
constexpr uint16_t kAddressQueryPort = 18160;

// Results.
enum : int {
    RESULT_OK = 0,
    RESULT_NOT_ALLOWED = 17,
    RESULT_BUSY = 23,
    RESULT_NOT_COMPATIBLE = 28,
    RESULT_WRONG_STATE = 257,
    RESULT_BAD_LINE = 258,
};

// Reasons the line itself gives.
enum : int32_t {
    REASON_REQUEST_WRONG_STATE = 9,
    REASON_LOCAL_HANGUP = 18,
    REASON_RING_TIMEOUT = 24,
    REASON_REFUSED = 25,
    REASON_SIGNAL_TIMEOUT = 27,
};

using TSessionId = std::array<uint8_t, 16>;

// A session id as the log shows it: the media key is derived from the id, so only
// its first two bytes (enough to match one call's lines) appear, the rest masked.
std::string MaskedSessionText(const TSessionId& sid);

struct TLineEvents {
    using RecordEvent = std::function<void(uint16_t line, const TCallRecord&)>;
    RecordEvent OnAdmitted, OnSetupAck, OnSetup2Ack, OnCallOffered, OnTalkStart, OnRemoteRinging,
        OnLocalRinging;
    std::function<void(uint16_t line, const TCallRecord&, int32_t reason)> OnCallCleared;
    std::function<void(uint16_t line, uint8_t key)> OnRemoteDtmf;
    std::function<void(uint16_t line, uint8_t accepted, const TCodecEntry&)> OnModeChangeResult;
    std::function<void(uint16_t line, const TCodecEntry&)> OnModeChangeRequest;
    std::function<void(uint16_t line, const uint8_t* packet, size_t len)> OnSendPacket;
    // A call now owns the session: the pool enters it into its index. Fired
    // before the first packet of the call is sent.
    std::function<void(uint16_t line, const TSessionId&)> OnSessionBound;
};

struct TLineConfig {
    uint16_t Index = 0;
    jx::TTimerIRQ* Ticks = nullptr;
    // Queue of the lines thread, where time-outs are posted.
    std::shared_ptr<jx::TMessageQueue> Queue;
    std::unique_ptr<IRTPCtrl> Media;
    std::string ServerHost;
    jx::TLogMethod Log;
};

class TLine : public jx::TJxObject {
public:
    TLine(TLineConfig config, TLineEvents events);
    ~TLine() override;

    // StartCall then Admit on this thread.
    int MakeCall(const std::string& caller, const std::string& called, const TSessionId& sid);
    // Takes the line for an outgoing call (0, or 23 when not idle); serial names the call.
    int StartCall(const std::string& caller, const std::string& called, const TSessionId& sid,
                  uint64_t& serial);
    // Prepares the call's addresses (seconds, on the network) and sends the
    // admission request; nothing when the call has been cleared meanwhile.
    void Admit(uint64_t serial);
    int TakeOffer(const TCallRecord& offer);
    int Proceed(uint8_t flag, int32_t reason);
    int Answer(uint8_t accept, int32_t reason);
    int Hangup(int32_t reason);
    int SendUserInput(uint8_t key);
    int AcceptModeChange(uint8_t codec, uint8_t packetTime, uint8_t vad);
    int RefuseModeChange(int32_t reason);
    int RequestModeChange(uint8_t codec, uint8_t packetTime, uint8_t vad);
    void BindNumber(uint8_t add, const std::string& number);
    void SetTerminalId(int32_t id);
    void SetEndpointId(int32_t id);
    void SetSecret(const uint8_t key[16]);
    void SetServerHost(const std::string& host);
    // serial: the wParam of the time-out message; a stale one is ignored.
    void OnTimeout(intptr_t serial);
    int FindBoundNumber(const std::string& number);
    // The pool's codec list, read by the Setup codec; guarded by listMutex.
    void SetCodecList(const std::vector<TCodecEntry>* list, std::mutex* listMutex);

    // Handlers of received packets; codec decoded the packet.
    void DoACF(TConnectionARQ& codec);
    void DoARJ(TConnectionARQ& codec);
    void DoDRQ(uint8_t code, TConnectionDRQ& codec);
    void DoSetupReply(uint8_t code, TConnectionSetup& codec);
    void DoSetup2Reply(uint8_t code, TConnectionSetup2& codec);
    void DoAlertingReq(uint8_t identifier, TConnectionAlerting& codec);
    void DoAlertingAck(TConnectionAlerting& codec);
    void DoAlertingNak(TConnectionAlerting& codec);
    void DoStartReq(uint8_t identifier, TConnectionStart& codec);
    void DoStartAck(TConnectionStart& codec);
    void DoStartNak(TConnectionStart& codec);
    void DoModeChangeReq(TConnectionModeChange& codec);
    void DoModeChangeAck(TConnectionModeChange& codec);
    void DoModeChangeRej(TConnectionModeChange& codec);
    void DoUserInput(TConnectionUserInput& codec);

    IRTPCtrl& Media() { return *media_; }
    uint16_t Index() const { return index_; }
    TLineState State();
    TCallRecord Record();
    std::string ClassName() const override { return "TLine"; }

private:
    void LogLine(uint8_t level, const std::string& text);
    void Send(jx::TPackageCtrl& codec, int len);
    void StartTimer(uint16_t seconds);
    void StopTimer();
    void SendARQ();
    void SendCCF();
    void SendSetup();
    void SendSetup2();
    void SendAlerting();
    void SendStart();
    void SendDRQ();
    void RingByDirection();
    void RingingHere();
    void RingingThere();
    void TalkStarts();
    void ClearCall();
    std::string SessionText() const;
    bool OwnsSession(const TConnectionCtrl& codec) const;

    const uint16_t index_;
    std::recursive_mutex mutex_;
    TLineState state_ = lsIdle;
    TCallRecord record_;
    // Counts calls; a wait outside the lock finds its call gone when it changed.
    uint64_t callSerial_ = 0;
    // The ARQ of an outgoing call in admission went out and was not refused.
    bool arqPending_ = false;
    std::vector<std::string> bound_;
    int32_t terminalId_ = 0;
    int32_t endpointId_ = 0;
    std::string serverHost_;
    jx::TTimerIRQ* ticks_;
    std::shared_ptr<jx::TMessageQueue> queue_;
    jx::TTimerJobPtr timerJob_;
    int32_t timerSerial_ = 0;
    const std::vector<TCodecEntry>* codecList_ = nullptr;
    std::mutex* codecListMutex_ = nullptr;
    TLineEvents events_;

    TConnectionARQ arq_;
    TConnectionCRQ crq_;
    TConnectionDRQ drq_;
    TConnectionUserInput userInput_;
    TConnectionAlerting alerting_;
    TConnectionSetup setup_;
    TConnectionSetup2 setup2_;
    TConnectionStart start_;
    TConnectionModeChange modeChange_;
    std::unique_ptr<IRTPCtrl> media_;
};

// Media control that does nothing: lines get it until a factory is installed.
std::unique_ptr<IRTPCtrl> MakeNullRTPCtrl();

}  // namespace morvandel
