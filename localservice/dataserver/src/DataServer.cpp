/*
 * Runs a TCP server that answers framed, encoded command arrays for a set of demo accounts, and
 * can inject faults per command for tests. Start binds the listener and starts an accept thread;
 * each accepted connection gets its own worker thread running serve. serve reads frames, counts
 * and records each command, applies any configured fault, and otherwise passes the request to
 * handle. handle checks the account number and password key under mutex_, then dispatches to
 * handleAccount, and when a DataStore is configured it saves the changed account, restoring the
 * prior state if the save fails. Stop signals an eventfd that every poll watches, then joins all
 * threads.
 */
#include "localdataserver/DataServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "dsproto/Codec.h"
#include "foundation/AsciiText.h"
#include "localdataserver/DataStore.h"
#include "localservice/limits.h"

namespace localdataserver {

using dsproto::Array;
using dsproto::Table;
using dsproto::Value;

namespace {

// The tables whose versions every new account starts with and PutAccount bumps; downloadTable
// answers exactly these four names.
const char* const kTables[] = {"NUVFRIENDGROUP", "NUVFRIENDLIST", "NUVFRIENDS", "NUVMYINFO"};

// Column order of every profileTable row: UserID comes from the account number, the rest from the
// profile map, with null for names the profile lacks.
const char* const kProfileColumns[] = {"UserID",
                                       "UserName",
                                       "Sex",
                                       "BirthDay",
                                       "Age",
                                       "Alias",
                                       "Mobile",
                                       "EMail",
                                       "CountryCode",
                                       "ProvinceCode",
                                       "CityCode",
                                       "UserWork",
                                       "DefaultLang",
                                       "CompanyName",
                                       "DeptName",
                                       "HeadShip",
                                       "Trade",
                                       "CompanyAddress",
                                       "CompanyURL",
                                       "PostCode",
                                       "APhone",
                                       "CPhone",
                                       "MPhone",
                                       "HPhone",
                                       "FaxNumber",
                                       "PublishEmail",
                                       "SelfDesc",
                                       "VIPType",
                                       "PublishStyle",
                                       "BaseInfoStyle",
                                       "COUNTRY_REGION",
                                       "STATE_PROVINCE",
                                       "CITY",
                                       "Occupation"};

// A request can wait this long for its bytes before the link is dropped.
constexpr auto kReadTimeout = std::chrono::seconds(30);

// Compares two keys ignoring ASCII case. Keys of different lengths fail at once; otherwise the XOR
// of each lowered pair is ORed into diff, so every character is visited wherever the first
// difference lies. Example: "AbC" and "abc" lower to the same bytes, diff stays 0, and the result
// is true.
bool sameKey(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    unsigned diff = 0;
    for (size_t i = 0; i < a.size(); ++i)
        diff |= static_cast<unsigned>(jx::AsciiLower(a[i]) ^ jx::AsciiLower(b[i]));
    return diff == 0;
}

// Returns a reference in every case: an absent name yields the function-static null Value, so
// callers may hold the result without a copy.
const Value& field(const DemoAccount& a, const std::string& name) {
    static const Value null;
    auto it = a.profile.find(name);
    return it == a.profile.end() ? null : it->second;
}

// The commands that change an account (the offline requests are handed out once).
bool changes(uint32_t cmd) {
    // handle uses this to decide whether a successful reply must first be written to the data
    // file.
    switch (cmd) {
        case dsproto::kUploadFriendData:
        case dsproto::kAddFriendGroup:
        case dsproto::kDeleteFriendGroup:
        case dsproto::kRenameFriendGroup:
        case dsproto::kAddFriend:
        case dsproto::kRemoveFriend:
        case dsproto::kMoveFriend:
        case dsproto::kOfflineRequests:
            return true;
        default:
            return false;
    }
}

// Thrown by the argument helpers below; handle turns it into a kBadArguments refusal.
struct BadArguments : std::runtime_error {
    BadArguments() : std::runtime_error("bad arguments") {}
};

// Bounds-checked access: a missing argument becomes BadArguments instead of undefined behaviour.
const Value& arg(const Array& args, size_t i) {
    if (i >= args.size()) throw BadArguments();
    return args[i];
}

// Any other failure of asInt, such as a wrong value type, is turned into BadArguments, so a
// malformed argument becomes a refusal rather than dropping the connection. The value is narrowed
// to 32 bits.
int32_t intArg(const Array& args, size_t i) {
    try {
        return static_cast<int32_t>(arg(args, i).asInt());
    } catch (const BadArguments&) {
        throw;
    } catch (const std::exception&) {
        throw BadArguments();
    }
}

// Arrays and tables are refused; any other value kind is converted with asText.
std::string textArg(const Array& args, size_t i) {
    const Value& v = arg(args, i);
    if (v.isArray() || v.isTable()) throw BadArguments();
    return v.asText();
}

// Waits until fd is readable; LinkError when the deadline passes or the server stops.
void waitReadable(int fd, dsproto::Deadline deadline, int stopFd) {
    // Polls in slices of at most one second, recomputing the time left each pass so EINTR and
    // spurious wakeups never extend the deadline. The stop descriptor is checked before the
    // socket, so a stop wins when both are ready. Only the timeout sets the LinkError flag to
    // true.
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) throw dsproto::LinkError("request timed out", true);
        pollfd p[2] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
        int n = ::poll(p, 2, static_cast<int>(std::min<int64_t>(left.count(), 1000)));
        if (n < 0 && errno != EINTR) throw dsproto::LinkError("poll failed", false);
        if (p[1].revents) throw dsproto::LinkError("server stopping", false);
        if (n > 0 && p[0].revents) return;
    }
}

