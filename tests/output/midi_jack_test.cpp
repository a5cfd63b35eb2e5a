// SPDX-License-Identifier: GPL-3.0-or-later
// The MIDI port against a real JACK server (the dummy backend: no sound hardware), read
// by a JACK client connected to "Tonavirk:Tonavirk".
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "output/midi_out.h"
#include "output/router.h"
#include "support/jack_midi.h"
#include "support/spawned_server.h"

namespace tonavirk {
namespace {

using testing::JackMidiReceiver;
using testing::JackServer;
using Bytes = std::vector<std::array<std::uint8_t, 3>>;

class MidiJackTest : public ::testing::Test {
protected:
    void SetUp() override {
        receiver.reset();  // a client goes before its server
        server.reset();
        ASSERT_TRUE(testing::haveProgram("jackd")) << "jackd is missing: scripts/install-deps.sh test installs jackd2";
        server = std::make_unique<JackServer>();
        ASSERT_TRUE(server->running()) << "jackd -n " << server->name() << " -d dummy did not start";
        receiver = std::make_unique<JackMidiReceiver>();
        ASSERT_TRUE(receiver->open()) << "jack_client_open: status " << receiver->status();
    }

    // A router whose MIDI port opens on this test's server the way the app opens it.
    std::unique_ptr<Router> router() {
        return std::make_unique<Router>(std::vector<OscTarget>{}, OscOut::Warn{},
                                        [] { return MidiOut::openVirtualPort("Tonavirk", MidiApi::jack); });
    }

    void TearDown() override {
        receiver.reset();
        server.reset();
    }

    std::unique_ptr<JackServer> server;
    std::unique_ptr<JackMidiReceiver> receiver;
};

TEST_F(MidiJackTest, TheAppsPortChoosesTheRunningServerWithoutASequencer) {
    if (MidiOut::availableApi() == MidiApi::alsa) GTEST_SKIP() << "this computer has an ALSA sequencer: it wins";
    EXPECT_EQ(MidiOut::availableApi(), MidiApi::jack);
    auto opened = MidiOut::openVirtualPort("Tonavirk");
    ASSERT_TRUE(opened) << opened.error();
    ASSERT_TRUE(receiver->connectFrom("Tonavirk:Tonavirk"));
    (*opened)->send(midiControlChange(4, 22, 1));
    ASSERT_TRUE(receiver->waitFor(1));
    EXPECT_EQ(receiver->messages(), (Bytes{{0xB3, 22, 127}}));
}

TEST_F(MidiJackTest, ControlChangesAndNotesArriveAndEndWithTheirRoutes) {
    auto r = router();
    ASSERT_EQ(r->setRoutes(R"([
        {"channel": "mac.cpu", "in": [0, 1], "midi": {"channel": 2, "cc": 21}},
        {"channel": "mac.cpu", "in": [0, 1], "midi": {"channel": 2, "cc": 1, "fine": true}},
        {"channel": "mac.lid", "in": [0, 1], "midi": {"channel": 1,
            "note": {"out": [110, 880], "scale": "major", "root": "D", "velocity": 90}}}])")
                  .error_or(""),
              "");
    ASSERT_TRUE(receiver->connectFrom("Tonavirk:Tonavirk"));
    r->apply("mac.cpu", 0.5);
    r->apply("mac.lid", 0);
    r->apply("mac.lid", 5.0 / 9);
    ASSERT_TRUE(receiver->waitFor(6));
    ASSERT_EQ(r->setRoutes("[]").error_or(""), "");
    ASSERT_TRUE(receiver->waitFor(8));
    EXPECT_EQ(receiver->messages(), (Bytes{
                                        {0xB1, 21, 64},
                                        {0xB1, 1, 64},
                                        {0xB1, 33, 0},
                                        {0x90, 45, 90},  // A2
                                        {0x80, 45, 0},
                                        {0x90, 64, 90},  // E3: F is not in D major
                                        {0x80, 64, 0},   // the routes went
                                        {0xB0, 123, 0},
                                    }));
}

TEST_F(MidiJackTest, StoppingEndsTheSoundingNotes) {
    const std::string routes = R"([
        {"channel": "mac.lid", "in": [0, 1], "midi": {"channel": 1, "note": {"out": [110, 880]}}},
        {"channel": "mac.pitch", "in": [0, 1], "midi": {"channel": 5, "note": {"out": [110, 880]}}}])";
    const struct {
        const char* what;
        std::function<void(std::unique_ptr<Router>&)> end;
    } cases[] = {
        {"the app stops", [](std::unique_ptr<Router>& r) { r->stop(); }},
        {"the router goes", [](std::unique_ptr<Router>& r) { r.reset(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        auto r = router();
        ASSERT_EQ(r->setRoutes(routes).error_or(""), "");
        ASSERT_TRUE(receiver->connectFrom("Tonavirk:Tonavirk"));
        r->apply("mac.lid", 1);
        r->apply("mac.pitch", 0);
        ASSERT_TRUE(receiver->waitFor(2));
        c.end(r);
        ASSERT_TRUE(receiver->waitFor(6));
        EXPECT_EQ(
            receiver->messages(),
            (Bytes{{0x90, 81, 100}, {0x94, 45, 100}, {0x80, 81, 0}, {0x84, 45, 0}, {0xB0, 123, 0}, {0xB4, 123, 0}}));
    }
}

TEST(MidiApiTest, WithoutASequencerOrAServerThePortSaysSo) {
    if (MidiOut::availableApi() == MidiApi::alsa) GTEST_SKIP() << "this computer has an ALSA sequencer";
    setenv("JACK_DEFAULT_SERVER", ("tonavirk-none-" + std::to_string(getpid())).c_str(), 1);
    auto opened = MidiOut::openVirtualPort("Tonavirk");
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), "MIDI out is not available: no ALSA sequencer (/dev/snd/seq) and no JACK server running");
    EXPECT_EQ(MidiOut::openVirtualPort("Tonavirk", MidiApi::jack).error_or(""),
              "MIDI out is not available: no JACK server running");
}

}  // namespace
}  // namespace tonavirk
