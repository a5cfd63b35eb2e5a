// SPDX-License-Identifier: GPL-3.0-or-later
#include "output/osc_target.h"

namespace tonavirk {

namespace {

// `whole` is used only in messages. The five-character limit keeps `value` from overflowing, since
// five digits reach at most 99999. Leading zeros count toward the limit, so "065535" fails as out
// of range.
Result<std::uint16_t> parsePort(std::string_view text, std::string_view whole) {
    const std::string quoted = "'" + std::string(whole) + "'";
    if (text.empty()) return fail("no port in " + quoted + " (HOST:PORT)");
    if (text.size() > 5) return fail("port out of range in " + quoted + " (1-65535)");
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return fail("port is not a number in " + quoted);
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value < 1 || value > 65535) return fail("port out of range in " + quoted + " (1-65535)");
    return static_cast<std::uint16_t>(value);
}

}  // namespace

// The bracketed form splits at the first ']' and requires ':' right after it. For example,
// "[::1]:9000" gives host "::1" and port 9000, and "[::1]9000" fails with no port.
Result<OscTarget> parseOscTarget(std::string_view text) {
    const std::string quoted = "'" + std::string(text) + "'";
    std::string_view host;
    std::string_view port;
    if (text.starts_with("[")) {
        const auto close = text.find(']');
        if (close == std::string_view::npos) return fail("no closing ']' in " + quoted);
        host = text.substr(1, close - 1);
        const auto rest = text.substr(close + 1);
        if (!rest.starts_with(":")) return fail("no port in " + quoted + " ([ADDRESS]:PORT)");
        port = rest.substr(1);
    } else {
        // The text splits at the last colon. A colon still left in the host means an unbracketed
        // IPv6 address such as "::1:9000", which is rejected rather than guessed at.
        const auto colon = text.rfind(':');
        if (colon == std::string_view::npos) return fail("no port in " + quoted + " (HOST:PORT)");
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
        if (host.find(':') != std::string_view::npos) {
            return fail("an IPv6 address goes in brackets: " + quoted + " ([ADDRESS]:PORT)");
        }
    }
    if (host.empty()) return fail("no host in " + quoted);
    for (char c : host) {
        // Whitespace, control characters, DEL, brackets and '/' are rejected, so hosts like "a b"
        // or "x/y" fail here before any lookup.
        if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f || c == '[' || c == ']' || c == '/') {
            return fail("not a host name in " + quoted);
        }
    }
    auto parsed = parsePort(port, text);
    if (!parsed) return fail(parsed.error());
    return OscTarget{std::string(host), *parsed};
}

std::string formatOscTarget(const OscTarget& target) {
    // After parsing, a colon in the host can only come from a bracketed address, so it is
    // bracketed again: {"::1", 9000} gives "[::1]:9000", which parseOscTarget reads back to the
    // same target.
    const bool v6 = target.host.find(':') != std::string::npos;
    return (v6 ? "[" + target.host + "]" : target.host) + ":" + std::to_string(target.port);
}

std::string oscAddress(std::string_view channelId) {
    std::string address = "/tonavirk/";
    // partEmpty tells whether the current dot-separated part has had a character yet. endPart
    // writes "_" for a part that had none, so "a..b" becomes "/tonavirk/a/_/b" and an empty id
    // becomes "/tonavirk/_".
    bool partEmpty = true;
    const auto endPart = [&] {
        if (partEmpty) address += '_';
    };
    for (char c : channelId) {
        if (c == '.') {
            endPart();
            address += '/';
            partEmpty = true;
            continue;
        }
        const auto u = static_cast<unsigned char>(c);
        // Each reserved byte is replaced one for one, so "a b*c" becomes "/tonavirk/a_b_c". The
        // '.' is handled above and never reaches this test.
        const bool reserved = u <= ' ' || u >= 0x7f || c == '#' || c == '*' || c == ',' || c == '/' || c == '?' ||
                              c == '[' || c == ']' || c == '{' || c == '}';
        address += reserved ? '_' : c;
        partEmpty = false;
    }
    endPart();
    return address;
}

}  // namespace tonavirk
