#include "testsupport/WaitFor.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace ombrix::testsupport {

namespace {

std::string TaskFile(const std::string& tid, const char* name) {
    std::ifstream in("/proc/self/task/" + tid + "/" + name);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The state letter of a thread ('S' while it waits); 0 when it is gone.
char State(const std::string& tid) {
    // "tid (name) S ...": the name may hold spaces and brackets.
    const std::string stat = TaskFile(tid, "stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) return 0;
    return stat[close + 2];
}

long VoluntarySwitches(const std::string& tid) {
    std::istringstream in(TaskFile(tid, "status"));
    static const std::string key = "voluntary_ctxt_switches:";
    for (std::string line; std::getline(in, line);)
        if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size()));
    return -1;
}

}  // namespace

std::set<std::string> ThreadIds() {
    std::set<std::string> ids;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task", ec))
        ids.insert(e.path().filename().string());
    return ids;
}

std::string ThreadNamed(const std::string& name) {
    for (const auto& tid : ThreadIds()) {
        std::string comm = TaskFile(tid, "comm");
        if (!comm.empty() && comm.back() == '\n') comm.pop_back();
        if (comm == name) return tid;
    }
    return {};
}

std::string NewThread(const std::set<std::string>& before, std::chrono::milliseconds limit) {
    std::string found;
    WaitFor(
        [&] {
            for (const auto& tid : ThreadIds())
                if (!before.count(tid)) found = tid;
            return !found.empty();
        },
        limit);
    return found;
}

bool Asleep(const std::string& tid) {
    return State(tid) == 'S';
}

bool Settled(const std::set<std::string>& before, std::chrono::milliseconds limit) {
    return WaitFor(
        [&] {
            for (const auto& tid : ThreadIds())
                if (!before.count(tid) && !Asleep(tid)) return false;
            return true;
        },
        limit);
}

long WakeUps(const std::string& tid, std::chrono::milliseconds span) {
    if (!WaitFor([&] { return Asleep(tid); })) return -1;
    // Counted over each half of the span, the quieter one doubled: a thread seen asleep may
    // still be in the middle of its work (waiting for a lock or the disk, more so on a busy
    // machine), and it settles within the first half. A poll wakes in both.
    const long start = VoluntarySwitches(tid);
    std::this_thread::sleep_for(span / 2);  // the span watched, not a settle
    const long middle = VoluntarySwitches(tid);
    std::this_thread::sleep_for(span - span / 2);
    const long end = VoluntarySwitches(tid);
    if (start < 0 || middle < 0 || end < 0) return -1;
    return 2 * std::min(middle - start, end - middle);
}

}  // namespace ombrix::testsupport
