// SPDX-License-Identifier: GPL-3.0-or-later
#include "linux/iio_motion.h"

#include <unistd.h>

#include "linux/iio_channel.h"
#include "linux/sysfs.h"

namespace tonavirk {

// Each iio:device folder under the root is tested for accelerometer and gyroscope axis files
// through iio::hasAxes; devices with neither are left out, and an unreadable `name` becomes "".
std::vector<MotionSensorFound> findMotionSensors(const SystemRoot& root) {
    std::vector<MotionSensorFound> found;
    const std::string busDir = root.at("/sys/bus/iio/devices/");
    for (const auto& device : sysfs::listByPrefix(busDir, "iio:device")) {
        const std::string dir = busDir + device + "/";
        // Tests only whether a channel file exists in this device's folder, so no attribute has to
        // be read.
        const auto has = [&dir](const std::string& file) { return ::access((dir + file).c_str(), F_OK) == 0; };
        MotionSensorFound sensor{device, sysfs::readText(dir + "name").value_or(""), iio::hasAxes("accel", has),
                                 iio::hasAxes("anglvel", has)};
        if (sensor.accelerometer || sensor.gyroscope) found.push_back(std::move(sensor));
    }
    return found;
}

std::optional<std::string> missingMotionSensor(const SystemRoot& root) {
    // Runs the full search again on each call; any sensor found means nothing is reported missing.
    if (!findMotionSensors(root).empty()) return std::nullopt;
    return "This computer has no accelerometer or gyroscope that Linux can read, so there is no motion to play.";
}

}  // namespace tonavirk
