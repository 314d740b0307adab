// Arbitrary bytes as a received chat packet: decoded by every chat codec, then
// handed to the chat manager's handlers twice, as received and signed with the
// manager's key, so that the handlers run past the signature check. Each event
// record is checked against its size and event 51's texts are read whole.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "chat/ChatCtrls.h"
#include "chat/ChatManager.h"

namespace {

using namespace morvandel::chat;

const uint8_t kKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

void CheckEvent(int32_t id, const void* data, int32_t len) {
    if (len <= 0 || !data) __builtin_trap();
    if (id != CE_ChatMessage) return;
    if (size_t(len) != sizeof(TChatMessageInfo)) __builtin_trap();
    TChatMessageInfo info;
    std::memcpy(&info, data, sizeof info);
    volatile size_t sum = std::strlen(info.FontName);
    if (info.TextLen) {
        const auto* t = static_cast<const uint8_t*>(info.Text);
        for (size_t i = 0; i < info.TextLen; ++i) sum = sum + t[i];
        if (t[info.TextLen] != 0) __builtin_trap();  // terminated
    }
}

TChatMgmt& Manager() {
    static TChatMgmt m;
    static bool ready = [] {
        m.SetTerminalId(10001);
        m.SetKey(kKey);
        m.SetEventMethod(&CheckEvent);
        m.SetSendMethod([](const uint8_t* p, size_t n) {
            if (n < jx::PACKET_HEADER_SIZE || n > jx::PACKET_MAX_SIGNED) __builtin_trap();
            (void)p;
        });
        return true;
    }();
    (void)ready;
    return m;
}

template <typename Codec>
void DecodeAs(const uint8_t* p, size_t n) {
    Codec c;
    c.SetSecret(kKey);
    c.Decode(p, n);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::unique_ptr<uint8_t[]> packet(new uint8_t[size ? size : 1]);
    if (size) std::memcpy(packet.get(), data, size);
    const uint8_t* p = packet.get();

    DecodeAs<TChatStartAckCtrl>(p, size);
    DecodeAs<TChatInviteReqCtrl>(p, size);
    DecodeAs<TChatInviteAckCtrl>(p, size);
    DecodeAs<TChatMessageReqCtrl>(p, size);
    DecodeAs<TChatMessageAckCtrl>(p, size);
    DecodeAs<TFileInviteReqCtrl>(p, size);
    DecodeAs<TFileInviteAckCtrl>(p, size);
    DecodeAs<TFileSendProgressCtrl>(p, size);
    DecodeAs<TFileSendProgressAckCtrl>(p, size);
    DecodeAs<TChatSecedeNotifyCtrl>(p, size);
    DecodeAs<TOnLineStatusNotifyCtrl>(p, size);
    DecodeAs<TAddAsFriendReqCtrl>(p, size);
    DecodeAs<TAddAsFriendAckCtrl>(p, size);

    TChatMgmt& m = Manager();
    m.HandlePacket(p, size);

    // The same bytes with a fitting length field and a valid authenticator.
    if (size >= jx::PACKET_HEADER_SIZE && size <= jx::PACKET_MAX_SIGNED) {
        std::vector<uint8_t> signed_(size + jx::PACKET_KEY_SIZE);
        std::memcpy(signed_.data(), p, size);
        jx::PutBE16(signed_.data() + jx::PKT_LENGTH, uint16_t(size));
        jx::Sign(signed_.data(), size, kKey);
        signed_.resize(size);
        m.HandlePacket(signed_.data(), signed_.size());
    }
    return 0;
}
