/*
 * Works out, from a HID report descriptor's bytes, whether reports carry ids and how many bytes
 * the longest input report holds. One pass walks the items and tracks the current report size,
 * count and id, saving and restoring them on push and pop. At each Input item it adds size times
 * count to the bit total of the current id. The largest total, rounded up to whole bytes, is the
 * result.
 */
#include <algorithm>
#include <map>
#include <vector>

#include "platform/hid/hid.h"

namespace platform::hid {

// Walks the short items of a report descriptor, summing the input bits of
// each report id.
ReportLayout ParseReportDescriptor(std::span<const uint8_t> d) {
    ReportLayout layout;
    std::map<uint32_t, size_t> inputBits;
    uint32_t reportSize = 0;
    uint32_t reportCount = 0;
    uint32_t reportId = 0;
    struct Globals {
        uint32_t size, count, id;
    };
    std::vector<Globals> stack;
    size_t i = 0;
    while (i < d.size()) {
        const uint8_t prefix = d[i];
        if (prefix == 0xFE) {  // long item: skip it whole
            if (i + 2 >= d.size()) break;
            i += 3 + d[i + 1];
            continue;
        }
        const size_t sizeCode = prefix & 0x03;
        // The low two bits give the data length: 0, 1 and 2 bytes as they stand, and 3 means 4
        // bytes.
        const size_t dataSize = sizeCode == 3 ? 4 : sizeCode;
        // An item whose data runs past the end stops the walk, and the sums gathered so far still
        // give the result.
        if (i + 1 + dataSize > d.size()) break;
        uint32_t value = 0;
        // Data bytes are little-endian: 0x34 then 0x12 gives 0x1234.
        for (size_t b = 0; b < dataSize; ++b)
            value |= static_cast<uint32_t>(d[i + 1 + b]) << (8 * b);
        switch (prefix & 0xFC) {
            case 0x74:
                reportSize = value;
                break;
            case 0x94:
                reportCount = value;
                break;
            case 0x84:
                reportId = value;
                layout.numbered = true;
                break;
            case 0xA4:
                stack.push_back({reportSize, reportCount, reportId});
                break;
            case 0xB4:
                // A pop without a matching push is ignored.
                if (!stack.empty()) {
                    reportSize = stack.back().size;
                    reportCount = stack.back().count;
                    reportId = stack.back().id;
                    stack.pop_back();
                }
                break;
            case 0x80:  // Input
                // Bounded so a hostile descriptor cannot overflow the sum.
                inputBits[reportId] += static_cast<size_t>(std::min<uint32_t>(reportSize, 0xFFFF)) *
                                       std::min<uint32_t>(reportCount, 0xFFFF);
                break;
            default:
                break;
        }
        i += 1 + dataSize;
    }
    for (const auto& [id, bits] : inputBits) {
        // Each id is rounded up on its own: 13 bits gives (13 + 7) / 8 = 2 bytes. With no Input
        // items the result stays 0.
        layout.inputBytes = std::max(layout.inputBytes, (bits + 7) / 8);
    }
    return layout;
}

}  // namespace platform::hid
