/*
 * Tests IdleTime, which gives the seconds since the last user input or nothing, against real
 * servers started per test: Xvfb for X11, and a private dbus-daemon with an in-process fake of
 * Mutter's idle monitor for Wayland. Server spawns a program, hands it the write end of a pipe and
 * reads its first line to learn the display number or bus address, then terminates and reaps it on
 * stop or destruction. FakeMutter runs its own GLib main loop on a thread, so the bus keeps
 * serving calls while the test thread polls. Tests that need a missing program are skipped rather
 * than failed.
 */
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include "platform/idle_time.h"

// Passed to posix_spawnp so the child inherits the test's environment.
extern char** environ;

namespace tonavirk {
namespace {

using namespace std::chrono_literals;

// Starts a server with the write end of a pipe in place of `fdPlaceholder` in its
// arguments, and reads one line from it (the display number or the bus address).
class Server {
public:
    // If pipe() fails, pid_ stays -1 and line() stays empty, which each test catches with
    // ASSERT_FALSE on the line.
    Server(std::vector<std::string> args, const std::string& fdPlaceholder) {
        int fds[2];
        if (pipe(fds) != 0) return;
        std::vector<std::string> real;
        for (auto a : args) {
            // The placeholder may sit inside an argument: with the write end on fd 7,
            // "--print-address=FD" becomes "--print-address=7".
            if (auto at = a.find(fdPlaceholder); at != std::string::npos)
                a.replace(at, fdPlaceholder.size(), std::to_string(fds[1]));
            real.push_back(a);
        }
        std::vector<char*> argv;
        for (auto& a : real) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The child closes its copy of the read end; it only needs the write end it was told
        // about.
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        // The child's stderr goes to /dev/null so server chatter stays out of test output.
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        // The parent must close its write end before reading, or a child that exits without a
        // newline would leave read() blocked forever instead of returning EOF.
        close(fds[1]);
        char c;
        while (pid_ > 0 && read(fds[0], &c, 1) == 1 && c != '\n') line_ += c;
        close(fds[0]);
    }
    ~Server() { stop(); }
    // SIGTERM then waitpid reaps the child; resetting pid_ to -1 makes a second stop() and the
    // destructor do nothing.
    void stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    const std::string& line() const { return line_; }

private:
    pid_t pid_ = -1;
    std::string line_;
};

bool have(const char* program) {
    // `command -v` exits with status 0 only when the shell finds the program, so system()
    // returning 0 means it is installed.
    std::string cmd = std::string("command -v ") + program + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

// Asks until the source answers: the bus connection is made in the background.
std::optional<double> firstAnswer(IdleTime& idle) {
    // Polls every 10 ms for up to 20 s; nothing is returned only if the source never answered in
    // that time.
    auto until = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < until) {
        if (auto s = idle.seconds()) return s;
        std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
}

// No session type, a text console, and Wayland without a bus address must all give nothing; each
// is asked twice so a failed first attempt is shown not to change the second answer.
TEST(IdleTimeTest, NoDesktopSessionGivesNothing) {
    const IdleEnvironment cases[] = {
        {"", "", "", ""},
        {"", "tty", "", "unix:path=/nonexistent/bus"},
        {"", "wayland", "wayland-0", ""},  // Wayland without a session bus
    };
    for (const auto& env : cases) {
        IdleTime idle(env);
        EXPECT_EQ(idle.seconds(), std::nullopt) << env.sessionType;
        EXPECT_EQ(idle.seconds(), std::nullopt) << env.sessionType;
    }
}

TEST(IdleTimeTest, ScreenSaverExtensionOnX11AndALostServer) {
    if (!have("Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
    // -displayfd makes Xvfb write its chosen display number to the given descriptor once it is
    // ready, which is the line Server reads.
    Server x({"Xvfb", "-displayfd", "FD", "-nolisten", "tcp", "-screen", "0", "320x240x24"}, "FD");
    ASSERT_FALSE(x.line().empty());
    IdleTime idle({":" + x.line(), "x11", "", ""});
    auto seconds = idle.seconds();
    ASSERT_TRUE(seconds.has_value());
    EXPECT_GE(*seconds, 0.0);
    // A server started moments ago has seen no input, so its idle time must be non-negative and
    // well under an hour.
    EXPECT_LT(*seconds, 3600.0);

    // The server goes away: no answer, and the process lives on.
    x.stop();
    EXPECT_EQ(idle.seconds(), std::nullopt);
    EXPECT_EQ(idle.seconds(), std::nullopt);
}

TEST(IdleTimeTest, X11DisplayIsNotAskedOnAWaylandSession) {
    if (!have("Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
    Server x({"Xvfb", "-displayfd", "FD", "-nolisten", "tcp"}, "FD");
    ASSERT_FALSE(x.line().empty());
    // Xwayland's counter only sees input to X11 windows.
    IdleTime idle({":" + x.line(), "wayland", "wayland-0", ""});
    EXPECT_EQ(idle.seconds(), std::nullopt);
}

// A stand-in for GNOME Mutter's idle monitor on a private bus, served by its own thread.
class FakeMutter {
public:
    // Blocks until the worker thread has registered on the bus, or 20 s pass; the idle time it
    // serves is fixed at construction.
    explicit FakeMutter(const std::string& address, guint64 idleMs) : idleMs_(idleMs) {
        thread_ = std::thread([this, address] { run(address); });
        std::unique_lock lock(mutex_);
        ready_.wait_for(lock, 20s, [&] { return started_; });
    }
    ~FakeMutter() {
        // run() sets loop_ before started_, so once the constructor has returned the loop normally
        // exists to be quit here.
        if (loop_) g_main_loop_quit(loop_);
        thread_.join();
    }

private:
    // Only GetIdletime gets a reply: idleMs_ as a one-element uint64 tuple; any other method name
    // is left unanswered.
    static void onCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
                       GDBusMethodInvocation* invocation, gpointer self) {
        if (std::strcmp(method, "GetIdletime") == 0) {
            g_dbus_method_invocation_return_value(invocation,
                                                  g_variant_new("(t)", static_cast<FakeMutter*>(self)->idleMs_));
        }
    }

    void run(const std::string& address) {
        // A private context pushed as thread default makes the connection dispatch its calls on
        // this thread's loop rather than the global default loop.
        GMainContext* context = g_main_context_new();
        g_main_context_push_thread_default(context);
        loop_ = g_main_loop_new(context, FALSE);
        // Client authentication plus the message-bus flag makes the connection perform the bus
        // handshake, so it gets a unique name and can call RequestName.
        auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                       G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
        GDBusConnection* c = g_dbus_connection_new_for_address_sync(address.c_str(), flags, nullptr, nullptr, nullptr);
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(
            "<node><interface name='org.gnome.Mutter.IdleMonitor'>"
            "<method name='GetIdletime'><arg type='t' name='idletime' direction='out'/></method>"
            "</interface></node>",
            nullptr);
        // Only method calls are handled; property get and set are left null.
        static const GDBusInterfaceVTable vtable = {&FakeMutter::onCall, nullptr, nullptr, {}};
        if (c) {
            g_dbus_connection_register_object(c, "/org/gnome/Mutter/IdleMonitor/Core", node->interfaces[0], &vtable,
                                              this, nullptr, nullptr);
            // Claims the well-known name so clients addressing the idle monitor by name reach this
            // connection; the reply's contents are not checked.
            GVariant* reply = g_dbus_connection_call_sync(
                c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                g_variant_new("(su)", "org.gnome.Mutter.IdleMonitor", 0u), nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
                nullptr, nullptr);
            if (reply) g_variant_unref(reply);
        }
        {
            std::lock_guard lock(mutex_);
            // started_ is set even when the connection failed, so the constructor never waits out
            // its 20 s; the test then simply gets no answer.
            started_ = true;
        }
        ready_.notify_all();
        g_main_loop_run(loop_);
        if (c) {
            g_dbus_connection_close_sync(c, nullptr, nullptr);
            g_object_unref(c);
        }
        // Teardown after the loop ends runs in reverse of setup: connection first, then node info,
        // loop and context.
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
    if (!have("dbus-daemon")) GTEST_SKIP() << "dbus-daemon is not installed";
    Server bus({"dbus-daemon", "--session", "--nofork", "--print-address=FD"}, "FD");
    ASSERT_FALSE(bus.line().empty());

    IdleTime idle({":0", "wayland", "wayland-0", bus.line()});
    {
        // 321000 ms of idle time is expected back as exactly 321.0 seconds.
        FakeMutter mutter(bus.line(), 321000);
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
