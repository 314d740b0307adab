/*
 * Lists this host's IPv4 addresses as dotted text for the media setup. getifaddrs gives every
 * interface address; loopback, unnamed and zero entries are dropped. The rest are deduplicated,
 * sorted in numeric order and formatted. It returns false when the interface query fails or
 * nothing is left.
 */
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>

#include "media/RTPCtrls.h"

namespace morvandel {

bool GetLocalAddresses(std::vector<std::string>& list) {
    list.clear();
    ifaddrs* all = nullptr;
    if (getifaddrs(&all) != 0) return false;
    std::vector<uint32_t> found;
    for (ifaddrs* i = all; i; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
        if (i->ifa_flags & IFF_LOOPBACK) continue;
        unsigned index = if_nametoindex(i->ifa_name);
        // Interface index 0 means the name did not resolve; index 1 is skipped as well.
        if (index == 0 || index == 1) continue;
        // Kept in host order so the sort below is numeric.
        uint32_t a = ntohl(reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr);
        if (a == 0) continue;
        if (std::find(found.begin(), found.end(), a) == found.end()) found.push_back(a);
    }
    freeifaddrs(all);
    std::sort(found.begin(), found.end());
    for (uint32_t a : found) {
        in_addr in{htonl(a)};
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &in, text, sizeof text);
        list.emplace_back(text);
    }
    return !list.empty();
}

}  // namespace morvandel
