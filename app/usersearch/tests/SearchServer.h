// Users 1001-1005 on a local data server that answers two rows a page, and a data
// client logged in as 1001.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "dataserver/DataClient.h"
#include "localdataserver/DataServer.h"

namespace ombrix::searchtest {

using Profile = std::map<std::string, dsproto::Value>;

// Starts a local data server holding accounts 1001 to 1005, each with the profile that profileOf
// gives, and returns it together with a client already logged in as 1001, so the test keeps both
// for as long as it holds the pair.
inline std::pair<std::unique_ptr<localdataserver::DataServer>,
                 std::unique_ptr<dataserver::TdmDataClient>>
StartSearchServer(const std::function<Profile(int number)>& profileOf) {
    const std::string key = "0123456789abcdef0123456789abcdef";
    localdataserver::DataServerConfig config;
    // Two rows a page, so when all five accounts match they fill pages 1 and 2 and page 3 holds
    // the last one.
    config.searchPageSize = 2;
    for (int n = 1001; n <= 1005; ++n) {
        localdataserver::DemoAccount a;
        a.number = n;
        a.passwordKey = key;
        a.profile = profileOf(n);
        config.accounts.push_back(a);
    }
    auto server = std::make_unique<localdataserver::DataServer>(config);
    dataserver::TdmDataClient::Settings s;
    s.host = "127.0.0.1";
    // Port 0 lets Start choose the port, and the client connects to whichever port it returns.
    s.port = server->Start("127.0.0.1", 0);
    s.timeout = std::chrono::seconds(10);
    s.text = [](int id) { return "text " + std::to_string(id); };
    auto client = std::make_unique<dataserver::TdmDataClient>(s);
    // Every account got this same key as its password key, so logging in as 1001 matches.
    client->SetAccount(1001, key);
    return {std::move(server), std::move(client)};
}

}  // namespace ombrix::searchtest
