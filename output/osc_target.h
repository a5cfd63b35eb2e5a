// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tonavirk {

// Where OSC messages go: a host name or address, and a UDP port.
struct OscTarget {
    std::string host;
    std::uint16_t port = 0;
    bool operator==(const OscTarget&) const = default;
};

// "HOST:PORT", "[IPV6]:PORT". The port is 1-65535 in decimal digits; an IPv6
// address goes in brackets so its colons are not read as the port's. Either the
// target or what was wrong with the text, for the user.
Result<OscTarget> parseOscTarget(std::string_view text);

// "host:port", brackets around an IPv6 address.
std::string formatOscTarget(const OscTarget& target);

// The OSC address of a channel: "/tonavirk/" and the id with each '.' as '/'
// ("mac.chipTemp" -> "/tonavirk/mac/chipTemp"). Characters OSC gives a meaning in
// addresses (space # * , / ? [ ] { }), control characters and bytes beyond ASCII
// become '_'; an empty part becomes "_".
std::string oscAddress(std::string_view channelId);

}  // namespace tonavirk
