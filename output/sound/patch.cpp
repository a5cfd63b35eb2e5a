// SPDX-License-Identifier: GPL-3.0-or-later
#include "output/sound/patch.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>
#include <optional>

namespace tonavirk::sound {

// Each entry lists the scale's semitone offsets from the root within one octave, and count says
// how many of the 12 slots are in use. ParamSpec::scale stores an index into this table, so the
// order is part of the format. Index 0, "none", has count 0, and quantise returns the frequency
// unchanged for it.
const std::array<Scale, 9> kScales{{
    {"none", {}, 0},
    {"chromatic", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, 12},
    {"major", {0, 2, 4, 5, 7, 9, 11}, 7},
    {"minor", {0, 2, 3, 5, 7, 8, 10}, 7},
    {"pentatonic", {0, 2, 4, 7, 9}, 5},
    {"minor pentatonic", {0, 3, 5, 7, 10}, 5},
    {"blues", {0, 3, 5, 6, 7, 10}, 6},
    {"dorian", {0, 2, 3, 5, 7, 9, 10}, 7},
    {"whole tone", {0, 2, 4, 6, 8, 10}, 6},
}};
// The index is the pitch class that quantise subtracts from the MIDI note number, so "A" at 9
// shifts every scale step up by 9 semitones.
const std::array<std::string_view, 12> kRoots{"C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"};

namespace {

using nlohmann::json;

// parsePatch checks this limit before parsing: 256 * 1024 = 262144 bytes of text.
constexpr std::size_t kMaxText = 256 * 1024;  // the page's largest preset file
// oneOf returns a position in these lists, and that position is cast straight to Wave, Envelope,
// FilterType, Curve or Source. So each list must keep its enum's order, and its first name is the
// default when the key is absent.
constexpr std::array<std::string_view, 4> kWaves{"sine", "triangle", "sawtooth", "square"};
constexpr std::array<std::string_view, 2> kEnvelopes{"sustain", "pulse"};
constexpr std::array<std::string_view, 3> kFilters{"lowpass", "bandpass", "highpass"};
constexpr std::array<std::string_view, 4> kCurves{"linear", "squared", "root", "s-curve"};
constexpr std::array<std::string_view, 2> kSources{"value", "change"};
// soundsIt reads seen[0] as "sound", so "sound" must stay first.
constexpr std::array<std::string_view, 3> kSends{"sound", "midi", "osc"};

// Thrown within the parser only, caught by parsePatch: the first fault, with its path.
struct Refusal {
    // Paths nest as they are passed down. For example, "voice 2: " becomes "voice 2: pitch", then
    // "voice 2: pitch.in", then "voice 2: pitch.in[0]", and the message reads "voice 2:
    // pitch.in[0]: 5 is outside ...".
    std::string message;
};

// Because this never returns, oneOf and the checks can end on a call to fail with no return value
// after it.
[[noreturn]] void fail(const std::string& path, const std::string& text) {
    throw Refusal{path + ": " + text};
}

// A number as JavaScript prints it in the page's messages (shortest round trip).
std::string jsNumber(double x) {
    // Whole numbers print with no fraction or exponent, so a range end of 8000.0 reads "8000".
    if (x == std::floor(x) && std::fabs(x) < 1e21) {
        char buffer[32];
        const auto end = std::to_chars(buffer, buffer + sizeof buffer, static_cast<long long>(x)).ptr;
        return {buffer, end};
    }
    // Other values use the shortest text that parses back to the same double, so 0.005 reads
    // "0.005".
    char buffer[64];
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, x).ptr;
    return {buffer, end};
}

template <std::size_t N>
std::string joined(const std::array<std::string_view, N>& choices) {
    std::string text;
    for (const auto choice : choices) {
        if (!text.empty()) text += ", ";
        text += choice;
    }
    return text;
}

template <std::size_t N>
int oneOf(const json& object, const char* key, const std::array<std::string_view, N>& choices, const std::string& path,
          int fallback) {
    const auto found = object.find(key);
    if (found == object.end()) return fallback;
    if (found->is_string()) {
        const auto& text = found->get_ref<const std::string&>();
        for (std::size_t i = 0; i < N; ++i) {
            if (choices[i] == text) return static_cast<int>(i);
        }
    }
    fail(path, found->dump(-1, ' ', false, json::error_handler_t::replace) + " is not one of " + joined(choices));
}

// JSON booleans and null are not numbers here. Both bounds are inclusive: for pitch, 8000 passes
// and 8000.5 is refused as "8000.5 is outside 20 to 8000".
double number(const json& value, double low, double high, const std::string& path) {
    if (!value.is_number()) fail(path, "must be a number");
    const double x = value.get<double>();
    if (!std::isfinite(x)) fail(path, "must be a number");
    if (x < low || x > high) fail(path, jsNumber(x) + " is outside " + jsNumber(low) + " to " + jsNumber(high));
    return x;
}

double numberOr(const json& object, const char* key, double low, double high, const std::string& path,
                double fallback) {
    const auto found = object.find(key);
    if (found == object.end()) return fallback;
    return number(*found, low, high, path);
}

// The key is required and must hold exactly two in-range numbers. The ends may be reversed, for
// example [1, 0], which makes mapValue run downward. Equal ends are refused.
std::pair<double, double> pair(const json& object, const char* key, double low, double high, const std::string& path) {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_array() || found->size() != 2) {
        fail(path, "must be a pair of numbers [low, high]");
    }
    const double a = number((*found)[0], low, high, path + "[0]");
    const double b = number((*found)[1], low, high, path + "[1]");
    if (a == b) fail(path, "the two ends must differ");
    return {a, b};
}

