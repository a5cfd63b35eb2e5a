// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tonavirk {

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
    // A device already in the table costs no allocation.
    bool record(std::string_view id, double rssi);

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
    // Looked up by string_view, so that a report needs no string of its own.
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view id) const { return std::hash<std::string_view>{}(id); }
    };
    std::unordered_map<std::string, Entry, Hash, std::equal_to<>> seen_;
};

}  // namespace tonavirk
