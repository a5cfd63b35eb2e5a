// SPDX-License-Identifier: GPL-3.0-or-later
#include "linux/iio_light.h"

#include <unistd.h>

#include "linux/sysfs.h"

namespace tonavirk {

namespace {

bool exists(const std::string& path) {
    return ::access(path.c_str(), F_OK) == 0;
}

}  // namespace

double illuminanceFromRaw(double raw, std::optional<double> offset, std::optional<double> scale) {
    return (raw + offset.value_or(0.0)) * scale.value_or(1.0);
}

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
        if (exists(dir + "in_illuminance_input")) {
            sensor.value = dir + "in_illuminance_input";
        } else if (exists(dir + "in_illuminance0_input")) {
            sensor.value = dir + "in_illuminance0_input";
        } else {
            const char* channel = exists(dir + "in_illuminance_raw")    ? "in_illuminance_"
                                  : exists(dir + "in_illuminance0_raw") ? "in_illuminance0_"
                                                                        : nullptr;
            if (!channel) {
                d.note(who + ": no illuminance channel in lux, not a light sensor");
                continue;
            }
            sensor.value = dir + channel + "raw";
            sensor.raw = true;
            // Offset and scale may be per channel or shared by every illuminance channel.
            sensor.offsetPath =
                exists(dir + channel + "offset") ? dir + channel + "offset" : dir + "in_illuminance_offset";
            sensor.scalePath = exists(dir + channel + "scale") ? dir + channel + "scale" : dir + "in_illuminance_scale";
        }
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

std::optional<double> IioLight::read(const Sensor& sensor) {
    auto number = sysfs::readNumber(sensor.value);
    if (!number) return std::nullopt;
    if (!sensor.raw) return *number;
    return illuminanceFromRaw(*number, sysfs::readNumber(sensor.offsetPath), sysfs::readNumber(sensor.scalePath));
}

std::string IioLight::name(std::size_t sensor) const {
    return sensor < sensors_.size() ? sensors_[sensor].name : std::string();
}

std::optional<double> IioLight::lux(std::size_t sensor) {
    if (sensor >= sensors_.size()) return std::nullopt;
    return read(sensors_[sensor]);
}

std::string IioLight::valuePath(std::size_t sensor) const {
    return sensor < sensors_.size() ? sensors_[sensor].value : std::string();
}

}  // namespace tonavirk
