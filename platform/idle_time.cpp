#include "platform/idle_time.h"

#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>
#include <gio/gio.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

namespace tonavirk {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kRetryAfter = std::chrono::seconds(10);
constexpr int kCallTimeoutMs = 200;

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
    env.sessionBus = envOr("DBUS_SESSION_BUS_ADDRESS");
    if (env.sessionBus.empty()) {
        // The per-user bus that systemd starts; never autolaunch a new one.
        auto runtime = envOr("XDG_RUNTIME_DIR");
        std::error_code ec;
        if (!runtime.empty() && std::filesystem::exists(runtime + "/bus", ec)) {
            env.sessionBus = "unix:path=" + runtime + "/bus";
        }
    }
    return env;
}

// Our own display connection, used only under IdleTime's mutex.
struct IdleTime::X11 {
    Display* display = nullptr;
    XScreenSaverInfo* info = nullptr;
    bool lost = false;  // set by Xlib when the connection breaks
    Clock::time_point retryAfter{};

    ~X11() {
        if (info) XFree(info);
        // A broken connection is left alone: Xlib has already torn it down.
        if (display && !lost) {
            release(display);
            XCloseDisplay(display);
        }
    }

    static void onConnectionLost(Display*, void* self) { static_cast<X11*>(self)->lost = true; }

    bool open(const std::string& name) {
        display = XOpenDisplay(name.c_str());
        if (!display) return false;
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

// The session bus connection is made on a thread of its own, so a bus that
// accepts but never answers cannot hold up a tick.
struct IdleTime::Bus {
    std::mutex mutex;
    GDBusConnection* connection = nullptr;
    bool connecting = false;
    Clock::time_point retryAfter{};

    ~Bus() {
        if (connection) g_object_unref(connection);
    }

    static void connect(std::shared_ptr<Bus> bus, std::string address) {
        GError* error = nullptr;
        auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                       G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
        GDBusConnection* c =
            g_dbus_connection_new_for_address_sync(address.c_str(), flags, nullptr, nullptr, &error);
        if (error) g_error_free(error);
        std::lock_guard lock(bus->mutex);
        bus->connecting = false;
        if (c) {
            bus->connection = c;
        } else {
            bus->retryAfter = Clock::now() + kRetryAfter;
        }
    }

    // A new reference to a live connection, or null (and a connection attempt started).
    GDBusConnection* acquire(const std::shared_ptr<Bus>& self, const std::string& address) {
        std::lock_guard lock(mutex);
        if (connection && g_dbus_connection_is_closed(connection)) {
            g_object_unref(connection);
            connection = nullptr;
            retryAfter = Clock::now() + kRetryAfter;
        }
        if (connection) return G_DBUS_CONNECTION(g_object_ref(connection));
        if (!connecting && Clock::now() >= retryAfter) {
            connecting = true;
            std::thread(&Bus::connect, self, address).detach();
        }
        return nullptr;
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
        if (!bus_) bus_ = std::make_shared<Bus>();
        GDBusConnection* c = bus_->acquire(bus_, env_.sessionBus);
        if (!c) return std::nullopt;
        GVariant* reply = g_dbus_connection_call_sync(
            c, "org.gnome.Mutter.IdleMonitor", "/org/gnome/Mutter/IdleMonitor/Core",
            "org.gnome.Mutter.IdleMonitor", "GetIdletime", nullptr, G_VARIANT_TYPE("(t)"),
            G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr, nullptr);
        g_object_unref(c);
        if (!reply) return std::nullopt;
        guint64 ms = 0;
        g_variant_get(reply, "(t)", &ms);
        g_variant_unref(reply);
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
