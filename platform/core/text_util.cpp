#include "text_util.h"

#include <cstring>

namespace platform::detail {

std::string ErrnoText(int err) {
    char buf[256];
    // GNU strerror_r may return a static string instead of filling buf.
    return strerror_r(err, buf, sizeof buf);
}

}  // namespace platform::detail
