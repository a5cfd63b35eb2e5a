// SPDX-License-Identifier: GPL-3.0-or-later
#include "output/sound/sound_recorder.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <vector>

namespace tonavirk::sound {

namespace {

// Turns the float frames the audio thread hands over into a 16-bit stereo WAV file. start() opens
// the file, writes a header with zero length, lines the read position up with the write position
// and starts a writer thread. take() copies frames into a fixed ring and advances written_,
// counting frames that find no room as lost. The writer thread wakes every 50 ms and drain()
// converts waiting frames to int16 and appends them. stop() clears taking_, joins the writer,
// drains the rest itself and rewrites the header with the final length, removing the file when no
// frame was written.
void put32(std::string& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}
void put16(std::string& out, std::uint32_t value) {
    for (int i = 0; i < 2; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

// Negative samples scale by 32768 and positive ones by 32767, so -1.0 gives -32768 and 1.0 gives
// 32767 with no overflow; NaN and infinities become 0.
std::int16_t toInt16(float sample) {
    if (!std::isfinite(sample)) return 0;
    const float s = std::clamp(sample, -1.0F, 1.0F);
    return static_cast<std::int16_t>(s < 0 ? std::lround(s * 32768.0F) : std::lround(s * 32767.0F));
}

}  // namespace

std::string wavHeader(std::uint32_t channels, std::uint32_t rate, std::uint64_t frames) {
    // The data size is capped so that 36 + dataBytes still fits the 32-bit RIFF size field; e.g.
    // 48000 stereo frames give 192000 data bytes and a RIFF size of 192036.
    const auto dataBytes = static_cast<std::uint32_t>(std::min<std::uint64_t>(frames * channels * 2, 0xffffffffU - 36));
    std::string out = "RIFF";
    put32(out, 36 + dataBytes);
    out += "WAVEfmt ";
    put32(out, 16);
    put16(out, 1);  // PCM
    put16(out, channels);
    put32(out, rate);
    // Byte rate, then block align: at 48000 Hz stereo, 192000 bytes a second and 4 bytes a frame.
    put32(out, rate * channels * 2);
    put16(out, channels * 2);
    put16(out, 16);
    out += "data";
    put32(out, dataBytes);
    return out;
}

SoundRecorder::SoundRecorder() : ring_(new float[ringFrames * 2]()) {}

SoundRecorder::~SoundRecorder() {
    stop();
}

std::optional<std::string> SoundRecorder::start(const std::filesystem::path& path, double sampleRate) {
    if (file_) return "already recording";
    file_ = std::fopen(path.c_str(), "wb");
    if (!file_) return "the file could not be written: " + std::string(std::strerror(errno));
    path_ = path;
    rate_ = sampleRate;
    frames_ = 0;
    // At 48000 Hz the limit is 300 * 48000 = 14400000 frames, the count at which drain() stops
    // taking.
    limitFrames_ = static_cast<std::uint64_t>(limitSeconds * sampleRate);
    full_.store(false);
    lost_.store(0);
    // A zero length for now: stop() seeks back and writes the header again with the frames
    // written.
    const std::string header = wavHeader(2, static_cast<std::uint32_t>(std::lround(sampleRate)), 0);
    std::fwrite(header.data(), 1, header.size(), file_);
    // Frames left from an earlier recording are not this one's.
    read_.store(written_.load(std::memory_order_acquire), std::memory_order_release);
    quit_ = false;
    taking_.store(true, std::memory_order_release);
    writer_ = std::thread([this] { run(); });
    return std::nullopt;
}

std::uint64_t SoundRecorder::stop() {
    if (!file_) return 0;
    // Taking stops first, so the audio thread adds nothing while the writer is joined and the rest
    // is drained here.
    taking_.store(false, std::memory_order_release);
    {
        std::lock_guard<std::mutex> guard(lock_);
        quit_ = true;
    }
    wake_.notify_one();
    if (writer_.joinable()) writer_.join();
    drain(true);
    const std::string header = wavHeader(2, static_cast<std::uint32_t>(std::lround(rate_)), frames_);
    std::fseek(file_, 0, SEEK_SET);
    std::fwrite(header.data(), 1, header.size(), file_);
    std::fclose(file_);
    file_ = nullptr;
    if (frames_ == 0) {
        std::error_code ignored;
        std::filesystem::remove(path_, ignored);
    }
    return frames_;
}

void SoundRecorder::take(const float* frames, std::size_t count) {
    if (!taking_.load(std::memory_order_acquire)) return;
    const std::uint64_t write = written_.load(std::memory_order_relaxed);
    // The writer's position is read without a lock: a stale one only makes room look smaller.
    const std::uint64_t free =
        ringFrames - std::min<std::uint64_t>(ringFrames, write - read_.load(std::memory_order_acquire));
    const std::size_t n = std::min<std::uint64_t>(count, free);
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t at = ((write + i) % ringFrames) * 2;
        ring_[at] = frames[2 * i];
        ring_[at + 1] = frames[2 * i + 1];
    }
    written_.store(write + n, std::memory_order_release);
    if (n < count) lost_.fetch_add(count - n, std::memory_order_relaxed);
}

void SoundRecorder::drain(bool final) {
    const std::uint64_t write = written_.load(std::memory_order_acquire);
    std::uint64_t read = read_.load(std::memory_order_relaxed);
    std::vector<std::int16_t> samples;
    samples.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(write - read, ringFrames)) * 2);
    for (; read < write; ++read) {
        // Counts frames already in the file plus those gathered in this pass; at the limit the
        // unread rest is skipped and taking stops.
        if (frames_ + samples.size() / 2 >= limitFrames_) {
            full_.store(true);
            taking_.store(false);
            read = write;
            break;
        }
        const std::size_t at = (read % ringFrames) * 2;
        samples.push_back(toInt16(ring_[at]));
        samples.push_back(toInt16(ring_[at + 1]));
    }
    // read_ moves on only after the frames are copied out, so take() cannot overwrite a cell that
    // has not been read yet.
    read_.store(read, std::memory_order_release);
    if (!samples.empty()) {
        std::fwrite(samples.data(), sizeof(std::int16_t), samples.size(), file_);
        frames_ += samples.size() / 2;
    }
    if (final) std::fflush(file_);
}

void SoundRecorder::run() {
    std::unique_lock<std::mutex> guard(lock_);
    while (!quit_) {
        // Waits at most 50 ms; the lock is released while draining so stop() can set quit_ in the
        // meantime.
        wake_.wait_for(guard, std::chrono::milliseconds(50), [this] { return quit_; });
        guard.unlock();
        drain(false);
        guard.lock();
    }
}

}  // namespace tonavirk::sound
