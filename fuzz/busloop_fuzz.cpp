// The message bus listener's connection loop fed by a hostile peer of the same
// user: any bytes on a connection, then the connection drops. The listener must
// stay up and keep serving: a well-formed broadcast on a new connection still
// arrives, and no name of the peer's enters the table.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/main_loop.h"
#include "platform/message_bus.h"

namespace {

struct Listener {
    Listener() {
        const char* tmp = std::getenv("TMPDIR");
        std::string t = std::string(tmp && *tmp ? tmp : "/tmp") + "/busloop-fuzz-XXXXXX";
        folder = mkdtemp(t.data());
        bus = std::make_unique<platform::MessageBus>(folder + "/bus");
        if (!bus->Listen()) __builtin_trap();
        ping = platform::RegisterWindowMessage("FuzzPing");
        target = platform::CreateMessageTarget([this](const platform::Message& m) {
            if (m.id == ping) ++pings;
            return platform::LResult{1};
        });
        bus->Subscribe(target);
        path = folder + "/bus/" + std::to_string(getpid()) + ".sock";
    }
    int Connect() const {
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) __builtin_trap();
        return fd;
    }
    std::string folder, path;
    std::unique_ptr<platform::MessageBus> bus;
    platform::MessageId ping = 0;
    platform::Handle target = 0;
    int pings = 0;
};

std::vector<std::uint8_t> PingFrame() {
    std::vector<std::uint8_t> f;
    auto put = [&](std::uint64_t v, int n) {
        for (int i = 0; i < n; ++i) f.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    const std::string name = "FuzzPing";
    put(1 + 8 + 8 + 8 + 2 + name.size(), 4);
    put(1, 1);
    put(0, 8);
    put(0, 8);
    put(0, 8);
    put(name.size(), 2);
    f.insert(f.end(), name.begin(), name.end());
    return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Listener l;
    const int fd = l.Connect();
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = send(fd, data + done, size - done, MSG_NOSIGNAL);
        if (n <= 0) break;  // the listener dropped us: it found the bytes malformed
        done += static_cast<std::size_t>(n);
    }
    close(fd);

    const int before = l.pings;
    const auto frame = PingFrame();
    const int good = l.Connect();
    if (send(good, frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size()))
        __builtin_trap();
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (l.pings == before) {
        platform::MainLoop().ProcessPending();
        if (std::chrono::steady_clock::now() > end) __builtin_trap();  // the listener hangs
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    close(good);
    // Answers the fuzzed bytes asked for are left to the loop; none may pile up.
    platform::MainLoop().ProcessPending();
    if (platform::FindWindowMessage("FuzzUnheardName") != 0) __builtin_trap();
    return 0;
}