// One request frame. Its bytes are kept as they arrive, never ahead of them: a length
// announced but not sent costs nothing.
std::string readRequest(int fd, dsproto::Deadline deadline, int stopFd) {
    // Two phases in one loop: first want is 4 header bytes, holding a big-endian length; then the
    // buffer is cleared and want becomes that length. Each recv is limited to want minus what is
    // held, so bytes of a following frame are never consumed. Example: header 00 00 01 00 gives
    // len 256, and the loop then gathers exactly 256 payload bytes.
    std::string bytes;
    std::size_t want = 4;
    bool headRead = false;
    // 64 KiB stack buffer; a larger frame simply takes several passes.
    char chunk[64 * 1024];
    while (bytes.size() < want) {
        waitReadable(fd, deadline, stopFd);
        const std::size_t room = std::min(sizeof chunk, want - bytes.size());
        ssize_t n = ::recv(fd, chunk, room, 0);
        // Accepted sockets are non-blocking, so recv may still report EAGAIN after poll; those
        // cases wait again.
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        // n == 0 means the peer closed; serve treats the LinkError as the end of the connection.
        if (n <= 0) throw dsproto::LinkError("link closed", false);
        bytes.append(chunk, static_cast<std::size_t>(n));
        // The room limit ensures the header phase stops at exactly 4 bytes, so this check runs
        // once per frame. A zero or oversized length raises ProtocolError, which serve does not
        // take for a normal close.
        if (!headRead && bytes.size() == 4) {
            const auto* h = reinterpret_cast<const unsigned char*>(bytes.data());
            const uint32_t len =
                uint32_t(h[0]) << 24 | uint32_t(h[1]) << 16 | uint32_t(h[2]) << 8 | h[3];
            if (len == 0 || len > dsproto::kMaxFrame)
                throw dsproto::ProtocolError("bad frame length " + std::to_string(len));
            headRead = true;
            bytes.clear();
            want = len;
        }
    }
    return bytes;
}

}  // namespace

