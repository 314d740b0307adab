/*
 * Implements the socket layer: a process-wide worker thread that polls every open socket, a
 * non-blocking TCP client with an ordered send queue, a UDP socket with single and batched
 * receives, and helpers for IPv4 text and WinSock-style error texts. A socket joins the shared
 * TSocketLoop in its constructor (StartThread). Open stores a new fd, state and generation under
 * mu_ and wakes the worker. The worker's Collect snapshots state and generation, poll reports
 * events, and Serve drops results whose generation is stale before calling the derived Dispatch,
 * which reads, flushes or closes and fires the handlers outside mu_. Calls that use the fd hold
 * io_ shared, and CloseSocket takes it exclusively, so an fd number is never closed under a
 * running call; derived destructors must call Close and then StopThread.
 */
#include "Sockts2.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <thread>

#include "platform/voice_thread.h"

namespace morvandel {

namespace {

// Built once, on the first call, as a function-local static. Codes missing from it get the
// fallback text in SocketErrorText.
const std::map<int, const char*>& ErrorTable() {
    static const std::map<int, const char*> table = {
        {10004, "Interrupted system call"},
        {10009, "Bad file number"},
        {10013, "Permission denied"},
        {10014, "Bad address"},
        {10022, "Invalid argument"},
        {10024, "Too many open files"},
        {10035, "Operation would block"},
        {10036, "Operation now in progress"},
        {10037, "Operation already in progress"},
        {10038, "Socket operation on nonsocket"},
        {10039, "Destination address required"},
        {10040, "Message too long"},
        {10041, "Protocol wrong type for socket"},
        {10042, "Protocol not available"},
        {10043, "Protocol not supported"},
        {10044, "Socket not supported"},
        {10045, "Operation not supported on socket"},
        {10046, "Protocol family not supported"},
        {10047, "Address family not supported"},
        {10048, "Address already in use"},
        {10049, "Can't assign requested address"},
        {10050, "Network is down"},
        {10051, "Network is unreachable"},
        {10052, "Network dropped connection on reset"},
        {10053, "Software caused connection abort"},
        {10054, "Connection reset by peer"},
        {10055, "No buffer space available"},
        {10056, "Socket is already connected"},
        {10057, "Socket is not connected"},
        {10058, "Can't send after socket shutdown"},
        {10059, "Too many references:can't splice"},
        {10060, "Connection timed out"},
        {10061, "Connection refused"},
        {10062, "Too many levels of symbolic links"},
        {10063, "File name is too long"},
        {10064, "Host is down"},
        {10065, "No route to host"},
        {10066, "Directory is not empty"},
        {10067, "Too many processes"},
        {10068, "Too many users"},
        {10069, "Disk quota exceeded"},
        {10070, "Stale NFS file handle"},
        {10071, "Too many levels of remote in path"},
        {10091, "Network subsystem is unusable"},
        {10092, "Winsock DLL cannot support this application"},
        {10093, "Winsock not initialized"},
        {11001, "Host not found"},
        {11002, "Non authoritative - host not found"},
        {11003, "Non recoverable ErrorCode"},
        {11004, "Valid name, no data record of requested type"},
    };
    return table;
}

// A numeric address is taken directly, with no lookup. Otherwise getaddrinfo is asked for IPv4
// only and the first result is used. The port is stored in network order.
bool ResolveIPv4(const std::string& host, uint16_t port, sockaddr_in& out) {
    out = sockaddr_in{};
    out.sin_family = AF_INET;
    out.sin_port = htons(port);
    if (inet_pton(AF_INET, host.c_str(), &out.sin_addr) == 1) return true;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* res = nullptr;
    // An empty host fails here without a lookup; on failure out keeps the family and port but a
    // zero address.
    if (host.empty() || getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res) return false;
    out.sin_addr = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr;
    freeaddrinfo(res);
    return true;
}

}  // namespace

// Several errno values share one code (EACCES and EPERM give 10013, ECONNRESET and EPIPE give
// 10054). Values not listed are returned unchanged, so SocketErrorText gives them the fallback
// text.
int WsaCodeFromErrno(int err) {
    switch (err) {
        case EINTR:
            return 10004;
        case EBADF:
            return 10009;
        case EACCES:
        case EPERM:
            return 10013;
        case EFAULT:
            return 10014;
        case EINVAL:
            return 10022;
        case EMFILE:
            return 10024;
        case EWOULDBLOCK:
            return 10035;
        case EINPROGRESS:
            return 10036;
        case EALREADY:
            return 10037;
        case ENOTSOCK:
            return 10038;
        case EDESTADDRREQ:
            return 10039;
        case EMSGSIZE:
            return 10040;
        case EPROTOTYPE:
            return 10041;
        case ENOPROTOOPT:
            return 10042;
        case EPROTONOSUPPORT:
            return 10043;
        case ESOCKTNOSUPPORT:
            return 10044;
        case EOPNOTSUPP:
            return 10045;
        case EPFNOSUPPORT:
            return 10046;
        case EAFNOSUPPORT:
            return 10047;
        case EADDRINUSE:
            return 10048;
        case EADDRNOTAVAIL:
            return 10049;
        case ENETDOWN:
            return 10050;
        case ENETUNREACH:
            return 10051;
        case ENETRESET:
            return 10052;
        case ECONNABORTED:
            return 10053;
        case ECONNRESET:
        case EPIPE:
            return 10054;
        case ENOBUFS:
            return 10055;
        case EISCONN:
            return 10056;
        case ENOTCONN:
            return 10057;
        case ESHUTDOWN:
            return 10058;
        case ETIMEDOUT:
            return 10060;
        case ECONNREFUSED:
            return 10061;
        case ELOOP:
            return 10062;
        case ENAMETOOLONG:
            return 10063;
        case EHOSTDOWN:
            return 10064;
        case EHOSTUNREACH:
            return 10065;
        default:
            return err;
    }
}

// Example: ECONNREFUSED becomes 10061 in WsaCodeFromErrno, and 10061 looks up "Connection
// refused".
std::string SocketErrorText(int code) {
    auto it = ErrorTable().find(code);
    if (it != ErrorTable().end()) return it->second;
    return "No define ErrorCode";
}

// The port given to ResolveIPv4 is unused here; only the address is formatted.
std::string HostIPv4(const std::string& host) {
    sockaddr_in sa{};
    if (!ResolveIPv4(host, 0, sa)) return {};
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &sa.sin_addr, text, sizeof text);
    return text;
}

