// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace tonavirk {

// What a compositor's idle notification said last. Both Wayland idle protocols
// (ext-idle-notify-v1 and KDE's org_kde_kwin_idle) only tell when the seat has had no
// input for `timeout` ("idled") and when input comes again ("resumed"): no counter.
struct IdleNotifications {
    bool idle = false;                              // the last event was "idled"
    std::chrono::steady_clock::time_point since{};  // when it came (or the notification was made)
    std::chrono::milliseconds timeout{1000};
};

// Seconds since the last input: "idled" at t means none since t - timeout; until then,
// and from "resumed" on, the last input is less than `timeout` old, which reads as 0.
double idleSecondsFromNotifications(const IdleNotifications& notifications, std::chrono::steady_clock::time_point now);

// A Wayland connection of our own to the compositor at `display` (a WAYLAND_DISPLAY
// value: a socket name in XDG_RUNTIME_DIR or an absolute path), on a thread of its own,
// holding one idle notification on the first seat. Prefers ext-idle-notify-v1, else
// org_kde_kwin_idle (wlroots before 0.17, KWin).
class WaylandIdleMonitor {
public:
    enum class State { connecting, watching, failed };
    struct Status {
        State state = State::connecting;
        std::string protocol;  // the global in use, once watching
        std::string reason;    // why it failed
        bool lasting = false;  // failed for what this compositor is, not for a lost connection
        std::optional<double> seconds;
    };

    explicit WaylandIdleMonitor(std::string display,
                                std::chrono::milliseconds timeout = std::chrono::milliseconds(1000));
    ~WaylandIdleMonitor();

    WaylandIdleMonitor(const WaylandIdleMonitor&) = delete;
    WaylandIdleMonitor& operator=(const WaylandIdleMonitor&) = delete;

    Status status() const;

    struct Connection;

private:
    void run();
    void fail(std::string reason, bool lasting = false);

    std::string display_;
    std::chrono::milliseconds timeout_;
    int stop_ = -1;  // an eventfd that ends the thread
    mutable std::mutex mutex_;
    State state_ = State::connecting;
    std::string protocol_;
    std::string reason_;
    bool lasting_ = false;
    IdleNotifications notifications_;
    std::thread thread_;
};

}  // namespace tonavirk
