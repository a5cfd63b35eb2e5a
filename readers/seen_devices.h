// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tonavirk {

// The Bluetooth devices heard lately: the latest signal of each with the time it was heard.
// Reports and counts may come from different threads; the table's own lock guards it and is
// never held while anything outside this class runs, the clock included.
// The table holds at most kMaxDevices: a crowd of advertisers (or one advertiser making up
// addresses) costs memory in proportion to that bound, the device heard longest ago going
// first, and reports count only while it listens.
class SeenDevices {
public:
    // Devices heard this many seconds ago or longer no longer count.
    static constexpr double kMaxAge = 30.0;
    // The most devices kept; a fuller room counts this many.
    static constexpr std::size_t kMaxDevices = 4096;

    // `clock`: seconds on a clock that never jumps; called from any thread.
    explicit SeenDevices(std::function<double()> clock) : clock_(std::move(clock)) {}

    // Keeps the device's latest signal, replacing an earlier one. A signal that is not
    // strictly negative (0, positive, NaN) is no reading and changes nothing, nor does a
    // report while the table is not listening; false then. A device already in the table,
    // or any device once the table is full, costs no allocation.
    bool record(std::string_view id, double rssi);

    // Reports count from now on. Off: they are ignored and the table is emptied, its
    // memory given back.
    void listen(bool on);

    struct Summary {
        std::size_t count = 0;
        std::optional<double> nearest;  // the strongest signal, closest to 0
    };
    // Forgets the devices heard kMaxAge or longer ago, then counts the rest.
    Summary age();

    std::size_t size() const;

private:
    struct Device {
        std::string id;
        double rssi;
        double time;
    };
    std::function<double()> clock_;
    mutable std::mutex lock_;
    bool listening_ = false;
    // Heard longest ago first: a report moves its device to the back.
    std::list<Device> order_;
    // Keys view the ids in order_, whose nodes never move.
    std::unordered_map<std::string_view, std::list<Device>::iterator> index_;
};

}  // namespace tonavirk
