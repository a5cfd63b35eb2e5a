// SPDX-License-Identifier: GPL-3.0-or-later
// A crowded radio: a stand-in BlueZ on a private bus floods the app's Bluetooth source with
// advertisements (RSSI changes, and now and then a new device), at 1,000 and 5,000 a second.
// Each run measures the app's processor time, how old the nearest device's strength is when
// a tick reads it, and whether the count of devices comes out right. With --before, an older
// build's bench measures that build's source against the same flood, in turn with today's
// (bench/bluetooth/run.sh builds one from a commit). Asserts nothing.
//
//   bluetooth_bench [SECONDS] [--before OLDER_BLUETOOTH_BENCH]
#include <gio/gio.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "linux/bluez.h"
#include "linux/dbus_service.h"
#include "readers/bluetooth_reader.h"
#include "support/private_bus.h"

namespace {

using namespace tonavirk;
using Clock = std::chrono::steady_clock;

// These are the devices GetManagedObjects reports. Device 0 is the nearest one, and only its
// strength follows the nearestValue schedule.
constexpr int kBaseDevices = 500;
constexpr int kNewEvery = 100;        // every 100th advertisement is a device heard for the first time
constexpr double kNearestStep = 0.1;  // the nearest device's strength changes ten times a second
constexpr int kNearestValues = 30;    // -20 .. -49 dBm; everything else is -60 or weaker

double now() {
    return std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
}

void sleepUntil(double t) {
    const double left = t - now();
    if (left > 0) std::this_thread::sleep_for(std::chrono::duration<double>(left));
}

// This cycles over 30 values, each step 0.1 s apart: step 0 gives -20, step 29 gives -49, and step
// 30 gives -20 again. So a value repeats only after 3 s.
double nearestValue(long step) {
    return -20.0 - static_cast<double>(step % kNearestValues);
}

// The index is split into three bytes in hex. For example, n = 500 (0x0001F4) gives
// ".../dev_00_00_00_00_01_F4".
std::string devicePath(long n) {
    char path[64];
    std::snprintf(path, sizeof path, "/org/bluez/hci0/dev_00_00_00_%02lX_%02lX_%02lX", (n >> 16) & 0xff,
                  (n >> 8) & 0xff, n & 0xff);
    return path;
}

GVariant* deviceProperties(long n, gint16 rssi) {
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    // "/org/bluez/hci0/dev_" is 20 characters, so the address is the part after it.
    g_variant_builder_add(&props, "{sv}", "Address", g_variant_new_string(devicePath(n).substr(20).c_str()));
    g_variant_builder_add(&props, "{sv}", "Adapter", g_variant_new_object_path("/org/bluez/hci0"));
    g_variant_builder_add(&props, "{sv}", "RSSI", g_variant_new_int16(rssi));
    return g_variant_builder_end(&props);
}

// ---- the stand-in BlueZ ----

constexpr const char* kIntrospection = R"(<node>
  <interface name="org.freedesktop.DBus.ObjectManager">
    <method name="GetManagedObjects"><arg type="a{oa{sa{sv}}}" direction="out"/></method>
  </interface>
  <interface name="org.bluez.Adapter1">
    <method name="SetDiscoveryFilter"><arg type="a{sv}" direction="in"/></method>
    <method name="StartDiscovery"/>
    <method name="StopDiscovery"/>
  </interface>
</node>)";

