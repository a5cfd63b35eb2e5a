// SPDX-License-Identifier: GPL-3.0-or-later
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "linux/bluez.h"
#include "linux/dbus_service.h"
#include "readers/bluetooth_reader.h"
#include "support/private_bus.h"
#include "support/tick_log.h"

extern char** environ;

namespace tonavirk {
namespace {

using namespace std::chrono_literals;
using Readings = std::map<std::string, double>;
using testing::TickLog;

// Object paths BlueZ gives the two test devices: hci0 plus the address with colons turned into
// underscores, so "AA:BB:CC:DD:EE:01" becomes dev_AA_BB_CC_DD_EE_01.
constexpr const char* kPhone = "/org/bluez/hci0/dev_AA_BB_CC_DD_EE_01";
constexpr const char* kWatch = "/org/bluez/hci0/dev_AA_BB_CC_DD_EE_02";

// python3-dbusmock's BlueZ stand-in on the test's own bus, driven through its Mock API.
class FakeBluez {
public:
    explicit FakeBluez(const std::string& address) : address_(address) {
        GError* error = nullptr;
        conn_ =
            g_dbus_connection_new_for_address_sync(address.c_str(),
                                                   GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                                   nullptr, nullptr, &error);
        if (error) {
            ADD_FAILURE() << error->message;
            g_error_free(error);
        }
    }
    ~FakeBluez() {
        stop();
        if (conn_) g_object_unref(conn_);
    }

    // Runs python3 with only an import of dbusmock; exit status 0 means the module loads.
    static bool available() { return std::system("/usr/bin/python3 -c 'import dbusmock' 2>/dev/null") == 0; }

    // Starts the stand-in and waits for its name.
    bool start() {
        // The child gets just these variables: a system bus address pointing at the test's private
        // bus, where the bluez5 template claims org.bluez, and a minimal PATH.
        std::string env = "DBUS_SYSTEM_BUS_ADDRESS=" + address_;
        std::vector<std::string> envs = {env, "PATH=/usr/bin:/bin"};
        std::vector<char*> envp;
        for (auto& e : envs) envp.push_back(e.data());
        envp.push_back(nullptr);
        const char* argv[] = {"/usr/bin/python3", "-m", "dbusmock", "--template", "bluez5", nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, const_cast<char**>(argv), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        // A failed spawn returns false at once, without waiting for the name.
        if (rc != 0) return false;
        // Start succeeds only once org.bluez has an owner within TickLog::kPatience; a process
        // that never claims the name makes start return false.
        return waitUntil([&] { return hasOwner(); });
    }
    // BlueZ goes away, as when bluetoothd stops.
    void stop() {
        // pid_ is reset to -1 after a stop, so a second stop does nothing. This happens when the
        // destructor runs after a test's own stop.
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        // Reaps the child, so the call returns only after the process has exited.
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

    void addAdapter() { call("/", "org.bluez.Mock", "AddAdapter", g_variant_new("(ss)", "hci0", "tonavirk-test")); }
    void addDevice(const char* address, const char* alias) {
        call("/", "org.bluez.Mock", "AddDevice", g_variant_new("(sss)", "hci0", address, alias));
    }
    void removeDevice(const char* path) {
        call("/org/bluez/hci0", "org.bluez.Adapter1", "RemoveDevice", g_variant_new("(o)", path));
    }
    // Each device in `paths` advertises `rounds` times at -40 dBm or weaker, as fast as the
    // stand-in can send; in the last round the first one comes in at `nearest`.
    void flood(const std::vector<std::string>& paths, int rounds, gint16 nearest) {
        // Installs a Python method on "/" whose arguments are an array of paths, a round count and
        // an int16. In each round it emits an RSSI PropertiesChanged for every path, at -40 -
        // (r*7+i)%50 dBm, which lies between -40 and -89. The exception is device 0 in the last
        // round, which gets `nearest`. For example, r=0, i=1 gives -41, and r=1, i=0 gives -47.
        call("/", "org.freedesktop.DBus.Mock", "AddMethod",
             g_variant_new("(sssss)", "org.tonavirk.Flood", "Flood", "asin", "",
                           "for r in range(args[1]):\n"
                           "    for i, p in enumerate(args[0]):\n"
                           "        v = args[2] if (r == args[1] - 1 and i == 0) else -40 - (r * 7 + i) % 50\n"
                           "        objects[p].EmitSignal('org.freedesktop.DBus.Properties', 'PropertiesChanged',"
                           " 'sa{sv}as', ['org.bluez.Device1', {'RSSI': dbus.Int16(v)}, dbus.Array([], 's')])\n"));
        GVariantBuilder list;
        g_variant_builder_init(&list, G_VARIANT_TYPE("as"));
        for (const auto& p : paths) g_variant_builder_add(&list, "s", p.c_str());
        // The call returns only after every signal has been emitted, which is 10000 for 40 devices
        // over 250 rounds, hence the 120 s time-out.
        call("/", "org.tonavirk.Flood", "Flood", g_variant_new("(asin)", &list, rounds, static_cast<gint16>(nearest)),
             120000);
    }
    // Changes the device's RSSI through the Mock interface; the reader sees it as a property
    // change on that device.
    void setRssi(const char* path, gint16 rssi) {
        GVariantBuilder b;
        g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&b, "{sv}", "RSSI", g_variant_new_int16(rssi));
        call(path, "org.freedesktop.DBus.Mock", "UpdateProperties", g_variant_new("(sa{sv})", "org.bluez.Device1", &b));
    }
    // Switching off ends discovery in BlueZ; the stand-in needs telling both.
    void setPowered(bool on) {
        GVariantBuilder b;
        g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&b, "{sv}", "Powered", g_variant_new_boolean(on));
        // Discovering is cleared only on switching off. Switching on leaves it false, so starting
        // discovery again is up to the reader.
        if (!on) g_variant_builder_add(&b, "{sv}", "Discovering", g_variant_new_boolean(FALSE));
        call("/org/bluez/hci0", "org.freedesktop.DBus.Mock", "UpdateProperties",
             g_variant_new("(sa{sv})", "org.bluez.Adapter1", &b));
    }

