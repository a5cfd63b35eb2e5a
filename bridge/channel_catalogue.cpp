// SPDX-License-Identifier: GPL-3.0-or-later
#include "bridge/channel_catalogue.h"

#include <stdexcept>
#include <string>

namespace tonavirk {

const std::vector<CatalogueEntry>& channelCatalogue() {
    using R = std::pair<double, double>;
    static const std::vector<CatalogueEntry> catalogue = {
        {"lid angle", {"mac.lid", "lid.angle", "Lid angle", "\u00B0", R{0.0, 180.0}, true, 20.0, 30}},
        {"light", {"mac.light", "light", "Light", "lx", R{0.0, 10000.0}, true, 30.0, 2}},
        {"chip temperature",
         {"mac.chipTemp", "temperature.device", "Chip temperature", "\u00B0C", std::nullopt, true, 3.0, 1}},
        {"battery",
         {.id = "mac.battery",
          .kind = "battery",
          .label = "Battery",
          .unit = "%",
          .range = R{0.0, 100.0},
          .adaptive = false}},
        {"battery",
         {.id = "mac.batteryTemp",
          .kind = "battery.temperature",
          .label = "Battery temperature",
          .unit = "\u00B0C",
          .minSpan = 2.0}},
        {"battery",
         {.id = "mac.batteryPower", .kind = "battery.power", .label = "Power draw", .unit = "W", .minSpan = 2.0}},
        {"battery",
         {.id = "mac.charging", .kind = "charging", .label = "Plugged in", .range = R{0.0, 1.0}, .adaptive = false}},
        {"system",
         {.id = "mac.thermal",
          .kind = "thermal",
          .label = "Heat (thermal state)",
          .range = R{0.0, 1.0},
          .adaptive = false,
          .rateHz = 1}},
        {"system",
         {.id = "mac.cpu",
          .kind = "cpu.load",
          .label = "CPU load",
          .range = R{0.0, 1.0},
          .adaptive = false,
          .rateHz = 2}},
        {"system",
         {.id = "mac.memory",
          .kind = "memory.pressure",
          .label = "Memory in use",
          .range = R{0.0, 1.0},
          .adaptive = false,
          .rateHz = 1}},
        {"system",
         {.id = "mac.idle",
          .kind = "idle",
          .label = "Idle time",
          .unit = "s",
          .range = R{0.0, 120.0},
          .adaptive = false,
          .rateHz = 2}},
        {"system",
         {.id = "mac.network",
          .kind = "network.rate",
          .label = "Network traffic",
          .unit = "KB/s",
          .adaptive = true,
          .minSpan = 50.0,
          .rateHz = 1}},
        {"Wi-Fi",
         {.id = "mac.wifi",
          .kind = "wifi.rssi",
          .label = "Wi-Fi signal",
          .unit = "dBm",
          .range = R{-100.0, -30.0},
          .adaptive = false}},
        {"Wi-Fi", {.id = "mac.wifiNoise", .kind = "wifi.noise", .label = "Wi-Fi noise", .unit = "dBm", .minSpan = 5.0}},
        {"Bluetooth",
         {.id = "mac.btDevices",
          .kind = "bluetooth.devices",
          .label = "Bluetooth devices nearby",
          .range = R{0.0, 30.0}}},
        {"Bluetooth",
         {.id = "mac.btNearest",
          .kind = "bluetooth.rssi",
          .label = "Nearest Bluetooth device",
          .unit = "dBm",
          .range = R{-100.0, -30.0},
          .adaptive = false}},
        {"motion", {"mac.shake", "motion.accel", "Shake", "m/s\u00B2", R{0.0, 20.0}, true, 0.4, 50}},
        {"motion", {"mac.rotation", "rotation.rate", "Rotation", "\u00B0/s", R{0.0, 360.0}, true, 15, 50}},
        {"motion",
         {"mac.pitch", "orientation.pitch", "Tilt forward\u2013back", "\u00B0", R{-90.0, 90.0}, true, 10, 50}},
        {"motion", {"mac.roll", "orientation.roll", "Tilt left\u2013right", "\u00B0", R{-90.0, 90.0}, true, 10, 50}},
    };
    return catalogue;
}

const ChannelInfo& catalogued(std::string_view id) {
    for (const auto& entry : channelCatalogue()) {
        if (entry.info.id == id) return entry.info;
    }
    throw std::out_of_range("no channel '" + std::string(id) + "' in the catalogue");
}

nlohmann::json catalogueJson() {
    auto out = nlohmann::json::array();
    for (const auto& entry : channelCatalogue()) {
        auto channel = entry.info.json();
        channel["reader"] = entry.reader;
        out.push_back(std::move(channel));
    }
    return out;
}

}  // namespace tonavirk
