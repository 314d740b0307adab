// Codes, attribute types and reasons the service speaks, plus the packets it builds.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "localservice/config.h"

namespace localservice {

namespace code {
constexpr std::uint8_t kRegistrationRequest = 1;
constexpr std::uint8_t kRegistrationConfirm = 2;
constexpr std::uint8_t kRegistrationReject = 3;
constexpr std::uint8_t kUnregistrationRequest = 4;
constexpr std::uint8_t kUnregistrationConfirm = 5;
constexpr std::uint8_t kUnregistrationReject = 6;
constexpr std::uint8_t kKeepAlive = 13;
constexpr std::uint8_t kVoicemailCheck = 90;
constexpr std::uint8_t kVoicemailCheckAnswer = 91;
constexpr std::uint8_t kVoicemailCheckRefused = 92;
constexpr std::uint8_t kVoicemailNotice = 93;
}  // namespace code

namespace attr {
constexpr std::uint8_t kVersion = 1;
constexpr std::uint8_t kEndpointId = 2;
constexpr std::uint8_t kNumber = 3;
constexpr std::uint8_t kAlias = 5;
constexpr std::uint8_t kReason = 9;
constexpr std::uint8_t kAccountContainer = 21;
constexpr std::uint8_t kLogoutReason = 25;
constexpr std::uint8_t kTick = 27;
constexpr std::uint8_t kBoundNumber = 49;
constexpr std::uint8_t kKey = 68;
constexpr std::uint8_t kNewMessages = 70;
constexpr std::uint8_t kOldMessages = 71;
constexpr std::uint8_t kAccountValueSub = 64;
}  // namespace attr

// Reasons in registration rejects and logout confirms.
namespace reason {
constexpr std::int32_t kUnknownAccount = 3;      // the program shows "no such user"
constexpr std::int32_t kBadAuthenticator = 6;    // request not signed with the key it carries
constexpr std::int32_t kWrongPassword = 7;       // key differs from the account's
constexpr std::int32_t kLogoutAsked = 30;        // the program treats it as its own logout
constexpr std::int32_t kLoggedInElsewhere = 33;  // the account registered on another link
}  // namespace reason

using Bytes = std::vector<std::uint8_t>;

Bytes BuildRegistrationConfirm(std::uint8_t identifier, const Account& account,
                               std::int32_t endpointId, std::uint32_t tick);
Bytes BuildRegistrationReject(std::uint8_t identifier, std::int32_t reasonCode, const Key16& key);
Bytes BuildUnregistrationConfirm(std::uint8_t identifier, std::int32_t endpointId,
                                 std::int32_t logoutReason, const Key16& key);
Bytes BuildUnregistrationReject(std::uint8_t identifier, std::int32_t endpointId,
                                std::int32_t reasonCode, const Key16& key);
// 30 bytes, code 13, unsigned: the same form the client sends.
Bytes BuildKeepAlive();
Bytes BuildVoicemailCheckAnswer(std::uint8_t code, std::int32_t number, std::int32_t result,
                                const Key16& key);
Bytes BuildVoicemailNotice(std::int32_t number, std::int32_t newCount, std::int32_t oldCount,
                           const Key16& key);

}  // namespace localservice
