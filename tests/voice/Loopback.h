// Loopback addresses private to one test process.
#pragma once

#include <string>

#include "testsupport/Loopback.h"

namespace voicetest {

inline std::string Loopback(int last) {
    return ombrix::testsupport::PrivateLoopback(last);
}

}  // namespace voicetest
