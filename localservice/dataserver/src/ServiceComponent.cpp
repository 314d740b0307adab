/*
 * Converts the service's account configuration into a data server configuration and wraps a
 * DataServer as a component that the service starts and stops. FromServiceConfig builds each
 * account first, with its hex key, profile, default groups and balance. A second pass then adds
 * friendships, which needs every account to exist already. Start binds the server on the given
 * address and logs the port the server reports back.
 */
#include "localdataserver/ServiceComponent.h"

#include "localservice/service_log.h"

namespace localdataserver {

DataServerConfig FromServiceConfig(const localservice::ServiceConfig& config) {
    static const char hex[] = "0123456789abcdef";
    DataServerConfig out;
    for (const auto& a : config.accounts) {
        DemoAccount d;
        d.number = a.number;
        // Each key byte becomes two lowercase hex digits, high nibble first, so byte 0x3a gives
        // "3a" and the key's text form is twice its byte length.
        for (uint8_t b : a.key) {
            d.passwordKey += hex[b >> 4];
            d.passwordKey += hex[b & 15];
        }
        d.profile["Alias"] = dsproto::Value(a.alias);
        // UserName falls back to the alias when no display name is configured.
        d.profile["UserName"] = dsproto::Value(a.displayName.empty() ? a.alias : a.displayName);
        d.profile["PublishStyle"] = dsproto::Value(1);
        d.profile["BaseInfoStyle"] = dsproto::Value(1);
        // The groups the service gives every new account: a server started again
        // serves them, so a client's sync never replaces the empty ones with fewer.
        d.groups = {{1, "Friends"}, {2, "Family"}, {3, "Colleagues"}};
        d.balance = a.accountValue;
        out.accounts.push_back(std::move(d));
    }
    // A friendship named on either side makes both friends, in group 1, shown by name.
    auto shownName = [&](std::int32_t number) {
        const localservice::Account* a = config.FindByNumber(number);
        if (!a) return std::string();
        return a->displayName.empty() ? a->alias : a->displayName;
    };
    // befriend skips a number already listed, so a friendship named by both accounts still gives
    // each side a single entry.
    auto befriend = [&](DemoAccount& owner, std::int32_t other) {
        for (const DemoFriend& f : owner.friends)
            if (f.userId == other) return;
        owner.friends.push_back({other, 1, shownName(other)});
    };
    for (const auto& a : config.accounts) {
        for (std::int32_t other : a.friends) {
            // A friend number with no configured account is still added on the naming account's
            // side, with an empty shown name.
            for (DemoAccount& d : out.accounts) {
                if (d.number == a.number) befriend(d, other);
                if (d.number == other) befriend(d, a.number);
            }
        }
    }
    return out;
}

DataServerComponent::DataServerComponent(DataServerConfig config, uint16_t port)
    : server_(std::move(config)), port_(port) {}

void DataServerComponent::Start(localservice::EventLoop&, localservice::ServiceLog& log,
                                const std::string& address) {
    // Keeps the port Start returns, so with a requested port of 0 the log shows the port actually
    // bound.
    boundPort_ = server_.Start(address, port_);
    log.Write(localservice::LogLevel::Info, "DataServer",
              "listening on " + address + ":" + std::to_string(boundPort_));
}

void DataServerComponent::Stop() {
    server_.Stop();
}

}  // namespace localdataserver
