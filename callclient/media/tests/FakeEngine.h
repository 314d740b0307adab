// A recording stand-in for the voice engine: every call is written down as
// "Name(arg,...)" and answers 0 unless a test sets another result.
#pragma once

#include <unistd.h>

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "media/GIPSShellIntf.h"

namespace morvandel::test {

struct FakeEngineState {
    std::mutex mutex;
    std::vector<std::string> calls;
    std::map<std::string, int> results;  // by function name
    std::set<int> boundElsewhere;        // ports SetRecPort cannot bind
    int lastError = 0;
    int channel = 3;
    std::vector<TGIPSCodec> codecs;
    TSrtpKey lastKey{};
    // Runs inside SetSendCodec, as the engine's own work would while it waits for the call.
    std::function<void()> duringSetSendCodec;
};

// A loopback address private to this test process (127.A.B.last, A and B from
// the process id), so that the same tests run from several build trees at once.
inline std::string Lb(int last) {
    const unsigned pid = unsigned(getpid());
    return "127." + std::to_string(16 + pid % 200) + "." + std::to_string((pid / 200) % 256) + "." +
           std::to_string(last);
}

FakeEngineState& Fake();
// Clears the record and the results, and sets the codec list
// (0 PCMU, 18 G729, 102 OPUS-NB, 103 OPUS-WB).
void ResetFake();
const TGIPSApi& FakeApi();
std::vector<std::string> FakeCalls();
// Calls whose name starts with prefix.
std::vector<std::string> FakeCallsOf(const std::string& prefix);

// Collects log lines as "level|text".
struct LogSink {
    std::mutex mutex;
    std::vector<std::string> lines;
    std::vector<std::string> raw;
    // Lines of a line's media objects ("Debug\tTRTPCtrl, Line 000, text") are
    // kept as "level|text"; raw keeps them whole.
    jx::TLogMethod Method() {
        return [this](uint8_t level, const std::string& text) {
            std::lock_guard lock(mutex);
            raw.push_back(std::to_string(level) + "|" + text);
            const size_t at = text.find(", Line ");
            const std::string body =
                at != std::string::npos && text.size() >= at + 12 ? text.substr(at + 12) : text;
            lines.push_back(std::to_string(level) + "|" + body);
        };
    }
    bool HasRaw(const std::string& line) {
        std::lock_guard lock(mutex);
        for (auto& l : raw)
            if (l == line) return true;
        return false;
    }
    bool Has(const std::string& line) {
        std::lock_guard lock(mutex);
        for (auto& l : lines)
            if (l == line) return true;
        return false;
    }
    int Count(const std::string& line) {
        std::lock_guard lock(mutex);
        int n = 0;
        for (auto& l : lines) n += l == line;
        return n;
    }
    std::vector<std::string> Lines() {
        std::lock_guard lock(mutex);
        return lines;
    }
};

}  // namespace morvandel::test
