// SPDX-License-Identifier: GPL-3.0-or-later
#include "output/sound/synth.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include <nlohmann/json.hpp>

namespace tonavirk::sound {

namespace {
const char* const names[5] = {"pitch", "loudness", "brightness", "noise", "rhythm"};
const double fallbacks[5] = {220, 0.5, 2000, 0, 0};

double mapped(const Patch::Param& p, double x) {
    double t = p.in[1] == p.in[0] ? 0 : (x - p.in[0]) / (p.in[1] - p.in[0]);
    t = std::clamp(std::isfinite(t) ? t : 0.0, 0.0, 1.0);
    return p.out[0] + (p.out[1] - p.out[0]) * t;
}
}  // namespace

std::variant<Patch, std::string> parsePatch(std::string_view voicesJson) {
    auto json = nlohmann::json::parse(voicesJson, nullptr, false);
    if (!json.is_array() || json.empty() || json.size() > 8) return std::string("voices: must list 1 to 8 voices");
    Patch patch;
    for (std::size_t v = 0; v < json.size(); ++v) {
        const auto& raw = json[v];
        const std::string where = "voice " + std::to_string(v + 1);
        if (!raw.is_object()) return where + ": must be an object";
        Patch::Voice voice;
        if (raw.contains("level")) {
            if (!raw["level"].is_number()) return where + ": level: must be a number";
            voice.level = raw["level"].get<double>();
        }
        const auto params = raw.value("params", nlohmann::json::object());
        for (int i = 0; i < 5; ++i) {
            auto& p = voice.params[i];
            p.value = fallbacks[i];
            if (!params.contains(names[i])) continue;
            const auto& q = params[names[i]];
            if (q.contains("channel")) {
                if (!q["channel"].is_string()) return where + ": " + names[i] + ".channel: must be a text";
                const auto id = q["channel"].get<std::string>();
                auto found = std::find(patch.channels.begin(), patch.channels.end(), id);
                p.slot = static_cast<int>(found - patch.channels.begin());
                if (found == patch.channels.end()) patch.channels.push_back(id);
                if (q.contains("in") && q["in"].is_array() && q["in"].size() == 2) {
                    p.in[0] = q["in"][0].get<double>();
                    p.in[1] = q["in"][1].get<double>();
                }
                if (q.contains("out") && q["out"].is_array() && q["out"].size() == 2) {
                    p.out[0] = q["out"][0].get<double>();
                    p.out[1] = q["out"][1].get<double>();
                }
                p.value = q.value("fallback", fallbacks[i]);
            } else if (q.contains("value") && q["value"].is_number()) {
                p.value = q["value"].get<double>();
            } else {
                return where + ": " + names[i] + ": needs a value or a channel";
            }
        }
        patch.voices.push_back(voice);
    }
    return patch;
}

Synth::Synth(Patch patch, double sampleRate, std::size_t /*maxFrames*/)
    : patch_(std::move(patch)),
      rate_(sampleRate),
      inputs_(new std::atomic<double>[patch_.channels.size() + 1]),
      phase_(patch_.voices.size(), 0.0),
      gain_(patch_.voices.size(), 0.0F),
      freqNow_(new std::atomic<float>[patch_.voices.size()]),
      levelNow_(new std::atomic<float>[patch_.voices.size()]) {
    for (std::size_t i = 0; i <= patch_.channels.size(); ++i) inputs_[i].store(NAN);
    for (std::size_t i = 0; i < patch_.voices.size(); ++i) {
        freqNow_[i].store(0);
        levelNow_[i].store(0);
    }
}

bool Synth::push(std::size_t slot, double value, double /*t*/) {
    if (slot >= patch_.channels.size()) return false;
    inputs_[slot].store(value, std::memory_order_relaxed);
    return true;
}

void Synth::render(float* out, std::size_t frames) {
    std::fill(out, out + 2 * frames, 0.0F);
    const float target = released_.load() || muted_.load() ? 0.0F : volume_.load();
    const float step = 1.0F - std::exp(-1.0F / (0.03F * static_cast<float>(rate_)));
    const float release = 1.0F - std::exp(-1.0F / (0.05F * static_cast<float>(rate_)));
    float peak = 0;
    for (std::size_t v = 0; v < patch_.voices.size(); ++v) {
        const auto& voice = patch_.voices[v];
        double value[2];
        for (int i = 0; i < 2; ++i) {
            const auto& p = voice.params[i];
            value[i] = p.value;
            if (p.slot >= 0) {
                const double x = inputs_[p.slot].load(std::memory_order_relaxed);
                if (!std::isnan(x)) value[i] = mapped(p, x);
            }
        }
        const double inc = 2 * std::numbers::pi * value[0] / rate_;
        const float want = static_cast<float>(value[1] * voice.level);
        freqNow_[v].store(static_cast<float>(value[0]), std::memory_order_relaxed);
        levelNow_[v].store(want, std::memory_order_relaxed);
        for (std::size_t f = 0; f < frames; ++f) {
            gain_[v] += (want - gain_[v]) * step;
            const float s = static_cast<float>(std::sin(phase_[v])) * gain_[v];
            phase_[v] += inc;
            if (phase_[v] > 2 * std::numbers::pi) phase_[v] -= 2 * std::numbers::pi;
            out[2 * f] += s;
            out[2 * f + 1] += s;
        }
    }
    for (std::size_t f = 0; f < frames; ++f) {
        master_ += (target - master_) * (released_.load(std::memory_order_relaxed) ? release : step);
        out[2 * f] = std::clamp(out[2 * f] * master_, -1.0F, 1.0F);
        out[2 * f + 1] = std::clamp(out[2 * f + 1] * master_, -1.0F, 1.0F);
        peak = std::max(peak, std::abs(out[2 * f]));
    }
    peak_.store(peak, std::memory_order_relaxed);
}

void Synth::setVolume(float volume) {
    volume_.store(std::clamp(volume, 0.0F, 1.0F));
}
void Synth::setMuted(bool muted) {
    muted_.store(muted);
}
void Synth::release() {
    released_.store(true);
}
bool Synth::silent() const {
    return released_.load() && peak_.load(std::memory_order_relaxed) < 3.2e-5F;
}
std::size_t Synth::voiceCount() const {
    return patch_.voices.size();
}
VoiceReport Synth::report(std::size_t voice) const {
    if (voice >= patch_.voices.size()) return {0, 0};
    return {freqNow_[voice].load(std::memory_order_relaxed), levelNow_[voice].load(std::memory_order_relaxed)};
}
double Synth::paramValue(std::size_t voice, int param) const {
    if (voice >= patch_.voices.size() || param < 0 || param > 4) return 0;
    if (param == 0) return freqNow_[voice].load(std::memory_order_relaxed);
    return patch_.voices[voice].params[param].value;
}

}  // namespace tonavirk::sound
