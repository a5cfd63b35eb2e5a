// SPDX-License-Identifier: GPL-3.0-or-later
// The Bluetooth path as it was before device signals were read off a listening connection of their own; the bench
// measures it beside today's.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace tonavirk::before {

// The Bluetooth devices heard lately: the latest signal of each with the time it was heard.
// Reports and counts may come from different threads; the table's own lock guards it and is
// never held while anything outside this class runs, the clock included.
class SeenDevices {
public:
    // Devices heard this many seconds ago or longer no longer count.
    static constexpr double kMaxAge = 30.0;

    // `clock`: seconds on a clock that never jumps; called from any thread.
    explicit SeenDevices(std::function<double()> clock) : clock_(std::move(clock)) {}

    // Keeps the device's latest signal, replacing an earlier one. A signal that is not
    // strictly negative (0, positive, NaN) is no reading and changes nothing; false then.
    bool record(const std::string& id, double rssi);

    struct Summary {
        std::size_t count = 0;
        std::optional<double> nearest;  // the strongest signal, closest to 0
    };
    // Forgets the devices heard kMaxAge or longer ago, then counts the rest.
    Summary age();

    std::size_t size() const;

private:
    struct Entry {
        double rssi;
        double time;
    };
    std::function<double()> clock_;
    mutable std::mutex lock_;
    std::unordered_map<std::string, Entry> seen_;
};

}  // namespace tonavirk::before
