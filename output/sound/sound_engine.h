// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "output/sound/sound_output.h"
#include "output/sound/sound_recorder.h"
#include "output/sound/synth.h"

namespace tonavirk::sound {

// The page's voices played natively: owns the output stream and the Synth that renders
// into it, fed with each reading on the reader's own thread. A new voice list fades the
// old Synth out (released, rendered until silent) while the new one starts, so nothing
// clicks; the old one is freed later on the main thread, never on the audio thread.
class SoundEngine final : private RenderTarget {
public:
    enum class State { off, playing, unavailable, lost };

    struct Answer {
        State state;
        std::string message;   // why it is not playing, or why the voices were refused
        bool refused = false;  // the voice list was refused: the sound in force stays
    };

    // `open` makes the output when the engine first plays; `lost` is called on the
    // output's thread when the server goes away (hand it to the main thread, which then
    // calls outputLost()).
    SoundEngine(OpenOutput open, std::function<void(const std::string& why)> lost);
    ~SoundEngine();
    SoundEngine(const SoundEngine&) = delete;
    SoundEngine& operator=(const SoundEngine&) = delete;

    // Main thread. The page's sound: JSON {"on", "volume", "muted", "voices", "edit"}, each
    // member optional (absent: as before). A voice list that cannot be played is refused
    // whole; the sound in force stays. "edit": true says the list is the one playing with
    // its mappings changed: as many voices take over where the old ones are, as the page's
    // own voices do, instead of a fade from one list to the next.
    Answer configure(std::string_view text);

    // Any thread, lock-free, never blocks: one reading as it is read.
    void apply(const std::string& channelId, double value) const;

    // Main thread, now and then while playing: frees the Synths that faded out and
    // closes the stream once the engine is off and silent.
    void collect();

    // Main thread: the server went away; the stream is closed.
    void outputLost(const std::string& why);

    // Main thread: fades out (at most `fadeSeconds`) and closes the stream. No hang: a
    // stream that stalls is closed anyway.
    void stop(double fadeSeconds = 0.15);

    State state() const { return state_; }
    // Synths not yet freed: the one playing and those still fading out. Main thread.
    std::size_t liveSynths() const { return live_.size(); }
    bool streaming() const { return output_ != nullptr; }
    std::optional<OutputStats> stats() const;

    // Main thread: each voice's parameters now, [[pitch, loudness, brightness, noise,
    // rhythm], ...], as the page's readouts read them from its own sound.
    nlohmann::json voiceReport() const;

    // Main thread. Records what the engine plays to `path` (reserved, empty).
    std::optional<std::string> startRecording(const std::filesystem::path& path);
    // Frames written; 0 when nothing was recorded (the file is removed).
    std::uint64_t stopRecording();
    bool recording() const { return recorder_ && recorder_->recording(); }

    // The render call, for tests that drive the engine without a stream: as the audio
    // thread would, `frames` interleaved stereo frames.
    void renderForTest(float* out, std::size_t frames) { renderAudio(out, frames); }

private:
    static constexpr std::size_t fadeSlots = 16;
    static constexpr std::size_t retireSlots = 32;

    struct Feed {
        std::shared_ptr<Synth> synth;
        std::vector<std::string> channels;  // slot i reads channels[i]
    };

    void renderAudio(float* out, std::size_t frames) override;
    bool openOutput(std::string& why);
    void closeOutput();
    void install(std::shared_ptr<Synth> synth, std::vector<std::string> channels, bool edit = false);
    void retire(Synth* synth);  // audio thread

    const OpenOutput open_;
    const std::function<void(const std::string&)> lost_;

    // Main thread.
    State state_ = State::off;
    std::string lastVoices_;  // the voice list in force, as text
    std::optional<Patch> patch_;
    std::string lostMessage_;
    std::shared_ptr<Synth> installed_;
    std::vector<std::shared_ptr<Synth>> live_;  // every Synth the audio thread may hold
    std::unique_ptr<SoundOutput> output_;
    std::unique_ptr<SoundRecorder> recorder_;
    float volume_ = 0.6F;
    bool muted_ = false;
    bool on_ = false;

    // What readers feed: swapped whole by the main thread. Readers count themselves in
    // while they use it, so a feed replaced is freed (with its Synth's last reference) only
    // once the main thread sees no reader inside.
    std::atomic<const Feed*> feed_{nullptr};
    mutable std::atomic<int> readers_{0};
    std::vector<std::unique_ptr<const Feed>> feeds_;  // main thread: the one in force and those replaced
    void setFeed(std::unique_ptr<const Feed> feed);

    // Handed from the main thread to the audio thread.
    // The Synth to play next, its lowest bit set when it is an edit of the one playing, which
    // it then continues (Synth::continueFrom) instead of fading it out and starting afresh.
    std::atomic<std::uintptr_t> pending_{0};
    static constexpr std::uintptr_t editBit = 1;
    std::atomic<SoundRecorder*> tap_{nullptr};

    // Audio thread only.
    Synth* current_ = nullptr;
    std::array<Synth*, fadeSlots> fading_{};
    std::vector<float> scratch_;

    // Audio thread -> main thread: Synths that fell silent.
    std::array<std::atomic<Synth*>, retireSlots> retired_{};
};

const char* stateName(SoundEngine::State state);

}  // namespace tonavirk::sound
