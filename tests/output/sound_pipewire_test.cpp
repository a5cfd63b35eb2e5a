// SPDX-License-Identifier: GPL-3.0-or-later
// The sound engine on a real PipeWire (tests/support/with-pipewire): its output recorded
// from the null sink's monitor.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <iterator>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "output/sound/pipewire_output.h"
#include "output/sound/sound_engine.h"
#include "support/temp_dir.h"

extern char** environ;

namespace tonavirk::sound {
namespace {

using namespace std::chrono_literals;

constexpr double rate = 48000;

std::string voices(double pitch, double loudness = 0.5) {
    return R"([{"name":"A","wave":"sine","envelope":"sustain","filter":"lowpass","level":0.8,"decay":0.15,)"
           R"("spread":0,"scatter":0,"params":{"pitch":{"value":)" +
           std::to_string(pitch) + R"(},"loudness":{"value":)" + std::to_string(loudness) +
           R"(},"brightness":{"value":8000},"noise":{"value":0},"rhythm":{"value":0}}}])";
}

std::string sound(const std::string& voiceList, bool on = true) {
    return std::string(R"({"on":)") + (on ? "true" : "false") + R"(,"volume":0.6,"muted":false,"voices":)" + voiceList +
           "}";
}

// Records `seconds` of the test sink's monitor as interleaved stereo floats at 48 kHz.
std::vector<float> recordOnce(double seconds) {
    testing::TempFolder dir;
    const std::string file = (dir.path() / "monitor.raw").string();
    const std::string device = std::string(std::getenv("TONAVIRK_TEST_SINK")) + ".monitor";
    std::vector<std::string> args{"parecord",     "--device=" + device, "--raw", "--format=float32le", "--channels=2",
                                  "--rate=48000", "--latency-msec=10",  file};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return {};
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds + 0.15));
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    std::ifstream in(file, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<float> samples(bytes.size() / sizeof(float));
    std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
    // parecord's first block starts before the stream settles: the tail is what counts.
    const auto keep = static_cast<std::size_t>(seconds * rate) * 2;
    if (samples.size() > keep) samples.erase(samples.begin(), samples.end() - static_cast<std::ptrdiff_t>(keep));
    return samples;
}

// parecord is refused ("Not supported") now and then while the server settles a new
// stream: such a run is taken again.
std::vector<float> record(double seconds) {
    std::vector<float> samples;
    for (int attempt = 0; attempt < 3; ++attempt) {
        samples = recordOnce(seconds);
        if (samples.size() >= static_cast<std::size_t>(seconds * rate)) break;
    }
    return samples;
}

double rms(const std::vector<float>& stereo) {
    double sum = 0;
    for (std::size_t i = 0; i < stereo.size(); i += 2) sum += double(stereo[i]) * stereo[i];
    return stereo.empty() ? 0 : std::sqrt(sum / (stereo.size() / 2));
}

// The left channel's energy at `frequency` (Goertzel under a Hann window), as an amplitude.
double amplitudeAt(const std::vector<float>& stereo, double frequency) {
    const std::size_t n = stereo.size() / 2;
    const double w = 2 * std::numbers::pi * frequency / rate;
    double s1 = 0, s2 = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double hann = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * double(i) / double(n));
        const double s0 = stereo[2 * i] * hann + 2 * std::cos(w) * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    const double power = s1 * s1 + s2 * s2 - 2 * std::cos(w) * s1 * s2;
    return n ? 4 * std::sqrt(std::max(0.0, power)) / n : 0;
}

// The most energy within 1 % of `frequency`: a null sink driven by a timer on a busy
// machine loses cycles now and then, which smears a tone over neighbouring bins.
double bandAmplitude(const std::vector<float>& stereo, double frequency) {
    double most = 0;
    for (double f = frequency * 0.99; f <= frequency * 1.01; f += 0.5) most = std::max(most, amplitudeAt(stereo, f));
    return most;
}

