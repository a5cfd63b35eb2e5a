// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "output/sound/patch.h"

namespace tonavirk::sound {
namespace {

// A voice list the page's preset checker takes is taken whole; one it refuses is refused whole,
// naming the voice (counted from 1) and the field.
TEST(SoundPatchTest, TakesWhatThePresetFormatTakesAndNamesTheFaultOfWhatItRefuses) {
    // A pitch mapping from mac.lid, spliced into a two-voice list further down so that a mapped
    // parameter beside a bare voice is shown to be taken.
    const std::string lid = R"("pitch": {"channel": "mac.lid", "in": [20, 130], "out": [180, 1400]})";
    // Each case pairs the text given to parsePatch with the exact refusal expected. The message is
    // built as a prefix ("voices", or "voice N" counted from 1), then the field path such as
    // pitch.in[1], then the fault.
    const struct {
        std::string voices;
        std::string error;  // the whole refusal; empty when taken
    } cases[] = {
        {R"([{"name": "A"}])", ""},
        {R"([{"name": "A", "wave": "square", "envelope": "pulse", "filter": "highpass", "level": 1,
              "decay": 0.005, "spread": 100, "scatter": 24, "sends": ["osc"], "params": {}}])",
         ""},
        {R"([{"name": "A", "params": {)" + lid + R"(}}, {"name": "B"}])", ""},
        {R"([{"name": "A", "params": {"pitch": {"value": 8000}, "rhythm": {"value": 0}}}])", ""},
        {"", "voices: not a JSON array"},
        {"{}", "voices: not a JSON array"},
        {"[", "voices: not a JSON array"},
        {"[]", "voices: must list at least one voice"},
        {R"([{"name":"1"},{"name":"2"},{"name":"3"},{"name":"4"},{"name":"5"},{"name":"6"},{"name":"7"},
             {"name":"8"},{"name":"9"}])",
         "voices: at most 8 voices"},
        {R"([{"name": "A"}, 5])", "voice 2: must be an object"},
        {R"([{}])", "voice 1: name: must be a short text"},
        {R"([{"name": "   "}])", "voice 1: name: must be a short text"},
        {R"([{"name": ")" + std::string(61, 'x') + R"("}])", "voice 1: name: must be a short text"},
        {R"([{"name": "A", "wave": "noise"}])",
         R"(voice 1: wave: "noise" is not one of sine, triangle, sawtooth, square)"},
        {R"([{"name": "A", "wave": null}])", "voice 1: wave: null is not one of sine, triangle, sawtooth, square"},
        {R"([{"name": "A", "envelope": "adsr"}])", R"(voice 1: envelope: "adsr" is not one of sustain, pulse)"},
        {R"([{"name": "A", "filter": "notch"}])",
         R"(voice 1: filter: "notch" is not one of lowpass, bandpass, highpass)"},
        {R"([{"name": "A", "level": 1.5}])", "voice 1: level: 1.5 is outside 0 to 1"},
        {R"([{"name": "A", "decay": 0.001}])", "voice 1: decay: 0.001 is outside 0.005 to 2"},
        {R"([{"name": "A", "spread": "6"}])", "voice 1: spread: must be a number"},
        {R"([{"name": "A", "scatter": 25}])", "voice 1: scatter: 25 is outside 0 to 24"},
        {R"([{"name": "A", "params": []}])", "voice 1: params: must be an object"},
        {R"([{"name": "A", "params": {"volume": {"value": 1}}}])",
         R"(voice 1: params: "volume" is not one of pitch, loudness, brightness, noise, rhythm)"},
        {R"([{"name": "A", "params": {"pitch": 440}}])", "voice 1: pitch: must be an object"},
        {R"([{"name": "A", "params": {"pitch": {}}}])", "voice 1: pitch.value: must be a number"},
        {R"([{"name": "A", "params": {"pitch": {"value": 10}}}])", "voice 1: pitch.value: 10 is outside 20 to 8000"},
        {R"([{"name": "A"}, {"name": "B", "params": {"loudness": {"channel": "", "in": [0, 1], "out": [0, 1]}}}])",
         "voice 2: loudness.channel: must be a channel id"},
        {R"([{"name": "A", "params": {"pitch": {"channel": "mac.lid", "out": [180, 1400]}}}])",
         "voice 1: pitch.in: must be a pair of numbers [low, high]"},
        {R"([{"name": "A", "params": {"pitch": {"channel": "mac.lid", "in": [1, 1], "out": [180, 1400]}}}])",
         "voice 1: pitch.in: the two ends must differ"},
        {R"([{"name": "A", "params": {"pitch": {"channel": "mac.lid", "in": [0, 2e9], "out": [180, 1400]}}}])",
         "voice 1: pitch.in[1]: 2000000000 is outside -1000000000 to 1000000000"},
        {R"([{"name": "A", "params": {"pitch": {"channel": "mac.lid", "in": [0, 1], "out": [10, 1400]}}}])",
         "voice 1: pitch.out[0]: 10 is outside 20 to 8000"},
        {R"([{"name": "A", "params": {"rhythm": {"channel": "x", "in": [0, 1], "out": [0, 61]}}}])",
         "voice 1: rhythm.out[1]: 61 is outside 0 to 60"},
        {R"([{"name": "A", "params": {"pitch": {"channel": "x", "in": [0, 1], "out": [20, 40], "curve": "cubic"}}}])",
         R"(voice 1: pitch.curve: "cubic" is not one of linear, squared, root, s-curve)"},
        {R"([{"name": "A", "params": {"pitch": {"channel": "x", "in": [0, 1], "out": [20, 40], "source": "rate"}}}])",
         R"(voice 1: pitch.source: "rate" is not one of value, change)"},
        {R"([{"name": "A", "params": {"pitch": {"channel": "x", "in": [0, 1], "out": [20, 40], "smoothing": 11}}}])",
         "voice 1: pitch.smoothing: 11 is outside 0 to 10"},
        {R"([{"name": "A", "params": {"pitch": {"channel": "x", "in": [0, 1], "out": [20, 40], "scale": "lydian"}}}])",
         R"(voice 1: pitch.scale: "lydian" is not one of none, chromatic, major, minor, pentatonic, minor pentatonic, )"
         R"(blues, dorian, whole tone)"},
        {R"([{"name": "A", "params": {"pitch": {"channel": "x", "in": [0, 1], "out": [20, 40], "root": "H"}}}])",
         R"(voice 1: pitch.root: "H" is not one of C, C#, D, D#, E, F, F#, G, G#, A, A#, B)"},
        {R"([{"name": "A", "params": {"noise": {"channel": "x", "in": [0, 1], "out": [0, 1], "fallback": 2}}}])",
         "voice 1: noise.fallback: 2 is outside 0 to 1"},
        {R"([{"name": "A", "params": {"noise": {"channel": "x", "in": [0, 1], "out": [0, 1], "sends": "sound"}}}])",
         "voice 1: noise.sends: must be a list of sound, midi, osc"},
        {R"([{"name": "A", "params": {"noise": {"channel": "x", "in": [0, 1], "out": [0, 1], "sends": ["tv"]}}}])",
         R"(voice 1: noise.sends: "tv" is not one of sound, midi, osc)"},
        {R"([{"name": "A", "params": {"noise": {"channel": "x", "in": [0, 1], "out": [0, 1], "sends": ["osc", "osc"]}}}])",
         "voice 1: noise.sends: names a place twice"},
    };
    // The cases are independent: each one is parsed on its own, and nothing is carried from one to
    // the next.
    for (const auto& c : cases) {
        // The result holds either a Patch or a refusal string, and the branches below test which
        // one it holds.
        const auto result = parsePatch(c.voices);
        if (c.error.empty()) {
            // The streamed std::get<std::string> runs only when the expectation fails, which is
            // exactly when the result holds the string, so it cannot throw on a taken list.
            EXPECT_TRUE(std::holds_alternative<Patch>(result))
                << c.voices << " refused: " << std::get<std::string>(result);
        } else {
            // ASSERT rather than EXPECT, because the std::get<std::string> on the next line would
            // throw bad_variant_access if a Patch came back. An unexpected Patch therefore ends
            // the whole test, and the cases after it go unchecked.
            ASSERT_TRUE(std::holds_alternative<std::string>(result)) << c.voices << " taken";
            // Compared as whole strings, so the wording, the quoting of bad values (as in "noise"
            // or null) and the order of each list of allowed names are all fixed by these cases.
            EXPECT_EQ(std::get<std::string>(result), c.error) << c.voices;
        }
    }
}

