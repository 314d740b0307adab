// Feeds arbitrary bytes, in arbitrary read sizes, through the signalling
// stream reassembly and every parser a received packet meets.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "Endpoints.h"
#include "GotoDataDef.h"
#include "RASCtrls.h"
#include "foundation/RadiusDef.h"

namespace {

void ParsePacket(const uint8_t* p, uint16_t len) {
    jx::TAttribList attrs;
    jx::FormatProtocolData(p, len, attrs);
    static morvandel::TRRQCtrl rrq;
    static morvandel::TURQCtrl urq;
    std::vector<std::string> binds;
    rrq.SetBindList(&binds);
    rrq.Decode(p, len);
    urq.Decode(p, len);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    // The first byte picks the read size, so packets get split and coalesced.
    size_t chunk = size_t(data[0] % 64) + 1;
    data++;
    size--;
    uint8_t buf[morvandel::kRecvBufferSize];
    uint16_t fill = 0;
    size_t pos = 0;
    while (pos < size) {
        size_t n = std::min({chunk, size - pos, sizeof buf - fill});
        std::memcpy(buf + fill, data + pos, n);
        fill = uint16_t(fill + n);
        pos += n;
        if (!morvandel::TakePackets(buf, fill, ParsePacket)) break;
        if (fill == sizeof buf) break;  // a full buffer without a packet closes the link
    }
    std::vector<morvandel::RouteEntry> tcp, other;
    morvandel::ParseServerList(data, size, tcp, other);
    std::vector<uint8_t> inflated;
    if (morvandel::InflateBody(data, size, inflated))
        morvandel::ParseServerList(inflated.data(), inflated.size(), tcp, other);
    morvandel::ParseServerItems(std::string(reinterpret_cast<const char*>(data), size));
    return 0;
}
