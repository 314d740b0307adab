/*
 * Encodes Value trees to MessagePack and decodes them back, with limits on size and depth. Frames
 * go over non-blocking sockets as a 4-byte big-endian length followed by the payload. Every wait
 * goes through waitFor, which honours a shared deadline and an optional cancel descriptor.
 * connectTo first resolves the host: numeric text is parsed directly, and names are looked up
 * asynchronously. A lookup still running at the deadline is parked in a mutex-guarded list and
 * freed by a later sweep. connectTo then tries each resulting address in turn.
 */
#define MSGPACK_NO_BOOST
#include "dsproto/Codec.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <msgpack.hpp>
#include <mutex>
#include <vector>

namespace dsproto {

namespace {

// Decoding enforces this bound twice: as the unpacker's depth limit and in convert's own depth
// check.
constexpr size_t kMaxDepth = 32;

// Always a float 64: the packer would write an integral double as an integer.
void packDouble(msgpack::sbuffer& buf, double d) {
    uint64_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    char out[9];
    out[0] = static_cast<char>(0xcb);
    // Writes the IEEE bits most significant byte first; 1.0 has bits 0x3FF0000000000000 and
    // becomes cb 3f f0 00 00 00 00 00 00.
    for (int i = 0; i < 8; ++i) out[1 + i] = static_cast<char>(bits >> (56 - 8 * i));
    buf.write(out, sizeof out);
}

// Takes the raw buffer as well as the packer because packDouble writes bytes directly into the
// same buffer, which keeps the output in order.
void pack(msgpack::sbuffer& buf, msgpack::packer<msgpack::sbuffer>& pk, const Value& v) {
    const auto& s = v.storage();
    if (v.isNull()) {
        pk.pack_nil();
    } else if (auto* b = std::get_if<bool>(&s)) {
        *b ? pk.pack_true() : pk.pack_false();
    } else if (auto* i = std::get_if<int64_t>(&s)) {
        pk.pack_int64(*i);
    } else if (auto* d = std::get_if<double>(&s)) {
        packDouble(buf, *d);
    } else if (auto* t = std::get_if<std::string>(&s)) {
        // A string is packed as a length header followed by its bytes, with no terminator.
        pk.pack_str(static_cast<uint32_t>(t->size()));
        pk.pack_str_body(t->data(), static_cast<uint32_t>(t->size()));
    } else if (auto* a = std::get_if<Array>(&s)) {
        pk.pack_array(static_cast<uint32_t>(a->size()));
        for (const auto& e : *a) pack(buf, pk, e);
    } else {
        // Only the shared Table alternative is left here; it is written as a two-entry map with
        // "columns" first, then "rows" as an array of row arrays.
        const Table& tb = v.table();
        pk.pack_map(2);
        pk.pack(std::string("columns"));
        pk.pack_array(static_cast<uint32_t>(tb.columns.size()));
        for (const auto& c : tb.columns) pk.pack(c);
        pk.pack(std::string("rows"));
        pk.pack_array(static_cast<uint32_t>(tb.rows.size()));
        for (const auto& row : tb.rows) {
            pk.pack_array(static_cast<uint32_t>(row.size()));
            for (const auto& cell : row) pack(buf, pk, cell);
        }
    }
}

Value convert(const msgpack::object& o, size_t depth);

// Accepts exactly two entries, each an array, whose keys are "columns" and "rows". A repeated key
// falls into the final else branch and throws, so a two-entry map that passes the loop always has
// both. Key matching is case sensitive.
Table convertTable(const msgpack::object& o, size_t depth) {
    const msgpack::object_map& m = o.via.map;
    if (m.size != 2) throw ProtocolError("data packet needs columns and rows");
    Table t;
    bool haveCols = false, haveRows = false;
    for (uint32_t i = 0; i < m.size; ++i) {
        const auto& kv = m.ptr[i];
        if (kv.key.type != msgpack::type::STR) throw ProtocolError("data packet key is not text");
        std::string key(kv.key.via.str.ptr, kv.key.via.str.size);
        if (kv.val.type != msgpack::type::ARRAY)
            throw ProtocolError("data packet part is not an array");
        const auto& arr = kv.val.via.array;
        if (key == "columns" && !haveCols) {
            haveCols = true;
            for (uint32_t c = 0; c < arr.size; ++c) {
                if (arr.ptr[c].type != msgpack::type::STR)
                    throw ProtocolError("column name is not text");
                t.columns.emplace_back(arr.ptr[c].via.str.ptr, arr.ptr[c].via.str.size);
            }
        } else if (key == "rows" && !haveRows) {
            haveRows = true;
            for (uint32_t r = 0; r < arr.size; ++r) {
                const auto& row = arr.ptr[r];
                if (row.type != msgpack::type::ARRAY) throw ProtocolError("row is not an array");
                std::vector<Value> cells;
                for (uint32_t c = 0; c < row.via.array.size; ++c) {
                    Value cell = convert(row.via.array.ptr[c], depth + 1);
                    // Cells may hold only scalars, which keeps every cell readable by the Value
                    // as* readers.
                    if (cell.isArray() || cell.isTable())
                        throw ProtocolError("cell is not a scalar");
                    cells.push_back(std::move(cell));
                }
                t.rows.push_back(std::move(cells));
            }
        } else {
            throw ProtocolError("unexpected data packet part '" + key + "'");
        }
    }
    // The width check runs after the loop because the map may list rows before columns; with 3
    // columns, a row of 2 cells is rejected.
    for (const auto& row : t.rows)
        if (row.size() != t.columns.size())
            throw ProtocolError("row width differs from the columns");
    return t;
}

// Maps always become Tables. Positive integers above INT64_MAX are rejected, while negative ones
// fit int64 as they are. FLOAT32 values arrive already widened in via.f64. Binary and extension
// types reach the default branch.
Value convert(const msgpack::object& o, size_t depth) {
    if (depth > kMaxDepth) throw ProtocolError("message nested too deeply");
    switch (o.type) {
        case msgpack::type::NIL:
            return Value();
        case msgpack::type::BOOLEAN:
            return Value(o.via.boolean);
        case msgpack::type::POSITIVE_INTEGER:
            if (o.via.u64 > static_cast<uint64_t>(INT64_MAX))
                throw ProtocolError("integer too large");
            return Value(static_cast<int64_t>(o.via.u64));
        case msgpack::type::NEGATIVE_INTEGER:
            return Value(o.via.i64);
        case msgpack::type::FLOAT32:
        case msgpack::type::FLOAT64:
            return Value(o.via.f64);
        case msgpack::type::STR:
            return Value(std::string(o.via.str.ptr, o.via.str.size));
        case msgpack::type::ARRAY: {
            Array a;
            a.reserve(o.via.array.size);
            for (uint32_t i = 0; i < o.via.array.size; ++i)
                a.push_back(convert(o.via.array.ptr[i], depth + 1));
            return Value(std::move(a));
        }
        case msgpack::type::MAP:
            return Value(convertTable(o, depth));
        default:
            throw ProtocolError("unsupported value type in message");
    }
}

// Polls in slices of at most one second and recomputes the time left before each slice; with 2500
// ms left, the slices are 1000, 1000 and 500 ms. The cancel check comes before readiness, so
// cancellation wins even when data is waiting. The fd's revents, which may be POLLERR or POLLHUP,
// are returned for the following recv or send to surface the error. Only a timeout sets timedOut.
int waitFor(int fd, short events, Deadline deadline, int cancelFd) {
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) throw LinkError("timed out waiting for the data server link", true);
        pollfd p[2] = {{fd, events, 0}, {cancelFd, POLLIN, 0}};
        // With cancelFd at -1 only the first entry is polled, so the -1 descriptor is never passed
        // to poll.
        int n = ::poll(p, cancelFd >= 0 ? 2 : 1,
                       static_cast<int>(std::min<int64_t>(left.count(), 1000)));
        if (n < 0) {
            if (errno == EINTR) continue;
            throw LinkError(std::string("poll: ") + std::strerror(errno), false);
        }
        if (cancelFd >= 0 && (p[1].revents & POLLIN)) throw LinkError("link cancelled", false);
        if (n > 0 && p[0].revents) return p[0].revents;
    }
}

