// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/discovery.h"
#include "linux/sysfs.h"
#include "readers/hid_event_source.h"

namespace tonavirk {

// Lux from an IIO illuminance raw value: (raw + offset) × scale, a missing offset
// being 0 and a missing scale 1.
double illuminanceFromRaw(double raw, std::optional<double> offset, std::optional<double> scale);

// Degrees Celsius from an hwmon temperature input (millidegrees); nothing for anything
// but a whole number.
std::optional<double> celsiusFromMillidegrees(std::string_view text);

// The positions of a hwmon chip's temperature inputs that measure the processor, from
// the chip's `name` and the inputs' labels (empty for an input without one): every input
// of coretemp; Tdie, else Tctl, else every input of k10temp and zenpower; applesmc's
// CPU keys ("TC..."); none of any other chip.
std::vector<std::size_t> processorInputs(std::string_view chip, const std::vector<std::string>& labels);

// Whether a thermal zone of this `type` measures the processor: the CPU and SoC zones
// of ARM machines ("cpu0-thermal", "soc_thermal", ...) and Intel's x86_pkg_temp.
bool isProcessorZone(std::string_view type);

// Ambient light sensors and the processor's temperature sensors under `root`, found
// once when the source is made, offered as the vendor page's usage 4 (light, event
// type 12) and usage 5 (temperature, event type 15). Each read opens its file afresh:
// at two reads a second that costs little, and a sensor that is unplugged fails its
// next read instead of holding a descriptor to a dead attribute.
//   light: IIO devices with illuminance in lux (`in_illuminance_input`) or raw with
//     offset and scale, in device order; only those that read when found.
//   temperature: the processor's inputs (see processorInputs, in chip then input order,
//     named by `temp*_label`, else the chip's `name`), then its thermal zones (named by
//     type). Only where there is none, every other hwmon input. NVMe drives are never
//     read: each read sends the drive a command that keeps it out of its deepest idle
//     state. Nor are drivetemp's disks, for the same reason.
class IioLightHwmon final : public HIDEventSource {
public:
    explicit IioLightHwmon(std::string root = "/");

    std::optional<std::vector<Service>> copyServices(std::int64_t page, std::int64_t usage) override;
    std::optional<std::string> product(Service service) override;
    std::optional<double> copyEvent(Service service, std::int64_t type) override;

    // The file a service reads, for tests.
    std::string valuePath(Service service) const;

    const Discovery& lightDiscovery() const { return lightDiscovery_; }
    const Discovery& temperatureDiscovery() const { return temperatureDiscovery_; }

private:
    struct Entry {
        std::int64_t event;  // the one event type it answers
        std::optional<std::string> product;
        std::string value;
        bool raw = false;  // light from raw: offset and scale read beside it
        std::string offsetPath;
        std::string scalePath;
    };

    void findLights();
    void findTemperatures();
    Service add(Entry entry);
    // `path` as the system names it, without the root a test put in front.
    std::string shown(const std::string& path) const;
    static std::optional<double> readLight(const Entry& entry);

    std::string root_;  // ends with '/'
    // Made in the constructor and never changed: reads from any thread need no lock.
    std::vector<Entry> entries_;
    std::vector<Service> lights_;
    std::vector<Service> temperatures_;
    Discovery lightDiscovery_;
    Discovery temperatureDiscovery_;
};

}  // namespace tonavirk
