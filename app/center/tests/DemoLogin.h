// The demo account alice (10001) of the controller tests.
#pragma once

#include <algorithm>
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

// A user logs in through the controller with the alias as password, and the
// recording call client reports success; the caller waits for what it needs.
inline void LogInUser(TCenterController& c, testing::FakeCallClient& client, std::int32_t number,
                      const std::u16string& alias, bool save = true) {
    c.Commands().Login(number, jx::Utf16ToUtf8(alias), save, jx::Utf16ToUtf8(alias));
    TLoginInfo info{};
    info.Number = number;
    std::memcpy(info.Alias, alias.data(),
                std::min<std::size_t>(alias.size(), std::size(info.Alias) - 1) * sizeof(char16_t));
    std::strcpy(info.BindList, "0086123");
    client.events(1, &info, sizeof info);
}

inline void LogInAlice(TCenterController& c, testing::FakeCallClient& client, bool save = true) {
    LogInUser(c, client, 10001, u"alice", save);
}

}  // namespace ombrix::centertest
