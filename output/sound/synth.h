// SPDX-License-Identifier: GPL-3.0-or-later
// Stand-in for the voice model until the real one lands: same interface, one sine per voice.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tonavirk::sound {

struct Patch {
    struct Param {
        double value = 0;
        int slot = -1;  // input slot, -1 for a fixed value
        double in[2] = {0, 1};
        double out[2] = {0, 1};
    };
    struct Voice {
        double level = 0.8;
        Param params[5];
    };
    std::vector<Voice> voices;
    std::vector<std::string> channels;
};

std::variant<Patch, std::string> parsePatch(std::string_view voicesJson);

struct VoiceReport {
    float frequency;
    float level;
};

class Synth {
public:
    Synth(Patch patch, double sampleRate, std::size_t maxFrames);
    bool push(std::size_t slot, double value, double t);
    void render(float* out, std::size_t frames);
    void setVolume(float volume);
    void setMuted(bool muted);
    void release();
    bool silent() const;
    std::size_t voiceCount() const;
    VoiceReport report(std::size_t voice) const;
    double paramValue(std::size_t voice, int param) const;
    std::uint64_t dropped() const { return 0; }

private:
    Patch patch_;
    double rate_;
    std::unique_ptr<std::atomic<double>[]> inputs_;
    std::vector<double> phase_;
    std::vector<float> gain_;
    std::unique_ptr<std::atomic<float>[]> freqNow_;
    std::unique_ptr<std::atomic<float>[]> levelNow_;
    std::atomic<float> volume_{0.6F};
    std::atomic<bool> muted_{false};
    std::atomic<bool> released_{false};
    float master_ = 0;
    std::atomic<float> peak_{0};
};

}  // namespace tonavirk::sound
