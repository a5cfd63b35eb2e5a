// SPDX-License-Identifier: GPL-3.0-or-later
// Renders voices offline through Synth, for comparing with the page's sound:
//   sound_render VOICES.json READINGS.txt SECONDS RATE OUT.f32 [SEED]
// READINGS holds lines "t channel value" (t in seconds from the start), applied at the start of
// the render block they fall in (128 frames, as WebAudio's render quantum). OUT gets the left
// channel as raw 32-bit floats.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "output/sound/synth.h"

int main(int argc, char** argv) {
    if (argc != 6 && argc != 7) {
        std::cerr << "usage: sound_render VOICES.json READINGS.txt SECONDS RATE OUT.f32 [SEED]\n";
        return 2;
    }
    std::ifstream voicesFile(argv[1]);
    std::stringstream text;
    text << voicesFile.rdbuf();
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
    const auto total = static_cast<std::size_t>(seconds * rate);
    std::vector<float> block(2 * kQuantum);
    std::vector<float> left;
    left.reserve(total);
    std::size_t next = 0;
    for (std::size_t done = 0; done < total; done += kQuantum) {
        const double now = static_cast<double>(done) / rate;
        const double end = static_cast<double>(done + kQuantum) / rate;
        while (next < lines.size() && lines[next].t < end) {
            synth.push(lines[next].slot, lines[next].value, lines[next].t);
            ++next;
        }
        (void)now;
        synth.render(block.data(), kQuantum);
        for (std::size_t i = 0; i < kQuantum && done + i < total; ++i) left.push_back(block[2 * i]);
    }
    std::FILE* out = std::fopen(argv[5], "wb");
    if (out == nullptr || std::fwrite(left.data(), sizeof(float), left.size(), out) != left.size()) {
        std::cerr << "cannot write " << argv[5] << "\n";
        return 1;
    }
    std::fclose(out);
    return 0;
}
