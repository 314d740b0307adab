// Datagrams at a line's media port from addresses that are not the call's, counted per source
// and summarised once an interval: a flood costs a count, never a log line per datagram.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace morvandel {

class TStrangerTally {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds kInterval{5};
    // Sources counted one by one in an interval; the rest are counted together.
    static constexpr size_t kMaxSources = 8;

    // Counts one datagram from ip:port (host order) at `now`. Lines to log: the summary of the
    // interval that ended before `now`, if any, then "received rtp data from invalid address"
    // for a source's first datagram of this interval.
    std::vector<std::string> Count(uint32_t ip, uint16_t port, Clock::time_point now);
    // The summary of what was counted and not reported yet; starts afresh.
    std::vector<std::string> Flush(Clock::time_point now);

private:
    struct Source {
        uint32_t ip;
        uint16_t port;
        uint64_t count;
    };
    void Summarise(Clock::time_point now, std::vector<std::string>& lines);

    bool open_ = false;
    Clock::time_point start_{};
    std::vector<Source> sources_;
    uint64_t others_ = 0;
};

}  // namespace morvandel
