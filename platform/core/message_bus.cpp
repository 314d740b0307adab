/*
 * Carries named window messages between processes of the same user over Unix stream sockets. A
 * listening process binds <pid>.sock in a private folder and runs a bus thread. That thread polls
 * the listener and client connections and decodes frames with bus::Decode. Posts become queued
 * messages for local targets; sends become tasks on the target's loop that write a reply frame
 * back. Outgoing calls open one connection per frame to the process that HandleProcess takes from
 * the target handle, and calls aimed at this process skip the socket. Impl's mutex guards the
 * subscriber set and the listening state shared by callers and the bus thread.
 */
#include "platform/message_bus.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "bus_frame.h"
#include "messages_internal.h"
#include "platform/main_loop.h"
#include "platform/paths.h"
#include "text_util.h"

namespace platform {

namespace {

using bus::Decode;
using bus::Encode;
using bus::Frame;
using bus::kCopyData;
using bus::kMaxName;
using bus::kPost;
using bus::kReply;
using bus::kSend;
// Keeps the public payload limit equal to the codec's.
static_assert(bus::kMaxPayload == MessageBus::kMaxPayload);
// Connections beyond this count are accepted and closed at once.
constexpr std::size_t kMaxClients = 64;
// Answers a client may have waiting for their target's loop, each holding a
// descriptor; ours ask one at a time.
constexpr int kMaxPendingAnswers = 16;

// The descriptor an answer goes out on, closed and counted off however its task ends.
struct PendingAnswer {
    PendingAnswer(int answerFd, std::shared_ptr<std::atomic<int>> count)
        : fd(answerFd), pending(std::move(count)) {}
    PendingAnswer(const PendingAnswer&) = delete;
    PendingAnswer& operator=(const PendingAnswer&) = delete;
    int fd;
    std::shared_ptr<std::atomic<int>> pending;
    // Runs when the last copy of the task holding it is released, whether that task ran or was
    // destroyed unrun.
    ~PendingAnswer() {
        close(fd);
        --*pending;
    }
};

// The process at the other end of a connection, as the kernel saw it connect;
// 0 when it is not one of this user's.
std::uint32_t PeerOfSameUser(int fd) {
    // SO_PEERCRED gives the credentials captured at connect time; a failed query is treated like a
    // foreign user.
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != getuid()) return 0;
    return static_cast<std::uint32_t>(cred.pid);
}

bool SameUser(int fd) {
    return PeerOfSameUser(fd) != 0;
}

bool WriteAll(int fd, const std::vector<std::uint8_t>& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        // MSG_NOSIGNAL keeps a peer that has closed from raising SIGPIPE; the failure comes back
        // as an error instead.
        ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        // A zero-byte send counts as failure, so the loop cannot spin.
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool FillAddress(const std::string& path, sockaddr_un& addr) {
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    // Leaves room for the terminating NUL copied below, so a path as long as sun_path is refused.
    if (path.size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return true;
}

}  // namespace

struct __attribute__((visibility("hidden"))) MessageBus::Impl {
    std::string folder;
    mutable std::mutex mutex;
    // Handles that receive frames whose target is 0.
    std::set<Handle> subscribed;
    // Holds -1 whenever the bus is not listening; Listening() tests this value.
    int listenFd = -1;
    // An eventfd that StopListening writes to, ending the bus thread's poll.
    int wakeFd = -1;
    std::string socketPath;
    std::thread thread;

    struct Client {
        int fd;
        std::uint32_t pid;  // from the connection's credentials
        // Bytes received but not yet decoded into a whole frame.
        std::vector<std::uint8_t> buf;
        // Shared with each PendingAnswer, so the count stays valid after the client is dropped.
        std::shared_ptr<std::atomic<int>> pending = std::make_shared<std::atomic<int>>(0);
    };

    // Pid 4321 gives <folder>/4321.sock.
    std::string PathFor(std::uint32_t pid) const {
        return folder + "/" + std::to_string(pid) + ".sock";
    }

    bool EnsureFolder(std::string* error) {
        if (folder.empty()) {
            if (error) *error = "no private runtime folder for the message bus";
            return false;
        }
        // The result is ignored because the folder may already exist; the checks below decide.
        mkdir(folder.c_str(), 0700);
        struct stat st {};
        // lstat makes a symlink fail the directory test. A mode of 0750 fails because 0750 & 077
        // is 050.
        if (lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid() ||
            (st.st_mode & 077) != 0) {
            if (error) *error = "message bus folder " + folder + " is not a private folder of ours";
            return false;
        }
        return true;
    }

    // Only names this process registered are delivered: no local target waits
    // for any other, and a peer must not fill the table.
    void DeliverLocal(const Frame& f, std::uint32_t sender) {
        // FindWindowMessage gives 0 for names this process never registered, and such frames are
        // dropped.
        const MessageId id = FindWindowMessage(f.name);
        if (id == 0) return;
        if (f.target != 0) {
            // A frame naming a target goes straight to it; the post fails quietly if the handle is
            // not one of ours.
            detail::PostFromProcess(f.target, id, f.wParam, f.lParam, sender);
            return;
        }
        std::vector<Handle> targets;
        {
            std::lock_guard lock(mutex);
            // Copied so that posting runs without the bus mutex.
            targets.assign(subscribed.begin(), subscribed.end());
        }
        for (Handle h : targets) detail::PostFromProcess(h, id, f.wParam, f.lParam, sender);
    }

    // The handler runs on the target's loop; the answer goes back from there on
    // a descriptor of its own, so the bus thread never waits for the loop.
    // False when the client already has as many answers waiting as it may.
    bool HandleSent(const Client& client, Frame f) {
        const int fd = client.fd;
        auto target = detail::TargetTable::Get().Find(f.target);
        auto reply = [](int out, LResult result) {
            Frame r;
            r.kind = kReply;
            r.lParam = result;
            WriteAll(out, Encode(r));
        };
        // An unknown target is answered with 0 at once on the client's own descriptor.
        if (!target) {
            reply(fd, 0);
            return true;
        }
        // Checked before duplicating, so one client never holds more than kMaxPendingAnswers
        // duplicated descriptors.
        if (*client.pending >= kMaxPendingAnswers) return false;
        // The answer goes out on a duplicate, because the bus thread may close the client's
        // descriptor before the loop runs the task.
        int answerFd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (answerFd < 0) return true;
        MessageLoop* loop = target->loop;
        Message msg;
        msg.target = f.target;
        msg.wParam = f.wParam;
        msg.senderProcess = client.pid;
        // Copy data uses the fixed copy-data id and carries the payload; a send resolves its name
        // and keeps lParam.
        if (f.kind == kCopyData) {
            msg.id = kMsgCopyData;
            msg.payload = std::move(f.payload);
        } else {
            msg.id = FindWindowMessage(f.name);
            msg.lParam = f.lParam;
        }
        // An unregistered name is answered with 0, and no task is queued.
        if (msg.id == 0) {
            close(answerFd);
            reply(fd, 0);
            return true;
        }
        // Counted before the task exists; PendingAnswer's destructor takes the count off again.
        ++*client.pending;
        auto answer = std::make_shared<PendingAnswer>(answerFd, client.pending);
        loop->PostTask([loop, answer, reply, m = std::move(msg)] {
            reply(answer->fd, detail::Deliver(*loop, m));
        });
        return true;
    }

    // Runs on the bus thread until the eventfd fires or poll fails with anything other than EINTR.
    void Loop() {
        std::vector<Client> clients;
        for (;;) {
            // Rebuilt every round: slot 0 is the eventfd, slot 1 the listener, and slot i + 2 is
            // clients[i].
            std::vector<pollfd> fds;
            fds.push_back({wakeFd, POLLIN, 0});
            fds.push_back({listenFd, POLLIN, 0});
            for (const auto& c : clients) fds.push_back({c.fd, POLLIN, 0});
            if (poll(fds.data(), fds.size(), -1) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            // Any event on the eventfd ends the thread; it is not read, because nothing polls it
            // again.
            if (fds[0].revents) break;
            if (fds[1].revents & POLLIN) {
                // The socket is non-blocking, so a recv after a spurious wake returns EAGAIN
                // instead of stalling every other client.
                int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (fd >= 0) {
                    const std::uint32_t pid = PeerOfSameUser(fd);
                    if (pid == 0 || clients.size() >= kMaxClients) {
                        close(fd);
                    } else {
                        // The new client was added after the pollfd list was built, so it is first
                        // polled next round and the indices below still match.
                        clients.push_back({fd, pid, {}});
                    }
                }
            }
            for (std::size_t i = 2; i < fds.size(); ++i) {
                if (!fds[i].revents) continue;
                Client& c = clients[i - 2];
                bool drop = false;
                std::uint8_t chunk[4096];
                ssize_t n = recv(c.fd, chunk, sizeof chunk, 0);
                if (n > 0) {
                    c.buf.insert(c.buf.end(), chunk, chunk + n);
                    Frame f;
                    int rc;
                    // Handles every whole frame in the buffer; a trailing partial frame waits for
                    // the next recv.
                    while ((rc = Decode(c.buf, f)) == 1) {
                        if (f.kind == kPost) {
                            DeliverLocal(f, c.pid);
                        } else if (f.kind == kCopyData || f.kind == kSend) {
                            if (!HandleSent(c, std::move(f))) {
                                rc = -1;  // more than one of ours would ask: dropped
                                break;
                            }
                        } else {
                            // A client may not send replies or unknown kinds; doing so drops its
                            // connection.
                            rc = -1;
                            break;
                        }
                        // Reset because the previous frame's payload may have been moved from.
                        f = Frame{};
                    }
                    drop = rc < 0;
                } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                    drop = true;  // the peer went away
                }
                if (drop) {
                    // Only marked here; removal waits until the pass ends, so clients[i - 2] keeps
                    // matching fds[i].
                    close(c.fd);
                    c.fd = -1;
                }
            }
            std::erase_if(clients, [](const Client& c) { return c.fd < 0; });
        }
        // Connections still open when the thread stops are closed; answers already queued keep
        // their own duplicates.
        for (auto& c : clients) close(c.fd);
    }

    // Connects to the listener of process pid; -1 when it is not there.
    int Connect(std::uint32_t pid, bool* stale) {
        *stale = false;
        sockaddr_un addr;
        const std::string path = PathFor(pid);
        if (!FillAddress(path, addr)) return -1;
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return -1;
        // A two-second send timeout stops a peer that has quit reading from blocking WriteAll
        // indefinitely.
        timeval tv{2, 0};
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        // ECONNREFUSED means the socket file exists with no listener behind it, so the caller is
        // told it is stale.
        if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            *stale = errno == ECONNREFUSED;
            close(fd);
            return -1;
        }
        // The listener must belong to this user too, checked from the connecting side.
        if (!SameUser(fd)) {
            close(fd);
            return -1;
        }
        return fd;
    }

    bool SendFrame(std::uint32_t pid, const Frame& f) {
        bool stale = false;
        int fd = Connect(pid, &stale);
        if (fd < 0) {
            // The stale socket file is removed, so later broadcasts no longer find it.
            if (stale) unlink(PathFor(pid).c_str());
            return false;
        }
        // One connection per frame: after the frame, the receiver sees end of stream and drops the
        // client.
        bool ok = WriteAll(fd, Encode(f));
        close(fd);
        return ok;
    }
};

// An empty folder selects <runtime folder>/ombrix-bus. Without a runtime folder it stays empty,
// and Listen fails.
MessageBus::MessageBus(std::string folder) : impl_(std::make_unique<Impl>()) {
    if (folder.empty()) {
        std::string rt = RuntimeFolder();
        if (!rt.empty()) folder = rt + "/ombrix-bus";
    }
    impl_->folder = std::move(folder);
}

MessageBus::~MessageBus() {
    StopListening();
}

MessageBus& MessageBus::Default() {
    // What the bus thread uses must outlive it: the loop, the target table and
    // the registered names (constructed first, so destroyed after the bus).
    MainLoop();
    RegisteredMessageName(0);
    static MessageBus bus;
    return bus;
}

// Holds the mutex throughout. A second call while already listening returns true and does nothing.
bool MessageBus::Listen(std::string* error) {
    std::lock_guard lock(impl_->mutex);
    auto& im = *impl_;
    if (im.listenFd >= 0) return true;
    if (!im.EnsureFolder(error)) return false;
    // Reports the failing step with the current errno text and closes whatever was opened, leaving
    // the bus not listening.
    auto fail = [&](const std::string& what) {
        if (error) *error = what + ": " + detail::ErrnoText(errno);
        if (im.listenFd >= 0) close(im.listenFd);
        if (im.wakeFd >= 0) close(im.wakeFd);
        im.listenFd = im.wakeFd = -1;
        return false;
    };
    im.socketPath = im.PathFor(static_cast<std::uint32_t>(getpid()));
    sockaddr_un addr;
    if (!FillAddress(im.socketPath, addr)) {
        // errno is set so that the message states a cause.
        errno = ENAMETOOLONG;
        return fail("message bus path too long");
    }
    im.listenFd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (im.listenFd < 0) return fail("cannot create the bus socket");
    unlink(im.socketPath.c_str());  // left by an earlier process with our pid
    // bind fails on an existing file, which is why the file is unlinked just above.
    if (bind(im.listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        return fail("cannot bind " + im.socketPath);
    }
    // The socket gets owner-only permissions, like its folder.
    chmod(im.socketPath.c_str(), 0600);
    if (listen(im.listenFd, 16) != 0) return fail("cannot listen on " + im.socketPath);
    im.wakeFd = eventfd(0, EFD_CLOEXEC);
    if (im.wakeFd < 0) return fail("cannot create an eventfd");
    // The thread refers to Impl; StopListening joins it before Impl can be destroyed.
    im.thread = std::thread([&im] { im.Loop(); });
    return true;
}

void MessageBus::StopListening() {
    std::thread t;
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->listenFd < 0) return;
        // Any write makes the eventfd readable, which ends the thread's poll.
        std::uint64_t one = 1;
        if (write(impl_->wakeFd, &one, sizeof one) < 0) {
            // An eventfd write only fails on overflow; the thread is awake then anyway.
        }
        t = std::move(impl_->thread);
    }
    // Joined without the mutex, because the bus thread takes it in DeliverLocal and would
    // otherwise wait forever.
    t.join();
    std::lock_guard lock(impl_->mutex);
    // Removing the socket file stops other processes from finding this one.
    unlink(impl_->socketPath.c_str());
    close(impl_->listenFd);
    close(impl_->wakeFd);
    impl_->listenFd = impl_->wakeFd = -1;
}

