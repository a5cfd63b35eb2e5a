// SPDX-License-Identifier: GPL-3.0-or-later
#include <dirent.h>
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "linux/idle_time.h"
#include "linux/wayland_idle.h"
#include "support/private_bus.h"
#include "support/xvfb.h"

// Last: Xlib's macros (None, Bool, Status) would clash with the headers above.
#include <X11/Xlib.h>

namespace tonavirk {
namespace {

using namespace std::chrono_literals;

using testing::PrivateBus;
using testing::Xvfb;

// Asks until the source answers: the bus connection is made in the background.
std::optional<double> firstAnswer(IdleTime& idle) {
    auto until = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < until) {
        if (auto s = idle.seconds()) return s;
        std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
}

TEST(IdleTimeTest, SourcesInTheOrderRightForTheSession) {
    using enum IdleSource;
    const std::string bus = "unix:path=/run/user/1000/bus";
    struct Case {
        const char* what;
        IdleEnvironment env;
        std::vector<IdleSource> order;
        std::vector<IdleSource> leftOut;
    };
    const Case cases[] = {
        // Mutter 43 speaks no idle protocol; its monitor is an exact counter.
        {"GNOME on Wayland", {":0", "wayland", "wayland-0", bus, "ubuntu:GNOME", false}, {mutter, kde, wayland}, {x11}},
        {"sway", {":0", "wayland", "wayland-1", bus, "sway", false}, {wayland, mutter, kde}, {x11}},
        {"KDE on Wayland", {":1", "wayland", "wayland-0", bus, "KDE", false}, {wayland, mutter, kde}, {x11}},
        // WAYLAND_DISPLAY alone makes a Wayland session, as it does for GTK.
        {"Wayland without XDG_SESSION_TYPE", {":0", "", "wayland-0", "", "", false}, {wayland}, {mutter, kde, x11}},
        {"WAYLAND_SOCKET", {"", "wayland", "", bus, "", true}, {mutter, kde}, {wayland, x11}},
        {"X11", {":0", "x11", "", bus, "KDE", false}, {x11}, {wayland, mutter, kde}},
        {"GNOME on X11", {":0", "x11", "", bus, "GNOME", false}, {x11}, {wayland, mutter, kde}},
        {"no display, a session bus", {"", "", "", bus, "KDE", false}, {mutter, kde}, {wayland, x11}},
        {"a console", {"", "tty", "", "", "", false}, {}, {mutter, kde, wayland, x11}},
        // A desktop named only as part of another name is not that desktop.
        {"GNOME-Flashback-like name", {"", "wayland", "w", bus, "NotGNOMEAtAll", false}, {wayland, mutter, kde}, {x11}},
    };
    for (const auto& c : cases) {
        const IdlePlan plan = planIdleSources(c.env);
        EXPECT_EQ(plan.order, c.order) << c.what;
        std::vector<IdleSource> leftOut;
        for (const auto& [source, why] : plan.leftOut) {
            leftOut.push_back(source);
            EXPECT_FALSE(why.empty()) << c.what;
        }
        EXPECT_EQ(leftOut, c.leftOut) << c.what;
    }
}

TEST(IdleTimeTest, IdleSecondsFromTheCompositorsNotifications) {
    using namespace std::chrono;
    const auto t = steady_clock::time_point(hours(1));
    struct Case {
        const char* what;
        bool idle;
        milliseconds sinceEvent;  // how long ago the last event came
        milliseconds timeout;
        double seconds;
    };
    const Case cases[] = {
        {"no event yet, or resumed: input within the timeout", false, 0ms, 1000ms, 0.0},
        {"resumed long ago, no idled since: input since", false, 60000ms, 1000ms, 0.0},
        {"idled just now: no input for the timeout", true, 0ms, 1000ms, 1.0},
        {"idled 4.5 s ago", true, 4500ms, 1000ms, 5.5},
        {"a longer timeout", true, 2000ms, 5000ms, 7.0},
        // An event stamped after the reading's clock (another thread) reads as the timeout.
        {"event after now", true, -300ms, 1000ms, 0.7},
    };
    for (const auto& c : cases) {
        IdleNotifications n{c.idle, t - c.sinceEvent, c.timeout};
        EXPECT_NEAR(idleSecondsFromNotifications(n, t), c.seconds, 1e-9) << c.what;
    }
}

TEST(IdleTimeTest, NoDesktopSessionGivesNothing) {
    const IdleEnvironment cases[] = {
        {"", "", "", "", "", false},
        {"", "tty", "", "unix:path=/nonexistent/bus", "", false},
        {"", "wayland", "/nonexistent/wayland-0", "", "", false},  // no compositor, no session bus
    };
    for (const auto& env : cases) {
        IdleTime idle(env);
        EXPECT_EQ(idle.seconds(), std::nullopt) << env.sessionType;
        EXPECT_EQ(idle.seconds(), std::nullopt) << env.sessionType;
    }
}

TEST(IdleTimeTest, ScreenSaverExtensionOnX11AndALostServer) {
    if (!Xvfb::available()) GTEST_SKIP() << "Xvfb is not installed";
    Xvfb x;
    ASSERT_FALSE(x.display().empty());
    IdleTime idle({x.display(), "x11", "", "", "", false});
    auto seconds = idle.seconds();
    ASSERT_TRUE(seconds.has_value());
    EXPECT_GE(*seconds, 0.0);
    EXPECT_LT(*seconds, 3600.0);

    // The server goes away: no answer, and the process lives on.
    x.stop();
    EXPECT_EQ(idle.seconds(), std::nullopt);
    EXPECT_EQ(idle.seconds(), std::nullopt);
}

std::size_t openDescriptors() {
    std::size_t n = 0;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (dirent* entry = readdir(dir)) n += entry->d_name[0] != '.';
        closedir(dir);
    }
    return n;
}

int ignoreXError(Display*, XErrorEvent*) {
    return 0;
}

// Ends every other client's connection from the server's side, as XKillClient (xkill)
// does, while the server lives on. Client n's resources start at n << 21 on a server
// taking 256 clients, as Xvfb does by default.
void killOtherClients(Display* own) {
    const XID ownClient = XAllocID(own) >> 21;
    auto previous = XSetErrorHandler(&ignoreXError);
    for (XID client = 1; client < 16; ++client) {
        if (client != ownClient) XKillClient(own, client << 21);
    }
    XSync(own, 0);
    XSetErrorHandler(previous);
}

TEST(IdleTimeTest, AConnectionTheServerEndsIsClosedAndGivesNothing) {
    if (!Xvfb::available()) GTEST_SKIP() << "Xvfb is not installed";
    Xvfb x;
    ASSERT_FALSE(x.display().empty());
    Display* killer = XOpenDisplay(x.display().c_str());
    ASSERT_NE(killer, nullptr);
    const std::size_t before = openDescriptors();
    {
        IdleTime idle({x.display(), "x11", "", "", "", false});
        ASSERT_TRUE(idle.seconds().has_value());
        EXPECT_EQ(openDescriptors(), before + 1);

        killOtherClients(killer);
        // As the poller does, from two threads: the one that finds the connection broken,
        // and another that lets it go, its socket with it (a new one waits a while).
        std::thread([&] { EXPECT_EQ(idle.seconds(), std::nullopt); }).join();
        EXPECT_EQ(idle.seconds(), std::nullopt);
        EXPECT_EQ(openDescriptors(), before);
    }
    EXPECT_EQ(openDescriptors(), before);
    XCloseDisplay(killer);
}

TEST(IdleTimeTest, X11DisplayIsNotAskedOnAWaylandSession) {
    if (!Xvfb::available()) GTEST_SKIP() << "Xvfb is not installed";
    Xvfb x;
    ASSERT_FALSE(x.display().empty());
    // Xwayland's counter only sees input to X11 windows.
    IdleTime idle({x.display(), "wayland", "/nonexistent/wayland-0", "", "", false});
    EXPECT_EQ(idle.seconds(), std::nullopt);
}

// A stand-in for GNOME Mutter's idle monitor on a private bus, served by its own thread.
class FakeMutter {
public:
    explicit FakeMutter(const std::string& address, guint64 idleMs) : idleMs_(idleMs) {
        thread_ = std::thread([this, address] { run(address); });
        std::unique_lock lock(mutex_);
        ready_.wait_for(lock, 20s, [&] { return started_; });
    }
    ~FakeMutter() {
        if (loop_) g_main_loop_quit(loop_);
        thread_.join();
    }

private:
    static void onCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
                       GDBusMethodInvocation* invocation, gpointer self) {
        if (std::strcmp(method, "GetIdletime") == 0) {
            g_dbus_method_invocation_return_value(invocation,
                                                  g_variant_new("(t)", static_cast<FakeMutter*>(self)->idleMs_));
        }
    }

