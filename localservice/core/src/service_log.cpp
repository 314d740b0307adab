/*
 * Formats each message as level word, tab, component, comma and message. Under the mutex, it
 * either hands the line to an installed sink whatever the level, or prints it to stderr only when
 * the level does not exceed max_.
 */
#include "localservice/service_log.h"

#include <cstdio>

namespace localservice {

void ServiceLog::Write(LogLevel level, std::string_view component, std::string_view message) {
    static constexpr const char* kWords[] = {"Error", "Warn", "Info", "Debug"};
    std::string line = kWords[static_cast<int>(level)];
    line += '\t';
    line += component;
    line += ", ";
    line += message;
    std::lock_guard lock(mutex_);
    if (sink_) {
        sink_(level, line);
        return;
    }
    if (level > max_) return;
    std::fprintf(stderr, "%s\n", line.c_str());
}

}  // namespace localservice
