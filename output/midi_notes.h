// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace tonavirk {

// How a route turns its 0..1 value into a note, the way the page's voices turn it into a
// pitch: the output range in Hz (spread evenly in ratio when both ends are above 0), then
// the nearest note of the scale above the root.
struct NoteMapping {
    double outLow = 110;
    double outHigh = 880;
    std::vector<int> steps{};  // semitones of the scale above the root; empty: every semitone
    int root = 0;              // pitch class, C = 0
    int velocity = 100;        // 1-127
    bool operator==(const NoteMapping&) const = default;
};

// The page's scales by name ("none", "major", "minor pentatonic", ...): the semitones of
// one octave, empty for "none"; nothing for a name the page does not have.
std::optional<std::vector<int>> scaleSteps(std::string_view name);

// The pitch class of a root ("C", "C#", ... "B"), or nothing.
std::optional<int> rootPitchClass(std::string_view name);

// The nearest frequency whose note is in the scale (`steps` above `root`); `frequency`
// itself when the scale is empty or the frequency not above 0. Ties go to the lower note.
double quantiseFrequency(double frequency, const std::vector<int>& steps, int root);

// The MIDI note (0-127) of the route's 0..1 value, the pitch the page plays for it
// (clamped to the page's 20-8000 Hz) rounded to the nearest semitone.
int midiNoteFor(const NoteMapping& mapping, double value);

}  // namespace tonavirk
