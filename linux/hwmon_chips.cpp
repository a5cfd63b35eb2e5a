// SPDX-License-Identifier: GPL-3.0-or-later
#include "linux/hwmon_chips.h"

#include <unistd.h>

#include "linux/sysfs.h"

namespace tonavirk {

namespace {

// Checks only that the path exists, not that it can be read.
bool exists(const std::string& path) {
    return ::access(path.c_str(), F_OK) == 0;
}

}  // namespace

bool isHwmonInput(std::string_view attribute, std::string_view kind) {
    constexpr std::string_view kTail = "_input";
    // At least one digit must sit between kind and "_input": "temp_input" is 10 characters, not
    // more than 4 + 6, so it is rejected.
    if (attribute.size() <= kind.size() + kTail.size()) return false;
    if (!attribute.starts_with(kind) || !attribute.ends_with(kTail)) return false;
    // The middle must be all digits, so "temp1_max_input" is not an input.
    for (char c : attribute.substr(kind.size(), attribute.size() - kind.size() - kTail.size())) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

std::vector<HwmonChip> hwmonChips(const SystemRoot& root) {
    std::vector<HwmonChip> chips;
    const std::string classDir = root.at("/sys/class/hwmon/");
    for (const auto& id : sysfs::listByPrefix(classDir, "hwmon")) {
        HwmonChip chip{id, classDir + id + "/", {}, {}};
        // The folder moves to device/ only when the class entry has no name and its device has
        // one.
        if (!exists(chip.dir + "name") && exists(chip.dir + "device/name")) chip.dir += "device/";
        chip.name = sysfs::readText(chip.dir + "name");
        // The driver is looked up on the class entry even when the attributes' folder moved to
        // device/.
        chip.driver = sysfs::driverName(classDir + id + "/");
        if (chip.driver.empty()) chip.driver = chip.name.value_or("");
        chips.push_back(std::move(chip));
    }
    return chips;
}

std::vector<HwmonInput> hwmonInputs(const HwmonChip& chip, std::string_view kind) {
    std::vector<HwmonInput> inputs;
    for (const auto& input : sysfs::listByPrefix(chip.dir, kind)) {
        if (!isHwmonInput(input, kind)) continue;
        // Drops "input" but keeps the underscore: "temp1_input" gives "temp1_", and the label file
        // "temp1_label".
        const std::string stem = input.substr(0, input.size() - std::string_view("input").size());
        inputs.push_back({sysfs::readText(chip.dir + stem + "label").value_or(""), chip.dir + input});
    }
    return inputs;
}

std::optional<std::int64_t> readHwmonInput(const std::string& path) {
    char text[64];
    sysfs::KeptFile file(path);
    auto value = file.read(text, sizeof text);
    if (!value) return std::nullopt;
    return sysfs::parseInteger(*value);
}

}  // namespace tonavirk
