// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/main_queue.h"
#include "bridge/sound_target.h"
#include "output/sound/sound_engine.h"

namespace tonavirk {

// The native sound between the page and the engine: takes the page's sound messages,
// answers with the engine's state, reports each voice's parameters ten times a second
// while it plays (the page's readouts and level bars), records to Downloads, and tells
// the page when the sound server goes away. Readings reach the engine through apply()
// on the readers' threads. Main thread but for apply().
class NativeSound final : public SoundTarget, public std::enable_shared_from_this<NativeSound> {
public:
    using ToPage = std::function<void(const nlohmann::json& payload)>;
    using Probe = std::function<std::optional<std::string>()>;  // why no server answers, or nothing
    using Downloads = std::function<std::optional<std::filesystem::path>()>;

    static constexpr double reportInterval = 0.1;

    // `open` makes the engine's output (PipeWire's by default); `probe` asks whether a
    // sound server answers, for the describe answer; `downloads` is the folder recordings go to.
    static std::shared_ptr<NativeSound> create(std::shared_ptr<MainQueue> mainQueue, ToPage toPage,
                                               sound::OpenOutput open = {}, Probe probe = {}, Downloads downloads = {});
    ~NativeSound() override;

    nlohmann::json describeSound() override;
    void soundMessage(const nlohmann::json& body) override;

    // Any thread, never blocks.
    void apply(const std::string& channelId, double value) const { engine_.apply(channelId, value); }

    // Fades out and closes the stream; logs how the stream fared. On quit.
    void stop();

    const sound::SoundEngine& engine() const { return engine_; }

private:
    NativeSound(std::shared_ptr<MainQueue> mainQueue, ToPage toPage, sound::OpenOutput open, Probe probe,
                Downloads downloads);
    void configure(const std::string& text);
    void record(bool on, const std::string& suggested);
    void finishRecording(const char* why);
    void lost(const std::string& why);
    void tick();
    void logStats();
    nlohmann::json statePayload(const sound::SoundEngine::Answer& answer) const;

    const std::shared_ptr<MainQueue> mainQueue_;
    const ToPage toPage_;
    const Probe probe_;
    const Downloads downloads_;
    sound::SoundEngine engine_;
    MainQueue::Wake wake_;
    std::optional<std::filesystem::path> recording_;
    std::optional<std::pair<std::chrono::steady_clock::time_point, std::optional<std::string>>> probed_;
    std::uint64_t shownXruns_ = 0;
};

}  // namespace tonavirk
