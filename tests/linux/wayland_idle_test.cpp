// SPDX-License-Identifier: GPL-3.0-or-later
#include "linux/wayland_idle.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <wayland-server.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ext-idle-notify-v1-server-protocol.h"
#include "kde-idle-server-protocol.h"
#include "support/temp_dir.h"

namespace tonavirk {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A compositor of the test's own on a socket in a temporary folder, offering a seat and
// either idle protocol, on its own thread. What the test asks of it runs on that thread,
// between turns of its event loop.
class StandInCompositor {
public:
    // The globals the compositor advertises. By default only a seat, so each test opts in to the
    // idle protocols it wants.
    struct Offers {
        bool seat = true;
        bool extIdleNotify = false;
        bool kdeIdle = false;
    };

    // Binds and listens on a Unix socket at socketPath and hands the descriptor to libwayland,
    // which then accepts clients on it. If that fails, the descriptor is closed and a test failure
    // recorded, but the loop still starts. Each global gets this as its data so the bind callbacks
    // can reach the object. The loop thread starts last, so the display is fully set up before
    // that thread touches it.
    StandInCompositor(const std::string& socketPath, Offers offers) : path_(socketPath) {
        display_ = wl_display_create();
        const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The address was zeroed and strncpy copies at most one byte less than sun_path, so the
        // path stays null-terminated; a longer path is cut short.
        std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
        if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener, 4) != 0 || wl_display_add_socket_fd(display_, listener) != 0) {
            ::close(listener);
            ADD_FAILURE() << "no socket at " << path_;
        }
        if (offers.seat) wl_global_create(display_, &wl_seat_interface, 1, this, &StandInCompositor::bindSeat);
        if (offers.extIdleNotify) {
            wl_global_create(display_, &ext_idle_notifier_v1_interface, 1, this, &StandInCompositor::bindNotifier);
        }
        if (offers.kdeIdle) {
            wl_global_create(display_, &org_kde_kwin_idle_interface, 1, this, &StandInCompositor::bindKdeIdle);
        }
        // Each turn waits up to 5 ms for requests, runs queued tasks, then flushes, so events a
        // task sends reach clients in the same turn. The 5 ms bound also limits how long a set
        // stopping_ goes unnoticed.
        thread_ = std::thread([this] {
            while (!stopping_) {
                wl_event_loop_dispatch(wl_display_get_event_loop(display_), 5);
                runTasks();
                wl_display_flush_clients(display_);
            }
        });
    }

    // The thread is joined before clients and display are destroyed, so the loop never runs on a
    // destroyed display; the socket file is then unlinked.
    ~StandInCompositor() {
        stopping_ = true;
        thread_.join();
        wl_display_destroy_clients(display_);
        wl_display_destroy(display_);
        ::unlink(path_.c_str());
    }

    // Runs `task` on the compositor's thread and waits for it.
    void run(std::function<void()> task) {
        // The task captures done and task by reference. That only works because run does not
        // return until the task has set done, polling every 1 ms. Called from the compositor
        // thread itself, run would never return, since tasks only run between loop turns.
        std::atomic<bool> done = false;
        {
            std::lock_guard lock(mutex_);
            tasks_.emplace_back([&] {
                task();
                done = true;
            });
        }
        while (!done) std::this_thread::sleep_for(1ms);
    }

    // The idle notifications clients asked for: what "idled" and "resumed" go to.
    void idled() {
        // Sends idled to every ext-idle-notify-v1 notification and idle to every org_kde_kwin_idle
        // timeout, so one call covers whichever protocol the client used.
        run([this] {
            for (auto* n : notifications_) ext_idle_notification_v1_send_idled(n);
            for (auto* t : kdeTimeouts_) org_kde_kwin_idle_timeout_send_idle(t);
        });
    }
    void resumed() {
        run([this] {
            for (auto* n : notifications_) ext_idle_notification_v1_send_resumed(n);
            for (auto* t : kdeTimeouts_) org_kde_kwin_idle_timeout_send_resumed(t);
        });
    }
    // Copies timeouts_ on the compositor thread, the only thread that touches it.
    std::vector<std::uint32_t> timeoutsAskedFor() {
        std::vector<std::uint32_t> out;
        run([&] { out = timeouts_; });
        return out;
    }
    void disconnectClients() {
        // The lists are cleared before clients are destroyed; destroying a client also destroys
        // its resources, and their destroy callbacks erase from the same lists.
        run([this] {
            notifications_.clear();
            kdeTimeouts_.clear();
            wl_display_destroy_clients(display_);
        });
    }