// Loops until all len bytes have arrived. A zero-byte recv means the peer closed mid-read and is
// reported as a link error, not a timeout. EAGAIN after a wakeup simply waits again.
void readExact(int fd, char* buf, size_t len, Deadline deadline, int cancelFd) {
    size_t got = 0;
    while (got < len) {
        waitFor(fd, POLLIN, deadline, cancelFd);
        ssize_t n = ::recv(fd, buf + got, len - got, 0);
        if (n == 0) throw LinkError("the data server link was closed", false);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            throw LinkError(std::string("receive: ") + std::strerror(errno), false);
        }
        got += static_cast<size_t>(n);
    }
}

}  // namespace

std::string encode(const Value& v) {
    msgpack::sbuffer buf;
    msgpack::packer<msgpack::sbuffer> pk(buf);
    pack(buf, pk, v);
    return std::string(buf.data(), buf.size());
}

Value decode(std::string_view bytes) {
    try {
        std::size_t off = 0;
        // Limits keep a hostile frame from making the parser allocate without bound.
        msgpack::unpack_limit limit(1u << 20, 1024, kMaxFrame, kMaxFrame, 0, kMaxDepth);
        msgpack::object_handle oh =
            msgpack::unpack(bytes.data(), bytes.size(), off, nullptr, nullptr, limit);
        // A buffer holding one value plus extra bytes is rejected, so each frame carries exactly
        // one message.
        if (off != bytes.size()) throw ProtocolError("trailing bytes after the message");
        return convert(oh.get(), 0);
    } catch (const ProtocolError&) {
        throw;
    } catch (const std::exception& e) {
        throw ProtocolError(std::string("malformed message: ") + e.what());
    }
}

