// SPDX-License-Identifier: GPL-3.0-or-later
#include "output/routes.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

namespace tonavirk {

namespace {

constexpr std::size_t kMaxRoutes = 64;
constexpr std::size_t kMaxText = 64 * 1024;

std::optional<int> integerIn(const nlohmann::json& object, const char* key, int low, int high) {
    const auto v = object.find(key);
    if (v == object.end() || !v->is_number_integer() || v->get<long long>() < low || v->get<long long>() > high) {
        return std::nullopt;
    }
    return static_cast<int>(v->get<long long>());
}

std::variant<NoteMapping, std::string> parseNote(const nlohmann::json& note) {
    if (!note.is_object()) return "\"note\" is not an object";
    NoteMapping mapping;
    const auto out = note.find("out");
    if (out == note.end() || !out->is_array() || out->size() != 2 || !(*out)[0].is_number() || !(*out)[1].is_number() ||
        !std::isfinite((*out)[0].get<double>()) || !std::isfinite((*out)[1].get<double>())) {
        return "the note's \"out\" is not [low, high] in Hz";
    }
    mapping.outLow = (*out)[0].get<double>();
    mapping.outHigh = (*out)[1].get<double>();
    if (const auto scale = note.find("scale"); scale != note.end()) {
        const auto steps = scale->is_string() ? scaleSteps(scale->get_ref<const std::string&>()) : std::nullopt;
        if (!steps) return "unknown scale";
        mapping.steps = *steps;
    }
    if (const auto root = note.find("root"); root != note.end()) {
        const auto pitchClass = root->is_string() ? rootPitchClass(root->get_ref<const std::string&>()) : std::nullopt;
        if (!pitchClass) return "unknown root note";
        mapping.root = *pitchClass;
    }
    if (note.contains("velocity")) {
        const auto velocity = integerIn(note, "velocity", 1, 127);
        if (!velocity) return "the note's \"velocity\" is not 1-127";
        mapping.velocity = *velocity;
    }
    return mapping;
}

// `value` as the message shows it: a number as written, anything else as JSON.
std::string shown(const nlohmann::json& value) {
    return value.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace).substr(0, 40);
}

std::variant<Route::Midi, std::string> parseMidi(const nlohmann::json& midi) {
    const std::string shape =
        "\"midi\" is not {\"channel\": 1-16, \"cc\": 0-119}, {\"channel\", \"cc\": 0-31, \"fine\": true} or "
        "{\"channel\", \"note\": {...}}";
    if (!midi.is_object()) return shape;
    const auto channelField = midi.find("channel");
    if (channelField == midi.end()) return shape;
    const auto channel = integerIn(midi, "channel", 1, 16);
    if (!channel) return "MIDI channel " + shown(*channelField) + " is not 1-16";
    Route::Midi result{.channel = *channel};
    if (const auto note = midi.find("note"); note != midi.end()) {
        if (midi.contains("cc") || midi.contains("fine")) return shape;
        auto mapping = parseNote(*note);
        if (auto* error = std::get_if<std::string>(&mapping)) return *error;
        result.note = std::get<NoteMapping>(std::move(mapping));
        return result;
    }
    if (const auto fine = midi.find("fine"); fine != midi.end()) {
        if (!fine->is_boolean()) return shape;
        result.fine = fine->get<bool>();
    }
    const auto ccField = midi.find("cc");
    if (ccField == midi.end()) return shape;
    const auto cc = integerIn(midi, "cc", 0, result.fine ? 31 : 119);
    if (!cc) {
        return result.fine ? "14-bit MIDI controller " + shown(*ccField) + " is not 0-31"
                           : "MIDI controller " + shown(*ccField) + " is not 0-119";
    }
    result.cc = *cc;
    return result;
}

// The route's own name for messages, when it gives a fitting one.
std::optional<std::string> routeName(const nlohmann::json& route) {
    const auto name = route.find("name");
    if (name == route.end() || !name->is_string()) return std::nullopt;
    const auto& text = name->get_ref<const std::string&>();
    if (text.empty() || text.size() > 60) return std::nullopt;
    for (char c : text) {
        if (static_cast<unsigned char>(c) < ' ' || c == 0x7f) return std::nullopt;
    }
    return text;
}

enum class Hosts { limited, any };

}  // namespace

