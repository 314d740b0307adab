// The call client's chat manager: the table of chat sessions, the chat,
// presence and friend-request operations (on the caller's thread) and the
// handlers of received chat packets (on its own thread).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "chat/AckLedger.h"
#include "chat/ChatCtrls.h"
#include "chat/ChatEvents.h"
#include "foundation/JxSysUtils.h"
#include "foundation/MemoryDBs.h"

namespace morvandel::chat {

// API results.
constexpr int kResultDone = 0;
constexpr int kResultNoSession = 80;
constexpr int kResultWrongState = 257;

constexpr int kSessionCapacity = 255;

class TChatMgmt : public jx::TJxThread {
public:
    using EventMethod = std::function<void(int32_t id, const void* data, int32_t len)>;
    // A received message (a TChatMessageStamped: event 51's record and the message's
    // stamp) and its receipt; true when the host took the
    // receipt over (it then names it once to MessageStored), false to have the message
    // acknowledged at once.
    using MessageMethod = std::function<bool(const void* data, int32_t len, uint32_t receipt)>;
    using SendMethod = std::function<void(const uint8_t* packet, size_t len)>;

    explicit TChatMgmt(jx::TLogMethod log = {});
    ~TChatMgmt() override;

    // Set before Start.
    void SetTerminalId(int32_t number);
    int32_t TerminalId() const;
    // Every codec, the receiving ones included, signs and verifies with it.
    void SetKey(const uint8_t key[16]);
    void SetEventMethod(EventMethod m);
    // Without one, received messages are events and acknowledged at once.
    void SetMessageMethod(MessageMethod m);
    void SetSendMethod(SendMethod m);
    // Milliseconds since the system started, written into each message.
    void SetTickSource(std::function<uint32_t()> tick);
    // Where acknowledgements of received messages wait: one that outlives this manager
    // keeps them across a new registration. Without one the manager keeps its own.
    void SetAckLedger(std::shared_ptr<TAckLedger> ledger);
    // Once number, key and send method are set: acknowledgements of this user go out
    // through this manager, those still waiting first. Stop ends that.
    void AttachAcks();
    // A keep-alive goes out on this manager's link; the service answered the oldest one.
    // Any thread, under any lock of the link (takes only the ledger's).
    void KeepAliveSent();
    void KeepAliveAnswered();

    int CreateSession(uint8_t sessionId[16]);
    int InviteFriend(const uint8_t sessionId[16], int32_t number);
    int SecedeSession(const uint8_t sessionId[16]);
    int SendChatMessage(const uint8_t sessionId[16], uint8_t kind, int32_t languageId,
                        const std::string& fontName, uint16_t fontSize, int32_t fontColor,
                        uint8_t fontStyle, const std::string& text, uint32_t tick = 0);
    // tick: the message's stamp (attribute 27); 0 takes the tick now. A message sent again
    // keeps its stamp, so that its receiver can tell it already has it.
    int SendChatMessageW(const uint8_t sessionId[16], uint8_t kind, int32_t languageId,
                         const std::string& fontName, uint16_t fontSize, int32_t fontColor,
                         uint8_t fontStyle, const std::u16string& text, uint32_t tick = 0);
    int SendFile(const uint8_t sessionId[16], const std::string& path);
    int StatusNotify(uint8_t state, int32_t target, uint8_t replyWanted);
    int AddAsFriendReq(int32_t number, std::u16string_view text);
    int AnswerAddAsFriendReq(bool accept, int32_t asker);
    // Secedes every session, the last first.
    void SecedeAll();

    // The host stored the message (or could not): its acknowledgement is sent, or
    // dropped. Any thread; kResultNoSession for a receipt that is not held.
    int MessageStored(uint32_t receipt, bool stored);

    // Receive side: the endpoint's receive thread queues a copy of each chat packet.
    void AddPacket(const uint8_t* packet, size_t len);
    // Terminates the thread and waits for it.
    void Stop();
    // One step of the receive loop: the handler of the packet's code. Public so
    // that tests can drive the handlers without the thread.
    void HandlePacket(const uint8_t* packet, size_t len);