// The strongest frequency of the left channel between 50 and 2000 Hz, to 0.5 Hz.
double pitchOf(const std::vector<float>& stereo) {
    double best = 0, bestAmp = -1;
    for (double f = 50; f <= 2000; f += 0.5) {
        const double a = amplitudeAt(stereo, f);
        if (a > bestAmp) {
            bestAmp = a;
            best = f;
        }
    }
    return best;
}

class SoundOnPipeWire : public ::testing::Test {
protected:
    void SetUp() override {
        if (const char* why = std::getenv("TONAVIRK_NO_PIPEWIRE")) GTEST_SKIP() << why;
        if (!std::getenv("TONAVIRK_TEST_SINK")) GTEST_SKIP() << "run under tests/support/with-pipewire";
    }

    std::unique_ptr<SoundEngine> makeEngine() {
        return std::make_unique<SoundEngine>(
            [](RenderTarget& target, OutputLost lost) { return openPipeWireOutput(target, std::move(lost)); },
            [this](const std::string& why) {
                lostWhy_ = why;
                lost_.store(true);
            });
    }

    // What the engine renders for `text` offline, through the same Synth.
    static std::vector<float> offline(const std::string& text, double seconds) {
        struct Fake final : SoundOutput {
            double sampleRate() const override { return rate; }
            std::size_t maxFrames() const override { return 1024; }
            OutputStats stats() const override { return {}; }
            void stop() override {}
        };
        SoundEngine engine([](RenderTarget&, OutputLost) { return std::unique_ptr<SoundOutput>(new Fake); }, {});
        engine.configure(text);
        std::vector<float> out(static_cast<std::size_t>(seconds * rate / 128) * 128 * 2);
        for (std::size_t at = 0; at < out.size(); at += 2 * 128) engine.renderForTest(out.data() + at, 128);
        return out;
    }

    std::atomic<bool> lost_{false};
    std::string lostWhy_;
};

TEST_F(SoundOnPipeWire, PlaysAPresetAtItsPitchAndLevelWithAShortRealTimePeriod) {
    auto engine = makeEngine();
    const auto answer = engine->configure(sound(voices(440)));
    ASSERT_EQ(answer.state, SoundEngine::State::playing) << answer.message;
    std::this_thread::sleep_for(400ms);
    const auto heard = record(0.5);
    ASSERT_GT(heard.size(), 10000U);
    EXPECT_NEAR(pitchOf(heard), 440, 4.4);  // 1 %: see bandAmplitude
    auto expected = offline(sound(voices(440)), 1.5);
    expected.erase(expected.begin(), expected.begin() + static_cast<std::ptrdiff_t>(expected.size() / 2));
    const double level = 20 * std::log10(rms(heard) / rms(expected));
    // Within 1 dB: the cycles a timer-driven null sink loses on a busy machine take a little.
    EXPECT_NEAR(level, 0, 1.0) << "heard " << rms(heard) << " against " << rms(expected) << " offline";

    const auto stats = engine->stats();
    ASSERT_TRUE(stats);
    EXPECT_EQ(stats->sampleRate, 48000);
    EXPECT_GT(stats->cycles, 50U);
    EXPECT_LE(stats->period, 256U);
    std::printf(
        "period %u frames at %.0f Hz, %llu cycles, %llu xruns, %llu late, worst wake %.2f ms, policy %s priority %d\n",
        stats->period, stats->sampleRate, static_cast<unsigned long long>(stats->cycles),
        static_cast<unsigned long long>(stats->xruns), static_cast<unsigned long long>(stats->late), stats->worstWakeMs,
        stats->schedPolicy == SCHED_FIFO ? "SCHED_FIFO"
        : stats->schedPolicy == SCHED_RR ? "SCHED_RR"
                                         : "other",
        stats->schedPriority);
}

