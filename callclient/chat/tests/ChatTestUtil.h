// Packets and captured traffic for the chat tests.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "chat/ChatCtrls.h"
#include "foundation/PackageCtrls.h"

namespace morvandel::chat::testing {

using Bytes = std::vector<uint8_t>;

inline const uint8_t* TestKey() {
    static const uint8_t k[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    return k;
}

// Builds a signed packet with whatever attributes fill adds.
inline Bytes Build(uint8_t code, uint8_t identifier,
                   const std::function<void(jx::PacketWriter&)>& fill,
                   const uint8_t* key = TestKey()) {
    std::vector<uint8_t> buf(jx::PACKET_MAX_SIZE + 16);
    jx::PacketWriter w(buf.data(), key);
    w.Begin(code, identifier);
    fill(w);
    size_t n = w.Finish();
    buf.resize(n);
    return buf;
}

// The attributes of a packet, in order.
inline jx::TAttribList Parse(const Bytes& p) {
    jx::TAttribList list;
    jx::FormatProtocolData(p.data(), p.size(), list);
    return list;
}

inline std::vector<uint8_t> Types(const Bytes& p) {
    std::vector<uint8_t> t;
    for (const auto& a : Parse(p)) t.push_back(a.Type);
    return t;
}

inline const jx::TAttribItem* Find(const jx::TAttribList& l, uint8_t type) {
    for (const auto& a : l)
        if (a.Type == type) return &a;
    return nullptr;
}

}  // namespace morvandel::chat::testing
