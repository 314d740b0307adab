/*
 * Keeps one process-wide RTPCtrlFactory behind a mutex: SetRTPCtrlFactory replaces it, and
 * GetRTPCtrlFactory returns a copy to callers on any thread.
 */
#include <mutex>

#include "lines/IRTPCtrl.h"

namespace morvandel {
namespace {
std::mutex g_factoryMutex;
RTPCtrlFactory g_factory;
}  // namespace

void SetRTPCtrlFactory(RTPCtrlFactory factory) {
    std::lock_guard lock(g_factoryMutex);
    g_factory = std::move(factory);
}

RTPCtrlFactory GetRTPCtrlFactory() {
    std::lock_guard lock(g_factoryMutex);
    return g_factory;
}

}  // namespace morvandel