private:
    // Swaps the queue out under the lock and runs the tasks unlocked, so run() can queue more
    // meanwhile; those wait for the next turn.
    void runTasks() {
        std::deque<std::function<void()>> tasks;
        {
            std::lock_guard lock(mutex_);
            tasks.swap(tasks_);
        }
        for (auto& task : tasks) task();
    }

    // Shared handler for each protocol's destroy request.
    static void destroyResource(wl_client* /*client*/, wl_resource* resource) { wl_resource_destroy(resource); }

    // No implementation is attached; the seat exists so a client finds a wl_seat to pass in its
    // idle requests.
    static void bindSeat(wl_client* client, void* /*data*/, std::uint32_t version, std::uint32_t id) {
        wl_resource_create(client, &wl_seat_interface, static_cast<int>(version), id);
    }

    static void getIdleNotification(wl_client* client, wl_resource* notifier, std::uint32_t id, std::uint32_t timeout,
                                    wl_resource* /*seat*/) {
        // User data comes from the notifier, which carries the compositor pointer set when it was
        // bound.
        auto* self = static_cast<StandInCompositor*>(wl_resource_get_user_data(notifier));
        wl_resource* n = wl_resource_create(client, &ext_idle_notification_v1_interface, 1, id);
        static const struct ext_idle_notification_v1_interface impl = {&destroyResource};
        // forgetNotification runs when the resource goes away, so notifications_ never keeps a
        // destroyed resource. The timeout is also recorded for timeoutsAskedFor.
        wl_resource_set_implementation(n, &impl, self, &StandInCompositor::forgetNotification);
        self->notifications_.push_back(n);
        self->timeouts_.push_back(timeout);
    }
    static void forgetNotification(wl_resource* resource) {
        auto* self = static_cast<StandInCompositor*>(wl_resource_get_user_data(resource));
        std::erase(self->notifications_, resource);
    }
    // data is the this given to wl_global_create; it becomes the notifier's user data so
    // getIdleNotification can find the compositor.
    static void bindNotifier(wl_client* client, void* data, std::uint32_t /*version*/, std::uint32_t id) {
        wl_resource* r = wl_resource_create(client, &ext_idle_notifier_v1_interface, 1, id);
        static const struct ext_idle_notifier_v1_interface impl = {&destroyResource, &getIdleNotification};
        wl_resource_set_implementation(r, &impl, data, nullptr);
    }

    // Same bookkeeping as getIdleNotification, for org_kde_kwin_idle, whose request puts the seat
    // before the timeout.
    static void getIdleTimeout(wl_client* client, wl_resource* idle, std::uint32_t id, wl_resource* /*seat*/,
                               std::uint32_t timeout) {
        auto* self = static_cast<StandInCompositor*>(wl_resource_get_user_data(idle));
        wl_resource* t = wl_resource_create(client, &org_kde_kwin_idle_timeout_interface, 1, id);
        static const struct org_kde_kwin_idle_timeout_interface impl = {&destroyResource,
                                                                        [](wl_client*, wl_resource*) {}};
        wl_resource_set_implementation(t, &impl, self, &StandInCompositor::forgetKdeTimeout);
        self->kdeTimeouts_.push_back(t);
        self->timeouts_.push_back(timeout);
    }
    static void forgetKdeTimeout(wl_resource* resource) {
        auto* self = static_cast<StandInCompositor*>(wl_resource_get_user_data(resource));
        std::erase(self->kdeTimeouts_, resource);
    }
    static void bindKdeIdle(wl_client* client, void* data, std::uint32_t /*version*/, std::uint32_t id) {
        wl_resource* r = wl_resource_create(client, &org_kde_kwin_idle_interface, 1, id);
        // This global's interface has a single request, the one creating a timeout.
        static const struct org_kde_kwin_idle_interface impl = {&getIdleTimeout};
        wl_resource_set_implementation(r, &impl, data, nullptr);
    }

    std::string path_;
    wl_display* display_ = nullptr;
    // Atomic because the destructor writes it while the loop thread reads it.
    std::atomic<bool> stopping_ = false;
    std::thread thread_;
    // Guards tasks_ only; the lists below are left unlocked because only the compositor thread
    // uses them.
    std::mutex mutex_;
    std::deque<std::function<void()>> tasks_;
    // The compositor thread's alone.
    std::vector<wl_resource*> notifications_;
    std::vector<wl_resource*> kdeTimeouts_;
    // Every timeout asked for through either protocol, in request order; entries stay when their
    // resources go away.
    std::vector<std::uint32_t> timeouts_;
};

// Polls every 5 ms while the status stays in state, for at most 10 s, and returns the last status
// either way; the caller checks which state it ended in.
WaylandIdleMonitor::Status waitWhile(WaylandIdleMonitor& monitor, WaylandIdleMonitor::State state) {
    const auto until = Clock::now() + 10s;
    auto status = monitor.status();
    while (status.state == state && Clock::now() < until) {
        std::this_thread::sleep_for(5ms);
        status = monitor.status();
    }
    return status;
}

// Polls until `wanted` holds for the reading, or 5 s pass.
std::optional<double> waitForReading(WaylandIdleMonitor& monitor, const std::function<bool(double)>& wanted) {
    const auto until = Clock::now() + 5s;
    std::optional<double> seconds;
    while (Clock::now() < until) {
        seconds = monitor.status().seconds;
        // Only a present reading that satisfies wanted ends the wait early. Otherwise the last
        // reading seen, possibly nullopt, is returned for the caller's own check.
        if (seconds && wanted(*seconds)) return seconds;
        std::this_thread::sleep_for(5ms);
    }
    return seconds;
}