bool isLoopbackHost(std::string_view host) {
    if (host == "localhost" || host == "::1") return true;
    const std::string text(host);
    in_addr v4{};
    return inet_pton(AF_INET, text.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

bool isValidOscAddress(std::string_view address) {
    if (address.size() < 2 || address.size() > 128 || address.front() != '/' || address.back() == '/') return false;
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

namespace {

std::variant<std::vector<Route>, std::string> parse(std::string_view text, const std::vector<OscTarget>& userTargets,
                                                    const std::vector<OscTarget>& approved, Hosts hosts) {
    if (text.size() > kMaxText) return "routes: more than 64 KiB";
    const auto list = nlohmann::json::parse(text, nullptr, false);
    if (list.is_discarded() || !list.is_array()) return "routes: not a JSON array";
    if (list.size() > kMaxRoutes) return "routes: more than 64";
    std::vector<Route> routes;
    for (std::size_t i = 0; i < list.size(); ++i) {
        const auto& r = list[i];
        if (!r.is_object()) return "route " + std::to_string(i + 1) + ": not an object";
        Route route;
        route.name = routeName(r).value_or("route " + std::to_string(i + 1));
        const std::string which = route.name + ": ";
        if (const auto mapping = r.find("mapping"); mapping != r.end()) {
            const auto index = integerIn(r, "mapping", 0, 1023);
            if (!index) return which + "mapping " + shown(*mapping) + " is not 0-1023";
            route.mapping = *index;
        }
        if (const auto source = r.find("source"); source != r.end()) {
            if (*source != "value" && *source != "change")
                return which + "source " + shown(*source) + " is not value or change";
            route.rate = *source == "change";
        }
        const auto channel = r.find("channel");
        if (channel == r.end() || !channel->is_string() || channel->get_ref<const std::string&>().empty()) {
            return which + "no channel";
        }
        route.channel = channel->get<std::string>();
        const auto in = r.find("in");
        if (in == r.end() || !in->is_array() || in->size() != 2 || !(*in)[0].is_number() || !(*in)[1].is_number()) {
            return which + "\"in\" is not [low, high]";
        }
        route.inLow = (*in)[0].get<double>();
        route.inHigh = (*in)[1].get<double>();
        if (!std::isfinite(route.inLow) || !std::isfinite(route.inHigh)) return which + "\"in\" is not finite";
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
                return which + "unknown curve";
        }
        const auto osc = r.find("osc");
        if (const auto midi = r.find("midi"); midi != r.end()) {
            if (osc != r.end() || r.contains("address") || r.contains("form") || r.contains("factor"))
                return which + "\"midi\" goes without \"osc\", \"address\" and \"form\"";
            auto parsedMidi = parseMidi(*midi);
            if (auto* error = std::get_if<std::string>(&parsedMidi)) return which + *error;
            route.midi = std::get<Route::Midi>(std::move(parsedMidi));
            routes.push_back(std::move(route));
            continue;
        }
        if (osc == r.end() || !osc->is_string()) return which + "no \"osc\" target";
        auto target = parseOscTarget(osc->get<std::string>());
        if (!target) return which + target.error();
        route.target = *std::move(target);
        // A name matched, never looked up: the resolver (a hosts file, a DNS answer) could
        // take "localhost" anywhere.
        if (route.target.host == "localhost") route.target.host = "127.0.0.1";
        if (hosts == Hosts::limited && !isLoopbackHost(route.target.host) &&
            std::find(userTargets.begin(), userTargets.end(), route.target) == userTargets.end() &&
            std::find(approved.begin(), approved.end(), route.target) == approved.end()) {
            return which + "the page may send only to this computer or to a target given with --osc, not to '" +
                   formatOscTarget(route.target) + "'";
        }
        if (const auto address = r.find("address"); address != r.end()) {
            if (!address->is_string() || !isValidOscAddress(address->get_ref<const std::string&>())) {
                return which + "OSC address " + shown(*address) +
                       " is not one OSC allows ('/' then parts without spaces or # * , ? [ ] { })";
            }
            route.address = address->get<std::string>();
        } else {
            route.address = oscAddress(route.channel);
        }
        if (const auto form = r.find("form"); form != r.end()) {
            if (*form != "0-1" && *form != "reading")
                return which + "OSC value form " + shown(*form) + " is not 0-1 or reading";
            route.form = *form == "reading" ? Route::Form::reading : Route::Form::unit01;
        }
        if (const auto factor = r.find("factor"); factor != r.end()) {
            if (!factor->is_number() || !std::isfinite(factor->get<double>()) || factor->get<double>() == 0)
                return which + "OSC value factor " + shown(*factor) + " is not a number other than 0";
            route.factor = factor->get<double>();
        }
        routes.push_back(std::move(route));
    }
    return routes;
}

}  // namespace

Result<std::vector<Route>> parseRoutes(std::string_view text, const std::vector<OscTarget>& userTargets,
                                       const std::vector<OscTarget>& approved) {
    auto parsed = parse(text, userTargets, approved, Hosts::limited);
    if (auto* error = std::get_if<std::string>(&parsed)) return fail(*error);
    return std::get<std::vector<Route>>(std::move(parsed));
}

std::vector<OscTarget> foreignTargets(std::string_view text, const std::vector<OscTarget>& userTargets) {
    auto parsed = parse(text, userTargets, {}, Hosts::any);
    std::vector<OscTarget> foreign;
    if (auto* routes = std::get_if<std::vector<Route>>(&parsed)) {
        for (const auto& route : *routes) {
            if (route.midi || isLoopbackHost(route.target.host) ||
                std::find(userTargets.begin(), userTargets.end(), route.target) != userTargets.end() ||
                std::find(foreign.begin(), foreign.end(), route.target) != foreign.end())
                continue;
            foreign.push_back(route.target);
        }
    }
    return foreign;
}

double routeValue(const Route& route, double x) {
    double t = route.inHigh == route.inLow ? 0 : (x - route.inLow) / (route.inHigh - route.inLow);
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
    return t;
}

double oscValue(const Route& route, double x) {
    return route.form == Route::Form::reading ? x * route.factor : routeValue(route, x);
}

}  // namespace tonavirk
