/*
 * Runs the service executable as a child process for tests and talks to it the way a client would.
 * The constructor builds a command line that asks for every port as 0, optionally preceded by a
 * launcher. It starts the child with stderr merged into stdout, then reads output until the four
 * announced address lines have each been parsed into a port. Pump reads the child's pipe into
 * output_ and sets ended_ at end of file; WaitOutput, WaitExit and Stop all loop on it. The free
 * functions open TCP connections from a chosen loopback address to send one data-server command or
 * a registration, or read a /proc memory figure.
 */
#include "service_process.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "dsproto/Codec.h"
#include "raw_client.h"
#include "testsupport/Loopback.h"

namespace lsproc {

ServiceProcess::ServiceProcess(const std::vector<std::string>& extra,
                               const std::vector<std::string>& launcher) {
    // Every server port is 0, so the child binds free ports and reports them on stdout; the media
    // port is asked for as 0 too but is not among the four names awaited below.
    std::vector<std::string> argv = {LOCALSERVICE_EXE,
                                     "--config",
                                     LOCALSERVICE_DEMO,
                                     "--locator-port",
                                     "0",
                                     "--signalling-port",
                                     "0",
                                     "--dataserver-port",
                                     "0",
                                     "--relay-port",
                                     "0",
                                     "--media-port",
                                     "0"};
    // Extra arguments go after the defaults and the launcher goes before the executable, so
    // launcher {L, a} gives "L a <exe> --config ...".
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.insert(argv.begin(), launcher.begin(), launcher.end());
    ombrix::testsupport::ProcessOptions options;
    options.pipeStdin = false;
    // Merging stderr into the same pipe lets Pump see log lines and address lines in one stream.
    options.stderrToStdout = true;
    child_ = ombrix::testsupport::PipedProcess::Start(argv, options);
    // A child that could not be started leaves ports_ empty, so Ready() is false.
    if (!child_.Started()) return;
    static const char* kNames[] = {"locator", "signalling", "dataserver", "relay"};
    // The wait is at most 30 s in total, and it also ends once the pipe reaches end of file, so a
    // child that dies early leaves fewer than four ports.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (ports_.size() < 4 && !ended_ && std::chrono::steady_clock::now() < deadline) {
        Pump(200ms);
        for (const char* name : kNames) {
            // The address lines stand alone on stdout: "name 127.0.0.1:port".
            const std::string prefix = std::string("\n") + name + " 127.0.0.1:";
            // Prepending a newline lets the very first line of output match the same newline-led
            // prefix as later lines.
            const std::string text = "\n" + output_;
            auto at = text.find(prefix);
            if (at != std::string::npos && text.find('\n', at + 1) != std::string::npos)
                ports_[name] =
                    static_cast<std::uint16_t>(std::stoi(text.substr(at + prefix.size())));
        }
    }
}

std::uint16_t ServiceProcess::Port(const std::string& name) const {
    auto it = ports_.find(name);
    // 0 stands for a name whose address line was never seen.
    return it == ports_.end() ? 0 : it->second;
}

void ServiceProcess::Pump(std::chrono::milliseconds wait) {
    // Returns at once when there is no pipe or end of file was already seen.
    if (child_.Out() < 0 || ended_) return;
    pollfd p{child_.Out(), POLLIN, 0};
    // The first poll waits up to `wait`; after a read the timeout drops to 0, so the loop drains
    // what is already buffered and returns when the pipe is empty instead of waiting again per
    // chunk.
    int timeout = static_cast<int>(wait.count());
    while (::poll(&p, 1, timeout) > 0) {
        char buf[4096];
        ssize_t n = ::read(child_.Out(), buf, sizeof buf);
        // A read of 0 (end of file) or an error marks the child as ended, and every later Pump
        // returns immediately.
        if (n <= 0) {
            ended_ = true;
            return;
        }
        output_.append(buf, static_cast<std::size_t>(n));
        timeout = 0;
    }
}

bool ServiceProcess::WaitOutput(const std::string& text, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The whole accumulated output is searched each round, so text printed before the call also
    // counts.
    while (output_.find(text) == std::string::npos) {
        // Fails as soon as the child has ended without the text, without waiting out the limit.
        if (ended_ || std::chrono::steady_clock::now() >= deadline) return false;
        Pump(100ms);
    }
    return true;
}

