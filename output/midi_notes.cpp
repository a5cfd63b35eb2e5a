// SPDX-License-Identifier: GPL-3.0-or-later
#include "output/midi_notes.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <string_view>
#include <utility>

namespace tonavirk {

namespace {

// The same scales as web/lib/mapping.js, so a note is the one the page plays.
const std::array<std::pair<std::string_view, std::vector<int>>, 9> kScales{{
    {"none", {}},
    {"chromatic", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
    {"major", {0, 2, 4, 5, 7, 9, 11}},
    {"minor", {0, 2, 3, 5, 7, 8, 10}},
    {"pentatonic", {0, 2, 4, 7, 9}},
    {"minor pentatonic", {0, 3, 5, 7, 10}},
    {"blues", {0, 3, 5, 6, 7, 10}},
    {"dorian", {0, 2, 3, 5, 7, 9, 10}},
    {"whole tone", {0, 2, 4, 6, 8, 10}},
}};

// The index is the pitch class, so "A" gives 9. Only sharp names are listed, so "Bb" gives
// nothing.
constexpr std::array<std::string_view, 12> kRoots{"C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"};

// The page's pitch range.
constexpr double kLowestHz = 20;
constexpr double kHighestHz = 8000;

}  // namespace

std::optional<std::vector<int>> scaleSteps(std::string_view name) {
    // An exact, case-sensitive match; the steps are returned by value.
    for (const auto& [scale, steps] : kScales) {
        if (scale == name) return steps;
    }
    return std::nullopt;
}

std::optional<int> rootPitchClass(std::string_view name) {
    const auto found = std::find(kRoots.begin(), kRoots.end(), name);
    if (found == kRoots.end()) return std::nullopt;
    return static_cast<int>(found - kRoots.begin());
}

double quantiseFrequency(double frequency, const std::vector<int>& steps, int root) {
    // !(frequency > 0) also passes NaN through unchanged.
    if (steps.empty() || !(frequency > 0)) return frequency;
    // Gives the fractional MIDI note counted from the root: 440 Hz gives 69 with root C and 60
    // with root A (octave 5).
    const double relative = 69 + 12 * std::log2(frequency / 440) - root;
    const double octave = std::floor(relative / 12);
    double best = 0;
    bool found = false;
    // The neighbours one octave down and up catch notes across the octave line.
    for (double o : {octave - 1, octave, octave + 1}) {
        for (int step : steps) {
            const double candidate = o * 12 + step;
            // The strict < keeps the first candidate on a tie. Candidates run upward from the
            // lower octave through ascending steps, so the lower note wins.
            if (!found || std::abs(candidate - relative) < std::abs(best - relative)) best = candidate;
            found = true;
        }
    }
    return 440 * std::pow(2, (best + root - 69) / 12);
}

int midiNoteFor(const NoteMapping& mapping, double value) {
    const double t = std::isfinite(value) ? std::clamp(value, 0.0, 1.0) : 0.0;
    // With both ends above 0 the spread is geometric: 110..880 at t = 0.5 gives 110·√8 ≈ 311 Hz.
    // Otherwise it is linear.
    double hz = mapping.outLow > 0 && mapping.outHigh > 0
                    ? mapping.outLow * std::pow(mapping.outHigh / mapping.outLow, t)
                    : mapping.outLow + (mapping.outHigh - mapping.outLow) * t;
    hz = quantiseFrequency(hz, mapping.steps, mapping.root);
    hz = std::isfinite(hz) ? std::clamp(hz, kLowestHz, kHighestHz) : kLowestHz;
    // Continuing the example, 311 Hz gives 69 + 12·log2(0.707) ≈ 63.
    return std::clamp(static_cast<int>(std::lround(69 + 12 * std::log2(hz / 440))), 0, 127);
}

}  // namespace tonavirk
