/*
 * Builds user-database settings for a test: home and config folders under dir, the caller's text
 * function, and a template script read from the build's template file each time it is requested.
 */
#include "ScratchUserData.h"

#include <optional>

#include "testsupport/TempDir.h"

namespace ombrix::testsupport {

appdb::TUserData::Settings ScratchUserData(const std::string& dir, appdb::TextFn text) {
    appdb::TUserData::Settings s;
    s.homeFolder = dir + "/home";
    s.configDir = dir + "/cfg";
    s.templateScript = [] {
        return std::optional<std::string>(ReadFile(OMBRIX_USERDATA_TEMPLATE));
    };
    s.text = std::move(text);
    return s;
}

}  // namespace ombrix::testsupport
