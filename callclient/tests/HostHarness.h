// A host for Morvandel in tests: records every event and log line, and runs
// the local service with a few accounts.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Settings.h"
#include "localservice/local_service.h"
#include "morvandel/Morvandel.h"
#include "testsupport/TempDir.h"
#include "testsupport/WaitFor.h"

namespace morvandel::testing {

struct Event {
    int32_t id;
    std::vector<uint8_t> data;
    std::thread::id thread;
    int32_t Reason() const {
        int32_t r = 0;
        if (data.size() >= 4) std::memcpy(&r, data.data(), 4);
        return r;
    }
};

class Recorder {
public:
    static Recorder& Get() {
        static Recorder r;
        return r;
    }
    static void OnEvent(int32_t id, const void* data, int32_t len) {
        auto& r = Get();
        std::lock_guard lk(r.mu_);
        auto p = static_cast<const uint8_t*>(data);
        r.events_.push_back(
            {id, std::vector<uint8_t>(p, p + (p ? len : 0)), std::this_thread::get_id()});
        r.cv_.notify_all();
    }
    static void OnLog(int32_t level, const char* text) {
        auto& r = Get();
        std::lock_guard lk(r.mu_);
        r.logs_.push_back(std::to_string(level & 0xFF) + " " + text);
    }
    void Clear() {
        std::lock_guard lk(mu_);
        events_.clear();
        logs_.clear();
    }
    // Waits for the next event (after `from` events were seen); nullopt on time-out.
    std::optional<Event> WaitEvent(size_t index,
                                   std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        std::unique_lock lk(mu_);
        if (!ombrix::testsupport::WaitFor(
                lk, cv_, [&] { return events_.size() > index; }, limit)) {
            // Show what happened, to make a time-out in a loaded run readable.
            for (const auto& l : logs_) std::fprintf(stderr, "  log: %s\n", l.c_str());
            return std::nullopt;
        }
        return events_[index];
    }
    std::vector<Event> Events() {
        std::lock_guard lk(mu_);
        return events_;
    }
    std::vector<std::string> Logs() {
        std::lock_guard lk(mu_);
        return logs_;
    }
    bool Logged(const std::string& part) {
        for (const auto& l : Logs())
            if (l.find(part) != std::string::npos) return true;
        return false;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Event> events_;
    std::vector<std::string> logs_;
};

inline localservice::ServiceConfig DemoConfig() {
    auto parsed = localservice::ParseConfig(
        "[account]\nnumber = 10001\npassword = alice\nalias = alice\nbind = 111\nbind = 222\n"
        "account_value = 77\n"
        "[account]\nnumber = 10002\npassword = bob\nalias = bob\n");
    return *parsed.config;
}

inline std::array<uint8_t, 16> KeyOf(const char* password) {
    std::array<uint8_t, 16> k{};
    JX_ConvertKey(password, k.data(), int32_t(std::strlen(password)));
    return k;
}

// Threads of this process (for the no-thread-left checks).
inline int ThreadCount() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (auto* e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
    }
    return n;
}

// Settings for tests: locator on the service, nothing else built in, short time-outs.
inline Settings TestSettings(uint16_t locatorPort, const std::string& appDir) {
    Settings s;
    s.locator1 = {"127.0.0.1", locatorPort};
    s.locator2 = {};
    s.appDir = appDir;
    // Real time-outs: a loaded machine must not turn into a failed login.
    // Tests of the time-outs shorten them.
    s.tickMs = 1000;
    s.relayOpenTimeoutMs = 3000;
    return s;
}

inline std::string MakeTempDir() {
    return ombrix::testsupport::MakeTempFolder("morvandel-test") + "/";
}

inline void RemoveTempDir(const std::string& dir) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

}  // namespace morvandel::testing
