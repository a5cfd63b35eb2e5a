// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace tonavirk {

struct HidUsage {
    std::uint16_t page = 0;
    std::uint16_t id = 0;
    bool operator==(const HidUsage&) const = default;
};

// Every usage an HID report descriptor declares with a Usage item, in order: the page
// is the Usage Page in force (Push and Pop kept) or the upper half of a 4-byte Usage.
// Long items are stepped over. Nothing when an item runs past the end.
std::optional<std::vector<HidUsage>> descriptorUsages(std::span<const std::uint8_t> descriptor);

// True when the descriptor declares that usage.
bool descriptorHasUsage(std::span<const std::uint8_t> descriptor, HidUsage usage);

// The bus, vendor and product of an HID device, from its uevent text
// ("HID_ID=0003:000005AC:00008104").
struct HidId {
    std::uint32_t bus = 0;
    std::uint32_t vendor = 0;
    std::uint32_t product = 0;
    bool operator==(const HidId&) const = default;
};
std::optional<HidId> parseHidId(std::string_view uevent);

}  // namespace tonavirk
