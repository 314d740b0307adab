// ombrix-localservice: the locator and signalling server on this machine, with the
// accounts of a configuration file. Runs until SIGINT or SIGTERM.
#include <signal.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "localservice/local_service.h"

namespace {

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
    "  --check                 read the configuration, report problems and exit\n"
    "  --verbose               log every packet decision\n"
    "  --help                  show this text\n"
    "\n"
    "Exit status: 0 after a clean stop, 1 when a port cannot be opened,\n"
    "2 for bad options or a bad configuration file.\n";

int Usage(const std::string& problem) {
    std::fprintf(stderr, "ombrix-localservice: %s\nTry 'ombrix-localservice --help'.\n",
                 problem.c_str());
    return 2;
}

std::optional<std::uint16_t> ParsePort(std::string_view s) {
    std::uint16_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

}  // namespace

int main(int argc, char** argv) {
    std::string configPath;
    std::optional<std::string> address;
    std::optional<std::uint16_t> locatorPort, signallingPort;
    bool check = false, verbose = false;

    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        auto value = [&](const char* name) -> std::optional<std::string> {
            if (i + 1 >= argc) return std::nullopt;
            (void)name;
            return std::string(argv[++i]);
        };
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (arg == "--check") {
            check = true;
        } else if (arg == "--verbose") {
            verbose = true;
        } else if (arg == "--config" || arg == "--address" || arg == "--locator-port" ||
                   arg == "--signalling-port") {
            auto v = value(argv[i]);
            if (!v) return Usage(std::string(arg) + " needs a value");
            if (arg == "--config") {
                configPath = *v;
            } else if (arg == "--address") {
                address = *v;
            } else {
                auto port = ParsePort(*v);
                if (!port) return Usage("'" + *v + "' is not a port number");
                (arg == "--locator-port" ? locatorPort : signallingPort) = *port;
            }
        } else {
            return Usage("unknown option '" + std::string(arg) + "'");
        }
    }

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
    if (check) {
        std::printf("configuration OK: %zu accounts\n", config.accounts.size());
        return 0;
    }
    if (address) config.address = *address;
    if (locatorPort) config.locatorPort = *locatorPort;
    if (signallingPort) config.signallingPort = *signallingPort;

    // The signals are taken by sigwait below, never by a handler.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    try {
        localservice::LocalService service(std::move(config));
        if (verbose) service.Log().SetLevel(localservice::LogLevel::Debug);
        if (service.Config().accounts.empty())
            service.Log().Write(localservice::LogLevel::Warn, "LocalService",
                                "no accounts configured: every login is refused");
        service.Start();
        std::printf("locator %s:%u\nsignalling %s:%u\n", service.Address().c_str(),
                    service.LocatorPort(), service.Address().c_str(), service.SignallingPort());
        std::fflush(stdout);
        int sig = 0;
        sigwait(&stopSignals, &sig);
        service.Log().Write(localservice::LogLevel::Info, "LocalService",
                            std::string("stopping on ") + strsignal(sig));
        service.Stop();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "ombrix-localservice: %s\n", e.what());
        return 1;
    }
    return 0;
}
