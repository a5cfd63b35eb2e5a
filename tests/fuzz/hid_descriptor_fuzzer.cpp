// SPDX-License-Identifier: GPL-3.0-or-later
// Report descriptors and uevent text come from devices: any bytes must parse or be refused.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "linux/hid_descriptor.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::span<const std::uint8_t> bytes(data, size);
    tonavirk::descriptorUsages(bytes);
    tonavirk::descriptorHasUsage(bytes, {0x20, 0x8A});
    tonavirk::parseHidId(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
