// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include "output/midi_out.h"

namespace tonavirk {

// A client "Tonavirk" of PipeWire's JACK with one MIDI out port. The app links jackd2's
// libjack, which cannot reach PipeWire; PipeWire's own (Debian's pipewire-jack, in
// /usr/<triplet>/pipewire-0.3/jack/ as pw-jack finds it) is loaded beside it, bound to its
// own symbols, and used through its functions alone.
class PipewireJackPort {
public:
    // The port, or why there is none ("... not installed" when the library is missing).
    // Waits on PipeWire: call it off the main thread.
    static std::variant<std::unique_ptr<PipewireJackPort>, std::string> open(const std::string& portName);
    ~PipewireJackPort();

    PipewireJackPort(const PipewireJackPort&) = delete;
    PipewireJackPort& operator=(const PipewireJackPort&) = delete;

    // One thread at a time (MidiOut's sender): the message goes out at the next cycle, or is
    // lost when a full cycle's worth is already waiting.
    void send(const MidiMessage& message);

    struct Library;

private:
    PipewireJackPort() = default;
    static int process(std::uint32_t frames, void* data);

    const Library* library_ = nullptr;
    void* client_ = nullptr;
    void* port_ = nullptr;
    void* ring_ = nullptr;
    std::uint32_t periodMicroseconds_ = 50000;
};

}  // namespace tonavirk