bool MessageBus::Listening() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->listenFd >= 0;
}

// A subscribed handle receives every incoming broadcast whose name this process registered.
void MessageBus::Subscribe(Handle target) {
    std::lock_guard lock(impl_->mutex);
    impl_->subscribed.insert(target);
}

void MessageBus::Unsubscribe(Handle target) {
    std::lock_guard lock(impl_->mutex);
    impl_->subscribed.erase(target);
}

// Returns how many processes got the frame, this one included; an empty name or one longer than
// kMaxName gives 0.
std::size_t MessageBus::Broadcast(std::string_view name, WParam wParam, LParam lParam) {
    if (name.empty() || name.size() > kMaxName) return 0;
    Frame f;
    f.kind = kPost;
    f.wParam = wParam;
    f.lParam = lParam;
    f.name = name;
    // This process hears its own broadcasts, listening or not.
    impl_->DeliverLocal(f, 0);
    // Starts at 1 for the local delivery above.
    std::size_t reached = 1;
    const auto self = static_cast<std::uint32_t>(getpid());
    std::error_code ec;
    // With ec, a missing folder ends the loop at once instead of throwing.
    for (const auto& entry : std::filesystem::directory_iterator(impl_->folder, ec)) {
        const std::string file = entry.path().filename().string();
        // Only files named <digits>.sock count; 4321.sock gives pid 4321.
        if (file.size() <= 5 || file.substr(file.size() - 5) != ".sock") continue;
        const std::string digits = file.substr(0, file.size() - 5);
        if (!std::all_of(digits.begin(), digits.end(),
                         [](char c) { return c >= '0' && c <= '9'; }) ||
            digits.size() > 10) {
            continue;
        }
        const auto pid = static_cast<std::uint32_t>(std::stoul(digits));
        if (pid == self) continue;
        // Processes that cannot be reached are not counted, and SendFrame removes their socket if
        // it is stale.
        if (impl_->SendFrame(pid, f)) ++reached;
    }
    return reached;
}

