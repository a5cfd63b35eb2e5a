// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bridge/native_reader.h"
#include "readers/hid_event_source.h"
#include "readers/polled_reader.h"

namespace tonavirk {

// The services of one HID usage with the two operations on them. Made whole or not at all.
struct HIDServices {
    using Service = HIDEventSource::Service;

    std::vector<Service> services;  // never empty
    std::function<std::string(Service)> name;
    std::function<std::optional<double>(Service, std::int64_t)> read;

    // Nothing when the list cannot be had or is empty. The operations keep the source alive.
    static std::optional<HIDServices> make(const std::shared_ptr<HIDEventSource>& source, std::int64_t page,
                                           std::int64_t usage);
};

// The positions in `names` of the dies: the names holding "tdie" in any letter case,
// else every position.
std::vector<std::size_t> dieIndices(const std::vector<std::string>& names);

// The chip temperature from die readings: the largest strictly between 0 and 150 °C;
// nothing when none is (not-a-number readings never count).
std::optional<double> chipTemperature(const std::vector<double>& readings);

// Ambient light and the processor dies' temperature, twice a second.
// It ticks from start() to stop() even without channels.
class HIDEventReader final : public PolledReader {
public:
    static constexpr double kInterval = 0.5;

    static std::shared_ptr<HIDEventReader> create(std::unique_ptr<HIDEventSource> source);

    // One sample of both sensors. The poller calls it; tests may too, while stopped.
    void tick(const EmitCallback& emit) override;

    const std::vector<HIDServices::Service>& dies() const { return dies_; }

private:
    explicit HIDEventReader(std::shared_ptr<HIDEventSource> source);

    std::optional<HIDServices> light_;
    std::optional<HIDServices> temperatures_;
    std::vector<HIDServices::Service> dies_;
};

}  // namespace tonavirk
