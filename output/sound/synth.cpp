// SPDX-License-Identifier: GPL-3.0-or-later
#include "output/sound/synth.h"

#include <cmath>

namespace tonavirk::sound {

struct Synth::State {
    Patch patch;
    double sampleRate;
    std::vector<double> phase;
    std::uint64_t frames = 0;
    std::atomic<float> volume{0.6F};
    std::atomic<bool> muted{false};
    std::atomic<bool> released{false};
};

Synth::Synth(Patch patch, double sampleRate, std::size_t maxFrames)
    : Synth(std::move(patch), sampleRate, maxFrames, 1) {}

Synth::Synth(Patch patch, double sampleRate, std::size_t /*maxFrames*/, std::uint64_t /*seed*/)
    : state_(std::make_unique<State>()) {
    state_->phase.assign(patch.voices.size(), 0);
    state_->patch = std::move(patch);
    state_->sampleRate = sampleRate;
}

Synth::~Synth() = default;

bool Synth::push(std::size_t /*slot*/, double /*value*/, double /*t*/) {
    return true;
}

void Synth::render(float* out, std::size_t frames) {
    auto& s = *state_;
    const float gain = s.released || s.muted ? 0.F : s.volume.load();
    for (std::size_t i = 0; i < frames; ++i) {
        double sum = 0;
        for (std::size_t v = 0; v < s.patch.voices.size(); ++v) {
            const auto& voice = s.patch.voices[v];
            const double f = voice.params[Param::pitch].mapped ? voice.params[Param::pitch].fallback
                                                               : voice.params[Param::pitch].value;
            sum += std::sin(2 * M_PI * s.phase[v]) * voice.level * 0.5;
            s.phase[v] = std::fmod(s.phase[v] + f / s.sampleRate, 1.0);
        }
        out[2 * i] = out[2 * i + 1] = static_cast<float>(sum * gain);
    }
    s.frames += frames;
}

void Synth::setVolume(float volume) {
    state_->volume = volume;
}
void Synth::setMuted(bool muted) {
    state_->muted = muted;
}
void Synth::release() {
    state_->released = true;
}
bool Synth::silent() const {
    return state_->released;
}
std::size_t Synth::voiceCount() const {
    return state_->patch.voices.size();
}
VoiceReport Synth::report(std::size_t /*voice*/) const {
    return {0, 0};
}
double Synth::paramValue(std::size_t voice, int param) const {
    if (voice >= voiceCount()) return kParamRanges[static_cast<std::size_t>(param)].fallback;
    const auto& p = state_->patch.voices[voice].params[static_cast<std::size_t>(param)];
    return p.mapped ? p.fallback : p.value;
}
std::uint64_t Synth::dropped() const {
    return 0;
}
double Synth::renderedSeconds() const {
    return static_cast<double>(state_->frames) / state_->sampleRate;
}
const Patch& Synth::patch() const {
    return state_->patch;
}

}  // namespace tonavirk::sound