// A non-positive searchPageSize falls back to 10 rows per page.
DataServer::DataServer(DataServerConfig config)
    : newestVersion_(std::move(config.newestVersion)),
      downloadAddress_(std::move(config.downloadAddress)),
      pageSize_(config.searchPageSize > 0 ? config.searchPageSize : 10),
      log_(std::move(config.log)) {
    // Only accounts named in the configuration are served: rows in the file for other numbers are
    // loaded but never used.
    std::map<int32_t, DataStore::Stored> stored;
    if (!config.storePath.empty()) {
        store_ = std::make_unique<DataStore>(config.storePath);
        stored = store_->Load();
        if (store_->ReadOnly())
            say("data file " + store_->Path() + " can only be read: every change is refused");
    }
    for (auto& a : config.accounts) {
        AccountState& s = accounts_[a.number];
        // A stored account keeps its file data and versions; only the password key is taken from
        // the configuration.
        if (auto it = stored.find(a.number); it != stored.end()) {
            s.data = std::move(it->second.data);
            s.data.passwordKey = a.passwordKey;  // the configuration owns the passwords
            s.versions = std::move(it->second.versions);
        } else {
            // An account not yet in the file starts from the configuration with every table at
            // version 1, and is written at once.
            s.data = std::move(a);
            for (const char* t : kTables) s.versions[t] = 1;
            // Served from memory when the file does not take it; its changes are refused.
            try {
                save(s);
            } catch (const appdb::DbError& e) {
                say("data file " + store_->Path() + ": account " + std::to_string(s.data.number) +
                    " not written: " + e.what());
            }
        }
    }
}

// Stopping here joins the accept and worker threads before the members they use are destroyed.
DataServer::~DataServer() {
    Stop();
}

// Without a store, changes live only in memory and this does nothing.
void DataServer::save(const AccountState& acc) {
    if (store_) store_->Save(acc.data, acc.versions);
}

// Listens on an IPv4 address; port 0 lets the system choose, and the real port is read back with
// getsockname and returned. Calling it twice throws logic_error. listenFd_ and stopFd_ are both
// set before the accept thread starts, since acceptLoop reads them.
uint16_t DataServer::Start(const std::string& address, uint16_t port) {
    if (listenFd_ >= 0) throw std::logic_error("data server already started");
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    if (::inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1)
        throw std::runtime_error("data server: bad address " + address);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw std::runtime_error(std::string("data server socket: ") + std::strerror(errno));
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::listen(fd, SOMAXCONN) != 0) {
        int err = errno;
        ::close(fd);
        throw std::runtime_error("data server cannot listen on " + address + ":" +
                                 std::to_string(port) + ": " + std::strerror(err));
    }
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    stopFd_ = ::eventfd(0, EFD_CLOEXEC);
    if (stopFd_ < 0) {
        ::close(fd);
        throw std::runtime_error("data server: eventfd failed");
    }
    listenFd_ = fd;
    acceptThread_ = std::thread([this] { acceptLoop(); });
    return ntohs(sa.sin_port);
}

// Does nothing when not started. The eventfd counter is written but never read, so it stays
// readable and every poll on it, in the accept loop and in all workers, sees the stop. The accept
// thread is joined first so no worker is added while workers are being joined; the descriptors are
// closed only after every thread that polls them has finished.
void DataServer::Stop() {
    if (listenFd_ < 0) return;
    uint64_t one = 1;
    (void)!::write(stopFd_, &one, sizeof one);
    if (acceptThread_.joinable()) acceptThread_.join();
    {
        std::lock_guard<std::mutex> lock(workersMutex_);
        for (auto& w : workers_) w.thread.join();
        workers_.clear();
    }
    ::close(listenFd_);
    ::close(stopFd_);
    listenFd_ = stopFd_ = -1;
}

