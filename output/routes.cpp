// SPDX-License-Identifier: GPL-3.0-or-later
#include "output/routes.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

namespace tonavirk {

namespace {

// Over 64 KiB, the text is refused before any parsing is done.
constexpr std::size_t kMaxRoutes = 64;
// More than 64 entries refuses the whole list; it is not cut down to the first 64.
constexpr std::size_t kMaxText = 64 * 1024;

// Gives nullopt when the key is missing, is not a JSON integer (3.0 fails), or lies outside
// low..high inclusive. The bounds are checked on the long long before it is narrowed to int. For
// example, velocity 200 against 1..127 is refused.
std::optional<int> integerIn(const nlohmann::json& object, const char* key, int low, int high) {
    const auto v = object.find(key);
    if (v == object.end() || !v->is_number_integer() || v->get<long long>() < low || v->get<long long>() > high) {
        return std::nullopt;
    }
    return static_cast<int>(v->get<long long>());
}

// Only "out" is required. A missing "scale", "root" or "velocity" keeps NoteMapping's default. One
// that is present but of the wrong type, or unknown, fails the route.
Result<NoteMapping> parseNote(const nlohmann::json& note) {
    if (!note.is_object()) return fail("\"note\" is not an object");
    NoteMapping mapping;
    const auto out = note.find("out");
    if (out == note.end() || !out->is_array() || out->size() != 2 || !(*out)[0].is_number() || !(*out)[1].is_number() ||
        !std::isfinite((*out)[0].get<double>()) || !std::isfinite((*out)[1].get<double>())) {
        return fail("the note's \"out\" is not [low, high] in Hz");
    }
    mapping.outLow = (*out)[0].get<double>();
    mapping.outHigh = (*out)[1].get<double>();
    if (const auto scale = note.find("scale"); scale != note.end()) {
        // A scale that is not a string fails with the same message as an unknown scale name.
        const auto steps = scale->is_string() ? scaleSteps(scale->get_ref<const std::string&>()) : std::nullopt;
        if (!steps) return fail("unknown scale");
        mapping.steps = *steps;
    }
    if (const auto root = note.find("root"); root != note.end()) {
        const auto pitchClass = root->is_string() ? rootPitchClass(root->get_ref<const std::string&>()) : std::nullopt;
        if (!pitchClass) return fail("unknown root note");
        mapping.root = *pitchClass;
    }
    // The contains() test separates an absent velocity, which keeps the default, from one that is
    // present but bad.
    if (note.contains("velocity")) {
        const auto velocity = integerIn(note, "velocity", 1, 127);
        if (!velocity) return fail("the note's \"velocity\" is not 1-127");
        mapping.velocity = *velocity;
    }
    return mapping;
}

// A channel from 1 to 16 is always required. A "note" key picks notes and forbids "cc" and "fine".
// Otherwise this is a control change, and "fine" is read before "cc" because it narrows the range
// of cc.
Result<Route::Midi> parseMidi(const nlohmann::json& midi) {
    // Every structural mistake answers with this one description of the accepted shapes.
    const std::string shape =
        "\"midi\" is not {\"channel\": 1-16, \"cc\": 0-119}, {\"channel\", \"cc\": 0-31, \"fine\": true} or "
        "{\"channel\", \"note\": {...}}";
    if (!midi.is_object()) return fail(shape);
    const auto channel = integerIn(midi, "channel", 1, 16);
    if (!channel) return fail(shape);
    // cc starts at 0, fine at false and note empty; each branch below sets only what it parsed.
    Route::Midi result{.channel = *channel};
    if (const auto note = midi.find("note"); note != midi.end()) {
        if (midi.contains("cc") || midi.contains("fine")) return fail(shape);
        auto mapping = parseNote(*note);
        if (!mapping) return fail(mapping.error());
        result.note = *std::move(mapping);
        return result;
    }
    if (const auto fine = midi.find("fine"); fine != midi.end()) {
        if (!fine->is_boolean()) return fail(shape);
        result.fine = fine->get<bool>();
    }
    // {"channel": 1, "cc": 40, "fine": true} fails because 40 > 31, while {"channel": 1, "cc": 40}
    // passes.
    const auto cc = integerIn(midi, "cc", 0, result.fine ? 31 : 119);
    if (!cc) return fail(shape);
    result.cc = *cc;
    return result;
}

}  // namespace

bool isLoopbackHost(std::string_view host) {
    if (host == "localhost" || host == "::1") return true;
    // inet_pton needs a NUL-terminated string, which a string_view does not promise.
    const std::string text(host);
    in_addr v4{};
    // s_addr is in network order; ntohl makes >> 24 yield the first octet.
    return inet_pton(AF_INET, text.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

// For example, "/lid" and "/a/b" pass, while "/", "/a/", "/a//b" and "/a b" fail. Refusing "//" is
// what keeps every part between slashes non-empty.
bool isValidOscAddress(std::string_view address) {
    if (address.size() < 2 || address.size() > 128 || address.front() != '/' || address.back() == '/') return false;
    // previous starts at 0, so the leading '/' never counts as a doubled slash.
    char previous = 0;
    for (char c : address) {
        const auto u = static_cast<unsigned char>(c);
        if (u <= ' ' || u >= 0x7f || c == '#' || c == '*' || c == ',' || c == '?' || c == '[' || c == ']' || c == '{' ||
            c == '}') {
            return false;
        }
        if (c == '/' && previous == '/') return false;
        previous = c;
    }
    return true;
}

// All or nothing: the first bad entry returns its error, and none of the routes parsed before it
// are kept.
Result<std::vector<Route>> parseRoutes(std::string_view text, const std::vector<OscTarget>& userTargets) {
    if (text.size() > kMaxText) return fail("routes: more than 64 KiB");
    // With exceptions off, a parse error yields a discarded value instead of throwing.
    const auto list = nlohmann::json::parse(text, nullptr, false);
    if (list.is_discarded() || !list.is_array()) return fail("routes: not a JSON array");
    if (list.size() > kMaxRoutes) return fail("routes: more than 64");
    std::vector<Route> routes;
    for (std::size_t i = 0; i < list.size(); ++i) {
        const auto& r = list[i];
        // Positions are 1-based in messages: the third entry gives "route 3: ...".
        const std::string which = "route " + std::to_string(i + 1) + ": ";
        if (!r.is_object()) return fail(which + "not an object");
        Route route;
        const auto channel = r.find("channel");
        if (channel == r.end() || !channel->is_string() || channel->get_ref<const std::string&>().empty()) {
            return fail(which + "no channel");
        }
        route.channel = channel->get<std::string>();
        const auto in = r.find("in");
        if (in == r.end() || !in->is_array() || in->size() != 2 || !(*in)[0].is_number() || !(*in)[1].is_number()) {
            return fail(which + "\"in\" is not [low, high]");
        }
        route.inLow = (*in)[0].get<double>();
        route.inHigh = (*in)[1].get<double>();
        // Equal ends and a reversed range are both accepted here; routeValue gives them meaning.
        if (!std::isfinite(route.inLow) || !std::isfinite(route.inHigh)) return fail(which + "\"in\" is not finite");
        // The curve is optional and defaults to linear. A non-string becomes "" and so falls
        // through to "unknown curve".
        if (const auto curve = r.find("curve"); curve != r.end()) {
            const std::string name = curve->is_string() ? curve->get<std::string>() : "";
            if (name == "linear")
                route.curve = Route::Curve::linear;
            else if (name == "squared")
                route.curve = Route::Curve::squared;
            else if (name == "root")
                route.curve = Route::Curve::root;
            else if (name == "s-curve")
                route.curve = Route::Curve::sCurve;
            else
                return fail(which + "unknown curve");
        }
        const auto osc = r.find("osc");
        // A MIDI route skips the OSC target check entirely; it goes to the MIDI port and may not
        // carry "osc" or "address".
        if (const auto midi = r.find("midi"); midi != r.end()) {
            if (osc != r.end() || r.contains("address"))
                return fail(which + "\"midi\" goes without \"osc\" and \"address\"");
            auto parsedMidi = parseMidi(*midi);
            if (!parsedMidi) return fail(which + parsedMidi.error());
            route.midi = *std::move(parsedMidi);
            routes.push_back(std::move(route));
            continue;
        }
        if (osc == r.end() || !osc->is_string()) return fail(which + "no \"osc\" target");
        auto target = parseOscTarget(osc->get<std::string>());
        if (!target) return fail(which + target.error());
        route.target = *std::move(target);
        // A name matched, never looked up: the resolver (a hosts file, a DNS answer) could
        // take "localhost" anywhere.
        if (route.target.host == "localhost") route.target.host = "127.0.0.1";
        // The host check runs after the "localhost" rewrite. A non-loopback target must equal one
        // of userTargets exactly.
        if (!isLoopbackHost(route.target.host) &&
            std::find(userTargets.begin(), userTargets.end(), route.target) == userTargets.end()) {
            return fail(which + "the page may send only to this computer or to a target given with --osc, not to '" +
                        formatOscTarget(route.target) + "'");
        }
        if (const auto address = r.find("address"); address != r.end()) {
            if (!address->is_string() || !isValidOscAddress(address->get_ref<const std::string&>())) {
                return fail(which + "not an OSC address");
            }
            route.address = address->get<std::string>();
        } else {
            // With no "address", the address comes from the channel name.
            route.address = oscAddress(route.channel);
        }
        routes.push_back(std::move(route));
    }
    return routes;
}

// Normalizes x to t in 0..1, then shapes it. With in [0, 120] and x = 30, t is 0.25: linear gives
// 0.25, squared 0.0625, root 0.5 and s-curve 0.15625.
double routeValue(const Route& route, double x) {
    // A reversed range inverts: with in [120, 0], x = 30 gives t = 0.75. An empty range gives 0
    // and avoids dividing by zero.
    double t = route.inHigh == route.inLow ? 0 : (x - route.inLow) / (route.inHigh - route.inLow);
    // A NaN or infinite reading gives 0, the low end, even for +infinity.
    t = std::isfinite(t) ? std::clamp(t, 0.0, 1.0) : 0.0;
    switch (route.curve) {
        case Route::Curve::linear:
            return t;
        case Route::Curve::squared:
            return t * t;
        case Route::Curve::root:
            return std::sqrt(t);
        case Route::Curve::sCurve:
            return t * t * (3 - 2 * t);
    }
    // Reached only for a Curve value outside the four enumerators.
    return t;
}

}  // namespace tonavirk