    // Makes hci0 answer discovery as BlueZ does, slowly enough for calls to cross: one
    // session per client, so a second StartDiscovery is answered InProgress.
    void answerLikeBluez() {
        // The sleeps keep each answer pending long enough for the reader's next calls to be sent
        // before it arrives. A StartDiscovery while Discovering is already true fails with
        // InProgress, as in BlueZ.
        addMethod("SetDiscoveryFilter", "a{sv}",
                  "time.sleep(0.3)\n"
                  "self.props['org.bluez.Adapter1']['DiscoveryFilter'] = args[0]\n");
        addMethod("StartDiscovery", "",
                  "time.sleep(0.2)\n"
                  "if self.props['org.bluez.Adapter1']['Discovering']:\n"
                  "    raise dbus.exceptions.DBusException('Operation already in progress',"
                  " name='org.bluez.Error.InProgress')\n"
                  "self.UpdateProperties('org.bluez.Adapter1', {'Discovering': dbus.Boolean(True)})\n");
    }
    // How often hci0 was asked for `method`.
    std::size_t calls(const char* method) {
        // GetMethodCalls answers a tuple whose first child lists the recorded calls. A failed call
        // counts as zero.
        GVariant* r = g_dbus_connection_call_sync(conn_, "org.bluez", "/org/bluez/hci0", "org.freedesktop.DBus.Mock",
                                                  "GetMethodCalls", g_variant_new("(s)", method), nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        if (!r) return 0;
        GVariant* list = g_variant_get_child_value(r, 0);
        const std::size_t count = g_variant_n_children(list);
        g_variant_unref(list);
        g_variant_unref(r);
        return count;
    }

    // A failed Get, or a missing property, reads as not discovering.
    bool discovering() {
        GVariant* v = property("Discovering");
        bool on = v && g_variant_get_boolean(v);
        if (v) g_variant_unref(v);
        return on;
    }
    // The filter the client set, as text ("" when none).
    std::string filter() {
        // g_variant_print without type annotations gives text like "{'Transport': <'le'>}", which
        // the tests search for substrings.
        GVariant* v = property("DiscoveryFilter");
        std::string text;
        if (v) {
            gchar* printed = g_variant_print(v, FALSE);
            text = printed;
            g_free(printed);
            g_variant_unref(v);
        }
        return text;
    }

    template <typename F>
    static bool waitUntil(F done) {
        auto until = std::chrono::steady_clock::now() + TickLog::kPatience;
        while (!done()) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }

private:
    bool hasOwner() {
        // Asks the bus daemon itself, not org.bluez; a failed call reads as not owned.
        GVariant* r = g_dbus_connection_call_sync(
            conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
            g_variant_new("(s)", "org.bluez"), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
        bool owned = false;
        if (r) {
            g_variant_get(r, "(b)", &owned);
            g_variant_unref(r);
        }
        return owned;
    }
    // Reads an Adapter1 property of hci0 and unwraps the variant. The caller must unref the
    // result, and it is null when the Get fails.
    GVariant* property(const char* name) {
        GVariant* r =
            g_dbus_connection_call_sync(conn_, "org.bluez", "/org/bluez/hci0", "org.freedesktop.DBus.Properties", "Get",
                                        g_variant_new("(ss)", "org.bluez.Adapter1", name), G_VARIANT_TYPE("(v)"),
                                        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        if (!r) return nullptr;
        GVariant* inner = nullptr;
        g_variant_get(r, "(v)", &inner);
        g_variant_unref(r);
        return inner;
    }
    // Every call goes to org.bluez. An error reply is recorded as a non-fatal failure, so the test
    // goes on and later expectations show the effect.
    void call(const char* path, const char* interface, const char* method, GVariant* args, int timeoutMs = 5000) {
        GError* error = nullptr;
        GVariant* r = g_dbus_connection_call_sync(conn_, "org.bluez", path, interface, method, args, nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, timeoutMs, nullptr, &error);
        if (error) {
            ADD_FAILURE() << method << ": " << error->message;
            g_error_free(error);
        }
        if (r) g_variant_unref(r);
    }

    // The empty out-signature makes the added method reply with no values.
    void addMethod(const char* name, const char* inSignature, const char* code) {
        call("/org/bluez/hci0", "org.freedesktop.DBus.Mock", "AddMethod",
             g_variant_new("(sssss)", "org.bluez.Adapter1", name, inSignature, "", code));
    }

    std::string address_;
    GDBusConnection* conn_ = nullptr;
    pid_t pid_ = -1;
};

// Time as the reader sees it. It starts at 5000 s and moves only when a test calls advance, so
// age-outs happen exactly when a test says.
class Clock {
public:
    double operator()() const { return now_.load(); }
    void advance(double seconds) { now_.store(now_.load() + seconds); }

private:
    std::atomic<double> now_{5000.0};
};

class BluezTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!testing::PrivateBus::available() || !FakeBluez::available()) GTEST_SKIP() << "no dbus-daemon or dbusmock";
        ASSERT_FALSE(bus.address().empty());
    }
    // Stops and drops the reader here, before the fixture's members, the private bus among them,
    // are destroyed.
    void TearDown() override {
        if (reader) reader->stop();
        reader.reset();
    }

