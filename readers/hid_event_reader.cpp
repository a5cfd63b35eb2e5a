// SPDX-License-Identifier: GPL-3.0-or-later
#include "readers/hid_event_reader.h"

#include <algorithm>
#include <cctype>

#include "bridge/channel_catalogue.h"

namespace tonavirk {

// Reads ambient light and die temperatures from vendor HID sensor services. make() wraps one
// usage's service list with name and read functions, and each function holds the shared source.
// The constructor builds one group for light and one for temperature, offers a channel for each
// group found, and picks the die services by name once. Each tick reads the first light service
// and every die service, then emits temperature through chipTemperature.
std::optional<HIDServices> HIDServices::make(const std::shared_ptr<HIDEventSource>& source, std::int64_t page,
                                             std::int64_t usage) {
    if (!source) return std::nullopt;
    auto list = source->copyServices(page, usage);
    // A list that cannot be had and an empty list both give nothing, so a made group always holds
    // at least one service.
    if (!list || list->empty()) return std::nullopt;
    HIDServices value;
    value.services = std::move(*list);
    // A service without a product name reads as an empty string, which never matches "tdie".
    value.name = [source](Service service) { return source->product(service).value_or(std::string()); };
    value.read = [source](Service service, std::int64_t type) { return source->copyEvent(service, type); };
    return value;
}

std::vector<std::size_t> dieIndices(const std::vector<std::string>& names) {
    std::vector<std::size_t> dies;
    for (std::size_t i = 0; i < names.size(); ++i) {
        std::string lower = names[i];
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (lower.find("tdie") != std::string::npos) dies.push_back(i);
    }
    // When no name matches, every position counts: three unnamed services give {0,1,2}.
    if (dies.empty()) {
        for (std::size_t i = 0; i < names.size(); ++i) dies.push_back(i);
    }
    return dies;
}

std::optional<double> chipTemperature(const std::vector<double>& readings) {
    std::optional<double> hottest;
    for (double value : readings) {
        // Comparisons with NaN are false, so it never passes.
        if (!(value > 0.0 && value < 150.0)) continue;
        if (!hottest || value > *hottest) hottest = value;
    }
    return hottest;
}

std::shared_ptr<HIDEventReader> HIDEventReader::create(std::unique_ptr<HIDEventSource> source) {
    // The source becomes shared so that the groups' functions can keep it alive once the
    // constructor returns.
    return std::shared_ptr<HIDEventReader>(new HIDEventReader(std::shared_ptr<HIDEventSource>(std::move(source))));
}

HIDEventReader::HIDEventReader(std::shared_ptr<HIDEventSource> source) : PolledReader(kInterval) {
    light_ = HIDServices::make(source, kVendorUsagePage, kLightUsage);
    temperatures_ = HIDServices::make(source, kVendorUsagePage, kTemperatureUsage);
    if (light_) {
        channels_.push_back(catalogued("mac.light"));
    }
    if (temperatures_) {
        std::vector<std::string> names;
        for (auto service : temperatures_->services) names.push_back(temperatures_->name(service));
        // The positions from dieIndices are mapped back to service handles, so dies_ holds
        // services, not positions.
        for (auto i : dieIndices(names)) dies_.push_back(temperatures_->services[i]);
        channels_.push_back(catalogued("mac.chipTemp"));
    }
}

void HIDEventReader::tick(const EmitCallback& emit) {
    if (light_) {
        // Only the first light service is read; front() always has an element because make() never
        // returns an empty list.
        if (auto lux = light_->read(light_->services.front(), kLightEvent)) emit("mac.light", *lux);
    }
    if (temperatures_) {
        std::vector<double> readings;
        readings.reserve(dies_.size());
        for (auto service : dies_) {
            if (auto value = temperatures_->read(service, kTemperatureEvent)) readings.push_back(*value);
        }
        if (auto hottest = chipTemperature(readings)) emit("mac.chipTemp", *hottest);
    }
}

}  // namespace tonavirk
