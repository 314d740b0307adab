// The empty user database comes from the resource module as a script.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace platform {
class ResourceModule;
}

namespace appdb {

// Entry name of the template in "Ombrix.epr".
inline constexpr const char* kUserDataResource = "USERDATA.sql";

// A template source for TUserData::Settings reading the script from the module,
// which must stay open while the database is in use. Missing: nullopt.
std::function<std::optional<std::string>()> userDataTemplate(
    const platform::ResourceModule& module);

}  // namespace appdb
