/*
 * Owns a fixed pool of call lines and runs one message thread that does all call signalling for
 * them. Host calls such as MakeCall, Hangup and the settings go straight to a line or post a
 * message. Received packets are queued by Enqueue and handled on the pool's thread, where
 * HandlePacket decodes them with a shared codec per packet type and routes them, by session id
 * through a sorted index, to the owning line. Lines report back through the callbacks built in
 * MakeEvents, which turn line events into host events and keep the index in step through Bind and
 * Unbind. Separate mutexes guard the index, the codec list, the settings and the packet queue.
 */
#include "lines/LineMgmts.h"

#include <sys/random.h>

#include <cstdio>
#include <cstring>
#include <random>

#include "foundation/Funbase.h"
#include "lines/HostEvents.h"

namespace morvandel {

namespace {

// Wakes the pool's thread for one received packet.
constexpr uint32_t WM_LINE_PACKET = 0xC408;
// An outgoing call to prepare and admit: wParam the line, lParam the call's serial.
constexpr uint32_t WM_LINE_ADMIT = 0xC409;

// Loops because getrandom may return fewer bytes than asked. Any error or zero-length read stops
// the loop, and then std::random_device refills every byte, so a partial getrandom result is
// overwritten rather than mixed in.
TSessionId NewSessionId() {
    TSessionId id{};
    size_t got = 0;
    while (got < id.size()) {
        const ssize_t n = getrandom(id.data() + got, id.size() - got, 0);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    if (got < id.size()) {
        std::random_device rd;
        for (auto& b : id) b = static_cast<uint8_t>(rd());
    }
    // A version-4 GUID.
    id[6] = static_cast<uint8_t>((id[6] & 0x0F) | 0x40);
    // Byte 8 keeps its low six bits and gets top bits 10: for example 0xE5 & 0x3F = 0x25, then |
    // 0x80 = 0xA5.
    id[8] = static_cast<uint8_t>((id[8] & 0x3F) | 0x80);
    return id;
}

// Copies up to the first NUL in src and at most dstSize - 1 bytes, but never writes a terminator.
// dst ends in NUL only because callers zero it first. dstSize must be at least 1, or dstSize - 1
// wraps around.
void CopyText(char* dst, size_t dstSize, const char* src, size_t srcSize) {
    // Zero-filled record: each text ends with a NUL inside its field.
    const size_t n = std::min(strnlen(src, srcSize), dstSize - 1);
    std::memcpy(dst, src, n);
}

TCallInfo MakeCallInfo(const TCallRecord& r) {
    TCallInfo info;
    // The zero fill gives CopyText's unterminated copies their NUL and clears every byte the host
    // receives.
    std::memset(&info, 0, sizeof info);
    info.CallerId = r.CallerId;
    CopyText(info.CallerText, sizeof info.CallerText, r.CallerText, kCallerTextSize);
    // Numbers as stored; a full 32-byte number keeps its last byte off for the NUL.
    CopyText(info.CallerNumber, sizeof info.CallerNumber, r.CallerNumber, kNumberSize);
    CopyText(info.CalledNumber, sizeof info.CalledNumber, r.CalledNumber, kNumberSize);
    info.CallModel = r.CallModel;
    return info;
}

// Copies the four codec fields in order; the descriptor is what the host sees for both mode-change
// events.
TModeDescriptor ToDescriptor(const TCodecEntry& e) {
    return TModeDescriptor{e.CodecStyle, e.PacketTime, e.Vad, e.Srtp};
}

// Gives a log name for the packet codes HandlePacket routes to a line. Any other code yields an
// empty string, which shows as a blank name in the not-found warning.
const char* NotFoundName(uint8_t code) {
    switch (code) {
        case CODE_ACF:
            return "ACF";
        case CODE_ARJ:
            return "ARJ";
        case CODE_DRQ:
            return "DRQ";
        case CODE_DCF:
            return "DCF";
        case CODE_DRJ:
            return "DRJ";
        case CODE_SETUP_ACK:
            return "Setup1ACK";
        case CODE_SETUP_NAK:
            return "Setup1REJ";
        case CODE_SETUP2_ACK:
            return "Setup2ACK";
        case CODE_SETUP2_NAK:
            return "Setup2REJ";
        case CODE_ALERTING:
            return "AlertingREQ";
        case CODE_ALERTING_ACK:
            return "AlertingACK";
        case CODE_ALERTING_NAK:
            return "AlertingREJ";
        case CODE_START:
            return "StartREQ";
        case CODE_START_ACK:
            return "StartACK";
        case CODE_START_NAK:
            return "StartREJ";
        case CODE_MODE_CHANGE:
            return "ModeChangeREQ";
        case CODE_MODE_CHANGE_ACK:
            return "ModeChangeACK";
        case CODE_MODE_CHANGE_NAK:
            return "ModeChangeREJ";
        case CODE_USER_INPUT:
            return "DTMF";
        default:
            return "";
    }
}

}  // namespace

// The line count is clamped to at least 1 here and again below, so the index capacity, indexKeys_,
// indexed_ and lines_ all have the same size.
TLines::TLines(TLinesParams params, TLinesHost host)
    : jx::TMessageTrd(params.Log),
      host_(std::move(host)),
      ticks_(params.Ticks),
      index_(true, std::max<uint16_t>(params.LineCount, 1)),
      serverHost_(params.ServerHost),
      arq_(params.Log),
      crq_(params.Log),
      drq_(params.Log),
      userInput_(params.Log),
      irq_(params.Log),
      setup_(params.Log),
      setup2_(params.Log),
      alerting_(params.Log),
      start_(params.Log),
      modeChange_(params.Log) {
    const uint16_t count = std::max<uint16_t>(params.LineCount, 1);
    // The index holds pointers into indexKeys_ and compares the first 16 bytes they point at, so
    // every key added must be a TSessionId slot of that vector.
    index_.OnCompareKey = [](void* a, void* b) { return jx::CompareMemBytes(a, b, 16); };
    // Sized once. The index keeps pointers into this vector, so resizing it later would leave
    // those pointers dangling.
    indexKeys_.resize(count);
    indexed_.assign(count, false);
    // Srtp of the default entry stays 0 until the host sets its codecs.
    codecs_.push_back(TCodecEntry{2, 50, 1, 0});

    // With no factory from either source, each line gets a null media controller.
    RTPCtrlFactory media = params.MediaFactory ? params.MediaFactory : GetRTPCtrlFactory();
    for (uint16_t i = 0; i < count; ++i) {
        RTPCtrlParams mp;
        mp.LineIndex = i;
        mp.Relayed = params.Relayed;
        mp.RelayHost = params.ServerHost;
        mp.RelayPort = params.ServerPort;
        mp.RelayCredentialPort = params.RelayPort;
        mp.RelayUser = params.RelayUser;
        mp.RelayPassword = params.RelayPassword;
        mp.Log = params.Log;
        TLineConfig cfg;
        cfg.Index = i;
        cfg.Ticks = ticks_;
        // All lines post to this pool's queue, so their timeouts come back as messages to
        // ProcessMessage.
        cfg.Queue = QueuePtr();
        cfg.Media = media ? media(mp) : nullptr;
        cfg.ServerHost = params.ServerHost;
        cfg.Log = params.Log;
        auto line = std::make_unique<TLine>(std::move(cfg), MakeEvents());
        line->Media().SetRingbackFile(kDefaultRingbackFile);
        // Every line reads the same codecs_ under codecsMutex_, so SetCodecOn and SetCodecOff take
        // effect on all lines at once.
        line->SetCodecList(&codecs_, &codecsMutex_);
        lines_.push_back(std::move(line));
    }
    // The thread starts only after lines_ is complete, because ProcessMessage indexes lines_ from
    // message values.
    Start();
}

TLines::~TLines() {
    // The thread is stopped and joined first, so no handler can touch a line while lines_ is
    // destroyed.
    Stop();
    WaitFor();
    // Lines go before the index they report into.
    lines_.clear();
}

// Each callback captures this, so TLines must outlive its lines; the destructor keeps that order.
// raise drops events when the host gave no RaiseEvent.
TLineEvents TLines::MakeEvents() {
    TLineEvents ev;
    auto raise = [this](int32_t id, const void* data, int32_t len) {
        if (host_.RaiseEvent) host_.RaiseEvent(id, data, len);
    };
    ev.OnAdmitted = [raise](uint16_t, const TCallRecord& r) {
        const TCallAdmittedRec rec{r.AccountValue, r.AdmitValue};
        raise(LE_CallAdmitted, &rec, sizeof rec);
    };
    // Once this side's addressed-media setup is confirmed, the line goes on by itself, with no
    // host call in between.
    ev.OnSetup2Ack = [this](uint16_t line, const TCallRecord&) {
        // The endpoint's answer to addressed media: go on to alerting.
        if (TLine* l = Line(line)) l->Proceed(1, 0);
    };
    ev.OnCallOffered = [raise](uint16_t, const TCallRecord& r) {
        const TCallInfo info = MakeCallInfo(r);
        // The offer event sends only kCallInfoNoModelSize bytes of the record, while
        // OnLocalRinging sends kCallInfoSize bytes.
        raise(LE_NotifyCallin, &info, kCallInfoNoModelSize);
    };
    // The session leaves the index before TalkEnd is raised, so later packets for that session
    // find no line and are only logged.
    ev.OnCallCleared = [this, raise](uint16_t line, const TCallRecord&, int32_t reason) {
        Unbind(line);
        const TTalkEndRec rec{reason};
        raise(LE_TalkEnd, &rec, sizeof rec);
    };
    ev.OnTalkStart = [raise](uint16_t, const TCallRecord&) { raise(LE_TalkStart, nullptr, 0); };
    ev.OnRemoteRinging = [raise](uint16_t, const TCallRecord& r) {
        const TWaitRemoteAnswerRec rec{r.CallModel};
        raise(LE_WaitRemoteAnswer, &rec, sizeof rec);
    };
    ev.OnLocalRinging = [raise](uint16_t, const TCallRecord& r) {
        const TCallInfo info = MakeCallInfo(r);
        raise(LE_WaitLocalAnswer, &info, kCallInfoSize);
    };
    ev.OnRemoteDtmf = [raise](uint16_t, uint8_t key) {
        const TRemoteDtmfRec rec{key};
        raise(LE_RemoteDtmf, &rec, sizeof rec);
    };
    ev.OnModeChangeResult = [raise](uint16_t, uint8_t accepted, const TCodecEntry& e) {
        const TModeChangeResultRec rec{accepted, ToDescriptor(e)};
        raise(LE_ModeChangeResult, &rec, sizeof rec);
    };
    ev.OnModeChangeRequest = [raise](uint16_t, const TCodecEntry& e) {
        const TModeDescriptor rec = ToDescriptor(e);
        raise(LE_ModeChangeRequest, &rec, sizeof rec);
    };
    ev.OnSendPacket = [this](uint16_t, const uint8_t* p, size_t len) {
        if (host_.SendPacket) host_.SendPacket(p, len);
    };
    // The line reports its session id here, which puts it into the index so HandlePacket can route
    // replies to it.
    ev.OnSessionBound = [this](uint16_t line, const TSessionId& sid) { Bind(line, sid); };
    return ev;
}

// --- session index ---

void TLines::Bind(uint16_t line, const TSessionId& sid) {
    // Rebinding a line first removes its old key, so each line has at most one indexed session. If
    // Add returns a negative value, the line stays unindexed and its packets are dropped as not
    // found.
    std::lock_guard lock(indexMutex_);
    if (line >= indexKeys_.size()) return;
    if (indexed_[line]) index_.Remove(&indexKeys_[line]);
    indexKeys_[line] = sid;
    indexed_[line] = index_.Add(&indexKeys_[line], nullptr) >= 0;
    if (!indexed_[line])
        LogFmt(jx::LOG_WARN,
               "Session 0x" + MaskedSessionText(sid) + " could not be entered into the index.");
}

void TLines::Unbind(uint16_t line) {
    std::lock_guard lock(indexMutex_);
    // Unbinding a line that holds no session, or an index out of range, does nothing.
    if (line >= indexKeys_.size() || !indexed_[line]) return;
    index_.Remove(&indexKeys_[line]);
    indexed_[line] = false;
}

TLine* TLines::FindLine(const TSessionId& sid) {
    std::lock_guard lock(indexMutex_);
    // Looks up a local copy of sid rather than the caller's storage.
    TSessionId key = sid;
    const int i = index_.IndexOf(key.data());
    if (i < 0) return nullptr;
    // Keys are addresses inside indexKeys_, so the matching slot's address gives the line number.
    // For example, a key at &indexKeys_[3] returns lines_[3].
    const auto* found = static_cast<const TSessionId*>(index_.GetKey(i));
    for (size_t l = 0; l < indexKeys_.size(); ++l)
        if (indexed_[l] && &indexKeys_[l] == found) return lines_[l].get();
    return nullptr;
}

int TLines::SessionCount() {
    std::lock_guard lock(indexMutex_);
    // Counts indexed sessions, which is at most one per line.
    return index_.Count();
}

// --- operations ---

int TLines::MakeCall(const std::string& caller, const std::string& called, uint16_t* lineIndex) {
    // One new session id serves the whole attempt and is offered to each line in turn.
    const TSessionId sid = NewSessionId();
    int result = RESULT_BUSY;
    // The first line returning RESULT_OK takes the call. Otherwise result holds the last line's
    // refusal, because each try overwrites it.
    for (auto& line : lines_) {
        uint64_t serial = 0;
        result = line->StartCall(caller, called, sid, serial);
        if (result == RESULT_OK) {
            if (lineIndex) *lineIndex = line->Index();
            // The address preparation waits on the network: the pool's thread
            // does it, so that the caller (the host's UI) does not wait.
            PostMessage(WM_LINE_ADMIT, line->Index(), static_cast<intptr_t>(serial));
            break;
        }
    }
    return result;
}

int TLines::Hangup(uint16_t index, int32_t reason) {
    TLine* line = Line(index);
    if (!line) return RESULT_BAD_LINE;
    const TLineState state = line->State();
    // The refusal check below relies on lsStarting being ordered after the ringing states it
    // covers.
    if (state == lsIdle) return RESULT_WRONG_STATE;
    // Putting down a call that rings here refuses it.
    if (reason == REASON_LOCAL_HANGUP && state >= 2 && state <= lsStarting &&
        line->Record().Direction == CALL_DIR_INCOMING)
        reason = REASON_REFUSED;
    return line->Hangup(reason);
}

int TLines::Answer(uint16_t index, uint8_t accept, int32_t reason) {
    TLine* line = Line(index);
    return line ? line->Answer(accept, reason) : RESULT_BAD_LINE;
}

int TLines::Proceed(uint16_t index, uint8_t flag, int32_t reason) {
    TLine* line = Line(index);
    return line ? line->Proceed(flag, reason) : RESULT_BAD_LINE;
}

int TLines::UserInput(uint16_t index, uint8_t key) {
    TLine* line = Line(index);
    return line ? line->SendUserInput(key) : RESULT_BAD_LINE;
}

int TLines::AcceptModeChange(uint16_t index, uint8_t codec, uint16_t param, uint8_t vad) {
    TLine* line = Line(index);
    // Only the low byte of param reaches the line: 300 arrives as 44.
    return line ? line->AcceptModeChange(codec, static_cast<uint8_t>(param), vad) : RESULT_BAD_LINE;
}

int TLines::RefuseModeChange(uint16_t index, int32_t reason) {
    TLine* line = Line(index);
    return line ? line->RefuseModeChange(reason) : RESULT_BAD_LINE;
}

int TLines::RequestModeChange(uint16_t index, uint8_t codec, uint16_t param, uint8_t vad) {
    TLine* line = Line(index);
    if (!line) return RESULT_BAD_LINE;
    {
        std::lock_guard lock(codecsMutex_);
        bool known = false;
        for (const auto& e : codecs_) known = known || e.CodecStyle == codec;
        // A codec that is not in the current list is refused before the line is asked. The lock is
        // released before the line is called.
        if (!known) return RESULT_NOT_COMPATIBLE;
    }
    return line->RequestModeChange(codec, static_cast<uint8_t>(param), vad);
}

// Replaces the first entry with the same codec in place, keeping list order, or else appends one.
// This method never adds a second entry for the same codec.
void TLines::SetCodecOn(uint8_t codec, uint16_t param, uint8_t vad, uint8_t srtp) {
    std::lock_guard lock(codecsMutex_);
    const auto pt = static_cast<uint8_t>(param);
    for (auto& e : codecs_)
        if (e.CodecStyle == codec) {
            e = TCodecEntry{codec, pt, vad, srtp};
            return;
        }
    codecs_.push_back(TCodecEntry{codec, pt, vad, srtp});
}

// Removes only the first matching entry, and an unknown codec is ignored. Removing the default
// entry can leave the list empty.
void TLines::SetCodecOff(uint8_t codec) {
    std::lock_guard lock(codecsMutex_);
    for (auto it = codecs_.begin(); it != codecs_.end(); ++it)
        if (it->CodecStyle == codec) {
            codecs_.erase(it);
            return;
        }
}

std::vector<TCodecEntry> TLines::Codecs() {
    std::lock_guard lock(codecsMutex_);
    // Returns a copy, so callers can read it without holding codecsMutex_.
    return codecs_;
}

void TLines::BindNumber(uint16_t index, uint8_t add, const std::string& number) {
    if (TLine* line = Line(index)) line->BindNumber(add, number);
}

void TLines::SetMicDevice(uint16_t index, int32_t v) {
    if (TLine* line = Line(index)) line->Media().SetMicDevice(v);
}

void TLines::SetMicVolume(uint16_t index, int32_t v) {
    if (TLine* line = Line(index)) line->Media().SetMicVolume(static_cast<uint8_t>(v));
}

void TLines::SetSpeakerDevice(uint16_t index, int32_t v) {
    if (TLine* line = Line(index)) line->Media().SetSpeakerDevice(v);
}

void TLines::SetSpeakerVolume(uint16_t index, int32_t v) {
    if (TLine* line = Line(index)) line->Media().SetSpeakerVolume(static_cast<uint8_t>(v));
}

void TLines::SetRingbackFile(uint16_t index, const std::string& file) {
    if (TLine* line = Line(index)) line->Media().SetRingbackFile(file);
}

void TLines::SetVoiceEngineParam(uint16_t index, int32_t sw, int32_t value, int32_t) {
    if (TLine* line = Line(index)) line->Media().SetEngineSwitch(sw, value);
}

// Lines get the key at once. The pool's own packet codecs are used only on its thread, so they get
// it there from ApplyPendingSecret.
void TLines::SetSecret(const uint8_t key[16]) {
    {
        std::lock_guard lock(settingsMutex_);
        std::memcpy(secret_.data(), key, 16);
        secretPending_ = true;
    }
    for (auto& line : lines_) line->SetSecret(key);
}

// Takes the key under the lock and applies it outside. If the key is set twice before the next
// packet, only the later one reaches the codecs.
void TLines::ApplyPendingSecret() {
    std::array<uint8_t, 16> key;
    {
        std::lock_guard lock(settingsMutex_);
        if (!secretPending_) return;
        secretPending_ = false;
        key = secret_;
    }
    for (jx::TPackageCtrl* c :
         std::initializer_list<jx::TPackageCtrl*>{&arq_, &crq_, &drq_, &userInput_, &irq_, &setup_,
                                                  &setup2_, &alerting_, &start_, &modeChange_})
        c->SetSecret(key.data());
}

// An unchanged value returns without touching the lines; lines are updated outside the lock.
void TLines::SetEndpointId(int32_t id) {
    {
        std::lock_guard lock(settingsMutex_);
        if (id == endpointId_) return;
        endpointId_ = id;
    }
    for (auto& line : lines_) line->SetEndpointId(id);
}

void TLines::SetServerHost(const std::string& host) {
    {
        std::lock_guard lock(settingsMutex_);
        if (host == serverHost_) return;
        serverHost_ = host;
    }
    for (auto& line : lines_) line->SetServerHost(host);
}

void TLines::SetTerminalId(int32_t id) {
    {
        std::lock_guard lock(settingsMutex_);
        if (id == terminalId_) return;
        terminalId_ = id;
    }
    for (auto& line : lines_) line->SetTerminalId(id);
}

void TLines::HangupAll() {
    // Every line gets the hangup, and the result codes are discarded.
    for (auto& line : lines_) line->Hangup(REASON_LOCAL_HANGUP);
}

void TLines::Enqueue(const uint8_t* packet, size_t len) {
    if (!packet || len == 0) return;
    {
        std::lock_guard lock(packetsMutex_);
        // The bytes are copied, so the caller's buffer is free once this returns.
        packets_.emplace_back(packet, packet + len);
    }
    // One message per packet, so each WM_LINE_PACKET pops exactly one packet; an empty queue makes
    // that message do nothing.
    PostMessage(WM_LINE_PACKET);
}

// --- the pool's thread ---

void TLines::HandleException(const std::string& message) {
    LogFmt(jx::LOG_ERROR, "ProceedMessage Error: " + message);
}

void TLines::ProcessMessage(jx::TThreadMsg& msg) {
    if (msg.Msg == WM_LINE_PACKET) {
        std::vector<uint8_t> packet;
        {
            std::lock_guard lock(packetsMutex_);
            if (packets_.empty()) return;
            packet = std::move(packets_.front());
            packets_.pop_front();
        }
        HandlePacket(packet);
        return;
    }
    if (msg.Msg == WM_LINE_ADMIT) {
        if (TLine* line = Line(static_cast<uint16_t>(msg.WParam)))
            line->Admit(static_cast<uint64_t>(msg.LParam));
        return;
    }
    // Messages from WM_LINE_TIMEOUT up to one less than WM_LINE_TIMEOUT + line count belong to
    // lines. For example, WM_LINE_TIMEOUT + 2 goes to lines_[2] with its WParam.
    if (msg.Msg >= WM_LINE_TIMEOUT && msg.Msg < WM_LINE_TIMEOUT + lines_.size())
        lines_[msg.Msg - WM_LINE_TIMEOUT]->OnTimeout(msg.WParam);
}

void TLines::SendOwn(jx::TPackageCtrl& codec, int len) {
    // A non-positive length means the codec built nothing, so nothing is sent.
    if (len > 0 && host_.SendPacket)
        host_.SendPacket(codec.GetSendBuffer(), static_cast<size_t>(len));
}

void TLines::HandlePacket(const std::vector<uint8_t>& packet) {
    // Applied before any decode, so a key set from another thread is in force for this packet.
    ApplyPendingSecret();
    const uint8_t* p = packet.data();
    const size_t len = packet.size();
    const uint8_t code = p[jx::PKT_CODE];
    char hex[48];
    std::snprintf(hex, sizeof hex, "Received call data: 0x%02X", code);
    LogFmt(jx::LOG_DEBUG, hex);

    // An incoming call has no session in the index yet, so it is matched to a free line rather
    // than looked up.
    if (code == CODE_CRQ) {
        HandleOffer(p, len);
        return;
    }
    // One codec object per packet type is reused for every packet. Lines read the decoded body
    // from it during their Do call, so it is touched only on this thread.
    TConnectionCtrl* codec = nullptr;
    switch (code) {
        case CODE_ACF:
        case CODE_ARJ:
            codec = &arq_;
            break;
        case CODE_DRQ:
        case CODE_DCF:
        case CODE_DRJ:
            codec = &drq_;
            break;
        case CODE_SETUP_ACK:
        case CODE_SETUP_NAK:
            codec = &setup_;
            break;
        case CODE_SETUP2_ACK:
        case CODE_SETUP2_NAK:
            codec = &setup2_;
            break;
        case CODE_ALERTING:
        case CODE_ALERTING_ACK:
        case CODE_ALERTING_NAK:
            codec = &alerting_;
            break;
        case CODE_START:
        case CODE_START_ACK:
        case CODE_START_NAK:
            codec = &start_;
            break;
        case CODE_MODE_CHANGE:
        case CODE_MODE_CHANGE_ACK:
        case CODE_MODE_CHANGE_NAK:
            codec = &modeChange_;
            break;
        case CODE_USER_INPUT:
            codec = &userInput_;
            break;
        default:
            return;  // our own requests echoed back, or not a call packet
    }
    // Packets that fail to decode are dropped without reaching a line.
    if (codec->Decode(p, len) != 0) return;  // the codec has logged why
    if (code == CODE_MODE_CHANGE) LogFmt(jx::LOG_DEBUG, "Reveived ModeChangeRequest package.");
    if (code == CODE_MODE_CHANGE_ACK) LogFmt(jx::LOG_DEBUG, "Reveived ModeChangeConfirm package.");
    if (code == CODE_MODE_CHANGE_NAK) LogFmt(jx::LOG_DEBUG, "Reveived ModeChangeReject package.");

    // The session id in the decoded body decides which line gets the packet.
    const TSessionId sid = codec->Body().SessionId;
    TLine* line = FindLine(sid);
    if (!line) {
        char buf[160];
        std::snprintf(buf, sizeof buf, "Received %s, But session 0x%s not find, total session %d.",
                      NotFoundName(code), MaskedSessionText(sid).c_str(), SessionCount());
        LogFmt(jx::LOG_WARN, buf);
        return;
    }
    // Only the incoming requests (alerting and start) receive the packet's identifier byte.
    const uint8_t id = p[jx::PKT_IDENTIFIER];
    switch (code) {
        case CODE_ACF:
            line->DoACF(arq_);
            break;
        case CODE_ARJ:
            line->DoARJ(arq_);
            break;
        case CODE_DRQ:
        case CODE_DCF:
        case CODE_DRJ:
            line->DoDRQ(code, drq_);
            break;
        case CODE_SETUP_ACK:
        case CODE_SETUP_NAK:
            line->DoSetupReply(code, setup_);
            break;
        case CODE_SETUP2_ACK:
        case CODE_SETUP2_NAK:
            line->DoSetup2Reply(code, setup2_);
            break;
        case CODE_ALERTING:
            line->DoAlertingReq(id, alerting_);
            break;
        case CODE_ALERTING_ACK:
            line->DoAlertingAck(alerting_);
            break;
        case CODE_ALERTING_NAK:
            line->DoAlertingNak(alerting_);
            break;
        case CODE_START:
            line->DoStartReq(id, start_);
            break;
        case CODE_START_ACK:
            line->DoStartAck(start_);
            break;
        case CODE_START_NAK:
            line->DoStartNak(start_);
            break;
        case CODE_MODE_CHANGE:
            line->DoModeChangeReq(modeChange_);
            break;
        case CODE_MODE_CHANGE_ACK:
            line->DoModeChangeAck(modeChange_);
            break;
        case CODE_MODE_CHANGE_NAK:
            line->DoModeChangeRej(modeChange_);
            break;
        case CODE_USER_INPUT:
            line->DoUserInput(userInput_);
            break;
        default:
            break;
    }
}

void TLines::HandleOffer(const uint8_t* p, size_t len) {
    if (crq_.Decode(p, len) != 0) return;
    int result = RESULT_BUSY;
    // When every line already holds a session, the offer is refused as busy without asking any
    // line. For example, two lines with two sessions give RESULT_BUSY.
    if (SessionCount() < static_cast<int>(lines_.size())) {
        for (auto& line : lines_) {
            // The first line that accepts takes the call. A refusal leaves the last line's result
            // code.
            result = line->TakeOffer(crq_.Body());
            if (result == RESULT_OK) break;
        }
    }
    if (result == RESULT_OK) return;
    // The reason is set before BuildNak, and the refusal reuses the offer's identifier byte.
    crq_.SetReason(result);
    LogFmt(jx::LOG_DEBUG, "Session 0x" + MaskedSessionText(crq_.Body().SessionId) +
                              " DoCallIncoming error " + std::to_string(result) + ", reject it.");
    SendOwn(crq_, crq_.BuildNak(p[jx::PKT_IDENTIFIER]));
}

}  // namespace morvandel