bool MessageBus::PostTo(Handle target, std::string_view name, WParam wParam, LParam lParam) {
    // Empty or overlong names and the two reserved handles are refused.
    if (name.empty() || name.size() > kMaxName || target == kNoTarget || target == kBroadcast) {
        return false;
    }
    const auto pid = detail::HandleProcess(target);
    if (pid == static_cast<std::uint32_t>(getpid())) {
        // A target in this process gets the name registered locally and the message posted
        // directly, without the socket.
        return PostMessage(target, RegisterWindowMessage(name), wParam, lParam);
    }
    Frame f;
    f.kind = kPost;
    f.target = target;
    f.wParam = wParam;
    f.lParam = lParam;
    f.name = name;
    // A handle with no process part cannot be routed.
    return pid != 0 && impl_->SendFrame(pid, f);
}

namespace {

// Sends one frame that expects an answer and waits for it; 0 on any failure.
LResult Exchange(MessageBus::Impl& im, std::uint32_t pid, const Frame& f,
                 std::chrono::milliseconds timeout) {
    bool stale = false;
    // Each exchange opens its own connection, so replies cannot be mixed up between callers.
    int fd = im.Connect(pid, &stale);
    if (fd < 0) return 0;
    LResult result = 0;
    if (WriteAll(fd, Encode(f))) {
        std::vector<std::uint8_t> buf;
        // The timeout covers the whole wait; each poll gets only the time that remains.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd p{fd, POLLIN, 0};
            int rc = poll(&p, 1, static_cast<int>(left.count()));
            if (rc < 0 && errno == EINTR) continue;
            if (rc <= 0) break;
            std::uint8_t chunk[256];
            ssize_t n = recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) break;
            buf.insert(buf.end(), chunk, chunk + n);
            Frame r;
            int d = Decode(buf, r);
            if (d < 0) break;
            // The first whole frame ends the wait, and anything but a reply leaves the result at
            // 0.
            if (d == 1) {
                if (r.kind == kReply) result = r.lParam;
                break;
            }
        }
    }
    close(fd);
    // A handler's 0, a timeout and any failure all come back as 0.
    return result;
}

}  // namespace