TEST_F(SoundOnPipeWire, SilentAfterStopAfterOffAndAfterQuit) {
    auto engine = makeEngine();
    ASSERT_EQ(engine->configure(sound(voices(330))).state, SoundEngine::State::playing);
    std::this_thread::sleep_for(300ms);
    ASSERT_GT(rms(record(0.2)), 0.05);

    // Off: the voices fade and the stream closes once they are silent.
    ASSERT_EQ(engine->configure(R"({"on":false})").state, SoundEngine::State::off);
    for (int i = 0; i < 100 && engine->streaming(); ++i) {
        std::this_thread::sleep_for(10ms);
        engine->collect();
    }
    EXPECT_FALSE(engine->streaming());
    EXPECT_LT(rms(record(0.3)), 1e-4);

    // On again, then the app quits: nothing is left sounding and nothing hangs.
    ASSERT_EQ(engine->configure(R"({"on":true})").state, SoundEngine::State::playing);
    std::this_thread::sleep_for(300ms);
    ASSERT_GT(rms(record(0.2)), 0.05);
    const auto before = std::chrono::steady_clock::now();
    engine.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
    EXPECT_LT(rms(record(0.3)), 1e-4);
}

TEST_F(SoundOnPipeWire, NoVoiceIsLeftSoundingWhenTheVoicesChange) {
    auto engine = makeEngine();
    ASSERT_EQ(engine->configure(sound(voices(440))).state, SoundEngine::State::playing);
    std::this_thread::sleep_for(200ms);
    // A burst of changes, faster than the fades, ending on one voice at 880 Hz.
    for (int i = 0; i < 30; ++i) {
        engine->configure(sound(voices(i % 2 ? 294 : 587)));
        std::this_thread::sleep_for(5ms);
        engine->collect();
    }
    engine->configure(sound(voices(880)));
    std::this_thread::sleep_for(800ms);
    engine->collect();
    const auto heard = record(0.5);
    const double kept = bandAmplitude(heard, 880);
    EXPECT_GT(kept, 0.05);
    for (double stale : {440.0, 294.0, 587.0}) {
        // A voice left sounding would be as loud as the kept one; the lost cycles' clicks
        // spread about -40 dB of it over the spectrum.
        EXPECT_LT(bandAmplitude(heard, stale), kept * 0.05) << stale << " Hz still sounds";
    }
    // A voice list the engine cannot play is refused whole; 880 Hz plays on.
    const auto refused = engine->configure(sound(R"([{"name":"B","params":{"pitch":{"channel":7}}}])"));
    EXPECT_TRUE(refused.refused);
    EXPECT_FALSE(refused.message.empty());
    EXPECT_EQ(refused.state, SoundEngine::State::playing);
    EXPECT_NEAR(pitchOf(record(0.3)), 880, 8.8);
}

TEST_F(SoundOnPipeWire, TheServerEndingMidPlayIsReportedAndNothingHangs) {
    auto engine = makeEngine();
    ASSERT_EQ(engine->configure(sound(voices(440))).state, SoundEngine::State::playing);
    std::this_thread::sleep_for(300ms);
    const pid_t server = std::atoi(std::getenv("TONAVIRK_PIPEWIRE_PID"));
    ASSERT_GT(server, 0);
    kill(server, SIGKILL);
    for (int i = 0; i < 300 && !lost_.load(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(lost_.load()) << "the engine was not told the server went away";
    EXPECT_FALSE(lostWhy_.empty());
    const auto before = std::chrono::steady_clock::now();
    engine->outputLost(lostWhy_);
    EXPECT_EQ(engine->state(), SoundEngine::State::lost);
    EXPECT_FALSE(engine->streaming());
    // Readings still come; they go nowhere. Asked to play again, the engine says why not.
    engine->apply("mac.cpu", 0.5);
    const auto again = engine->configure(sound(voices(440)));
    EXPECT_EQ(again.state, SoundEngine::State::unavailable);
    EXPECT_FALSE(again.message.empty());
    engine.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
}

}  // namespace
}  // namespace tonavirk::sound
