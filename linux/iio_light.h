// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/discovery.h"
#include "linux/system_root.h"
#include "readers/light_source.h"

namespace tonavirk {

// Lux from an IIO illuminance raw value: (raw + offset) × scale, a missing offset
// being 0 and a missing scale 1.
double illuminanceFromRaw(double raw, std::optional<double> offset, std::optional<double> scale);

// The ambient light sensors under `root`: IIO devices with illuminance in lux
// (`in_illuminance_input`) or raw with offset and scale, in device order, named by
// their `name`; only those that read when found. Found once when the source is made;
// each read opens its files afresh: at two reads a second that costs little, and a
// sensor that is unplugged fails its next read instead of holding a descriptor to a
// dead attribute.
class IioLight final : public LightSource {
public:
    explicit IioLight(const SystemRoot& root = {});

    std::size_t count() const override { return sensors_.size(); }
    std::string name(std::size_t sensor) const override;
    std::optional<double> lux(std::size_t sensor) override;

    // The file a sensor reads, for tests.
    std::string valuePath(std::size_t sensor) const;

    Discovery discovery() const override { return discovery_; }

private:
    struct Sensor {
        std::string name;
        std::string value;
        bool raw = false;  // offset and scale read beside it
        std::string offsetPath;
        std::string scalePath;
    };

    static std::optional<double> read(const Sensor& sensor);

    // Made in the constructor and never changed: reads from any thread need no lock.
    std::vector<Sensor> sensors_;
    Discovery discovery_;
};

}  // namespace tonavirk
