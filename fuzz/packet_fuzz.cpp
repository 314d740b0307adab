// Feeds arbitrary bytes to the packet parser, the vendor walker and the codec
// base's Decode/CheckPacket. The input is copied to a buffer of exactly its size
// so any read past the received bytes is caught.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "foundation/PackageCtrls.h"
#include "foundation/RadiusDef.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::unique_ptr<uint8_t[]> packet(new uint8_t[size ? size : 1]);
    if (size) std::memcpy(packet.get(), data, size);

    jx::TAttribList list;
    const int r = jx::FormatProtocolData(packet.get(), size, list);
    for (const auto& a : list) {
        if (a.Value < packet.get() || a.Value + a.ValueLen() > packet.get() + size)
            __builtin_trap();
        size_t walked = 0;
        jx::ForEachVendorAttribute(a, [&](uint8_t, const uint8_t* v, size_t n) {
            if (v < a.Value || v + n > a.Value + a.ValueLen()) __builtin_trap();
            walked += n;
        });
        (void)walked;
    }
    if (r == 0 && size > 4096) __builtin_trap();

    static const uint8_t kKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    jx::TPackageCtrl ctrl;
    ctrl.SetSecret(kKey);
    if (ctrl.Decode(packet.get(), size) == 0) ctrl.CheckPacket(packet.get(), size);
    ctrl.CheckAuthenticator(packet.get(), size);
    return 0;
}
