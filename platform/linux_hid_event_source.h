#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sysfs.h"
#include "readers/hid_event_source.h"

namespace tonavirk {

// Lux from an IIO illuminance raw value: (raw + offset) × scale, a missing offset
// being 0 and a missing scale 1.
double illuminanceFromRaw(double raw, std::optional<double> offset, std::optional<double> scale);

// Degrees Celsius from an hwmon temperature input (millidegrees); nothing for anything
// but a whole number.
std::optional<double> celsiusFromMillidegrees(std::string_view text);

// Ambient light sensors and temperature inputs under `root`. Each read opens its file
// afresh: at two reads a second that costs little, and a sensor that is unplugged
// fails its next read instead of holding a descriptor to a dead attribute., offered as the vendor
// page's usage 4 (light, event type 12) and usage 5 (temperature, event type 15).
//   light: IIO devices with illuminance in lux (`in_illuminance_input`) or raw with
//     offset and scale, in device order; only those that read when listed.
//   temperature: every hwmon `temp*_input`, in chip then input order, named by its
//     `temp*_label`, else by the chip's `name`.
class LinuxHIDEventSource final : public HIDEventSource {
public:
    explicit LinuxHIDEventSource(std::string root = "/");

    std::optional<std::vector<Service>> copyServices(std::int64_t page, std::int64_t usage) override;
    std::optional<std::string> product(Service service) override;
    std::optional<double> copyEvent(Service service, std::int64_t type) override;

    // The file a service reads, for tests.
    std::string valuePath(Service service);

private:
    struct Entry {
        std::int64_t event;  // the one event type it answers
        std::optional<std::string> product;
        std::string value;
        bool raw = false;  // light from raw: offset and scale read beside it
        std::string offsetPath;
        std::string scalePath;
    };

    std::vector<Service> addLights();
    std::vector<Service> addTemperatures();
    static std::optional<double> readLight(const Entry& entry);

    std::string root_;  // ends with '/'
    std::mutex mutex_;  // guards entries_: listed on one thread, read on the poller's
    std::vector<Entry> entries_;
};

}  // namespace tonavirk
