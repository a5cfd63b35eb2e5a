// SPDX-License-Identifier: GPL-3.0-or-later
// The bus stream is read in place: any bytes must frame, parse or be refused, and every
// view handed back must lie inside the bytes it came from.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "linux/dbus_wire.h"

namespace {

void mustLieIn(std::span<const std::uint8_t> whole, const void* start, std::size_t length) {
    if (length == 0) return;
    const auto* p = static_cast<const std::uint8_t*>(start);
    if (p < whole.data() || p + length > whole.data() + whole.size()) std::abort();
}

void mustLieIn(std::span<const std::uint8_t> whole, std::string_view text) {
    mustLieIn(whole, text.data(), text.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace wire = tonavirk::dbus_wire;
    std::span<const std::uint8_t> stream(data, size);
    // As the listening connection does: frame one message after another until the bytes end.
    while (!stream.empty()) {
        const auto length = wire::messageLength(stream);
        if (!length || *length == 0 || *length > stream.size()) break;
        const auto message = stream.first(*length);
        if (const auto header = wire::parseHeader(message)) {
            for (auto text : {header->path, header->interface, header->member, header->sender, header->destination,
                              header->signature}) {
                mustLieIn(message, text);
            }
            mustLieIn(message, header->body.data(), header->body.size());
            wire::deviceRssiChanged(*header);
            if (const auto added = wire::bluezObjectAdded(*header)) mustLieIn(message, added->path);
        }
        stream = stream.subspan(*length);
    }
    return 0;
}