std::optional<int> ServiceProcess::WaitExit(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!ended_ && std::chrono::steady_clock::now() < deadline) Pump(100ms);
    // A final non-waiting Pump collects anything written just before the pipe closed.
    Pump();
    auto status = child_.WaitFor(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     deadline - std::chrono::steady_clock::now()) +
                                 1000ms);
    return status;
}

int ServiceProcess::Stop() {
    child_.Terminate();
    while (!ended_) Pump(100ms);
    return child_.Wait();
}

void ServiceProcess::Kill() {
    // Kill does not drain output; output_ keeps only what earlier Pumps read.
    child_.Kill();
    child_.Wait();
}

int ConnectFrom(const std::string& from, std::uint16_t port) {
    return ombrix::testsupport::ConnectTcpFrom(from, "127.0.0.1", port);
}

std::optional<dsproto::Array> AskData(const std::string& from, std::uint16_t port,
                                      dsproto::Array command) {
    static const char hex[] = "0123456789abcdef";
    std::string key;
    // Each key byte becomes two lowercase hex digits, high nibble first: a byte 0x3c becomes "3c".
    for (std::uint8_t b : lstest::KeyOf("alice")) {
        key += hex[b >> 4];
        key += hex[b & 15];
    }
    // The user number and hex key are inserted right after the command code, so {code, table} is
    // sent as {code, 10001, key, table}.
    command.insert(command.begin() + 1, {dsproto::Value(10001), dsproto::Value(key)});
    // One deadline covers both writing the command frame and reading the reply frame.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    int fd = ConnectFrom(from, port);
    if (fd < 0) return std::nullopt;
    std::optional<dsproto::Array> answer;
    // Any std::exception from the write, the read or the decode leaves answer empty, so a broken
    // link and a non-array reply both give nullopt.
    try {
        dsproto::writeFrame(fd, dsproto::encode(dsproto::Value(command)), deadline);
        dsproto::Value reply = dsproto::decode(dsproto::readFrame(fd, deadline));
        if (reply.isArray()) answer = reply.array();
    } catch (const std::exception&) {
    }
    ::close(fd);
    return answer;
}

std::vector<std::string> GroupNames(const std::string& from, std::uint16_t port) {
    auto reply = AskData(
        from, port, {dsproto::Value(dsproto::kDownloadTable), dsproto::Value("NUVFRIENDGROUP")});
    std::vector<std::string> names;
    // A reply is used only if it has at least three elements and its first is 0; element 2 must
    // then hold the table.
    if (!reply || reply->size() < 3 || (*reply)[0].asInt() != 0) return names;
    const auto& table = (*reply)[2].table();
    // One name per table row, taken from the GroupName column.
    for (std::size_t r = 0; r < table.rows.size(); ++r)
        names.push_back(table.cell(r, "GroupName").asText());
    return names;
}

bool LogIn(const std::string& from, std::uint16_t signallingPort) {
    int fd = ConnectFrom(from, signallingPort);
    if (fd < 0) return false;
    // The registration request is built for user 10001 with an empty name and the key from KeyOf.
    const auto request = lstest::RegistrationRequest(1, 10001, u"", lstest::KeyOf("alice"));
    bool confirmed = false;
    // A short send counts as failure; MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE.
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
        static_cast<ssize_t>(request.size())) {
        // Only the first four bytes of the reply are read: poll bounds the wait for the first byte
        // to 30 s, and MSG_WAITALL makes recv wait for all four.
        std::uint8_t head[4];
        pollfd p{fd, POLLIN, 0};
        // The first packet back is the answer: code 2 confirms.
        if (::poll(&p, 1, 30000) > 0 && ::recv(fd, head, sizeof head, MSG_WAITALL) == 4)
            confirmed = head[0] == 2;
    }
    ::close(fd);
    return confirmed;
}

long MemoryKiB(pid_t pid, const char* field) {
    // Scans /proc/<pid>/status for the line that starts with the field and a colon: "VmRSS:
    // 12345 kB" gives 12345, because std::stol skips the leading spaces and stops at " kB".
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    const std::string prefix = std::string(field) + ":";
    while (std::getline(in, line))
        if (line.rfind(prefix, 0) == 0) return std::stol(line.substr(prefix.size()));
    // 0 when the file cannot be read or has no such line.
    return 0;
}

}  // namespace lsproc
