// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <fcntl.h>
#include <jack/jack.h>
#include <jack/midiport.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "support/eventually.h"

namespace tonavirk::testing {

// A JACK server of its own (`jackd -n <name> -d dummy`): no sound hardware. JACK_DEFAULT_SERVER
// names it to every client this process opens afterwards. SIGTERM, then SIGKILL, on
// destruction; it dies with the test.
// Names come from a small fixed pool, taken in turn while one is busy: libjack's registry
// holds only eight servers and reclaims a dead one's slot only for a server of the same
// name, so names that never come back would fill it with every killed run.
class JackServer {
public:
    static constexpr int kNames = 4;

    // `period` frames at 48 kHz: one period is how long a MIDI event may wait. Tests take
    // long periods and a long client timeout: on a loaded machine a client late for a short
    // period is thrown out by the server.
    // `realtime`: the server's threads at a real-time priority (it falls back where it may not).
    explicit JackServer(int period = 1024, bool realtime = false) {
        jack_set_error_function([](const char*) {});
        jack_set_info_function([](const char*) {});
        for (int i = 0; i < kNames && !running_; ++i)
            running_ = start("tonavirk-test-" + std::to_string(i), period, realtime);
    }
    ~JackServer() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        const bool ended = eventually([this] { return waitpid(pid_, nullptr, WNOHANG) == pid_; });
        if (!ended) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    JackServer(const JackServer&) = delete;
    JackServer& operator=(const JackServer&) = delete;

    bool running() const { return running_; }
    const std::string& name() const { return name_; }

private:
    // True once a client reaches the server; false when jackd ended first (its name taken).
    bool start(std::string name, int period, bool realtime) {
        name_ = std::move(name);
        const std::string frames = std::to_string(period);
        pid_ = fork();
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
            // No device reservation over D-Bus: the dummy backend has no device.
            setenv("JACK_NO_AUDIO_RESERVATION", "1", 1);
            execlp("jackd", "jackd", realtime ? "--realtime" : "--no-realtime", "-t", "30000", "-n", name_.c_str(),
                   "-d", "dummy", "-r", "48000", "-p", frames.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        if (pid_ < 0) return false;
        setenv("JACK_DEFAULT_SERVER", name_.c_str(), 1);
        const bool reached = eventually([this] {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return true;  // gone: the name is another server's
            }
            jack_status_t why{};
            jack_client_t* probe = jack_client_open("probe", JackNoStartServer, &why);
            if (!probe) return false;
            jack_client_close(probe);
            return true;
        });
        if (reached || pid_ <= 0) return pid_ > 0;
        kill(pid_, SIGKILL);  // never answered: the next name gets a clean start
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
        return false;
    }

    std::string name_;
    pid_t pid_ = -1;
    bool running_ = false;
};

// A JACK client "receiver" whose MIDI input records each event of one to three bytes, when
// its period reached the client and the frame it falls on.
class JackMidiReceiver {
public:
    using Clock = std::chrono::steady_clock;
    struct Event {
        std::array<std::uint8_t, 3> bytes;
        Clock::time_point at;
        jack_nframes_t frame = 0;  // the server's frame the event falls on
    };

    JackMidiReceiver() {
        // Servers starting side by side share libjack's registry of shared memory: a
        // client may have to ask again.
        eventually([this] {
            jack_status_t why{};
            client_ = jack_client_open("receiver", JackNoStartServer, &why);
            status_ = why;
            events_.reserve(1 << 16);  // no allocation in the process callback
            return client_ != nullptr;
        });
        if (!client_) return;
        port_ = jack_port_register(client_, "in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
        jack_set_process_callback(client_, &JackMidiReceiver::process, this);
        if (!port_ || jack_activate(client_) != 0) {
            jack_client_close(client_);
            client_ = nullptr;
        }
    }
    ~JackMidiReceiver() {
        if (client_) jack_client_close(client_);
    }
    JackMidiReceiver(const JackMidiReceiver&) = delete;
    JackMidiReceiver& operator=(const JackMidiReceiver&) = delete;

    bool open() const { return client_ != nullptr; }
    // libjack's reasons of the last failed open.
    int status() const { return static_cast<int>(status_); }

    // Connects `source` (such as "Tonavirk:Tonavirk") once it exists.
    bool connectFrom(const std::string& source) {
        const std::string own = std::string(jack_get_client_name(client_)) + ":in";
        return eventually([&] { return jack_connect(client_, source.c_str(), own.c_str()) == 0; });
    }

    std::vector<Event> events() {
        std::lock_guard<std::mutex> guard(lock_);
        return events_;
    }
    std::vector<std::array<std::uint8_t, 3>> messages() {
        std::vector<std::array<std::uint8_t, 3>> bytes;
        for (const auto& e : events()) bytes.push_back(e.bytes);
        return bytes;
    }
    // Waits for `count` messages in all.
    bool waitFor(std::size_t count) {
        return eventually([&] { return events().size() >= count; });
    }

private:
    static int process(jack_nframes_t frames, void* self) {
        auto* receiver = static_cast<JackMidiReceiver*>(self);
        void* buffer = jack_port_get_buffer(receiver->port_, frames);
        const auto now = Clock::now();
        const jack_nframes_t count = jack_midi_get_event_count(buffer);
        std::lock_guard<std::mutex> guard(receiver->lock_);
        for (jack_nframes_t i = 0; i < count; ++i) {
            jack_midi_event_t event;
            if (jack_midi_event_get(&event, buffer, i) != 0 || event.size < 1 || event.size > 3) continue;
            // A real-time message (the clock's) is one byte: the others read 0.
            std::array<std::uint8_t, 3> bytes{event.buffer[0], 0, 0};
            for (std::size_t b = 1; b < event.size; ++b) bytes[b] = event.buffer[b];
            const jack_nframes_t frame = jack_last_frame_time(receiver->client_) + event.time;
            receiver->events_.push_back({bytes, now, frame});
        }
        return 0;
    }

    jack_client_t* client_ = nullptr;
    jack_status_t status_{};
    jack_port_t* port_ = nullptr;
    std::mutex lock_;
    std::vector<Event> events_;
};

}  // namespace tonavirk::testing
