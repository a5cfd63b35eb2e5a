// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace tonavirk {

class DBusService;

// Where the desktop session can be asked for the user's idle time.
struct IdleEnvironment {
    std::string display;         // DISPLAY
    std::string sessionType;     // XDG_SESSION_TYPE
    std::string waylandDisplay;  // WAYLAND_DISPLAY
    std::string sessionBus;      // D-Bus address of the session bus, empty when none

    static IdleEnvironment fromProcess();
};

// Seconds since the user's last input. On an X11 session: the screen-saver
// extension on a display connection of our own. On Wayland: GNOME Mutter's idle
// monitor over the session bus, never waiting longer than 200 ms. Anywhere else, or when the
// source does not answer: nothing (never a made-up 0). Connections are made on
// first use, not at construction; a failed one is tried again after a while.
class IdleTime {
public:
    explicit IdleTime(IdleEnvironment env = IdleEnvironment::fromProcess());
    ~IdleTime();

    IdleTime(const IdleTime&) = delete;
    IdleTime& operator=(const IdleTime&) = delete;

    std::optional<double> seconds();

    struct X11;

private:
    IdleEnvironment env_;
    bool wayland_ = false;
    std::mutex mutex_;
    std::unique_ptr<X11> x11_;
    std::shared_ptr<DBusService> bus_;  // the session bus, made on first use
};

}  // namespace tonavirk
