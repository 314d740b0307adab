// ombrix-localservice: the locator and signalling server on this machine, with the
// accounts of a configuration file. Runs until SIGINT or SIGTERM.
#include <signal.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "localdataserver/DataStore.h"
#include "localdataserver/ServiceComponent.h"
#include "localservice/chat_relay.h"
#include "localservice/limits.h"
#include "localservice/local_service.h"
#include "localservice_calls/CallRouter.h"
#include "localservice_calls/RelayedMedia.h"
#include "localservice_media/ExternalAddressResponder.h"
#include "relay/RelayServer.h"

namespace {

// Printed to stdout by --help. The exit statuses it lists match main's returns: 2 from Usage and
// from a bad configuration file, 1 from any exception thrown while the service is built or
// started.
constexpr const char* kUsage =
    "Usage: ombrix-localservice [options]\n"
    "\n"
    "Runs the service side of Ombrix on this machine: the locator (HTTP) and the\n"
    "signalling server, with the accounts of a configuration file.\n"
    "\n"
    "Options:\n"
    "  --config FILE           accounts and settings (see localservice/README.md)\n"
    "  --address ADDR          IPv4 address to listen on (default from the file, else 127.0.0.1)\n"
    "  --locator-port PORT     locator port (default from the file, else 18080; 0: any)\n"
    "  --signalling-port PORT  signalling port (default from the file, else 18100; 0: any)\n"
    "  --dataserver-port PORT  data server port (default from the file, else 18107; 0: any)\n"
    "  --relay-port PORT       relay server port, TCP and UDP media, when the file has a\n"
    "                          [relay] section (default from the file, else 18478; 0: any)\n"
    "  --media-port PORT       UDP external-address responder port (default 18160; 0: any)\n"
    "  --data-file FILE        keep the data server's accounts (friends, groups, requests,\n"
    "                          profiles) in this database file across starts; without it\n"
    "                          they last until the service stops\n"
    "  --web-root DIR          serve the files of DIR as web pages on the locator's port\n"
    "  --check                 read the configuration, report problems and exit\n"
    "  --verbose               log every packet decision\n"
    "  --help                  show this text\n"
    "\n"
    "Exit status: 0 after a clean stop, 1 when a port or the data file cannot be\n"
    "opened (a data file is used by one service at a time),\n"
    "2 for bad options or a bad configuration file.\n";

// The relay server of the relayed route, started and stopped with the service.
class RelayComponent : public localservice::LocalService::Component {
public:
    explicit RelayComponent(localservice::RelaySettings settings)
        : settings_(std::move(settings)) {}
    // The event loop argument is unused. A listen failure throws, and main's catch turns that into
    // exit status 1. The log lambda holds a reference to the service log, not a copy.
    void Start(localservice::EventLoop&, localservice::ServiceLog& log,
               const std::string& address) override {
        server_.SetLog([&log](const std::string& line) {
            log.Write(localservice::LogLevel::Info, "Relay", line);
        });
        // TCP and the UDP media port share one number: the server list gives one.
        if (!server_.Start(address, settings_.port, {{settings_.user, settings_.password}}))
            throw std::runtime_error("relay: cannot listen on " + address + ":" +
                                     std::to_string(settings_.port));
        // Port() is read back after Start, so with port 0 the line shows the port the server
        // actually got.
        log.Write(localservice::LogLevel::Info, "Relay",
                  "listening on " + address + ":" + std::to_string(server_.Port()));
    }
    void Stop() override { server_.Stop(); }
    std::uint16_t Port() const { return server_.Port(); }
    // Exposed so that InstallRelayedMedia can work with the running relay server.
    relay::RelayServer& Server() { return server_; }

private:
    localservice::RelaySettings settings_;
    relay::RelayServer server_;
};

// Every bad-option path in main returns this value, so the process exits with 2.
int Usage(const std::string& problem) {
    std::fprintf(stderr, "ombrix-localservice: %s\nTry 'ombrix-localservice --help'.\n",
                 problem.c_str());
    return 2;
}

// from_chars into a uint16_t rejects empty text, signs, non-digits and values above 65535: "70000"
// gives result_out_of_range and "80x" leaves p short of the end, so both give nullopt. "0" is
// accepted and means any port.
std::optional<std::uint16_t> ParsePort(std::string_view s) {
    std::uint16_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

// Friend requests kept for offline users are written to the data file too, and
// those an earlier run kept are delivered at the next login.
void KeepChatPackets(localservice::ChatRelay& chat, const std::string& file,
                     std::unique_ptr<localdataserver::DataStore>& store) {
    using Kept = localdataserver::DataStore::KeptPacket;
    // The store belongs to the caller's chatStore, because the saving callback below keeps only a
    // raw pointer to it.
    store = std::make_unique<localdataserver::DataStore>(file);
    // Regroups what the store kept, per recipient, into the relay's own Stored form. The packet
    // bytes are moved rather than copied.
    std::map<std::int32_t, std::vector<localservice::ChatRelay::Stored>> initial;
    for (auto& [to, list] : store->LoadKept())
        for (Kept& p : list) initial[to].push_back({std::move(p.packet), p.fromKey, p.from});
    // The relay receives the kept packets at once. The callback turns each recipient's list back
    // into store rows and saves the list under that recipient.
    chat.KeepStored(std::move(initial),
                    [kept = store.get()](std::int32_t to,
                                         const std::vector<localservice::ChatRelay::Stored>& list) {
                        std::vector<Kept> rows;
                        for (const auto& s : list) rows.push_back({s.packet, s.fromKey, s.from});
                        kept->SaveKept(to, rows);
                    });
}

}  // namespace

int main(int argc, char** argv) {
    // An empty string means the option was not given.
    std::string configPath, dataFile, webRoot;
    std::optional<std::string> address;
    // Optionals keep "not given" apart from a given 0, so values from the file survive unless
    // overridden. The media port has no file setting, so it is a plain value with a default.
    std::optional<std::uint16_t> locatorPort, signallingPort, dataServerPort, relayPort;
    std::uint16_t mediaPort = localservice::kExternalAddressPort;
    bool check = false, verbose = false;

    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        // Consumes the next argument by advancing i, so the value is never parsed as an option,
        // even when it begins with "--". It returns nullopt when the option is last, e.g. a
        // trailing "--config" gives "--config needs a value".
        auto value = [&](const char* name) -> std::optional<std::string> {
            if (i + 1 >= argc) return std::nullopt;
            (void)name;
            return std::string(argv[++i]);
        };
        // Returns at once, so options after --help are never checked. Earlier bad options have
        // already returned 2.
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (arg == "--check") {
            check = true;
        } else if (arg == "--verbose") {
            verbose = true;
        } else if (arg == "--config" || arg == "--address" || arg == "--locator-port" ||
                   arg == "--signalling-port" || arg == "--dataserver-port" ||
                   arg == "--relay-port" || arg == "--media-port" || arg == "--data-file" ||
                   arg == "--web-root") {
            auto v = value(argv[i]);
            if (!v) return Usage(std::string(arg) + " needs a value");
            if (arg == "--config") {
                configPath = *v;
            } else if (arg == "--data-file") {
                dataFile = *v;
            } else if (arg == "--web-root") {
                webRoot = *v;
            } else if (arg == "--address") {
                address = *v;
            } else {
                auto port = ParsePort(*v);
                if (!port) return Usage("'" + *v + "' is not a port number");
                // The media port is not an optional, so it takes its own path and skips the
                // conditional assignment below.
                if (arg == "--media-port") {
                    mediaPort = *port;
                    continue;
                }
                (arg == "--locator-port"      ? locatorPort
                 : arg == "--signalling-port" ? signallingPort
                 : arg == "--dataserver-port" ? dataServerPort
                                              : relayPort) = *port;
            }
        } else {
            // Any argument not matched above, including a stray positional one, ends with status
            // 2.
            return Usage("unknown option '" + std::string(arg) + "'");
        }
    }

