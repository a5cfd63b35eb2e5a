// SPDX-License-Identifier: GPL-3.0-or-later
#include "output/midi_notes.h"

#include <gtest/gtest.h>

#include <cmath>

#include "output/midi_out.h"

namespace tonavirk {
namespace {

NoteMapping mapping(double low, double high, const char* scale, const char* root) {
    return NoteMapping{.outLow = low, .outHigh = high, .steps = *scaleSteps(scale), .root = *rootPitchClass(root)};
}

// The frequencies are those web/lib/mapping.js's mapValue gives the page's voice for the
// same mapping, rounded to the nearest semitone.
TEST(MidiNotesTest, TheNoteIsThePitchThePagePlays) {
    const struct {
        double low, high;
        const char* scale;
        const char* root;
        double value;
        int note;
    } cases[] = {
        {110, 880, "none", "C", 0, 45},
        {110, 880, "none", "C", 1, 81},
        {110, 880, "none", "C", 0.5, 63},  // 311.13 Hz: spread in ratio, not in Hz
        {110, 880, "none", "C", 5.0 / 9, 65},
        {110, 880, "major", "C", 5.0 / 9, 65},       // F is in C major
        {110, 880, "major", "D", 5.0 / 9, 64},       // not in D major: E and F# tie, the lower wins
        {110, 880, "pentatonic", "C", 5.0 / 9, 64},  // no F in the pentatonic
        {110, 880, "blues", "A", 5.0 / 9, 64},
        {110, 880, "major", "C", 0.37, 59},
        {110, 880, "pentatonic", "A", 0.81, 73},
        {110, 880, "minor pentatonic", "E", 0.2, 52},
        {110, 880, "blues", "G", 0.66, 70},
        {110, 880, "whole tone", "C#", 0.45, 61},
        {110, 880, "dorian", "F", 0.9, 77},
        {110, 880, "chromatic", "C", 0.123, 49},
        {880, 110, "minor", "A", 0.3, 71},  // a reversed range plays downwards
        {0, 1000, "none", "C", 0.5, 71},    // an end at 0: spread in Hz
        {5, 20000, "none", "C", 0, 15},     // the page's 20-8000 Hz
        {5, 20000, "none", "C", 1, 119},
        {110, 880, "none", "C", -3, 45},  // outside 0..1: the ends
        {110, 880, "none", "C", 7, 81},
        {110, 880, "none", "C", std::nan(""), 45},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(midiNoteFor(mapping(c.low, c.high, c.scale, c.root), c.value), c.note)
            << c.low << ".." << c.high << " " << c.root << " " << c.scale << " at " << c.value;
    }
}

TEST(MidiNotesTest, ScalesAndRootsAreThePagesNames) {
    EXPECT_EQ(scaleSteps("none"), std::vector<int>{});
    EXPECT_EQ(scaleSteps("minor pentatonic"), (std::vector<int>{0, 3, 5, 7, 10}));
    EXPECT_EQ(scaleSteps("whole tone"), (std::vector<int>{0, 2, 4, 6, 8, 10}));
    for (const char* unknown : {"", "Major", "lydian", "minor  pentatonic"})
        EXPECT_FALSE(scaleSteps(unknown)) << unknown;
    EXPECT_EQ(rootPitchClass("C"), 0);
    EXPECT_EQ(rootPitchClass("F#"), 6);
    EXPECT_EQ(rootPitchClass("B"), 11);
    for (const char* unknown : {"", "c", "Db", "H", "C# "}) EXPECT_FALSE(rootPitchClass(unknown)) << unknown;
    // A frequency the scale cannot quantise is left as it is.
    EXPECT_EQ(quantiseFrequency(440, {}, 0), 440);
    EXPECT_EQ(quantiseFrequency(-5, {0, 2, 4}, 0), -5);
    EXPECT_NEAR(quantiseFrequency(30, {0, 2, 4, 5, 7, 9, 11}, 2), 30.8677, 1e-4);  // B0, across the octave line
}

TEST(MidiNotesTest, MessagesSayWhatMidiCan) {
    const struct {
        MidiMessage got, want;
    } cases[] = {
        {midiNoteOn(1, 60, 100), {0x90, 60, 100}},
        {midiNoteOn(16, 200, 0), {0x9F, 127, 1}},  // velocity 0 would be a note off
        {midiNoteOn(3, -1, 300), {0x92, 0, 127}},
        {midiNoteOff(2, 61), {0x81, 61, 0}},
        {midiAllNotesOff(10), {0xB9, 123, 0}},
        {midiControlChange14(1, 7, 0.5)[0], {0xB0, 7, 64}},  // 8192 of 16383
        {midiControlChange14(1, 7, 0.5)[1], {0xB0, 39, 0}},
        {midiControlChange14(2, 31, 1)[0], {0xB1, 31, 127}},
        {midiControlChange14(2, 31, 1)[1], {0xB1, 63, 127}},
        {midiControlChange14(1, 1, 1.0 / 16383)[1], {0xB0, 33, 1}},
        {midiControlChange14(1, 40, std::nan(""))[0], {0xB0, 31, 0}},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
    for (const MidiMessage& m : {midiNoteOff(1, 60), midiAllNotesOff(1), MidiMessage{0x90, 60, 0}})
        EXPECT_TRUE(isSilencing(m));
    for (const MidiMessage& m : {midiNoteOn(1, 60, 1), midiControlChange(1, 119, 1)}) EXPECT_FALSE(isSilencing(m));
    bool asked = false;
    EXPECT_EQ(chooseMidiApi(true,
                            [&] {
                                asked = true;
                                return true;
                            }),
              MidiApi::alsa);
    EXPECT_FALSE(asked) << "JACK is asked only without a sequencer";
    EXPECT_EQ(chooseMidiApi(false, [] { return true; }), MidiApi::jack);
    EXPECT_EQ(chooseMidiApi(false, [] { return false; }), MidiApi::none);
}

}  // namespace
}  // namespace tonavirk