LResult MessageBus::SendCopyData(Handle target, WParam wParam, std::span<const std::uint8_t> data,
                                 std::chrono::milliseconds timeout) {
    // Payloads over kMaxPayload and the reserved handles give 0.
    if (data.size() > kMaxPayload || target == kNoTarget || target == kBroadcast) return 0;
    const auto pid = detail::HandleProcess(target);
    if (pid == static_cast<std::uint32_t>(getpid())) {
        // A target in this process is reached through SendMessage, which may block while the
        // target's loop runs the handler.
        return SendMessage(target, kMsgCopyData, wParam, 0, data);
    }
    if (pid == 0) return 0;
    Frame f;
    f.kind = kCopyData;
    f.target = target;
    f.wParam = wParam;
    f.payload.assign(data.begin(), data.end());
    return Exchange(*impl_, pid, f, timeout);
}

LResult MessageBus::SendTo(Handle target, std::string_view name, WParam wParam, LParam lParam,
                           std::chrono::milliseconds timeout) {
    if (name.empty() || name.size() > kMaxName || target == kNoTarget || target == kBroadcast) {
        return 0;
    }
    const auto pid = detail::HandleProcess(target);
    if (pid == static_cast<std::uint32_t>(getpid())) {
        // Same process: the name is registered locally and delivered through SendMessage.
        return SendMessage(target, RegisterWindowMessage(name), wParam, lParam);
    }
    if (pid == 0) return 0;
    Frame f;
    f.kind = kSend;
    f.target = target;
    f.wParam = wParam;
    f.lParam = lParam;
    f.name = name;
    return Exchange(*impl_, pid, f, timeout);
}

}  // namespace platform
