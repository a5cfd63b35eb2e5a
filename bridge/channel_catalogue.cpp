// SPDX-License-Identifier: GPL-3.0-or-later
#include "bridge/channel_catalogue.h"

#include <stdexcept>
#include <string>

#include "base/channel_ids.h"

namespace tonavirk {

// Built once, on the first call, as a function-local static, and returned by reference for the
// rest of the process, so callers may keep references to its entries. Each entry pairs a reader
// key with its descriptor, and several entries may share one key; battery has four. Fields an
// entry leaves out take ChannelInfo's defaults, so fan speed, with no rateHz, polls at 1.0 Hz and
// is adaptive.
const std::vector<CatalogueEntry>& channelCatalogue() {
    using R = std::pair<double, double>;
    namespace id = channel_id;
    namespace key = sensor_key;
    // Each rate is the one its reader polls at: readers take their interval from here.
    static const std::vector<CatalogueEntry> catalogue = {
        {key::lid,
         {.id = id::lid,
          .kind = "lid.angle",
          .label = "Lid angle",
          .unit = "\u00B0",
          .range = R{0.0, 180.0},
          .minSpan = 20.0,
          .rateHz = 30}},
        {key::light,
         {.id = id::light,
          .kind = "light",
          .label = "Light",
          .unit = "lx",
          .range = R{0.0, 10000.0},
          .minSpan = 30.0,
          .rateHz = 2}},
        {key::chipTemperature,
         {.id = id::chipTemp,
          .kind = "temperature.device",
          .label = "Chip temperature",
          .unit = "\u00B0C",
          .minSpan = 3.0,
          .rateHz = 2}},
        {key::fan, {.id = id::fanSpeed, .kind = "fan.speed", .label = "Fan speed", .unit = "rpm", .minSpan = 300.0}},
        {key::battery,
         {.id = id::battery,
          .kind = "battery",
          .label = "Battery",
          .unit = "%",
          .range = R{0.0, 100.0},
          .adaptive = false}},
        {key::battery,
         {.id = id::batteryTemp,
          .kind = "battery.temperature",
          .label = "Battery temperature",
          .unit = "\u00B0C",
          .minSpan = 2.0}},
        {key::battery,
         {.id = id::batteryPower, .kind = "battery.power", .label = "Power draw", .unit = "W", .minSpan = 2.0}},
        {key::battery,
         {.id = id::charging, .kind = "charging", .label = "Plugged in", .range = R{0.0, 1.0}, .adaptive = false}},
        {key::system,
         {.id = id::thermal,
          .kind = "thermal",
          .label = "Heat (thermal state)",
          .range = R{0.0, 1.0},
          .adaptive = false,
          .rateHz = 2}},
        {key::system,
         {.id = id::cpu,
          .kind = "cpu.load",
          .label = "CPU load",
          .range = R{0.0, 1.0},
          .adaptive = false,
          .rateHz = 2}},
        {key::system,
         {.id = id::memory,
          .kind = "memory.pressure",
          .label = "Memory in use",
          .range = R{0.0, 1.0},
          .adaptive = false,
          .rateHz = 2}},
        {key::system,
         {.id = id::idle,
          .kind = "idle",
          .label = "Idle time",
          .unit = "s",
          .range = R{0.0, 120.0},
          .adaptive = false,
          .rateHz = 2}},
        {key::system,
         {.id = id::network,
          .kind = "network.rate",
          .label = "Network traffic",
          .unit = "KB/s",
          .adaptive = true,
          .minSpan = 50.0,
          .rateHz = 2}},
        {key::wifi,
         {.id = id::wifi,
          .kind = "wifi.rssi",
          .label = "Wi-Fi signal",
          .unit = "dBm",
          .range = R{-100.0, -30.0},
          .adaptive = false}},
        {key::wifi, {.id = id::wifiNoise, .kind = "wifi.noise", .label = "Wi-Fi noise", .unit = "dBm", .minSpan = 5.0}},
        {key::bluetooth,
         {.id = id::btDevices,
          .kind = "bluetooth.devices",
          .label = "Bluetooth devices nearby",
          .range = R{0.0, 30.0}}},
        {key::bluetooth,
         {.id = id::btNearest,
          .kind = "bluetooth.rssi",
          .label = "Nearest Bluetooth device",
          .unit = "dBm",
          .range = R{-100.0, -30.0},
          .adaptive = false}},
        {key::motion,
         {.id = id::shake,
          .kind = "motion.accel",
          .label = "Shake",
          .unit = "m/s\u00B2",
          .range = R{0.0, 20.0},
          .minSpan = 0.4,
          .rateHz = 50}},
        {key::motion,
         {.id = id::rotation,
          .kind = "rotation.rate",
          .label = "Rotation",
          .unit = "\u00B0/s",
          .range = R{0.0, 360.0},
          .minSpan = 15,
          .rateHz = 50}},
        {key::motion,
         {.id = id::pitch,
          .kind = "orientation.pitch",
          .label = "Tilt forward\u2013back",
          .unit = "\u00B0",
          .range = R{-90.0, 90.0},
          .minSpan = 10,
          .rateHz = 50}},
        {key::motion,
         {.id = id::roll,
          .kind = "orientation.roll",
          .label = "Tilt left\u2013right",
          .unit = "\u00B0",
          .range = R{-90.0, 90.0},
          .minSpan = 10,
          .rateHz = 50}},
    };
    // Every call returns this same vector, in this order, which is the order catalogueJson writes.
    return catalogue;
}

// The descriptor is returned by reference into the static catalogue, so it stays valid for the
// life of the process.
const ChannelInfo& catalogued(std::string_view id) {
    // A linear scan over the entries in catalogue order; the first entry whose id matches is the
    // one returned.
    for (const auto& entry : channelCatalogue()) {
        if (entry.info.id == id) return entry.info;
    }
    // Throws instead of returning a default, so a misspelt id fails at once rather than giving a
    // reader a wrong rate or label.
    throw std::out_of_range("no channel '" + std::string(id) + "' in the catalogue");
}

// Each entry either sets a positive rateHz or keeps the default 1.0, so no catalogued id divides
// by zero; an unknown id throws inside catalogued before any division.
double pollInterval(std::string_view id) {
    // For example, light at 2 Hz gives 0.5 s, shake at 50 Hz gives 0.02 s, and fan speed, at the
    // default 1.0, gives 1 s.
    return 1.0 / catalogued(id).rateHz;
}

// The result is an array in catalogue order, one object per entry, so entries that share a reader
// key stay separate.
nlohmann::json catalogueJson() {
    auto out = nlohmann::json::array();
    for (const auto& entry : channelCatalogue()) {
        // The same form the describe answer sends, with absent optionals left out.
        auto channel = entry.info.json();
        // The only member added beyond the page's descriptor: the entry's reader key, written as a
        // string.
        channel["reader"] = entry.reader;
        out.push_back(std::move(channel));
    }
    return out;
}

}  // namespace tonavirk