// Sleeps in poll on the listener and the stop eventfd; a stop or a poll error other than EINTR
// ends the loop.
void DataServer::acceptLoop() {
    for (;;) {
        pollfd p[2] = {{listenFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
        int n = ::poll(p, 2, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (p[1].revents) return;
        // Readiness without POLLIN, such as an error condition, is skipped so accept is not called
        // without a pending connection.
        if (!(p[0].revents & POLLIN)) continue;
        sockaddr_in from{};
        socklen_t fromLen = sizeof from;
        int fd = ::accept4(listenFd_, reinterpret_cast<sockaddr*>(&from), &fromLen,
                           SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            // Out of descriptors: wait a little instead of spinning on the listener.
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                pollfd stop{stopFd_, POLLIN, 0};
                ::poll(&stop, 1, 200);
            }
            continue;
        }
        // The process-wide budget decides per remote address; a refused connection is closed at
        // once and a refusal note is logged when one is given.
        auto& budget = localservice::ConnectionBudget::Process();
        auto slot = budget.Take(from);
        if (!slot) {
            ::close(fd);
            if (auto note = budget.RefusalNote()) say(*note);
            continue;
        }
        // workersMutex_ is held while reaping and adding, so Stop never joins a list that is
        // changing under it.
        std::lock_guard<std::mutex> lock(workersMutex_);
        // Finished connections are joined here, so a long run does not pile them up.
        for (auto it = workers_.begin(); it != workers_.end();) {
            if (it->done) {
                it->thread.join();
                it = workers_.erase(it);
            } else {
                ++it;
            }
        }
        // The thread holds a reference to its own entry, so entries must stay in place while
        // others are added or erased. The connection slot is moved into the thread's closure and
        // so stays held while the connection is served.
        Worker& w = workers_.emplace_back();
        w.thread = std::thread([this, fd, &w, slot = std::move(slot)] {
            serve(fd);
            w.done = true;
        });
    }
}

// Serves frames one after another, each read with a fresh 30-second deadline. A LinkError while
// reading ends the loop quietly; any other exception, such as a bad frame length, undecodable
// bytes or a failed write, reaches the outer catch. Either way the socket is closed at the end,
// except in fault branches that close it and return themselves.
void DataServer::serve(int fd) {
    try {
        for (;;) {
            std::string frame;
            try {
                frame = readRequest(fd, std::chrono::steady_clock::now() + kReadTimeout, stopFd_);
            } catch (const dsproto::LinkError&) {
                break;  // the client closed the link (the normal end) or went silent
            }
            Value request = dsproto::decode(frame);
            if (!request.isArray() || request.array().empty())
                throw dsproto::ProtocolError("not a command");
            const Array& in = request.array();
            // A first element that is not an integer throws here and drops the connection.
            uint32_t cmd = static_cast<uint32_t>(in[0].asInt());
            Fault fault;
            {
                // The count and last request are recorded for every decoded command, including
                // faulted ones. A fault set for this command takes precedence over one set for
                // command 0, which applies to all other commands.
                std::lock_guard<std::mutex> lock(mutex_);
                ++counts_[cmd];
                lastRequests_[cmd] = in;
                auto it = faults_.find(cmd);
                if (it == faults_.end()) it = faults_.find(0);
                if (it != faults_.end()) fault = it->second;
            }
            Array reply;
            switch (fault.kind) {
                case Fault::Drop:
                    ::close(fd);
                    return;
                // Sends a fixed three-byte frame instead of a reply and keeps reading further
                // requests.
                case Fault::Garbage:
                    dsproto::writeFrame(fd, std::string("\xc1\x93\x00", 3),
                                        std::chrono::steady_clock::now() + kReadTimeout, stopFd_);
                    continue;
                // Reads and discards incoming bytes one at a time until the peer closes, poll
                // fails or the server stops.
                case Fault::Stall: {
                    // Hold the link without answering until the client gives up or we stop.
                    char c;
                    for (;;) {
                        pollfd p[2] = {{fd, POLLIN, 0}, {stopFd_, POLLIN, 0}};
                        if (::poll(p, 2, -1) < 0 && errno != EINTR) break;
                        if (p[1].revents) break;
                        if (p[0].revents && ::recv(fd, &c, 1, 0) <= 0) break;
                    }
                    ::close(fd);
                    return;
                }
                // Waits until the Hold fault is lifted, then answers normally; a closed peer or a
                // stop drops the link instead.
                case Fault::Hold:
                    if (!waitWhileHeld(fd, cmd)) {
                        ::close(fd);
                        return;
                    }
                    reply = handle(in);
                    break;
                case Fault::Refuse:
                    reply = dsproto::makeRefusal(fault.code);
                    break;
                case Fault::Answer:
                    reply = fault.answer;
                    break;
                case Fault::None:
                    reply = handle(in);
                    break;
            }
            // Every answer, refusal or canned reply is encoded as one value and written under a
            // 30-second deadline that also watches the stop eventfd.
            dsproto::writeFrame(fd, dsproto::encode(Value(reply)),
                                std::chrono::steady_clock::now() + kReadTimeout, stopFd_);
        }
    } catch (const std::exception&) {
        // Garbage from the client or a broken link: drop the connection.
    }
    ::close(fd);
}

// Checks every 5 ms whether a Hold fault still covers cmd, either its own or the command-0 one,
// and returns true once it has been removed or changed to another kind. Example: SetFault(cmd,
// Fault{}) erases the entry, the next pass finds nothing and returns true. It returns false when
// the server stops or the peer closes; MSG_PEEK leaves any pending request bytes unread.
bool DataServer::waitWhileHeld(int fd, uint32_t cmd) {
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            auto it = faults_.find(cmd);
            if (it == faults_.end()) it = faults_.find(0);
            if (it == faults_.end() || it->second.kind != Fault::Hold) return true;
        }
        // A test server: a short poll is simpler than waking the link on every change.
        pollfd p[2] = {{fd, POLLIN, 0}, {stopFd_, POLLIN, 0}};
        if (::poll(p, 2, 5) < 0 && errno != EINTR) return false;
        if (p[1].revents) return false;
        char c;
        if (p[0].revents && ::recv(fd, &c, 1, MSG_PEEK) <= 0) return false;
    }
}

