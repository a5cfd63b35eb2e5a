// SPDX-License-Identifier: GPL-3.0-or-later
#include "linux/iio_light.h"

#include <unistd.h>

#include "linux/iio_channel.h"
#include "linux/sysfs.h"

namespace tonavirk {

namespace {

// This checks existence only, by access with F_OK. Whether the file reads is checked later, by
// read.
bool exists(const std::string& path) {
    return ::access(path.c_str(), F_OK) == 0;
}

}  // namespace

double illuminanceFromRaw(double raw, std::optional<double> offset, std::optional<double> scale) {
    return iio::scaled(raw, offset, scale);
}

// A device is kept when it has an illuminance channel whose value reads once here. Every device,
// kept or not, leaves a note in the discovery.
IioLight::IioLight(const SystemRoot& root) {
    const auto shown = [&root](const std::string& path) { return root.shown(path); };
    Discovery& d = discovery_;
    d.subject = "light";
    const std::string busDir = root.at("/sys/bus/iio/devices/");
    const auto devices = sysfs::listByPrefix(busDir, "iio:device");
    for (const auto& device : devices) {
        const std::string dir = busDir + device + "/";
        const auto deviceName = sysfs::readText(dir + "name");
        const std::string who = device + " (" + deviceName.value_or("no name") + ")";
        Sensor sensor{deviceName.value_or(""), {}, false, {}, {}};
        // A value already in lux before a raw one, of either channel name; a raw one takes
        // its offset and scale by the IIO core's sharing rules (per channel, per type, or
        // shared by all as cros-ec's light sensor has it).
        const auto has = [&dir](const std::string& name) { return exists(dir + name); };
        std::optional<iio::ChannelFiles> files;
        for (const char* channel : {"in_illuminance", "in_illuminance0"}) {
            auto found = iio::channelFiles(channel, has);
            // The first channel found is kept unless a later one is processed where it was raw.
            // With in_illuminance_raw and in_illuminance0_input, the _input is used.
            if (found && (!files || (files->raw && !found->raw))) files = found;
        }
        if (!files) {
            d.note(who + ": no illuminance channel in lux, not a light sensor");
            continue;
        }
        sensor.value = dir + files->value;
        sensor.raw = files->raw;
        if (!files->offset.empty()) sensor.offsetPath = dir + files->offset;
        if (!files->scale.empty()) sensor.scalePath = dir + files->scale;
        // A trial read at construction leaves out a sensor whose file fails, instead of letting it
        // fail every later read.
        if (!read(sensor)) {
            d.note(who + ": " + shown(sensor.value) + " does not read, left out");
            continue;
        }
        d.note(who + ": light from " + shown(sensor.value) + (sensor.raw ? " with its offset and scale" : ""));
        d.found.push_back({deviceName.value_or(device), shown(sensor.value), sysfs::driverName(dir)});
        sensors_.push_back(std::move(sensor));
    }
    if (sensors_.empty()) {
        d.absent = devices.empty() ? "no IIO devices in /sys/bus/iio/devices"
                                   : "none of the IIO devices in /sys/bus/iio/devices has an illuminance channel "
                                     "that reads";
    }
}

// The value itself must read. An offset or scale that is unset or fails to read counts as 0 or 1
// through iio::scaled.
std::optional<double> IioLight::read(const Sensor& sensor) {
    auto number = sysfs::readNumber(sensor.value);
    if (!number) return std::nullopt;
    if (!sensor.raw) return *number;
    const auto optionalNumber = [](const std::string& path) {
        return path.empty() ? std::nullopt : sysfs::readNumber(path);
    };
    return illuminanceFromRaw(*number, optionalNumber(sensor.offsetPath), optionalNumber(sensor.scalePath));
}

std::string IioLight::name(std::size_t sensor) const {
    return sensor < sensors_.size() ? sensors_[sensor].name : std::string();
}

// An index past the end gives nothing here, and an empty string from name and valuePath, instead
// of failing.
std::optional<double> IioLight::lux(std::size_t sensor) {
    if (sensor >= sensors_.size()) return std::nullopt;
    return read(sensors_[sensor]);
}

std::string IioLight::valuePath(std::size_t sensor) const {
    return sensor < sensors_.size() ? sensors_[sensor].value : std::string();
}

}  // namespace tonavirk
