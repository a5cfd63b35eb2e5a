/*
 * Offers IIO illuminance sensors and hwmon temperature inputs as vendor-page HID services, each
 * service being an index into entries_. copyServices, under the mutex, scans sysfs for the asked
 * usage, appends an Entry for each sensor and returns their indices. product and copyEvent later
 * look that index up and read the sensor's file afresh. Light comes either ready in lux or as raw
 * with offset and scale; temperature comes in millidegrees and is turned into Celsius.
 */
#include "platform/linux_hid_event_source.h"

#include <unistd.h>

namespace tonavirk {

namespace {

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// "temp12_input" and the like: the name of a temperature input.
bool isTemperatureInput(std::string_view name) {
    constexpr std::string_view kHead = "temp", kTail = "_input";
    // At least one character must sit between head and tail, and all of them must be digits:
    // "temp_input" and "tempX_input" are rejected, and "temp1_input" is accepted.
    if (name.size() <= kHead.size() + kTail.size()) return false;
    if (name.substr(0, kHead.size()) != kHead || name.substr(name.size() - kTail.size()) != kTail) return false;
    for (char c : name.substr(kHead.size(), name.size() - kHead.size() - kTail.size())) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

}  // namespace

double illuminanceFromRaw(double raw, std::optional<double> offset, std::optional<double> scale) {
    // For example, raw 100 with offset -10 and scale 0.5 gives 45; with neither, the raw value is
    // returned as is.
    return (raw + offset.value_or(0.0)) * scale.value_or(1.0);
}

std::optional<double> celsiusFromMillidegrees(std::string_view text) {
    auto value = sysfs::parseInteger(text);
    if (!value) return std::nullopt;
    // For example, "45500" gives 45.5.
    return static_cast<double>(*value) / 1000.0;
}

LinuxHIDEventSource::LinuxHIDEventSource(std::string root) : root_(std::move(root)) {
    // Every path below is root_ joined to a relative path, so root_ must end in '/'; an empty root
    // becomes "/".
    if (root_.empty() || root_.back() != '/') root_ += '/';
}

std::optional<std::vector<HIDEventSource::Service>> LinuxHIDEventSource::copyServices(std::int64_t page,
                                                                                        std::int64_t usage) {
    // Any other page or usage gives nothing, not an empty list. Each listing appends, so asking
    // the same usage twice adds the sensors again under new indices.
    if (page != kVendorUsagePage) return std::nullopt;
    std::lock_guard lock(mutex_);
    if (usage == kLightUsage) return addLights();
    if (usage == kTemperatureUsage) return addTemperatures();
    return std::nullopt;
}

std::vector<HIDEventSource::Service> LinuxHIDEventSource::addLights() {
    std::vector<Service> services;
    const std::string busDir = root_ + "sys/bus/iio/devices/";
    for (const auto& name : sysfs::listByPrefix(busDir, "iio:device")) {
        const std::string dir = busDir + name + "/";
        // The product is the IIO device's name file, and empty when that cannot be read.
        Entry entry{kLightEvent, sysfs::readText(dir + "name"), {}, false, {}, {}};
        if (exists(dir + "in_illuminance_input")) {
            entry.value = dir + "in_illuminance_input";
        } else if (exists(dir + "in_illuminance0_input")) {
            entry.value = dir + "in_illuminance0_input";
        } else {
            // The prefix found here is reused, so offset and scale are first looked for on the
            // same channel.
            const char* channel = exists(dir + "in_illuminance_raw")    ? "in_illuminance_"
                                  : exists(dir + "in_illuminance0_raw") ? "in_illuminance0_"
                                                                        : nullptr;
            if (!channel) continue;
            entry.value = dir + channel + "raw";
            entry.raw = true;
            // Offset and scale may be per channel or shared by every illuminance channel.
            entry.offsetPath = exists(dir + channel + "offset") ? dir + channel + "offset" : dir + "in_illuminance_offset";
            entry.scalePath = exists(dir + channel + "scale") ? dir + channel + "scale" : dir + "in_illuminance_scale";
        }
        // A light that cannot be read now is not offered; the value read here is only tested, not
        // kept.
        if (!readLight(entry)) continue;
        // The service is the index the entry is about to take, taken before the push.
        services.push_back(entries_.size());
        entries_.push_back(std::move(entry));
    }
    return services;
}

std::vector<HIDEventSource::Service> LinuxHIDEventSource::addTemperatures() {
    std::vector<Service> services;
    const std::string classDir = root_ + "sys/class/hwmon/";
    for (const auto& chip : sysfs::listByPrefix(classDir, "hwmon")) {
        std::string dir = classDir + chip + "/";
        // Old drivers keep their attributes on the parent device.
        if (!exists(dir + "name") && exists(dir + "device/name")) dir += "device/";
        const auto chipName = sysfs::readText(dir + "name");
        for (const auto& input : sysfs::listByPrefix(dir, "temp")) {
            if (!isTemperatureInput(input)) continue;
            // The stem keeps "tempN_", so temp3_input is labelled by temp3_label.
            const std::string stem = input.substr(0, input.size() - std::string_view("input").size());
            auto label = sysfs::readText(dir + stem + "label");
            services.push_back(entries_.size());
            // Temperatures are offered whether or not they read now, unlike lights, and a label
            // wins over the chip name.
            entries_.push_back(Entry{kTemperatureEvent, label ? label : chipName, dir + input, false, {}, {}});
        }
    }
    return services;
}

std::optional<double> LinuxHIDEventSource::readLight(const Entry& entry) {
    auto number = sysfs::readNumber(entry.value);
    if (!number) return std::nullopt;
    if (!entry.raw) return *number;
    return illuminanceFromRaw(*number, sysfs::readNumber(entry.offsetPath), sysfs::readNumber(entry.scalePath));
}

std::optional<std::string> LinuxHIDEventSource::product(Service service) {
    std::lock_guard lock(mutex_);
    // An unknown index gives nothing instead of reading past entries_.
    if (service >= entries_.size()) return std::nullopt;
    return entries_[service].product;
}

std::optional<double> LinuxHIDEventSource::copyEvent(Service service, std::int64_t type) {
    std::lock_guard lock(mutex_);
    if (service >= entries_.size()) return std::nullopt;
    const Entry& entry = entries_[service];
    // A service answers only its own event type, so asking a temperature service for light gives
    // nothing.
    if (entry.event != type) return std::nullopt;
    if (type == kLightEvent) return readLight(entry);
    char text[64];
    // A fresh KeptFile on each call opens the file anew, so an unplugged sensor fails here.
    sysfs::KeptFile file(entry.value);
    auto value = file.read(text, sizeof text);
    if (!value) return std::nullopt;
    return celsiusFromMillidegrees(*value);
}

std::string LinuxHIDEventSource::valuePath(Service service) {
    std::lock_guard lock(mutex_);
    // An unknown index gives an empty path.
    return service < entries_.size() ? entries_[service].value : std::string();
}

}  // namespace tonavirk
