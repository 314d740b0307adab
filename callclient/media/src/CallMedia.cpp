// The factory that gives every new call line its media control.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdlib>

#include "media/RTPCtrls.h"

namespace morvandel {

// Each default stays unless its variable is valid. The bind address must parse as dotted IPv4, and
// the first port must be all decimal digits from 1024 to 65000, so "5000x" or "80" is ignored.
TRTPCtrlOptions TRTPCtrlOptions::FromEnvironment() {
    TRTPCtrlOptions o;
    if (const char* bind = std::getenv("MORVANDEL_MEDIA_BIND")) {
        in_addr a{};
        if (inet_pton(AF_INET, bind, &a) == 1) o.BindAddress = bind;
    }
    if (const char* first = std::getenv("MORVANDEL_MEDIA_FIRST_PORT")) {
        char* end = nullptr;
        long v = std::strtol(first, &end, 10);
        if (end && *end == 0 && v >= 1024 && v <= 65000) o.FirstPort = uint16_t(v);
    }
    return o;
}

void InstallRTPCtrlFactory(TRTPCtrlOptions options) {
    // The options are captured by value, so every line's media control gets the same copy.
    SetRTPCtrlFactory([options](const RTPCtrlParams& params) -> std::unique_ptr<IRTPCtrl> {
        return std::make_unique<TRTPCtrl>(params, options);
    });
}

void InstallCallMedia() {
    // An already installed factory is kept, and the engine is not prepared a second time.
    if (GetRTPCtrlFactory()) return;
    InstallRTPCtrlFactory(TRTPCtrlOptions::FromEnvironment());
    PrepareEngine();
}

}  // namespace morvandel
