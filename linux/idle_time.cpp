// SPDX-License-Identifier: GPL-3.0-or-later
#include "linux/idle_time.h"

#include <glib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <vector>

#include "linux/dbus_service.h"
#include "linux/wayland_idle.h"

// Last: Xlib's macros (None, Bool, Status) would clash with the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>

namespace tonavirk {

namespace {

using Clock = std::chrono::steady_clock;
// Every failed Wayland connection, X11 connection or D-Bus call waits this long before it is tried
// again.
constexpr auto kRetryAfter = std::chrono::seconds(10);
// This is the longest any one D-Bus call may block seconds(), which holds IdleTime's mutex while
// it waits. It matches the 200 ms in readBus's message.
constexpr auto kCallTimeout = std::chrono::milliseconds(200);

// An unset variable and an empty one both come back as the empty string, and every check in this
// file reads that as absent.
std::string envOr(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

// Xlib's I/O error handler is process-wide and its default exits the process.
// Ours lets a lost connection of our own go by and hands the others on.
std::mutex ourDisplaysMutex;
// Displays opened here, whose I/O errors onIoError swallows. Guarded by ourDisplaysMutex because
// the handler runs on whatever thread met the error.
std::vector<Display*> ourDisplays;
// The handler that was in place before ours, called for every display not in ourDisplays; null
// when there was none.
XIOErrorHandler previousIoHandler = nullptr;

// Returning 0 for one of our displays keeps the previous handler, whose default exits the process,
// from ever seeing it. The display's own exit handler, set in X11::open, then marks the connection
// lost.
int onIoError(Display* display) {
    {
        std::lock_guard lock(ourDisplaysMutex);
        if (std::find(ourDisplays.begin(), ourDisplays.end(), display) != ourDisplays.end()) return 0;
    }
    return previousIoHandler ? previousIoHandler(display) : 0;
}

// The handler is installed only once, so the handler captured as previous is never our own. Each
// later display is just added to the list.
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
    env.currentDesktop = envOr("XDG_CURRENT_DESKTOP");
    env.waylandSocket = !envOr("WAYLAND_SOCKET").empty();
    return env;
}

namespace {

// Exact, case-sensitive match against one colon-separated entry. For "ubuntu:GNOME": start 0 and
// end 6 give "ubuntu", no match; start 7 and end 12 give "GNOME", a match. The <= lets the last
// entry be compared, even an empty one after a trailing colon.
bool onDesktop(const std::string& list, const std::string& desktop) {
    std::size_t start = 0;
    while (start <= list.size()) {
        const std::size_t end = std::min(list.find(':', start), list.size());
        if (list.compare(start, end - start, desktop) == 0) return true;
        start = end + 1;
    }
    return false;
}

bool isWaylandSession(const IdleEnvironment& env) {
    return !env.waylandDisplay.empty() || env.sessionType == "wayland";
}

}  // namespace

// For example, Wayland on GNOME with a bus gives mutter, kde, wayland, and Wayland elsewhere gives
// wayland, mutter, kde. X11 gives x11 alone. Neither gives mutter, kde, or nothing without a bus.
// Each source not in order lands in leftOut with its reason.
IdlePlan planIdleSources(const IdleEnvironment& env) {
    IdlePlan plan;
    const bool wayland = isWaylandSession(env);
    const bool gnome = onDesktop(env.currentDesktop, "GNOME");
    const auto use = [&](IdleSource source) { plan.order.push_back(source); };
    const auto leave = [&](IdleSource source, std::string why) { plan.leftOut.emplace_back(source, std::move(why)); };

    // Both D-Bus sources are dropped together when there is no bus address, so each later useBus()
    // adds nothing.
    std::vector<IdleSource> bus = {IdleSource::mutter, IdleSource::kde};
    if (env.sessionBus.empty()) {
        for (auto source : bus) leave(source, "no session bus");
        bus.clear();
    }
    const auto useBus = [&] {
        for (auto source : bus) use(source);
    };

    if (wayland) {
        const bool busFirst = gnome && !bus.empty();
        if (busFirst) useBus();
        if (env.waylandSocket) {
            leave(IdleSource::wayland, "WAYLAND_SOCKET hands the one connection to GTK");
        } else {
            use(IdleSource::wayland);
        }
        if (!busFirst) useBus();
        leave(IdleSource::x11, env.display.empty() ? "a Wayland session without DISPLAY"
                                                   : "a Wayland session: Xwayland sees only input to X11 windows");
        return plan;
    }
    leave(IdleSource::wayland, "not a Wayland session (no WAYLAND_DISPLAY)");
    if (env.display.empty()) {
        leave(IdleSource::x11, "no X11 display (no DISPLAY)");
        useBus();
        return plan;
    }
    // The extension sees all of an X11 session's input; no bus connection is kept for less.
    use(IdleSource::x11);
    // On X11 the bus sources are left out even when a bus exists, so no D-Bus connection is made
    // there.
    for (auto source : bus) leave(source, "an X11 session: its screen saver extension sees all input");
    return plan;
}

std::string idleSourceName(IdleSource source) {
    switch (source) {
        case IdleSource::wayland:
            return "the compositor's idle notifications over Wayland";
        case IdleSource::mutter:
            return "GNOME Mutter's idle monitor (org.gnome.Mutter.IdleMonitor)";
        case IdleSource::kde:
            return "the session's idle time (org.freedesktop.ScreenSaver, KDE)";
        case IdleSource::x11:
            return "X11's screen saver extension";
    }
    return {};
}

// Our own display connection, used only under IdleTime's mutex.
struct IdleTime::X11 {
    Display* display = nullptr;
    // This is kept apart from display because, after a lost connection, the socket must be closed
    // without calling into Xlib.
    int socket = -1;
    XScreenSaverInfo* info = nullptr;
    bool lost = false;  // set by Xlib when the connection breaks
    // While info is null, readX11 opens no new connection before this time. The zero default lets
    // the first attempt go at once.
    Clock::time_point retryAfter{};

