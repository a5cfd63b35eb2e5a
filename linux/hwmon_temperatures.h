// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/discovery.h"
#include "linux/system_root.h"
#include "readers/chip_temperature_source.h"

namespace tonavirk {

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

// The processor's temperature inputs under `root`: its hwmon inputs (see processorInputs,
// in chip then input order, named by `temp*_label`, else the chip's `name`), then its
// thermal zones (named by type). Only where there is none, every other hwmon input.
// NVMe drives are never read: each read sends the drive a command that keeps it out of
// its deepest idle state. Nor are drivetemp's disks, for the same reason. Found once
// when the source is made; each read opens its file afresh: at two reads a second that
// costs little, and a sensor that is unplugged fails its next read instead of holding a
// descriptor to a dead attribute.
class HwmonTemperatures final : public ChipTemperatureSource {
public:
    explicit HwmonTemperatures(const SystemRoot& root = {});

    std::size_t count() const override { return inputs_.size(); }
    std::string name(std::size_t input) const override;
    std::optional<double> celsius(std::size_t input) override;

    // The file an input reads, for tests.
    std::string valuePath(std::size_t input) const;

    Discovery discovery() const override { return discovery_; }

private:
    struct Input {
        std::string name;
        std::string path;  // millidegrees
    };

    // Made in the constructor and never changed: reads from any thread need no lock.
    std::vector<Input> inputs_;
    Discovery discovery_;
};

}  // namespace tonavirk