// Builds the header and payload into one string so that a single send loop covers both; a 300-byte
// payload gets the header 00 00 01 2c.
void writeFrame(int fd, std::string_view payload, Deadline deadline, int cancelFd) {
    if (payload.size() > kMaxFrame) throw ProtocolError("message too large");
    std::string frame(4, '\0');
    uint32_t n = static_cast<uint32_t>(payload.size());
    frame[0] = static_cast<char>(n >> 24);
    frame[1] = static_cast<char>(n >> 16);
    frame[2] = static_cast<char>(n >> 8);
    frame[3] = static_cast<char>(n);
    frame.append(payload);
    size_t sent = 0;
    while (sent < frame.size()) {
        waitFor(fd, POLLOUT, deadline, cancelFd);
        // MSG_NOSIGNAL makes a send to a closed peer fail with an error instead of raising
        // SIGPIPE.
        ssize_t w = ::send(fd, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
        if (w < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            throw LinkError(std::string("send: ") + std::strerror(errno), false);
        }
        sent += static_cast<size_t>(w);
    }
}

// Both reads share one deadline, so a slow payload uses up the time left over from the header.
std::string readFrame(int fd, Deadline deadline, int cancelFd) {
    unsigned char head[4];
    readExact(fd, reinterpret_cast<char*>(head), 4, deadline, cancelFd);
    uint32_t n =
        (uint32_t(head[0]) << 24) | (uint32_t(head[1]) << 16) | (uint32_t(head[2]) << 8) | head[3];
    // A zero length is rejected here, as is anything above kMaxFrame, before any buffer is
    // allocated.
    if (n == 0 || n > kMaxFrame) throw ProtocolError("bad frame length " + std::to_string(n));
    std::string payload(n, '\0');
    readExact(fd, payload.data(), n, deadline, cancelFd);
    return payload;
}

namespace {

// A name lookup that may outlive its caller: a lookup that is still running at
// the deadline is parked here and freed once the resolver has finished with it.
struct Lookup {
    // cb points into host, service and hints, so they live in the same heap object for as long as
    // the resolver may read them.
    std::string host, service;
    addrinfo hints{};
    gaicb cb{};
};
// Guards parked, which name lookups from any thread may sweep or extend.
std::mutex parkedMutex;
std::vector<std::unique_ptr<Lookup>> parked;

// Frees every parked lookup the resolver has finished with, together with any result it produced.
// It runs only at the start of a name lookup, so finished entries stay parked until the next one.
void sweepParked() {
    std::lock_guard<std::mutex> lock(parkedMutex);
    for (auto it = parked.begin(); it != parked.end();) {
        if (gai_error(&(*it)->cb) != EAI_INPROGRESS) {
            if ((*it)->cb.ar_result) ::freeaddrinfo((*it)->cb.ar_result);
            it = parked.erase(it);
        } else {
            ++it;
        }
    }
}

// The caller must free the returned list with freeaddrinfo. The first attempt uses AI_NUMERICHOST
// and AI_NUMERICSERV, so address text is parsed without any resolver query.
addrinfo* resolve(const std::string& host, uint16_t port, Deadline deadline) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* res = nullptr;
    std::string service = std::to_string(port);
    if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &res) == 0) return res;

    // A name: looked up asynchronously, so that a slow resolver cannot hold the caller.
    sweepParked();
    auto lookup = std::make_unique<Lookup>();
    lookup->host = host;
    lookup->service = service;
    lookup->hints.ai_family = AF_UNSPEC;
    lookup->hints.ai_socktype = SOCK_STREAM;
    lookup->cb.ar_name = lookup->host.c_str();
    lookup->cb.ar_service = lookup->service.c_str();
    lookup->cb.ar_request = &lookup->hints;
    // The asynchronous request carries no numeric flags, so the resolver can look up a real name
    // here.
    gaicb* list[1] = {&lookup->cb};
    if (getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr) != 0)
        throw LinkError("cannot resolve data server '" + host + "'", false);
    for (;;) {
        int err = gai_error(&lookup->cb);
        if (err != EAI_INPROGRESS) {
            if (err != 0)
                throw LinkError("cannot resolve data server '" + host + "': " + gai_strerror(err),
                                false);
            return lookup->cb.ar_result;
        }
        auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) break;
        auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
        // gai_suspend may return early on completion or a signal; the loop then rechecks the
        // status and the time left.
        gai_suspend(list, 1, &ts);
    }
    // If cancelling succeeds, the resolver no longer touches the request and the unique_ptr frees
    // it. Otherwise the request may still be running, so it is parked rather than destroyed.
    if (gai_cancel(&lookup->cb) != EAI_CANCELED) {
        std::lock_guard<std::mutex> lock(parkedMutex);
        parked.push_back(std::move(lookup));
    }
    throw LinkError("timed out resolving data server '" + host + "'", true);
}

}  // namespace

