// Log lines of the local service: "<level>\t<component>, <message>" on stderr.
// Never hand it a password or a key.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace localservice {

enum class LogLevel { Error = 0, Warn = 1, Info = 2, Debug = 3 };

class ServiceLog {
public:
    using Sink = std::function<void(LogLevel, const std::string& line)>;

    void SetLevel(LogLevel max) {
        std::lock_guard lock(mutex_);
        max_ = max;
    }
    // Replaces stderr (tests capture lines with it).
    void SetSink(Sink sink) {
        std::lock_guard lock(mutex_);
        sink_ = std::move(sink);
    }
    void Write(LogLevel level, std::string_view component, std::string_view message);

private:
    std::mutex mutex_;
    LogLevel max_ = LogLevel::Info;
    Sink sink_;
};

}  // namespace localservice
