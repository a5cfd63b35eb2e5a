// SPDX-License-Identifier: GPL-3.0-or-later
#include "bridge/bridge.h"

#include <cmath>
#include <utility>

namespace tonavirk {

using nlohmann::json;

std::shared_ptr<Bridge> Bridge::create(std::shared_ptr<MainQueue> mainQueue, Readers readers,
                                       std::shared_ptr<MotionReader> motion) {
    return std::shared_ptr<Bridge>(new Bridge(std::move(mainQueue), std::move(readers), std::move(motion)));
}

Bridge::Bridge(std::shared_ptr<MainQueue> mainQueue, Readers readers, std::shared_ptr<MotionReader> motion)
    : readers_(std::move(readers)), motion_(std::move(motion)), mainQueue_(std::move(mainQueue)) {}

Bridge::~Bridge() = default;

void Bridge::setWebView(std::weak_ptr<ScriptTarget> webView) {
    webView_ = std::move(webView);
}

void Bridge::scriptMessageReceived(const json& body) {
    if (!body.is_object() || body.empty()) return;
    auto type = body.find("type");
    if (type == body.end() || !type->is_string()) return;
    const auto& name = type->get_ref<const std::string&>();

    if (name == "describe") {
        // Answered at most once a tick: the first at once, any more before the next tick
        // merged into one answer then, so a storm costs little and the page still hears
        // an answer sent after its last describe.
        ensureTimer();
        if (describeHeld_) {
            describeOwed_ = true;
            return;
        }
        describe();
    } else if (name == "start") {
        start();
    } else if (name == "stop") {
        if (!running_) return;
        running_ = false;
        stopReaders();
    } else if (name == "motion") {
        auto on = body.find("on");
        if (on != body.end() && on->is_boolean() && on->get<bool>()) {
            startMotion();
        } else {
            stopMotion();
        }
    } else if (name == "routes" && routesHandler_) {
        auto routes = body.find("routes");
        const Result<void> set = routes != body.end() && routes->is_string()
                                     ? routesHandler_(routes->get<std::string>())
                                     : fail("routes: not a text");
        json answer{{"type", "routes"}, {"status", set ? "ok" : "error"}};
        if (!set) answer["message"] = set.error();
        send(answer);
        if (soundTarget_ && body.contains("sound")) soundTarget_->soundMessage(body);
    } else if ((name == "sound" || name == "soundRecord") && soundTarget_) {
        soundTarget_->soundMessage(body);
    }
}

void Bridge::describe() {
    describeHeld_ = true;
    wake_();  // the next tick lifts the hold, or answers what came meanwhile
    json channels = json::array();
    for (const auto& reader : readers_) {
        for (const auto& info : reader->channels()) channels.push_back(info.json());
    }
    json payload{{"type", "describe"}, {"channels", std::move(channels)}, {"motion", motion_->available()}};
    if (soundTarget_) payload["sound"] = soundTarget_->describeSound();
    send(payload);
    // A page loaded again while motion streams learns it is on, with its channels.
    if (motionOn_) send(motionPayload("on", std::nullopt));
}

void Bridge::start() {
    // The timer first: the emit callbacks handed out below use its Wake.
    ensureTimer();
    if (!running_) {
        running_ = true;
        for (const auto& reader : readers_) {
            if (reader->channels().empty()) continue;
            reader->start(makeEmit());
        }
    }
}

void Bridge::stopReaders() {
    // Every reader, including those never started: stop() is harmless on them.
    for (const auto& reader : readers_) {
        reader->stop();
        tellStopped(reader->channels());
    }
}

void Bridge::tellStopped(const std::vector<ChannelInfo>& channels) const {
    if (!stopTap_ || channels.empty()) return;
    std::vector<std::string> ids;
    ids.reserve(channels.size());
    for (const auto& info : channels) ids.push_back(info.id);
    stopTap_(ids);
}

void Bridge::startMotion() {
    ensureTimer();
    std::weak_ptr<Bridge> weak = weak_from_this();
    motion_->start(makeEmit(), [weak, generation = motionGeneration_](const std::string& status,
                                                                      const std::optional<std::string>& message) {
        auto self = weak.lock();
        if (!self) return;
        json payload = self->motionPayload(status, message);
        std::weak_ptr<Bridge> weakAgain = self;
        self->mainQueue_->post([weakAgain, generation, status, payload = std::move(payload)] {
            auto bridge = weakAgain.lock();
            if (!bridge || generation != bridge->motionGeneration_) return;
            bridge->motionOn_ = status == "on";
            if (status != "on") bridge->tellStopped(bridge->motion_->channels());
            bridge->send(payload);
        });
    });
}

void Bridge::stopMotion() {
    ++motionGeneration_;
    motionOn_ = false;
    motion_->stop();
    tellStopped(motion_->channels());
}

json Bridge::motionPayload(const std::string& status, const std::optional<std::string>& message) const {
    json payload{{"type", "motion"}, {"status", status}};
    if (message) payload["message"] = *message;
    if (status == "on") {
        json channels = json::array();
        for (const auto& info : motion_->channels()) channels.push_back(info.json());
        payload["channels"] = std::move(channels);
    }
    return payload;
}

void Bridge::ensureTimer() {
    if (timer_) return;
    timer_ = true;
    std::weak_ptr<Bridge> weak = weak_from_this();
    // Set before any emit callback exists, so reader threads read it without a lock.
    wake_ = mainQueue_->startGridTimer(deliveryInterval, [weak] {
        if (auto self = weak.lock()) self->flush();
    });
}

EmitCallback Bridge::makeEmit() {
    std::weak_ptr<Bridge> weak = weak_from_this();
    return [weak, tap = tap_](const std::string& id, double value) {
        if (!std::isfinite(value)) return;
        auto self = weak.lock();
        if (!self) return;
        if (tap) tap(id, value);
        self->store(id, value);
    };
}

void Bridge::store(const std::string& id, double value) {
    bool first;
    {
        std::lock_guard<std::mutex> guard(lock_);
        first = pending_.empty();
        pending_.insert_or_assign(id, value);
    }
    // The first reading since the last flush asks for the next tick; ticks with
    // nothing pending would only wake the main loop to send nothing.
    if (first) wake_();
}

void Bridge::flush() {
    if (describeOwed_) {
        describeOwed_ = false;
        describe();
    } else {
        describeHeld_ = false;
    }
    std::map<std::string, double> batch;
    {
        std::lock_guard<std::mutex> guard(lock_);
        batch.swap(pending_);
    }
    if (batch.empty()) return;
    json pairs = json::array();
    for (const auto& [id, value] : batch) pairs.push_back(json::array({id, value}));
    send(json{{"type", "readings"}, {"r", std::move(pairs)}});
}

std::optional<std::string> Bridge::deliveryScript(const json& payload) {
    std::string text;
    try {
        // Strict: text that is not UTF-8 fails here and the payload is dropped.
        text = payload.dump();
    } catch (const json::exception&) {
        return std::nullopt;
    }
    return "window.tonavirkNative && window.tonavirkNative.receive(" + text + ")";
}

void Bridge::send(const json& payload) {
    auto webView = webView_.lock();
    if (!webView) return;
    auto script = deliveryScript(payload);
    if (!script) return;
    webView->evaluateScript(*script);
}

void Bridge::shutdown() {
    if (running_) {
        running_ = false;
        stopReaders();
    }
    stopMotion();
}

}  // namespace tonavirk
