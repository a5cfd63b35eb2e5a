// SPDX-License-Identifier: GPL-3.0-or-later
#include "output/sound/synth.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

namespace tonavirk::sound {
namespace {

constexpr double kRate = 48000;
constexpr std::size_t kBlock = 128;

Patch patchOf(const std::string& voices) {
    auto result = parsePatch(voices);
    if (auto* message = std::get_if<std::string>(&result)) ADD_FAILURE() << *message;
    return std::get<Patch>(std::move(result));
}

// The left channel of `seconds` more of the synth's sound, checking that right equals left.
std::vector<float> render(Synth& synth, double seconds) {
    std::vector<float> left;
    std::vector<float> block(2 * kBlock);
    const auto total = static_cast<std::size_t>(seconds * kRate);
    for (std::size_t done = 0; done < total; done += kBlock) {
        synth.render(block.data(), kBlock);
        for (std::size_t i = 0; i < kBlock; ++i) {
            EXPECT_EQ(block[2 * i], block[2 * i + 1]);
            left.push_back(block[2 * i]);
        }
    }
    return left;
}

double rms(const std::vector<float>& x, std::size_t from, std::size_t to) {
    double sum = 0;
    for (std::size_t i = from; i < to; ++i) sum += double(x[i]) * x[i];
    return std::sqrt(sum / double(to - from));
}

double peak(const std::vector<float>& x, std::size_t from, std::size_t to) {
    float top = 0;
    for (std::size_t i = from; i < to; ++i) top = std::max(top, std::fabs(x[i]));
    return top;
}

// Hz from rising zero crossings, interpolated between samples, over the whole span.
double frequency(const std::vector<float>& x, std::size_t from, std::size_t to) {
    double first = -1;
    double last = -1;
    int crossings = 0;
    for (std::size_t i = from + 1; i < to; ++i) {
        if (x[i - 1] < 0 && x[i] >= 0) {
            const double at = double(i - 1) + x[i - 1] / (x[i - 1] - x[i]);
            if (first < 0) first = at;
            last = at;
            ++crossings;
        }
    }
    return crossings > 1 ? (crossings - 1) * kRate / (last - first) : 0;
}

std::string voice(const std::string& fields) {
    return R"([{"name": "V", )" + fields + "}]";
}

// WebAudio's band-limited waves keep their pitch at every wave, and a detuned pair centres on it.
TEST(SynthTest, PlaysThePitchItIsGiven) {
    const struct {
        std::string wave;
        double pitch;
        double spread;
    } cases[] = {
        {"sine", 440, 0},      {"sine", 27.5, 0},   {"triangle", 196, 0}, {"sawtooth", 110, 0},
        {"sawtooth", 2093, 0}, {"square", 1200, 0}, {"sine", 330, 1},
    };
    for (const auto& c : cases) {
        Synth synth(patchOf(voice(R"("wave": ")" + c.wave + R"(", "spread": )" + std::to_string(c.spread) +
                                  R"(, "params": {"pitch": {"value": )" + std::to_string(c.pitch) +
                                  R"(}, "brightness": {"value": 16000}})")),
                    kRate, kBlock);
        const auto x = render(synth, 2.0);
        EXPECT_NEAR(frequency(x, 24000, x.size()), c.pitch, c.pitch * 2e-4) << c.wave << " at " << c.pitch;
    }
}

// Power at one frequency (Goertzel), per sample.
double powerAt(const std::vector<float>& x, std::size_t from, std::size_t to, double hz) {
    const double coefficient = 2 * std::cos(2 * M_PI * hz / kRate);
    double s1 = 0;
    double s2 = 0;
    for (std::size_t i = from; i < to; ++i) {
        const double s0 = x[i] + coefficient * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    return (s1 * s1 + s2 * s2 - coefficient * s1 * s2) / double(to - from);
}

// The tables hold only partials below Nyquist: a 2950 Hz sawtooth or square has its harmonics
// and nothing where a naive one's 9th to 15th would fold back (aliases at 48 kHz - k f0).
TEST(SynthTest, LeavesOutThePartialsThatWouldAlias) {
    for (const std::string wave : {"sawtooth", "square"}) {
        Synth synth(patchOf(voice(R"("wave": ")" + wave + R"(", "filter": "highpass", "level": 0.5,
            "params": {"pitch": {"value": 2950}, "brightness": {"value": 40}, "loudness": {"value": 0.5}})")),
                    kRate, kBlock);
        const auto x = render(synth, 1.0);
        const double fundamental = powerAt(x, 24000, 48000, 2950);
        const double third = powerAt(x, 24000, 48000, 3 * 2950);
        EXPECT_NEAR(10 * std::log10(third / fundamental), 20 * std::log10(1.0 / 3), 0.5) << wave;
        for (int k = 9; k <= 15; k += 2) {
            const double alias = kRate - k * 2950;
            EXPECT_LT(10 * std::log10(powerAt(x, 24000, 48000, alias) / fundamental), -70) << wave << " at " << alias;
        }
    }
}

// Through master gain and the limiter as the page's WebKit renders a 440 Hz sine of amplitude
// A (RMS from 1 s to 1.5 s, measured in WebKit's OfflineAudioContext): linear with the
// compressor's makeup gain below -10 dBFS, held down above it.
TEST(SynthTest, LevelsThroughTheLimiterAsThePage) {
    const struct {
        double amplitude;
        double webkitRms;
    } cases[] = {
        {0.05, 0.03723854971656778}, {0.2, 0.14895419886627112}, {0.3, 0.2234313037743787},
        {0.5, 0.3679528815817744},   {0.8, 0.5656862841602572},  {1.0, 0.6856454085178703},
    };
    for (const auto& c : cases) {
        Synth synth(patchOf(voice(R"("level": 1, "params": {"pitch": {"value": 440}, "brightness": {"value": 16000},
                                      "loudness": {"value": )" +
                                  std::to_string(c.amplitude) + "}}")),
                    kRate, kBlock);
        synth.setVolume(1);
        const auto x = render(synth, 1.5);
        const double level = rms(x, 48000, 72000);
        EXPECT_NEAR(20 * std::log10(level / c.webkitRms), 0, 0.05) << "amplitude " << c.amplitude;
    }
}

// Loudness glides as setTargetAtTime with the mapping's smoothing, never faster than 15 ms.
TEST(SynthTest, GlidesWithTheMappingsTimeConstant) {
    for (const double smoothing : {0.2, 0.05, 0.0}) {
        Synth synth(patchOf(voice(R"("level": 0.25, "params": {"pitch": {"value": 1000},
            "brightness": {"value": 16000},
            "loudness": {"channel": "c", "in": [0, 1], "out": [0, 1], "fallback": 0, "smoothing": )" +
                                  std::to_string(smoothing) + "}}")),
                    kRate, kBlock);
        render(synth, 0.5);
        synth.push(0, 1, 0.5);
        const auto x = render(synth, 1.5);
        const double final = peak(x, x.size() - 4800, x.size());
        ASSERT_GT(final, 0.1);
        // The first millisecond window whose peak passes 1 - 1/e of the final level, from the
        // reading's block on, less the limiter's 6 ms look-ahead.
        std::size_t at = 0;
        while (at + 48 <= x.size() && peak(x, at, at + 48) < (1 - std::exp(-1.0)) * final) at += 48;
        const double tau = double(at) / kRate - 0.006;
        const double expected = std::max(0.015, smoothing);
        EXPECT_NEAR(tau, expected, 0.002 + 0.05 * expected) << "smoothing " << smoothing;
    }
}

// Pulses: hits at the rhythm's rate; scattered ones at random with the same spread of gaps as the page's.
TEST(SynthTest, StrikesHitsAtTheRhythmsRate) {
    const struct {
        double rate;
        double scatter;
        double seconds;
        double expected;  // hits
        double within;
    } cases[] = {
        // The rate glides up from 0 (tau 50 ms): rate * (seconds - 0.05) beats, the first 10 ms in.
        {10, 0, 2, 20, 1},
        {45, 0, 1, 43, 1},
        {0.04, 0, 2, 0, 0},  // below 0.05 hits/s the voice rests
        // Gaps of -ln(1 - 0.95 u) / rate: 0.842 / rate on average.
        {10, 12, 20, (20 - 0.05) * 10 / 0.8420, 24},
    };
    for (const auto& c : cases) {
        Synth synth(patchOf(voice(R"("envelope": "pulse", "decay": 0.005, "scatter": )" + std::to_string(c.scatter) +
                                  R"(, "params": {"pitch": {"value": 1000}, "loudness": {"value": 1},
                                      "rhythm": {"value": )" +
                                  std::to_string(c.rate) + "}}")),
                    kRate, kBlock);
        const auto x = render(synth, c.seconds);
        EXPECT_NEAR(double(synth.hits(0)), c.expected, c.within) << c.rate << " hits/s, scatter " << c.scatter;
        if (c.scatter == 0 && c.expected > 0) {
            // Each hit is heard: count the envelope's rises out of near silence.
            int onsets = 0;
            bool quiet = true;
            const std::size_t period = static_cast<std::size_t>(kRate / 1000);
            for (std::size_t at = 0; at + period <= x.size(); at += period) {
                const double p = peak(x, at, at + period);
                if (quiet && p > 0.02) {
                    ++onsets;
                    quiet = false;
                } else if (p < 0.005) {
                    quiet = true;
                }
            }
            EXPECT_EQ(onsets, int(synth.hits(0))) << c.rate << " hits/s";
        }
    }
}

// From a rest the first hit comes 10 ms after the rate does (as scheduleHits), then they keep
// the rate; a rest in between forgets the gap under way.
TEST(SynthTest, StartsHittingTenMillisecondsAfterARest) {
    Synth synth(patchOf(voice(R"("envelope": "pulse", "params": {"rhythm": {"channel": "r", "in": [0, 1],
                                   "out": [0, 20], "smoothing": 0}})")),
                kRate, kBlock);
    render(synth, 0.1);
    EXPECT_EQ(synth.hits(0), 0U);
    for (int round = 0; round < 2; ++round) {
        synth.push(0, 1, 0);  // 20 hits a second from the next block on
        const auto before = synth.hits(0);
        std::vector<float> block(2 * kBlock);
        std::size_t frames = 0;
        while (synth.hits(0) == before && frames < 4800) {
            synth.render(block.data(), 16);
            frames += 16;
        }
        EXPECT_NEAR(double(frames) / kRate, 0.010, 0.0005) << "round " << round;
        render(synth, 0.5 - double(frames) / kRate);
        EXPECT_EQ(synth.hits(0) - before, 10U) << "round " << round;  // at 10 ms, then every 50 ms
        synth.push(0, 0, 0);
        render(synth, 0.123);
    }
}

// "change": how fast the reading moves; no readings for half a second is no movement.
TEST(SynthTest, FollowsAChangingSourceAndStopsWhenItsReadingsDo) {
    Synth synth(patchOf(voice(R"("params": {"pitch": {"value": 300},
        "loudness": {"channel": "mac.lid", "source": "change", "in": [0, 40], "out": [0, 0.9], "smoothing": 0.05}})")),
                kRate, kBlock);
    EXPECT_DOUBLE_EQ(synth.paramValue(0, Param::loudness), 0.5);  // the fallback before any reading
    double t = 100;
    double lid = 10;
    for (int i = 0; i < 20; ++i) {  // 20 degrees a second, 20 readings a second
        synth.push(0, lid, t);
        render(synth, 0.05);
        lid += 1;
        t += 0.05;
    }
    EXPECT_NEAR(synth.paramValue(0, Param::loudness), 0.45, 1e-9);
    EXPECT_NEAR(synth.report(0).level, 0.8 * 0.45, 1e-6);
    const auto moving = render(synth, 0.3);
    EXPECT_GT(rms(moving, 0, moving.size()), 0.05);
    const auto stopped = render(synth, 0.6);
    EXPECT_DOUBLE_EQ(synth.paramValue(0, Param::loudness), 0);
    EXPECT_LT(peak(stopped, stopped.size() - 4800, stopped.size()), 1e-3);
}

// An edited preset of as many voices takes over the sound where it is, as the page's
// updatePreset keeps its voices: no fade in, no glide up from 440 Hz, then the new mapping.
TEST(SynthTest, TakesOverAnEditedPresetWithoutABreak) {
    const auto tilt = [](const std::string& out) {
        return voice(R"("wave": "triangle", "spread": 6, "params": {"loudness": {"value": 0.6},
            "pitch": {"channel": "mac.pitch", "in": [0, 1], "out": )" +
                     out + R"(, "smoothing": 0.05},
            "noise": {"channel": "mac.roll", "in": [0, 1], "out": [0, 0.5], "fallback": 0.1}})");
    };
    Synth before(patchOf(tilt("[200, 800]")), kRate, kBlock);
    before.push(0, 0.5, 1);
    render(before, 1.0);
    Synth after(patchOf(tilt("[300, 1200]")), kRate, kBlock);
    Synth fresh(patchOf(tilt("[300, 1200]")), kRate, kBlock);
    ASSERT_TRUE(after.continueFrom(before));
    EXPECT_FALSE(after.continueFrom(before));  // once, before it renders
    const auto went = render(before, 0.01);
    const auto goes = render(after, 0.01);
    const auto starts = render(fresh, 0.01);
    double apart = 0;
    for (std::size_t i = 0; i < 48; ++i) apart = std::max(apart, double(std::fabs(went[i] - goes[i])));
    EXPECT_LT(apart, 0.01);  // the first millisecond as the old one would have played it
    EXPECT_GT(peak(goes, 0, goes.size()), 4 * peak(starts, 0, starts.size()));  // a new one fades in
    EXPECT_NEAR(after.paramValue(0, Param::pitch), 600, 1e-9);                  // the latest reading, mapped anew
    EXPECT_NEAR(after.paramValue(0, Param::noise), 0.1, 1e-9);                  // no reading yet: the fallback
    const auto settled = render(after, 1.0);
    // The detuned pair now at 600 Hz (with a little noise): none of it left at 400.
    EXPECT_GT(10 * std::log10(powerAt(settled, 24000, 48000, 600) / powerAt(settled, 24000, 48000, 400)), 40);
    Synth two(patchOf(R"([{"name": "A"}, {"name": "B"}])"), kRate, kBlock);
    EXPECT_FALSE(two.continueFrom(after));
}

TEST(SynthTest, FallsSilentAfterReleaseAndStaysSo) {
    Synth synth(patchOf(voice(R"("wave": "sawtooth", "params": {"loudness": {"channel": "c", "in": [0, 1],
                                   "out": [0, 1], "fallback": 1}})")),
                kRate, kBlock);
    const auto playing = render(synth, 0.5);
    EXPECT_GT(rms(playing, 12000, playing.size()), 0.1);
    EXPECT_FALSE(synth.silent());
    synth.release();
    const auto fading = render(synth, 0.6);  // tau 50 ms: -90 dB within ten of them
    EXPECT_TRUE(synth.silent());
    EXPECT_LT(peak(fading, fading.size() - kBlock, fading.size()), 3.2e-5);
    synth.push(0, 1, 1);  // readings after the release change nothing
    const auto after = render(synth, 0.2);
    EXPECT_LT(peak(after, 0, after.size()), 3.2e-5);
    EXPECT_TRUE(synth.silent());
}

TEST(SynthTest, MutesAndSetsTheVolumeWithAGlide) {
    Synth synth(patchOf(voice(R"("level": 0.5, "params": {"pitch": {"value": 500}, "loudness": {"value": 0.5}})")),
                kRate, kBlock);
    const double atDefault = rms(render(synth, 1.0), 24000, 48000);  // volume 0.6
    synth.setVolume(0.3);
    const double atHalf = rms(render(synth, 0.5), 12000, 24000);
    EXPECT_NEAR(20 * std::log10(atHalf / atDefault), 20 * std::log10(0.5), 0.1);
    synth.setMuted(true);
    const auto muting = render(synth, 0.5);
    EXPECT_GT(peak(muting, 0, 480), 0.5 * peak(render(synth, 0), 0, 0) + 0.01);  // a glide, not a cut
    EXPECT_LT(peak(muting, muting.size() - 4800, muting.size()), 1e-4);
    synth.setMuted(false);
    EXPECT_NEAR(rms(render(synth, 0.5), 12000, 24000), atHalf, atHalf * 0.01);
}

TEST(SynthTest, TakesReadingsOnlyForItsSlotsAndReportsThem) {
    Synth synth(patchOf(voice(R"("params": {"pitch": {"channel": "a", "in": [0, 1], "out": [100, 400],
                                                       "scale": "major", "root": "C"}})")),
                kRate, kBlock);
    EXPECT_EQ(synth.voiceCount(), 1U);
    EXPECT_EQ(synth.latencyFrames(), 288U);           // WebKit's first sound comes 288 frames late too
    EXPECT_FLOAT_EQ(synth.report(0).frequency, 220);  // the fallback
    EXPECT_FALSE(synth.push(1, 0.5, 1));
    EXPECT_FALSE(synth.push(0, 0.5, std::nan("")));
    EXPECT_FALSE(synth.push(0, std::nan(""), 1));
    EXPECT_FALSE(synth.push(0, -HUGE_VAL, 1));
    EXPECT_TRUE(synth.push(0, 0.5, 1));
    render(synth, 0.01);
    EXPECT_NEAR(synth.report(0).frequency, 195.99771799087463, 1e-3);  // 200 Hz, to G3
    EXPECT_EQ(synth.dropped(), 0U);
    EXPECT_DOUBLE_EQ(synth.paramValue(5, Param::pitch), 220);
}