    // The backend gets a factory that opens a service on the private bus and a clock that reads
    // the shared Clock. Both lambdas capture copies, not the fixture.
    std::shared_ptr<BluetoothReader> makeReader() {
        std::string address = bus.address();
        auto clock = clock_;
        return BluetoothReader::create(std::make_unique<BlueZBluetooth>(
            [address] { return DBusService::createForAddress(address); }, [clock] { return (*clock)(); }));
    }
    // Gathers one tick's emissions into a map; an id emitted twice keeps its last value.
    Readings tick() {
        Readings out;
        reader->tick([&](const std::string& id, double v) { out[id] = v; });
        return out;
    }
    // Ticks until the readings are as expected: reports travel over the bus meanwhile.
    bool ticksReach(const Readings& expected) {
        // Whole maps are compared, so an extra key fails too: with no devices heard, a tick holds
        // only mac.btDevices and no mac.btNearest.
        return FakeBluez::waitUntil([&] { return tick() == expected; });
    }
    static void noEmit(const std::string&, double) {}

    // BlueZ with one adapter, and the reader started and scanning on it.
    void startScanning(FakeBluez& bluez) {
        ASSERT_TRUE(bluez.start());
        bluez.addAdapter();
        if (!reader) reader = makeReader();
        reader->start(noEmit);
        ASSERT_TRUE(FakeBluez::waitUntil([&] { return bluez.discovering(); }));
    }

