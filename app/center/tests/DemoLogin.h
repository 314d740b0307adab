// The demo account alice (10001) of the controller tests.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "FakeCallClient.h"
#include "center/CenterController.h"
#include "foundation/Funbase.h"
#include "morvandel/Morvandel.h"

namespace ombrix::centertest {

// The key the data server keeps for a password: its digest in upper-case hex.
inline std::string KeyOf(const std::string& password) {
    std::uint8_t d[16];
    JX_ConvertKey(password.data(), d, static_cast<std::int32_t>(password.size()));
    return jx::BytesToHex(d, sizeof d);
}

// Alice logs in through the controller and the recording call client reports success;
// the caller waits for what it needs.
inline void LogInAlice(TCenterController& c, testing::FakeCallClient& client, bool save = true) {
    c.Login(10001, u"alice", save, "alice");
    TLoginInfo info{};
    info.Number = 10001;
    std::memcpy(info.Alias, u"alice", 12);
    std::strcpy(info.BindList, "0086123");
    client.events(1, &info, sizeof info);
}

}  // namespace ombrix::centertest
