// SPDX-License-Identifier: GPL-3.0-or-later
#include "output/midi_out.h"

#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace tonavirk {
namespace {

// Tests how MIDI messages are built and how MidiOut's sender thread delivers them. A control
// change clamps its channel, controller and value into the ranges MIDI allows. HeldSink parks the
// sender thread inside the sink, so a test can fill the bounded queue while nothing is delivered.
// Each queue test sends one message and waits until the sink is entered, then floods the queue,
// releases the sink and compares what arrives.
TEST(MidiOutTest, ControlChangesAreClampedToWhatMidiCanSay) {
    const struct {
        int channel, cc;
        double value;
        MidiMessage message;
    } cases[] = {
        {1, 20, 0.0, {0xB0, 20, 0}},    {16, 119, 1.0, {0xBF, 119, 127}}, {10, 1, 0.5, {0xB9, 1, 64}},
        {1, 7, 2.0, {0xB0, 7, 127}},    {1, 7, -1.0, {0xB0, 7, 0}},       {1, 7, std::nan(""), {0xB0, 7, 0}},
        {0, 120, 0.5, {0xB0, 119, 64}},  // no channel 0, no channel mode message
        {17, -3, 0.5, {0xBF, 0, 64}},
    };
    // Worked: channel 10 gives status 0xB9, because the low nibble is the channel minus one, and
    // 0.5 of 127 is 63.5, expected as 64. A negative or NaN value gives 0 and anything above 1
    // gives 127. Channels 0 and 17 clamp to 1 and 16, and controllers 120 and -3 clamp to 119 and
    // 0.
    for (const auto& c : cases) {
        EXPECT_EQ(midiControlChange(c.channel, c.cc, c.value), c.message) << c.channel << "/" << c.cc << "=" << c.value;
    }
}

// A sink that holds the sender thread until released, and records what it was given.
struct HeldSink {
    std::mutex lock;
    std::condition_variable changed;
    bool released = false;
    bool entered = false;
    std::vector<MidiMessage> got;

    // The sink sets entered and notifies before it waits, so a test can learn the sender is held.
    // It waits with the lock released until released is set, then records the message and notifies
    // again so a waiting test can count got.
    MidiOut::Sink sink() {
        return [this](const MidiMessage& m) {
            std::unique_lock<std::mutex> guard(lock);
            entered = true;
            changed.notify_all();
            changed.wait(guard, [this] { return released; });
            got.push_back(m);
            changed.notify_all();
        };
    }
};

TEST(MidiOutTest, AFloodWhileThePortIsSlowDropsTheOldestAndNeverWaits) {
    HeldSink held;
    auto out = std::make_unique<MidiOut>(held.sink());
    out->send({0xB0, 1, 0});
    {
        std::unique_lock<std::mutex> guard(held.lock);
        // Once entered is seen, the first message has left the queue and sits in the sink, so
        // every later send lands in the queue. The 30 s limit turns a hang into a failure.
        ASSERT_TRUE(held.changed.wait_for(guard, std::chrono::seconds(30), [&] { return held.entered; }));
    }
    // The sender is stuck in the sink: the readers go on regardless.
    constexpr int threads = 4, each = 1000;
    std::vector<std::thread> readers;
    for (int t = 0; t < threads; ++t) {
        readers.emplace_back([&out, t] {
            for (int i = 0; i < each; ++i)
                out->send({static_cast<std::uint8_t>(0xB0 | t), 2, static_cast<std::uint8_t>(i % 128)});
        });
    }
    for (auto& r : readers) r.join();
    out->send({0xB0, 3, 99});  // the newest
    // Worked count: 4 × 1000 + 1 sends reach a queue that keeps queueLimit of them, so the rest
    // are dropped. The message already held in the sink is not counted. This relies on queueLimit
    // being below 4001.
    EXPECT_EQ(out->dropped(), static_cast<std::uint64_t>(threads * each + 1 - MidiOut::queueLimit));
    {
        std::lock_guard<std::mutex> guard(held.lock);
        held.released = true;
    }
    held.changed.notify_all();
    {
        std::unique_lock<std::mutex> guard(held.lock);
        ASSERT_TRUE(held.changed.wait_for(guard, std::chrono::seconds(30),
                                          [&] { return held.got.size() == 1 + MidiOut::queueLimit; }));
        EXPECT_EQ(held.got.front(), (MidiMessage{0xB0, 1, 0}));
        EXPECT_EQ(held.got.back(), (MidiMessage{0xB0, 3, 99}));
    }
    out.reset();  // joins the sender
}

TEST(MidiOutTest, AFloodNeverDropsANoteOffAndStopDeliversWhatIsQueued) {
    HeldSink held;
    auto out = std::make_unique<MidiOut>(held.sink());
    out->send({0xB0, 1, 0});
    {
        std::unique_lock<std::mutex> guard(held.lock);
        ASSERT_TRUE(held.changed.wait_for(guard, std::chrono::seconds(30), [&] { return held.entered; }));
    }
    // Notes end in the middle of a flood of control changes and note ons.
    std::vector<MidiMessage> offs;
    // Three queue lengths of sends overflow the queue. Where i % 50 is 10 a note off is sent, its
    // channel and note varying with i, and i 700 sends All Notes Off for channel 5. Every other
    // send alternates note ons on channel 1 and control changes on channel 2.
    for (int i = 0; i < 3 * static_cast<int>(MidiOut::queueLimit); ++i) {
        if (i % 50 == 10) {
            offs.push_back(midiNoteOff(1 + i % 16, i % 128));
            out->send(offs.back());
        } else if (i == 700) {
            offs.push_back(midiAllNotesOff(5));
            out->send(offs.back());
        } else {
            out->send(i % 2 ? midiNoteOn(1, i % 128, 90) : midiControlChange(2, 20, 0.5));
        }
    }
    EXPECT_GT(out->dropped(), 0u);
    {
        std::lock_guard<std::mutex> guard(held.lock);
        held.released = true;
    }
    held.changed.notify_all();
    out.reset();  // whatever is queued still goes
    std::vector<MidiMessage> delivered;
    // Only silencing messages are kept, and they must equal offs exactly, which shows that none
    // was dropped and that their order held.
    for (const auto& m : held.got) {
        if (isSilencing(m)) delivered.push_back(m);
    }
    EXPECT_EQ(delivered, offs) << "every note off, in order";
    // Even with every note off kept, delivery is still one held message plus queueLimit queued
    // ones.
    EXPECT_EQ(held.got.size(), 1 + MidiOut::queueLimit);
}

TEST(MidiOutTest, AVirtualPortOpensOrSaysWhyNot) {
    // Either a port opens and takes one control change, or the error starts with the fixed prefix.
    // Both pass, so the test runs with or without a MIDI system.
    auto opened = MidiOut::openVirtualPort("Tonavirk test");
    if (!opened) {
        EXPECT_TRUE(opened.error().starts_with("MIDI out is not available: ")) << opened.error();
    } else {
        (*opened)->send(midiControlChange(1, 20, 0.5));
    }
}

}  // namespace
}  // namespace tonavirk
