// SPDX-License-Identifier: GPL-3.0-or-later
#include "motion-tool/sensor_discovery.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <utility>

#include "linux/iio_channel.h"
#include "linux/sysfs.h"
#include "motion-tool/device_folder.h"
#include "motion-tool/udev_data.h"

namespace tonavirk::motiontool {

namespace {

// Axis suffixes in order: index i of a SensorSetup's scale and offset belongs to kAxes[i].
constexpr const char* kAxes[3] = {"x", "y", "z"};

// "iio:device12" -> 12
std::optional<long> deviceNumber(const std::string& name) {
    constexpr std::string_view prefix = "iio:device";
    // The prefix must match and something must follow it, so a bare "iio:device" is refused.
    if (name.compare(0, prefix.size(), prefix) != 0 || name.size() == prefix.size()) return std::nullopt;
    char* end = nullptr;
    long n = std::strtol(name.c_str() + prefix.size(), &end, 10);
    // Any trailing character rejects the name: "iio:device12" gives 12, but "iio:device12a" leaves
    // end on 'a' and gives nothing, as does a negative number.
    if (*end != '\0' || n < 0) return std::nullopt;
    return n;
}

// The device folder a /sys/bus/iio/devices entry leads to, when it stays in /sys/devices.
std::optional<std::string> realDeviceFolder(const std::string& entry) {
    std::error_code error;
    // canonical resolves every link; an entry whose target cannot be resolved yields nothing.
    auto real = std::filesystem::canonical(std::string(kIioDevices) + entry, error);
    if (error) return std::nullopt;
    std::string path = real.string();
    // Only a target under /sys/devices/ is accepted, so an entry leading anywhere else is skipped.
    if (path.rfind("/sys/devices/", 0) != 0) return std::nullopt;
    return path;
}

// A candidate sensor with its real folder, /dev node and label, kept until findMotionDevices picks
// one per kind.
struct Found {
    std::string folder;
    std::string node;
    std::string label;
    SensorSetup sensor;
};

std::optional<SensorSetup> sensorIn(const DeviceFolder& folder, const std::string& name, const std::string& prefix,
                                    SensorKind kind) {
    // The folder's hasFile is the probe iio::hasAxes uses; a device without the axis files for
    // this prefix gives no sensor.
    if (!iio::hasAxes(prefix, [&folder](const std::string& file) { return folder.hasFile(file); })) {
        return std::nullopt;
    }
    SensorSetup s;
    s.kind = kind;
    s.prefix = prefix;
    std::string base = "in_" + prefix;
    // Scale and offset per axis, per type, per direction or shared by every channel
    // (cros-ec names its one scale plain `scale`); the first of those names that reads.
    const auto firstNumber = [&](const std::string& axis, const char* info) -> std::optional<double> {
        // Names are tried in the order sharedNames returns them; the first that reads as a number
        // wins.
        for (const auto& attribute : iio::sharedNames(axis, info)) {
            if (auto v = folder.readNumber(attribute)) return v;
        }
        return std::nullopt;
    };
    for (int i = 0; i < 3; ++i) {
        const std::string axis = base + "_" + kAxes[i];
        // A missing scale is 1 and a missing offset 0, so an axis without them passes its raw
        // value through unchanged.
        s.scale[i] = firstNumber(axis, "scale").value_or(1.0);
        s.offset[i] = firstNumber(axis, "offset").value_or(0.0);
    }
    // Drivers name the matrix per channel type, per direction (bmc150: in_mount_matrix) or
    // for the device; udev's hwdb property is for accelerometers only.
    std::optional<std::string> udev;
    if (kind == SensorKind::Accelerometer)
        udev =
            readUdevProperty(std::string(kUdevDataFolder), folder.read("dev").value_or(""), name, "ACCEL_MOUNT_MATRIX");
    // The order of tries is udev's property, then the per-type, per-direction and device
    // attributes.
    s.matrix = chooseMountMatrix(
        udev, {folder.read(base + "_mount_matrix"), folder.read("in_mount_matrix"), folder.read("mount_matrix")});
    // The factor takes SI units to output units: a gyroscope reading of pi/2 rad/s times 180/pi
    // gives 90 degrees per second.
    s.toOutput = kind == SensorKind::Accelerometer ? 1 / kStandardGravity : 180 / kPi;
    return s;
}

}  // namespace

Matrix chooseMountMatrix(const std::optional<std::string>& udevProperty,
                         const std::vector<std::optional<std::string>>& attributes) {
    // A udev property that does not parse falls through to the attributes instead of ending the
    // search.
    if (udevProperty) {
        if (auto m = parseMountMatrix(*udevProperty)) return *m;
    }
    for (const auto& text : attributes) {
        // Absent attributes are skipped; if none of them parses, the identity matrix is returned.
        if (!text) continue;
        if (auto m = parseMountMatrix(*text)) return *m;
    }
    return kIdentity;
}

std::vector<FoundDevice> findMotionDevices() {
    std::vector<std::pair<long, std::string>> entries;
    // Only names that deviceNumber accepts are kept, each paired with its number.
    for (const auto& name : sysfs::listByPrefix(std::string(kIioDevices), "iio:device")) {
        if (auto n = deviceNumber(name)) entries.emplace_back(*n, name);
    }
    // Pairs sort by number first, so iio:device2 comes before iio:device10, which plain string
    // order would reverse.
    std::sort(entries.begin(), entries.end());

    std::vector<Found> accelerometers, gyroscopes;
    for (const auto& [number, name] : entries) {
        auto path = realDeviceFolder(name);
        if (!path) continue;
        DeviceFolder folder(*path);
        // Entries outside /sys/devices and folders that fail to open are skipped.
        if (!folder.open()) continue;
        std::string label = folder.read("label").value_or("");
        std::string node = "/dev/" + name;
        if (auto s = sensorIn(folder, name, "accel", SensorKind::Accelerometer)) {
            accelerometers.push_back({*path, node, label, *s});
        }
        // Not an else: one device may yield both an accelerometer and a gyroscope.
        if (auto s = sensorIn(folder, name, "anglvel", SensorKind::Gyroscope)) {
            gyroscopes.push_back({*path, node, label, *s});
        }
    }
    // On a convertible the base moves with the machine; the display one is a last resort.
    std::stable_partition(accelerometers.begin(), accelerometers.end(),
                          [](const Found& f) { return f.label != "accel-display"; });

    // After the stable partition, the front accelerometer is the lowest-numbered one not labelled
    // accel-display; a display one is taken only when no other exists.
    std::vector<Found> chosen;
    if (!accelerometers.empty()) chosen.push_back(accelerometers.front());
    if (!gyroscopes.empty()) chosen.push_back(gyroscopes.front());

    std::vector<FoundDevice> devices;
    for (const Found& f : chosen) {
        // An accelerometer and a gyroscope sharing a folder become one FoundDevice with two
        // sensors, accelerometer first; otherwise each gets its own entry.
        auto same = std::find_if(devices.begin(), devices.end(), [&](auto& d) { return d.folder == f.folder; });
        if (same != devices.end()) {
            same->sensors.push_back(f.sensor);
        } else {
            devices.push_back({f.folder, f.node, {f.sensor}});
        }
    }
    return devices;
}

bool hasTrigger(std::string_view name) {
    for (const auto& entry : sysfs::listByPrefix(std::string(kIioDevices), "trigger")) {
        auto folder = realDeviceFolder(entry);
        // Each trigger entry is resolved like a device entry; the first whose name attribute
        // matches ends the search.
        if (folder && DeviceFolder(*folder).read("name").value_or("") == name) return true;
    }
    return false;
}

}  // namespace tonavirk::motiontool
