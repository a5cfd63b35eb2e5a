/*
 * Reads the system interface list into plain LinkEntry values and gives the monotonic clock in
 * seconds. readLinkEntries copies every getifaddrs entry, takes byte counters only from link-layer
 * entries that carry statistics, and frees the list before it returns.
 */
#include "platform/link_stats.h"

#include <ifaddrs.h>
#include <linux/if_link.h>
#include <time.h>

namespace tonavirk {

bool readLinkEntries(std::vector<LinkEntry>& out) {
    out.clear();
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return false;
    for (auto* entry = list; entry != nullptr; entry = entry->ifa_next) {
        LinkEntry link;
        if (entry->ifa_name) link.name = entry->ifa_name;
        link.family = entry->ifa_addr ? entry->ifa_addr->sa_family : AF_UNSPEC;
        // ifa_data is read as rtnl_link_stats only for link-layer entries, whose data holds the
        // interface statistics.
        if (link.family == AF_PACKET && entry->ifa_data) {
            const auto* stats = static_cast<const rtnl_link_stats*>(entry->ifa_data);
            link.hasStats = true;
            link.rxBytes = stats->rx_bytes;
            link.txBytes = stats->tx_bytes;
        }
        out.push_back(std::move(link));
    }
    freeifaddrs(list);
    return true;
}

double monotonicSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // For example, 12 s and 500000000 ns give 12.5.
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

}  // namespace tonavirk