TEST(SoundPatchTest, FillsThePresetFormatsDefaultsAndListsEachChannelOnce) {
    // Three channels appear: mac.lid in voice A and in voice B's rhythm, mac.cpu in brightness,
    // and mac.light only in noise, which sends to midi alone.
    const auto result = parsePatch(R"([
        {"name": "A", "params": {
            "pitch": {"channel": "mac.lid", "in": [20, 130], "out": [180, 1400]},
            "loudness": {"channel": "mac.lid", "source": "change", "in": [0, 40], "out": [0, 0.9]}}},
        {"name": "B", "wave": "sawtooth", "params": {
            "brightness": {"channel": "mac.cpu", "in": [0, 1], "out": [180, 3200], "curve": "root",
                           "smoothing": 0.8, "scale": "minor", "root": "A", "fallback": 300},
            "noise": {"channel": "mac.light", "in": [0, 1], "out": [0, 1], "fallback": 0.2, "sends": ["midi"]},
            "rhythm": {"channel": "mac.lid", "in": [0, 1], "out": [0, 9], "sends": ["sound", "osc"]}}}])");
    // Asserted so that the std::get<Patch> below cannot throw. On failure the refusal text is
    // shown.
    ASSERT_TRUE(std::holds_alternative<Patch>(result)) << std::get<std::string>(result);
    const auto& patch = std::get<Patch>(result);
    // A mapping that does not send to the sound holds its fallback, as the page plays it.
    EXPECT_EQ(patch.channels, (std::vector<std::string>{"mac.lid", "mac.cpu"}));
    // Guards the indexing of voices[0] and voices[1] below.
    ASSERT_EQ(patch.voices.size(), 2U);
    // Voice A gives only a name and params, so wave, envelope, filter, level and decay below are
    // the filled-in defaults.
    const auto& a = patch.voices[0];
    EXPECT_EQ(a.wave, Wave::sine);
    EXPECT_EQ(a.envelope, Envelope::sustain);
    EXPECT_EQ(a.filter, FilterType::lowpass);
    EXPECT_DOUBLE_EQ(a.level, 0.8);
    EXPECT_DOUBLE_EQ(a.decay, 0.15);
    // params is indexed by the Param enum, one entry for each parameter, whether the voice named
    // it or not.
    const auto& pitch = a.params[Param::pitch];
    EXPECT_TRUE(pitch.mapped);
    // The slot is the channel's index in patch.channels; mac.lid is listed first, so 0.
    EXPECT_EQ(pitch.slot, 0U);
    EXPECT_EQ(pitch.source, Source::value);
    EXPECT_EQ(pitch.curve, Curve::linear);
    EXPECT_DOUBLE_EQ(pitch.smoothing, 0.1);
    // scale holds an index into the list in the scale error message, and 0 is "none" when no scale
    // is given.
    EXPECT_EQ(pitch.scale, 0);
    // With no fallback given, pitch falls back to 220, while loudness falls back to 0.5, as
    // checked two lines on.
    EXPECT_DOUBLE_EQ(pitch.fallback, 220);
    EXPECT_EQ(a.params[Param::loudness].source, Source::change);
    EXPECT_DOUBLE_EQ(a.params[Param::loudness].fallback, 0.5);
    // A parameter the voice does not name is unmapped and holds a fixed value, 2000 for
    // brightness.
    EXPECT_FALSE(a.params[Param::brightness].mapped);
    EXPECT_DOUBLE_EQ(a.params[Param::brightness].value, 2000);
    const auto& b = patch.voices[1];
    EXPECT_EQ(b.wave, Wave::sawtooth);
    const auto& brightness = b.params[Param::brightness];
    // mac.cpu comes second in patch.channels, so slot 1.
    EXPECT_EQ(brightness.slot, 1U);
    EXPECT_EQ(brightness.curve, Curve::root);
    // "minor" is index 3 in none, chromatic, major, minor, …, and "A" is index 9 in C, C#, …, A.
    EXPECT_EQ(brightness.scale, 3);
    EXPECT_EQ(brightness.root, 9);
    EXPECT_DOUBLE_EQ(brightness.fallback, 300);
    // Noise sends only to midi, not to the sound, so it is kept unmapped and plays its fallback
    // 0.2 as a fixed value. This is why mac.light is absent from patch.channels.
    EXPECT_FALSE(b.params[Param::noise].mapped);
    EXPECT_DOUBLE_EQ(b.params[Param::noise].value, 0.2);
    // Rhythm's sends include sound, so it stays mapped, and it shares slot 0 with voice A's pitch
    // because the channel is listed once.
    EXPECT_TRUE(b.params[Param::rhythm].mapped);
    EXPECT_EQ(b.params[Param::rhythm].slot, 0U);
}

