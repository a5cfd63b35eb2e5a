// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The pieces of a voice, each as WebAudio's node of the same name behaves in WebKit, so that a
// voice sounds the same here as in the page: AudioParam's setTargetAtTime, OscillatorNode's
// band-limited tables, BiquadFilterNode, DynamicsCompressorNode.

#include <array>
#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "output/sound/patch.h"

namespace tonavirk::sound::dsp {

// In place, radix 2, unscaled: e^{-i} forward, e^{+i} with `inverse`. Size a power of two.
void fft(std::vector<std::complex<double>>& x, bool inverse = false);

// A parameter gliding as setTargetAtTime(target, now, tau) does, one sample at a time.
class Glide {
public:
    explicit Glide(double value = 0) : value_(value), target_(value) {}
    void set(double target, double tau, double sampleRate) {
        target_ = target;
        coef_ = tau > 0 ? 1 - std::exp(-1 / (tau * sampleRate)) : 1;
    }
    // Jumps at once, as setValueAtTime or assigning .value.
    void jump(double value) { value_ = target_ = value; }
    double value() const { return value_; }
    double target() const { return target_; }
    bool settled() const { return value_ == target_; }
    // The value for this sample, then one step on.
    double next() {
        const double now = value_;
        if (value_ != target_) {
            value_ += (target_ - value_) * coef_;
            // Close enough is there: no endless tail of denormals, and the tables stay put.
            if (std::fabs(target_ - value_) <= 1e-7 * std::fmax(1.0, std::fabs(target_))) value_ = target_;
        }
        return now;
    }

private:
    double value_;
    double target_;
    double coef_ = 1;
};

// One OscillatorNode type's band-limited tables: 3 ranges an octave, each with the partials
// that stay below Nyquist at the top of its range, the whole set scaled so the fullest table
// peaks at 1, as WebKit's PeriodicWave builds its basic waves.
class WaveTables {
public:
    // Shared, built once per wave and sample rate (not on the audio thread: Synth's constructor).
    static std::shared_ptr<const WaveTables> get(Wave wave, double sampleRate);
    WaveTables(Wave wave, double sampleRate);

    std::size_t size() const { return size_; }
    double rateScale() const { return rateScale_; }  // table indices per second per Hz
    // The two tables a fundamental reads, and how far toward the fuller one (0..1).
    void select(double frequency, const float*& fewer, const float*& fuller, float& towardFewer) const;

private:
    std::size_t size_;
    std::size_t ranges_;
    double rateScale_;
    double lowestFundamental_;
    std::vector<float> data_;  // ranges_ tables of size_
};

class Oscillator {
public:
    void reset(const WaveTables* tables) { tables_ = tables; }
    // Goes on where another left off (its phase, as a share of the cycle).
    void continueFrom(const Oscillator& other) {
        if (other.tables_ == nullptr || tables_ == nullptr) return;
        phase_ = other.phase_ / static_cast<double>(other.tables_->size()) * static_cast<double>(tables_->size());
    }
    // One sample at `frequency` Hz.
    float next(double frequency) {
        if (frequency != lastFrequency_) {
            lastFrequency_ = frequency;
            increment_ = frequency * tables_->rateScale();
            // The tables change by thirds of an octave: a glide need not choose them every sample.
            if (std::fabs(frequency - selectedAt_) > 1e-3 * std::fabs(frequency)) {
                selectedAt_ = frequency;
                tables_->select(frequency, fewer_, fuller_, toward_);
            }
        }
        const std::size_t mask = tables_->size() - 1;
        const auto index = static_cast<std::size_t>(phase_);
        const auto frac = static_cast<float>(phase_ - static_cast<double>(index));
        const std::size_t i0 = index & mask;
        const std::size_t i1 = (index + 1) & mask;
        const float fuller = fuller_[i0] + (fuller_[i1] - fuller_[i0]) * frac;
        const float fewer = fewer_[i0] + (fewer_[i1] - fewer_[i0]) * frac;
        phase_ += increment_;
        const auto size = static_cast<double>(tables_->size());
        if (phase_ >= size) phase_ -= size * std::floor(phase_ / size);
        if (phase_ < 0) phase_ += size * std::ceil(-phase_ / size);
        return (1 - toward_) * fuller + toward_ * fewer;
    }

private:
    const WaveTables* tables_ = nullptr;
    double phase_ = 0;
    double lastFrequency_ = -1;
    double selectedAt_ = -1;
    double increment_ = 0;
    const float* fewer_ = nullptr;
    const float* fuller_ = nullptr;
    float toward_ = 0;
};

// BiquadFilterNode: the Web Audio formulas (Q in dB for lowpass and highpass, plain for
// bandpass), direct form I in double.
class Biquad {
public:
    void set(FilterType type, double frequency, double q, double sampleRate);
    double process(double x) {
        const double y = b0_ * x + b1_ * x1_ + b2_ * x2_ - a1_ * y1_ - a2_ * y2_;
        x2_ = x1_;
        x1_ = x;
        y2_ = y1_;
        y1_ = std::fabs(y) < 1e-30 ? 0 : y;
        return y;
    }

private:
    double b0_ = 1, b1_ = 0, b2_ = 0, a1_ = 0, a2_ = 0;
    double x1_ = 0, x2_ = 0, y1_ = 0, y2_ = 0;
};

// DynamicsCompressorNode with the page's limiter settings (threshold -10 dB, knee 30 dB,
// ratio 12, attack 3 ms, release 250 ms): WebKit's compressor (knee curve, makeup gain,
// 6 ms look-ahead, adaptive release), mono in, gain per sample.
class Compressor {
public:
    explicit Compressor(double sampleRate, float threshold = -10, float knee = 30, float ratio = 12,
                        float attack = 0.003F, float release = 0.25F);
    float process(float x);
    // The look-ahead: how far the output lags the input.
    std::size_t delayFrames() const { return preDelay_; }

private:
    float kneeCurve(float x, float k) const;
    float saturate(float x, float k) const;
    float slopeAt(float x, float k) const;
    float kAtSlope(float desiredSlope) const;
    void startDivision();

    static constexpr std::size_t kMaxPreDelay = 1024;
    static constexpr int kDivision = 32;
    float sampleRate_;
    float linearThreshold_;
    float dbThreshold_;
    float dbKnee_;
    float slope_;
    float kneeThreshold_;
    float kneeThresholdDb_;
    float ykneeThresholdDb_;
    float k_;
    float masterGain_;
    float attackFrames_;
    float satReleaseFrames_;
    float quietReleaseRate_ = 0;
    float warpedFrom_ = -1;
    float warped_ = 0;
    std::array<float, 5> release_{};  // the adaptive release polynomial
    std::array<float, kMaxPreDelay> delay_{};
    std::size_t preDelay_;
    std::size_t readIndex_ = 0;
    std::size_t writeIndex_;
    float detectorAverage_ = 0;
    float compressorGain_ = 1;
    float maxAttackDiffDb_ = -1;
    float envelopeRate_ = 1;
    float scaledDesiredGain_ = 0;
    int divisionLeft_ = 0;
};

// A small fast generator for noise and scatter: splitmix64, seeded.
class Random {
public:
    explicit Random(std::uint64_t seed) : state_(seed) {}
    std::uint64_t next() {
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30U)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27U)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31U);
    }
    // [0, 1), as Math.random().
    double uniform() { return static_cast<double>(next() >> 11U) * 0x1.0p-53; }

private:
    std::uint64_t state_;
};

}  // namespace tonavirk::sound::dsp
