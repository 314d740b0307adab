// The relay client's message decoder and frame peeking on arbitrary bytes. The
// input is copied to a buffer of exactly its size so any over-read is caught;
// whatever decodes must encode back to a message of the same length and content.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "turnclient/StunMessage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::unique_ptr<uint8_t[]> bytes(new uint8_t[size ? size : 1]);
    if (size) std::memcpy(bytes.get(), data, size);

    for (bool stream : {true, false}) {
        size_t frameLen = 0;
        const turn::FrameKind kind = turn::PeekFrame(bytes.get(), size, frameLen, stream);
        if ((kind == turn::FrameKind::Stun || kind == turn::FrameKind::ChannelData) &&
            (frameLen > size || frameLen < 4))
            __builtin_trap();
    }

    turn::Message msg;
    if (turn::Decode(bytes.get(), size, msg)) {
        const auto again = turn::Encode(msg, {});
        if (again.size() != size) __builtin_trap();
        turn::Message back;
        if (!turn::Decode(again.data(), again.size(), back)) __builtin_trap();
        if (back.method != msg.method || back.cls != msg.cls || back.txid != msg.txid ||
            back.attrs.size() != msg.attrs.size())
            __builtin_trap();
        for (size_t i = 0; i < msg.attrs.size(); ++i) {
            if (back.attrs[i].type != msg.attrs[i].type ||
                back.attrs[i].value != msg.attrs[i].value)
                __builtin_trap();
        }
        (void)msg.ErrorCode();
        (void)msg.GetXorAddress(turn::kAttrXorRelayedAddress);
        (void)msg.GetU32(turn::kAttrLifetime);
        (void)msg.GetString(turn::kAttrUsername);
    }
    (void)turn::CheckIntegrity(bytes.get(), size, "key");
    return 0;
}
