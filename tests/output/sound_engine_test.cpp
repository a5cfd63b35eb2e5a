// SPDX-License-Identifier: GPL-3.0-or-later
// The sound engine without a server: an output that only reports its rate, the render
// calls made by the test as the audio thread would make them.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "output/sound/sound_engine.h"
#include "output/sound/sound_recorder.h"
#include "support/temp_dir.h"

namespace tonavirk::sound {
namespace {

constexpr std::size_t period = 128;

struct FakeOutput final : SoundOutput {
    double sampleRate() const override { return 48000; }
    std::size_t maxFrames() const override { return period; }
    OutputStats stats() const override { return {}; }
    void stop() override {}
};

SoundEngine makeEngine() {
    return SoundEngine([](RenderTarget&, OutputLost) { return std::unique_ptr<SoundOutput>(new FakeOutput); }, {});
}

std::string voice(const std::string& pitch, double loudness = 0.5) {
    return R"({"name":"V","wave":"sine","filter":"lowpass","params":{"pitch":)" + pitch + R"(,"loudness":{"value":)" +
           std::to_string(loudness) + R"(},"brightness":{"value":8000}}})";
}
std::string fixed(double hz) {
    return R"({"value":)" + std::to_string(hz) + "}";
}
std::string sound(const std::string& voices) {
    return R"({"on":true,"volume":0.6,"muted":false,"voices":[)" + voices + "]}";
}

// Renders `blocks` periods; returns the left channel.
std::vector<float> render(SoundEngine& engine, int blocks) {
    std::vector<float> left;
    float block[2 * period];
    for (int b = 0; b < blocks; ++b) {
        engine.renderForTest(block, period);
        for (std::size_t i = 0; i < period; ++i) left.push_back(block[2 * i]);
    }
    return left;
}

double rms(const std::vector<float>& x, std::size_t from = 0) {
    double sum = 0;
    for (std::size_t i = from; i < x.size(); ++i) sum += double(x[i]) * x[i];
    return x.size() > from ? std::sqrt(sum / double(x.size() - from)) : 0;
}

// The largest step from one sample to the next: a voice cut off or started at full
// loudness steps by up to its amplitude.
double worstStep(const std::vector<float>& x) {
    double worst = 0;
    for (std::size_t i = 1; i < x.size(); ++i) worst = std::max(worst, double(std::abs(x[i] - x[i - 1])));
    return worst;
}

TEST(SoundEngine, VoiceListsSwapWithoutAClickAndTheOldOnesAreFreedOnceSilent) {
    auto engine = makeEngine();
    ASSERT_EQ(engine.configure(sound(voice(fixed(220)))).state, SoundEngine::State::playing);
    auto before = render(engine, 100);
    const double level = rms(before, before.size() / 2);
    ASSERT_GT(level, 0.05);
    // Swaps every few periods, faster than the fades: never a step near a voice's amplitude
    // (a 440 Hz sine of amplitude A steps at most 0.06 A per sample; the fading voices
    // crossing add to that).
    // The first few swaps come at full loudness, the rest faster than the fades.
    std::vector<float> during;
    for (int i = 0; i < 40; ++i) {
        engine.configure(sound(voice(fixed(i % 2 ? 440 : 330))));
        auto part = render(engine, i < 5 ? 100 : 3);
        during.insert(during.end(), part.begin(), part.end());
        engine.collect();
    }
    const double amplitude = level * std::sqrt(2.0);
    EXPECT_LT(worstStep(during), 0.4 * amplitude);
    EXPECT_LE(engine.liveSynths(), 18U) << "fades are bounded";

    // Off: silent within a second and every Synth freed.
    engine.configure(R"({"on":false})");
    render(engine, 375);
    engine.collect();
    auto after = render(engine, 10);
    EXPECT_LT(rms(after), 1e-4);
    EXPECT_EQ(engine.liveSynths(), 0U);
    EXPECT_FALSE(engine.streaming()) << "the stream closes once the engine is off and silent";
}

TEST(SoundEngine, AnEditedListTakesOverWhereTheVoicesAreAndAChosenOneFadesIn) {
    // Per period, the quietest stretch right after the change, against the level before.
    auto dip = [](bool edit) {
        auto engine = makeEngine();
        engine.configure(sound(voice(fixed(330))));
        const auto before = render(engine, 100);
        const double level = rms(before, before.size() / 2);
        std::string text = sound(R"({"name":"V","wave":"sine","filter":"lowpass","params":{"pitch":{"value":330},)"
                                 R"("loudness":{"value":0.5},"brightness":{"value":7000}}})");
        if (edit) text.insert(1, R"("edit":true,)");
        engine.configure(text);
        double quietest = 1e9;
        for (int b = 0; b < 20; ++b) quietest = std::min(quietest, rms(render(engine, 1)));
        engine.collect();
        return std::make_pair(quietest / level, engine.liveSynths());
    };
    const auto [edited, editedLive] = dip(true);
    EXPECT_GT(edited, 0.9) << "an edit dipped to " << edited;
    EXPECT_EQ(editedLive, 1U) << "the edited list's predecessor is freed at once";
    const auto [chosen, chosenLive] = dip(false);
    EXPECT_LT(chosen, 0.9) << "a list chosen anew fades in";
    EXPECT_EQ(chosenLive, 2U) << "the old list fades out beside it";
}

TEST(SoundEngine, AVoiceListItCannotPlayIsRefusedWholeAndTheSoundInForceStays) {
    auto engine = makeEngine();
    ASSERT_EQ(engine.configure(sound(voice(fixed(330)))).state, SoundEngine::State::playing);
    const double before = rms(render(engine, 200), 12800);
    struct Case {
        const char* what;
        std::string text;
    };
    const Case cases[] = {
        {"not JSON", "{"},
        {"not an object", "[1,2]"},
        {"a second voice out of range", sound(voice(fixed(330)) + "," + voice(fixed(99999)))},
        {"a mapping with equal ends", sound(voice(R"({"channel":"mac.cpu","in":[1,1],"out":[100,200]})"))},
        {"volume not a number", R"({"volume":"loud"})"},
        {"on not a boolean", R"({"on":1})"},
        {"edit not a boolean", R"({"edit":"yes"})"},
        // Refused whole: the good volume beside a bad list is not taken either.
        {"a quiet volume with a bad list",
         R"({"volume":0.1,"voices":[{"name":"x","params":{"pitch":{"value":99999}}}]})"},
        {"off with a volume that is no number", R"({"on":false,"volume":"loud"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto answer = engine.configure(c.text);
        EXPECT_TRUE(answer.refused);
        EXPECT_FALSE(answer.message.empty());
        EXPECT_EQ(answer.state, SoundEngine::State::playing);
        EXPECT_NEAR(rms(render(engine, 50)), before, before * 0.02);
    }
}

TEST(SoundEngine, ReadingsFromManyThreadsDriveTheVoiceWhileItRenders) {
    auto engine = makeEngine();
    ASSERT_EQ(
        engine.configure(sound(voice(R"({"channel":"mac.cpu","in":[0,1],"out":[200,800],"smoothing":0})", 0.5))).state,
        SoundEngine::State::playing);
    std::atomic<bool> done{false};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r) {
        readers.emplace_back([&, r] {
            for (int i = 0; !done.load(); ++i) {
                engine.apply(r == 2 ? "mac.lid" : "mac.cpu", 1.0);  // mac.lid drives nothing
                std::this_thread::yield();
            }
        });
    }
    render(engine, 400);
    // Voice lists change under the readers' feet.
    for (int i = 0; i < 20; ++i) {
        engine.configure(sound(
            voice(R"({"channel":"mac.cpu","in":[0,1],"out":[200,)" + std::to_string(800 + i) + R"(],"smoothing":0})")));
        render(engine, 5);
        engine.collect();
    }
    render(engine, 400);
    done.store(true);
    for (auto& t : readers) t.join();
    const auto report = engine.voiceReport();
    ASSERT_EQ(report.size(), 1U);
    EXPECT_NEAR(report[0][0].get<double>(), 819, 5) << "the last list's pitch at its input's top";
}

TEST(SoundEngine, RecordsWhatItPlaysToAWavFile) {
    testing::TempFolder dir;
    auto engine = makeEngine();
    EXPECT_TRUE(engine.startRecording(dir.path() / "early.wav")) << "nothing plays yet";
    ASSERT_EQ(engine.configure(sound(voice(fixed(440)))).state, SoundEngine::State::playing);
    const auto path = dir.path() / "take.wav";
    std::ofstream(path).close();  // reserved, as the Downloads naming leaves it
    ASSERT_FALSE(engine.startRecording(path));
    render(engine, 375);  // 1 s
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    const auto frames = engine.stopRecording();
    EXPECT_EQ(frames, 375U * period);
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_EQ(bytes.size(), 44 + frames * 4);
    EXPECT_EQ(bytes.substr(0, 44), wavHeader(2, 48000, frames));
    // Nothing recorded: no file is left behind.
    const auto empty = dir.path() / "empty.wav";
    std::ofstream(empty).close();
    ASSERT_FALSE(engine.startRecording(empty));
    EXPECT_EQ(engine.stopRecording(), 0U);
    EXPECT_FALSE(std::filesystem::exists(empty));
}

}  // namespace
}  // namespace tonavirk::sound
