// SPDX-License-Identifier: GPL-3.0-or-later
#include "linux/iio_channel.h"

#include <algorithm>
#include <cctype>

namespace tonavirk::iio {

// For "in_accel_x" and "scale" this gives in_accel_x_scale, in_accel_scale, in_scale, scale. For
// "in_illuminance" the by-type name equals the first and is skipped. An empty channel gives the
// bare info alone. A channel with no underscore gives <channel>_<info>, then the bare info.
std::vector<std::string> sharedNames(std::string_view channel, std::string_view info) {
    std::vector<std::string> names;
    const std::string suffix = "_" + std::string(info);
    if (channel.empty()) return {std::string(info)};
    names.push_back(std::string(channel) + suffix);
    // <direction>_<type>[index][_modifier...]: the type is the first part after the
    // direction with its index taken out ("voltage0-voltage1" -> "voltage-voltage").
    const auto directionEnd = channel.find('_');
    if (directionEnd != std::string_view::npos) {
        const std::string_view direction = channel.substr(0, directionEnd);
        std::string_view typeAndIndex = channel.substr(directionEnd + 1);
        typeAndIndex = typeAndIndex.substr(0, typeAndIndex.find('_'));
        std::string type;
        // Removing every digit is also what turns "voltage0-voltage1" into "voltage-voltage".
        std::copy_if(typeAndIndex.begin(), typeAndIndex.end(), std::back_inserter(type),
                     [](char c) { return std::isdigit(static_cast<unsigned char>(c)) == 0; });
        const std::string byType = std::string(direction) + "_" + type + suffix;
        if (!type.empty() && byType != names.front()) names.push_back(byType);
        names.push_back(std::string(direction) + suffix);
    }
    names.emplace_back(info);
    return names;
}

std::optional<ChannelFiles> channelFiles(std::string_view channel, const std::function<bool(const std::string&)>& has) {
    ChannelFiles files;
    const std::string base(channel);
    // A processed _input wins and returns with scale and offset empty.
    if (has(base + "_input")) {
        files.value = base + "_input";
        return files;
    }
    if (!has(base + "_raw")) return std::nullopt;
    files.value = base + "_raw";
    files.raw = true;
    // The first name that exists is taken, most specific first. If none exists, the field stays
    // empty.
    for (const auto& name : sharedNames(channel, "scale")) {
        if (has(name)) {
            files.scale = name;
            break;
        }
    }
    for (const auto& name : sharedNames(channel, "offset")) {
        if (has(name)) {
            files.offset = name;
            break;
        }
    }
    return files;
}

// Each way of reading needs all three axes. With x and y raw but only z buffered, the result is
// false.
bool hasAxes(std::string_view type, const std::function<bool(const std::string&)>& has) {
    bool raw = true, buffered = true;
    for (const char* axis : {"x", "y", "z"}) {
        const std::string channel = "in_" + std::string(type) + "_" + axis;
        raw = raw && has(channel + "_raw");
        buffered = buffered && has("scan_elements/" + channel + "_en");
    }
    return raw || buffered;
}

// For example, raw 100, offset 5 and scale 0.5 give (100 + 5) × 0.5 = 52.5.
double scaled(double raw, std::optional<double> offset, std::optional<double> scale) {
    return (raw + offset.value_or(0.0)) * scale.value_or(1.0);
}

}  // namespace tonavirk::iio