// Tries each resolved address in order with a non-blocking connect; the descriptor returned stays
// non-blocking, as the frame functions' poll loops expect.
int connectTo(const std::string& host, uint16_t port, Deadline deadline, int cancelFd) {
    addrinfo* res = resolve(host, port, deadline);
    std::string lastError = "no address";
    for (addrinfo* ai = res; ai; ai = ai->ai_next) {
        int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                          ai->ai_protocol);
        // A socket() failure moves on without updating lastError.
        if (fd < 0) continue;
        if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
            ::freeaddrinfo(res);
            return fd;
        }
        if (errno == EINPROGRESS) {
            try {
                waitFor(fd, POLLOUT, deadline, cancelFd);
                int err = 0;
                socklen_t len = sizeof err;
                ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
                if (err == 0) {
                    ::freeaddrinfo(res);
                    return fd;
                }
                // SO_ERROR reports why a pending connect failed; only the last failing address's
                // reason reaches the final message.
                lastError = std::strerror(err);
            } catch (...) {
                ::close(fd);
                ::freeaddrinfo(res);
                // A timeout or cancellation while waiting ends the whole attempt, and the
                // remaining addresses are not tried.
                throw;
            }
        } else {
            lastError = std::strerror(errno);
        }
        ::close(fd);
    }
    ::freeaddrinfo(res);
    throw LinkError("cannot connect to the data server: " + lastError, false);
}

Array makeReply(Value r1, Value r2) {
    return Array{Value(0), Value(0), std::move(r1), std::move(r2)};
}

Array makeRefusal(int32_t code) {
    return Array{Value(1), Value(0), Value(code)};
}

}  // namespace dsproto
