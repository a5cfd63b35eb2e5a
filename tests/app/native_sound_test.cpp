// SPDX-License-Identifier: GPL-3.0-or-later
// The native sound between the page and the engine, against an output that only reports
// its rate (and can be made to lose its server), a hand-driven main queue, a temporary
// Downloads folder.
#include "app/native_sound.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "support/manual_main_queue.h"
#include "support/temp_dir.h"

namespace tonavirk {
namespace {

using nlohmann::json;

struct FakeOutput final : sound::SoundOutput {
    double sampleRate() const override { return 48000; }
    std::size_t maxFrames() const override { return 128; }
    sound::OutputStats stats() const override {
        sound::OutputStats s;
        s.sampleRate = 48000;
        s.period = 128;
        return s;
    }
    void stop() override {}
};

const std::string voices = R"([{"name":"A","wave":"sine","params":{"pitch":{"value":440},"loudness":{"value":0.5}}}])";

class NativeSoundTest : public ::testing::Test {
protected:
    void SetUp() override {
        sound = NativeSound::create(
            queue, [this](const json& payload) { heard.push_back(payload); },
            [this](sound::RenderTarget&,
                   sound::OutputLost lost) -> std::variant<std::unique_ptr<sound::SoundOutput>, std::string> {
                if (!server) return std::string("no PipeWire sound server answers (Connection refused)");
                lose = std::move(lost);
                return std::unique_ptr<sound::SoundOutput>(new FakeOutput);
            },
            [this]() -> std::optional<std::string> {
                if (server) return std::nullopt;
                return std::string("no PipeWire sound server answers (Connection refused)");
            },
            [this]() -> std::optional<std::filesystem::path> { return downloads.path(); });
    }

    void say(const json& body) { sound->soundMessage(body); }

    std::shared_ptr<testing::ManualMainQueue> queue = std::make_shared<testing::ManualMainQueue>();
    testing::TempFolder downloads;
    bool server = true;
    sound::OutputLost lose;
    std::vector<json> heard;
    std::shared_ptr<NativeSound> sound;
};

TEST_F(NativeSoundTest, PlaysReportsRefusesAndSaysWhenTheServerGoes) {
    EXPECT_EQ(sound->describeSound(), (json{{"available", true}}));
    say({{"type", "routes"}, {"routes", "[]"}, {"sound", R"({"on":true,"volume":0.5,"voices":)" + voices + "}"}});
    ASSERT_EQ(heard.size(), 1U);
    EXPECT_EQ(heard[0]["status"], "playing");
    EXPECT_EQ(heard[0]["period"], 128);

    // Ten times a second while it plays: each voice's parameters for the page's readouts.
    queue->fireTimers();
    ASSERT_EQ(heard.size(), 2U);
    ASSERT_EQ(heard[1]["voices"].size(), 1U);
    EXPECT_EQ(heard[1]["voices"][0].size(), 5U);

    // A list it cannot play: refused with the field named; the sound in force plays on.
    say({{"type", "sound"}, {"sound", R"({"voices":[{"name":"B","params":{"pitch":{"value":-3}}}]})"}});
    EXPECT_EQ(heard.back()["status"], "error");
    EXPECT_EQ(heard.back()["state"], "playing");
    EXPECT_NE(heard.back()["message"].get<std::string>().find("pitch"), std::string::npos) << heard.back();
    say({{"type", "sound"}, {"sound", 7}});
    EXPECT_EQ(heard.back()["status"], "error");

    // The server goes away (on the output's own thread): the page is told on the main thread.
    std::thread([&] { lose("the sound server went away"); }).join();
    const auto before = heard.size();
    queue->runPosted();
    ASSERT_EQ(heard.size(), before + 1);
    EXPECT_EQ(heard.back()["status"], "lost");
    EXPECT_NE(heard.back()["message"].get<std::string>().find("the page plays its own sound"), std::string::npos);
    EXPECT_FALSE(sound->engine().streaming());

    // Without a server: the describe answer says why, and asking to play says so too.
    server = false;
    EXPECT_EQ(sound->describeSound()["available"], false);
    EXPECT_EQ(sound->describeSound()["message"], "no PipeWire sound server answers (Connection refused)");
    say({{"type", "sound"}, {"sound", R"({"on":true})"}});
    EXPECT_EQ(heard.back()["status"], "unavailable");
}

TEST_F(NativeSoundTest, RecordsToDownloadsUnderTheNameThePageGaveAndNowhereElse) {
    say({{"type", "soundRecord"}, {"on", true}, {"sound", "tonavirk-sound-1.wav"}});
    EXPECT_EQ(heard.back()["status"], "error") << "nothing plays yet";
    EXPECT_TRUE(std::filesystem::is_empty(downloads.path())) << "the reserved name is given back";

    say({{"type", "sound"}, {"sound", R"({"on":true,"voices":)" + voices + "}"}});
    std::ofstream(downloads.path() / "take.wav").close();  // taken: the next free name is used
    say({{"type", "soundRecord"}, {"on", true}, {"sound", "../../take.wav"}});
    EXPECT_EQ(heard.back()["status"], "recording");
    float block[256];
    for (int i = 0; i < 100; ++i) const_cast<sound::SoundEngine&>(sound->engine()).renderForTest(block, 128);
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    say({{"type", "soundRecord"}, {"on", false}});
    EXPECT_EQ(heard.back()["status"], "saved");
    EXPECT_EQ(heard.back()["name"], "take 2.wav");
    EXPECT_EQ(std::filesystem::file_size(downloads.path() / "take 2.wav"), 44U + 100 * 128 * 4);

    // Switched off mid-recording: the recording is saved and the page told why it ended.
    say({{"type", "soundRecord"}, {"on", true}, {"sound", "again.wav"}});
    for (int i = 0; i < 10; ++i) const_cast<sound::SoundEngine&>(sound->engine()).renderForTest(block, 128);
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    say({{"type", "sound"}, {"sound", R"({"on":false})"}});
    const auto saved = std::find_if(heard.begin(), heard.end(), [](const json& p) {
        return p["type"] == "soundRecord" && p.value("name", "") == "again.wav";
    });
    ASSERT_NE(saved, heard.end());
    EXPECT_EQ((*saved)["message"], "the native sound stopped");
}

}  // namespace
}  // namespace tonavirk
