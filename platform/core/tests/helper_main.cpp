// A second process for the tests: holds locks, records its arguments, listens on the bus.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "platform/main_loop.h"
#include "platform/message_bus.h"
#include "platform/single_instance.h"

using namespace platform;

namespace {

// Written to a temporary name first so a reader never sees half a file.
void WriteAtomically(const std::string& path, const std::string& text) {
    // The temporary sits beside the target, so the rename stays in one folder and replaces the old
    // file in a single step.
    const std::string tmp = path + ".part";
    {
        // The inner scope closes the stream, flushing its bytes, before the rename below.
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << text;
    }
    std::rename(tmp.c_str(), path.c_str());
}

int BusListen(const std::string& folder, const std::string& readyFile, const std::string& outFile) {
    MessageBus bus(folder);
    std::string log;
    const MessageId ping = RegisterWindowMessage("OmbrixTestPing");
    const MessageId quit = RegisterWindowMessage("OmbrixTestQuit");
    const MessageId attach = RegisterWindowMessage("OmbrixTestAttach");
    // Each handler appends one line to the log. Copy replies 1 only for an 8-byte payload and
    // attach replies lParam + 1 (41 gives 42), so the sender can check that the reply came back.
    Handle self = CreateMessageTarget([&](const Message& m) -> LResult {
        if (m.id == ping) {
            log += "ping " + std::to_string(m.wParam) + " " + std::to_string(m.lParam) + "\n";
        } else if (m.id == kMsgCopyData) {
            log += "copy " + std::string(m.payload.begin(), m.payload.end()) + "\n";
            return m.payload.size() == 8 ? 1 : 0;
        } else if (m.id == attach) {
            log += "attach " + std::to_string(m.lParam) + "\n";
            return m.lParam + 1;
        } else if (m.id == quit) {
            log += "quit\n";
            // The log is written before Quit, so the out file exists by the time Run returns.
            WriteAtomically(outFile, log);
            MainLoop().Quit(0);
        }
        return 0;
    });
    bus.Subscribe(self);
    std::string error;
    if (!bus.Listen(&error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 2;
    }
    // Written only after Listen succeeds, so a test that waits for this file knows the bus is
    // listening when it reads the handle.
    WriteAtomically(readyFile, std::to_string(self));
    int rc = MainLoop().Run();
    bus.StopListening();
    DestroyMessageTarget(self);
    return rc;
}

}  // namespace

int main(int argc, char** argv) {
    // Exit codes are 0 when the lock was taken fresh, 3 when AlreadyExisted, 4 when the lock
    // reports an error and 1 for bad usage.
    if (argc == 4 && std::strcmp(argv[1], "lock") == 0) {
        SingleInstanceLock lock(argv[3], argv[2]);
        if (!lock.Error().empty()) return 4;
        return lock.AlreadyExisted() ? 3 : 0;
    }
    if (argc >= 3 && std::strcmp(argv[1], "record") == 0) {
        std::string text;
        for (int i = 3; i < argc; ++i) text += std::string(argv[i]) + "\n";
        WriteAtomically(argv[2], text);
        return 0;
    }
    if (argc == 5 && std::strcmp(argv[1], "bus-listen") == 0) {
        return BusListen(argv[2], argv[3], argv[4]);
    }
    std::fprintf(stderr, "usage: lock|record|bus-listen ...\n");
    return 1;
}
