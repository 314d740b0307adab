// A test's user database in a scratch folder, made from the build's template script.
#pragma once

#include <string>

#include "appdb/UserData.h"

namespace ombrix::testsupport {

// Settings with the home and config folders below dir; the rest left default.
appdb::TUserData::Settings ScratchUserData(const std::string& dir, appdb::TextFn text);

}  // namespace ombrix::testsupport