// Expected values from the page's own mapValue (web/lib/mapping.js), run in node.
TEST(SoundPatchTest, MapsAReadingAsThePageDoes) {
    // A NaN reading must yield outLow; the last case expects 0.5 from the range [0.5, 40].
    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
    // Each case is a mapping (input ends, output ends, curve, scale index, root index), a reading
    // x and the expected result y. The numbers show how mapValue works: readings outside the input
    // range clamp to its ends, and reversed ranges work too (the range 400 to 5 gives 0.9 at
    // -100). Pitch and brightness interpolate geometrically, so 75 on [20, 130] to [180, 1400]
    // gives 180·(1400/180)^0.5 ≈ 502. Loudness and rhythm interpolate linearly, so root at 100 on
    // [0, 400] gives 0.5 + 0.5·39.5 = 20.25.
    const struct {
        Param param;
        double inLow, inHigh, outLow, outHigh;
        Curve curve;
        int scale, root;
        double x, y;
    } cases[] = {
        {Param::pitch, 20, 130, 180, 1400, Curve::linear, 0, 0, 20, 180.00000000000000},
        {Param::pitch, 20, 130, 180, 1400, Curve::linear, 0, 0, 75, 501.99601592044530},
        {Param::pitch, 20, 130, 180, 1400, Curve::linear, 0, 0, 130, 1400.0000000000000},
        {Param::pitch, 20, 130, 180, 1400, Curve::linear, 0, 0, 10, 180.00000000000000},
        {Param::pitch, 20, 130, 180, 1400, Curve::linear, 0, 0, 200, 1400.0000000000000},
        {Param::pitch, -45, 45, 196, 784, Curve::linear, 4, 7, -45, 195.99771799087463},
        {Param::pitch, -45, 45, 196, 784, Curve::linear, 4, 7, -10, 329.62755691286992},
        {Param::pitch, -45, 45, 196, 784, Curve::linear, 4, 7, 0, 391.99543598174927},
        {Param::pitch, -45, 45, 196, 784, Curve::linear, 4, 7, 12.5, 493.88330125612413},
        {Param::pitch, -45, 45, 196, 784, Curve::linear, 4, 7, 45, 783.99087196349865},
        {Param::pitch, 0, 1, 55, 110, Curve::linear, 3, 9, 0, 55.000000000000000},
        {Param::pitch, 0, 1, 55, 110, Curve::linear, 3, 9, 0.3, 65.406391325149656},
        {Param::pitch, 0, 1, 55, 110, Curve::linear, 3, 9, 0.77, 97.998858995437331},
        {Param::pitch, 0, 1, 100, 1000, Curve::sCurve, 6, 3, 0.2, 116.54094037952248},
        {Param::pitch, 0, 1, 100, 1000, Curve::sCurve, 6, 3, 0.5, 311.12698372208087},
        {Param::pitch, 0, 1, 100, 1000, Curve::sCurve, 6, 3, 0.9, 932.32752303617985},
        {Param::pitch, 1, 0, 8000, 20, Curve::squared, 8, 0, 0.1, 65.406391325149656},
        {Param::pitch, 1, 0, 8000, 20, Curve::squared, 8, 0, 0.6, 2959.9553816930757},
        {Param::pitch, 1, 0, 8000, 20, Curve::squared, 8, 0, 1, 8000.0000000000000},
        {Param::loudness, 400, 5, 0.25, 0.9, Curve::root, 0, 0, 400, 0.25000000000000000},
        {Param::loudness, 400, 5, 0.25, 0.9, Curve::root, 0, 0, 200, 0.71251924352713303},
        {Param::loudness, 400, 5, 0.25, 0.9, Curve::root, 0, 0, 5, 0.90000000000000002},
        {Param::loudness, 400, 5, 0.25, 0.9, Curve::root, 0, 0, -100, 0.90000000000000002},
        {Param::loudness, 400, 5, 0.25, 0.9, Curve::root, 0, 0, 1000000000, 0.25000000000000000},
        {Param::loudness, 0, 40, 0, 0.9, Curve::root, 0, 0, 0, 0.0000000000000000},
        {Param::loudness, 0, 40, 0, 0.9, Curve::root, 0, 0, 10, 0.45000000000000001},
        {Param::loudness, 0, 40, 0, 0.9, Curve::root, 0, 0, 40, 0.90000000000000002},
        {Param::loudness, 0, 40, 0, 0.9, Curve::root, 0, 0, 80, 0.90000000000000002},
        {Param::brightness, -45, 45, 400, 6000, Curve::linear, 0, 0, -45, 400.00000000000000},
        {Param::brightness, -45, 45, 400, 6000, Curve::linear, 0, 0, 0, 1549.1933384829667},
        {Param::brightness, -45, 45, 400, 6000, Curve::linear, 0, 0, 45, 6000.0000000000000},
        {Param::brightness, 0, 1, 180, 3200, Curve::squared, 0, 0, 0.25, 215.47150604202216},
        {Param::brightness, 0, 1, 180, 3200, Curve::squared, 0, 0, 0.5, 369.60843458892271},
        {Param::noise, 0, 1, 0, 0.4, Curve::sCurve, 0, 0, 0.25, 0.062500000000000000},
        {Param::noise, 0, 1, 0, 0.4, Curve::sCurve, 0, 0, 0.75, 0.33750000000000002},
        {Param::rhythm, 0.3, 8, 0, 9, Curve::root, 0, 0, 0.3, 0.0000000000000000},
        {Param::rhythm, 0.3, 8, 0, 9, Curve::root, 0, 0, 2, 4.2288434450942827},
        {Param::rhythm, 0.3, 8, 0, 9, Curve::root, 0, 0, 8, 9.0000000000000000},
        {Param::rhythm, 0.3, 8, 0, 9, Curve::root, 0, 0, 20, 9.0000000000000000},
        {Param::rhythm, 0, 400, 0.5, 40, Curve::root, 0, 0, 0, 0.50000000000000000},
        {Param::rhythm, 0, 400, 0.5, 40, Curve::root, 0, 0, 100, 20.250000000000000},
        {Param::rhythm, 0, 400, 0.5, 40, Curve::root, 0, 0, kNaN, 0.50000000000000000},
    };
    // Only these fields are set on a fresh ParamSpec; the rest keep their defaults. Curves act on
    // the clamped fraction t, as the numbers show: squared gives t², root gives √t, and s-curve
    // gives 3t² − 2t³, so 0.25 becomes 0.15625 and 0.4·0.15625 = 0.0625.
    for (const auto& c : cases) {
        ParamSpec mapping;
        mapping.mapped = true;
        mapping.inLow = c.inLow;
        mapping.inHigh = c.inHigh;
        mapping.outLow = c.outLow;
        mapping.outHigh = c.outHigh;
        mapping.curve = c.curve;
        mapping.scale = c.scale;
        // With a scale, pitch results snap to notes of the scale built on the root. With scale 4
        // and root 7, the geometric midpoint 392 of [196, 784] is expected as 391.995…, and even
        // the ends 196 and 784 move slightly.
        mapping.root = c.root;
        // The tolerance is relative to y, so cases expecting 0 must match exactly.
        EXPECT_NEAR(mapValue(mapping, c.param, c.x), c.y, 1e-9 * std::fabs(c.y))
            << kParamNames[static_cast<std::size_t>(c.param)] << " [" << c.inLow << ", " << c.inHigh << "] -> ["
            << c.outLow << ", " << c.outHigh << "] scale " << c.scale << " root " << c.root << " at " << c.x;
    }
}

}  // namespace
}  // namespace tonavirk::sound
