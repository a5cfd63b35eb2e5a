// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "output/router.h"
#include "support/eventually.h"

namespace tonavirk {
namespace {

using testing::eventually;

// The messages the router's MIDI port was given, in order.
class Port {
public:
    // Tests Router's note routes through Port, whose opener gives the router a MidiOut that
    // records every message under a lock. take waits, via eventually, for messages not yet taken
    // and hands them out in order, and all copies the whole record. sounding replays a record the
    // way a synthesiser would, so a test can check that nothing is left playing. The tests trace
    // note ons, note offs and All Notes Off as routes change, channels stop, the router stops or
    // is destroyed, and readers race route swaps.
    Router::MidiOpener opener() {
        return [this]() -> Result<std::shared_ptr<MidiOut>> {
            return std::make_shared<MidiOut>([this](const MidiMessage& m) {
                std::lock_guard<std::mutex> guard(lock_);
                got_.push_back(m);
            });
        };
    }

    // The messages after the ones taken before, once there are `count` of them.
    std::vector<MidiMessage> take(std::size_t count) {
        // take may return more than count if more have arrived, because taken_ moves to the end of
        // everything received so far. If count never arrive, an EXPECT failure is recorded and
        // whatever is there is returned.
        EXPECT_TRUE(eventually([&] { return size() >= taken_ + count; })) << "waiting for " << count << " messages";
        std::lock_guard<std::mutex> guard(lock_);
        std::vector<MidiMessage> next(got_.begin() + static_cast<std::ptrdiff_t>(taken_), got_.end());
        taken_ = got_.size();
        return next;
    }

    std::vector<MidiMessage> all() {
        std::lock_guard<std::mutex> guard(lock_);
        return got_;
    }

private:
    std::size_t size() {
        std::lock_guard<std::mutex> guard(lock_);
        return got_.size();
    }
    std::mutex lock_;
    std::vector<MidiMessage> got_;
    std::size_t taken_ = 0;
};

// What a synthesiser fed these messages still sounds: (channel 1-16, note).
std::set<std::pair<int, int>> sounding(const std::vector<MidiMessage>& messages) {
    std::set<std::pair<int, int>> notes;
    for (const auto& m : messages) {
        // The channel comes from the status byte's low nibble, so 0x91 gives channel 2.
        const int channel = (m[0] & 0x0F) + 1;
        if ((m[0] & 0xF0) == 0x90 && m[2] > 0) notes.insert({channel, m[1]});
        // A note on with velocity 0 counts as a note off, as MIDI allows.
        if ((m[0] & 0xF0) == 0x80 || ((m[0] & 0xF0) == 0x90 && m[2] == 0)) notes.erase({channel, m[1]});
        // Controller 123 is All Notes Off, so it silences every note on that channel.
        if ((m[0] & 0xF0) == 0xB0 && m[1] == 123) std::erase_if(notes, [&](auto n) { return n.first == channel; });
    }
    return notes;
}

// Lid to notes on channel 1 in C major over 110-880 Hz, CPU to notes on channel 2 and
// to a 14-bit control change on channel 3.
const std::string kRoutes = R"([
    {"channel": "mac.lid", "in": [0, 1], "midi": {"channel": 1, "note": {"out": [110, 880], "scale": "major", "velocity": 90}}},
    {"channel": "mac.cpu", "in": [0, 1], "midi": {"channel": 2, "note": {"out": [110, 880]}}},
    {"channel": "mac.cpu", "in": [0, 1], "midi": {"channel": 3, "cc": 7, "fine": true}}])";

