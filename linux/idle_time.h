// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/discovery.h"

namespace tonavirk {

class DBusService;
class DBusSubscription;
class WaylandIdleMonitor;

// Where the desktop session can be asked for the user's idle time.
struct IdleEnvironment {
    std::string display;         // DISPLAY
    std::string sessionType;     // XDG_SESSION_TYPE
    std::string waylandDisplay;  // WAYLAND_DISPLAY
    std::string sessionBus;      // D-Bus address of the session bus, empty when none
    std::string currentDesktop;  // XDG_CURRENT_DESKTOP, a colon-separated list
    bool waylandSocket = false;  // WAYLAND_SOCKET was given (a connection GTK takes for itself)

    static IdleEnvironment fromProcess();
};

enum class IdleSource {
    wayland,  // the compositor's idle notifications (ext-idle-notify-v1, org_kde_kwin_idle)
    mutter,   // GNOME Mutter's org.gnome.Mutter.IdleMonitor on the session bus
    kde,      // org.freedesktop.ScreenSaver's GetSessionIdleTime on the session bus (KDE)
    x11,      // X11's screen saver extension
};

// Which sources to ask, best first, and why each of the others cannot serve this session.
struct IdlePlan {
    std::vector<IdleSource> order;
    std::vector<std::pair<IdleSource, std::string>> leftOut;
};

// On Wayland: Mutter's monitor first on GNOME (an exact counter; Mutter 43 speaks no idle
// protocol), else the compositor's own notifications, then the D-Bus monitors; never X11
// (Xwayland sees only the input that goes to X11 windows). On X11: the extension alone.
// Neither: the D-Bus monitors.
IdlePlan planIdleSources(const IdleEnvironment& env);

// A short name for logs and `--sensors`.
std::string idleSourceName(IdleSource source);

// Seconds since the user's last input, from the first source of the plan that answers.
// Connections are made on first use, not at construction; a failed one is tried again
// after a while. D-Bus names are watched, never called while absent; a call never waits
// longer than 200 ms. Nothing answers: nothing (never a made-up 0). Each change of
// source and each source's reason is logged once.
class IdleTime {
public:
    explicit IdleTime(IdleEnvironment env = IdleEnvironment::fromProcess());
    ~IdleTime();

    IdleTime(const IdleTime&) = delete;
    IdleTime& operator=(const IdleTime&) = delete;

    std::optional<double> seconds();

    // The source in use and why each other one is not, as of the last reading.
    Discovery discovery();

    struct X11;
    struct BusName;

private:
    std::optional<double> read(IdleSource source);
    std::optional<double> readX11();
    std::optional<double> readWayland();
    std::optional<double> readBus(IdleSource source);
    void note(IdleSource source, std::string reason);

    IdleEnvironment env_;
    IdlePlan plan_;
    std::mutex mutex_;
    std::unique_ptr<X11> x11_;
    std::unique_ptr<WaylandIdleMonitor> wayland_;
    std::chrono::steady_clock::time_point waylandRetry_{};
    std::shared_ptr<DBusService> bus_;  // the session bus, made on first use
    std::map<IdleSource, std::shared_ptr<BusName>> names_;
    std::map<IdleSource, std::string> reasons_;  // why each source gave nothing last
    std::optional<IdleSource> inUse_;
    bool decided_ = false;
};

}  // namespace tonavirk
