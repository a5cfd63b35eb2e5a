#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tonavirk {

// The address family of link-layer entries in the interface list.
inline constexpr int kLinkLayerFamily = AF_PACKET;

// One entry of the interface list. Link-layer entries carry the interface's
// 32-bit byte counters when hasStats is set.
struct LinkEntry {
    std::string name;
    int family = AF_UNSPEC;  // AF_UNSPEC when the entry has no address
    bool hasStats = false;
    std::uint32_t rxBytes = 0;
    std::uint32_t txBytes = 0;
};

// The system's interface list (getifaddrs). False when it cannot be had.
bool readLinkEntries(std::vector<LinkEntry>& out);

// Seconds on the monotonic clock: the time base of rates.
double monotonicSeconds();

}  // namespace tonavirk
