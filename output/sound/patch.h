// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tonavirk::sound {

// The page's voices as its preset format defines them (web/lib/presets.js, web/lib/mapping.js).
enum class Wave { sine, triangle, sawtooth, square };
enum class Envelope { sustain, pulse };
enum class FilterType { lowpass, bandpass, highpass };
enum class Curve { linear, squared, root, sCurve };
enum class Source { value, change };

// A voice's parameters, in the page's order (PARAM_NAMES); paramValue() takes these indices.
enum Param : int { pitch = 0, loudness, brightness, noise, rhythm };
inline constexpr int kParamCount = 5;
inline constexpr std::size_t kMaxVoices = 8;

struct ParamRange {
    double min;
    double max;
    bool log;
    double fallback;
};
// As PARAMS in web/lib/mapping.js.
inline constexpr std::array<ParamRange, kParamCount> kParamRanges{{
    {20, 8000, true, 220},
    {0, 1, false, 0.5},
    {40, 16000, true, 2000},
    {0, 1, false, 0},
    {0, 60, false, 0},
}};
inline constexpr std::array<std::string_view, kParamCount> kParamNames{"pitch", "loudness", "brightness", "noise",
                                                                       "rhythm"};

// A parameter: a fixed value, or a channel's reading through a mapping.
struct ParamSpec {
    bool mapped = false;
    double value = 0;       // unmapped: the value
    std::size_t slot = 0;   // mapped: index in Patch::channels
    std::string channel{};  // mapped: its id
    Source source = Source::value;
    double inLow = 0;
    double inHigh = 1;
    double outLow = 0;
    double outHigh = 1;
    Curve curve = Curve::linear;
    double smoothing = 0.1;
    int scale = 0;  // index in kScales; 0 is none
    int root = 0;   // pitch class, C = 0
    double fallback = 0;
};

struct VoiceSpec {
    Wave wave = Wave::sine;
    Envelope envelope = Envelope::sustain;
    FilterType filter = FilterType::lowpass;
    double level = 0.8;
    double decay = 0.15;
    double spread = 0;
    double scatter = 0;
    std::array<ParamSpec, kParamCount> params{};
};

struct Patch {
    std::vector<VoiceSpec> voices;
    std::vector<std::string> channels;  // the distinct channel ids the mappings read: input slots
};

// The JSON text of a preset's "voices" array. Refused whole, with a message naming the voice and
// field ("voice 2: pitch.in: ..."), when anything is out of the preset format's limits.
std::variant<Patch, std::string> parsePatch(std::string_view voicesJson);

// Musical scales as semitone steps, in the page's order ("none" first, empty).
struct Scale {
    std::string_view name;
    std::array<int, 12> steps;
    int count;
};
extern const std::array<Scale, 9> kScales;
extern const std::array<std::string_view, 12> kRoots;

// The nearest frequency whose note is in the scale (as quantise() in mapping.js).
double quantise(double frequency, int scale, int root);
// A source value through a mapping to the parameter's value (as mapValue() in mapping.js).
double mapValue(const ParamSpec& mapping, int param, double x);

}  // namespace tonavirk::sound
