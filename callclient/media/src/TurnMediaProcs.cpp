/*
 * Routes the relay library's process-wide media procedures to per-channel owners through one table
 * guarded by one mutex. Join counts members and registers both procedures each time; Leave
 * unregisters them when the count reaches zero. Each callback runs under the same mutex, so Detach
 * cannot return while a callback to that channel's owner is running.
 */
#include "TurnMediaProcs.h"

#include <map>
#include <mutex>

#include "turnclient/TurnClient.h"

namespace morvandel::turnmedia {
namespace {

struct Routing {
    std::mutex mu;
    int members = 0;
    std::map<uint32_t, ITurnChannelOwner*> owners;
};

// A function-local static, built on first use.
Routing& R() {
    static Routing r;
    return r;
}

void EventProc(void*, int32_t code, const uint8_t*, int32_t value, uint32_t channel) {
    Routing& r = R();
    std::lock_guard lock(r.mu);
    auto it = r.owners.find(channel);
    if (it != r.owners.end()) it->second->OnTurnChannelEvent(channel, code, value);
}

void SendProc(void*, int32_t, const uint8_t* data, int32_t count, uint32_t channel) {
    Routing& r = R();
    std::lock_guard lock(r.mu);
    auto it = r.owners.find(channel);
    // Sends with no data or no bytes are dropped, as are sends for channels with no owner.
    if (it != r.owners.end() && data && count > 0) it->second->OnTurnSend(channel, data, count);
}

}  // namespace

void Join() {
    Routing& r = R();
    std::lock_guard lock(r.mu);
    ++r.members;
    // Every time: the library forgets its procedures when it is restarted.
    turn::UpdateEventProc(turn::kProcMediaChannelEvent, &EventProc, nullptr);
    turn::UpdateEventProc(turn::kProcSendMedia, &SendProc, nullptr);
}

void Leave() {
    Routing& r = R();
    std::lock_guard lock(r.mu);
    // A Leave with no members left does nothing.
    if (r.members > 0 && --r.members == 0) {
        turn::UpdateEventProc(turn::kProcMediaChannelEvent, nullptr, nullptr);
        turn::UpdateEventProc(turn::kProcSendMedia, nullptr, nullptr);
    }
}

void Attach(uint32_t channel, ITurnChannelOwner* owner) {
    Routing& r = R();
    std::lock_guard lock(r.mu);
    // Attaching a channel again replaces its owner.
    r.owners[channel] = owner;
}

void Detach(uint32_t channel) {
    Routing& r = R();
    std::lock_guard lock(r.mu);
    r.owners.erase(channel);
}

}  // namespace morvandel::turnmedia