// Whether the page's own sound plays this mapping: a list of sends without "sound" holds the
// fallback instead (soundPreset in web/lib/sends.js).
bool soundsIt(const json& object, const std::string& path) {
    const auto found = object.find("sends");
    if (found == object.end()) return true;
    if (!found->is_array()) fail(path, "must be a list of " + joined(kSends));
    std::array<bool, kSends.size()> seen{};
    for (const auto& to : *found) {
        const auto at =
            to.is_string() ? std::find(kSends.begin(), kSends.end(), to.get_ref<const std::string&>()) : kSends.end();
        if (at == kSends.end()) {
            fail(path, to.dump(-1, ' ', false, json::error_handler_t::replace) + " is not one of " + joined(kSends));
        }
        auto& flag = seen[static_cast<std::size_t>(at - kSends.begin())];
        if (flag) fail(path, "names a place twice");
        flag = true;
    }
    return seen[0];
}

// index selects the range in kParamRanges. An object with no "channel" is a fixed value, and
// "value" is then required and range-checked. With a channel, every mapping field is validated
// even when the sends list later turns the parameter into a fixed value. For example, a bad curve
// is still refused.
ParamSpec checkParam(const json& raw, int index, const std::string& path) {
    const auto& range = kParamRanges[static_cast<std::size_t>(index)];
    if (!raw.is_object()) fail(path, "must be an object");
    ParamSpec param;
    const auto channel = raw.find("channel");
    if (channel == raw.end()) {
        const auto value = raw.find("value");
        if (value == raw.end()) fail(path + ".value", "must be a number");
        param.value = number(*value, range.min, range.max, path + ".value");
        return param;
    }
    // The channel id must be a string of 1 to 100 bytes, since size() counts bytes.
    if (!channel->is_string() || channel->get_ref<const std::string&>().empty() ||
        channel->get_ref<const std::string&>().size() > 100) {
        fail(path + ".channel", "must be a channel id");
    }
    param.mapped = true;
    param.channel = channel->get<std::string>();
    param.source = static_cast<Source>(oneOf(raw, "source", kSources, path + ".source", 0));
    std::tie(param.inLow, param.inHigh) = pair(raw, "in", -1e9, 1e9, path + ".in");
    std::tie(param.outLow, param.outHigh) = pair(raw, "out", range.min, range.max, path + ".out");
    param.curve = static_cast<Curve>(oneOf(raw, "curve", kCurves, path + ".curve", 0));
    param.smoothing = numberOr(raw, "smoothing", 0, 10, path + ".smoothing", 0.1);
    // The names are taken from kScales on each call, so oneOf can match them. The index it returns
    // is what quantise reads.
    std::array<std::string_view, kScales.size()> scaleNames{};
    for (std::size_t i = 0; i < kScales.size(); ++i) scaleNames[i] = kScales[i].name;
    param.scale = oneOf(raw, "scale", scaleNames, path + ".scale", 0);
    param.root = oneOf(raw, "root", kRoots, path + ".root", 0);
    // When absent, this defaults to the range's own fallback, for example 220 for pitch.
    param.fallback = numberOr(raw, "fallback", range.min, range.max, path + ".fallback", range.fallback);
    if (!soundsIt(raw, path + ".sends")) {
        // The fixed parameter keeps mapped false, so parsePatch gives it no channel slot, and the
        // validated mapping is dropped.
        ParamSpec fixed;
        fixed.value = param.fallback;
        return fixed;
    }
    return param;
}