const char* IPv4Text(uint32_t ip, char* out) {
    // By hand: inet_ntop formats through sprintf, once per datagram on the media path.
    char* p = out;
    for (int shift = 24; shift >= 0; shift -= 8) {
        const unsigned v = (ip >> shift) & 0xFF;
        if (v >= 100) *p++ = char('0' + v / 100);
        if (v >= 10) *p++ = char('0' + v / 10 % 10);
        *p++ = char('0' + v % 10);
        if (shift) *p++ = '.';
    }
    *p = 0;
    return out;
}

// The round trip through IPv4Text accepts only the exact text IPv4Text would write, so two
// accepted texts are equal exactly when their addresses are equal. Text of 16 or more characters
// is rejected before parsing.
bool ParseIPv4Text(const std::string& text, uint32_t& ip) {
    in_addr a{};
    if (text.size() >= INET_ADDRSTRLEN || inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
    char back[INET_ADDRSTRLEN];
    if (text != IPv4Text(ntohl(a.s_addr), back)) return false;
    ip = ntohl(a.s_addr);
    return true;
}

std::string LocalHostAddress() {
    char name[256] = {};
    // One byte is kept back and the buffer starts zeroed, so the name stays terminated even if
    // gethostname truncates it.
    if (gethostname(name, sizeof name - 1) != 0) return {};
    return HostIPv4(name);
}

// ---------------------------------------------------------------- batch

TUdpBatch::TUdpBatch(size_t slots, size_t slotSize)
    : slotSize_(slotSize), storage_(slots * slotSize), iov_(slots), from_(slots), msgs_(slots) {
    // Each slot's iovec points into storage_ at i * slotSize, and its msg_name points at from_[i].
    // These pointers stay valid because the vectors are sized once here and copying is deleted.
    for (size_t i = 0; i < slots; ++i) {
        iov_[i] = iovec{Data(i), slotSize_};
        msgs_[i] = mmsghdr{};
        msgs_[i].msg_hdr.msg_iov = &iov_[i];
        msgs_[i].msg_hdr.msg_iovlen = 1;
        msgs_[i].msg_hdr.msg_name = &from_[i];
    }
}

// recvmmsg overwrites msg_namelen, msg_flags and msg_len. They are reset before every read so the
// full sockaddr_in buffer is offered again and no stale length survives.
void TUdpBatch::Arm() {
    for (size_t i = 0; i < msgs_.size(); ++i) {
        msgs_[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
        msgs_[i].msg_hdr.msg_flags = 0;
        msgs_[i].msg_len = 0;
    }
}

// Bytes the kernel wrote into slot i; meaningful only for i < Count().
int TUdpBatch::Length(size_t i) const {
    return int(msgs_[i].msg_len);
}

// Converted from network to host order to match TIPv4Endpoint.
TIPv4Endpoint TUdpBatch::Source(size_t i) const {
    return TIPv4Endpoint{ntohl(from_[i].sin_addr.s_addr), ntohs(from_[i].sin_port)};
}

// ---------------------------------------------------------------- base

TCoustmSockt2::TCoustmSockt2(jx::TLogMethod log) : jx::TJxObject(std::move(log)) {
    // Resolved once, from the host name, at construction; it stays empty when that fails. Open
    // uses it only when bindLocal_ is set.
    localAddress_ = LocalHostAddress();
}

TCoustmSockt2::~TCoustmSockt2() = default;

// The first value returned is 1, so a real generation is never 0, which CloseGen reads as
// "whatever is open".
uint64_t TCoustmSockt2::NextGen() {
    // Unique across sockets: a poll result for a closed socket can never pass for
    // the one that took its place.
    static std::atomic<uint64_t> next{0};
    return ++next;
}

// One thread for every socket of the process. It exists while some socket does.
class TSocketLoop {
public:
    // The static weak_ptr does not keep the loop alive; each socket's loop_ does. When the last
    // socket leaves, the loop and its thread end, and the next Get creates a new one. The mutex
    // keeps two callers from creating two loops.
    static std::shared_ptr<TSocketLoop> Get() {
        static std::mutex mu;
        static std::weak_ptr<TSocketLoop> shared;
        std::lock_guard lk(mu);
        auto loop = shared.lock();
        if (!loop) {
            loop = std::make_shared<TSocketLoop>();
            shared = loop;
        }
        return loop;
    }

    TSocketLoop() {
        // Non-blocking, so the read in Run never blocks even when several wakes were merged into
        // one count.
        wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        thread_ = std::thread([this] {
            pthread_setname_np(pthread_self(), "mv-sockets");
            // Every voice packet of a relayed call passes here, both ways: left in the run
            // queue behind ordinary work it is a late packet, concealed at the far end.
            platform::raiseVoiceThread();
            Run();
        });
    }

    // stop_ is set under mu_ before the wake, so Collect or the event loop sees it and Run
    // returns. The join comes before the eventfd is closed, so the worker never polls a closed
    // descriptor.
    ~TSocketLoop() {
        {
            std::lock_guard lk(mu_);
            stop_ = true;
        }
        Wake();
        thread_.join();
        ::close(wakeFd_);
    }

    TSocketLoop(const TSocketLoop&) = delete;
    TSocketLoop& operator=(const TSocketLoop&) = delete;

    // A Closed socket is skipped by Collect until Open sets its fd and wakes the loop again.
    void Add(TCoustmSockt2* s) {
        {
            std::lock_guard lk(mu_);
            socks_.push_back(s);
        }
        Wake();
    }

    // After the erase the worker starts no new event for s, because it checks socks_ under mu_
    // before setting busy_. From another thread, the wait ends only when busy_ is no longer s, so
    // a running Dispatch of s finishes before the owner's destructor goes on. On the worker
    // itself, waiting would block forever.
    void Remove(TCoustmSockt2* s) {
        std::unique_lock lk(mu_);
        socks_.erase(std::remove(socks_.begin(), socks_.end(), s), socks_.end());
        changed_ = true;
        // On the worker itself (an event of another socket) nothing of s is running.
        if (std::this_thread::get_id() != thread_.get_id()) {
            ++removing_;
            idle_.wait(lk, [&] { return busy_ != s; });
            --removing_;
        }
    }

    // Every change to what the worker waits for (a socket opened, closed, with bytes to
    // send) ends in a wake, so the worker can keep its wait list until then.
    void Wake() {
        // The flag is set before the write, so the worker, once woken, finds it set when it
        // reaches the exchange in Run. The eventfd counter adds up, so one read in Run clears any
        // number of wakes.
        changed_ = true;
        uint64_t one = 1;
        (void)!::write(wakeFd_, &one, sizeof one);
    }

private:
    // State and generation as they were when the wait list was built: Dispatch acts on that state,
    // and Serve compares gen to tell whether the socket has moved on.
    struct Waiting {
        TCoustmSockt2* sock;
        TCoustmSockt2::State state;
        uint64_t gen;
    };

    // The wait list from the sockets' current state; false once the loop is to stop.
    bool Collect(std::vector<pollfd>& fds, std::vector<Waiting>& waiting) {
        // Entry 0 is the eventfd, so fds[i] belongs to waiting[i - 1]. The loop's mu_ is taken
        // before each socket's mu_.
        fds.assign(1, pollfd{wakeFd_, POLLIN, 0});
        waiting.clear();
        std::lock_guard lk(mu_);
        if (stop_) return false;
        for (TCoustmSockt2* s : socks_) {
            std::lock_guard slk(s->mu_);
            if (s->fd_ < 0 || s->state_ == TCoustmSockt2::State::Closed) continue;
            // A non-blocking connect reports its completion as writable, so a connecting socket
            // waits for POLLOUT only. An open socket waits for input, plus output while its send
            // queue is not empty.
            short events = s->state_ == TCoustmSockt2::State::Connecting ? POLLOUT : POLLIN;
            if (s->state_ == TCoustmSockt2::State::Connected && s->WantsWrite()) events |= POLLOUT;
            fds.push_back(pollfd{s->fd_, events, 0});
            waiting.push_back(Waiting{s, s->state_, s->gen_});
        }
        return true;
    }

    // poll has no time-out: only a wake or a socket event ends a wait. Any poll failure other than
    // EINTR ends the thread.
    void Run() {
        std::vector<pollfd> fds;
        std::vector<Waiting> waiting;
        bool rebuild = true;
        for (;;) {
            // A wake that comes after this exchange is seen by the next wait.
            if (changed_.exchange(false) || rebuild) {
                if (!Collect(fds, waiting)) return;
                rebuild = false;
            }
            int r = ::poll(fds.data(), nfds_t(fds.size()), -1);
            if (r < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[0].revents & POLLIN) {
                uint64_t v;
                (void)!::read(wakeFd_, &v, sizeof v);
                // Reading resets the eventfd counter to zero, so the next wait blocks again until
                // a new wake.
                rebuild = true;
            }
            TCoustmSockt2* done = nullptr;  // the socket served last: its waiters are told
            for (size_t i = 1; i < fds.size(); ++i) {
                const short revents = fds[i].revents;
                if (revents == 0) continue;
                fds[i].revents = 0;
                const Waiting& w = waiting[i - 1];
                // Events that end a connect, a send queue or the socket itself change
                // what to wait for without a wake from another thread.
                if ((fds[i].events & POLLOUT) || (revents & (POLLERR | POLLHUP | POLLNVAL)))
                    rebuild = true;
                {
                    // The previous socket's busy_ is released before the next socket is chosen, so
                    // a Remove waiting on it goes on as soon as its event returns, not at the end
                    // of the pass.
                    std::lock_guard lk(mu_);
                    if (done) {
                        busy_ = nullptr;
                        if (removing_) idle_.notify_all();
                        done = nullptr;
                    }
                    if (stop_) return;
                    // Gone since the wait began: its destructor may be done.
                    if (std::find(socks_.begin(), socks_.end(), w.sock) == socks_.end()) {
                        rebuild = true;
                        continue;
                    }
                    // Set under the same lock as the membership check: a Remove that comes later
                    // waits for this event to end, and one that came earlier has already erased
                    // the socket.
                    busy_ = w.sock;
                }
                // False means the generation changed since the list was built, so the list is
                // stale.
                if (!w.sock->Serve(fds[i].fd, revents, w.state, w.gen)) rebuild = true;
                done = w.sock;
            }
            // Releases the last socket served in this pass, as the in-loop release does for the
            // earlier ones.
            if (done) {
                std::lock_guard lk(mu_);
                busy_ = nullptr;
                if (removing_) idle_.notify_all();
            }
        }
    }

    std::mutex mu_;  // socks_, busy_, removing_, stop_
    std::condition_variable idle_;
    std::vector<TCoustmSockt2*> socks_;
    TCoustmSockt2* busy_ = nullptr;  // the socket whose event is running
    int removing_ = 0;               // owners waiting in Remove for busy_ to change
    bool stop_ = false;
    std::atomic<bool> changed_{true};
    int wakeFd_ = -1;
    std::thread thread_;
};

// Called from the derived constructors. The socket waits for nothing until Open gives it an fd.
void TCoustmSockt2::StartThread() {
    loop_ = TSocketLoop::Get();
    loop_->Add(this);
}

// A second call does nothing. The reset may drop the last reference to the loop and so end its
// thread.
void TCoustmSockt2::StopThread() {
    if (!loop_) return;
    loop_->Remove(this);
    loop_.reset();
}

void TCoustmSockt2::Wake() {
    if (loop_) loop_->Wake();
}

std::string TCoustmSockt2::LocalAddress() const {
    std::lock_guard lk(mu_);
    return localAddress_;
}

void TCoustmSockt2::SetLocalAddress(const std::string& a) {
    std::lock_guard lk(mu_);
    localAddress_ = a;
}

int TCoustmSockt2::Handle() const {
    std::lock_guard lk(mu_);
    return fd_;
}

// Nothing happens when the socket is already in the requested state.
void TCoustmSockt2::SetActive(bool v) {
    if (v == active_) return;
    if (v)
        Open();
    else
        Close();
}

void TCoustmSockt2::SetOnRead(Notify f) {
    std::lock_guard lk(mu_);
    onRead_ = std::move(f);
}

void TCoustmSockt2::SetOnError(ErrorNotify f) {
    std::lock_guard lk(mu_);
    onError_ = std::move(f);
}

// The handler is copied under mu_ and called without it. Since std::mutex is not recursive, this
// lets the handler call Close, SetOnError or other locking methods without deadlock.
void TCoustmSockt2::Report(int kind, int err) {
    int code = WsaCodeFromErrno(err);
    ErrorNotify f;
    {
        std::lock_guard lk(mu_);
        f = onError_;
    }
    if (f) f(*this, kind, SocketErrorText(code), code);
}

bool TCoustmSockt2::Current(uint64_t gen) const {
    std::lock_guard lk(mu_);
    return gen_ == gen;
}

void TCoustmSockt2::FireRead() {
    Notify f;
    {
        std::lock_guard lk(mu_);
        f = onRead_;
    }
    if (f) {
        f(*this);
        return;
    }
    // Nobody reads: drop what came, so the wait does not spin on it.
    char scratch[1024];
    // Stops at the first 0 from Receive: nothing left, an orderly end on TCP, or an error
    // (reported).
    while (Receive(scratch, sizeof scratch) > 0) {
    }
}

// MSG_DONTWAIT keeps the call from blocking. Holding io_ shared keeps CloseSocket from closing the
// fd, or letting its number be reused, during the recv. The lock order is io_ before mu_.
int TCoustmSockt2::Receive(void* buf, int size) {
    if (!buf || size <= 0) return 0;
    int err = 0;
    {
        std::shared_lock io(io_);
        int fd = Handle();
        if (fd < 0) return 0;
        ssize_t n = ::recv(fd, buf, size_t(size), MSG_DONTWAIT);
        if (n >= 0) return int(n);
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) err = errno;
    }
    // Reported with the socket lock released: the error handler may close the socket.
    if (err) Report(kErrRead, err);
    return 0;
}

int TCoustmSockt2::Available() {
    std::shared_lock io(io_);
    int fd = Handle();
    if (fd < 0) return 0;
    int n = 0;
    // Returns 0 when the ioctl fails, the same as when nothing waits.
    if (ioctl(fd, FIONREAD, &n) != 0) return 0;
    return n;
}

// The shutdown runs before the exclusive lock. The exclusive lock waits for every call holding io_
// shared. Unread bytes are drained so the close does not happen with data left in the receive
// buffer, which would make a TCP close reset the connection.
void TCoustmSockt2::CloseSocket(int fd) {
    if (fd < 0) return;
    ::shutdown(fd, SHUT_RDWR);
    std::unique_lock io(io_);
    char scratch[1024];
    while (::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT) > 0) {
    }
    ::close(fd);
}

