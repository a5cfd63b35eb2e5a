// SPDX-License-Identifier: GPL-3.0-or-later
#include "readers/seen_devices.h"

namespace tonavirk {

bool SeenDevices::record(std::string_view id, double rssi) {
    if (!(rssi < 0)) return false;
    const double now = clock_();
    std::lock_guard guard(lock_);
    if (!listening_) return false;
    if (auto it = index_.find(id); it != index_.end()) {
        it->second->rssi = rssi;
        it->second->time = now;
        order_.splice(order_.end(), order_, it->second);
        return true;
    }
    if (order_.size() < kMaxDevices) {
        order_.push_back(Device{std::string(id), rssi, now});
        index_.emplace(order_.back().id, std::prev(order_.end()));
        return true;
    }
    // Full: the device heard longest ago makes way, its list and index nodes reused.
    auto oldest = order_.begin();
    auto node = index_.extract(oldest->id);
    oldest->id.assign(id);
    oldest->rssi = rssi;
    oldest->time = now;
    order_.splice(order_.end(), order_, oldest);
    node.key() = oldest->id;
    index_.insert(std::move(node));
    return true;
}

void SeenDevices::listen(bool on) {
    std::list<Device> order;
    std::unordered_map<std::string_view, std::list<Device>::iterator> index;
    {
        std::lock_guard guard(lock_);
        listening_ = on;
        if (on) return;
        order.swap(order_);
        index.swap(index_);
    }
    // Freed outside the lock: a report waiting for it is not held up by the table's size.
}

SeenDevices::Summary SeenDevices::age() {
    const double now = clock_();
    Summary summary;
    std::lock_guard guard(lock_);
    // Every device, not only those at the front: reports from two threads may reach the
    // lock out of their clock's order.
    for (auto it = order_.begin(); it != order_.end();) {
        if (now - it->time >= kMaxAge) {
            index_.erase(it->id);
            it = order_.erase(it);
            continue;
        }
        ++summary.count;
        if (!summary.nearest || it->rssi > *summary.nearest) summary.nearest = it->rssi;
        ++it;
    }
    return summary;
}

std::size_t SeenDevices::size() const {
    std::lock_guard guard(lock_);
    return order_.size();
}

}  // namespace tonavirk
