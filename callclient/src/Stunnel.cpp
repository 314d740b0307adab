/*
 * Runs an external stunnel program as a TLS client for one server. Start checks the host, writes a
 * configuration into a fresh private temporary folder, spawns the program on it and polls the
 * loopback accept port until it listens. Stop terminates and reaps the child and deletes the
 * folder. Start calls Stop first, and again on any failure after spawning, so one object owns at
 * most one child and one folder.
 */
#include "Stunnel.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "foundation/Funbase.h"

namespace morvandel {

namespace {

// Creates or truncates the file with mode 0600; a short or failed write returns false, so a
// partial configuration never counts as written.
bool WriteFile(const std::string& path, const std::string& text) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool ok = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
    ::close(fd);
    return ok;
}

void Log(const jx::TLogMethod& log, uint8_t level, const std::string& text) {
    if (log) log(level, jx::FormatLogBody(level, "TLocateMgmt", text));
}

}  // namespace

bool PortListens(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    ::close(fd);
    return ok;
}

TStunnelClient::TStunnelClient(jx::TLogMethod log) : log_(std::move(log)) {}

TStunnelClient::~TStunnelClient() {
    Stop();
}

std::string TStunnelClient::ConfigText(const TunnelConfig& cfg, const std::string& folder,
                                       const std::string& serverHost, uint16_t serverPort) {
    std::string t;
    t += "foreground = yes\n";
    t += "pid = " + folder + "/stunnel.pid\n";
    t += "[ombrix]\n";
    t += "client = yes\n";
    t += "accept = 127.0.0.1:" + std::to_string(cfg.acceptPort) + "\n";
    t += "connect = " + serverHost + ":" + std::to_string(serverPort) + "\n";
    t += "verifyChain = yes\n";
    t += "CAfile = " + cfg.caFile + "\n";
    // Without checkHost only the chain is verified against CAfile.
    if (!cfg.checkHost.empty()) t += "checkHost = " + cfg.checkHost + "\n";
    return t;
}

bool TStunnelClient::Start(const TunnelConfig& cfg, const std::string& serverHost,
                           uint16_t serverPort, const std::function<bool()>& cancelled) {
    Stop();
    // The server's address comes from the server list: only a plain address
    // or host name may go into the configuration.
    for (char c : serverHost)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-')) return false;
    // The loop above lets no newline, space or '=' into the host, so it cannot add lines to the
    // configuration; an empty host passes the loop and is refused here.
    if (serverHost.empty() || serverPort == 0) return false;

    // Only a description for log lines and Arguments(); the program itself gets just the
    // configuration path.
    arguments_ = "-c -d " + std::to_string(cfg.acceptPort) + " -r " + serverHost + ":" +
                 std::to_string(serverPort);
    if (::access(cfg.program.c_str(), X_OK) != 0) {
        Log(log_, 0, "Stunnel file \"" + cfg.program + "\" not exist.");
        return false;
    }
    std::string base = jx::GetTempDir();
    if (base.empty()) base = "/tmp/";
    if (base.back() != '/') base += '/';
    std::string tmpl = base + "morvandel-tunnel-XXXXXX";
    // mkdtemp replaces the XXXXXX in place, so tmpl becomes the created folder's path.
    if (!mkdtemp(tmpl.data())) return false;  // private folder, 0700
    folder_ = tmpl;
    std::string conf = folder_ + "/stunnel.conf";
    if (!WriteFile(conf, ConfigText(cfg, folder_, serverHost, serverPort))) {
        RemoveFolder();
        return false;
    }
    platform::SpawnOptions opts;
    opts.workingDirectory = folder_;
    opts.outputFile = folder_ + "/stunnel.log";
    std::string error;
    auto child = platform::Spawn({cfg.program, conf}, opts, &error);
    if (!child) {
        Log(log_, 0, "Stunnel start failed: " + error);
        RemoveFolder();
        return false;
    }
    child_ = std::move(child);
    // With the default startTimeoutMs of 10000 and 20 ms sleeps, this polls at most about 500
    // times; a child that exits or a cancel ends the wait early.
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(cfg.startTimeoutMs);
    while (std::chrono::steady_clock::now() < end) {
        if (!child_->Running() || (cancelled && cancelled())) break;
        if (PortListens(cfg.acceptPort)) {
            Log(log_, 2,
                "Stunnel client started at " + arguments_ + ", PID " +
                    std::to_string(child_->Pid()) + ".");
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    Log(log_, 0, "Stunnel client did not start at " + arguments_ + ".");
    Stop();
    return false;
}

void TStunnelClient::Stop() {
    if (child_) {
        child_->Terminate();
        // Waits up to 3 seconds after Terminate, then kills; either way the child is reaped before
        // child_ is reset.
        if (!child_->WaitFor(std::chrono::milliseconds(3000))) {
            child_->Kill();
            child_->Wait();
        }
        child_.reset();
    }
    RemoveFolder();
}

void TStunnelClient::RemoveFolder() {
    // Unlinks only the three files this class names, then removes the folder; clearing folder_
    // makes a second call do nothing.
    if (folder_.empty()) return;
    for (const char* f : {"/stunnel.conf", "/stunnel.pid", "/stunnel.log"})
        ::unlink((folder_ + f).c_str());
    ::rmdir(folder_.c_str());
    folder_.clear();
}

}  // namespace morvandel
