// SPDX-License-Identifier: GPL-3.0-or-later
#include "linux/wayland_idle.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>

#include "ext-idle-notify-v1-client-protocol.h"
#include "kde-idle-client-protocol.h"

namespace tonavirk {

using Clock = std::chrono::steady_clock;

double idleSecondsFromNotifications(const IdleNotifications& notifications, Clock::time_point now) {
    // Not idle, or no event yet, counts as 0 seconds.
    if (!notifications.idle) return 0.0;
    // The compositor reports idle only after `timeout` without input, so that time is added back.
    // Example: a 30 s timeout with the idle event 5 s ago gives 35 s.
    const auto idleFor = now - notifications.since + notifications.timeout;
    return std::max(0.0, std::chrono::duration<double>(idleFor).count());
}

// The objects of one connection, used on the monitor's thread only.
struct WaylandIdleMonitor::Connection {
    // Lets event callbacks write into the monitor's shared notifications under its mutex.
    WaylandIdleMonitor* monitor = nullptr;
    wl_display* display = nullptr;
    wl_registry* registry = nullptr;
    wl_seat* seat = nullptr;
    ext_idle_notifier_v1* notifier = nullptr;
    org_kde_kwin_idle* kdeIdle = nullptr;
    ext_idle_notification_v1* notification = nullptr;
    org_kde_kwin_idle_timeout* kdeTimeout = nullptr;
    bool synced = false;

    ~Connection() {
        // Child objects are destroyed before the display is disconnected, because disconnecting
        // frees the connection they were made on.
        if (notification) ext_idle_notification_v1_destroy(notification);
        // The KDE timeout object is ended with its release request rather than destroyed.
        if (kdeTimeout) org_kde_kwin_idle_timeout_release(kdeTimeout);
        if (notifier) ext_idle_notifier_v1_destroy(notifier);
        if (kdeIdle) org_kde_kwin_idle_destroy(kdeIdle);
        if (seat) wl_seat_destroy(seat);
        if (registry) wl_registry_destroy(registry);
        if (display) wl_display_disconnect(display);
    }

    static void global(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
                       std::uint32_t /*version*/) {
        // Only the first global of each interface is bound; for example, a second seat is ignored.
        auto* self = static_cast<Connection*>(data);
        // Version 1 of each is all that is used.
        if (!self->seat && std::strcmp(interface, wl_seat_interface.name) == 0) {
            self->seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
        } else if (!self->notifier && std::strcmp(interface, ext_idle_notifier_v1_interface.name) == 0) {
            self->notifier = static_cast<ext_idle_notifier_v1*>(
                wl_registry_bind(registry, name, &ext_idle_notifier_v1_interface, 1));
        } else if (!self->kdeIdle && std::strcmp(interface, org_kde_kwin_idle_interface.name) == 0) {
            self->kdeIdle =
                static_cast<org_kde_kwin_idle*>(wl_registry_bind(registry, name, &org_kde_kwin_idle_interface, 1));
        }
    }
    // Globals that disappear are ignored.
    static void globalRemove(void* /*data*/, wl_registry* /*registry*/, std::uint32_t /*name*/) {}

    static void synced_(void* data, wl_callback* callback, std::uint32_t /*serial*/) {
        static_cast<Connection*>(data)->synced = true;
        // A sync callback fires only once, so it is destroyed here.
        wl_callback_destroy(callback);
    }

    void notify(bool idle) {
        // Callbacks run on the monitor's thread while status() reads from other threads, hence the
        // lock. `since` records the moment of the change, for use in idleSecondsFromNotifications.
        std::lock_guard lock(monitor->mutex_);
        monitor->notifications_.idle = idle;
        monitor->notifications_.since = Clock::now();
    }
    static void idled(void* data, ext_idle_notification_v1* /*unused*/) {
        static_cast<Connection*>(data)->notify(true);
    }
    static void resumed(void* data, ext_idle_notification_v1* /*unused*/) {
        static_cast<Connection*>(data)->notify(false);
    }
    static void kdeIdled(void* data, org_kde_kwin_idle_timeout* /*unused*/) {
        static_cast<Connection*>(data)->notify(true);
    }
    static void kdeResumed(void* data, org_kde_kwin_idle_timeout* /*unused*/) {
        static_cast<Connection*>(data)->notify(false);
    }
};

namespace {

// The function pointers must follow the order of each interface's events.
const wl_registry_listener registryListener = {&WaylandIdleMonitor::Connection::global,
                                               &WaylandIdleMonitor::Connection::globalRemove};
const wl_callback_listener syncListener = {&WaylandIdleMonitor::Connection::synced_};
const ext_idle_notification_v1_listener notificationListener = {&WaylandIdleMonitor::Connection::idled,
                                                                &WaylandIdleMonitor::Connection::resumed};
const org_kde_kwin_idle_timeout_listener kdeTimeoutListener = {&WaylandIdleMonitor::Connection::kdeIdled,
                                                               &WaylandIdleMonitor::Connection::kdeResumed};

// events: something was dispatched; stopped: the stop eventfd fired; broken: the connection
// failed.
enum class Turn { events, stopped, broken };

// Waits for the compositor's next events (or the stop) and dispatches them.
Turn dispatchOnce(wl_display* display, int stop) {
    // prepare_read fails while events are already queued, so those are dispatched first; otherwise
    // the wait could block with work pending.
    while (wl_display_prepare_read(display) != 0) {
        if (wl_display_dispatch_pending(display) < 0) return Turn::broken;
    }
    // EAGAIN means the socket's send buffer is full; the rest is sent on a later turn, so that
    // case is not a failure.
    if (wl_display_flush(display) < 0 && errno != EAGAIN) {
        wl_display_cancel_read(display);
        return Turn::broken;
    }
    // Waits, with no timeout, on the compositor's socket and on the stop eventfd.
    pollfd fds[2] = {{wl_display_get_fd(display), POLLIN, 0}, {stop, POLLIN, 0}};
    int n = 0;
    do {
        n = ::poll(fds, 2, -1);
    } while (n < 0 && errno == EINTR);
    // The stop wins even when the socket is readable too. A prepared read must be cancelled when
    // it is not read, or libwayland stays waiting for it.
    if (n < 0 || (fds[1].revents & POLLIN)) {
        wl_display_cancel_read(display);
        return n < 0 ? Turn::broken : Turn::stopped;
    }
    if (wl_display_read_events(display) < 0) return Turn::broken;
    return wl_display_dispatch_pending(display) < 0 ? Turn::broken : Turn::events;
}

// Sends a sync and dispatches until the compositor has answered it.
Turn roundtrip(WaylandIdleMonitor::Connection& c, int stop) {
    // The sync is answered only after the compositor has handled every earlier request, so once
    // `synced` is set, all events those requests caused have been dispatched.
    c.synced = false;
    wl_callback_add_listener(wl_display_sync(c.display), &syncListener, &c);
    while (!c.synced) {
        if (const Turn turn = dispatchOnce(c.display, stop); turn != Turn::events) return turn;
    }
    return Turn::events;
}

}  // namespace

WaylandIdleMonitor::WaylandIdleMonitor(std::string display, std::chrono::milliseconds timeout)
    : display_(std::move(display)), timeout_(timeout) {
    notifications_.timeout = timeout_;
    // The destructor writes to this eventfd to wake the thread out of poll.
    stop_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stop_ < 0) {
        // Without the eventfd no thread is started, so the monitor stays failed for good.
        state_ = State::failed;
        reason_ = std::string("no eventfd: ") + std::strerror(errno);
        return;
    }
    // Started last, after every member the thread reads has been set.
    thread_ = std::thread([this] { run(); });
}