// Close changes gen_ under mu_ before CloseSocket takes io_ exclusively. So a caller holding io_
// shared that finds gen current can read the fd before it is closed. Reading SO_ERROR also clears
// it.
std::optional<int> TCoustmSockt2::PendingError(int fd, uint64_t gen) {
    std::shared_lock io(io_);
    if (!Current(gen)) return std::nullopt;
    int err = 0;
    socklen_t el = sizeof err;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el) != 0) err = errno;
    return err;
}

// Exceptions from Dispatch or its handlers are logged and swallowed so the shared worker survives.
// True is returned even then, because the socket itself did not change.
bool TCoustmSockt2::Serve(int fd, short revents, State state, uint64_t gen) {
    if (!Current(gen)) return false;  // the socket changed while the worker waited
    try {
        Dispatch(fd, revents, state, gen);
    } catch (const std::exception& e) {
        LogFmt(0, std::string("DispatchEvent Error: ") + e.what());
    } catch (...) {
        LogFmt(0, "DispatchEvent Error: unknown");
    }
    return true;
}

// ---------------------------------------------------------------- TCP

TTCPClient::TTCPClient(jx::TLogMethod log) : TCoustmSockt2(std::move(log)) {
    StartThread();
}

// Close runs first so OnDisconnect fires and the fd closes while the members exist. StopThread
// then waits out any event of this socket still running.
TTCPClient::~TTCPClient() {
    Close();
    StopThread();
}

