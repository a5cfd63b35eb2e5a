// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

namespace tonavirk {

// The channel ids of the page protocol, each written once: every emit(), the catalogue and
// the sources' discoveries name them through these, so a misspelt id does not compile.
// "mac." is the protocol's prefix, kept for the presets and OSC addresses already out there.
namespace channel_id {
inline constexpr char lid[] = "mac.lid";
inline constexpr char light[] = "mac.light";
inline constexpr char chipTemp[] = "mac.chipTemp";
inline constexpr char fanSpeed[] = "mac.fanSpeed";
inline constexpr char battery[] = "mac.battery";
inline constexpr char batteryTemp[] = "mac.batteryTemp";
inline constexpr char batteryPower[] = "mac.batteryPower";
inline constexpr char charging[] = "mac.charging";
inline constexpr char thermal[] = "mac.thermal";
inline constexpr char cpu[] = "mac.cpu";
inline constexpr char memory[] = "mac.memory";
inline constexpr char idle[] = "mac.idle";
inline constexpr char network[] = "mac.network";
inline constexpr char wifi[] = "mac.wifi";
inline constexpr char wifiNoise[] = "mac.wifiNoise";
inline constexpr char btDevices[] = "mac.btDevices";
inline constexpr char btNearest[] = "mac.btNearest";
inline constexpr char shake[] = "mac.shake";
inline constexpr char rotation[] = "mac.rotation";
inline constexpr char pitch[] = "mac.pitch";
inline constexpr char roll[] = "mac.roll";
}  // namespace channel_id

// The sensor table's keys: the catalogue's reader of each channel, and the subject of what
// its source found (as `tonavirk --sensors` and the log print it).
namespace sensor_key {
inline constexpr char lid[] = "lid angle";
inline constexpr char light[] = "light";
inline constexpr char chipTemperature[] = "chip temperature";
inline constexpr char fan[] = "fan";
inline constexpr char battery[] = "battery";
inline constexpr char system[] = "system";
inline constexpr char wifi[] = "Wi-Fi";
inline constexpr char bluetooth[] = "Bluetooth";
inline constexpr char motion[] = "motion";
}  // namespace sensor_key

}  // namespace tonavirk
