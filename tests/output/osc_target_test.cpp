// SPDX-License-Identifier: GPL-3.0-or-later
#include "output/osc_target.h"

#include <gtest/gtest.h>

namespace tonavirk {
namespace {

// Tests parseOscTarget and formatOscTarget as a pair, and oscAddress on channel ids. Each good
// text must parse to the listed target and format back to the same text, so the good forms listed
// are the canonical ones. Each bad text must give an error that starts with the listed reason and
// quotes the whole input.
TEST(OscTargetTest, ParsesHostAndPortOrSaysWhatIsWrong) {
    const struct {
        std::string text;
        OscTarget target;   // when error is empty
        std::string error;  // the start of the message otherwise
    } cases[] = {
        {"127.0.0.1:9000", {"127.0.0.1", 9000}, ""},
        {"localhost:1", {"localhost", 1}, ""},
        {"studio.local:65535", {"studio.local", 65535}, ""},
        {"[::1]:9000", {"::1", 9000}, ""},
        {"[fe80::1%eth0]:57120", {"fe80::1%eth0", 57120}, ""},
        {"host:0", {}, "port out of range"},
        {"host:65536", {}, "port out of range"},
        {"host:000009000", {}, "port out of range"},
        {"host:99999999999999999999", {}, "port out of range"},
        {"host:abc", {}, "port is not a number"},
        {"host:-1", {}, "port is not a number"},
        {"host:+80", {}, "port is not a number"},
        {"host: 80", {}, "port is not a number"},
        {"host:", {}, "no port"},
        {"host", {}, "no port"},
        {"", {}, "no port"},
        {":9000", {}, "no host"},
        {"[]:9000", {}, "no host"},
        {"::1:9000", {}, "an IPv6 address goes in brackets"},
        {"[::1]9000", {}, "no port"},
        {"[::1:9000", {}, "no closing ']'"},
        {"two words:9000", {}, "not a host name"},
        {"a/b:9000", {}, "not a host name"},
    };
    // Ports run from 1 to 65535. A port with leading zeros and a 20-digit port are both refused as
    // out of range, while a sign or a space makes a port not a number. An IPv6 host, with or
    // without a zone, goes in brackets that the parsed host leaves out.
    for (const auto& c : cases) {
        const auto parsed = parseOscTarget(c.text);
        if (c.error.empty()) {
            ASSERT_TRUE(parsed) << c.text << ": " << parsed.error();
            EXPECT_EQ(*parsed, c.target) << c.text;
            // Formatting the parsed target must give back the input, brackets included for IPv6.
            EXPECT_EQ(formatOscTarget(c.target), c.text);
        } else {
            ASSERT_FALSE(parsed) << c.text;
            const auto& error = parsed.error();
            EXPECT_TRUE(error.starts_with(c.error)) << c.text << ": " << error;
            // The quoted input must appear in the error, so even empty text is named as ''.
            EXPECT_NE(error.find("'" + c.text + "'"), std::string::npos) << "names what was given: " << error;
        }
    }
}

TEST(OscTargetTest, ChannelIdsBecomeValidAddresses) {
    const struct {
        std::string id;
        std::string address;
    } cases[] = {
        {"mac.chipTemp", "/tonavirk/mac/chipTemp"},
        {"mac.accelX", "/tonavirk/mac/accelX"},
        {"cpu", "/tonavirk/cpu"},
        // What OSC patterns would match on, and what is not printable ASCII.
        {"a b#c*d,e/f?g[h]i{j}k", "/tonavirk/a_b_c_d_e_f_g_h_i_j_k"},
        {"t\xc3\xa9mp\x01", "/tonavirk/t__mp_"},
        // No empty part: "//" would be no address at all.
        {"mac..x", "/tonavirk/mac/_/x"},
        {".x.", "/tonavirk/_/x/_"},
        {"", "/tonavirk/_"},
    };
    // Dots split an id into address parts under /tonavirk. Space, #, *, comma, /, ?, brackets and
    // braces each become '_', as does each byte outside printable ASCII: two for é's two UTF-8
    // bytes and one for \x01. An empty part becomes '_', so the address never holds "//".
    for (const auto& c : cases) EXPECT_EQ(oscAddress(c.id), c.address) << c.id;
}

}  // namespace
}  // namespace tonavirk