// A None fault removes the entry, so commands fall back to the command-0 fault or to normal
// handling.
void DataServer::SetFault(uint32_t command, Fault fault) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (fault.kind == Fault::None)
        faults_.erase(command);
    else
        faults_[command] = fault;
}

// Zero for a command never received.
int DataServer::CommandCount(uint32_t command) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = counts_.find(command);
    return it == counts_.end() ? 0 : it->second;
}

// Zero when the account or the table name is unknown.
int32_t DataServer::TableVersion(int32_t number, const std::string& table) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const AccountState* a = find(number);
    if (!a) return 0;
    auto it = a->versions.find(table);
    return it == a->versions.end() ? 0 : it->second;
}

// The whole request array, including the account number and password key; empty if the command
// never arrived.
dsproto::Array DataServer::LastRequest(uint32_t command) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = lastRequests_.find(command);
    return it == lastRequests_.end() ? dsproto::Array{} : it->second;
}

// Returns a copy, or a default DemoAccount when the number is unknown.
DemoAccount DataServer::Account(int32_t number) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const AccountState* a = find(number);
    return a ? a->data : DemoAccount{};
}

// Creates or replaces the account and bumps all four table versions, so clients see every table as
// changed; a new account's versions go from 0 to 1. A save failure propagates to the caller.
void DataServer::PutAccount(const DemoAccount& account) {
    std::lock_guard<std::mutex> lock(mutex_);
    AccountState& s = accounts_[account.number];
    s.data = account;
    for (const char* t : kTables) s.versions[t] += 1;
    save(s);
}

DataServer::AccountState* DataServer::find(int32_t number) {
    auto it = accounts_.find(number);
    return it == accounts_.end() ? nullptr : &it->second;
}

const DataServer::AccountState* DataServer::find(int32_t number) const {
    auto it = accounts_.find(number);
    return it == accounts_.end() ? nullptr : &it->second;
}

// A table without a version entry starts at 0, so its first bump gives 1.
void DataServer::bump(AccountState& acc, const char* table) {
    acc.versions[table] += 1;
}