std::string TTCPClient::Host() const {
    std::lock_guard lk(mu_);
    return host_;
}

uint16_t TTCPClient::Port() const {
    std::lock_guard lk(mu_);
    return port_;
}

void TTCPClient::SetHost(const std::string& h) {
    std::lock_guard lk(mu_);
    host_ = h;
}

// Whether to reopen is decided under the lock. The Close outside it fires OnDisconnect before the
// new Open.
void TTCPClient::SetPort(uint16_t p) {
    bool reopen;
    {
        std::lock_guard lk(mu_);
        reopen = p != port_ && active_;
        port_ = p;
    }
    if (reopen) {
        Close();
        Open();
    }
}

void TTCPClient::SetOnConnect(Notify f) {
    std::lock_guard lk(mu_);
    onConnect_ = std::move(f);
}

void TTCPClient::SetOnDisconnect(Notify f) {
    std::lock_guard lk(mu_);
    onDisconnect_ = std::move(f);
}

bool TTCPClient::Connected() const {
    std::lock_guard lk(mu_);
    return state_ == State::Connected;
}

// The name is resolved without mu_ because getaddrinfo may block, so the state is checked again
// before the fd is stored. The socket is always bound: to the set local port (0 lets the system
// choose) and to the local address only when bindLocal_ is set, else to any address.
bool TTCPClient::Open() {
    std::string host;
    uint16_t port;
    bool bindLocal;
    std::string localAddr;
    {
        std::lock_guard lk(mu_);
        if (state_ != State::Closed) return false;
        host = host_;
        port = port_;
        bindLocal = bindLocal_;
        localAddr = localAddress_;
    }
    sockaddr_in remote{};
    if (!ResolveIPv4(host, port, remote)) {
        Report(kErrSocket, EHOSTUNREACH);
        return false;
    }
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        Report(kErrSocket, errno);
        return false;
    }
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(localPort_);
    // A text that is not a numeric address leaves the bind address at zero, which means any
    // address.
    if (bindLocal) inet_pton(AF_INET, localAddr.c_str(), &local.sin_addr);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_OOBINLINE, &one, sizeof one);
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        (::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0 &&
         errno != EINPROGRESS)) {
        int err = errno;
        ::close(fd);
        Report(kErrSocket, err);
        return false;
    }
    {
        std::lock_guard lk(mu_);
        if (state_ != State::Closed) {  // lost a race with another Open
            ::close(fd);
            return false;
        }
        fd_ = fd;
        state_ = State::Connecting;
        // A new generation makes any poll result for the previous fd of this object stale.
        gen_ = NextGen();
        active_ = true;
    }
    Wake();
    return true;
}

