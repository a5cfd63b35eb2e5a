// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Properties udev keeps for a device in its database (/run/udev/data), read without
// libudev: hwdb corrections such as ACCEL_MOUNT_MATRIX land there.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tonavirk::motiontool {

inline constexpr std::string_view kUdevDataFolder = "/run/udev/data/";

// The value of property `key` in a database file's text (lines "E:KEY=value").
std::optional<std::string> udevProperty(std::string_view databaseText, std::string_view key);

// The database file names of an IIO device, in the order udev uses them: "c<major>:<minor>"
// from its `dev` attribute ("234:0") when it has a node, then "+iio:<sysname>".
std::vector<std::string> udevDataNames(std::string_view devAttribute, std::string_view sysname);

// Property `key` of the device from the database under `folder` (ending in "/").
std::optional<std::string> readUdevProperty(const std::string& folder, std::string_view devAttribute,
                                            std::string_view sysname, std::string_view key);

}  // namespace tonavirk::motiontool
