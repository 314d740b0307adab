// Socket layer: one shared worker thread waits (poll + eventfd) on every open
// socket of the process and reports connect, read, close and error conditions
// through events. Events of one socket never run concurrently and keep their order.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>

#include "foundation/JxSysUtils.h"

namespace morvandel {

// Error kinds passed to OnError.
enum SocketErrorKind : int {
    kErrSocket = 0,
    kErrSend = 1,
    kErrRead = 2,
    kErrConnect = 3,
    kErrClose = 4
};

// WinSock-style code (10061 ...) for an errno value, kept for log texts.
int WsaCodeFromErrno(int err);
// The text for a WinSock-style code; "No define ErrorCode" when unknown.
std::string SocketErrorText(int code);
// Dotted address of the local host name, empty on failure.
std::string LocalHostAddress();
// The dotted IPv4 address of a host name or address text; empty when it has none.
std::string HostIPv4(const std::string& host);

// An IPv4 address and port, both in host order: compared without text.
struct TIPv4Endpoint {
    uint32_t Ip = 0;
    uint16_t Port = 0;
    bool operator==(const TIPv4Endpoint&) const = default;
};

// The address of a dotted text exactly as IPv4Text writes it; false for any other text
// (names, leading zeros, ...), so that equal addresses mean equal texts.
bool ParseIPv4Text(const std::string& text, uint32_t& ip);
// Dotted text of an address in host order, into a buffer of at least 16 bytes.
const char* IPv4Text(uint32_t ip, char* out);

// Datagrams taken from a UDP socket by one call. The storage is made once and
// reused; every slot holds up to SlotSize bytes (longer datagrams are cut, as
// by ReceiveFrom).
class TUdpBatch {
public:
    TUdpBatch(size_t slots, size_t slotSize);
    TUdpBatch(const TUdpBatch&) = delete;
    TUdpBatch& operator=(const TUdpBatch&) = delete;

    size_t Slots() const { return msgs_.size(); }
    size_t SlotSize() const { return slotSize_; }
    // Datagrams of the last read.
    size_t Count() const { return count_; }
    uint8_t* Data(size_t i) { return storage_.data() + i * slotSize_; }
    int Length(size_t i) const;
    TIPv4Endpoint Source(size_t i) const;

private:
    friend class TUDP2;
    // Readies the headers for a read (the kernel writes into them).
    void Arm();

    size_t slotSize_;
    size_t count_ = 0;
    std::vector<uint8_t> storage_;
    std::vector<struct iovec> iov_;
    std::vector<struct sockaddr_in> from_;
    std::vector<struct mmsghdr> msgs_;
};

class TSocketLoop;

class TCoustmSockt2 : public jx::TJxObject {
public:
    using Notify = std::function<void(TCoustmSockt2& sender)>;
    using ErrorNotify =
        std::function<void(TCoustmSockt2& sender, int kind, const std::string& text, int code)>;

    explicit TCoustmSockt2(jx::TLogMethod log);
    ~TCoustmSockt2() override;

    bool Active() const { return active_.load(); }
    void SetBindLocal(bool v) { bindLocal_ = v; }
    std::string LocalAddress() const;
    void SetLocalAddress(const std::string& a);
    uint32_t UserValue() const { return userValue_; }
    void SetUserValue(uint32_t v) { userValue_ = v; }
    int Handle() const;

    void SetActive(bool v);
    virtual bool Open() = 0;
    virtual void Close() = 0;
    // 0 when nothing is waiting or on an error (reported with kind 2).
    int Receive(void* buf, int size);
    // Bytes waiting to be read.
    int Available();

    void SetOnRead(Notify f);
    void SetOnError(ErrorNotify f);

protected:
    enum class State { Closed, Connecting, Connected };

    // Joins the shared worker.
    void StartThread();
    // Leaves the worker; once it returns no event of this socket runs. Derived
    // destructors call it while their members exist.
    void StopThread();
    void Wake();
    // A generation number no other socket of the process uses.
    static uint64_t NextGen();
    void Report(int kind, int err);
    void FireRead();
    // True while gen is the generation of the open socket.
    bool Current(uint64_t gen) const;
    // The pending error (SO_ERROR) of the waited fd; nothing once the socket moved on.
    // The fd is read under io_, so a close on another thread waits for it.
    std::optional<int> PendingError(int fd, uint64_t gen);
    // gen: the socket generation the wait was for; a newer socket is left alone.
    virtual void Dispatch(int fd, short revents, State state, uint64_t gen) = 0;
    // Shuts down, drains and closes fd once no call is using it.
    void CloseSocket(int fd);
    // True while bytes wait for room in the socket: the worker then also waits to write.
    virtual bool WantsWrite() const { return false; }

