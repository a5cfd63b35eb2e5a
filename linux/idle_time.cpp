// SPDX-License-Identifier: GPL-3.0-or-later
#include "linux/idle_time.h"

#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <vector>

#include "linux/dbus_service.h"

namespace tonavirk {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kRetryAfter = std::chrono::seconds(10);
constexpr auto kCallTimeout = std::chrono::milliseconds(200);

std::string envOr(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

// Xlib's I/O error handler is process-wide and its default exits the process.
// Ours lets a lost connection of our own go by and hands the others on.
std::mutex ourDisplaysMutex;
std::vector<Display*> ourDisplays;
XIOErrorHandler previousIoHandler = nullptr;

int onIoError(Display* display) {
    {
        std::lock_guard lock(ourDisplaysMutex);
        if (std::find(ourDisplays.begin(), ourDisplays.end(), display) != ourDisplays.end()) return 0;
    }
    return previousIoHandler ? previousIoHandler(display) : 0;
}

void adopt(Display* display) {
    static std::once_flag installed;
    std::call_once(installed, [] { previousIoHandler = XSetIOErrorHandler(&onIoError); });
    std::lock_guard lock(ourDisplaysMutex);
    ourDisplays.push_back(display);
}

void release(Display* display) {
    std::lock_guard lock(ourDisplaysMutex);
    ourDisplays.erase(std::remove(ourDisplays.begin(), ourDisplays.end(), display), ourDisplays.end());
}

}  // namespace

IdleEnvironment IdleEnvironment::fromProcess() {
    IdleEnvironment env;
    env.display = envOr("DISPLAY");
    env.sessionType = envOr("XDG_SESSION_TYPE");
    env.waylandDisplay = envOr("WAYLAND_DISPLAY");
    env.sessionBus = DBusService::sessionBusAddress();
    return env;
}

// Our own display connection, used only under IdleTime's mutex.
struct IdleTime::X11 {
    Display* display = nullptr;
    int socket = -1;
    XScreenSaverInfo* info = nullptr;
    bool lost = false;  // set by Xlib when the connection breaks
    Clock::time_point retryAfter{};

    ~X11() {
        if (info) XFree(info);
        if (!display) return;
        if (lost) {
            // The call that met the I/O error left the display locked to its thread, so no
            // Xlib call may touch it again, XCloseDisplay included (it would wait forever
            // on another thread). Its socket is closed here; the rest, a few kilobytes, stays.
            ::close(socket);
        } else {
            XCloseDisplay(display);
        }
        release(display);
    }

    static void onConnectionLost(Display* /*unused*/, void* self) { static_cast<X11*>(self)->lost = true; }

    bool open(const std::string& name) {
        display = XOpenDisplay(name.c_str());
        if (!display) return false;
        socket = ConnectionNumber(display);
        // Without these Xlib exits the process when the server goes away.
        adopt(display);
        XSetIOErrorExitHandler(display, &X11::onConnectionLost, this);
        int event = 0, error = 0;
        if (!XScreenSaverQueryExtension(display, &event, &error)) return false;
        info = XScreenSaverAllocInfo();
        return info != nullptr;
    }

    std::optional<double> query() {
        if (!XScreenSaverQueryInfo(display, DefaultRootWindow(display), info) || lost) return std::nullopt;
        return static_cast<double>(info->idle) / 1000.0;
    }
};

IdleTime::IdleTime(IdleEnvironment env) : env_(std::move(env)) {
    wayland_ = env_.sessionType == "wayland" || !env_.waylandDisplay.empty();
}

IdleTime::~IdleTime() = default;

std::optional<double> IdleTime::seconds() {
    std::lock_guard lock(mutex_);

    if (wayland_) {
        // Xwayland's idle counter only sees input to X11 windows: ask the compositor.
        if (env_.sessionBus.empty()) return std::nullopt;
        // Connected in the background; until then, and whenever the bus or the monitor
        // does not answer in time, the tick goes without.
        if (!bus_) bus_ = DBusService::createForAddress(env_.sessionBus);
        static const DBusMethodCall getIdletime{.destination = "org.gnome.Mutter.IdleMonitor",
                                                .path = "/org/gnome/Mutter/IdleMonitor/Core",
                                                .interface = "org.gnome.Mutter.IdleMonitor",
                                                .method = "GetIdletime",
                                                .replyType = "(t)"};
        Variant reply = bus_->call(getIdletime, kCallTimeout);
        if (!reply) return std::nullopt;
        guint64 ms = 0;
        g_variant_get(reply.get(), "(t)", &ms);
        return static_cast<double>(ms) / 1000.0;
    }

    if (env_.display.empty()) return std::nullopt;
    if (x11_ && x11_->lost) {
        auto retry = Clock::now() + kRetryAfter;
        x11_ = std::make_unique<X11>();
        x11_->retryAfter = retry;
    }
    if (!x11_ || (!x11_->info && Clock::now() >= x11_->retryAfter)) {
        auto fresh = std::make_unique<X11>();
        if (!fresh->open(env_.display)) {
            // Keep no half-open connection; try again later.
            fresh = std::make_unique<X11>();
            fresh->retryAfter = Clock::now() + kRetryAfter;
        }
        x11_ = std::move(fresh);
    }
    if (!x11_->info) return std::nullopt;
    return x11_->query();
}

}  // namespace tonavirk
