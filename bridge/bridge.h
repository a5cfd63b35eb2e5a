// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/main_queue.h"
#include "base/result.h"
#include "bridge/motion_reader.h"
#include "bridge/native_reader.h"
#include "bridge/script_target.h"
#include "bridge/sound_target.h"

namespace tonavirk {

// The one path between the page and the native side: answers the page's
// messages, starts and stops the readers and motion, and delivers the latest
// reading of every channel to the page twenty times a second.
class Bridge : public std::enable_shared_from_this<Bridge> {
public:
    using Readers = std::vector<std::shared_ptr<NativeReader>>;

    static constexpr double deliveryInterval = 0.05;
    // The members of a page message that scriptMessageReceived reads; a shell may hand
    // over a body holding just these.
    static constexpr std::array<std::string_view, 4> messageKeys{"type", "on", "routes", "sound"};

    // `readers` in the order the page should see them; `motion` is never null (the app
    // hands in its stand-in when there is no motion tool).
    static std::shared_ptr<Bridge> create(std::shared_ptr<MainQueue> mainQueue, Readers readers,
                                          std::shared_ptr<MotionReader> motion);
    ~Bridge();

    Bridge(const Bridge&) = delete;
    Bridge& operator=(const Bridge&) = delete;

    // Main thread. Held weakly: payloads are dropped while it is absent or gone.
    void setWebView(std::weak_ptr<ScriptTarget> webView);

    // Each reading also goes to `tap` as it is read, on the reader's thread, not on the
    // delivery tick. Main thread, before the page starts the readers or motion.
    void setReadingTap(EmitCallback tap) { tap_ = std::move(tap); }

    // The ids of channels whose readings stopped: a reader's after it stopped, motion's
    // when it is switched off or its tool ends. Main thread, like the calls.
    using StopTap = std::function<void(const std::vector<std::string>& channelIds)>;
    void setStopTap(StopTap tap) { stopTap_ = std::move(tap); }

    // Takes the text of a page's {"type": "routes", "routes": TEXT} message; nothing when
    // taken, else why not. The page is answered {"type": "routes", "status": "ok"} or
    // {"type": "routes", "status": "error", "message": ...}. Without a handler the message
    // is ignored. Main thread.
    using RoutesHandler = std::function<Result<void>(const std::string& text)>;
    void setRoutesHandler(RoutesHandler handler) { routesHandler_ = std::move(handler); }

    // The native sound: the describe answer says whether it is there, and the page's
    // messages about it go to `target` (a routes message's "sound" member after its routes).
    // Main thread, before the page loads.
    void setSoundTarget(std::shared_ptr<SoundTarget> target) { soundTarget_ = std::move(target); }

    // A payload of the app's own for the page (the sound's state and reports). Main thread.
    void post(const nlohmann::json& payload) { send(payload); }

    // A message the page posted to the "tonavirk" handler. Main thread.
    void scriptMessageReceived(const nlohmann::json& body);

    // Stops the readers (when running) and the motion client. Main thread.
    void shutdown();

    bool running() const { return running_; }

    // The delivery script for one payload, or nothing when it cannot be serialised.
    static std::optional<std::string> deliveryScript(const nlohmann::json& payload);

private:
    Bridge(std::shared_ptr<MainQueue> mainQueue, Readers readers, std::shared_ptr<MotionReader> motion);

    void describe();
    void start();
    void stopReaders();
    void startMotion();
    void stopMotion();
    void tellStopped(const std::vector<ChannelInfo>& channels) const;
    nlohmann::json motionPayload(const std::string& status, const std::optional<std::string>& message) const;
    void ensureTimer();
    void flush();
    void send(const nlohmann::json& payload);
    EmitCallback makeEmit();
    void store(const std::string& id, double value);

    std::weak_ptr<ScriptTarget> webView_;
    EmitCallback tap_;
    StopTap stopTap_;
    RoutesHandler routesHandler_;
    std::shared_ptr<SoundTarget> soundTarget_;
    const Readers readers_;
    const std::shared_ptr<MotionReader> motion_;
    std::shared_ptr<MainQueue> mainQueue_;

    std::mutex lock_;                        // guards pending_ only
    std::map<std::string, double> pending_;  // latest value of each channel since the last delivery

    bool timer_ = false;    // the delivery timer, once made, lasts for the rest of the process
    MainQueue::Wake wake_;  // asks the delivery timer for its next tick
    bool running_ = false;

    // Main thread. Each stop of motion begins a new generation: statuses of an earlier
    // one still on their way to the main queue are stale and dropped.
    std::uint64_t motionGeneration_ = 0;
    // The page was last told "on" in this generation; a reloaded page is told again.
    bool motionOn_ = false;

    // Main thread. A describe was answered since the last tick; another came meanwhile.
    bool describeHeld_ = false;
    bool describeOwed_ = false;
};

}  // namespace tonavirk
