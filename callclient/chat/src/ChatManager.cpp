/*
 * Keeps a table of chat sessions keyed by their 16-byte ids and runs a worker thread that turns
 * received packets into table changes and host events. Outgoing operations lock mu_, fill one
 * codec object per packet kind from the session record, and pass the built bytes to the send
 * callback. Incoming packets are copied into a queue by AddPacket under queueMu_, taken off by
 * Execute, and dispatched on their first byte to a handler that decodes, then locks mu_ to update
 * the table and raise an event. Received messages are acknowledged through a shared ledger: their
 * acknowledgement is held there until the host reports the message stored. Stop ends the thread
 * and detaches from the ledger, and the destructor calls it before freeing the records.
 */
#include "chat/ChatManager.h"

#include <sys/random.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <thread>
#include <utility>

namespace morvandel::chat {

namespace {

// A version-4 GUID from the kernel's random source.
void NewGuid(uint8_t out[16]) {
    // Collects kernel random bytes until all 16 are filled; a zero or negative return ends the
    // loop instead of retrying.
    size_t got = 0;
    while (got < 16) {
        ssize_t n = getrandom(out + got, 16 - got, 0);
        if (n <= 0) break;
        got += size_t(n);
    }
    // Any bytes the kernel did not supply come from std::random_device, keeping the low 8 bits of
    // each call.
    if (got < 16) {
        std::random_device rd;
        for (size_t i = got; i < 16; ++i) out[i] = uint8_t(rd());
    }
    // Forces the version nibble of byte 6 to 4 and the top two bits of byte 8 to binary 10, the
    // RFC 4122 variant.
    out[6] = uint8_t((out[6] & 0x0F) | 0x40);
    out[8] = uint8_t((out[8] & 0x3F) | 0x80);
}

// Units a message can carry in `room` bytes of chunks: each chunk costs its
// two header bytes.
size_t FittingUnits(size_t room, size_t chunkUnits, size_t unitBytes) {
    // Example with 2-byte units and 125-unit chunks in 600 bytes: full is 252, two full chunks
    // give 250 units, the remaining 96 bytes hold one more chunk of (96 - 2) / 2 = 47 units, so
    // 297 units fit.
    const size_t full = chunkUnits * unitBytes + 2;
    size_t n = (room / full) * chunkUnits;
    const size_t rest = room % full;
    // A remainder is only worth a chunk if it holds the header and at least one unit, and it is
    // capped below a full chunk.
    if (rest >= 2 + unitBytes) n += std::min((rest - 2) / unitBytes, chunkUnits - 1);
    return n;
}

}  // namespace

// Every codec is listed in codecs_ so that both the log method here and the key in SetKey reach
// each one of them.
TChatMgmt::TChatMgmt(jx::TLogMethod log) : jx::TJxThread(std::move(log)) {
    codecs_ = {&startReq_,   &inviteSend_, &messageSend_, &fileSend_,     &friendSend_,
               &secedeSend_, &statusSend_, &startAck_,    &startNak_,     &inviteRecv_,
               &inviteAck_,  &inviteNak_,  &messageRecv_, &messageAck_,   &messageNak_,
               &fileRecv_,   &fileAck_,    &fileNak_,     &fileProgress_, &friendRecv_,
               &friendAck_,  &friendNak_,  &disengage_,   &secedeRecv_,   &statusRecv_};
    for (auto* c : codecs_) c->SetLogMethod(log_);
    // Sessions are looked up by comparing the 16 raw id bytes, so two records with equal ids are
    // the same key.
    table_.OnCompareKey = [](void* a, void* b) { return jx::CompareMemBytes(a, b, 16); };
}

TChatMgmt::~TChatMgmt() {
    // The worker thread is stopped first, so no handler touches the table while its records are
    // freed.
    Stop();
    std::lock_guard lk(mu_);
    // Each pass removes the last entry and frees its record through the unique_ptr once it has
    // left the table.
    while (table_.Count() > 0) {
        auto* rec = static_cast<TChatSessionRec*>(table_.GetValue(table_.Count() - 1));
        table_.Delete(table_.Count() - 1);
        std::unique_ptr<TChatSessionRec> owned(rec);
    }
}

void TChatMgmt::SetTerminalId(int32_t number) {
    std::lock_guard lk(mu_);
    ownNumber_ = number;
}

int32_t TChatMgmt::TerminalId() const {
    std::lock_guard lk(mu_);
    return ownNumber_;
}

void TChatMgmt::SetKey(const uint8_t key[16]) {
    std::lock_guard lk(mu_);
    // The key is also kept in key_, because AttachAcks and the message handler pass it to the
    // ledger.
    std::memcpy(key_.data(), key, 16);
    for (auto* c : codecs_) c->SetSecret(key);
}

void TChatMgmt::SetEventMethod(EventMethod m) {
    std::lock_guard lk(mu_);
    onEvent_ = std::move(m);
}

void TChatMgmt::SetMessageMethod(MessageMethod m) {
    std::lock_guard lk(mu_);
    onMessage_ = std::move(m);
}

void TChatMgmt::SetSendMethod(SendMethod m) {
    std::lock_guard lk(mu_);
    onSend_ = std::move(m);
}

void TChatMgmt::SetTickSource(std::function<uint32_t()> tick) {
    std::lock_guard lk(mu_);
    // Only the outgoing message codec takes a tick source; SendMessageLocked can override it for a
    // single send.
    messageSend_.TickSource = std::move(tick);
}

void TChatMgmt::SetAckLedger(std::shared_ptr<TAckLedger> ledger) {
    std::lock_guard lk(mu_);
    // A null ledger is ignored, so whatever ledger_ held before stays in place.
    if (ledger) ledger_ = std::move(ledger);
}

void TChatMgmt::AttachAcks() {
    std::lock_guard lk(mu_);
    // Attaches at most once while a link is held; the own number, key and send callback are
    // whatever was set at this call.
    if (ackLink_) return;
    ackLink_ = ledger_->Attach(ownNumber_, key_, onSend_);
}

// The ledger is set before the thread starts and never again; the link is atomic.
void TChatMgmt::KeepAliveSent() {
    // A zero link means the ledger is not attached, or Stop has already detached it, and then the
    // probe is skipped.
    if (const uint64_t link = ackLink_) ledger_->Probe(link);
}

void TChatMgmt::KeepAliveAnswered() {
    if (const uint64_t link = ackLink_) ledger_->Answered(link);
}

// ---------------------------------------------------------------- table

TChatSessionRec* TChatMgmt::FindLocked(const uint8_t sessionId[16]) {
    // The caller must hold mu_; the const_cast exists only because the table's lookup takes a
    // non-const pointer.
    int i = table_.IndexOf(const_cast<uint8_t*>(sessionId));
    return i < 0 ? nullptr : static_cast<TChatSessionRec*>(table_.GetValue(i));
}

bool TChatMgmt::AddLocked(std::unique_ptr<TChatSessionRec> rec) {
    // The key pointer is the record's own SessionId, so the key lives exactly as long as the
    // record does. If the table refuses it, rec still owns the record and frees it on return.
    if (table_.Add(rec->SessionId.data(), rec.get()) < 0) return false;
    rec.release();  // the table holds it now
    return true;
}

void TChatMgmt::RemoveLocked(const uint8_t sessionId[16]) {
    int i = table_.IndexOf(const_cast<uint8_t*>(sessionId));
    if (i < 0) return;
    // The record is freed when owned goes out of scope, after its entry has already been deleted
    // from the table.
    std::unique_ptr<TChatSessionRec> owned(static_cast<TChatSessionRec*>(table_.GetValue(i)));
    table_.Delete(i);
}

int TChatMgmt::SessionCount() {
    std::lock_guard lk(mu_);
    return table_.Count();
}

bool TChatMgmt::GetSession(const uint8_t sessionId[16], TChatSessionRec& out) {
    std::lock_guard lk(mu_);
    auto* rec = FindLocked(sessionId);
    if (!rec) return false;
    // Copies the record so the caller gets a snapshot that stays valid after the lock is released.
    out = *rec;
    return true;
}

void TChatMgmt::Send(jx::TPackageCtrl& codec, int len) {
    // A length of zero or less means the codec built nothing, so nothing goes out. Every caller
    // holds mu_, so the send callback runs under that lock.
    if (len > 0 && onSend_) onSend_(codec.GetSendBuffer(), size_t(len));
}

void TChatMgmt::Raise(int32_t id, const void* data, int32_t len) {
    // Every caller holds mu_, so the event callback runs under it.
    if (onEvent_) onEvent_(id, data, len);
}

// ---------------------------------------------------------------- operations

int TChatMgmt::CreateSession(uint8_t sessionId[16]) {
    std::lock_guard lk(mu_);
    auto rec = std::make_unique<TChatSessionRec>();
    NewGuid(rec->SessionId.data());
    std::memcpy(sessionId, rec->SessionId.data(), 16);
    // The codec is filled from the record before ownership moves into the table.
    startReq_.SetData(*rec);
    // Even when the table is full, the start request still goes out and the new id is returned.
    // The start acknowledgement then finds no record and raises no event.
    if (!AddLocked(std::move(rec)))
        LogFmt(jx::LOG_WARN, "Session table full, the new session is not kept.");
    startReq_.OwnNumber = ownNumber_;
    Send(startReq_, startReq_.BuildRequest(0));
    return kResultDone;
}

int TChatMgmt::InviteFriend(const uint8_t sessionId[16], int32_t number) {
    std::lock_guard lk(mu_);
    auto* rec = FindLocked(sessionId);
    if (!rec) return kResultNoSession;
    inviteSend_.SetData(*rec);
    inviteSend_.Sender = ownNumber_;
    inviteSend_.Invitee = number;
    inviteSend_.Kind = 0;
    Send(inviteSend_, inviteSend_.BuildRequest(0));
    return kResultDone;
}

int TChatMgmt::SecedeSession(const uint8_t sessionId[16]) {
    std::lock_guard lk(mu_);
    auto* rec = FindLocked(sessionId);
    if (!rec) return kResultNoSession;
    // The codec copies the record's data before RemoveLocked frees it. Reversing these two lines
    // would read a freed record.
    secedeSend_.SetData(*rec);
    secedeSend_.OwnNumber = ownNumber_;
    RemoveLocked(sessionId);
    Send(secedeSend_, secedeSend_.BuildRequest(0));
    return kResultDone;
}

int TChatMgmt::SendMessageLocked(const uint8_t sessionId[16], uint8_t kind, int32_t languageId,
                                 const std::string& fontName, uint16_t fontSize, int32_t fontColor,
                                 uint8_t fontStyle, bool wide, const std::string& text8,
                                 const std::u16string& text16, uint32_t tick) {
    auto* rec = FindLocked(sessionId);
    if (!rec) return kResultNoSession;
    auto& c = messageSend_;
    c.Kind = kind;
    c.Sender = ownNumber_;
    c.IsWide = wide;
    c.LanguageId = languageId;
    c.FontName = fontName;
    c.FontSize = fontSize;
    c.FontColor = fontColor;
    c.FontStyle = fontStyle;
    c.Scrambled = 1;
    // Room is whatever a signed packet has left once the codec's fixed attributes are counted;
    // only text chunks fill it.
    const size_t room = jx::PACKET_MAX_SIGNED - c.FixedSize();

    // A text longer than one packet holds goes out as consecutive messages,
    // each cut at a character boundary, so nothing of it is lost.
    const size_t total = wide ? std::find(text16.begin(), text16.end(), u'\0') - text16.begin()
                              : std::find(text8.begin(), text8.end(), '\0') - text8.begin();
    const size_t fit =
        wide ? FittingUnits(room, kChunkUnits, 2) : FittingUnits(room, kChunkBytes, 1);
    size_t pos = 0;
    // A do-while so that an empty text still sends one message, which carries no text chunk.
    do {
        size_t n = std::min(fit, total - pos);
        // A piece is only trimmed when more text follows it; the last piece goes out whole.
        if (pos + n < total) {
            if (wide) {
                // never between the two halves of a surrogate pair
                if (n > 1 && (text16[pos + n - 1] & 0xFC00) == 0xD800) --n;
            } else {
                // nor inside a UTF-8 sequence
                size_t back = 0;
                // Looks at the first byte after the cut and steps back over at most three
                // continuation bytes, always leaving at least one byte in the piece. Example: a
                // piece ending in 0xC3 followed by 0xA9 gives back 1, because 0xC3 is a lead byte.
                while (back < 3 && n - back > 1 && (uint8_t(text8[pos + n - back]) & 0xC0) == 0x80)
                    ++back;
                // The cut moves back only when a lead byte was reached; after three continuation
                // bytes in a row, the original cut stays.
                if ((uint8_t(text8[pos + n - back]) & 0xC0) != 0x80) n -= back;
            }
        }
        if (wide)
            c.Text16.assign(text16, pos, n);
        else
            c.Text8.assign(text8, pos, n);
        // Each piece raises MessageCount before the codec copies the record, so every piece
        // carries a count of its own.
        ++rec->MessageCount;
        c.SetData(*rec);
        // The given tick replaces the tick source only for this one build, and the host's source
        // is put back right after.
        if (tick != 0) {
            // The stamp the message had when it first went out.
            auto source = std::exchange(c.TickSource, [tick] { return tick; });
            Send(c, c.BuildRequest(0));
            c.TickSource = std::move(source);
        } else {
            Send(c, c.BuildRequest(0));
        }
        // n is at least 1 whenever text remains, because both trims leave one unit or byte, so the
        // loop always advances.
        pos += n;
    } while (pos < total);
    return kResultDone;
}

int TChatMgmt::SendChatMessage(const uint8_t sessionId[16], uint8_t kind, int32_t languageId,
                               const std::string& fontName, uint16_t fontSize, int32_t fontColor,
                               uint8_t fontStyle, const std::string& text, uint32_t tick) {
    std::lock_guard lk(mu_);
    // The narrow entry point passes an empty wide text; IsWide false picks text8.
    return SendMessageLocked(sessionId, kind, languageId, fontName, fontSize, fontColor, fontStyle,
                             false, text, {}, tick);
}

int TChatMgmt::SendChatMessageW(const uint8_t sessionId[16], uint8_t kind, int32_t languageId,
                                const std::string& fontName, uint16_t fontSize, int32_t fontColor,
                                uint8_t fontStyle, const std::u16string& text, uint32_t tick) {
    std::lock_guard lk(mu_);
    return SendMessageLocked(sessionId, kind, languageId, fontName, fontSize, fontColor, fontStyle,
                             true, {}, text, tick);
}

int TChatMgmt::SendFile(const uint8_t sessionId[16], const std::string& path) {
    std::lock_guard lk(mu_);
    auto* rec = FindLocked(sessionId);
    if (!rec) return kResultNoSession;
    // State 1 marks an offer in flight. DoFileInviteAck acts only in state 1, and DoFileInviteReq
    // only in state 0.
    rec->FileState = 1;
    rec->FilePath = path;
    fileSend_.SetData(*rec);
    fileSend_.Sender = ownNumber_;
    fileSend_.Target = 0;
    // Only the part after the last '/' or '\' is sent; for example, "dir\sub/a.txt" gives "a.txt",
    // and a path without either sign is sent whole.
    const size_t slash = path.find_last_of("/\\");
    fileSend_.FileName = slash == std::string::npos ? path : path.substr(slash + 1);
    fileSend_.Value = 0;
    Send(fileSend_, fileSend_.BuildRequest(0));
    return kResultDone;
}

int TChatMgmt::StatusNotify(uint8_t state, int32_t target, uint8_t replyWanted) {
    std::lock_guard lk(mu_);
    statusSend_.Sender = ownNumber_;
    statusSend_.Target = target;
    statusSend_.State = state;
    statusSend_.ReplyWanted = replyWanted;
    Send(statusSend_, statusSend_.BuildRequest(0));
    return kResultDone;
}

int TChatMgmt::AddAsFriendReq(int32_t number, std::u16string_view text) {
    std::lock_guard lk(mu_);
    friendSend_.Sender = ownNumber_;
    friendSend_.Target = number;
    friendSend_.SetText(text);
    Send(friendSend_, friendSend_.BuildRequest(0));
    return kResultDone;
}

int TChatMgmt::AnswerAddAsFriendReq(bool accept, int32_t asker) {
    std::lock_guard lk(mu_);
    // The answer keeps the request's direction: the asker as sender and this terminal as target.
    friendSend_.Sender = asker;
    friendSend_.Target = ownNumber_;
    if (accept) {
        Send(friendSend_, friendSend_.BuildAck(0));
    } else {
        friendSend_.SetReason(kReasonRefused);
        Send(friendSend_, friendSend_.BuildNak(0));
    }
    return kResultDone;
}

void TChatMgmt::SecedeAll() {
    std::lock_guard lk(mu_);
    // SecedeSession removes the record it is given, so the count falls by one on each pass. The id
    // is copied first because the record is freed during the call.
    while (table_.Count() > 0) {
        auto* rec = static_cast<TChatSessionRec*>(table_.GetValue(table_.Count() - 1));
        std::array<uint8_t, 16> id = rec->SessionId;
        SecedeSession(id.data());
    }
}

// ---------------------------------------------------------------- receive loop

void TChatMgmt::AddPacket(const uint8_t* packet, size_t len) {
    // Null or empty input is dropped. The bytes are copied, so the caller's buffer is free once
    // this returns.
    if (!packet || len == 0) return;
    {
        std::lock_guard lk(queueMu_);
        queue_.emplace_back(packet, packet + len);
    }
    // Notified after the lock is released, so the woken worker does not block on queueMu_ straight
    // away.
    queueCv_.notify_one();
}

void TChatMgmt::Stop() {
    {
        // Terminate is set under queueMu_, the same lock the worker's wait predicate reads it
        // under, so the wakeup that follows cannot be missed.
        std::lock_guard lk(queueMu_);
        Terminate();
    }
    queueCv_.notify_all();
    WaitFor();
    std::lock_guard lk(mu_);
    // exchange(0) makes the detach happen once, even though the destructor calls Stop a second
    // time.
    if (const uint64_t link = ackLink_.exchange(0)) ledger_->Detach(link);
}

void TChatMgmt::Execute() {
    while (!Terminated()) {
        std::vector<uint8_t> item;
        {
            std::unique_lock lk(queueMu_);
            // Woken by each packet and by Stop.
            queueCv_.wait(lk, [&] { return Terminated() || !queue_.empty(); });
            // Termination wins over queued packets; anything still in the queue is left
            // unprocessed.
            if (Terminated()) break;
            if (queue_.empty()) continue;
            item = std::move(queue_.front());
            queue_.pop_front();
        }
        // The handler runs outside queueMu_, so AddPacket never waits on packet handling. An
        // exception is logged and the loop goes on.
        try {
            HandlePacket(item.data(), item.size());
        } catch (const std::exception& e) {
            LogFmt(jx::LOG_ERROR, std::string("ProceedMessage Error: ") + e.what());
        }
    }
}

void TChatMgmt::HandlePacket(const uint8_t* p, size_t n) {
    if (!p || n == 0) return;
    // The first byte is the packet type; each acknowledgement and refusal pair shares one handler
    // that takes a refused flag.
    switch (p[0]) {
        case PKT_CHAT_START_ACK:
            return DoStartAck(p, n, false);
        case PKT_CHAT_START_NAK:
            return DoStartAck(p, n, true);
        case PKT_CHAT_INVITE_REQ:
            return DoInviteReq(p, n);
        case PKT_CHAT_INVITE_ACK:
            return DoInviteAck(p, n, false);
        case PKT_CHAT_INVITE_NAK:
            return DoInviteAck(p, n, true);
        case PKT_CHAT_MESSAGE_REQ:
            return DoMessageReq(p, n);
        case PKT_CHAT_MESSAGE_ACK:
            return DoMessageAck(p, n, false);
        case PKT_CHAT_MESSAGE_NAK:
            return DoMessageAck(p, n, true);
        case PKT_FILE_INVITE_REQ:
            return DoFileInviteReq(p, n);
        case PKT_FILE_INVITE_ACK:
            return DoFileInviteAck(p, n, false);
        case PKT_FILE_INVITE_NAK:
            return DoFileInviteAck(p, n, true);
        case PKT_FILE_PROGRESS:
            return DoFileProgress(p, n);
        case PKT_CHAT_DISENGAGE:
            return DoDisengage(p, n);
        case PKT_CHAT_SECEDE:
            return DoSecede(p, n);
        case PKT_ONLINE_STATUS:
            return DoOnLineStatus(p, n);
        case PKT_ADD_FRIEND_REQ:
            return DoAddFriendReq(p, n);
        case PKT_ADD_FRIEND_ACK:
            return DoAddFriendAck(p, n, false);
        case PKT_ADD_FRIEND_NAK:
            return DoAddFriendAck(p, n, true);
        default:
            return;  // 60, 73 and anything else
    }
}

// ---------------------------------------------------------------- handlers

void TChatMgmt::DoStartAck(const uint8_t* p, size_t n, bool refused) {
    TChatStartAckCtrl& c = refused ? startNak_ : startAck_;
    // A packet that fails to decode is dropped without an event.
    if (c.Decode(p, n) != 0) return;
    const auto* d = c.GetData();
    std::lock_guard lk(mu_);
    TSessionCreatedRec ev{};
    std::memcpy(ev.SessionId, d->SessionId.data(), 16);
    // A refusal removes the pending record and reports the codec's reason as the result.
    if (refused) {
        RemoveLocked(d->SessionId.data());
        ev.Result = c.Reason();
        Raise(CE_SessionCreated, &ev, sizeof ev);
        return;
    }
    auto* rec = FindLocked(d->SessionId.data());
    // No record, for example after a create that found the table full, means no event.
    if (!rec) return;
    rec->ServerSessionNo = d->ServerSessionNo;
    // On acceptance the server session number is stored, and this terminal becomes the only
    // member.
    rec->MemberCount = 1;
    rec->Members[0] = ownNumber_;
    ev.Result = 0;
    Raise(CE_SessionCreated, &ev, sizeof ev);
}

void TChatMgmt::DoInviteReq(const uint8_t* p, size_t n) {
    auto& c = inviteRecv_;
    if (c.Decode(p, n) != 0) return;
    // The identifier byte of the received packet is echoed in the answer.
    const uint8_t identifier = p[jx::PKT_IDENTIFIER];
    const auto* d = c.GetData();
    std::lock_guard lk(mu_);
    // An invitation to a session already held is acknowledged again, but raises no second event.
    if (FindLocked(d->SessionId.data())) {
        Send(c, c.BuildAck(identifier));
        return;
    }
    // At capacity the invitation is refused with kReasonTableFull. If Add still fails below, no
    // answer goes out at all.
    if (table_.Count() >= kSessionCapacity) {
        c.SetReason(kReasonTableFull);
        Send(c, c.BuildNak(identifier));
        return;
    }
    auto rec = std::make_unique<TChatSessionRec>();
    rec->ServerSessionNo = d->ServerSessionNo;
    rec->SessionId = d->SessionId;
    rec->MemberCount = d->MemberCount;
    rec->Members = d->Members;
    // This terminal is added to the member list if the inviter's list leaves it out.
    if (!rec->HasMember(ownNumber_)) rec->AddMember(ownNumber_);
    TSessionInvitedRec ev{};
    // The event is filled while rec is still owned here, before it moves into the table.
    std::memcpy(ev.SessionId, rec->SessionId.data(), 16);
    ev.Inviter = c.Sender;
    ev.MemberCount = rec->MemberCount;
    std::copy_n(rec->Members.begin(), rec->MemberCount, ev.Members);
    if (!AddLocked(std::move(rec))) return;
    Send(c, c.BuildAck(identifier));
    Raise(CE_SessionInvited, &ev, sizeof ev);
}

void TChatMgmt::DoInviteAck(const uint8_t* p, size_t n, bool refused) {
    TChatInviteAckCtrl& c = refused ? inviteNak_ : inviteAck_;
    if (c.Decode(p, n) != 0) return;
    const auto* d = c.GetData();
    std::lock_guard lk(mu_);
    auto* rec = FindLocked(d->SessionId.data());
    if (!rec) return;
    TInviteResultRec ev{};
    std::memcpy(ev.SessionId, d->SessionId.data(), 16);
    ev.Kind = c.Kind;
    ev.Invitee = c.Invitee;
    if (refused) {
        ev.Result = c.Reason();
    } else {
        rec->ServerSessionNo = d->ServerSessionNo;
        if (!rec->HasMember(c.Invitee)) rec->AddMember(c.Invitee);
        ev.Result = 0;
    }
    Raise(CE_InviteResult, &ev, sizeof ev);
}

void TChatMgmt::DoMessageReq(const uint8_t* p, size_t n) {
    auto& c = messageRecv_;
    if (c.Decode(p, n) != 0) return;
    const uint8_t identifier = p[jx::PKT_IDENTIFIER];
    const auto* d = c.GetData();
    std::lock_guard lk(mu_);
    // A message for an unknown session is neither acknowledged nor reported.
    if (!FindLocked(d->SessionId.data())) return;
    TChatMessageInfo ev{};
    std::memcpy(ev.SessionId, d->SessionId.data(), 16);
    ev.Sender = c.Sender;
    ev.Kind = c.Kind;
    ev.LanguageId = c.LanguageId;
    ev.IsWide = c.IsWide ? 1 : 0;
    // Texts are copied into member buffers so that the pointers in ev stay valid through the
    // callback; the next message overwrites them.
    fontBuf_ = c.FontName;
    ev.FontName = fontBuf_.c_str();
    ev.FontColor = c.FontColor;
    ev.FontSize = c.FontSize;
    ev.FontStyle = c.FontStyle;
    if (c.IsWide) {
        text16Buf_ = c.Text16;
        // TextLen counts bytes, so wide texts count two per unit, capped at 0xFFFF: 40,000 units
        // give 80,000 bytes, which is reported as 65,535.
        ev.TextLen = uint16_t(std::min<size_t>(text16Buf_.size() * 2, 0xFFFF));
        ev.Text = ev.TextLen ? static_cast<const void*>(text16Buf_.c_str()) : nullptr;
    } else {
        text8Buf_ = c.Text8;
        ev.TextLen = uint16_t(std::min<size_t>(text8Buf_.size(), 0xFFFF));
        ev.Text = ev.TextLen ? static_cast<const void*>(text8Buf_.c_str()) : nullptr;
    }
    // The acknowledgement's bytes are made now; when they go out is the host's to say
    // if it takes the receipt: only once the message is stored.
    const int ackLen = c.BuildAck(identifier);
    // If no acknowledgement can be built, the message is not delivered to the host.
    if (ackLen <= 0) return;
    // Held before the message goes out: a host may store it and confirm it in its callback.
    const uint32_t receipt = ledger_->Hold(
        ownNumber_, key_, std::vector<uint8_t>(c.GetSendBuffer(), c.GetSendBuffer() + ackLen));
    bool taken = false;
    if (onMessage_) {
        TChatMessageStamped stamped{};
        stamped.Message = ev;
        stamped.Tick = c.Tick;
        // The callback returns whether it takes the receipt; a host that takes it reports the
        // outcome later through MessageStored.
        taken = onMessage_(&stamped, int32_t(sizeof stamped), receipt);
    } else {
        // Without a message callback, the plain record is raised as an event, with no tick and no
        // receipt to hold.
        Raise(CE_ChatMessage, &ev, sizeof ev);
    }
    // A receipt nobody took is reported stored at once, just as a host would report it through
    // MessageStored.
    if (!taken) ledger_->Stored(receipt, true);
}

int TChatMgmt::MessageStored(uint32_t receipt, bool stored) {
    // The ledger pointer is copied under mu_, and Stored is called after the lock is released.
    std::shared_ptr<TAckLedger> ledger;
    {
        std::lock_guard lk(mu_);
        ledger = ledger_;
    }
    // Any nonzero result from the ledger is reported as kResultNoSession.
    return ledger->Stored(receipt, stored) == 0 ? kResultDone : kResultNoSession;
}

void TChatMgmt::DoMessageAck(const uint8_t* p, size_t n, bool refused) {
    TChatMessageAckCtrl& c = refused ? messageNak_ : messageAck_;
    if (c.Decode(p, n) != 0) return;
    const auto* d = c.GetData();
    std::lock_guard lk(mu_);
    if (!FindLocked(d->SessionId.data())) return;
    TMessageResultRec ev{};
    std::memcpy(ev.SessionId, d->SessionId.data(), 16);
    ev.Result = refused ? c.Reason() : 0;
    // The sequence lets the host match the result to the message piece it sent.
    ev.Sequence = c.Sequence;
    Raise(CE_MessageResult, &ev, sizeof ev);
}

void TChatMgmt::DoFileInviteReq(const uint8_t* p, size_t n) {
    auto& c = fileRecv_;
    if (c.Decode(p, n) != 0) return;
    const auto* d = c.GetData();
    std::lock_guard lk(mu_);
    auto* rec = FindLocked(d->SessionId.data());
    // An offer is only taken while the session has no file exchange under way; any other offer is
    // dropped silently.
    if (!rec || rec->FileState != 0) return;
    TFileInviteRec ev{};
    std::memcpy(ev.SessionId, d->SessionId.data(), 16);
    ev.Sender = c.Sender;
    // At most the field size minus one byte is copied, so the zero-filled ev always keeps a
    // closing NUL.
    std::memcpy(ev.FileName, c.FileName.data(),
                std::min(c.FileName.size(), sizeof ev.FileName - 1));
    Raise(CE_FileInvite, &ev, sizeof ev);
    // The callback may have left the session.
    if ((rec = FindLocked(d->SessionId.data()))) rec->FileState = 1;
}

void TChatMgmt::DoFileInviteAck(const uint8_t* p, size_t n, bool refused) {
    TFileInviteAckCtrl& c = refused ? fileNak_ : fileAck_;
    if (c.Decode(p, n) != 0) return;
    const auto* d = c.GetData();
    std::lock_guard lk(mu_);
    auto* rec = FindLocked(d->SessionId.data());
    // Acceptance moves the exchange to state 2. A refusal returns it to 0, so another file can be
    // offered.
    if (!rec || rec->FileState != 1) return;
    rec->FileState = refused ? 0 : 2;
    TFileInviteResultRec ev{};
    std::memcpy(ev.SessionId, d->SessionId.data(), 16);
    ev.Result = refused ? c.Reason() : 0;
    ev.Number = c.Target;
    Raise(CE_FileInviteResult, &ev, sizeof ev);
}

void TChatMgmt::DoFileProgress(const uint8_t* p, size_t n) {
    // The progress packet is decoded, and its result is ignored; no event follows.
    fileProgress_.Decode(p, n);
}

void TChatMgmt::DoDisengage(const uint8_t* p, size_t n) {
    if (disengage_.Decode(p, n) != 0) return;
    // The id is copied out of the codec before the lock is taken.
    const auto id = disengage_.GetData()->SessionId;
    std::lock_guard lk(mu_);
    if (!FindLocked(id.data())) return;
    TSessionClosedRec ev{};
    std::memcpy(ev.SessionId, id.data(), 16);
    // The event goes out while the record still exists; it is removed only after the callback
    // returns.
    Raise(CE_SessionClosed, &ev, sizeof ev);
    RemoveLocked(id.data());
}

void TChatMgmt::DoSecede(const uint8_t* p, size_t n) {
    auto& c = secedeRecv_;
    if (c.Decode(p, n) != 0) return;
    const auto* d = c.GetData();
    std::lock_guard lk(mu_);
    auto* rec = FindLocked(d->SessionId.data());
    // An event follows only when the leaver was a member and was removed.
    if (!rec || !rec->RemoveMember(c.OwnNumber)) return;
    TMemberLeftRec ev{};
    std::memcpy(ev.SessionId, d->SessionId.data(), 16);
    ev.Number = c.OwnNumber;
    Raise(CE_MemberLeft, &ev, sizeof ev);
}

void TChatMgmt::DoOnLineStatus(const uint8_t* p, size_t n) {
    auto& c = statusRecv_;
    if (c.Decode(p, n) != 0) return;
    TFriendStatusRec ev{};
    ev.ReplyWanted = c.ReplyWanted;
    ev.Number = c.Sender;
    ev.State = c.State;
    // The lock is taken only so that this callback, like every other event, runs under mu_.
    std::lock_guard lk(mu_);
    Raise(CE_FriendStatus, &ev, sizeof ev);
}

void TChatMgmt::DoAddFriendReq(const uint8_t* p, size_t n) {
    auto& c = friendRecv_;
    if (c.Decode(p, n) != 0) return;
    TAddFriendRequestRec ev{};
    ev.Asker = c.Sender;
    std::copy_n(c.TextField().begin(), kFriendTextUnits, ev.Text);
    std::lock_guard lk(mu_);
    Raise(CE_AddFriendRequest, &ev, sizeof ev);
}

void TChatMgmt::DoAddFriendAck(const uint8_t* p, size_t n, bool refused) {
    TAddAsFriendAckCtrl& c = refused ? friendNak_ : friendAck_;
    if (c.Decode(p, n) != 0) return;
    TAddFriendResultRec ev{};
    ev.Result = refused ? c.Reason() : 0;
    ev.Number = c.Target;
    std::lock_guard lk(mu_);
    Raise(CE_AddFriendResult, &ev, sizeof ev);
}

}  // namespace morvandel::chat