// Every method other than GetManagedObjects gets an empty reply. Discovery filter, start and stop
// therefore all succeed without doing anything. GetManagedObjects gives one powered,
// non-discovering adapter and kBaseDevices devices, device 0 at -50 and the rest at -70.
void answer(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
            GDBusMethodInvocation* invocation, gpointer) {
    if (g_strcmp0(method, "GetManagedObjects") != 0) {
        g_dbus_method_invocation_return_value(invocation, nullptr);
        return;
    }
    GVariantBuilder objects;
    g_variant_builder_init(&objects, G_VARIANT_TYPE("a{oa{sa{sv}}}"));
    GVariantBuilder adapter;
    g_variant_builder_init(&adapter, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&adapter, "{sv}", "Powered", g_variant_new_boolean(TRUE));
    g_variant_builder_add(&adapter, "{sv}", "Discovering", g_variant_new_boolean(FALSE));
    GVariantBuilder interfaces;
    g_variant_builder_init(&interfaces, G_VARIANT_TYPE("a{sa{sv}}"));
    g_variant_builder_add(&interfaces, "{s@a{sv}}", "org.bluez.Adapter1", g_variant_builder_end(&adapter));
    g_variant_builder_add(&objects, "{o@a{sa{sv}}}", "/org/bluez/hci0", g_variant_builder_end(&interfaces));
    for (long n = 0; n < kBaseDevices; ++n) {
        g_variant_builder_init(&interfaces, G_VARIANT_TYPE("a{sa{sv}}"));
        g_variant_builder_add(&interfaces, "{s@a{sv}}", "org.bluez.Device1",
                              deviceProperties(n, static_cast<gint16>(n == 0 ? -50 : -70)));
        g_variant_builder_add(&objects, "{o@a{sa{sv}}}", devicePath(n).c_str(), g_variant_builder_end(&interfaces));
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(a{oa{sa{sv}}})", &objects));
}

int flood(const std::string& address, int rate, double seconds, double start) {
    GError* error = nullptr;
    GDBusConnection* bus =
        g_dbus_connection_new_for_address_sync(address.c_str(),
                                               GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                    G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                               nullptr, nullptr, &error);
    if (!bus) {
        std::fprintf(stderr, "flood: %s\n", error->message);
        return 1;
    }
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    GDBusInterfaceVTable vtable{answer, nullptr, nullptr, {}};
    // interfaces[0] is the object manager at "/" and interfaces[1] is the adapter, in the order of
    // kIntrospection.
    g_dbus_connection_register_object(bus, "/", node->interfaces[0], &vtable, nullptr, nullptr, nullptr);
    g_dbus_connection_register_object(bus, "/org/bluez/hci0", node->interfaces[1], &vtable, nullptr, nullptr, nullptr);
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    // Method calls are answered on this loop's thread, so the app's GetManagedObjects is served
    // while this thread is busy emitting.
    std::thread dispatcher([loop] { g_main_loop_run(loop); });
    GVariant* owned = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.bluez", 4u), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (owned) g_variant_unref(owned);

    // For example, 1000 a second for 8 seconds gives 8000 advertisements.
    const long total = std::lround(rate * seconds);
    long sent = 0;
    long nearestStep = 0;
    long fresh = kBaseDevices;
    sleepUntil(start);
    while (sent < total) {
        const double t = now() - start;
        // The nearest device advertises a new strength at its moments, beside the rate.
        while (nearestStep * kNearestStep <= t) {
            GVariant* changed =
                g_variant_new_parsed("{'RSSI': <@n %n>}", static_cast<gint16>(nearestValue(nearestStep)));
            g_dbus_connection_emit_signal(
                bus, nullptr, devicePath(0).c_str(), "org.freedesktop.DBus.Properties", "PropertiesChanged",
                g_variant_new("(s@a{sv}@as)", "org.bluez.Device1", changed, g_variant_new_strv(nullptr, 0)), nullptr);
            ++nearestStep;
        }
        // Sending keeps to elapsed time rather than to a per-message delay. At t = 2.5 s and
        // 1000/s, `due` is 2500, and whatever is behind goes out in one burst before the 1 ms
        // sleep.
        const long due = std::min(total, static_cast<long>(t * rate));
        for (; sent < due; ++sent) {
            // When `sent` % 100 is 99, a new device is announced, numbered upward from
            // kBaseDevices. So 8000 sends add 80 devices.
            if (sent % kNewEvery == kNewEvery - 1) {
                GVariantBuilder interfaces;
                g_variant_builder_init(&interfaces, G_VARIANT_TYPE("a{sa{sv}}"));
                g_variant_builder_add(&interfaces, "{s@a{sv}}", "org.bluez.Device1",
                                      deviceProperties(fresh, static_cast<gint16>(-60 - fresh % 40)));
                g_dbus_connection_emit_signal(
                    bus, nullptr, "/", "org.freedesktop.DBus.ObjectManager", "InterfacesAdded",
                    g_variant_new("(oa{sa{sv}})", devicePath(fresh).c_str(), &interfaces), nullptr);
                ++fresh;
                continue;
            }
            // n runs over 1..499 and never reaches 0, so the flood itself never touches the
            // nearest device. Its -60..-99 dBm is always weaker than the nearest's -20..-49.
            const long n = 1 + sent % (kBaseDevices - 1);
            GVariant* changed = g_variant_new_parsed("{'RSSI': <@n %n>}", static_cast<gint16>(-60 - sent % 40));
            g_dbus_connection_emit_signal(
                bus, nullptr, devicePath(n).c_str(), "org.freedesktop.DBus.Properties", "PropertiesChanged",
                g_variant_new("(s@a{sv}@as)", "org.bluez.Device1", changed, g_variant_new_strv(nullptr, 0)), nullptr);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The flush makes sure everything emitted has left before the process waits. It then waits in
    // pause() for run's SIGTERM.
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    // Stays on the bus (BlueZ does not go away) until the run ends it.
    pause();
    return 0;
}

// ---- the app's side ----

double cpuSeconds(int who = RUSAGE_SELF) {
    // The result is user plus system time, in seconds, of the process or (RUSAGE_THREAD) of the
    // calling thread alone.
    rusage usage{};
    getrusage(who, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

template <class Reader>
int measure(std::shared_ptr<Reader> reader, int rate, double seconds, double start) {
    // Emitted readings are dropped here. The samples read the reader through its own tick instead.
    reader->start([](const std::string&, double) {});
    const long total = std::lround(rate * seconds);
    // For example, at 1000/s for 8 s this is 500 + 8000 / 100 = 580 devices.
    const std::size_t expected = kBaseDevices + static_cast<std::size_t>(total / kNewEvery);
    double maxAge = 0;
    std::size_t maxCount = 0;
    bool lost = false;  // a tick showed a strength the nearest device never had
    auto sample = [&](double t) {
        std::optional<double> nearest;
        std::size_t count = 0;
        reader->tick([&](const std::string& id, double v) {
            if (id == "mac.btNearest") nearest = v;
            if (id == "mac.btDevices") count = static_cast<std::size_t>(v);
        });
        maxCount = std::max(maxCount, count);
        if (t < start + 2 * kNearestStep) return count;
        // The latest moment the nearest device advertised the strength this tick shows.
        const long last = static_cast<long>((t - start) / kNearestStep);
        for (long step = last; step > last - kNearestValues && step >= 0; --step) {
            if (nearest && nearestValue(step) == *nearest) {
                maxAge = std::max(maxAge, t - (start + static_cast<double>(step) * kNearestStep));
                return count;
            }
        }
        // Either no nearest strength was emitted, or the value matches none of the last 30 steps.
        lost = true;
        return count;
    };
    sleepUntil(start + 1.0);  // the first second warms up
    // The app's time without this thread's: its fifty ticks a second are the bench's, not the app's.
    const double cpu0 = cpuSeconds() - cpuSeconds(RUSAGE_THREAD);
    const double wall0 = now();
    for (double t = now(); t < start + seconds; t = now()) {
        sample(t);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // This is the fraction of one core over the measured wall time. For example, 0.4 s over 7 s
    // gives 0.057, printed as 5.71.
    const double cpu = (cpuSeconds() - cpuSeconds(RUSAGE_THREAD) - cpu0) / (now() - wall0);
    // Everything sent has arrived once the count reaches every device announced.
    bool countRight = false;
    // Once the flood has ended, sampling goes on for up to 20 s until the count reaches
    // `expected`.
    for (double until = now() + 20; now() < until && !countRight;) {
        countRight = sample(now()) == expected;
        if (!countRight) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // A sample that ever counted more devices than were announced also makes the count wrong.
    countRight = countRight && maxCount <= expected;
    reader->stop();
    // The line is three numbers for run's sscanf: percent of a core, maximum age in ms (-1 when
    // lost), and 1 or 0 for the count.
    std::printf("%.2f %.0f %d\n", 100 * cpu, lost ? -1.0 : 1000 * maxAge, countRight ? 1 : 0);
    return 0;
}

// `variant` is "now": older builds took "before" for the copy of their predecessor they carried.
int app(const std::string& /*variant*/, const std::string& address, int rate, double seconds, double start) {
    auto reader = BluetoothReader::create(
        std::make_unique<BlueZBluetooth>([address] { return DBusService::createForAddress(address); }));
    return measure(reader, rate, seconds, start);
}

// ---- the run ----

// Runs `program` (this one: /proc/self/exe) with `args`.
pid_t spawn(const std::string& program, const std::vector<std::string>& args, int* out) {
    int fds[2];
    // With `out` set, the child's stdout goes to a pipe whose read end comes back in *out. A
    // failed pipe returns -1 with nothing forked.
    if (out && pipe(fds) != 0) return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        if (out) {
            dup2(fds[1], 1);
            close(fds[0]);
            close(fds[1]);
        }
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        // This is reached only when execv fails.
        _exit(127);
    }
    if (out) {
        close(fds[1]);
        *out = fds[0];
    }
    return pid;
}

struct Result {
    // These defaults stand when the measurer's output cannot be parsed.
    double cpu = -1;
    double age = -1;
    bool countRight = false;
};

// One flood against the source of the bench `measurer` (this one, or an older build's).
Result run(const std::string& program, const std::string& address, int rate, double seconds) {
    char startText[32];
    // Both children get the same start instant as text, so the flood and the samples share one
    // schedule.
    const double start = now() + 2.0;  // time for the app to find the stand-in and subscribe
    std::snprintf(startText, sizeof startText, "%.6f", start);
    const std::string rateText = std::to_string(rate), secondsText = std::to_string(seconds);
    int out = -1;
    const pid_t measurer =
        spawn(program, {"bluetooth_bench", "--app", "now", address, rateText, secondsText, startText}, &out);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const pid_t flooder =
        spawn("/proc/self/exe", {"bluetooth_bench", "--flood", address, rateText, secondsText, startText}, nullptr);
    std::string text;
    char buffer[256];
    // The write end was closed here before the flooder was forked, so only the measurer holds it.
    // EOF therefore comes when the measurer exits.
    for (ssize_t n; (n = read(out, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    close(out);
    waitpid(measurer, nullptr, 0);
    // The flooder is waiting in pause() by now, so the signal is what ends it.
    kill(flooder, SIGTERM);
    waitpid(flooder, nullptr, 0);
    Result result;
    int right = 0;
    if (std::sscanf(text.c_str(), "%lf %lf %d", &result.cpu, &result.age, &right) == 3) result.countRight = right == 1;
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv, argv + argc);
    // The two child modes are told apart by argument count and flag. Any other command line is the
    // top-level run.
    if (args.size() == 6 && args[1] == "--flood")
        return flood(args[2], std::stoi(args[3]), std::stod(args[4]), std::stod(args[5]));
    if (args.size() == 7 && args[1] == "--app")
        return app(args[2], args[3], std::stoi(args[4]), std::stod(args[5]), std::stod(args[6]));
    double seconds = 8.0;
    std::string before;
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "--before" && i + 1 < args.size()) {
            before = args[++i];
        } else {
            // Any argument other than --before and its value is taken as the seconds; std::stod
            // throws on text that is not a number.
            seconds = std::stod(args[i]);
        }
    }
    if (!before.empty() && access(before.c_str(), X_OK) != 0) {
        std::fprintf(stderr, "bluetooth_bench: %s is not a program\n", before.c_str());
        return 2;
    }
    tonavirk::testing::PrivateBus bus;
    // An empty address means no private dbus-daemon could be started.
    if (bus.address().empty()) {
        std::fprintf(stderr, "bluetooth_bench: no dbus-daemon\n");
        return 1;
    }
    auto age = [](const Result& r) {
        // A negative age means a tick showed a lost strength, printed as "lost".
        return r.age < 0 ? std::string("lost") : "≤ " + std::to_string(static_cast<int>(r.age)) + " ms";
    };
    // Each rate runs today's build first, then the older one if given, one after the other on the
    // same private bus.
    for (int rate : {1000, 5000}) {
        const Result after = run("/proc/self/exe", bus.address(), rate, seconds);
        if (before.empty()) {
            std::printf("bluetooth flood %d/s: app %.1f %% of a core, nearest strength age %s, count %s\n", rate,
                        after.cpu, age(after).c_str(), after.countRight ? "right" : "WRONG");
        } else {
            const Result old = run(before, bus.address(), rate, seconds);
            // The ratio is printed as 0 when the old run gave no usable time: 0, or the -1
            // default.
            std::printf(
                "bluetooth flood %d/s: app %.1f %% of a core (old %.1f %%, ratio %.2f×), nearest strength age %s (old "
                "%s), count %s (old %s)\n",
                rate, after.cpu, old.cpu, old.cpu > 0 ? after.cpu / old.cpu : 0.0, age(after).c_str(), age(old).c_str(),
                after.countRight ? "right" : "WRONG", old.countRight ? "right" : "WRONG");
        }
        std::fflush(stdout);
    }
    return 0;
}
