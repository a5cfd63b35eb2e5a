// SPDX-License-Identifier: GPL-3.0-or-later
// Renders voices offline through Synth, for comparing with the page's sound:
//   sound_render VOICES.json READINGS.txt SECONDS RATE OUT.f32 [SEED]
// READINGS holds lines "t channel value" (t in seconds from the start), applied at the start of
// the render block they fall in (128 frames, as WebAudio's render quantum). OUT gets the left
// channel as raw 32-bit floats.
//   sound_render --analyse RATE IN.f32
// prints, as JSON, a sound's level per 50 ms window (dBFS), its share of energy per octave band
// from 31.25 Hz (Hann windows of 2048, half overlapping) and its spectral centroid (Hz).
#include <cmath>
#include <complex>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

#include "output/sound/dsp.h"
#include "output/sound/synth.h"

namespace {

// Reads IN as raw host-order floats and prints JSON with three measures: RMS level per 50 ms
// window, the share of spectral energy per octave band, and the spectral centroid. All three come
// from one power spectrum averaged over overlapping Hann frames.
int analyse(double rate, const char* path) {
    std::vector<float> x;
    // The loop reads one whole float at a time, so a trailing partial float is ignored.
    if (std::FILE* in = std::fopen(path, "rb")) {
        float sample = 0;
        while (std::fread(&sample, sizeof sample, 1, in) == 1) x.push_back(sample);
        std::fclose(in);
    } else {
        std::cerr << "cannot read " << path << "\n";
        return 1;
    }
    // At 48000 Hz a window is 2400 frames (50 ms); the loop skips a shorter final window.
    const auto window = static_cast<std::size_t>(rate / 20);
    std::printf("{\"levels\": [");
    for (std::size_t start = 0; start + window <= x.size(); start += window) {
        double sum = 0;
        for (std::size_t i = start; i < start + window; ++i) sum += double(x[i]) * x[i];
        // The floor of 1e-9 keeps pure silence at -180 dBFS instead of taking the log of zero.
        std::printf("%s%.4f", start == 0 ? "" : ", ", 20 * std::log10(std::max(std::sqrt(sum / double(window)), 1e-9)));
    }
    constexpr std::size_t kSize = 2048;
    std::vector<double> power(kSize / 2);
    std::vector<std::complex<double>> frame(kSize);
    // The hop is 1024 frames (half overlap), and power accumulates unnormalised since only ratios
    // are printed. Input shorter than 2048 frames leaves every bin at zero.
    for (std::size_t start = 0; start + kSize <= x.size(); start += kSize / 2) {
        for (std::size_t i = 0; i < kSize; ++i) {
            frame[i] = x[start + i] * (0.5 - 0.5 * std::cos(2 * std::numbers::pi * double(i) / kSize));
        }
        tonavirk::sound::dsp::fft(frame);
        for (std::size_t k = 0; k < kSize / 2; ++k) power[k] += std::norm(frame[k]);
    }
    double total = 0;
    double moment = 0;
    for (std::size_t k = 0; k < kSize / 2; ++k) {
        total += power[k];
        // Bin k lies at k * rate / 2048 Hz, so at 48000 Hz bin 1 is 23.4375 Hz. The centroid is
        // the power-weighted mean of these frequencies.
        moment += power[k] * double(k) * rate / kSize;
    }
    // The floor avoids dividing by zero, so silence prints every band share and the centroid as 0.
    total = std::max(total, 1e-30);
    std::printf("], \"bands\": [");
    for (int band = 0; band < 10; ++band) {
        // The bands span 31.25 Hz to 32 kHz. Bins below 31.25 Hz count in the total but in no
        // band, so the shares can sum to less than one.
        const double low = 31.25 * std::exp2(band);
        double energy = 0;
        for (std::size_t k = 0; k < kSize / 2; ++k) {
            const double f = double(k) * rate / kSize;
            if (f >= low && f < 2 * low) energy += power[k];
        }
        std::printf("%s%.6g", band == 0 ? "" : ", ", energy / total);
    }
    std::printf("], \"centroid\": %.3f}\n", moment / total);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--analyse") return analyse(std::stod(argv[2]), argv[3]);
    if (argc != 6 && argc != 7) {
        std::cerr << "usage: sound_render VOICES.json READINGS.txt SECONDS RATE OUT.f32 [SEED]\n";
        return 2;
    }
    std::ifstream voicesFile(argv[1]);
    std::stringstream text;
    text << voicesFile.rdbuf();
    // Yields either an error message or the parsed Patch.
    auto parsed = tonavirk::sound::parsePatch(text.str());
    if (auto* message = std::get_if<std::string>(&parsed)) {
        std::cerr << *message << "\n";
        return 1;
    }
    auto patch = std::get<tonavirk::sound::Patch>(std::move(parsed));
    struct Line {
        double t;
        std::size_t slot;
        double value;
    };
    std::vector<Line> lines;
    std::ifstream readings(argv[2]);
    double t = 0;
    std::string channel;
    double value = 0;
    // A reading goes to every slot whose channel name matches; names no slot uses are skipped. The
    // loop ends at the first line that fails to parse.
    while (readings >> t >> channel >> value) {
        for (std::size_t slot = 0; slot < patch.channels.size(); ++slot) {
            if (patch.channels[slot] == channel) lines.push_back({t, slot, value});
        }
    }
    const double seconds = std::stod(argv[3]);
    const double rate = std::stod(argv[4]);
    constexpr std::size_t kQuantum = 128;
    const std::uint64_t seed = argc == 7 ? std::stoull(argv[6]) : 1;
    tonavirk::sound::Synth synth(std::move(patch), rate, kQuantum, seed);
    // For example, 2.5 s at 48000 Hz gives 120000 frames.
    const auto total = static_cast<std::size_t>(seconds * rate);
    std::vector<float> block(2 * kQuantum);
    std::vector<float> left;
    left.reserve(total);
    std::size_t next = 0;
    for (std::size_t done = 0; done < total; done += kQuantum) {
        const double now = static_cast<double>(done) / rate;
        const double end = static_cast<double>(done + kQuantum) / rate;
        // Readings are taken in file order. Each is pushed, with its own time, before the first
        // block ending after it, so file lines should ascend in t.
        while (next < lines.size() && lines[next].t < end) {
            synth.push(lines[next].slot, lines[next].value, lines[next].t);
            ++next;
        }
        (void)now;
        // Output is interleaved stereo; left samples sit at even indices. Frames past total in the
        // last block are discarded.
        synth.render(block.data(), kQuantum);
        for (std::size_t i = 0; i < kQuantum && done + i < total; ++i) left.push_back(block[2 * i]);
    }
    std::FILE* out = std::fopen(argv[5], "wb");
    // Written as raw host-order floats, with no header.
    if (out == nullptr || std::fwrite(left.data(), sizeof(float), left.size(), out) != left.size()) {
        std::cerr << "cannot write " << argv[5] << "\n";
        return 1;
    }
    std::fclose(out);
    return 0;
}
