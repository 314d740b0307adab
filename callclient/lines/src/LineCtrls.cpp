/*
 * Runs the call state machine of one line. Outgoing calls go through MakeCall, then Admit and ARQ;
 * ACF leads to Setup, its ACK to path probing and Setup2, and Setup2 ACK to lsAddressed. Incoming
 * calls go through TakeOffer, then CCF and Setup. Alerting moves a call to lsRinging and Start to
 * lsTalking, while Hangup, a received DRQ or a time-out go through ClearCall back to lsIdle. Every
 * handler works under mutex_ on record_ and state_. The slow media calls run unlocked on a copy,
 * and callSerial_ is checked afterwards to drop results of a call cleared meanwhile. Most steps
 * restart a timer whose expiry is posted to the pool's queue and returned through OnTimeout.
 */
#include "lines/LineCtrls.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "foundation/Funbase.h"

namespace morvandel {

namespace {

std::string Fmt(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Output longer than 511 characters is cut off.
std::string Fmt(const char* fmt, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return buf;
}

// A media control that does nothing, so a line without media still runs the signalling.
// PrepareAddresses and ExplorePath leave the working record unchanged.
class TNullRTPCtrl : public IRTPCtrl {
public:
    void PrepareAddresses(TCallRecord&, const std::string&, uint16_t) override {}
    void ExplorePath(TCallRecord&, uint32_t) override {}
    void StartReceive(const TCallRecord&) override {}
    void StartSend(const TCallRecord&) override {}
    void StartTalk(const TCallRecord&) override {}
    void StopMedia() override {}
    void ChangeMode(const TCodecEntry&) override {}
    void SetRingbackFile(const std::string&) override {}
    void SetCName(const std::string&) override {}
    void SetMicDevice(int32_t) override {}
    void SetSpeakerDevice(int32_t) override {}
    void SetMicVolume(uint8_t) override {}
    void SetSpeakerVolume(uint8_t) override {}
    void SetEngineSwitch(int32_t, int32_t) override {}
};

}  // namespace

std::unique_ptr<IRTPCtrl> MakeNullRTPCtrl() {
    return std::make_unique<TNullRTPCtrl>();
}

// media_ is never null after construction, which lets every path call it without a check.
TLine::TLine(TLineConfig config, TLineEvents events)
    : jx::TJxObject(config.Log),
      index_(config.Index),
      serverHost_(std::move(config.ServerHost)),
      ticks_(config.Ticks),
      queue_(std::move(config.Queue)),
      events_(std::move(events)),
      arq_(config.Log),
      crq_(config.Log),
      drq_(config.Log),
      userInput_(config.Log),
      alerting_(config.Log),
      setup_(config.Log),
      setup2_(config.Log),
      start_(config.Log),
      modeChange_(config.Log),
      media_(config.Media ? std::move(config.Media) : MakeNullRTPCtrl()) {}

// Withdraws any pending timer job from the tick source before the line goes away.
TLine::~TLine() {
    std::lock_guard lock(mutex_);
    StopTimer();
}

void TLine::LogLine(uint8_t level, const std::string& text) {
    char prefix[32];
    std::snprintf(prefix, sizeof prefix, "Line %3.3d, ", index_);
    LogFmt(level, prefix + text);
}

bool TLine::OwnsSession(const TConnectionCtrl& codec) const {
    // The pool found this line by the session id; the line may have moved on
    // to another call since.
    return codec.Body().SessionId == record_.SessionId;
}

// Shows 4 hex characters for the first 2 bytes, then 28 stars, the same 32-character width as the
// full 16-byte id.
std::string MaskedSessionText(const TSessionId& sid) {
    return jx::BytesToHex(sid.data(), 2) + std::string(28, '*');
}

std::string TLine::SessionText() const {
    return MaskedSessionText(record_.SessionId);
}

TLineState TLine::State() {
    std::lock_guard lock(mutex_);
    return state_;
}

TCallRecord TLine::Record() {
    std::lock_guard lock(mutex_);
    return record_;
}

// A length of 0 or less, from a failed build or a codec that does not answer, sends nothing.
void TLine::Send(jx::TPackageCtrl& codec, int len) {
    if (len > 0 && events_.OnSendPacket)
        events_.OnSendPacket(index_, codec.GetSendBuffer(), static_cast<size_t>(len));
}

// Replaces any running job. The message id WM_LINE_TIMEOUT + index_ tells the pool which line
// timed out. Without a tick source or queue, no job is made and the line never times out.
void TLine::StartTimer(uint16_t seconds) {
    StopTimer();
    if (!ticks_ || !queue_) return;
    // The serial lets the pool tell a time-out that was already queued when
    // its job was replaced from the one that is pending now.
    ++timerSerial_;
    timerJob_ =
        ticks_->AddThreadJob(seconds, false, queue_, WM_LINE_TIMEOUT + index_, timerSerial_, 0);
}

void TLine::StopTimer() {
    if (timerJob_ && ticks_) ticks_->RemoveJob(timerJob_);
    timerJob_.reset();
}

// Both pointers are borrowed from the pool; SendSetup reads the list under the given mutex, or
// without one if it is null.
void TLine::SetCodecList(const std::vector<TCodecEntry>* list, std::mutex* listMutex) {
    std::lock_guard lock(mutex_);
    codecList_ = list;
    codecListMutex_ = listMutex;
}

// --- outgoing ---

int TLine::MakeCall(const std::string& caller, const std::string& called, const TSessionId& sid) {
    // Split in two so that StartCall claims the line under the lock and Admit does the slow
    // address preparation. The serial lets Admit notice a Hangup that came in between.
    uint64_t serial = 0;
    const int result = StartCall(caller, called, sid, serial);
    if (result == RESULT_OK) Admit(serial);
    return result;
}

int TLine::StartCall(const std::string& caller, const std::string& called, const TSessionId& sid,
                     uint64_t& serial) {
    std::lock_guard lock(mutex_);
    if (state_ != lsIdle) return RESULT_BUSY;
    record_ = TCallRecord{};
    record_.EndpointId = endpointId_;
    record_.SessionId = sid;
    SetNumberField(record_.CalledNumber, called);
    SetNumberField(record_.CallerNumber, caller);
    record_.Direction = CALL_DIR_OUTGOING;
    state_ = lsAdmission;
    arqPending_ = false;
    // Each new call takes a fresh serial; ClearCall increments it as well, so any serial held by
    // an unlocked step goes stale once the call is cleared.
    serial = ++callSerial_;
    if (events_.OnSessionBound) events_.OnSessionBound(index_, sid);
    return RESULT_OK;
}

void TLine::Admit(uint64_t serial) {
    std::unique_lock lock(mutex_);
    if (callSerial_ != serial || state_ != lsAdmission) return;  // cleared meanwhile
    // Address preparation waits on the network: never under the line's lock.
    TCallRecord work = record_;
    const std::string host = serverHost_;
    lock.unlock();
    media_->PrepareAddresses(work, host, kAddressQueryPort);
    lock.lock();
    // For example, a Hangup during PrepareAddresses goes through ClearCall, which increments
    // callSerial_, so this returns and no ARQ is sent.
    if (callSerial_ != serial || state_ != lsAdmission) return;
    record_.LocalCandidates = work.LocalCandidates;
    record_.SelfTunnel = work.SelfTunnel;
    SendARQ();
    StartTimer(10);
}

// arqPending_ marks that the server knows of the call, so a Hangup during admission must send a
// DRQ.
void TLine::SendARQ() {
    arq_.SetBody(record_);
    Send(arq_, arq_.BuildRequest(0));
    arqPending_ = true;
    StartTimer(10);
    LogLine(jx::LOG_DEBUG, "Sent ARQ.");
}

// Copies the admission results into the record, then goes straight on to Setup under the same
// lock.
void TLine::DoACF(TConnectionARQ& codec) {
    std::lock_guard lock(mutex_);
    if (!OwnsSession(codec)) return;
    if (state_ != lsAdmission || record_.Direction != CALL_DIR_OUTGOING) {
        LogLine(jx::LOG_WARN, Fmt("Recevie ACF on State %d", state_));
        return;
    }
    const TCallRecord& acf = codec.Body();
    record_.ConnectionId = acf.ConnectionId;
    record_.Attr15 = acf.Attr15;
    record_.AccountValue = acf.AccountValue;
    record_.AdmitValue = acf.AdmitValue;
    arqPending_ = false;
    LogLine(jx::LOG_DEBUG, Fmt("Recevie ACF, ConnectionId %d", record_.ConnectionId));
    StartTimer(10);
    if (events_.OnAdmitted) events_.OnAdmitted(index_, record_);
    SendSetup();
}

void TLine::DoARJ(TConnectionARQ& codec) {
    std::lock_guard lock(mutex_);
    if (!OwnsSession(codec)) return;
    if (state_ != lsAdmission || record_.Direction != CALL_DIR_OUTGOING) {
        LogLine(jx::LOG_WARN, Fmt("Recevie ACF on State %d", state_));
        return;
    }
    record_.ConnectionId = codec.Body().ConnectionId;
    // With arqPending_ false in lsAdmission, Hangup sends no DRQ. ClearCall sends none either,
    // because Hangup has already set lsClearing.
    arqPending_ = false;  // the server has dropped the call already
    LogLine(jx::LOG_DEBUG, Fmt("Recevie ARJ, Reject reason: %d", codec.Reason()));
    Hangup(codec.Reason());
}

// --- incoming ---

int TLine::TakeOffer(const TCallRecord& offer) {
    std::unique_lock lock(mutex_);
    if (state_ != lsIdle) return RESULT_BUSY;
    const std::string called = FieldText(offer.CalledNumber, kNumberSize);
    if (FindBoundNumber(called) < 0) {
        LogLine(jx::LOG_DEBUG, "Call incoming, but the called " + called + " not allow");
        return RESULT_NOT_ALLOWED;
    }
    record_ = offer;
    record_.EndpointId = endpointId_;
    record_.Direction = CALL_DIR_INCOMING;
    state_ = lsAdmission;
    const uint64_t serial = ++callSerial_;
    if (events_.OnSessionBound) events_.OnSessionBound(index_, record_.SessionId);

    TCallRecord work = record_;
    const std::string host = serverHost_;
    lock.unlock();
    media_->PrepareAddresses(work, host, kAddressQueryPort);
    lock.lock();
    // If the call was cleared during address preparation, the offer still counts as taken; the
    // result is RESULT_OK, but no CCF or Setup is sent.
    if (callSerial_ != serial || state_ != lsAdmission) return RESULT_OK;
    record_.LocalCandidates = work.LocalCandidates;
    record_.SelfTunnel = work.SelfTunnel;
    SendCCF();
    LogLine(jx::LOG_DEBUG,
            Fmt("Call incoming, Connection %d:0x%s", record_.ConnectionId, SessionText().c_str()));
    // Cancels the timer started by SendCCF; SendSetup starts its own.
    StopTimer();
    if (events_.OnCallOffered) events_.OnCallOffered(index_, record_);
    SendSetup();
    return RESULT_OK;
}

void TLine::SendCCF() {
    crq_.SetBody(record_);
    Send(crq_, crq_.BuildAck(0));
    StartTimer(10);
    LogLine(jx::LOG_DEBUG, Fmt("Call incoming, Connection %d:0x%s, Sent CCF.", record_.ConnectionId,
                               SessionText().c_str()));
}

// Only an offered call in lsAddressed can proceed. Flag 0 hangs up with the reason; otherwise
// Alerting is sent and the state stays lsAddressed until its ACK makes the line ring here.
int TLine::Proceed(uint8_t flag, int32_t reason) {
    std::lock_guard lock(mutex_);
    if (state_ != lsAddressed || record_.Direction != CALL_DIR_INCOMING) return RESULT_WRONG_STATE;
    if (flag == 0) return Hangup(reason);
    SendAlerting();
    return RESULT_OK;
}

void TLine::SendAlerting() {
    alerting_.SetBody(record_);
    Send(alerting_, alerting_.BuildRequest(0));
    StartTimer(10);
    LogLine(jx::LOG_DEBUG, "Sent Alerting Notify.");
}

// Sets lsStarting before sending Start; talking begins when the Start ACK arrives in DoStartAck.
int TLine::Answer(uint8_t accept, int32_t reason) {
    std::lock_guard lock(mutex_);
    if (state_ != lsRinging || record_.Direction != CALL_DIR_INCOMING) return RESULT_WRONG_STATE;
    if (accept == 0) return Hangup(reason);
    state_ = lsStarting;
    SendStart();
    return RESULT_OK;
}

void TLine::SendStart() {
    start_.SetBody(record_);
    Send(start_, start_.BuildRequest(0));
    StartTimer(10);
    LogLine(jx::LOG_DEBUG, "Sent Connection Start REQ.");
}

// --- set-up ---

void TLine::SendSetup() {
    setup_.SetBody(record_);
    int len;
    if (codecListMutex_) {
        std::lock_guard listLock(*codecListMutex_);
        setup_.SetCodecList(codecList_);
        len = setup_.BuildRequest(0);
    } else {
        setup_.SetCodecList(codecList_);
        len = setup_.BuildRequest(0);
    }
    setup_.SetCodecList(nullptr);
    Send(setup_, len);
    StartTimer(10);
    LogLine(jx::LOG_DEBUG, "Sent Setup.");
    state_ = lsSetup;
    StartTimer(10);
}

// A NAK hangs up with its reason. An ACK takes the peer's call model, codec, tunnel and
// candidates, then probes the media path.
void TLine::DoSetupReply(uint8_t code, TConnectionSetup& codec) {
    std::unique_lock lock(mutex_);
    if (!OwnsSession(codec)) return;
    if (state_ != lsSetup) {
        LogLine(jx::LOG_WARN, Fmt("Recevie SetupACK/SetupNAK on State %d", state_));
        return;
    }
    if (code != CODE_SETUP_ACK) {
        LogLine(jx::LOG_DEBUG, Fmt("Receive Setup NAK, reason %d.", codec.Reason()));
        Hangup(codec.Reason());
        return;
    }
    const TCallRecord& ack = codec.Body();
    record_.CallModel = ack.CallModel;
    record_.Codec = ack.Codec;
    record_.PeerTunnel = ack.PeerTunnel;
    record_.PeerCandidates = ack.PeerCandidates;
    // The capability flag is what RequestModeChange asks for.
    record_.ModeChangeAllowed = ack.ModeChangeAllowed;
    LogLine(jx::LOG_DEBUG,
            std::string("Receive Setup ACK") +
                (record_.Codec.Srtp == 1 ? " SRTP is Enabled." : " SRTP is Disabled."));
    StartTimer(10);
    if (events_.OnSetupAck) events_.OnSetupAck(index_, record_);

    // Path probing waits up to 3 s: never under the line's lock.
    const uint64_t serial = callSerial_;
    TCallRecord work = record_;
    lock.unlock();
    media_->ExplorePath(work, 3000);
    lock.lock();
    // A call cleared or moved on during probing must not send Setup2 for the old call.
    if (callSerial_ != serial || state_ != lsSetup) return;
    record_.RTPpathState = work.RTPpathState;
    record_.LocalMediaAddress = work.LocalMediaAddress;
    record_.RemoteMediaAddress = work.RemoteMediaAddress;
    SendSetup2();
}

void TLine::SendSetup2() {
    setup2_.SetBody(record_);
    Send(setup2_, setup2_.BuildRequest(0));
    state_ = lsSetup2;
    StartTimer(10);
    LogLine(jx::LOG_DEBUG, "Sent Setup2.");
}

// A NAK hangs up. An ACK decides which media addresses to use, takes the server's path state and
// waits up to 30 s in lsAddressed for Alerting.
void TLine::DoSetup2Reply(uint8_t code, TConnectionSetup2& codec) {
    std::lock_guard lock(mutex_);
    if (!OwnsSession(codec)) return;
    if (state_ != lsSetup2) {
        LogLine(jx::LOG_WARN, Fmt("Recevie Setup2ACK/Setup2NAK on State %d", state_));
        return;
    }
    if (code != CODE_SETUP2_ACK) {
        LogLine(jx::LOG_DEBUG, Fmt("Receive Setup2 NAK, reason %d.", codec.Reason()));
        Hangup(codec.Reason());
        return;
    }
    const TCallRecord& ack = codec.Body();
    const bool keepOwn = record_.SelfTunnel != 0 && record_.RTPpathState == RTP_PATH_DIRECT;
    if (record_.CallModel == 3 || !keepOwn) {
        record_.LocalMediaAddress = ack.LocalMediaAddress;
        record_.RemoteMediaAddress = ack.RemoteMediaAddress;
    }
    record_.RTPpathState = ack.RTPpathState;
    state_ = lsAddressed;
    LogLine(jx::LOG_DEBUG, Fmt("Receive Setup2 ACK, RTP address, self tunnel %d, RTPpathState %d.",
                               record_.SelfTunnel, record_.RTPpathState));
    LogLine(jx::LOG_DEBUG, Fmt("Receive Setup2 ACK, RTP address, local %s, remote %s.",
                               record_.LocalMediaAddress.ToString().c_str(),
                               record_.RemoteMediaAddress.ToString().c_str()));
    StartTimer(30);
    if (events_.OnSetup2Ack) events_.OnSetup2Ack(index_, record_);
}

// --- alerting and start ---

void TLine::RingingThere() {
    // The outgoing side starts the receive path and gives the peer 90 s to answer.
    state_ = lsRinging;
    StartTimer(90);
    media_->StartReceive(record_);
    if (events_.OnRemoteRinging) events_.OnRemoteRinging(index_, record_);
}

// Ringing starts at the peer for our own call, here for an offered one.
void TLine::RingByDirection() {
    // A record with no direction is hung up with RESULT_WRONG_STATE.
    if (record_.Direction == CALL_DIR_OUTGOING)
        RingingThere();
    else if (record_.Direction == CALL_DIR_INCOMING)
        RingingHere();
    else
        Hangup(RESULT_WRONG_STATE);
}

// The offered side starts the send path and has 90 s to answer before OnTimeout hangs up with
// REASON_RING_TIMEOUT.
void TLine::RingingHere() {
    state_ = lsRinging;
    StartTimer(90);
    media_->StartSend(record_);
    if (events_.OnLocalRinging) events_.OnLocalRinging(index_, record_);
}

void TLine::DoAlertingReq(uint8_t identifier, TConnectionAlerting& codec) {
    std::lock_guard lock(mutex_);
    if (!OwnsSession(codec)) return;
    // The record is put in the codec first, so the ACK or NAK carries this call's ids.
    codec.SetBody(record_);
    if (state_ != lsAddressed) {
        LogLine(jx::LOG_WARN, Fmt("Recevie Alerting Notify on State %d", state_));
        codec.SetReason(REASON_REQUEST_WRONG_STATE);
        Send(codec, codec.BuildNak(identifier));
        LogLine(jx::LOG_DEBUG, "Sent Connectoin Alerting Notify NAK");
        return;
    }
    LogLine(jx::LOG_DEBUG, "Receive Alerting Notify.");
    Send(codec, codec.BuildAck(identifier));
    LogLine(jx::LOG_DEBUG, "Sent Connectoin Alerting Notify ACK");
    RingByDirection();
}

void TLine::DoAlertingAck(TConnectionAlerting& codec) {
    std::lock_guard lock(mutex_);
    if (!OwnsSession(codec)) return;
    if (state_ != lsAddressed) {
        LogLine(jx::LOG_WARN, Fmt("Recevie Alerting ACK on State %d", state_));
        return;
    }
    LogLine(jx::LOG_DEBUG, "Receive Alerting Notify ACK.");
    RingByDirection();
}

void TLine::DoAlertingNak(TConnectionAlerting& codec) {
    std::lock_guard lock(mutex_);
    if (!OwnsSession(codec)) return;
    if (state_ != lsAddressed) {
        LogLine(jx::LOG_WARN, Fmt("Recevie Alerting NAK on State %d", state_));
        return;
    }
    LogLine(jx::LOG_DEBUG, "Receive Alerting Notify NAK.");
    Hangup(codec.Reason());
}

// Stops the timer, so a call in lsTalking has no time-out.
void TLine::TalkStarts() {
    state_ = lsTalking;
    media_->StartTalk(record_);
    StopTimer();
    if (events_.OnTalkStart) events_.OnTalkStart(index_, record_);
}

void TLine::DoStartReq(uint8_t identifier, TConnectionStart& codec) {
    std::lock_guard lock(mutex_);
    if (!OwnsSession(codec)) return;
    codec.SetBody(record_);
    // Only the callee starts the talk: honouring a Start REQ on a call that rings
    // here would open the microphone before the user answers.
    if (state_ != lsRinging || record_.Direction != CALL_DIR_OUTGOING) {
        LogLine(jx::LOG_WARN, Fmt("Recevie StartREQ on State %d", state_));
        codec.SetReason(REASON_REQUEST_WRONG_STATE);
        Send(codec, codec.BuildNak(identifier));
        LogLine(jx::LOG_DEBUG, "Sent Connectoin Start NAK");
        return;
    }
    // lsStarting is set before the ACK, though TalkStarts moves on to lsTalking at once.
    state_ = lsStarting;
    LogLine(jx::LOG_DEBUG, "Receive Connection Start REQ.");
    Send(codec, codec.BuildAck(identifier));
    LogLine(jx::LOG_DEBUG, "Sent Connectoin Start ACK");
    TalkStarts();
}

void TLine::DoStartAck(TConnectionStart& codec) {
    std::lock_guard lock(mutex_);
    if (!OwnsSession(codec)) return;
    if (state_ != lsStarting) {
        LogLine(jx::LOG_WARN, Fmt("Recevie StartACK on State %d", state_));
        return;
    }
    LogLine(jx::LOG_DEBUG, "Receive Connec ACK.");
    TalkStarts();
}

void TLine::DoStartNak(TConnectionStart& codec) {
    std::lock_guard lock(mutex_);
    if (!OwnsSession(codec)) return;
    if (state_ != lsStarting) {
        LogLine(jx::LOG_WARN, Fmt("Recevie StartACK on State %d", state_));
        return;
    }
    LogLine(jx::LOG_DEBUG, "Receive Connec NAK.");
    Hangup(codec.Reason());
}

// --- clearing ---

int TLine::Hangup(int32_t reason) {
    std::lock_guard lock(mutex_);
    if (state_ == lsIdle) return RESULT_WRONG_STATE;
    if (state_ == lsClearing) return RESULT_OK;
    // An outgoing call in admission is known to the server only while its
    // ARQ is out and unanswered; before it is sent or after an ARJ there is
    // nothing to disengage.
    const bool admission =
        state_ == lsAdmission && record_.Direction == CALL_DIR_OUTGOING && !arqPending_;
    // Set before SendDRQ and ClearCall, so ClearCall's own DRQ test fails. Hanging up a talking
    // call therefore sends exactly one DRQ.
    state_ = lsClearing;
    record_.Reason = reason;
    if (!admission) SendDRQ();
    ClearCall();
    return RESULT_OK;
}

void TLine::SendDRQ() {
    drq_.SetBody(record_);
    drq_.DrqReason = record_.Reason;
    Send(drq_, drq_.BuildRequest(0));
    LogLine(jx::LOG_DEBUG, "Sent DRQ.");
}

// Stops media, returns the line to lsIdle and increments callSerial_, which voids any unlocked
// step of this call. OnCallCleared gets the record with Direction already set to none.
void TLine::ClearCall() {
    LogLine(jx::LOG_DEBUG,
            Fmt("Call Clear, Connection %d:0x%s", record_.ConnectionId, SessionText().c_str()));
    if (state_ < lsClearing) SendDRQ();
    media_->StopMedia();
    record_.Direction = CALL_DIR_NONE;
    state_ = lsIdle;
    arqPending_ = false;
    ++callSerial_;
    StopTimer();
    if (events_.OnCallCleared) events_.OnCallCleared(index_, record_, record_.Reason);
}

void TLine::DoDRQ(uint8_t code, TConnectionDRQ& codec) {
    std::lock_guard lock(mutex_);
    if (!OwnsSession(codec)) return;
    // Only a DRQ request clears the call; other codes are ignored. Setting lsClearing first means
    // ClearCall sends no DRQ back to the server.
    if (code != CODE_DRQ || state_ < 2 || state_ > lsTalking) return;
    state_ = lsClearing;
    record_.Reason = codec.DrqReason;
    LogLine(jx::LOG_DEBUG, Fmt("Receive DRQ, Resason %d", record_.Reason));
    ClearCall();
}

// serial is the one passed to AddThreadJob by StartTimer.
void TLine::OnTimeout(intptr_t serial) {
    std::lock_guard lock(mutex_);
    if (serial != timerSerial_ || !timerJob_) return;  // a time-out that was already replaced
    // The job has fired, so it is dropped here; the StopTimer inside ClearCall then has nothing to
    // remove.
    timerJob_.reset();
    switch (state_) {
        case lsAdmission:
        case lsSetup:
        case lsSetup2:
        case lsAddressed:
        case lsStarting:
            LogLine(jx::LOG_WARN, "TCP Signal Timeout.");
            Hangup(REASON_SIGNAL_TIMEOUT);
            break;
        case lsRinging:
            LogLine(jx::LOG_WARN, "Ring timeout, not answer.");
            Hangup(REASON_RING_TIMEOUT);
            break;
        // Idle, clearing and talking lines ignore a time-out.
        default:
            break;
    }
}

// --- touch tones ---

int TLine::SendUserInput(uint8_t key) {
    std::lock_guard lock(mutex_);
    if (state_ != lsTalking) return RESULT_WRONG_STATE;
    userInput_.SetBody(record_);
    userInput_.Key = key;
    Send(userInput_, userInput_.BuildRequest(0));
    LogLine(jx::LOG_DEBUG, std::string("Sent DTMF \"") + static_cast<char>(key) + "\".");
    return RESULT_OK;
}

void TLine::DoUserInput(TConnectionUserInput& codec) {
    std::lock_guard lock(mutex_);
    if (!OwnsSession(codec)) return;
    if (state_ != lsTalking) {
        LogLine(jx::LOG_WARN, Fmt("Recevie UserInput on State %d", state_));
        return;
    }
    LogLine(jx::LOG_DEBUG, std::string("Recevie DTMF \"") + static_cast<char>(codec.Key) + "\".");
    if (events_.OnRemoteDtmf) events_.OnRemoteDtmf(index_, codec.Key);
}

// --- mode change ---

int TLine::AcceptModeChange(uint8_t codec, uint8_t packetTime, uint8_t vad) {
    // Sends the ACK with the new mode, SRTP off, and switches the media at once, without waiting
    // for the peer.
    std::lock_guard lock(mutex_);
    if (state_ != lsTalking) {
        LogLine(jx::LOG_WARN, "Send AcceptModeChange, but error state.");
        return RESULT_WRONG_STATE;
    }
    modeChange_.SetBody(record_);
    modeChange_.Mode = TCodecEntry{codec, packetTime, vad, 0};
    Send(modeChange_, modeChange_.BuildAck(0));
    LogLine(jx::LOG_DEBUG, "Sent AcceptModeChange.");
    media_->ChangeMode(modeChange_.Mode);
    return RESULT_OK;
}

int TLine::RefuseModeChange(int32_t reason) {
    std::lock_guard lock(mutex_);
    if (state_ != lsTalking) {
        LogLine(jx::LOG_WARN, "Send RefusedModeChange, but error state.");
        return RESULT_WRONG_STATE;
    }
    modeChange_.SetBody(record_);
    modeChange_.SetReason(reason);
    Send(modeChange_, modeChange_.BuildNak(0));
    LogLine(jx::LOG_DEBUG, "Sent RefusedModeChange.");
    return RESULT_OK;
}

// Needs the mode-change flag from the Setup ACK. The media switches only when an ACK arrives in
// DoModeChangeAck.
int TLine::RequestModeChange(uint8_t codec, uint8_t packetTime, uint8_t vad) {
    std::lock_guard lock(mutex_);
    if (state_ != lsTalking) {
        LogLine(jx::LOG_WARN, "Send RequestModeChange, but error state.");
        return RESULT_WRONG_STATE;
    }
    if (record_.ModeChangeAllowed == 0) {
        LogLine(jx::LOG_WARN, "Send RequestModeChange, but codecNotCompatible.");
        return RESULT_NOT_COMPATIBLE;
    }
    modeChange_.SetBody(record_);
    modeChange_.Mode = TCodecEntry{codec, packetTime, vad, 0};
    Send(modeChange_, modeChange_.BuildRequest(0));
    LogLine(jx::LOG_DEBUG, "RequestModeChange data Sent.");
    return RESULT_OK;
}

// There is no state check here; the host answers through AcceptModeChange or RefuseModeChange,
// which require lsTalking.
void TLine::DoModeChangeReq(TConnectionModeChange& codec) {
    std::lock_guard lock(mutex_);
    if (!OwnsSession(codec)) return;
    if (events_.OnModeChangeRequest) events_.OnModeChangeRequest(index_, codec.Mode);
}

void TLine::DoModeChangeAck(TConnectionModeChange& codec) {
    std::lock_guard lock(mutex_);
    if (!OwnsSession(codec)) return;
    LogLine(jx::LOG_DEBUG, "Reveived modechange ack.");
    media_->ChangeMode(codec.Mode);
    if (events_.OnModeChangeResult) events_.OnModeChangeResult(index_, 1, codec.Mode);
}

void TLine::DoModeChangeRej(TConnectionModeChange& codec) {
    std::lock_guard lock(mutex_);
    if (!OwnsSession(codec)) return;
    LogLine(jx::LOG_DEBUG, "Reveived modechange rej.");
    if (events_.OnModeChangeResult) events_.OnModeChangeResult(index_, 0, TCodecEntry{});
}

// --- numbers and settings ---

int TLine::FindBoundNumber(const std::string& n) {
    std::lock_guard lock(mutex_);
    for (size_t i = 0; i < bound_.size(); ++i) {
        const std::string& e = bound_[i];
        if (e == n) return static_cast<int>(i);
        const auto star = e.find('*');
        if (star != std::string::npos) {
            if (star > 0 && n.compare(0, star, e, 0, star) == 0) return static_cast<int>(i);
            continue;
        }
        const auto dot = e.find('.');
        if (dot != std::string::npos && e.size() == n.size() && dot > 0 &&
            n.compare(0, dot, e, 0, dot) == 0)
            return static_cast<int>(i);
    }
    return -1;
}

// Empty numbers are ignored, and adding a number already bound does nothing. Removal erases the
// single stored copy.
void TLine::BindNumber(uint8_t add, const std::string& number) {
    std::lock_guard lock(mutex_);
    if (number.empty()) return;
    const auto it = std::find(bound_.begin(), bound_.end(), number);
    if (add != 0) {
        if (it == bound_.end()) bound_.push_back(number);
    } else if (it != bound_.end()) {
        bound_.erase(it);
    }
}

// The old terminal id is unbound and the new one bound, so calls to the terminal id are accepted.
// The media CName becomes "<id>@ombrix". The same id again changes nothing.
void TLine::SetTerminalId(int32_t id) {
    std::lock_guard lock(mutex_);
    if (id == terminalId_) return;
    const auto old = std::find(bound_.begin(), bound_.end(), std::to_string(terminalId_));
    if (old != bound_.end()) bound_.erase(old);
    BindNumber(1, std::to_string(id));
    media_->SetCName(std::to_string(id) + "@ombrix");
    terminalId_ = id;
}

void TLine::SetEndpointId(int32_t id) {
    std::lock_guard lock(mutex_);
    endpointId_ = id;
}

void TLine::SetServerHost(const std::string& host) {
    std::lock_guard lock(mutex_);
    serverHost_ = host;
}

// All nine codecs of the line get the same key.
void TLine::SetSecret(const uint8_t key[16]) {
    std::lock_guard lock(mutex_);
    for (jx::TPackageCtrl* c :
         std::initializer_list<jx::TPackageCtrl*>{&arq_, &crq_, &drq_, &userInput_, &alerting_,
                                                  &setup_, &setup2_, &start_, &modeChange_})
        c->SetSecret(key);
}

}  // namespace morvandel