    // Declared first, so the bus outlives the reader and the clock when members are destroyed.
    testing::PrivateBus bus;
    // Shared with the reader's clock lambda, so advances made by the test reach the reader.
    std::shared_ptr<Clock> clock_ = std::make_shared<Clock>();
    std::shared_ptr<BluetoothReader> reader;
};

// The filter must ask for LE transport with duplicate data, so repeated advertisements keep
// arriving as RSSI changes.
TEST_F(BluezTest, DiscoversWithTheFilterAndCountsAddedAndChangedDevices) {
    FakeBluez bluez(bus.address());
    ASSERT_NO_FATAL_FAILURE(startScanning(bluez));
    EXPECT_NE(bluez.filter().find("'Transport': <'le'>"), std::string::npos) << bluez.filter();
    EXPECT_NE(bluez.filter().find("'DuplicateData': <true>"), std::string::npos) << bluez.filter();
    EXPECT_EQ(tick(), (Readings{{"mac.btDevices", 0}}));

    bluez.addDevice("AA:BB:CC:DD:EE:01", "Phone");  // the stand-in gives every new device -79
    EXPECT_TRUE(ticksReach({{"mac.btDevices", 1}, {"mac.btNearest", -79}}));
    bluez.setRssi(kPhone, -42);
    EXPECT_TRUE(ticksReach({{"mac.btDevices", 1}, {"mac.btNearest", -42}}));
    bluez.addDevice("AA:BB:CC:DD:EE:02", "Watch");
    // The watch comes in at -79, weaker than the phone's -42, so the nearest stays -42.
    EXPECT_TRUE(ticksReach({{"mac.btDevices", 2}, {"mac.btNearest", -42}}));
    bluez.setRssi(kWatch, -30);
    EXPECT_TRUE(ticksReach({{"mac.btDevices", 2}, {"mac.btNearest", -30}}));

    reader->stop();
    EXPECT_TRUE(FakeBluez::waitUntil([&] { return !bluez.discovering(); }));
}

// The phone exists before the reader starts, so it can only be found by reading BlueZ's object
// list, not from a signal.
TEST_F(BluezTest, DevicesAlreadyKnownAreCountedAndSilentOnesAgeOut) {
    FakeBluez bluez(bus.address());
    ASSERT_TRUE(bluez.start());
    bluez.addAdapter();
    bluez.addDevice("AA:BB:CC:DD:EE:01", "Phone");
    reader = makeReader();
    reader->start(noEmit);
    // Found in BlueZ's object list at start.
    EXPECT_TRUE(ticksReach({{"mac.btDevices", 1}, {"mac.btNearest", -79}}));

    // At 29.9 s since it was heard, the phone is still counted.
    clock_->advance(29.9);
    EXPECT_EQ(tick(), (Readings{{"mac.btDevices", 1}, {"mac.btNearest", -79}}));
    clock_->advance(0.1);  // exactly 30 s since it was heard
    // With nothing counted, mac.btNearest is not emitted at all.
    EXPECT_EQ(tick(), (Readings{{"mac.btDevices", 0}}));

    // Heard again: counted again.
    bluez.setRssi(kPhone, -55);
    EXPECT_TRUE(ticksReach({{"mac.btDevices", 1}, {"mac.btNearest", -55}}));
}

// RSSI 0 and positive values are not readings, and a removal does not drop a heard device.
TEST_F(BluezTest, RssiOfZeroOrRemovedDevicesChangeNothing) {
    FakeBluez bluez(bus.address());
    ASSERT_NO_FATAL_FAILURE(startScanning(bluez));
    bluez.addDevice("AA:BB:CC:DD:EE:01", "Phone");
    ASSERT_TRUE(ticksReach({{"mac.btDevices", 1}, {"mac.btNearest", -79}}));
    bluez.setRssi(kPhone, 0);
    bluez.setRssi(kPhone, 20);
    bluez.removeDevice(kPhone);
    // A later report on the same bus shows the earlier ones have been handled.
    bluez.addDevice("AA:BB:CC:DD:EE:02", "Watch");
    bluez.setRssi(kWatch, -90);
    // The phone keeps its -79, because 0 and +20 were ignored and its removal changed nothing. The
    // watch adds -90, so two devices, with -79 the nearest.
    ASSERT_TRUE(ticksReach({{"mac.btDevices", 2}, {"mac.btNearest", -79}}));
}

// A crowd: thousands of reports from many devices, and the count and the strongest signal
// are those of the last reports; silent for 30 s, every device is forgotten.
TEST_F(BluezTest, AFloodOfReportsEndsWithTheRightCountAndNearest) {
    FakeBluez bluez(bus.address());
    ASSERT_NO_FATAL_FAILURE(startScanning(bluez));
    std::vector<std::string> paths;
    // Forty devices, addresses AA:BB:CC:00:00:00 to AA:BB:CC:00:00:27.
    for (int i = 0; i < 40; ++i) {
        char address[32], path[64];
        std::snprintf(address, sizeof address, "AA:BB:CC:00:00:%02X", i);
        std::snprintf(path, sizeof path, "/org/bluez/hci0/dev_AA_BB_CC_00_00_%02X", i);
        bluez.addDevice(address, "Crowd");
        paths.push_back(path);
    }
    // In the last round device 0 reports -21, and every other report is -40 or weaker, so -21 is
    // the nearest.
    bluez.flood(paths, 250, -21);
    EXPECT_TRUE(ticksReach({{"mac.btDevices", 40}, {"mac.btNearest", -21}}));
    // One round: device 0 at -35 and the others at -41 to -79. Seeing -35 rather than the earlier
    // -21 shows the nearest follows each device's latest report.
    bluez.flood(paths, 1, -35);
    EXPECT_TRUE(ticksReach({{"mac.btDevices", 40}, {"mac.btNearest", -35}}));

    // Every device was last heard in the same flood, so all age out together at 30 s.
    clock_->advance(29.9);
    EXPECT_EQ(tick(), (Readings{{"mac.btDevices", 40}, {"mac.btNearest", -35}}));
    clock_->advance(0.1);
    EXPECT_EQ(tick(), (Readings{{"mac.btDevices", 0}}));
}

// Any client may broadcast a signal that looks like BlueZ's, or send one to the app by
// name: only BlueZ's own broadcasts count.
TEST_F(BluezTest, SignalsFromAnotherClientAreNotHeard) {
    FakeBluez bluez(bus.address());
    ASSERT_NO_FATAL_FAILURE(startScanning(bluez));
    bluez.addDevice("AA:BB:CC:DD:EE:01", "Phone");
    ASSERT_TRUE(ticksReach({{"mac.btDevices", 1}, {"mac.btNearest", -79}}));

    GDBusConnection* other =
        g_dbus_connection_new_for_address_sync(bus.address().c_str(),
                                               GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                    G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                               nullptr, nullptr, nullptr);
    ASSERT_TRUE(other);
    GVariant* names = g_dbus_connection_call_sync(other, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "ListNames", nullptr, G_VARIANT_TYPE("(as)"),
                                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    ASSERT_TRUE(names);
    std::vector<std::string> destinations = {""};  // "" for a broadcast
    GVariantIter* iter;
    const gchar* name;
    g_variant_get(names, "(as)", &iter);
    while (g_variant_iter_next(iter, "&s", &name)) {
        if (name[0] == ':') destinations.push_back(name);
    }
    g_variant_iter_free(iter);
    g_variant_unref(names);
    for (const auto& to : destinations) {
        const char* destination = to.empty() ? nullptr : to.c_str();
        // If heard, these would make the nearest -10, or add a second device at -5.
        g_dbus_connection_emit_signal(
            other, destination, kPhone, "org.freedesktop.DBus.Properties", "PropertiesChanged",
            g_variant_new_parsed("('org.bluez.Device1', {'RSSI': <int16 -10>}, @as [])"), nullptr);
        g_dbus_connection_emit_signal(other, destination, "/", "org.freedesktop.DBus.ObjectManager", "InterfacesAdded",
                                      g_variant_new_parsed("(objectpath '/org/bluez/hci0/dev_66_66_66_66_66_66', "
                                                           "{'org.bluez.Device1': {'RSSI': <int16 -5>}})"),
                                      nullptr);
    }
    g_dbus_connection_flush_sync(other, nullptr, nullptr);
    g_object_unref(other);

    // BlueZ's own report comes after the forged ones, and ends what the ticks show.
    bluez.setRssi(kPhone, -60);
    // One device at -60 means none of the forged reports counted.
    EXPECT_TRUE(ticksReach({{"mac.btDevices", 1}, {"mac.btNearest", -60}}));
}

TEST_F(BluezTest, StopEndsDiscoveryAndStartResumesIt) {
    FakeBluez bluez(bus.address());
    ASSERT_TRUE(bluez.start());
    bluez.addAdapter();
    reader = makeReader();
    // Each round must begin and end discovery on the adapter, so one start–stop pair does not
    // leave state that breaks the next.
    for (int round = 0; round < 3; ++round) {
        reader->start(noEmit);
        EXPECT_TRUE(FakeBluez::waitUntil([&] { return bluez.discovering(); })) << round;
        reader->stop();
        EXPECT_TRUE(FakeBluez::waitUntil([&] { return !bluez.discovering(); })) << round;
    }
}

// A stop and a start while the first start is still on its way make one session, not
// two (BlueZ refuses the second with InProgress, which once left the next stop unsent
// and the radio scanning until quit); the next stop ends it.
TEST_F(BluezTest, StopAndStartWhileStartingKeepOneSessionThatTheNextStopEnds) {
    FakeBluez bluez(bus.address());
    ASSERT_NO_FATAL_FAILURE(startScanning(bluez));
    bluez.addDevice("AA:BB:CC:DD:EE:01", "Phone");
    ASSERT_TRUE(ticksReach({{"mac.btDevices", 1}, {"mac.btNearest", -79}}));
    reader->stop();
    ASSERT_TRUE(FakeBluez::waitUntil([&] { return !bluez.discovering(); }));
    // From here on, hci0's discovery methods answer slowly, so the next start, stop and start
    // overlap.
    bluez.answerLikeBluez();
    // A baseline, so StartDiscovery calls made before the slow methods do not count.
    const std::size_t startsBefore = bluez.calls("StartDiscovery");

    // The stop and the second start are sent while the first start is still waiting for its
    // answers.
    reader->start(noEmit);
    reader->stop();
    reader->start(noEmit);
    ASSERT_TRUE(FakeBluez::waitUntil([&] { return bluez.discovering(); }));
    // A report sent after every call the reader made has been answered: when it arrives,
    // so have those answers. (An RSSI change, not a new device, which could start a scan.)
    bluez.setRssi(kPhone, -50);
    ASSERT_TRUE(ticksReach({{"mac.btDevices", 1}, {"mac.btNearest", -50}}));
    // Exactly one StartDiscovery reached the adapter for the three calls.
    EXPECT_EQ(bluez.calls("StartDiscovery") - startsBefore, 1u);

    reader->stop();
    EXPECT_TRUE(FakeBluez::waitUntil([&] { return !bluez.discovering(); })) << "the radio scans on";

    // Stopped before the start began: nothing is started at all. Reports while stopped count
    // for nothing, so no report can show the calls were answered: a while is given instead.
    reader->start(noEmit);
    reader->stop();
    bluez.setRssi(kPhone, -40);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // The count is 0 without any clock advance, so stopping forgot the phone, and the -40 report
    // made while stopped was not taken.
    EXPECT_EQ(tick(), (Readings{{"mac.btDevices", 0}}));
    EXPECT_EQ(bluez.calls("StartDiscovery") - startsBefore, 1u);
    EXPECT_FALSE(bluez.discovering());
}

TEST_F(BluezTest, AdapterSwitchedOffAndOnAgainScansAgain) {
    FakeBluez bluez(bus.address());
    ASSERT_NO_FATAL_FAILURE(startScanning(bluez));
    bluez.addDevice("AA:BB:CC:DD:EE:01", "Phone");
    ASSERT_TRUE(ticksReach({{"mac.btDevices", 1}, {"mac.btNearest", -79}}));

    // Switching off also clears Discovering, as BlueZ does.
    bluez.setPowered(false);
    // Off: nothing new is heard and what was heard ages out.
    clock_->advance(30);
    // 30 s with nothing heard ages the phone out.
    EXPECT_EQ(tick(), (Readings{{"mac.btDevices", 0}}));
    EXPECT_FALSE(bluez.discovering());

    bluez.setPowered(true);
    // Discovering comes back only if the reader starts discovery again when the adapter powers on.
    EXPECT_TRUE(FakeBluez::waitUntil([&] { return bluez.discovering(); }));
}

TEST_F(BluezTest, BluezRestartingIsPickedUpAgain) {
    reader = makeReader();
    {
        FakeBluez bluez(bus.address());
        ASSERT_NO_FATAL_FAILURE(startScanning(bluez));
        bluez.addDevice("AA:BB:CC:DD:EE:01", "Phone");
        ASSERT_TRUE(ticksReach({{"mac.btDevices", 1}, {"mac.btNearest", -79}}));
        bluez.stop();
    }
    // Gone: ticks go on without it.
    clock_->advance(30);
    EXPECT_EQ(tick(), (Readings{{"mac.btDevices", 0}}));

    FakeBluez again(bus.address());
    ASSERT_TRUE(again.start());
    again.addAdapter();
    EXPECT_TRUE(FakeBluez::waitUntil([&] { return again.discovering(); }));
    again.addDevice("AA:BB:CC:DD:EE:02", "Watch");
    EXPECT_TRUE(ticksReach({{"mac.btDevices", 1}, {"mac.btNearest", -79}}));
}

TEST_F(BluezTest, WithoutBluezCountsZeroOnTheTicker) {
    reader = makeReader();
    auto log = std::make_shared<TickLog>();
    // The mutex and the map are owned by the callback's captures. The callback writes from the
    // reader's side while the test reads after stop.
    auto readings = std::make_shared<std::pair<std::mutex, Readings>>();
    reader->start([log, readings](const std::string& id, double v) {
        {
            std::lock_guard lock(readings->first);
            readings->second[id] = v;
        }
        // Each mac.btDevices emission marks a tick, so two starts in the log show the reader keeps
        // ticking without BlueZ.
        if (id == "mac.btDevices") {
            log->begin();
            log->end();
        }
    });
    EXPECT_TRUE(log->waitForStarts(2));
    reader->stop();
    std::lock_guard lock(readings->first);
    // Without BlueZ only the count is emitted, at 0.
    EXPECT_EQ(readings->second, (Readings{{"mac.btDevices", 0}}));
}

TEST_F(BluezTest, NoBusAtAllIsNoError) {
    // An empty address gives a service that cannot connect; no clock is passed here.
    reader =
        BluetoothReader::create(std::make_unique<BlueZBluetooth>([] { return DBusService::createForAddress(""); }));
    reader->start(noEmit);
    reader->stop();
    EXPECT_EQ(tick(), (Readings{{"mac.btDevices", 0}}));
}

}  // namespace
}  // namespace tonavirk
