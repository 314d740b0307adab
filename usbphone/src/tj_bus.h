#pragma once

#include <cstdint>
#include <span>

#include "tjipsys/TjIpSys.h"

namespace pelkomora {

// Register access to a TigerJet device through the library's one entry point.
class TjBus {
public:
    explicit TjBus(TjIpSysCallFn call) : call_(call) {}

    int Call(int command, intptr_t param, void* data) const {
        return call_ ? call_(command, param, data) : 0;
    }

    // Controller registers (one-byte transfers of command 2).
    bool Write(uint16_t reg, uint8_t value) const;
    bool Read(uint16_t reg, uint8_t& value) const;
    // Streamed write of many bytes to one register.
    bool Stream(uint16_t reg, std::span<const uint8_t> bytes) const;
    // Drives general-purpose line mask high or low and makes it an output.
    void SetBit(uint8_t mask, bool on) const;
    bool GetBit(uint8_t mask) const;

    // Line-interface chip registers.
    uint8_t ReadDirect(int reg) const;
    bool WriteDirect(int reg, uint8_t value) const;
    bool WriteIndirect(int reg, uint16_t value) const;

private:
    TjIpSysCallFn call_;
};

}  // namespace pelkomora