    // release comes last, so an I/O error met inside XCloseDisplay still finds the display in
    // ourDisplays and is swallowed.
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

    // On failure, display may already be set and adopted while info stays null. readX11 tells the
    // two failures apart by display, then drops the object, whose destructor closes and releases
    // it.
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

    // lost is checked after the call because that call may itself meet the I/O error and set it.
    // info->idle is in milliseconds, so 12500 becomes 12.5 seconds.
    std::optional<double> query() {
        if (!XScreenSaverQueryInfo(display, DefaultRootWindow(display), info) || lost) return std::nullopt;
        return static_cast<double>(info->idle) / 1000.0;
    }
};

// Whether a well-known name has an owner, as the bus last said; written on the bus's thread.
struct IdleTime::BusName {
    enum Presence { unknown, absent, present };
    std::atomic<int> presence{unknown};
    std::atomic<unsigned> changes{0};  // a new owner may answer what the last one did not
    // Unlike the two atomics, this is read and written only under IdleTime's mutex.
    unsigned changesSeen = 0;
    Clock::time_point retryAfter{};  // a failed call is not made again before this (unless the owner changes)
    std::unique_ptr<DBusSubscription> watch;
};

// env_ is declared before plan_, so it is already built when planIdleSources reads it. Reordering
// those members would plan from an unbuilt one.
IdleTime::IdleTime(IdleEnvironment env) : env_(std::move(env)), plan_(planIdleSources(env_)) {}

IdleTime::~IdleTime() = default;

// A reason is logged only when it changes, and an empty one never is. Storing the empty string on
// success lets the same failure be logged again after an answer.
void IdleTime::note(IdleSource source, std::string reason) {
    auto& last = reasons_[source];
    if (last == reason) return;
    last = std::move(reason);
    if (!last.empty()) {
        g_log("tonavirk", G_LOG_LEVEL_DEBUG, "idle time: not from %s: %s", idleSourceName(source).c_str(),
              last.c_str());
    }
}

// Reading stops at the first source that answers, so later sources are neither read nor connected
// while an earlier one works. The source is logged on the first call and on every change,
// including to none.
std::optional<double> IdleTime::seconds() {
    std::lock_guard lock(mutex_);
    std::optional<IdleSource> used;
    std::optional<double> value;
    for (const IdleSource source : plan_.order) {
        value = read(source);
        if (value) {
            used = source;
            break;
        }
    }
    if (!decided_ || used != inUse_) {
        decided_ = true;
        inUse_ = used;
        if (used) {
            g_log("tonavirk", G_LOG_LEVEL_DEBUG, "idle time: from %s", idleSourceName(*used).c_str());
        } else {
            g_log("tonavirk", G_LOG_LEVEL_DEBUG, "idle time: no source answers");
        }
    }
    return value;
}

std::optional<double> IdleTime::read(IdleSource source) {
    switch (source) {
        case IdleSource::x11:
            return readX11();
        case IdleSource::wayland:
            return readWayland();
        case IdleSource::mutter:
        case IdleSource::kde:
            return readBus(source);
    }
    return std::nullopt;
}

std::optional<double> IdleTime::readWayland() {
    const std::string name = env_.waylandDisplay.empty() ? "wayland-0" : env_.waylandDisplay;
    if (!wayland_) {
        if (Clock::now() < waylandRetry_) return std::nullopt;
        wayland_ = std::make_unique<WaylandIdleMonitor>(name);
    }
    const auto status = wayland_->status();
    switch (status.state) {
        case WaylandIdleMonitor::State::connecting:
            note(IdleSource::wayland, "connecting to " + name);
            break;
        case WaylandIdleMonitor::State::watching:
            note(IdleSource::wayland, "");
            return status.seconds;
        case WaylandIdleMonitor::State::failed:
            note(IdleSource::wayland, status.reason);
            // A compositor without the protocols will not grow them; one that went away may
            // come back, or another take its place.
            if (status.lasting) return std::nullopt;
            // A failure that may pass drops the monitor, so a new one is built once kRetryAfter
            // has passed. A lasting failure keeps the monitor, so it reports failed on every call
            // and is never rebuilt.
            wayland_.reset();
            waylandRetry_ = Clock::now() + kRetryAfter;
            break;
    }
    return std::nullopt;
}

std::optional<double> IdleTime::readBus(IdleSource source) {
    struct Monitor {
        const char* name;
        const char* path;
        const char* method;
        const char* replyType;
    };
    // Mutter answers with a 64-bit count ("(t)") and the ScreenSaver interface with a 32-bit one
    // ("(u)"), both in milliseconds. These types must match the g_variant_get formats below.
    const Monitor monitor =
        source == IdleSource::mutter
            ? Monitor{"org.gnome.Mutter.IdleMonitor", "/org/gnome/Mutter/IdleMonitor/Core", "GetIdletime", "(t)"}
            : Monitor{"org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver", "GetSessionIdleTime", "(u)"};
    // Connected in the background; until then the tick goes without.
    if (!bus_) bus_ = DBusService::createForAddress(env_.sessionBus);
    // One bus connection serves both Mutter and KDE. Each source gets its own BusName and name
    // watch, made on its first read.
    auto& name = names_[source];
    if (!name) {
        name = std::make_shared<BusName>();
        BusName* watched = name.get();
        // The callback runs on the bus's thread and touches only the two atomics, through a raw
        // pointer to the BusName that names_ holds.
        name->watch = bus_->watchName(monitor.name, name, [watched](bool present) {
            watched->presence = present ? BusName::present : BusName::absent;
            ++watched->changes;
        });
    }
    switch (name->presence.load()) {
        case BusName::unknown:
            note(source, "waiting for the session bus to answer");
            return std::nullopt;
        case BusName::absent:
            note(source, bus_->connected() ? std::string(monitor.name) + " is not on the session bus"
                                           : "no session bus answers at " + env_.sessionBus);
            return std::nullopt;
        default:
            break;
    }
    // Any owner change since the last read clears the back-off, so a newly started service is
    // asked at once.
    if (const unsigned changes = name->changes; changes != name->changesSeen) {
        name->changesSeen = changes;
        name->retryAfter = {};
    }
    if (Clock::now() < name->retryAfter) return std::nullopt;
    const DBusMethodCall call{.destination = monitor.name,
                              .path = monitor.path,
                              .interface = monitor.name,
                              .method = monitor.method,
                              .replyType = monitor.replyType};
    // The call blocks for at most kCallTimeout. An empty reply means an error or a timeout.
    Variant reply = bus_->call(call, kCallTimeout);
    if (!reply) {
        note(source, std::string(monitor.name) + " did not answer " + monitor.method + " (an error, or over 200 ms)");
        name->retryAfter = Clock::now() + kRetryAfter;
        return std::nullopt;
    }
    note(source, "");
    if (source == IdleSource::mutter) {
        guint64 ms = 0;
        g_variant_get(reply.get(), "(t)", &ms);
        return static_cast<double>(ms) / 1000.0;
    }
    guint32 ms = 0;
    g_variant_get(reply.get(), "(u)", &ms);
    return static_cast<double>(ms) / 1000.0;
}

std::optional<double> IdleTime::readX11() {
    // A lost connection is replaced by an empty X11 whose retryAfter delays the reopen. Destroying
    // the old one closes its socket and removes it from ourDisplays.
    if (x11_ && x11_->lost) {
        note(IdleSource::x11, "the X server at " + env_.display + " ended the connection");
        auto retry = Clock::now() + kRetryAfter;
        x11_ = std::make_unique<X11>();
        x11_->retryAfter = retry;
    }
    // A new connection is opened when there is no object yet, or when the object is an empty
    // placeholder whose wait has passed. A working connection has info and is never reopened.
    if (!x11_ || (!x11_->info && Clock::now() >= x11_->retryAfter)) {
        auto fresh = std::make_unique<X11>();
        if (!fresh->open(env_.display)) {
            note(IdleSource::x11, fresh->display ? "the X server at " + env_.display + " has no screen saver extension"
                                                 : "no X server answers at " + env_.display);
            // Keep no half-open connection; try again later.
            fresh = std::make_unique<X11>();
            fresh->retryAfter = Clock::now() + kRetryAfter;
        }
        x11_ = std::move(fresh);
    }
    if (!x11_->info) return std::nullopt;
    auto value = x11_->query();
    // Only a successful query clears the reason; a failed one on a live connection leaves the last
    // reason in place.
    if (value) note(IdleSource::x11, "");
    return value;
}

// The report comes from state left by seconds(). Before any reading, each source in the order
// reads "not asked yet".
Discovery IdleTime::discovery() {
    std::lock_guard lock(mutex_);
    Discovery d;
    d.subject = "idle time";
    const auto where = [&](IdleSource source) -> std::string {
        switch (source) {
            case IdleSource::wayland: {
                const std::string name = env_.waylandDisplay.empty() ? "wayland-0" : env_.waylandDisplay;
                const std::string protocol = wayland_ ? wayland_->status().protocol : std::string();
                return "WAYLAND_DISPLAY " + name + (protocol.empty() ? "" : ", " + protocol);
            }
            case IdleSource::mutter:
                return "org.gnome.Mutter.IdleMonitor on the session bus";
            case IdleSource::kde:
                return "org.freedesktop.ScreenSaver on the session bus";
            case IdleSource::x11:
                return "DISPLAY " + env_.display;
        }
        return {};
    };
    std::string why;
    for (const IdleSource source : plan_.order) {
        if (inUse_ == source) {
            const std::string protocol =
                source == IdleSource::wayland && wayland_ ? wayland_->status().protocol : std::string();
            d.found.push_back({idleSourceName(source), where(source), protocol});
            d.note("from " + idleSourceName(source) + " at " + where(source));
            continue;
        }
        const auto reason = reasons_.find(source);
        std::string text = reason == reasons_.end() || reason->second.empty()
                               ? (inUse_ ? "not needed: a source before it answers" : "not asked yet")
                               : reason->second;
        // When nothing answers, distinct reasons are joined with "; " into d.absent, and a reason
        // already contained in the text is not repeated.
        if (!inUse_ && why.find(text) == std::string::npos) why += (why.empty() ? "" : "; ") + text;
        d.note("not from " + idleSourceName(source) + ": " + text);
    }
    for (const auto& [source, reason] : plan_.leftOut) {
        d.note("not from " + idleSourceName(source) + ": " + reason);
        if (!inUse_ && why.find(reason) == std::string::npos) why += (why.empty() ? "" : "; ") + reason;
    }
    // why is empty only when the plan holds no source at all.
    if (!inUse_) d.absent = why.empty() ? "no source for this session" : why;
    return d;
}

}  // namespace tonavirk