    void run(const std::string& address) {
        GMainContext* context = g_main_context_new();
        g_main_context_push_thread_default(context);
        loop_ = g_main_loop_new(context, FALSE);
        auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                       G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
        GDBusConnection* c = g_dbus_connection_new_for_address_sync(address.c_str(), flags, nullptr, nullptr, nullptr);
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(
            "<node><interface name='org.gnome.Mutter.IdleMonitor'>"
            "<method name='GetIdletime'><arg type='t' name='idletime' direction='out'/></method>"
            "</interface></node>",
            nullptr);
        static const GDBusInterfaceVTable vtable = {&FakeMutter::onCall, nullptr, nullptr, {}};
        if (c) {
            g_dbus_connection_register_object(c, "/org/gnome/Mutter/IdleMonitor/Core", node->interfaces[0], &vtable,
                                              this, nullptr, nullptr);
            GVariant* reply =
                g_dbus_connection_call_sync(c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                            "RequestName", g_variant_new("(su)", "org.gnome.Mutter.IdleMonitor", 0u),
                                            nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
            if (reply) g_variant_unref(reply);
        }
        {
            std::lock_guard lock(mutex_);
            started_ = true;
        }
        ready_.notify_all();
        g_main_loop_run(loop_);
        if (c) {
            g_dbus_connection_close_sync(c, nullptr, nullptr);
            g_object_unref(c);
        }
        g_dbus_node_info_unref(node);
        g_main_loop_unref(loop_);
        g_main_context_pop_thread_default(context);
        g_main_context_unref(context);
    }

    guint64 idleMs_;
    GMainLoop* loop_ = nullptr;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable ready_;
    bool started_ = false;
};

TEST(IdleTimeTest, MutterIdleMonitorOnWayland) {
    if (!PrivateBus::available()) GTEST_SKIP() << "dbus-daemon is not installed";
    PrivateBus bus;
    ASSERT_FALSE(bus.address().empty());

    IdleTime idle({":0", "wayland", "/nonexistent/wayland-0", bus.address(), "GNOME", false});
    {
        FakeMutter mutter(bus.address(), 321000);
        auto seconds = firstAnswer(idle);
        ASSERT_TRUE(seconds.has_value());
        EXPECT_DOUBLE_EQ(*seconds, 321.0);
    }

    // The idle monitor leaves the bus: nothing, never a made-up 0.
    auto until = std::chrono::steady_clock::now() + 20s;
    while (idle.seconds() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(idle.seconds(), std::nullopt);
}

}  // namespace
}  // namespace tonavirk