    // Without --config the service runs on the defaults of a default-constructed configuration.
    localservice::ServiceConfig config;
    if (!configPath.empty()) {
        auto loaded = localservice::LoadConfigFile(configPath);
        if (loaded.error) {
            std::fprintf(stderr, "ombrix-localservice: bad configuration: %s\n",
                         loaded.error->Text().c_str());
            return 2;
        }
        config = std::move(*loaded.config);
    }
    // Runs before the command-line overrides are applied, so it reports only on the file. Without
    // --config it reports the default configuration's accounts.
    if (check) {
        std::printf("configuration OK: %zu accounts\n", config.accounts.size());
        return 0;
    }
    if (address) config.address = *address;
    if (locatorPort) config.locatorPort = *locatorPort;
    if (signallingPort) config.signallingPort = *signallingPort;
    if (dataServerPort) config.dataServerPort = *dataServerPort;
    // Ignored when the file has no [relay] section, since there is then no relay to move.
    if (relayPort && config.relay) config.relay->port = *relayPort;
    // Always assigned, so an empty webRoot means no pages are served.
    config.webRoot = webRoot;

    // Every descriptor the system allows; some stay clear of client connections, so the
    // service's own sockets and files never run short.
    const std::size_t openFiles = localservice::RaiseOpenFileLimit();
    // The per-address and total connection limits are derived from the descriptor count and set
    // process-wide before any component opens a socket.
    const auto limits = localservice::LimitsFor(openFiles);
    localservice::ConnectionBudget::Process().SetLimits(limits);

