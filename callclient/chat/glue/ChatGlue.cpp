// The endpoint's view of the chat manager: events go to the host's callback,
// packets to the signalling link.
#include "chat/ChatGlue.h"

#include "Endpoints.h"
#include "Seams.h"
#include "chat/ChatManager.h"

namespace morvandel {

namespace {

// One for the process: a message stored after its user's link dropped is still
// acknowledged over the user's next registration.
const std::shared_ptr<chat::TAckLedger>& Ledger() {
    // This function-local static is built once, on first use, and is shared by every adapter and
    // by ChatMessageStored. Held acknowledgements therefore survive the manager that made them.
    static const auto ledger = std::make_shared<chat::TAckLedger>();
    return ledger;
}

// Every callback here captures the endpoint by reference, so the endpoint has to outlive this
// adapter.
class TChatMgmtAdapter : public IChatMgmt {
public:
    TChatMgmtAdapter(TEndpoint& endpoint, int32_t terminalId, const std::array<uint8_t, 16>& key)
        : mgmt_(
              [&endpoint](uint8_t level, const std::string& text) { endpoint.Log(level, text); }) {
        // Terminal id, key and send method go in before Start, as the manager requires. AttachAcks
        // also needs all three.
        mgmt_.SetTerminalId(terminalId);
        mgmt_.SetKey(key.data());
        mgmt_.SetEventMethod([&endpoint](int32_t id, const void* data, int32_t len) {
            endpoint.RaiseEvent(id, data, len);
        });
        mgmt_.SetMessageMethod([&endpoint](const void* data, int32_t len, uint32_t receipt) {
            return endpoint.RaiseChatMessage(data, len, receipt);
        });
        mgmt_.SetSendMethod(
            [&endpoint](const uint8_t* packet, size_t len) { endpoint.SendPacket(packet, len); });
        // The shared ledger must be set before AttachAcks, or the manager would attach to its own
        // ledger instead.
        mgmt_.SetAckLedger(Ledger());
        mgmt_.Start();
        // After AttachAcks, acknowledgements that were waiting for this user's registration go out
        // through this link first.
        mgmt_.AttachAcks();
    }
    // Stopping the manager ends its thread and detaches its link from the ledger. Whatever the
    // link may not have carried then waits for the next registration.
    ~TChatMgmtAdapter() override { mgmt_.Stop(); }
    void KeepAliveSent() override { mgmt_.KeepAliveSent(); }
    void KeepAliveAnswered() override { mgmt_.KeepAliveAnswered(); }

    void AddPacket(const uint8_t* packet, size_t len) override { mgmt_.AddPacket(packet, len); }
    void SecedeAll() override { mgmt_.SecedeAll(); }
    void Stop() override { mgmt_.Stop(); }

    int StatusNotify(uint8_t state, int32_t target, bool replyWanted) override {
        // The manager takes the reply flag as a byte, 1 or 0.
        return mgmt_.StatusNotify(state, target, replyWanted ? 1 : 0);
    }
    int CreateSession(uint8_t sessionId[16]) override { return mgmt_.CreateSession(sessionId); }
    int InviteFriend(const uint8_t sessionId[16], int32_t number) override {
        return mgmt_.InviteFriend(sessionId, number);
    }
    int SecedeSession(const uint8_t sessionId[16]) override {
        return mgmt_.SecedeSession(sessionId);
    }
    int SendChatMessage(const uint8_t sessionId[16], uint8_t kind, int32_t codePage, bool isWide,
                        const std::string& fontName, uint16_t fontSize, int32_t fontColor,
                        uint8_t fontStyle, const std::string& text8, const std::u16string& text16,
                        uint32_t tick) override {
        // Only one of the two texts is sent: text16 when isWide, text8 otherwise.
        if (isWide)
            return mgmt_.SendChatMessageW(sessionId, kind, codePage, fontName, fontSize, fontColor,
                                          fontStyle, text16, tick);
        return mgmt_.SendChatMessage(sessionId, kind, codePage, fontName, fontSize, fontColor,
                                     fontStyle, text8, tick);
    }
    int SendFile(const uint8_t sessionId[16], const std::string& fileName) override {
        return mgmt_.SendFile(sessionId, fileName);
    }
    int AddAsFriendReq(int32_t number, const std::u16string& text) override {
        return mgmt_.AddAsFriendReq(number, text);
    }
    int AnswerAddAsFriendReq(bool accept, int32_t askerNumber) override {
        return mgmt_.AnswerAddAsFriendReq(accept, askerNumber);
    }

private:
    chat::TChatMgmt mgmt_;
};

}  // namespace

int32_t ChatMessageStored(uint32_t receipt, bool stored) {
    // This works even when no manager is alive, because it talks only to the shared ledger. Any
    // nonzero result from Stored, such as 80 for a receipt that is not held, becomes
    // kResultNoSession.
    return Ledger()->Stored(receipt, stored) == 0 ? chat::kResultDone : chat::kResultNoSession;
}

void InstallChat() {
    // A factory that is already installed is kept, so repeated calls do nothing.
    if (GetChatMgmtFactory()) return;
    SetChatMgmtFactory(
        [](TEndpoint& endpoint, int32_t terminalId, const std::array<uint8_t, 16>& key) {
            // Each endpoint gets its own adapter and manager, but all of them share one ledger.
            return std::make_shared<TChatMgmtAdapter>(endpoint, terminalId, key);
        });
}

}  // namespace morvandel