// Each case gets its own folder, socket and compositor. When both protocols are offered,
// ext-idle-notify-v1 is chosen. The reading is 0 before idled, at least 1 s and under 3 s after
// it, and exactly 0 again after resumed.
TEST(WaylandIdleTest, EitherProtocolIdledAndResumed) {
    struct Case {
        const char* what;
        StandInCompositor::Offers offers;
        const char* protocol;
    };
    const Case cases[] = {
        {"the standard protocol", {.extIdleNotify = true}, "ext-idle-notify-v1"},
        {"KDE's, as wlroots 0.15 offers it", {.kdeIdle = true}, "org_kde_kwin_idle"},
        {"both: the standard one is taken", {.extIdleNotify = true, .kdeIdle = true}, "ext-idle-notify-v1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testing::TempFolder dir;
        const std::string socket = dir.path().string() + "/wayland-test";
        StandInCompositor compositor(socket, c.offers);
        // The second argument is the idle timeout the monitor requests, so the compositor must
        // record exactly one request, for 1000.
        WaylandIdleMonitor monitor(socket, 1000ms);
        auto status = waitWhile(monitor, WaylandIdleMonitor::State::connecting);
        ASSERT_EQ(status.state, WaylandIdleMonitor::State::watching) << status.reason;
        EXPECT_EQ(status.protocol, c.protocol);
        EXPECT_EQ(compositor.timeoutsAskedFor(), std::vector<std::uint32_t>{1000});
        // Not idle yet: input within the last second.
        EXPECT_EQ(status.seconds, 0.0);

        compositor.idled();
        auto idle = waitForReading(monitor, [](double s) { return s >= 1.0; });
        ASSERT_TRUE(idle.has_value());
        EXPECT_GE(*idle, 1.0);
        EXPECT_LT(*idle, 3.0);
        // It keeps counting while nothing comes.
        auto later = waitForReading(monitor, [&](double s) { return s >= *idle + 0.2; });
        EXPECT_GE(later.value_or(0), *idle + 0.2);

        compositor.resumed();
        auto back = waitForReading(monitor, [](double s) { return s == 0.0; });
        EXPECT_EQ(back, 0.0);
    }
}

// A seat with no idle protocol fails with lasting true. An idle protocol with no seat fails with
// lasting false. Both leave seconds as nullopt.
TEST(WaylandIdleTest, WhatTheCompositorLacksAndALostConnection) {
    struct Case {
        const char* what;
        StandInCompositor::Offers offers;
        const char* reason;
        bool lasting;
    };
    const Case cases[] = {
        {"no idle protocol (weston 10)",
         {.seat = true},
         "offers neither ext-idle-notify-v1 nor org_kde_kwin_idle",
         true},
        {"no seat yet", {.seat = false, .kdeIdle = true}, "has no seat", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testing::TempFolder dir;
        const std::string socket = dir.path().string() + "/wayland-test";
        StandInCompositor compositor(socket, c.offers);
        // No timeout is passed here, so the monitor's default applies.
        WaylandIdleMonitor monitor(socket);
        auto status = waitWhile(monitor, WaylandIdleMonitor::State::connecting);
        EXPECT_EQ(status.state, WaylandIdleMonitor::State::failed);
        EXPECT_NE(status.reason.find(c.reason), std::string::npos) << status.reason;
        EXPECT_EQ(status.lasting, c.lasting);
        EXPECT_EQ(status.seconds, std::nullopt);
    }

    // Nothing listens: a reason, never a reading.
    testing::TempFolder dir;
    // No socket exists at this path, so connecting fails with lasting false.
    WaylandIdleMonitor nowhere(dir.path().string() + "/no-compositor");
    auto status = waitWhile(nowhere, WaylandIdleMonitor::State::connecting);
    EXPECT_EQ(status.state, WaylandIdleMonitor::State::failed);
    EXPECT_NE(status.reason.find("no Wayland compositor answers"), std::string::npos) << status.reason;
    EXPECT_FALSE(status.lasting);

    // The compositor ends the connection: no more readings (not the last one forever).
    const std::string socket = dir.path().string() + "/wayland-test";
    StandInCompositor compositor(socket, {.kdeIdle = true});
    WaylandIdleMonitor monitor(socket);
    ASSERT_EQ(waitWhile(monitor, WaylandIdleMonitor::State::connecting).state, WaylandIdleMonitor::State::watching);
    compositor.idled();
    ASSERT_TRUE(waitForReading(monitor, [](double s) { return s >= 1.0; }).has_value());
    // Dropping the client while it is idle must take the monitor from watching to failed with no
    // reading, rather than keep reporting the last idle seconds.
    compositor.disconnectClients();
    status = waitWhile(monitor, WaylandIdleMonitor::State::watching);
    EXPECT_EQ(status.state, WaylandIdleMonitor::State::failed);
    EXPECT_NE(status.reason.find("closed the connection"), std::string::npos) << status.reason;
    EXPECT_EQ(status.seconds, std::nullopt);
}

}  // namespace
}  // namespace tonavirk
