// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// How the kernel's IIO core names a channel's attributes (Documentation/ABI/testing/
// sysfs-bus-iio): a value is `<channel>_input` when the driver already converted it to the
// channel type's unit, else `<channel>_raw`, turned into that unit as (raw + offset) × scale.
// The scale and offset attributes are named by how widely the driver shares them:
//   per channel    in_accel_x_scale, in_illuminance0_scale
//   per type       in_accel_scale, in_illuminance_scale
//   per direction  in_scale
//   by all         scale (cros-ec's sensors, for one)
// The standard library alone: the privileged motion tool shares it.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tonavirk::iio {

// The names an info attribute (`scale`, `offset`, ...) of `channel` ("in_accel_x",
// "in_illuminance0", "in_voltage0-voltage1") may have, the most specific first.
std::vector<std::string> sharedNames(std::string_view channel, std::string_view info);

// What to read for one channel: names of attributes in the device folder.
struct ChannelFiles {
    std::string value;   // <channel>_input or <channel>_raw
    bool raw = false;    // scale and offset apply
    std::string scale;   // empty: none, 1
    std::string offset;  // empty: none, 0
};

// The files for `channel` among those `has` says exist, by the rules above; nothing when
// the channel has neither an _input nor a _raw value. A processed value takes no scale or
// offset, even where the driver offers them for its raw one.
std::optional<ChannelFiles> channelFiles(std::string_view channel, const std::function<bool(const std::string&)>& has);

// Whether a device carries the three axes of `type` ("accel", "anglvel") as a motion sensor:
// in_<type>_{x,y,z}_raw, or the same channels in its buffer (scan_elements/in_<type>_*_en).
bool hasAxes(std::string_view type, const std::function<bool(const std::string&)>& has);

// The channel's value in its unit: (raw + offset) × scale, a missing offset being 0 and a
// missing scale 1.
double scaled(double raw, std::optional<double> offset, std::optional<double> scale);

}  // namespace tonavirk::iio