VoiceSpec checkVoice(const json& raw, const std::string& path) {
    // path ends in ": " here, so field names are appended with no separator, for example "voice 1:
    // wave". The name must contain a non-whitespace character and be at most 60 bytes. It is
    // checked only and not kept in VoiceSpec.
    if (!raw.is_object()) fail(path, "must be an object");
    const auto name = raw.find("name");
    const bool named = name != raw.end() && name->is_string() &&
                       name->get_ref<const std::string&>().find_first_not_of(" \t\r\n\f\v") != std::string::npos &&
                       name->get_ref<const std::string&>().size() <= 60;
    if (!named) fail(path + "name", "must be a short text");
    VoiceSpec voice;
    voice.wave = static_cast<Wave>(oneOf(raw, "wave", kWaves, path + "wave", 0));
    voice.envelope = static_cast<Envelope>(oneOf(raw, "envelope", kEnvelopes, path + "envelope", 0));
    voice.filter = static_cast<FilterType>(oneOf(raw, "filter", kFilters, path + "filter", 0));
    voice.level = numberOr(raw, "level", 0, 1, path + "level", 0.8);
    voice.decay = numberOr(raw, "decay", 0.005, 2, path + "decay", 0.15);
    voice.spread = numberOr(raw, "spread", 0, 100, path + "spread", 0);
    voice.scatter = numberOr(raw, "scatter", 0, 24, path + "scatter", 0);
    // A voice without "params" is treated as an empty object, so every parameter takes its range's
    // fallback. The object is static so the reference below stays valid.
    static const json kNoParams = json::object();
    const auto paramsAt = raw.find("params");
    const json& params = paramsAt == raw.end() ? kNoParams : *paramsAt;
    if (!params.is_object()) fail(path + "params", "must be an object");
    // Unknown keys are refused before any parameter is checked, so a misspelt key is reported
    // ahead of faults in the valid ones.
    for (const auto& item : params.items()) {
        if (std::find(kParamNames.begin(), kParamNames.end(), item.key()) == kParamNames.end()) {
            fail(path + "params", json(item.key()).dump(-1, ' ', false, json::error_handler_t::replace) +
                                      " is not one of " + joined(kParamNames));
        }
    }
    // The loop walks kParamNames in order, so i matches the Param enumerator, kParamRanges and
    // voice.params. Absent parameters are fixed at the fallback, for example loudness at 0.5.
    for (int i = 0; i < kParamCount; ++i) {
        const auto key = std::string(kParamNames[static_cast<std::size_t>(i)]);
        const auto found = params.find(key);
        auto& param = voice.params[static_cast<std::size_t>(i)];
        if (found == params.end()) {
            param.value = kParamRanges[static_cast<std::size_t>(i)].fallback;
        } else {
            param = checkParam(*found, i, path + key);
        }
    }
    return voice;
}

}  // namespace