// Readers push from their own threads while the audio thread renders: nothing is lost but what
// the queue had no room for, and that is counted.
TEST(SynthTest, TakesReadingsFromManyThreadsWhileRendering) {
    Synth synth(patchOf(R"([{"name": "A", "params": {"pitch": {"channel": "a", "in": [0, 1], "out": [100, 400]}}},
                            {"name": "B", "envelope": "pulse", "params": {
                              "rhythm": {"channel": "b", "source": "change", "in": [0, 10], "out": [0, 20]}}}])"),
                kRate, kBlock);
    constexpr int kThreads = 4;
    constexpr int kEach = 20000;
    std::atomic<int> accepted{0};
    std::atomic<bool> done{false};
    std::vector<std::thread> readers;
    for (int r = 0; r < kThreads; ++r) {
        readers.emplace_back([&, r] {
            for (int i = 0; i < kEach; ++i) {
                if (synth.push(std::size_t(r % 2), double(i % 100) / 100, double(i) * 1e-3)) ++accepted;
                if (i % 1000 == 0) (void)synth.paramValue(std::size_t(r % 2), Param::pitch);
            }
        });
    }
    std::thread reporter([&] {
        while (!done) (void)synth.report(0);
    });
    std::vector<float> block(2 * kBlock);
    while (true) {
        synth.render(block.data(), kBlock);
        if (std::uint64_t(accepted.load()) + synth.dropped() == std::uint64_t(kThreads) * kEach) break;
        std::this_thread::yield();
    }
    for (auto& reader : readers) reader.join();
    done = true;
    reporter.join();
    synth.render(block.data(), kBlock);
    EXPECT_EQ(std::uint64_t(accepted.load()) + synth.dropped(), std::uint64_t(kThreads) * kEach);
    EXPECT_GT(accepted.load(), 0);
    for (const float sample : block) EXPECT_TRUE(std::isfinite(sample));
}

}  // namespace
}  // namespace tonavirk::sound
