// SPDX-License-Identifier: GPL-3.0-or-later
#include "readers/seen_devices.h"

namespace tonavirk {

bool SeenDevices::record(std::string_view id, double rssi) {
    if (!(rssi < 0)) return false;
    const double now = clock_();
    std::lock_guard guard(lock_);
    if (auto it = seen_.find(id); it != seen_.end()) {
        it->second = Entry{rssi, now};
    } else {
        seen_.emplace(std::string(id), Entry{rssi, now});
    }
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

}  // namespace tonavirk
