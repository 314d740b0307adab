// A stand-in for another program that drives Ombrix's control interface:
//   api_client <bus folder> <command> <discover 1|0|forge> [server handle]
// "forge" discovers and sends in the name of a window of the parent process.
// Exits with the copy-data result (0 when it found no server).
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/main_loop.h"
#include "platform/message_bus.h"
#include "testsupport/WaitFor.h"

int main(int argc, char** argv) {
    if (argc < 4) return 100;
    const std::string folder = argv[1];
    const std::string command = argv[2];
    const bool discover = std::string(argv[3]) == "1";
    const bool forge = std::string(argv[3]) == "forge";
    platform::MessageBus bus(folder);
    if (!bus.Listen()) return 101;
    const platform::MessageId attach = platform::RegisterWindowMessage("NuvControlAPIAttach");
    platform::Handle peer = argc > 4 ? std::strtoull(argv[4], nullptr, 10) : platform::kNoTarget;
    const platform::Handle me =
        platform::CreateMessageTarget([&](const platform::Message& m) -> platform::LResult {
            if (m.id == attach && m.lParam == 0) peer = m.wParam;
            return 1;
        });
    bus.Subscribe(me);
    if (discover) bus.Broadcast("NuvControlAPIDiscover", me, 0);
    if (forge) {
        const platform::Handle other = (static_cast<platform::Handle>(getppid()) << 32) | 1;
        bus.Broadcast("NuvControlAPIDiscover", other, 0);
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(command.data());
        // Whatever the discover did, the copy-data decides the exit code.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        return static_cast<int>(bus.SendCopyData(peer, other, {bytes, command.size()}));
    }
    if (!ombrix::testsupport::WaitPumping([] { platform::MainLoop().ProcessPending(); },
                                          [&] { return peer != platform::kNoTarget; },
                                          std::chrono::seconds(10)))
        return 0;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(command.data());
    const auto result = bus.SendCopyData(peer, me, {bytes, command.size()});
    bus.Unsubscribe(me);
    platform::DestroyMessageTarget(me);
    return static_cast<int>(result);
}
