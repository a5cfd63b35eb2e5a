// SPDX-License-Identifier: GPL-3.0-or-later
#include "output/sound/sound_engine.h"

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

namespace tonavirk::sound {

namespace {

constexpr std::size_t blockFrames = 8192;

double monotonicSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

}  // namespace

const char* stateName(SoundEngine::State state) {
    switch (state) {
        case SoundEngine::State::off:
            return "off";
        case SoundEngine::State::playing:
            return "playing";
        case SoundEngine::State::unavailable:
            return "unavailable";
        case SoundEngine::State::lost:
            return "lost";
    }
    return "off";
}

SoundEngine::SoundEngine(OpenOutput open, std::function<void(const std::string& why)> lost)
    : open_(std::move(open)), lost_(std::move(lost)), scratch_(blockFrames * 2) {}

SoundEngine::~SoundEngine() {
    stop(0);
}

SoundEngine::Answer SoundEngine::configure(std::string_view text) {
    collect();
    const auto json = nlohmann::json::parse(text, nullptr, false);
    if (!json.is_object()) return {state_, "sound: not a JSON object", true};
    // Every member is checked before any is taken: a refused message changes nothing.
    float volume = volume_;
    bool muted = muted_;
    bool on = on_;
    bool edit = false;
    if (auto member = json.find("volume"); member != json.end()) {
        if (!member->is_number() || !std::isfinite(member->get<double>())) {
            return {state_, "sound: volume: must be a number from 0 to 1", true};
        }
        volume = std::clamp(member->get<float>(), 0.0F, 1.0F);
    }
    for (auto [name, flag] : {std::pair{"muted", &muted}, std::pair{"on", &on}, std::pair{"edit", &edit}}) {
        auto member = json.find(name);
        if (member == json.end()) continue;
        if (!member->is_boolean()) return {state_, std::string("sound: ") + name + ": must be true or false", true};
        *flag = member->get<bool>();
    }
    bool changed = false;
    if (auto voices = json.find("voices"); voices != json.end()) {
        std::string text = voices->dump();
        if (text != lastVoices_) {
            auto parsed = parsePatch(text);
            if (auto* error = std::get_if<std::string>(&parsed)) {
                return {state_, "The native sound cannot play these voices: " + *error, true};
            }
            patch_ = std::get<Patch>(std::move(parsed));
            lastVoices_ = std::move(text);
            changed = true;
        }
    }
    volume_ = volume;
    muted_ = muted;
    on_ = on;
    for (const auto& synth : live_) {
        synth->setVolume(volume_);
        synth->setMuted(muted_);
    }

    if (!on_ || !patch_) {
        if (installed_) install(nullptr, {});
        if (state_ == State::playing) state_ = State::off;
        if (!on_ && state_ != State::lost) state_ = State::off;
        return {state_, "", false};
    }
    if (!output_) {
        std::string why;
        if (!openOutput(why)) {
            state_ = State::unavailable;
            return {state_, why, false};
        }
        changed = true;
    }
    if (changed || !installed_) {
        const double rate = output_->sampleRate();
        install(std::make_shared<Synth>(*patch_, rate, std::min(blockFrames, output_->maxFrames())), patch_->channels,
                edit && installed_ != nullptr);
    }
    state_ = State::playing;
    return {state_, "", false};
}

bool SoundEngine::openOutput(std::string& why) {
    auto opened = open_(*this, [lost = lost_](const std::string& reason) {
        if (lost) lost(reason);
    });
    if (auto* error = std::get_if<std::string>(&opened)) {
        why = *error;
        return false;
    }
    output_ = std::get<std::unique_ptr<SoundOutput>>(std::move(opened));
    return true;
}

void SoundEngine::install(std::shared_ptr<Synth> synth, std::vector<std::string> channels, bool edit) {
    // An edit's predecessor is released by the audio thread only if the edit cannot continue it.
    if (installed_ && !(synth && edit)) installed_->release();
    if (synth) {
        synth->setVolume(volume_);
        synth->setMuted(muted_);
        live_.push_back(synth);
        setFeed(std::make_unique<const Feed>(Feed{synth, std::move(channels)}));
    } else {
        setFeed(nullptr);
    }
    // One the audio thread never took is not heard: it goes at once. An edit of it then
    // edits what plays only if it was an edit too. Without a Synth the audio thread is told
    // to release the one it plays (the bit alone).
    const auto mine = reinterpret_cast<std::uintptr_t>(synth.get());
    std::uintptr_t stale = pending_.load(std::memory_order_acquire);
    for (;;) {
        const bool staleEdit = (stale & editBit) && (stale & ~editBit);
        const std::uintptr_t next = !synth ? editBit : mine | (edit && (stale == 0 || staleEdit) ? editBit : 0);
        if (pending_.compare_exchange_weak(stale, next, std::memory_order_acq_rel)) break;
    }
    // NOLINTNEXTLINE(performance-no-int-to-ptr): the mark rides in an aligned pointer's low bit, one atomic for both
    if (Synth* dropped = reinterpret_cast<Synth*>(stale & ~editBit)) {
        std::erase_if(live_, [dropped](const auto& s) { return s.get() == dropped; });
    }
    installed_ = std::move(synth);
}

void SoundEngine::setFeed(std::unique_ptr<const Feed> feed) {
    feed_.store(feed.get());
    if (feed) feeds_.push_back(std::move(feed));
}

void SoundEngine::apply(const std::string& channelId, double value) const {
    if (!std::isfinite(value)) return;
    readers_.fetch_add(1);
    if (const Feed* feed = feed_.load()) {
        for (std::size_t slot = 0; slot < feed->channels.size(); ++slot) {
            if (feed->channels[slot] == channelId) feed->synth->push(slot, value, monotonicSeconds());
        }
    }
    readers_.fetch_sub(1);
}

void SoundEngine::renderAudio(float* out, std::size_t frames) {
    // The audio thread: no allocation, lock, system call or logging.
    // A new list starts once the one playing has a slot to fade out in; with every slot
    // fading (lists changed faster than fades end), it waits rather than cut one off.
    auto slot = std::find(fading_.begin(), fading_.end(), nullptr);
    if (!current_ || slot != fading_.end()) {
        const std::uintptr_t taken = pending_.exchange(0, std::memory_order_acq_rel);
        // NOLINTNEXTLINE(performance-no-int-to-ptr): as in install()
        auto* next = reinterpret_cast<Synth*>(taken & ~editBit);
        if (next) {
            if (current_ && (taken & editBit) && next->continueFrom(*current_)) {
                retire(current_);
            } else if (current_) {
                current_->release();
                *slot = current_;
            }
            current_ = next;
        } else if (taken && current_) {
            current_->release();  // off: it plays out until silent
        }
    }
    for (std::size_t done = 0; done < frames;) {
        const std::size_t n = std::min(frames - done, blockFrames);
        float* block = out + 2 * done;
        if (current_) {
            current_->render(block, n);
        } else {
            std::fill(block, block + 2 * n, 0.0F);
        }
        for (Synth*& fading : fading_) {
            if (!fading) continue;
            fading->render(scratch_.data(), n);
            for (std::size_t i = 0; i < 2 * n; ++i) block[i] += scratch_[i];
        }
        done += n;
    }
    for (Synth*& fading : fading_) {
        if (fading && fading->silent()) {
            retire(fading);
            fading = nullptr;
        }
    }
    if (current_ && current_->silent()) {
        retire(current_);
        current_ = nullptr;
    }
    for (std::size_t i = 0; i < 2 * frames; ++i) out[i] = std::clamp(out[i], -1.0F, 1.0F);
    if (SoundRecorder* recorder = tap_.load(std::memory_order_acquire)) recorder->take(out, frames);
}

void SoundEngine::retire(Synth* synth) {
    for (auto& slot : retired_) {
        Synth* empty = nullptr;
        if (slot.compare_exchange_strong(empty, synth, std::memory_order_acq_rel)) return;
    }
    // No room until the main thread collects: it stays referenced in live_ and is freed
    // when the stream closes.
}

void SoundEngine::collect() {
    // Feeds replaced since: no reader that could still hold one is inside once the count,
    // read after the swap, is zero.
    if (!feeds_.empty() && readers_.load() == 0) {
        const Feed* inForce = feed_.load();
        std::erase_if(feeds_, [inForce](const auto& feed) { return feed.get() != inForce; });
    }
    for (auto& slot : retired_) {
        if (Synth* gone = slot.exchange(nullptr, std::memory_order_acq_rel)) {
            std::erase_if(live_, [gone](const auto& s) { return s.get() == gone; });
        }
    }
    if (output_ && !installed_ && live_.empty()) closeOutput();
}

void SoundEngine::closeOutput() {
    if (output_) output_->stop();
    // The audio thread has ended: what it held is the main thread's now.
    if (recorder_ && recorder_->recording()) recorder_->stop();
    output_.reset();
    pending_.store(0);
    current_ = nullptr;
    fading_.fill(nullptr);
    for (auto& slot : retired_) slot.store(nullptr);
    setFeed(nullptr);
    installed_.reset();
    live_.clear();
}

void SoundEngine::outputLost(const std::string& why) {
    if (!output_) return;
    closeOutput();
    state_ = State::lost;
    lostMessage_ = why;
}

void SoundEngine::stop(double fadeSeconds) {
    on_ = false;
    if (installed_) install(nullptr, {});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(fadeSeconds);
    while (output_ && !live_.empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        collect();
    }
    closeOutput();
    if (state_ == State::playing) state_ = State::off;
}

std::optional<OutputStats> SoundEngine::stats() const {
    if (!output_) return std::nullopt;
    return output_->stats();
}

nlohmann::json SoundEngine::voiceReport() const {
    auto voices = nlohmann::json::array();
    if (!installed_) return voices;
    for (std::size_t v = 0; v < installed_->voiceCount(); ++v) {
        auto values = nlohmann::json::array();
        for (int p = 0; p < 5; ++p) {
            const double value = installed_->paramValue(v, p);
            values.push_back(std::isfinite(value) ? value : 0.0);
        }
        voices.push_back(std::move(values));
    }
    return voices;
}

std::optional<std::string> SoundEngine::startRecording(const std::filesystem::path& path) {
    if (!output_ || state_ != State::playing) return "the native sound is not playing";
    if (!recorder_) {
        recorder_ = std::make_unique<SoundRecorder>();
        tap_.store(recorder_.get(), std::memory_order_release);
    }
    return recorder_->start(path, output_->sampleRate());
}

std::uint64_t SoundEngine::stopRecording() {
    return recorder_ ? recorder_->stop() : 0;
}

}  // namespace tonavirk::sound
