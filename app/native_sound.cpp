// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/native_sound.h"

#include <glib.h>
#include <sched.h>

#include "app/download_naming.h"
#include "app/user_folders.h"
#include "output/sound/pipewire_output.h"

namespace tonavirk {

using nlohmann::json;
using sound::SoundEngine;

namespace {

// How long a probe answer is reused by describeSound before the server is asked again.
constexpr auto probeKept = std::chrono::seconds(2);

std::optional<std::string> probeServer() {
    auto answer = sound::probePipeWire();
    // A string from the PipeWire probe is the reason no server answers. Any other answer means one
    // does, and is returned as no reason.
    if (auto* why = std::get_if<std::string>(&answer)) return *why;
    return std::nullopt;
}

const char* policyName(int policy) {
    switch (policy) {
        case SCHED_FIFO:
            return "SCHED_FIFO";
        case SCHED_RR:
            return "SCHED_RR";
        // Every policy other than FIFO and RR is logged as SCHED_OTHER.
        default:
            return "SCHED_OTHER";
    }
}

}  // namespace

std::shared_ptr<NativeSound> NativeSound::create(std::shared_ptr<MainQueue> mainQueue, ToPage toPage,
                                                 sound::OpenOutput open, Probe probe, Downloads downloads) {
    // The constructor is private so each instance lives in a shared_ptr, which the loss callback's
    // weak_from_this needs.
    auto self = std::shared_ptr<NativeSound>(new NativeSound(std::move(mainQueue), std::move(toPage), std::move(open),
                                                             std::move(probe), std::move(downloads)));
    std::weak_ptr<NativeSound> weak = self;
    // The timer holds only a weak pointer, so it never keeps the sound alive, and a tick after
    // destruction does nothing.
    self->wake_ = self->mainQueue_->startGridTimer(reportInterval, [weak] {
        if (auto sound = weak.lock()) sound->tick();
    });
    return self;
}

NativeSound::NativeSound(std::shared_ptr<MainQueue> mainQueue, ToPage toPage, sound::OpenOutput open, Probe probe,
                         Downloads downloads)
    : mainQueue_(std::move(mainQueue)),
      toPage_(std::move(toPage)),
      probe_(probe ? std::move(probe) : Probe(probeServer)),
      downloads_(downloads ? std::move(downloads) : Downloads(downloadsFolder)),
      engine_(open ? std::move(open) : sound::OpenOutput([](sound::RenderTarget& target, sound::OutputLost lost) {
                  return sound::openPipeWireOutput(target, std::move(lost));
              }),
              // The output's own thread: the main thread takes it from here.
              [this](const std::string& why) {
                  std::weak_ptr<NativeSound> weak = weak_from_this();
                  mainQueue_->post([weak, why] {
                      if (auto self = weak.lock()) self->lost(why);
                  });
              }) {}

// The engine, going, closes the stream and any recording with it.
NativeSound::~NativeSound() = default;

json NativeSound::describeSound() {
    // A running stream answers available without a probe. Otherwise the cached probe is refreshed
    // once it is older than probeKept, so calls at 0 s, 1.5 s and 2.5 s probe at 0 s and 2.5 s
    // only.
    if (engine_.streaming()) return json{{"available", true}};
    const auto now = std::chrono::steady_clock::now();
    if (!probed_ || now - probed_->first > probeKept) probed_.emplace(now, probe_());
    json answer{{"available", !probed_->second}};
    if (probed_->second) answer["message"] = *probed_->second;
    return answer;
}

void NativeSound::soundMessage(const json& body) {
    const auto type = body.value("type", std::string());
    const auto text = body.find("sound");
    if (type == "soundRecord") {
        const auto on = body.find("on");
        // Recording turns on only for a boolean true "on". A missing or non-string "sound"
        // suggests an empty name, which record replaces with the default.
        record(on != body.end() && on->is_boolean() && on->get<bool>(),
               text != body.end() && text->is_string() ? text->get<std::string>() : std::string());
        return;
    }
    if (text == body.end() || !text->is_string()) {
        toPage_(json{{"type", "sound"}, {"status", "error"}, {"message", "sound: not a text"}});
        return;
    }
    configure(text->get<std::string>());
}

json NativeSound::statePayload(const SoundEngine::Answer& answer) const {
    // The status is "error" when the engine refused the text, yet "state" always carries the
    // engine's actual state.
    json payload{{"type", "sound"}, {"status", answer.refused ? "error" : sound::stateName(answer.state)}};
    payload["state"] = sound::stateName(answer.state);
    if (!answer.message.empty()) payload["message"] = answer.message;
    if (auto stats = engine_.stats()) {
        payload["rate"] = stats->sampleRate;
        payload["period"] = stats->period;
    }
    return payload;
}

void NativeSound::configure(const std::string& text) {
    const bool wasStreaming = engine_.streaming();
    const auto answer = engine_.configure(text);
    // Any state but playing ends a recording first, so the page hears of the stop before it gets
    // the new state.
    if (answer.state != SoundEngine::State::playing && recording_) finishRecording("the native sound stopped");
    if (engine_.streaming() && !wasStreaming) {
        if (auto stats = engine_.stats()) {
            g_log("tonavirk", G_LOG_LEVEL_DEBUG, "native sound: PipeWire stream at %.0f Hz", stats->sampleRate);
        }
    }
    // An unavailable engine clears the cached probe, so the next describe asks the server afresh.
    if (answer.state == SoundEngine::State::unavailable) probed_.reset();
    toPage_(statePayload(answer));
    wake_();
}

void NativeSound::record(bool on, const std::string& suggested) {
    if (!on) {
        finishRecording(nullptr);
        return;
    }
    // A second start while recording is ignored, with no reply.
    if (recording_) return;
    json answer{{"type", "soundRecord"}};
    std::string name = usableDownloadName(suggested);
    // A usable name that is empty or lacks the .wav ending is replaced by tonavirk-sound.wav.
    if (name.empty() || !name.ends_with(".wav")) name = "tonavirk-sound.wav";
    const auto folder = downloads_();
    std::optional<std::filesystem::path> path = folder ? reserveDownloadPath(*folder, name) : std::nullopt;
    if (!path) {
        answer["status"] = "error";
        answer["message"] = "There is no Downloads folder to record into.";
    } else if (auto error = engine_.startRecording(*path)) {
        std::error_code ignored;
        // The reserved file is removed when the engine refuses to record into it; a failure to
        // remove it is ignored.
        std::filesystem::remove(*path, ignored);
        answer["status"] = "error";
        answer["message"] = "The sound could not be recorded: " + *error + ".";
    } else {
        recording_ = path;
        answer["status"] = "recording";
    }
    toPage_(answer);
}

void NativeSound::finishRecording(const char* why) {
    if (!recording_) return;
    const auto frames = engine_.stopRecording();
    json answer{{"type", "soundRecord"}};
    // Zero frames reports "empty". Otherwise only the file name, not the folder, goes to the page.
    if (frames == 0) {
        answer["status"] = "empty";
    } else {
        answer["status"] = "saved";
        answer["name"] = recording_->filename().string();
    }
    if (why) answer["message"] = why;
    recording_.reset();
    toPage_(answer);
}

void NativeSound::lost(const std::string& why) {
    // A loss reported while no stream runs does nothing. Otherwise the recording is closed and the
    // stats are logged before the engine is told the output is gone.
    if (!engine_.streaming()) return;
    if (recording_) finishRecording("the sound server went away");
    logStats();
    engine_.outputLost(why);
    probed_.reset();
    g_log("tonavirk", G_LOG_LEVEL_DEBUG, "native sound: %s; the page plays its own sound", why.c_str());
    toPage_(json{{"type", "sound"},
                 {"status", "lost"},
                 {"state", "lost"},
                 {"message", "Low-latency sound stopped: " + why + "; the page plays its own sound."}});
}

void NativeSound::tick() {
    engine_.collect();
    // The engine can end a recording on its own; seeing it stopped here reports the file as full.
    if (recording_ && !engine_.recording()) finishRecording("the recording was full (5 minutes)");
    if (engine_.state() != SoundEngine::State::playing) {
        // No voice report is sent outside playing, and once the stream is gone too, wake_ is no
        // longer called.
        if (engine_.streaming()) wake_();  // fading out: collect again
        return;
    }
    json payload{{"type", "sound"}, {"status", "playing"}, {"state", "playing"}, {"voices", engine_.voiceReport()}};
    if (auto stats = engine_.stats()) {
        payload["rate"] = stats->sampleRate;
        payload["period"] = stats->period;
        payload["xruns"] = stats->xruns;
        payload["late"] = stats->late;
        // Xruns are logged at most once per 50 new ones. With 0 shown, 51 logs and sets 51 as
        // shown, and the next log waits for 102.
        if (stats->xruns > shownXruns_ + 50) {
            shownXruns_ = stats->xruns;
            g_log("tonavirk", G_LOG_LEVEL_DEBUG, "native sound: %llu xruns, %llu late cycles so far",
                  static_cast<unsigned long long>(stats->xruns), static_cast<unsigned long long>(stats->late));
        }
    }
    toPage_(payload);
    wake_();
}

void NativeSound::logStats() {
    auto stats = engine_.stats();
    // A stream that never ran a cycle logs nothing.
    if (!stats || stats->cycles == 0) return;
    g_log("tonavirk", G_LOG_LEVEL_DEBUG,
          "native sound: %llu cycles of %u frames at %.0f Hz, %llu xruns, %llu late (worst wake-up %.2f ms), %s "
          "priority %d",
          static_cast<unsigned long long>(stats->cycles), stats->period, stats->sampleRate,
          static_cast<unsigned long long>(stats->xruns), static_cast<unsigned long long>(stats->late),
          stats->worstWakeMs, policyName(stats->schedPolicy), stats->schedPriority);
}

void NativeSound::stop() {
    // The recording is closed and the stats are logged before the engine stops.
    if (recording_) finishRecording(nullptr);
    logStats();
    engine_.stop();
}

}  // namespace tonavirk
