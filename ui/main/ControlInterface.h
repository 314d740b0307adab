// The control interface other programs of the same desktop user use to find
// the running program and ask it to dial or to come to the front. It speaks
// over the platform message bus: "NuvControlAPIAttach" and
// "NuvControlAPIDiscover" broadcasts, and copy-data commands from listed clients.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/messages.h"

namespace platform {
class MessageBus;
}

namespace ombrix::ui {

class TNuvAPITrasnport {
public:
    // execute runs one command text on the main window; it returns after the
    // command is carried out.
    TNuvAPITrasnport(platform::MessageBus& bus, std::function<void(const std::string&)> execute);
    ~TNuvAPITrasnport();
    TNuvAPITrasnport(const TNuvAPITrasnport&) = delete;
    TNuvAPITrasnport& operator=(const TNuvAPITrasnport&) = delete;

    platform::Handle Window() const { return window_; }
    int IndexOfClient(platform::Handle client) const;
    std::size_t ClientCount() const { return clients_.size(); }

    // Clients whose process has ended are forgotten (a handle of a dead process
    // could come back with a new owner).
    void ForgetClosedClients();
    // Tests replace how a client's process is found alive.
    void SetAliveCheck(std::function<bool(platform::Handle)> alive) { alive_ = std::move(alive); }

private:
    platform::LResult WndProc(const platform::Message& m);
    void AddClient(platform::Handle client);

    platform::MessageBus& bus_;
    std::function<void(const std::string&)> execute_;
    std::function<bool(platform::Handle)> alive_;
    platform::MessageId attachMsg_ = 0;
    platform::MessageId discoverMsg_ = 0;
    platform::Handle window_ = platform::kNoTarget;
    std::vector<platform::Handle> clients_;
};

// The copy-data text: up to the first NUL, never beyond the block.
std::string CopyDataText(const std::vector<std::uint8_t>& payload);

}  // namespace ombrix::ui