    int SessionCount();
    // Copy of a session's record; false when the table does not hold it.
    bool GetSession(const uint8_t sessionId[16], TChatSessionRec& out);

    std::string ClassName() const override { return "TChatMgmt"; }

protected:
    void Execute() override;

private:
    TChatSessionRec* FindLocked(const uint8_t sessionId[16]);
    // Adds rec to the table; false (rec freed) when the table is full.
    bool AddLocked(std::unique_ptr<TChatSessionRec> rec);
    void RemoveLocked(const uint8_t sessionId[16]);
    void Send(jx::TPackageCtrl& codec, int len);
    void Raise(int32_t id, const void* data, int32_t len);
    int SendMessageLocked(const uint8_t sessionId[16], uint8_t kind, int32_t languageId,
                          const std::string& fontName, uint16_t fontSize, int32_t fontColor,
                          uint8_t fontStyle, bool wide, const std::string& text8,
                          const std::u16string& text16, uint32_t tick);

    void DoStartAck(const uint8_t* p, size_t n, bool refused);
    void DoInviteReq(const uint8_t* p, size_t n);
    void DoInviteAck(const uint8_t* p, size_t n, bool refused);
    void DoMessageReq(const uint8_t* p, size_t n);
    void DoMessageAck(const uint8_t* p, size_t n, bool refused);
    void DoFileInviteReq(const uint8_t* p, size_t n);
    void DoFileInviteAck(const uint8_t* p, size_t n, bool refused);
    void DoFileProgress(const uint8_t* p, size_t n);
    void DoDisengage(const uint8_t* p, size_t n);
    void DoSecede(const uint8_t* p, size_t n);
    void DoOnLineStatus(const uint8_t* p, size_t n);
    void DoAddFriendReq(const uint8_t* p, size_t n);
    void DoAddFriendAck(const uint8_t* p, size_t n, bool refused);

    // The session table's lock; operations hold it for lookup, build and send,
    // handlers while they fire their event.
    mutable std::recursive_mutex mu_;
    jx::TPointerKey table_{true, kSessionCapacity};
    int32_t ownNumber_ = 0;
    std::array<uint8_t, 16> key_{};
    EventMethod onEvent_;
    MessageMethod onMessage_;
    SendMethod onSend_;

    std::mutex queueMu_;
    std::condition_variable queueCv_;
    std::deque<std::vector<uint8_t>> queue_;

    // Sending codecs (used under mu_ by callers).
    TChatStartReqCtrl startReq_;
    TChatInviteReqCtrl inviteSend_;
    TChatMessageReqCtrl messageSend_;
    TFileInviteReqCtrl fileSend_;
    TAddAsFriendReqCtrl friendSend_;
    TChatSecedeNotifyCtrl secedeSend_;
    TOnLineStatusNotifyCtrl statusSend_;
    // Receiving codecs (the manager's thread only).
    TChatStartAckCtrl startAck_;
    TChatStartNakCtrl startNak_;
    TChatInviteReqCtrl inviteRecv_;
    TChatInviteAckCtrl inviteAck_;
    TChatInviteNakCtrl inviteNak_;
    TChatMessageReqCtrl messageRecv_;
    TChatMessageAckCtrl messageAck_;
    TChatMessageNakCtrl messageNak_;
    TFileInviteReqCtrl fileRecv_;
    TFileInviteAckCtrl fileAck_;
    TFileInviteNakCtrl fileNak_;
    TFileSendProgressCtrl fileProgress_;
    TAddAsFriendReqCtrl friendRecv_;
    TAddAsFriendAckCtrl friendAck_;
    TAddAsFriendNakCtrl friendNak_;
    TChatDisengageNotifyCtrl disengage_;
    TChatSecedeNotifyCtrl secedeRecv_;
    TOnLineStatusNotifyCtrl statusRecv_;
    std::vector<TChatCtrl*> codecs_;

    std::shared_ptr<TAckLedger> ledger_ = std::make_shared<TAckLedger>();
    std::atomic<uint64_t> ackLink_{0};

    // Buffers that event 51 points into while its callback runs.
    std::string fontBuf_;
    std::string text8Buf_;
    std::u16string text16Buf_;
};

}  // namespace morvandel::chat
