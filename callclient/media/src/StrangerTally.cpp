/*
 * Tallies datagrams from unexpected sources and turns them into log lines for the caller. The
 * first datagram from each source gives a line at once. Repeats are counted and summarised when an
 * interval of kInterval has passed or on Flush. At most kMaxSources sources are tracked one by
 * one, and later ones share a single count.
 */
#include "media/StrangerTally.h"

#include <netinet/in.h>

#include <algorithm>
#include <cmath>

#include "Format.h"
#include "Sockts2.h"

namespace morvandel {

std::vector<std::string> TStrangerTally::Count(uint32_t ip, uint16_t port, Clock::time_point now) {
    std::vector<std::string> lines;
    // Summarising closes the interval, so the datagram that triggered it opens a fresh interval
    // starting now.
    if (open_ && now - start_ >= kInterval) Summarise(now, lines);
    if (!open_) {
        open_ = true;
        start_ = now;
    }
    for (Source& s : sources_) {
        if (s.ip == ip && s.port == port) {
            ++s.count;
            return lines;
        }
    }
    // Sources beyond the limit are only counted together and never get their own first line.
    if (sources_.size() >= kMaxSources) {
        ++others_;
        return lines;
    }
    if (sources_.capacity() == 0) sources_.reserve(kMaxSources);
    sources_.push_back({ip, port, 1});
    char host[INET_ADDRSTRLEN];
    lines.push_back(
        Fmt("received rtp data from invalid address %s:%d.", IPv4Text(ip, host), int(port)));
    return lines;
}

std::vector<std::string> TStrangerTally::Flush(Clock::time_point now) {
    std::vector<std::string> lines;
    if (open_) Summarise(now, lines);
    return lines;
}

void TStrangerTally::Summarise(Clock::time_point now, std::vector<std::string>& lines) {
    const double seconds = std::chrono::duration<double>(now - start_).count();
    // Whole seconds, at least 1: 0.3 s shows as 1 and 2.6 s as 3.
    const int shown = int(std::lround(std::max(seconds, 1.0)));
    char host[INET_ADDRSTRLEN];
    // The first datagram of each source was logged when it came.
    for (const Source& s : sources_) {
        // A count of 1 means only the datagram already logged, so there is nothing more to report.
        if (s.count > 1)
            lines.push_back(Fmt("received %llu more rtp data from invalid address %s:%d in %d s.",
                                static_cast<unsigned long long>(s.count - 1), IPv4Text(s.ip, host),
                                int(s.port), shown));
    }
    if (others_)
        lines.push_back(Fmt("received %llu rtp data from other invalid addresses in %d s.",
                            static_cast<unsigned long long>(others_), shown));
    sources_.clear();
    others_ = 0;
    open_ = false;
}

}  // namespace morvandel
