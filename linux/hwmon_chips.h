// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "linux/system_root.h"

namespace tonavirk {

// A hwmon chip under /sys/class/hwmon, as the sources that read its inputs find it.
struct HwmonChip {
    std::string id;                   // "hwmon4"
    std::string dir;                  // its attributes' folder, ending in '/'
    std::optional<std::string> name;  // its `name` attribute
    std::string driver;               // the kernel driver bound to it, else its name
};

// One input of a chip: `<kind><N>_input`, with its `<kind><N>_label` (empty without one).
struct HwmonInput {
    std::string label;
    std::string path;
};

// Whether `attribute` is an input of `kind`: "temp12_input" of "temp", "fan1_input" of "fan".
bool isHwmonInput(std::string_view attribute, std::string_view kind);

// The chips under `root`, in natural order. Old drivers keep their attributes on the
// parent device: such a chip's folder is its device's.
std::vector<HwmonChip> hwmonChips(const SystemRoot& root);

// A chip's inputs of `kind` ("temp", "fan"), in natural order.
std::vector<HwmonInput> hwmonInputs(const HwmonChip& chip, std::string_view kind);

// An input's whole number now (millidegrees, rpm), its file opened afresh: at a read or two
// a second that costs little, and an unplugged sensor fails its next read instead of holding
// a descriptor to a dead attribute. Nothing when it does not read as one.
std::optional<std::int64_t> readHwmonInput(const std::string& path);

}  // namespace tonavirk