WaylandIdleMonitor::~WaylandIdleMonitor() {
    if (thread_.joinable()) {
        // Writing 1 makes the eventfd readable, so dispatchOnce returns stopped, run() ends and
        // join returns.
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(stop_, &one, sizeof one);
        thread_.join();
    }
    if (stop_ >= 0) ::close(stop_);
}

WaylandIdleMonitor::Status WaylandIdleMonitor::status() const {
    std::lock_guard lock(mutex_);
    // Seconds are given only while watching; any other state reports none.
    Status status{state_, protocol_, reason_, lasting_, std::nullopt};
    if (state_ == State::watching) status.seconds = idleSecondsFromNotifications(notifications_, Clock::now());
    return status;
}

// `lasting` is true only when the compositor offers neither idle protocol; other failures are
// reported as not lasting.
void WaylandIdleMonitor::fail(std::string reason, bool lasting) {
    std::lock_guard lock(mutex_);
    state_ = State::failed;
    reason_ = std::move(reason);
    lasting_ = lasting;
}

void WaylandIdleMonitor::run() {
    // The connection lives on this thread's stack, so its destructor releases every Wayland object
    // on whatever path run() returns by.
    Connection c;
    c.monitor = this;
    c.display = wl_display_connect(display_.c_str());
    if (!c.display) {
        fail("no Wayland compositor answers at " + display_ + " (" + std::strerror(errno) + ")");
        return;
    }
    c.registry = wl_display_get_registry(c.display);
    wl_registry_add_listener(c.registry, &registryListener, &c);
    // The first roundtrip collects the globals that the registry announces.
    if (roundtrip(c, stop_) != Turn::events) {
        fail("the compositor at " + display_ + " closed the connection");
        return;
    }
    // Both protocols take the timeout in milliseconds as a 32-bit value.
    const auto timeout = static_cast<std::uint32_t>(timeout_.count());
    std::string protocol;
    if (!c.notifier && !c.kdeIdle) {
        fail("the compositor at " + display_ + " offers neither ext-idle-notify-v1 nor org_kde_kwin_idle", true);
        return;
    }
    if (!c.seat) {
        fail("the compositor at " + display_ + " has no seat yet");  // one may come with a keyboard
        return;
    }
    // When the compositor offers both protocols, ext-idle-notify-v1 is used.
    if (c.notifier) {
        c.notification = ext_idle_notifier_v1_get_idle_notification(c.notifier, timeout, c.seat);
        ext_idle_notification_v1_add_listener(c.notification, &notificationListener, &c);
        protocol = "ext-idle-notify-v1";
    } else {
        c.kdeTimeout = org_kde_kwin_idle_get_idle_timeout(c.kdeIdle, c.seat, timeout);
        org_kde_kwin_idle_timeout_add_listener(c.kdeTimeout, &kdeTimeoutListener, &c);
        protocol = "org_kde_kwin_idle";
    }
    // The notification's clock starts when the compositor has made it.
    if (roundtrip(c, stop_) != Turn::events) {
        fail("the compositor at " + display_ + " closed the connection");
        return;
    }
    {
        // The state becomes watching only after the second roundtrip, so status() never reports
        // seconds from a notification the compositor has not yet made.
        std::lock_guard lock(mutex_);
        state_ = State::watching;
        protocol_ = protocol;
    }
    for (;;) {
        const Turn turn = dispatchOnce(c.display, stop_);
        // A stop is not a failure; the state stays as it was while the thread ends.
        if (turn == Turn::stopped) return;
        if (turn == Turn::broken) {
            fail("the compositor at " + display_ + " closed the connection");
            return;
        }
    }
}

}  // namespace tonavirk