TEST(RouterNotesTest, ANotePlaysUntilTheValueMovesToAnotherNote) {
    Port port;
    Router router({}, {}, port.opener());
    ASSERT_EQ(router.setRoutes(kRoutes).error_or(""), "");
    router.apply("mac.lid", 0);
    // The expected notes fit 110–880 Hz as three octaves, 36 semitones starting at note 45. A
    // value of 0.001 moves a small fraction of a semitone, so the note stays 45 and nothing is
    // sent.
    router.apply("mac.lid", 0.001);  // still A2: nothing new
    // Worked: 5/9 of 36 is 20 semitones, giving note 65, which is in C major. The old note ends
    // before the new one starts.
    router.apply("mac.lid", 5.0 / 9);
    // Worked for the CPU's two routes: 0.5 is 18 semitones, giving note 63, which stands because
    // that route has no scale. For the 14-bit control change, 0.5 of 16383 is 8191.5, expected as
    // 8192, sent as MSB 64 on controller 7 and LSB 0 on controller 39.
    router.apply("mac.cpu", 0.5);
    EXPECT_EQ(port.take(6), (std::vector<MidiMessage>{
                                {0x90, 45, 90},  // A2
                                {0x80, 45, 0},
                                {0x90, 65, 90},  // F3, then the CPU's Eb3 at the default velocity
                                {0x91, 63, 100},
                                {0xB2, 7, 64},
                                {0xB2, 39, 0},
                            }));
}