// A request is [command, account number, password key, arguments...]. kNewestVersion is answered
// without a login; any other command with fewer than three elements is refused as bad arguments.
// An unknown account, a key that is not text and a wrong key all get the same kBadLogin refusal.
Array DataServer::handle(const Array& in) {
    try {
        uint32_t cmd = static_cast<uint32_t>(in[0].asInt());
        std::lock_guard<std::mutex> lock(mutex_);
        if (cmd == dsproto::kNewestVersion)
            return dsproto::makeReply(newestVersion_, downloadAddress_);
        if (in.size() < 3) return dsproto::makeRefusal(kBadArguments);
        AccountState* acc = find(intArg(in, 1));
        if (!acc || !in[2].isText() || !sameKey(in[2].asText(), acc->data.passwordKey))
            return dsproto::makeRefusal(kBadLogin);
        Array args(in.begin() + 3, in.end());
        if (!store_) return handleAccount(cmd, *acc, args);
        // Answered only once the change is kept; a change that cannot be kept is undone
        // and refused.
        const AccountState before = *acc;
        Array reply = handleAccount(cmd, *acc, args);
        // Only a changing command whose reply starts with the integer 0 is saved; refusals and
        // read-only commands never touch the file.
        if (changes(cmd) && !reply.empty() && reply[0].isInt() && reply[0].asInt() == 0) {
            try {
                save(*acc);
            } catch (const appdb::DbError& e) {
                *acc = before;
                say("data file " + store_->Path() + ": change of " +
                    std::to_string(acc->data.number) + " not written: " + e.what());
                return dsproto::makeRefusal(kNotSaved);
            }
        }
        return reply;
    } catch (const BadArguments&) {
        return dsproto::makeRefusal(kBadArguments);
    }
}

// Numbers without an account are skipped, so the table can have fewer rows than users.
Table DataServer::profileTable(const std::vector<int32_t>& users) const {
    Table t;
    for (const char* c : kProfileColumns) t.columns.push_back(c);
    for (int32_t id : users) {
        const AccountState* a = find(id);
        if (!a) continue;
        std::vector<Value> row;
        for (const char* c : kProfileColumns)
            row.push_back(std::strcmp(c, "UserID") == 0 ? Value(id) : field(a->data, c));
        t.rows.push_back(std::move(row));
    }
    return t;
}

// Builds one of the four tables named in kTables; any other name throws out_of_range, which
// handleAccount turns into kUnknownTable.
Table DataServer::downloadTable(const AccountState& acc, const std::string& name) const {
    Table t;
    if (name == "NUVFRIENDGROUP") {
        t.columns = {"GroupID", "GroupName"};
        for (const auto& g : acc.data.groups) t.rows.push_back({Value(g.id), Value(g.caption)});
    } else if (name == "NUVFRIENDLIST") {
        t.columns = {"OwnerNuv", "UserID", "GroupID", "DisplayAs"};
        for (const auto& f : acc.data.friends)
            t.rows.push_back(
                {Value(acc.data.number), Value(f.userId), Value(f.groupId), Value(f.displayAs)});
    } else if (name == "NUVFRIENDS") {
        // Friend profiles in friend-list order, omitting friends whose number has no account here.
        std::vector<int32_t> ids;
        for (const auto& f : acc.data.friends) ids.push_back(f.userId);
        t = profileTable(ids);
    } else if (name == "NUVMYINFO") {
        t = profileTable({acc.data.number});
    } else {
        throw std::out_of_range(name);
    }
    return t;
}

