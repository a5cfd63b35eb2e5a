// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tonavirk {

// Sensor services grouped by HID usage: each offers a product name and the current
// value of one event type. The reads come from the poller's queue; calls never overlap
// for one service but may come from different threads.
class HIDEventSource {
public:
    using Service = std::size_t;

    virtual ~HIDEventSource() = default;

    // The services of one usage, in order; nothing when the list cannot be had.
    virtual std::optional<std::vector<Service>> copyServices(std::int64_t page, std::int64_t usage) = 0;
    // The service's "Product" property; nothing when it has none.
    virtual std::optional<std::string> product(Service service) = 0;
    // The first field of the service's current event of `type`; nothing when it gives none.
    virtual std::optional<double> copyEvent(Service service, std::int64_t type) = 0;
};

inline constexpr std::int64_t kVendorUsagePage = 0xFF00;
inline constexpr std::int64_t kLightUsage = 4;
inline constexpr std::int64_t kTemperatureUsage = 5;
inline constexpr std::int64_t kLightEvent = 12;
inline constexpr std::int64_t kTemperatureEvent = 15;

}  // namespace tonavirk