TEST(RouterNotesTest, NotesEndWhenTheirRoutesOrChannelsGo) {
    const auto lidOn = MidiMessage{0x90, 45, 90};
    const auto cpuOn = MidiMessage{0x91, 45, 100};
    const struct {
        const char* what;
        std::function<void(Router&)> end;
        std::vector<MidiMessage> then;
    } cases[] = {
        {"routes removed",
         [](Router& r) { EXPECT_EQ(r.setRoutes("[]").error_or(""), ""); },
         {{0x80, 45, 0}, {0x81, 45, 0}, {0xB0, 123, 0}, {0xB1, 123, 0}}},
        {"routes replaced by the same",
         [](Router& r) { EXPECT_EQ(r.setRoutes(kRoutes).error_or(""), ""); },
         {{0x80, 45, 0}, {0x81, 45, 0}, {0xB0, 123, 0}, {0xB1, 123, 0}}},
        {"MIDI off: only OSC routes left",
         [](Router& r) {
             EXPECT_EQ(r.setRoutes(R"([{"channel": "mac.lid", "in": [0, 1], "osc": "127.0.0.1:9"}])").error_or(""), "");
         },
         {{0x80, 45, 0}, {0x81, 45, 0}, {0xB0, 123, 0}, {0xB1, 123, 0}}},
        {"the CPU's reader stopped",
         [](Router& r) {
             r.channelsStopped({"mac.cpu", "mac.memory"});
         },
         {{0x81, 45, 0}, {0xB1, 123, 0}}},
        {"the router stopped",
         [](Router& r) { r.stop(); },
         {{0x80, 45, 0}, {0x81, 45, 0}, {0xB0, 123, 0}, {0xB1, 123, 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Port port;
        Router router({}, {}, port.opener());
        ASSERT_EQ(router.setRoutes(kRoutes).error_or(""), "");
        router.apply("mac.lid", 0);
        // A value of 0 is 110 Hz, note 45, on channel 1 at the route's velocity of 90.
        EXPECT_EQ(port.take(1), std::vector<MidiMessage>{lidOn});
        router.apply("mac.cpu", 0);
        // The CPU reading gives its note on channel 2 at velocity 100, plus two control changes on
        // channel 3. Only the note is checked here.
        EXPECT_EQ(port.take(3)[0], cpuOn);
        c.end(router);
        // Each ending sends note offs, then All Notes Off for each channel that had a note.
        // Channel 3 carried only control changes, so it gets none. Stopping mac.cpu ends only
        // channel 2, and mac.memory has no routes at all.
        EXPECT_EQ(port.take(c.then.size()), c.then);
        // A refused list changes nothing: no notes end.
        EXPECT_FALSE(router.setRoutes("[{}]"));
        // The lid's value may start a note again here, and stop must still end it.
        router.apply("mac.lid", 0);
        router.stop();
        EXPECT_TRUE(eventually([&] { return sounding(port.all()).empty(); }));
    }
}

TEST(RouterNotesTest, AChannelSharedWithASoundingNoteKeepsIt) {
    Port port;
    Router router({}, {}, port.opener());
    ASSERT_EQ(router
                  .setRoutes(R"([
        {"channel": "mac.lid", "in": [0, 1], "midi": {"channel": 1, "note": {"out": [110, 880]}}},
        {"channel": "mac.cpu", "in": [0, 1], "midi": {"channel": 1, "note": {"out": [110, 880]}}}])")
                  .error_or(""),
              "");
    router.apply("mac.lid", 0);
    router.apply("mac.cpu", 1);
    // Lid at 0 gives note 45, and CPU at 1 gives 880 Hz, note 81, both on channel 1 at the default
    // velocity.
    port.take(2);
    router.channelsStopped({"mac.cpu"});
    router.apply("mac.lid", 1);  // the lid's note goes on
    // The stopped channel's note 81 ends first, then lid at 1 moves its own note from 45 to 81.
    EXPECT_EQ(port.take(3), (std::vector<MidiMessage>{{0x80, 81, 0}, {0x80, 45, 0}, {0x90, 81, 100}}))
        << "no All Notes Off on channel 1 while the lid's note sounds";
}

TEST(RouterNotesTest, TheDestructorEndsTheNotes) {
    Port port;
    {
        Router router({}, {}, port.opener());
        ASSERT_EQ(router.setRoutes(kRoutes).error_or(""), "");
        // No stop is called: leaving the scope runs the destructor, which has to send the endings
        // itself.
        router.apply("mac.lid", 0.3);
        router.apply("mac.cpu", 0.7);
    }
    const auto got = port.all();
    ASSERT_FALSE(got.empty());
    EXPECT_TRUE(sounding(got).empty());
    // Channel 2's ending comes after channel 1's, so All Notes Off on channel 2 is the last
    // message.
    EXPECT_EQ(got.back(), midiAllNotesOff(2));
}

// Readers play while the routes are swapped and the channels stopped: whatever the
// interleaving, nothing sounds once the router has stopped.
TEST(RouterNotesTest, NoNoteOutlivesItsRoutesWhileReadersPlay) {
    Port port;
    auto router = std::make_unique<Router>(std::vector<OscTarget>{}, OscOut::Warn{}, port.opener());
    ASSERT_EQ(router->setRoutes(kRoutes).error_or(""), "");
    std::atomic<bool> stop{false};
    std::atomic<int> applied{0};
    std::vector<std::thread> readers;
    for (const char* channel : {"mac.lid", "mac.cpu", "mac.lid"}) {
        readers.emplace_back([&, channel] {
            for (int i = 0; !stop; ++i) {
                // Values step through 0 to 1 in 97 steps, as (i % 97) / 96, so the notes keep
                // moving.
                router->apply(channel, (i % 97) / 96.0);
                ++applied;
            }
        });
    }
    // The loop runs at least 300 rounds, and more until the readers have applied 3000 readings,
    // capped at a million rounds so a starved machine still finishes. Every third round stops
    // mac.cpu, and the other rounds alternate between the routes and an empty list.
    for (int i = 0; i < 300 || (applied < 3000 && i < 1000000); ++i) {
        if (i % 3 == 2)
            router->channelsStopped({"mac.cpu"});
        else
            ASSERT_EQ(router->setRoutes(i % 2 ? kRoutes : "[]").error_or(""), "");
    }
    // The routes go back in before stop, so notes may be sounding when it comes. The readers keep
    // applying after stop until told to quit, and the final record must still leave nothing
    // sounding.
    ASSERT_EQ(router->setRoutes(kRoutes).error_or(""), "");
    router->stop();
    stop = true;
    for (auto& r : readers) r.join();
    router.reset();
    EXPECT_TRUE(sounding(port.all()).empty());
}

}  // namespace
}  // namespace tonavirk