// Arguments are [page, criteria], where criteria needs at least 11 elements: 1 and 2 are the age
// range, 3 to 6 country, province, language and occupation, 7 gender, 8 account number, 9 alias
// and 10 email. An empty text or a zero number matches any account. Alias matches as a
// case-insensitive substring, email case-insensitively in full, the rest exactly.
Array DataServer::search(const Array& args) const {
    int32_t page = intArg(args, 0);
    const Value& c = arg(args, 1);
    if (!c.isArray() || c.array().size() < 11 || page < 1) throw BadArguments();
    const Array& k = c.array();
    int64_t minAge = k[1].asInt(), maxAge = k[2].asInt();
    std::string country = k[3].asText(), province = k[4].asText(), language = k[5].asText();
    std::string occupation = k[6].asText(), gender = k[7].asText(), alias = k[9].asText();
    std::string email = k[10].asText();
    int64_t number = k[8].asInt();

    Table t;
    t.columns = {"UserID", "Alias", "Sex", "Age", "FromCountry", "FromProv", "Spoken_lang"};
    std::vector<std::vector<Value>> found;
    for (const auto& [id, acc] : accounts_) {
        const DemoAccount& a = acc.data;
        if (number != 0 && number != id) continue;
        if (!alias.empty() &&
            jx::IFind(field(a, "Alias").asText(), alias) == std::string_view::npos)
            continue;
        if (!email.empty() && !jx::IEquals(field(a, "EMail").asText(), email)) continue;
        if (!country.empty() && field(a, "COUNTRY_REGION").asText() != country) continue;
        if (!province.empty() && field(a, "STATE_PROVINCE").asText() != province) continue;
        if (!language.empty() && field(a, "Spoken_lang").asText() != language) continue;
        if (!occupation.empty() && field(a, "Occupation").asText() != occupation) continue;
        // Gender "M" requires Sex "1" and "F" requires Sex "0"; any other value leaves gender
        // unfiltered.
        if (gender == "M" && field(a, "Sex").asText() != "1") continue;
        if (gender == "F" && field(a, "Sex").asText() != "0") continue;
        // The age filter applies only when the range is narrower than 0 to 199; then accounts
        // without an Age are excluded.
        if (minAge > 0 || maxAge < 199) {
            const Value& age = field(a, "Age");
            if (age.isNull() || age.asInt() < minAge || age.asInt() > maxAge) continue;
        }
        found.push_back({Value(id), field(a, "Alias"), field(a, "Sex"), field(a, "Age"),
                         field(a, "COUNTRY_REGION"), field(a, "STATE_PROVINCE"),
                         field(a, "Spoken_lang")});
    }
    // Pages start at 1. Example: with pageSize_ 10, page 3 returns matches 20 to 29; a page past
    // the end returns an empty table. The page size is sent with the table.
    size_t from = static_cast<size_t>(page - 1) * static_cast<size_t>(pageSize_);
    for (size_t i = from; i < found.size() && i < from + static_cast<size_t>(pageSize_); ++i)
        t.rows.push_back(found[i]);
    return dsproto::makeReply(Value(t), Value(pageSize_));
}