void TTCPClient::Close() {
    CloseGen(0);
}

// Locks sendMu_ before mu_, the same order as Send, so the two cannot deadlock. A second close
// finds the state Closed and returns, so OnDisconnect runs once per connection. The handler runs
// while the old fd is still open, so an Open from the handler gets a different fd number and a new
// generation, and CloseGen leaves that new connection alone.
void TTCPClient::CloseGen(uint64_t gen) {
    int fd;
    Notify f;
    {
        // What waits to be sent belongs to the connection that closes.
        std::lock_guard sendLock(sendMu_);
        std::lock_guard lk(mu_);
        if (state_ == State::Closed) return;
        if (gen != 0 && gen != gen_) return;  // a newer connection: not ours to close
        state_ = State::Closed;
        fd = fd_;
        fd_ = -1;
        gen_ = NextGen();
        f = onDisconnect_;
        out_.clear();
        queued_ = 0;
        // Before the event: its handler may look, or open the socket again.
        active_ = false;
    }
    if (f) f(*this);
    CloseSocket(fd);
    Wake();
}

// Atomic, so it is read without sendMu_; the worker uses it through WantsWrite.
size_t TTCPClient::Queued() const {
    return queued_.load();
}

// The caller holds sendMu_ and io_ shared. Example: with 5000 bytes waiting, the kernel takes 3000
// and then would block, so 3000 are erased, queued_ becomes 2000 and 0 is returned. The worker
// then waits for POLLOUT. A send returning 0 counts as EPIPE, and MSG_NOSIGNAL avoids SIGPIPE on a
// closed peer.
int TTCPClient::FlushLocked(int fd) {
    size_t done = 0;
    int err = 0;
    while (done < out_.size()) {
        ssize_t n = ::send(fd, out_.data() + done, out_.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            done += size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        err = n < 0 ? errno : EPIPE;
        break;
    }
    out_.erase(out_.begin(), out_.begin() + std::ptrdiff_t(done));
    queued_ = out_.size();
    return err;
}

// The limit counts the bytes already waiting plus the new ones. Example: with kMaxQueued minus 100
// bytes waiting, a 200-byte send is refused and logged. Nothing is queued, 0 is returned and the
// connection stays open.
int TTCPClient::Send(const void* buf, int len) {
    if (!buf || len <= 0) return 0;
    int err = 0;
    size_t waiting = 0;
    uint64_t gen;
    {
        std::lock_guard sendLock(sendMu_);
        std::shared_lock io(io_);
        int fd;
        {
            std::lock_guard lk(mu_);
            if (state_ != State::Connected) return 0;
            fd = fd_;
            gen = gen_;
        }
        waiting = out_.size();
        if (waiting + size_t(len) <= kMaxQueued) {
            // Behind what already waits, so the bytes keep their order.
            auto p = static_cast<const uint8_t*>(buf);
            out_.insert(out_.end(), p, p + len);
            queued_ = out_.size();
            // With bytes already waiting the worker is waiting for POLLOUT, so appending alone
            // keeps the order and the new bytes go out with the rest.
            if (waiting == 0) err = FlushLocked(fd);
            if (!err) {
                if (!out_.empty()) Wake();  // the worker sends the rest when there is room
                return len;
            }
            // The link cannot send any more: left waiting, the bytes would make the
            // worker fail and report the same error a second time.
            out_.clear();
            queued_ = 0;
        }
    }
    // Logged and reported with the locks released: the handlers may send or close.
    if (!err) {
        LogFmt(0, "Send fail: " + std::to_string(waiting) +
                      " bytes still wait for the connection to take them.");
        return 0;
    }
    Report(kErrSend, err);
    // As when the worker's send fails: the link ends, unless the handler already
    // closed it or opened a new one.
    CloseGen(gen);
    return 0;
}

// Example: a refused connect wakes with POLLOUT and SO_ERROR ECONNREFUSED. That is reported as
// kErrConnect with code 10061, and CloseGen then fires OnDisconnect.
void TTCPClient::Dispatch(int fd, short revents, State state, uint64_t gen) {
    if (state == State::Connecting) {
        const auto pending = PendingError(fd, gen);
        if (!pending) return;
        const int err = *pending;
        if (err != 0 || (revents & (POLLERR | POLLHUP))) {
            if (!Current(gen)) return;
            Report(kErrConnect, err ? err : ECONNREFUSED);
            CloseGen(gen);
            return;
        }
        Notify f;
        {
            std::lock_guard lk(mu_);
            // Checked again under mu_: a Close on another thread may have ended this connection
            // after the pending error was read.
            if (state_ != State::Connecting || gen_ != gen) return;
            state_ = State::Connected;
            f = onConnect_;
        }
        if (f) f(*this);
        return;
    }
    if ((revents & POLLOUT) && !(revents & (POLLERR | POLLHUP))) {
        int err = 0;
        {
            std::lock_guard sendLock(sendMu_);
            std::shared_lock io(io_);
            // The flush runs only while the generation is current, so it never writes to an fd
            // that a newer connection may have reused.
            if (Current(gen)) err = FlushLocked(fd);
        }
        if (err) {
            if (Current(gen)) Report(kErrSend, err);
            CloseGen(gen);
            return;
        }
    }
    if (revents & POLLIN) {
        ssize_t n;
        int err = 0;
        {
            // The waited fd is used only while it is still ours: a close waits for io_.
            std::shared_lock io(io_);
            if (!Current(gen)) return;
            char c;
            // Peeking one byte tells data from an orderly end without taking anything, so the read
            // handler still finds all the bytes. A result of 0 means the peer closed: the
            // connection ends without an error report.
            n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
            if (n < 0) err = errno;
        }
        if (n > 0) {
            FireRead();
            return;
        }
        if (n < 0 && (err == EAGAIN || err == EWOULDBLOCK || err == EINTR)) return;
        if (n < 0 && Current(gen)) Report(kErrClose, err);
        CloseGen(gen);
        return;
    }
    // Reached only when there was no input; a pending error of 0 closes without a report.
    if (revents & (POLLERR | POLLHUP)) {
        const auto err = PendingError(fd, gen);
        if (!err) return;
        if (*err && Current(gen)) Report(kErrClose, *err);
        CloseGen(gen);
    }
}

// ---------------------------------------------------------------- UDP

TUDP2::TUDP2(jx::TLogMethod log) : TCoustmSockt2(std::move(log)) {
    StartThread();
}

TUDP2::~TUDP2() {
    Close();
    StopThread();
}

uint16_t TUDP2::LocalPort() const {
    std::lock_guard lk(mu_);
    return localPort_;
}

void TUDP2::SetLocalPort(uint16_t p) {
    bool reopen;
    {
        std::lock_guard lk(mu_);
        reopen = p != localPort_ && active_;
        localPort_ = p;
    }
    if (reopen) {
        Close();
        Open();
    }
}

// There is no connect: the state goes straight to Connected, so the worker waits for input at
// once. A bind failure closes the fd and returns false without reporting an error.
bool TUDP2::Open() {
    uint16_t port;
    bool bindLocal;
    std::string localAddr;
    {
        std::lock_guard lk(mu_);
        if (state_ != State::Closed) return false;
        port = localPort_;
        bindLocal = bindLocal_;
        localAddr = localAddress_;
    }
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        Report(kErrSocket, errno);
        return false;
    }
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    if (bindLocal) inet_pton(AF_INET, localAddr.c_str(), &local.sin_addr);
    socklen_t len = sizeof local;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) {
        ::close(fd);
        return false;
    }
    {
        std::lock_guard lk(mu_);
        fd_ = fd;
        state_ = State::Connected;
        // Read back through getsockname, so a requested port of 0 is replaced by the port the
        // system chose.
        localPort_ = ntohs(local.sin_port);
        gen_ = NextGen();
        active_ = true;
    }
    Wake();
    return true;
}

