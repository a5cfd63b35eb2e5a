// SPDX-License-Identifier: GPL-3.0-or-later
#include "linux/hwmon_fans.h"

#include "linux/hwmon_chips.h"
#include "linux/sysfs.h"

namespace tonavirk {

// Chips without fan inputs are skipped with no note. Every other chip gets one note with its
// count, and each of its fans a found entry under its trimmed label, else the chip's name.
HwmonFans::HwmonFans(const SystemRoot& root) {
    for (const auto& chip : hwmonChips(root)) {
        const auto inputs = hwmonInputs(chip, "fan");
        if (inputs.empty()) continue;
        for (const auto& in : inputs) {
            // applesmc pads its labels with spaces.
            const std::string name(sysfs::trimmed(in.label.empty() ? chip.name.value_or("") : in.label));
            discovery_.found.push_back({name, root.shown(in.path), chip.driver});
            fans_.push_back({name, in.path});
        }
        discovery_.note(chip.id + " (" + chip.name.value_or("no name") + "): " + std::to_string(inputs.size()) +
                        (inputs.size() == 1 ? " fan" : " fans"));
    }
    if (fans_.empty()) discovery_.absent = "no hwmon fan inputs in /sys/class/hwmon";
}

std::string HwmonFans::name(std::size_t fan) const {
    // An index past the end gives an empty name.
    return fan < fans_.size() ? fans_[fan].name : std::string();
}

std::optional<double> HwmonFans::rpm(std::size_t fan) {
    if (fan >= fans_.size()) return std::nullopt;
    auto rpm = readHwmonInput(fans_[fan].path);
    // A failed read, as after an unplug, gives nothing for this fan only; the others still read.
    if (!rpm) return std::nullopt;
    return static_cast<double>(*rpm);
}

}  // namespace tonavirk
