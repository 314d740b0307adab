/*
 * Tests the message bus between processes, which runs over Unix sockets in a folder made for each
 * test. One test talks to a helper child process that logs what it receives. Others write raw
 * frames by hand to a listener's socket, and the last checks the range of registered message ids.
 * The hand-built frames are little-endian: a 4-byte length of the rest, a 1-byte kind, an 8-byte
 * target handle (0 for broadcast subscribers), two 8-byte values, a 2-byte name length and the
 * name bytes. The bus tests pump the main loop to deliver what arrived to their message target.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <thread>

#include "platform/main_loop.h"
#include "platform/message_bus.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "test_util.h"
#include "testsupport/WaitFor.h"

using namespace platform;
using namespace std::chrono_literals;

namespace {

// Waits until the child has written the file, then reads it; the child reports its handle through
// this file.
std::string WaitForFile(const std::filesystem::path& p) {
    ombrix::testsupport::WaitFor([&] { return std::filesystem::exists(p); });
    return ReadFile(p);
}

}  // namespace

TEST(MessageBus, BroadcastAndCopyDataReachAnotherProcess) {
    TempDir dir;
    const auto busDir = dir / "bus";
    const auto ready = dir / "ready";
    const auto out = dir / "log";
    std::string error;
    // The helper listens on busDir, writes its handle to ready and logs each message it handles to
    // out.
    auto child = Spawn({ProgramFolder() + "platform_core_helper", "bus-listen", busDir.string(),
                        ready.string(), out.string()},
                       {}, &error);
    ASSERT_TRUE(child) << error;
    const std::string handleText = WaitForFile(ready);
    ASSERT_FALSE(handleText.empty());
    const Handle peer = std::stoull(handleText);

    MessageBus bus(busDir.string());
    // We hear our own broadcast as well as the peer does.
    MessageLoop& loop = MainLoop();
    std::vector<std::pair<WParam, LParam>> heard;
    // Only names this process registered are delivered.
    const MessageId ping = RegisterWindowMessage("OmbrixTestPing");
    Handle self = CreateMessageTarget([&](const Message& m) -> LResult {
        if (m.id == ping) heard.emplace_back(m.wParam, m.lParam);
        return 0;
    });
    bus.Subscribe(self);
    // The peer logs the WParam 0xFFFF1234 as 4294906420, as the log check below expects, while
    // LParam -3 keeps its sign.
    EXPECT_EQ(bus.Broadcast("OmbrixTestPing", 0xFFFF1234, -3), 2u);
    // Delivery to this process's own target happens only when the main loop is pumped.
    loop.ProcessPending();
    EXPECT_EQ(heard, (std::vector<std::pair<WParam, LParam>>{{0xFFFF1234, -3}}));

    const std::string cmd = "STANDUP ";
    const std::vector<std::uint8_t> data(cmd.begin(), cmd.end());
    // The peer answers 1 to the 8-byte "STANDUP " and 0 to "CALL", yet the log shows both, so the
    // return value is the peer's answer and not a delivery flag.
    EXPECT_EQ(bus.SendCopyData(peer, 7, data), 1);
    const std::string shortCmd = "CALL";
    EXPECT_EQ(
        bus.SendCopyData(peer, 7, std::vector<std::uint8_t>(shortCmd.begin(), shortCmd.end())), 0);
    // The peer receives 0x8001, logged as 32769, and answers 0x8002.
    EXPECT_EQ(bus.SendTo(peer, "OmbrixTestAttach", 1, 0x8001), 0x8002);
    // A handle that is not (or no longer) there answers 0.
    EXPECT_EQ(bus.SendCopyData(peer + 1000, 7, data), 0);
    // Posting quit makes the helper exit, and the wait below checks that exit with a 30 s limit.
    EXPECT_TRUE(bus.PostTo(peer, "OmbrixTestQuit", 0, 0));

    auto status = child->WaitFor(30s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    EXPECT_EQ(ReadFile(out), "ping 4294906420 -3\ncopy STANDUP \ncopy CALL\nattach 32769\nquit\n");

    // The peer is gone: its socket is removed, nothing reaches it any more.
    EXPECT_EQ(bus.Broadcast("OmbrixTestPing", 1, 1), 1u);
    EXPECT_FALSE(bus.PostTo(peer, "OmbrixTestPing", 0, 0));
    DestroyMessageTarget(self);
}

TEST(MessageBus, ListenerSurvivesGarbageAndOversizedFrames) {
    TempDir dir;
    const auto busDir = dir / "bus";
    MessageBus listener(busDir.string());
    std::string error;
    ASSERT_TRUE(listener.Listen(&error)) << error;
    MessageLoop& loop = MainLoop();
    int pings = 0;
    const MessageId ping = RegisterWindowMessage("OmbrixTestPing");
    Handle self = CreateMessageTarget([&](const Message& m) -> LResult {
        if (m.id == ping) ++pings;
        return 0;
    });
    listener.Subscribe(self);

    // A listener's socket is named after its process id inside the bus folder.
    const std::string path = busDir.string() + "/" + std::to_string(getpid()) + ".sock";
    auto sendRaw = [&](const std::vector<std::uint8_t>& bytes) {
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        // MSG_NOSIGNAL keeps a connection the listener has closed from raising SIGPIPE in the
        // test.
        send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        close(fd);
    };
    sendRaw({0xFF, 0xFF, 0xFF, 0x7F, 1});            // claims a 2 GB frame
    sendRaw({3, 0, 0, 0, 1, 2, 3});                  // shorter than a header
    // Read as a frame, this noise claims a length of 0xABABABAB, far beyond the 5000 bytes
    // actually sent.
    sendRaw(std::vector<std::uint8_t>(5000, 0xAB));  // noise

    // Still serving: a well-formed frame from another connection arrives.
    std::vector<std::uint8_t> frame;
    auto put = [&](std::uint64_t v, int n) {
        for (int i = 0; i < n; ++i) frame.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    const std::string name = "OmbrixTestPing";
    // The length counts everything after its own 4 bytes: 1+8+8+8+2+14 = 41 for "OmbrixTestPing".
    put(1 + 8 + 8 + 8 + 2 + name.size(), 4);
    put(1, 1);  // posted registered message
    put(0, 8);  // to the broadcast subscribers
    put(1, 8);
    put(2, 8);
    put(name.size(), 2);
    frame.insert(frame.end(), name.begin(), name.end());
    sendRaw(frame);
    // The ping reaches the target only through the main loop, so the loop is pumped until it
    // arrives.
    ombrix::testsupport::WaitPumping([&] { loop.ProcessPending(); }, [&] { return pings != 0; });
    EXPECT_EQ(pings, 1);
    listener.StopListening();
    // StopListening also removes the socket file.
    EXPECT_FALSE(std::filesystem::exists(path));
    DestroyMessageTarget(self);
}

TEST(MessageBus, AClientCannotHoldMoreThanAFewAnswersOpen) {
    TempDir dir;
    const auto busDir = dir / "bus";
    MessageBus listener(busDir.string());
    std::string error;
    const auto threads = ombrix::testsupport::ThreadIds();
    ASSERT_TRUE(listener.Listen(&error)) << error;
    MessageLoop& loop = MainLoop();
    Handle self = CreateMessageTarget([](const Message&) -> LResult { return 1; });
    // Counts this process's open descriptors by listing /proc/self/fd.
    auto openFiles = [] {
        return std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                             std::filesystem::directory_iterator());
    };
    const auto before = openFiles();

    // One connection asks for 200 answers while the target's loop is busy elsewhere.
    const std::string path = busDir.string() + "/" + std::to_string(getpid()) + ".sock";
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    std::vector<std::uint8_t> frames;
    auto put = [&](std::uint64_t v, int n) {
        for (int i = 0; i < n; ++i) frames.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    // A name the target knows: only such an ask waits for the target's loop.
    const std::string name = "OmbrixTestAsk";
    ASSERT_NE(RegisterWindowMessage(name), 0u);
    // Each frame is 4+1+8+8+8+2+13 = 44 bytes, so 200 of them make 8800 bytes sent in one write.
    for (int i = 0; i < 200; ++i) {
        put(1 + 8 + 8 + 8 + 2 + name.size(), 4);
        put(4, 1);  // sent message: answered on a descriptor of its own
        // The target is this process's own handle, whose loop is not pumped until later.
        put(self, 8);
        put(0, 8);
        put(0, 8);
        put(name.size(), 2);
        frames.insert(frames.end(), name.begin(), name.end());
    }
    ASSERT_EQ(send(fd, frames.data(), frames.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(frames.size()));
    // The bus thread waits again once it has taken in all it will take.
    EXPECT_TRUE(ombrix::testsupport::Settled(threads));
    // The 200 asks must not hold 200 descriptors at once while the target's loop is not pumped.
    EXPECT_LE(openFiles() - before, 1 + 1 + 16) << "own socket, accepted one, answers";
    // Pumping lets the target answer the asks taken in so far, which frees their descriptors.
    loop.ProcessPending();
    close(fd);
    // Once the client closes, every descriptor opened for it has to be gone again, back to the
    // starting count.
    EXPECT_TRUE(ombrix::testsupport::WaitFor([&] { return openFiles() <= before; }));
    EXPECT_TRUE(ombrix::testsupport::Settled(threads));
    EXPECT_EQ(openFiles(), before);
    listener.StopListening();
    DestroyMessageTarget(self);
}

TEST(MessageBus, NamesFromPeersNeverEnterTheTableAndCarryTheirSender) {
    TempDir dir;
    const auto busDir = dir / "bus";
    MessageBus listener(busDir.string());
    std::string error;
    ASSERT_TRUE(listener.Listen(&error)) << error;
    MessageLoop& loop = MainLoop();
    std::vector<std::uint32_t> senders;
    const MessageId ping = RegisterWindowMessage("OmbrixTestPing");
    Handle self = CreateMessageTarget([&](const Message& m) -> LResult {
        if (m.id == ping) senders.push_back(m.senderProcess);
        return 0;
    });
    listener.Subscribe(self);

    std::vector<std::uint8_t> frames;
    auto put = [&](std::uint64_t v, int n) {
        for (int i = 0; i < n; ++i) frames.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    auto post = [&](const std::string& name) {
        put(1 + 8 + 8 + 8 + 2 + name.size(), 4);
        put(1, 1);
        put(0, 8);
        put(0, 8);
        put(0, 8);
        put(name.size(), 2);
        frames.insert(frames.end(), name.begin(), name.end());
    };
    // Enough names to run past every registered id, then one we listen for.
    for (int i = 0; i < 2000; ++i) post("Flood-" + std::to_string(i));
    // Sent after the flood, so it is delivered only if the listener kept reading through 2000
    // frames it did not know.
    post("OmbrixTestPing");

    const std::string path = busDir.string() + "/" + std::to_string(getpid()) + ".sock";
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // All 2001 frames go out in a single write on one connection.
    ASSERT_EQ(send(fd, frames.data(), frames.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(frames.size()));
    ombrix::testsupport::WaitPumping([&] { loop.ProcessPending(); },
                                     [&] { return !senders.empty(); });
    close(fd);
    // The connection's own credentials name the sender (here: this process).
    EXPECT_EQ(senders, std::vector<std::uint32_t>{static_cast<std::uint32_t>(getpid())});
    // Names that only arrived from a peer give 0 on lookup, so they were never added to this
    // process's table.
    EXPECT_EQ(FindWindowMessage("Flood-0"), 0u);
    EXPECT_EQ(FindWindowMessage("Flood-1999"), 0u);
    // A new registration still succeeds, showing the flood used up no ids.
    EXPECT_NE(RegisterWindowMessage("OmbrixTestNewName"), 0u);
    listener.StopListening();
    DestroyMessageTarget(self);
}

TEST(RegisteredMessages, IdsStayBelowTheLibrariesFixedIds) {
    MessageId last = 0;
    for (int i = 0; i < 5000; ++i) {
        // Registers new names until the table refuses one by returning 0, or until 5000 have been
        // made.
        const MessageId id = RegisterWindowMessage("OmbrixRangeTest-" + std::to_string(i));
        if (id == 0) break;
        last = id;
    }
    // Each id handed out stays at or below kLastRegisteredMessage, and that bound stays under
    // 0xC410.
    EXPECT_LE(last, kLastRegisteredMessage);
    EXPECT_LT(kLastRegisteredMessage, 0xC410u);
    // By now the table is full, so one more name gets 0.
    EXPECT_EQ(RegisterWindowMessage("OmbrixRangeTest-more"), 0u);
}
