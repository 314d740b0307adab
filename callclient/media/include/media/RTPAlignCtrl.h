// Watchdog thread of a line's media: calls its check every interval until the total has
// passed or it is stopped.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>

#include "foundation/JxSysUtils.h"

namespace morvandel {

class TRTPAlignCtrl : public jx::TJxThread {
public:
    using Check = std::function<void()>;
    TRTPAlignCtrl(uint32_t totalMs, uint32_t intervalMs, Check check);
    ~TRTPAlignCtrl() override;
    void Stop();

protected:
    void Execute() override;

private:
    uint32_t totalMs_, intervalMs_;
    Check check_;
    std::mutex checkMutex_;
    jx::TJxEvent stop_{true, false};
};

}  // namespace morvandel
