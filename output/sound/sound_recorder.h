// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace tonavirk::sound {

// Writes what the audio thread hands it to a 16-bit stereo WAV file, as the page's own
// recordings are. The audio thread only copies into a ring; a writer thread of its own
// drains the ring to the file, so no file call happens on the audio thread.
class SoundRecorder {
public:
    static constexpr double limitSeconds = 300;  // five minutes, as the page's recorder

    SoundRecorder();
    ~SoundRecorder();
    SoundRecorder(const SoundRecorder&) = delete;
    SoundRecorder& operator=(const SoundRecorder&) = delete;

    // Main thread. Opens `path` (which exists, reserved empty) and starts taking frames.
    std::optional<std::string> start(const std::filesystem::path& path, double sampleRate);
    // Main thread. Stops taking, writes out what is left and the header; the frames
    // written (0: nothing was recorded; the file is then removed).
    std::uint64_t stop();
    bool recording() const { return taking_.load(std::memory_order_relaxed); }
    bool full() const { return full_.load(std::memory_order_relaxed); }
    std::uint64_t lostFrames() const { return lost_.load(std::memory_order_relaxed); }

    // Audio thread: interleaved stereo frames.
    void take(const float* frames, std::size_t count);

private:
    static constexpr std::size_t ringFrames = 1 << 17;  // 2.7 s at 48 kHz

    void drain(bool final);
    void run();

    std::unique_ptr<float[]> ring_;
    std::atomic<std::uint64_t> written_{0};  // frames the audio thread put in, ever
    std::atomic<std::uint64_t> read_{0};     // advanced by the writer thread (or the main thread once it is joined)
    std::atomic<bool> taking_{false};
    std::atomic<bool> full_{false};
    std::atomic<std::uint64_t> lost_{0};

    std::FILE* file_ = nullptr;
    std::filesystem::path path_;
    std::uint64_t frames_ = 0;
    std::uint64_t limitFrames_ = 0;
    double rate_ = 48000;

    std::thread writer_;
    std::mutex lock_;  // the writer's wake-up only; never touched by the audio thread
    std::condition_variable wake_;
    bool quit_ = false;
};

// The 44-byte header of a 16-bit PCM WAV file.
std::string wavHeader(std::uint32_t channels, std::uint32_t rate, std::uint64_t frames);

}  // namespace tonavirk::sound