// Unlike the TCP client, there is no disconnect event.
void TUDP2::Close() {
    int fd;
    {
        std::lock_guard lk(mu_);
        if (state_ == State::Closed) return;
        state_ = State::Closed;
        fd = fd_;
        fd_ = -1;
        gen_ = NextGen();
        active_ = false;
    }
    CloseSocket(fd);
    Wake();
}

// A datagram longer than size is cut, and the returned count is the bytes copied. Errors,
// including would-block, return -1.
int TUDP2::ReceiveFrom(void* buf, int size, uint16_t& port, std::string& address) {
    std::shared_lock io(io_);
    int fd = Handle();
    if (fd < 0 || !buf || size <= 0) return -1;
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n =
        ::recvfrom(fd, buf, size_t(size), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) return -1;
    char text[INET_ADDRSTRLEN];
    address = IPv4Text(ntohl(from.sin_addr.s_addr), text);
    port = ntohs(from.sin_port);
    return int(n);
}

// count_ is reset first, so the batch is empty whenever -1 is returned. Arm runs before every
// recvmmsg, which takes up to Slots() datagrams without blocking.
int TUDP2::ReceiveBatch(TUdpBatch& batch) {
    batch.count_ = 0;
    std::shared_lock io(io_);
    int fd = Handle();
    if (fd < 0 || batch.msgs_.empty()) return -1;
    batch.Arm();
    int n = ::recvmmsg(fd, batch.msgs_.data(), unsigned(batch.msgs_.size()), MSG_DONTWAIT, nullptr);
    if (n <= 0) return -1;
    batch.count_ = size_t(n);
    return n;
}