// Performs one logged-in command on acc. Each changing case bumps the version of the table it
// touches, so a client asking kTableVersions knows what to download again. Missing or mistyped
// arguments throw BadArguments up to handle.
Array DataServer::handleAccount(uint32_t cmd, AccountState& acc, const Array& args) {
    DemoAccount& a = acc.data;
    auto group = [&](int32_t id) {
        return std::find_if(a.groups.begin(), a.groups.end(), [id](auto& g) { return g.id == id; });
    };
    auto friendOf = [&](int32_t id) {
        return std::find_if(a.friends.begin(), a.friends.end(),
                            [id](auto& f) { return f.userId == id; });
    };
    switch (cmd) {
        case dsproto::kTableVersions: {
            Table t;
            t.columns = {"TableName", "DataVer"};
            for (const auto& [name, ver] : acc.versions)
                t.rows.push_back({Value(name), Value(ver)});
            return dsproto::makeReply(Value(t));
        }
        case dsproto::kDownloadTable:
            try {
                return dsproto::makeReply(Value(downloadTable(acc, textArg(args, 0))));
            } catch (const std::out_of_range&) {
                return dsproto::makeRefusal(kUnknownTable);
            }
        case dsproto::kUploadFriendData: {
            const Value& g = arg(args, 0);
            const Value& l = arg(args, 1);
            if (!g.isTable() || !l.isTable()) throw BadArguments();
            // Merged, never replaced: a new installation uploads its default groups
            // and an empty list, which must not wipe what the account already has.
            for (size_t r = 0; r < g.table().rows.size(); ++r) {
                int32_t id = static_cast<int32_t>(g.table().cell(r, "GroupID").asInt());
                if (group(id) == a.groups.end())
                    a.groups.push_back({id, g.table().cell(r, "Caption").asText()});
            }
            // Rows for another owner, for the account itself, or for a friend already listed are
            // skipped.
            for (size_t r = 0; r < l.table().rows.size(); ++r) {
                if (l.table().cell(r, "OwnerNuv").asInt() != a.number) continue;
                int32_t id = static_cast<int32_t>(l.table().cell(r, "UserID").asInt());
                if (id == a.number || friendOf(id) != a.friends.end()) continue;
                a.friends.push_back({id, static_cast<int32_t>(l.table().cell(r, "GroupID").asInt()),
                                     l.table().cell(r, "DisplayAs").asText()});
            }
            // Both versions are bumped even when nothing was added.
            bump(acc, "NUVFRIENDGROUP");
            bump(acc, "NUVFRIENDLIST");
            return dsproto::makeReply();
        }
        case dsproto::kAddFriendGroup: {
            int32_t id = intArg(args, 0);
            if (group(id) != a.groups.end()) return dsproto::makeRefusal(kGroupExists);
            a.groups.push_back({id, textArg(args, 1)});
            bump(acc, "NUVFRIENDGROUP");
            return dsproto::makeReply();
        }
        case dsproto::kDeleteFriendGroup: {
            auto it = group(intArg(args, 0));
            if (it == a.groups.end()) return dsproto::makeRefusal(kNoSuchGroup);
            // Friends of the deleted group move to group 1, which add and move accept without a
            // group entry.
            for (auto& f : a.friends)
                if (f.groupId == it->id) f.groupId = 1;
            a.groups.erase(it);
            bump(acc, "NUVFRIENDGROUP");
            return dsproto::makeReply();
        }
        case dsproto::kRenameFriendGroup: {
            auto it = group(intArg(args, 0));
            if (it == a.groups.end()) return dsproto::makeRefusal(kNoSuchGroup);
            it->caption = textArg(args, 1);
            bump(acc, "NUVFRIENDGROUP");
            return dsproto::makeReply();
        }
        case dsproto::kAddFriend: {
            int32_t id = intArg(args, 0), gid = intArg(args, 1);
            // Refused in order: the account itself, an unknown user, then an unknown group other
            // than 1. An existing friend only changes group; a new friend takes the other
            // account's Alias as display name. The reply carries that user's profile row.
            if (id == a.number) return dsproto::makeRefusal(kBadArguments);
            if (!find(id)) return dsproto::makeRefusal(kNoSuchUser);
            if (gid != 1 && group(gid) == a.groups.end()) return dsproto::makeRefusal(kNoSuchGroup);
            auto it = friendOf(id);
            if (it == a.friends.end())
                a.friends.push_back({id, gid, field(find(id)->data, "Alias").asText()});
            else
                it->groupId = gid;
            bump(acc, "NUVFRIENDLIST");
            return dsproto::makeReply(Value(profileTable({id})));
        }
        case dsproto::kRemoveFriend: {
            auto it = friendOf(intArg(args, 0));
            if (it == a.friends.end()) return dsproto::makeRefusal(kNotFriend);
            a.friends.erase(it);
            bump(acc, "NUVFRIENDLIST");
            return dsproto::makeReply();
        }
        case dsproto::kMoveFriend: {
            auto it = friendOf(intArg(args, 0));
            // The group argument is read before the friend check, so a missing argument is refused
            // as bad arguments even for a non-friend.
            int32_t gid = intArg(args, 1);
            if (it == a.friends.end()) return dsproto::makeRefusal(kNotFriend);
            if (gid != 1 && group(gid) == a.groups.end()) return dsproto::makeRefusal(kNoSuchGroup);
            it->groupId = gid;
            bump(acc, "NUVFRIENDLIST");
            return dsproto::makeReply();
        }
        case dsproto::kOfflineRequests: {
            Table t;
            t.columns = {"ChatStyle", "ChatFrom", "FromAlias"};
            for (const auto& o : a.offline)
                t.rows.push_back({Value(o.chatStyle), Value(o.from), Value(o.fromAlias)});
            // With a store, the emptied list is saved like any change; if that fails, handle
            // restores the requests.
            a.offline.clear();  // handed out once
            return dsproto::makeReply(Value(t));
        }
        case dsproto::kSearchUsers:
            return search(args);
        case dsproto::kBalance:
            return dsproto::makeReply(Value(a.balance), Value(a.second));
        default:
            return dsproto::makeRefusal(kUnknownCommand);
    }
}

}  // namespace localdataserver