// The text is size-checked before parsing. Parsing with exceptions off turns a syntax error into a
// discarded value. Between 1 and kMaxVoices (8) voices are accepted. Voices are checked in order,
// and the first refusal ends the parse with no partial Patch.
std::variant<Patch, std::string> parsePatch(std::string_view voicesJson) {
    if (voicesJson.size() > kMaxText) return "voices: more than 256 KiB";
    const auto list = json::parse(voicesJson, nullptr, false);
    if (list.is_discarded() || !list.is_array()) return "voices: not a JSON array";
    if (list.empty()) return "voices: must list at least one voice";
    if (list.size() > kMaxVoices) return "voices: at most " + std::to_string(kMaxVoices) + " voices";
    Patch patch;
    try {
        for (std::size_t i = 0; i < list.size(); ++i) {
            patch.voices.push_back(checkVoice(list[i], "voice " + std::to_string(i + 1) + ": "));
        }
    } catch (const Refusal& refusal) {
        // "voice 2: " + "" + ": must be..." reads badly for the voice itself: drop the empty field.
        std::string message = refusal.message;
        // For example, "voice 2: : must be an object" becomes "voice 2: must be an object". Only
        // the first occurrence is removed.
        if (const auto at = message.find(": : "); at != std::string::npos) message.erase(at, 2);
        return message;
    }
    // Slots are assigned only after every voice passes. Each distinct id gets the index of its
    // first use, taken in voice and then parameter order. If voice 1 pitch reads "a", voice 1
    // loudness reads "b" and voice 2 pitch reads "a", the channels are ["a", "b"] and the slots
    // are 0, 1 and 0.
    for (auto& voice : patch.voices) {
        for (auto& param : voice.params) {
            if (!param.mapped) continue;
            const auto at = std::find(patch.channels.begin(), patch.channels.end(), param.channel);
            // The slot is computed before push_back. For a new id, `at` is end(), so the slot
            // equals the current size, which is the index the id takes when it is appended.
            param.slot = static_cast<std::size_t>(at - patch.channels.begin());
            if (at == patch.channels.end()) patch.channels.push_back(param.channel);
        }
    }
    return patch;
}

double quantise(double frequency, int scale, int root) {
    // The frequency is returned unchanged for "none", for an index out of range, and for zero,
    // negative or NaN input, since !(frequency > 0) is true for NaN.
    if (scale <= 0 || scale >= static_cast<int>(kScales.size()) || !(frequency > 0)) return frequency;
    const auto& steps = kScales[static_cast<std::size_t>(scale)];
    // A4 = 440 Hz is MIDI note 69. For example, 450 Hz gives 69.389. With C major, octave 5 holds
    // 69 (A), which is 0.389 away, so the result is 440 Hz.
    const double midi = 69 + 12 * std::log2(frequency / 440);
    const double relative = midi - root;
    const double octave = std::floor(relative / 12);
    std::optional<double> best;
    // The neighbours one octave down and up catch notes across the octave line.
    for (double o = octave - 1; o <= octave + 1; ++o) {
        for (int i = 0; i < steps.count; ++i) {
            const double candidate = o * 12 + steps.steps[static_cast<std::size_t>(i)];
            // The strict < keeps the first of two equally near notes, which is the lower one,
            // because the search climbs upward. Every scale past index 0 has a nonzero count, so
            // best is always set.
            if (!best || std::fabs(candidate - relative) < std::fabs(*best - relative)) best = candidate;
        }
    }
    return 440 * std::pow(2.0, (*best + root - 69) / 12);
}

double mapValue(const ParamSpec& mapping, int param, double x) {
    const auto& range = kParamRanges[static_cast<std::size_t>(param)];
    // t is the reading's position in the in range. It also works with reversed ends, because the
    // sign of the difference cancels.
    double t = mapping.inHigh == mapping.inLow ? 0 : (x - mapping.inLow) / (mapping.inHigh - mapping.inLow);
    // Readings beyond the in range hold at the nearer out end. A NaN or infinite t becomes 0.
    t = std::clamp(std::isfinite(t) ? t : 0.0, 0.0, 1.0);
    switch (mapping.curve) {
        case Curve::linear:
            break;
        case Curve::squared:
            t = t * t;
            break;
        case Curve::root:
            t = std::sqrt(t);
            break;
        case Curve::sCurve:
            // This is smoothstep, 3t² − 2t³. It keeps 0, 0.5 and 1 fixed and flattens both ends.
            t = t * t * (3 - 2 * t);
            break;
    }
    double y = 0;
    // For log parameters (pitch and brightness), interpolation is geometric when both ends are
    // positive. An out range of 100 to 400 with t = 0.5 gives 200 rather than 250. If either end
    // is not positive, the linear formula is used.
    if (range.log && mapping.outLow > 0 && mapping.outHigh > 0) {
        y = mapping.outLow * std::pow(mapping.outHigh / mapping.outLow, t);
    } else {
        y = mapping.outLow + (mapping.outHigh - mapping.outLow) * t;
    }
    // Only pitch is quantised, after the curve. The final clamp bounds the result, so a note that
    // rounds above 8000 Hz returns 8000.
    if (param == Param::pitch && mapping.scale > 0) y = quantise(y, mapping.scale, mapping.root);
    return std::clamp(y, range.min, range.max);
}

}  // namespace tonavirk::sound