    mutable std::mutex mu_;  // fd_, state_, gen_, events
    std::shared_mutex io_;   // held shared by calls that use fd_, exclusive to close it
    int fd_ = -1;
    State state_ = State::Closed;
    uint64_t gen_ = 0;
    std::atomic<bool> active_{false};
    bool bindLocal_ = false;
    std::string localAddress_;
    uint32_t userValue_ = 0;
    Notify onRead_;
    ErrorNotify onError_;

private:
    friend class TSocketLoop;
    // Handles what the wait found for the socket of generation gen; false when the
    // socket has changed since (nothing done).
    bool Serve(int fd, short revents, State state, uint64_t gen);
    std::shared_ptr<TSocketLoop> loop_;
};

// TCP client: non-blocking connect; every end of a connection passes through
// OnDisconnect once. Sends are serialised and finished.
class TTCPClient : public TCoustmSockt2 {
public:
    explicit TTCPClient(jx::TLogMethod log = {});
    ~TTCPClient() override;

    std::string Host() const;
    uint16_t Port() const;
    void SetHost(const std::string& h);
    // A different port on an active client closes and opens it again.
    void SetPort(uint16_t p);
    void SetLocalPort(uint16_t p) { localPort_ = p; }

    // False when already connecting or connected, or when the start fails.
    bool Open() override;
    void Close() override;
    // The count taken (all of it) or 0. What the socket has no room for waits in
    // order and goes out from the worker, so the caller never waits on the network;
    // with kMaxQueued bytes already waiting the send fails at once with a log line.
    // Errors other than would-block are reported (kind 1).
    int Send(const void* buf, int len);
    bool Connected() const;
    // Bytes waiting for room in the socket.
    size_t Queued() const;
    static constexpr size_t kMaxQueued = 1 << 20;

    void SetOnConnect(Notify f);
    void SetOnDisconnect(Notify f);

protected:
    void Dispatch(int fd, short revents, State state, uint64_t gen) override;
    bool WantsWrite() const override { return queued_.load() > 0; }

private:
    // Closes the connection of generation gen only (0: whatever is open).
    void CloseGen(uint64_t gen);
    // Sends what waits, as far as the socket takes it; the error number, 0 when none.
    int FlushLocked(int fd);
    std::string host_;
    uint16_t port_ = 0;
    uint16_t localPort_ = 0;
    mutable std::mutex sendMu_;  // out_ and the order of bytes on the socket
    std::vector<uint8_t> out_;
    std::atomic<size_t> queued_{0};
    Notify onConnect_;
    Notify onDisconnect_;
};

// UDP socket bound to a local port (0: the system chooses, stored after opening).
class TUDP2 : public TCoustmSockt2 {
public:
    explicit TUDP2(jx::TLogMethod log = {});
    ~TUDP2() override;
    uint16_t LocalPort() const;
    void SetLocalPort(uint16_t p);
    bool Open() override;
    void Close() override;
    // Count, or -1 on an error (not reported); the sender's address and port.
    int ReceiveFrom(void* buf, int size, uint16_t& port, std::string& address);
    // What waits, up to the batch's slots, in one call: the count (also batch.Count()),
    // or -1 when nothing waits or on an error (not reported; the batch is then empty).
    // Fewer than the slots means the socket was found empty: the worker's next wait
    // reports what comes later, so a reader need not ask again.
    int ReceiveBatch(TUdpBatch& batch);
    // 0 on failure (reported with kind 1 unless it would block).
    int SendTo(const void* buf, int len, uint16_t port, const std::string& address);
    // The same to an address already known as a number.
    int SendTo(const void* buf, int len, const TIPv4Endpoint& to);

protected:
    void Dispatch(int fd, short revents, State state, uint64_t gen) override;

private:
    int SendToAddress(const void* buf, int len, const sockaddr_in& to);
    uint16_t localPort_ = 0;
};

}  // namespace morvandel
