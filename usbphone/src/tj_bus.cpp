/*
 * Wraps the TigerJet library's single call function in typed register operations. Controller
 * registers go through a TjRegisterTransfer record built by MakeTransfer and passed with
 * kTjRegisterTransfer. Line-interface registers pass the register as param and pack the value into
 * the data pointer. A nonzero library return counts as success, and a bus with no function returns
 * 0, so its calls fail.
 */
#include "tj_bus.h"

namespace pelkomora {

namespace {

TjRegisterTransfer MakeTransfer(uint8_t request, uint16_t reg, uint16_t count, bool read,
                                uint8_t* buffer) {
    TjRegisterTransfer t{};
    t.request = request;
    t.reg = reg;
    t.count = count;
    t.direction = read ? 1 : 0;
    // A write sets magic to 0x55 and a read sets it to 0; count is copied into both count fields.
    t.magic = read ? 0 : 0x55;
    t.count2 = count;
    t.buffer = buffer;
    return t;
}

}  // namespace

bool TjBus::Write(uint16_t reg, uint8_t value) const {
    uint8_t byte = value;
    TjRegisterTransfer t = MakeTransfer(kTjRequestRegister, reg, 1, false, &byte);
    return Call(kTjRegisterTransfer, 0, &t) != 0;
}

bool TjBus::Read(uint16_t reg, uint8_t& value) const {
    uint8_t byte = 0;
    TjRegisterTransfer t = MakeTransfer(kTjRequestRegister, reg, 1, true, &byte);
    if (Call(kTjRegisterTransfer, 0, &t) == 0) return false;
    value = byte;
    return true;
}

bool TjBus::Stream(uint16_t reg, std::span<const uint8_t> bytes) const {
    // The library only reads from the buffer on a write.
    TjRegisterTransfer t = MakeTransfer(kTjRequestStream, reg, static_cast<uint16_t>(bytes.size()),
                                        false, const_cast<uint8_t*>(bytes.data()));
    return Call(kTjRegisterTransfer, 0, &t) != 0;
}

void TjBus::SetBit(uint8_t mask, bool on) const {
    uint8_t level = 0;
    uint8_t direction = 0;
    // Registers 18 and 19 are taken as level and direction. Only mask bits change, and they are
    // made outputs. Example: level 0x05 and mask 0x02 give 0x07 when on and 0x05 when off. A
    // failed read leaves 0.
    Read(18, level);
    Read(19, direction);
    Write(18, on ? static_cast<uint8_t>(level | mask) : static_cast<uint8_t>(level & ~mask));
    Write(19, static_cast<uint8_t>(direction | mask));
}

bool TjBus::GetBit(uint8_t mask) const {
    uint8_t level = 0;
    Read(18, level);
    return (level & mask) != 0;
}

uint8_t TjBus::ReadDirect(int reg) const {
    uint8_t value = 0;
    // A failed read returns 0, the same as a register holding 0.
    Call(kTjReadDirect, reg, &value);
    return value;
}

bool TjBus::WriteDirect(int reg, uint8_t value) const {
    return Call(kTjWriteDirect, reg, reinterpret_cast<void*>(static_cast<uintptr_t>(value))) != 0;
}

bool TjBus::WriteIndirect(int reg, uint16_t value) const {
    return Call(kTjWriteIndirect, reg, reinterpret_cast<void*>(static_cast<uintptr_t>(value))) != 0;
}

}  // namespace pelkomora