// The address is resolved on every call. A name that does not resolve is reported as EHOSTUNREACH,
// which gives code 10065, "No route to host".
int TUDP2::SendTo(const void* buf, int len, uint16_t port, const std::string& address) {
    if (!buf || len <= 0 || Handle() < 0) return 0;
    sockaddr_in to{};
    if (!ResolveIPv4(address, port, to)) {
        Report(kErrSend, EHOSTUNREACH);
        return 0;
    }
    return SendToAddress(buf, len, to);
}

// No lookup is needed: the host-order fields are converted to network order directly.
int TUDP2::SendTo(const void* buf, int len, const TIPv4Endpoint& to) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(to.Port);
    sa.sin_addr.s_addr = htonl(to.Ip);
    return SendToAddress(buf, len, sa);
}

// Would-block returns 0 without a report. Other errors are reported after io_ is released.
int TUDP2::SendToAddress(const void* buf, int len, const sockaddr_in& to) {
    int err = 0;
    {
        std::shared_lock io(io_);
        int fd = Handle();
        if (fd < 0 || !buf || len <= 0) return 0;
        ssize_t n = ::sendto(fd, buf, size_t(len), MSG_DONTWAIT,
                             reinterpret_cast<const sockaddr*>(&to), sizeof to);
        if (n >= 0) return int(n);
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        err = errno;
    }
    // Reported with the socket lock released: the error handler may close the socket.
    Report(kErrSend, err);
    return 0;
}

// A pending socket error is read, which clears it, and input is left for the next wait. poll
// reports readiness again as long as data waits, so that input is not lost.
void TUDP2::Dispatch(int fd, short revents, State, uint64_t gen) {
    if (revents & POLLERR) {
        const auto err = PendingError(fd, gen);
        if (err && *err) Report(kErrRead, *err);
        return;
    }
    if (revents & POLLIN) FireRead();
}

}  // namespace morvandel
