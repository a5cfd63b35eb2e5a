// SPDX-License-Identifier: GPL-3.0-or-later
#include "linux/hid_descriptor.h"

#include <charconv>

namespace tonavirk {

namespace {

// A long item's second byte is its data size and its third a tag, so it spans 3 bytes plus that
// size; its contents are never read.
constexpr std::uint8_t kLongItem = 0xFE;
// Item type and tag, from the prefix byte with the size bits cleared.
constexpr std::uint8_t kUsagePage = 0x04;  // global, tag 0
constexpr std::uint8_t kPush = 0xA4;       // global, tag 10
constexpr std::uint8_t kPop = 0xB4;        // global, tag 11
constexpr std::uint8_t kUsage = 0x08;      // local, tag 0
// The global item stack is not limited by the format; real descriptors nest a few deep.
constexpr std::size_t kMaxPushDepth = 64;

}  // namespace

// Walks the items front to back and keeps only the Usage Page in force plus a stack of pages saved
// by Push. Every other item is stepped over by its size. A short Usage takes the page set before
// it, so the order of items matters.
std::optional<std::vector<HidUsage>> descriptorUsages(std::span<const std::uint8_t> descriptor) {
    std::vector<HidUsage> usages;
    std::vector<std::uint16_t> pushed;
    std::uint16_t page = 0;
    std::size_t at = 0;
    while (at < descriptor.size()) {
        const std::uint8_t prefix = descriptor[at];
        if (prefix == kLongItem) {
            // Fewer than 3 bytes left means the long item's header is cut off.
            if (descriptor.size() - at < 3) return std::nullopt;
            const std::size_t size = descriptor[at + 1];
            if (descriptor.size() - at - 3 < size) return std::nullopt;
            at += 3 + size;
            continue;
        }
        // The low two bits code 0, 1, 2 or 4 data bytes, with code 3 meaning 4: prefix 0x0B is a
        // 4-byte Usage, since 0x0B & 0xFC is 0x08.
        const std::size_t size = (prefix & 3) == 3 ? 4 : (prefix & 3);
        // `at` is below the size here, so this cannot wrap; one item running past the end fails
        // the whole descriptor.
        if (descriptor.size() - at - 1 < size) return std::nullopt;
        std::uint32_t data = 0;
        for (std::size_t i = 0; i < size; ++i) data |= static_cast<std::uint32_t>(descriptor[at + 1 + i]) << (8 * i);
        switch (prefix & 0xFC) {
            case kUsagePage:
                page = static_cast<std::uint16_t>(data);
                break;
            case kPush:
                // A deeper stack is refused as malformed, so endless Pushes cannot grow it without
                // bound; a Pop with nothing pushed is malformed too.
                if (pushed.size() >= kMaxPushDepth) return std::nullopt;
                pushed.push_back(page);
                break;
            case kPop:
                if (pushed.empty()) return std::nullopt;
                page = pushed.back();
                pushed.pop_back();
                break;
            case kUsage:
                if (size == 4) {
                    // The bytes are little-endian, so 8A 00 20 00 give 0x0020008A: page 0x20,
                    // usage 0x8A, whatever page is in force.
                    usages.push_back({static_cast<std::uint16_t>(data >> 16), static_cast<std::uint16_t>(data)});
                } else {
                    usages.push_back({page, static_cast<std::uint16_t>(data)});
                }
                break;
            default:
                break;
        }
        at += 1 + size;
    }
    return usages;
}

bool descriptorHasUsage(std::span<const std::uint8_t> descriptor, HidUsage usage) {
    // A malformed descriptor counts as lacking the usage.
    auto usages = descriptorUsages(descriptor);
    if (!usages) return false;
    for (const auto& u : *usages) {
        if (u == usage) return true;
    }
    return false;
}

// Only the first line starting with HID_ID= is parsed; a malformed one gives nothing even if a
// later line would parse.
std::optional<HidId> parseHidId(std::string_view uevent) {
    constexpr std::string_view kKey = "HID_ID=";
    std::size_t start = 0;
    while (start < uevent.size()) {
        std::size_t end = uevent.find('\n', start);
        if (end == std::string_view::npos) end = uevent.size();
        std::string_view line = uevent.substr(start, end - start);
        start = end + 1;
        if (line.substr(0, kKey.size()) != kKey) continue;
        line.remove_prefix(kKey.size());
        std::uint32_t parts[3] = {};
        for (int i = 0; i < 3; ++i) {
            const char* first = line.data();
            const char* last = line.data() + line.size();
            // Each part is hex: "0003:000005AC:00008104" gives bus 3, vendor 0x5AC, product
            // 0x8104; no digits or a value past 32 bits fails.
            auto [ptr, ec] = std::from_chars(first, last, parts[i], 16);
            if (ec != std::errc() || ptr == first) return std::nullopt;
            line.remove_prefix(static_cast<std::size_t>(ptr - first));
            if (i < 2) {
                if (line.empty() || line.front() != ':') return std::nullopt;
                line.remove_prefix(1);
            }
        }
        // Anything after the third part, even a trailing space or carriage return, rejects the
        // line.
        if (!line.empty()) return std::nullopt;
        return HidId{parts[0], parts[1], parts[2]};
    }
    return std::nullopt;
}

}  // namespace tonavirk
