// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"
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
    enum class Form { unit01, reading };  // OSC: 0..1, or the reading in the card's unit (times `factor`)
    std::string channel{};
    std::string name{};  // the page's name for its mapping, for messages ("voice 2 pitch")
    int mapping = -1;    // the page's mapping this route comes from: "Send alone" picks by it
    bool rate = false;   // the reading's rate of change per second instead of the reading
    Form form = Form::unit01;
    double factor = 1;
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
// with "curve" (linear) and "address" (the channel's own) optional, and optionally
//   "name": "voice 2 pitch"   what messages about the route call it (else "route N")
//   "mapping": 0-1023         the page's mapping it comes from, for "Send alone"
//   "source": "change"        the rate of change per second instead of the reading
//   "form": "reading", "factor": 100   (OSC) the reading (or rate) times factor instead of 0..1
// or "midi" in place of
// "osc" and "address", one of
//   {"channel": 1-16, "cc": 0-119}                   a control change
//   {"channel": 1-16, "cc": 0-31, "fine": true}      a 14-bit one (cc and cc + 32)
//   {"channel": 1-16, "note": {"out": [lowHz, highHz], "scale": "major", "root": "D",
//                              "velocity": 1-127}}    notes
// with the note's "scale" ("none"), "root" ("C") and "velocity" (100) optional. The page may name only
// loopback targets (127.0.0.0/8, ::1, localhost) or one the user gave on the command line:
// no other host is resolved or sent to, and "localhost" is taken as 127.0.0.1, never resolved; `approved`
// names more targets the user agreed to. Either the routes or why the list was refused, naming
// the route and its field ("voice 2 pitch: MIDI controller 140 is not 0-119").
Result<std::vector<Route>> parseRoutes(std::string_view text, const std::vector<OscTarget>& userTargets,
                                       const std::vector<OscTarget>& approved = {});

// The targets of the routes beyond this computer and `userTargets`, each once in the order
// named; empty when there are none or the text is refused for another reason.
std::vector<OscTarget> foreignTargets(std::string_view text, const std::vector<OscTarget>& userTargets);

// The reading `x` as the route sends it: 0..1; the low end when the range is empty.
double routeValue(const Route& route, double x);

// What an OSC route sends for `x`: routeValue, or x times the factor for the reading form.
double oscValue(const Route& route, double x);

// 127.0.0.0/8, ::1 or localhost, as written (nothing is resolved).
bool isLoopbackHost(std::string_view host);

// An address a route may send to: '/' then parts of printable characters OSC does not
// reserve, no empty part, at most 128 bytes.
bool isValidOscAddress(std::string_view address);

}  // namespace tonavirk
