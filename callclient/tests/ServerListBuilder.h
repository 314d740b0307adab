// Builds locator answers for tests: compressed server lists and HTTP replies.
#pragma once

#include <arpa/inet.h>
#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

#include "GotoDataDef.h"

namespace morvandel::testing {

// One entry of a server list: top-level type 1 TCP, 2 TURN, 4 tunnel, other proxy.
struct ListEntry {
    uint8_t type;
    std::string ip;
    uint16_t port;
    std::string user = {};
    std::string password = {};
    uint16_t port2 = 0;
};

// Each entry becomes a record of type byte, length byte and body, where the length counts its own
// two bytes. The body is a run of tag, length and value fields, with each length also counting the
// tag and length. The fixed prefix gives tag 1 with value 1, then tag 2 of length 6 holding the
// four address bytes in network order.
inline std::vector<uint8_t> BuildServerList(const std::vector<ListEntry>& entries) {
    std::vector<uint8_t> b(20, 0);
    for (const auto& e : entries) {
        std::vector<uint8_t> v = {1, 3, 1, 2, 6};
        in_addr a{};
        inet_pton(AF_INET, e.ip.c_str(), &a);
        auto* p = reinterpret_cast<uint8_t*>(&a.s_addr);
        v.insert(v.end(), p, p + 4);
        // Port as tag 3, length 4, big-endian. An entry with only address and port gives a 13-byte
        // body and a 15-byte record.
        v.insert(v.end(), {3, 4, uint8_t(e.port >> 8), uint8_t(e.port)});
        if (!e.user.empty()) {
            v.push_back(4);
            // A user or password over 253 bytes wraps this single length byte.
            v.push_back(uint8_t(e.user.size() + 2));
            v.insert(v.end(), e.user.begin(), e.user.end());
        }
        if (!e.password.empty()) {
            v.push_back(5);
            v.push_back(uint8_t(e.password.size() + 2));
            v.insert(v.end(), e.password.begin(), e.password.end());
        }
        if (e.port2) v.insert(v.end(), {6, 4, uint8_t(e.port2 >> 8), uint8_t(e.port2)});
        b.push_back(e.type);
        b.push_back(uint8_t(v.size() + 2));
        b.insert(b.end(), v.begin(), v.end());
    }
    // Header bytes 2 and 3 hold the total list size, big-endian. One plain entry gives 20+15=35,
    // so the bytes are 0 and 35.
    b[2] = uint8_t(b.size() >> 8);
    b[3] = uint8_t(b.size());
    return b;
}

inline std::string Compress(const std::vector<uint8_t>& raw) {
    // compressBound gives the worst-case size; compress then sets n to the real length, and the
    // resize trims the string to it.
    uLongf n = compressBound(uLong(raw.size()));
    std::string out(n, '\0');
    compress(reinterpret_cast<Bytef*>(out.data()), &n, raw.data(), uLong(raw.size()));
    out.resize(n);
    return out;
}

inline std::string HttpAnswer(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

inline std::string XmlAnswer(const std::vector<std::string>& items) {
    // Items go in unescaped, and Content-Length counts the whole XML body.
    std::string body = "<?xml version=\"1.0\" encoding=\"gb2312\"?>\r\n<servers>";
    for (const auto& i : items) body += "<Server>" + i + "</Server>";
    body += "</servers>";
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

}  // namespace morvandel::testing
