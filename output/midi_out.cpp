// SPDX-License-Identifier: GPL-3.0-or-later
#include "output/midi_out.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include <RtMidi.h>

namespace tonavirk {

MidiMessage midiControlChange(int channel, int cc, double value) {
    const double clamped = std::isfinite(value) ? std::clamp(value, 0.0, 1.0) : 0.0;
    return {static_cast<std::uint8_t>(0xB0 | ((std::clamp(channel, 1, 16) - 1) & 0x0F)),
            static_cast<std::uint8_t>(std::clamp(cc, 0, 119)), static_cast<std::uint8_t>(std::lround(clamped * 127))};
}

std::variant<std::shared_ptr<MidiOut>, std::string> MidiOut::openVirtualPort(const std::string& portName) {
    std::shared_ptr<RtMidiOut> port;
    try {
        port = std::make_shared<RtMidiOut>(RtMidi::UNSPECIFIED, "Tonavirk");
        if (port->getCurrentApi() == RtMidi::RTMIDI_DUMMY)
            return std::string("MIDI out is not available: no MIDI system");
        port->openVirtualPort(portName);
    } catch (const RtMidiError& error) {
        return "MIDI out is not available: " + error.getMessage();
    }
    return std::make_shared<MidiOut>([port](const MidiMessage& message) {
        try {
            port->sendMessage(message.data(), message.size());
        } catch (const RtMidiError&) {
            // A message the sequencer did not take is lost, like a dropped datagram.
        }
    });
}

MidiOut::MidiOut(Sink sink) : sink_(std::move(sink)), sender_([this] { run(); }) {}

MidiOut::~MidiOut() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        stopping_ = true;
    }
    ready_.notify_one();
    sender_.join();
}

void MidiOut::send(const MidiMessage& message) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (queue_.size() >= queueLimit) {
            queue_.pop_front();
            dropped_.fetch_add(1, std::memory_order_relaxed);
        }
        queue_.push_back(message);
    }
    ready_.notify_one();
}

void MidiOut::run() {
    std::vector<MidiMessage> batch;
    for (;;) {
        {
            std::unique_lock<std::mutex> guard(lock_);
            ready_.wait(guard, [this] { return stopping_ || !queue_.empty(); });
            if (stopping_) return;
            batch.assign(queue_.begin(), queue_.end());
            queue_.clear();
        }
        // The sink runs unlocked: a slow one never holds up a reader.
        for (const auto& message : batch) sink_(message);
    }
}

}  // namespace tonavirk
