// SPDX-License-Identifier: GPL-3.0-or-later
// The Bluetooth path as it was before device signals were read off a listening connection of their own; the bench
// measures it beside today's.
#include "before/seen_devices.h"

namespace tonavirk::before {

bool SeenDevices::record(const std::string& id, double rssi) {
    if (!(rssi < 0)) return false;
    const double now = clock_();
    std::lock_guard guard(lock_);
    seen_.insert_or_assign(id, Entry{rssi, now});
    return true;
}

SeenDevices::Summary SeenDevices::age() {
    const double now = clock_();
    Summary summary;
    std::lock_guard guard(lock_);
    for (auto it = seen_.begin(); it != seen_.end();) {
        if (now - it->second.time >= kMaxAge) {
            it = seen_.erase(it);
            continue;
        }
        ++summary.count;
        if (!summary.nearest || it->second.rssi > *summary.nearest) summary.nearest = it->second.rssi;
        ++it;
    }
    return summary;
}

std::size_t SeenDevices::size() const {
    std::lock_guard guard(lock_);
    return seen_.size();
}

}  // namespace tonavirk::before