    // The signals are taken by sigwait below, never by a handler.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // Blocked before LocalService exists, so threads it starts inherit the mask and the signals
    // stay pending for sigwait.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    // Outlives the service: the chat relay writes to it on the service's loop.
    std::unique_ptr<localdataserver::DataStore> chatStore;
    // Anything thrown from here to Stop, for example a port that cannot be opened, ends in exit
    // status 1.
    try {
        // The configuration is moved in, so from here on it is read through service.Config().
        localservice::LocalService service(std::move(config));
        if (verbose) service.Log().SetLevel(localservice::LogLevel::Debug);
        service.Log().Write(localservice::LogLevel::Info, "LocalService",
                            "client connections: at most " + std::to_string(limits.perPeer) +
                                " per address, " + std::to_string(limits.total) +
                                " in all (open-file limit " + std::to_string(openFiles) + ")");
        if (service.Config().accounts.empty())
            service.Log().Write(localservice::LogLevel::Warn, "LocalService",
                                "no accounts configured: every login is refused");
        auto dataConfig = localdataserver::FromServiceConfig(service.Config());
        // Stays empty without --data-file.
        dataConfig.storePath = dataFile;
        // Captures the service's log by reference.
        dataConfig.log = [&log = service.Log()](const std::string& line) {
            log.Write(localservice::LogLevel::Warn, "DataServer", line);
        };
        auto data = std::make_unique<localdataserver::DataServerComponent>(
            std::move(dataConfig), service.Config().dataServerPort);
        // The raw pointer is taken before ownership moves to the service. It is used only while
        // the service lives, to print the data server's port.
        auto* dataServer = data.get();
        service.AddComponent(std::move(data));
        // Stays null without a [relay] section, which skips the route entry and the relay line
        // below.
        RelayComponent* relay = nullptr;
        if (service.Config().relay) {
            auto r = std::make_unique<RelayComponent>(*service.Config().relay);
            relay = r.get();
            service.AddComponent(std::move(r));
        }
        auto chat = localservice::InstallChatRelay(service);
        // Kept packets are written only when a data file is given.
        if (!dataFile.empty()) KeepChatPackets(*chat, dataFile, chatStore);
        auto router = localservice::InstallCallRouting(service);
        auto media = std::make_unique<localservice::ExternalAddressResponder>(mediaPort);
        auto* responder = media.get();
        service.AddComponent(std::move(media));
        // Ports chosen for a 0 setting are known only after this call.
        service.Start();
        // Points into the service's address string and is used only while the service is alive.
        const char* at = service.Address().c_str();
        std::printf("locator %s:%u\nsignalling %s:%u\ndataserver %s:%u\n", at,
                    service.LocatorPort(), at, service.SignallingPort(), at, dataServer->Port());
        if (relay) {
            // Clients learn of the relay from the locator's server list.
            auto routes = service.Config().routes;
            localservice::RouteEntry entry;
            entry.kind = localservice::RouteEntry::Kind::Relay;
            entry.host = service.AdvertisedHost();
            // TCP and UDP relay traffic share one port number, so both fields of the entry carry
            // it.
            entry.port = entry.secondPort = relay->Port();
            entry.user = service.Config().relay->user;
            entry.password = service.Config().relay->password;
            routes.push_back(entry);
            // Replaces the advertised server list with the configured routes plus this relay
            // entry.
            service.SetRoutes(std::move(routes));
            // Parties whose media goes through the relay are told where to meet.
            service.RunOnLoop([&] {
                // Runs on the service's loop, so the call router and relay server are wired
                // together on the loop's thread.
                localservice::InstallRelayedMedia(*router, relay->Server(), entry.host,
                                                  &service.Log());
            });
            std::printf("relay %s:%u\n", at, relay->Port());
        }
        std::printf("external-address %s:%u\n", at, responder->Port());
        // Stdout is fully buffered when piped, so without the flush a reader would not see the
        // port lines while the process sits in sigwait.
        std::fflush(stdout);
        int sig = 0;
        // Blocks the main thread until SIGINT or SIGTERM arrives.
        sigwait(&stopSignals, &sig);
        service.Log().Write(localservice::LogLevel::Info, "LocalService",
                            std::string("stopping on ") + strsignal(sig));
        // Stops the components. The service is then destroyed at the end of the try block, before
        // chatStore.
        service.Stop();
    } catch (const std::exception& e) {
        // The message goes to stderr, and the process exits with 1, the status for ports or a data
        // file that cannot be opened.
        std::fprintf(stderr, "ombrix-localservice: %s\n", e.what());
        return 1;
    }
    return 0;
}
