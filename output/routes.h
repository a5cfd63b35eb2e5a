// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "output/midi_notes.h"
#include "output/osc_target.h"

namespace tonavirk {

// One of the page's mappings sent on: a channel's reading scaled from `in` to 0..1
// through a curve, as one float to `address` at `target` over OSC, or on the MIDI port as
// a control change or as notes.
struct Route {
    enum class Curve { linear, squared, root, sCurve };
    struct Midi {
        int channel = 1;                                 // 1-16
        int cc = 0;                                      // 0-119: 120-127 are the channel mode messages
        bool fine = false;                               // 14 bits: cc 0-31 coarse, cc + 32 fine
        std::optional<NoteMapping> note = std::nullopt;  // set: notes instead of a control change
        bool operator==(const Midi&) const = default;
    };
    std::string channel{};
    double inLow = 0;
    double inHigh = 1;
    Curve curve = Curve::linear;
    OscTarget target{};
    std::string address{};
    std::optional<Midi> midi = std::nullopt;  // set: MIDI instead of OSC
};

// The routes of a page's "routes" message: a JSON array (at most 64) of
//   {"channel": "mac.lid", "in": [0, 120], "curve": "linear"|"squared"|"root"|"s-curve",
//    "osc": "HOST:PORT", "address": "/lid"}
// with "curve" (linear) and "address" (the channel's own) optional, or "midi" in place of
// "osc" and "address", one of
//   {"channel": 1-16, "cc": 0-119}                   a control change
//   {"channel": 1-16, "cc": 0-31, "fine": true}      a 14-bit one (cc and cc + 32)
//   {"channel": 1-16, "note": {"out": [lowHz, highHz], "scale": "major", "root": "D",
//                              "velocity": 1-127}}    notes
// with the note's "scale" ("none"), "root" ("C") and "velocity" (100) optional. The page may name only
// loopback targets (127.0.0.0/8, ::1, localhost) or one the user gave on the command line:
// no other host is resolved or sent to, and "localhost" is taken as 127.0.0.1, never resolved. Either the routes or why
// the list was refused.
Result<std::vector<Route>> parseRoutes(std::string_view text, const std::vector<OscTarget>& userTargets);

// The reading `x` as the route sends it: 0..1; the low end when the range is empty.
double routeValue(const Route& route, double x);

// 127.0.0.0/8, ::1 or localhost, as written (nothing is resolved).
bool isLoopbackHost(std::string_view host);

// An address a route may send to: '/' then parts of printable characters OSC does not
// reserve, no empty part, at most 128 bytes.
bool isValidOscAddress(std::string_view address);

}  // namespace tonavirk
