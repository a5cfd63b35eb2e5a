// SPDX-License-Identifier: GPL-3.0-or-later
// What the native sound costs: each preset of PRESETS.json ([{name, voices}], as the page's
// built-in ones) rendered for SECONDS in 128-frame blocks at 48 kHz, its readings moving through
// their ranges 20 times a second, the render thread's CPU time as a share of one core in real
// time. Prints one line per preset: name, % of a core, microseconds per 128-frame block.
//   sound_bench PRESETS.json [SECONDS]
#include <time.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "output/sound/synth.h"

namespace {

double threadSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: sound_bench PRESETS.json [SECONDS]\n");
        return 2;
    }
    std::ifstream file(argv[1]);
    std::stringstream text;
    text << file.rdbuf();
    const auto presets = nlohmann::json::parse(text.str());
    const double seconds = argc > 2 ? std::stod(argv[2]) : 20;
    constexpr double kRate = 48000;
    constexpr std::size_t kBlock = 128;
    for (const auto& preset : presets) {
        auto parsed = tonavirk::sound::parsePatch(preset["voices"].dump());
        if (auto* message = std::get_if<std::string>(&parsed)) {
            std::printf("%s: refused: %s\n", preset["name"].get<std::string>().c_str(), message->c_str());
            continue;
        }
        auto patch = std::get<tonavirk::sound::Patch>(std::move(parsed));
        // Each channel's mapping range, to move the readings through it.
        std::vector<std::pair<double, double>> ranges(patch.channels.size());
        for (const auto& voice : patch.voices) {
            for (const auto& p : voice.params) {
                if (p.mapped) ranges[p.slot] = {p.inLow, p.inHigh};
            }
        }
        tonavirk::sound::Synth synth(std::move(patch), kRate, kBlock);
        std::vector<float> out(2 * kBlock);
        const auto blocks = static_cast<std::size_t>(seconds * kRate / double(kBlock));
        const std::size_t readingEvery = static_cast<std::size_t>(0.05 * kRate / double(kBlock));
        double cpu = 0;
        for (std::size_t b = 0; b < blocks; ++b) {
            const double t = double(b * kBlock) / kRate;
            if (b % readingEvery == 0) {
                const double phase = std::fabs(std::fmod(t / 2, 2.0) - 1);  // 0..1..0 every 4 s
                for (std::size_t slot = 0; slot < ranges.size(); ++slot) {
                    synth.push(slot, ranges[slot].first + (ranges[slot].second - ranges[slot].first) * phase, t);
                }
            }
            const double start = threadSeconds();
            synth.render(out.data(), kBlock);
            cpu += threadSeconds() - start;
        }
        std::printf("%s\t%.3f\t%.2f\n", preset["name"].get<std::string>().c_str(), 100 * cpu / seconds,
                    1e6 * cpu / double(blocks));
    }
    return 0;
}
