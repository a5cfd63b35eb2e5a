// SPDX-License-Identifier: GPL-3.0-or-later
#include "linux/dbus_signal_stream.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "support/eventually.h"
#include "support/private_bus.h"
#include "support/tick_log.h"

namespace tonavirk {
namespace {

constexpr const char* kName = "org.tonavirk.Radio";
constexpr const char* kRule = "type='signal',sender='org.tonavirk.Radio',interface='org.tonavirk.Radio',member='Heard'";

// A plain client of the test bus that emits signals, from the name it owns or not.
class Emitter {
public:
    explicit Emitter(const std::string& address) {
        conn_ =
            g_dbus_connection_new_for_address_sync(address.c_str(),
                                                   GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                                   nullptr, nullptr, nullptr);
    }
    ~Emitter() {
        if (conn_) g_object_unref(conn_);
    }
    bool own(const char* name) {
        GVariant* r = busCall("RequestName", g_variant_new("(su)", name, 4u));
        guint32 result = 0;
        if (r) {
            g_variant_get(r, "(u)", &result);
            g_variant_unref(r);
        }
        return result == 1;
    }
    // Emits Heard(text) to everyone, or to `destination` alone.
    void heard(const std::string& text, const char* member = "Heard", const char* destination = nullptr) {
        g_dbus_connection_emit_signal(conn_, destination, "/org/tonavirk/Radio", "org.tonavirk.Radio", member,
                                      g_variant_new("(s)", text.c_str()), nullptr);
    }
    // Every unique name on the bus but our own.
    std::vector<std::string> others() {
        std::vector<std::string> names;
        GVariant* r = busCall("ListNames", nullptr);
        if (!r) return names;
        GVariantIter* iter;
        const gchar* name;
        g_variant_get(r, "(as)", &iter);
        while (g_variant_iter_next(iter, "&s", &name)) {
            if (name[0] == ':' && std::string(name) != g_dbus_connection_get_unique_name(conn_)) names.push_back(name);
        }
        g_variant_iter_free(iter);
        g_variant_unref(r);
        return names;
    }
    // A round trip: everything emitted before is with the bus.
    void sync() {
        if (GVariant* r = busCall("GetId", nullptr)) g_variant_unref(r);
    }

private:
    GVariant* busCall(const char* method, GVariant* parameters) {
        return g_dbus_connection_call_sync(conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                           "org.freedesktop.DBus", method, parameters, nullptr, G_DBUS_CALL_FLAGS_NONE,
                                           5000, nullptr, nullptr);
    }
    GDBusConnection* conn_ = nullptr;
};

// The texts the stream handed over, in order, read back from the bytes it gave.
class Heard {
public:
    DBusSignalStream::Handler handler() {
        return [this](const dbus_wire::Header& h) {
            // One string, as GDBus on this machine writes it: its length, then its bytes.
            std::string text = "?";
            if (h.signature == "s" && !h.bigEndian && h.body.size() >= 4) {
                const std::size_t length = h.body[0] | h.body[1] << 8 | h.body[2] << 16 | std::size_t{h.body[3]} << 24;
                if (length + 5 == h.body.size()) text.assign(reinterpret_cast<const char*>(h.body.data()) + 4, length);
            }
            {
                std::lock_guard lock(mutex_);
                texts_.push_back(text);
            }
            changed_.notify_all();
        };
    }
    bool waitFor(const std::string& text) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, testing::TickLog::kPatience,
                                 [&] { return !texts_.empty() && texts_.back() == text; });
    }
    std::vector<std::string> all() {
        std::lock_guard lock(mutex_);
        return texts_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        texts_.clear();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> texts_;
};

class DBusSignalStreamTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!testing::PrivateBus::available()) GTEST_SKIP() << "no dbus-daemon";
        ASSERT_FALSE(bus.address().empty());
        ASSERT_TRUE(owner.own(kName));
    }
    // The stream's rule is in force once a signal gets through.
    void waitUntilListening(Heard& heard) {
        ASSERT_TRUE(testing::eventually([&] {
            owner.heard("ready");
            owner.sync();
            return !heard.all().empty();
        }));
        owner.heard("ready-done");
        ASSERT_TRUE(heard.waitFor("ready-done"));
        heard.clear();
    }

    testing::PrivateBus bus;
    Emitter owner{bus.address()};
};

// Only broadcasts of its rules from the name's owner: what others send, by broadcast or to
// us by name, never reaches the handler, nor does the owner's other signals.
TEST_F(DBusSignalStreamTest, OnlyTheOwnersBroadcastsOfItsRulesReachIt) {
    Heard heard;
    DBusSignalStream stream(bus.address(), {kRule}, heard.handler());
    ASSERT_NO_FATAL_FAILURE(waitUntilListening(heard));

    Emitter other(bus.address());
    owner.heard("first");
    owner.sync();
    other.heard("forged broadcast");
    for (const auto& name : other.others()) other.heard("forged to " + name, "Heard", name.c_str());
    other.sync();
    for (const auto& name : owner.others()) owner.heard("owner's to " + name, "Heard", name.c_str());
    owner.heard("another member", "Lost");
    // Larger than anything read at once: the stream grows to take it whole.
    const std::string big(3 * 1024 * 1024, 'x');
    owner.heard(big);
    owner.heard("last");
    ASSERT_TRUE(heard.waitFor("last"));
    EXPECT_EQ(heard.all(), (std::vector<std::string>{"first", big, "last"}));
}

TEST_F(DBusSignalStreamTest, AFloodArrivesWholeAndInOrder) {
    Heard heard;
    DBusSignalStream stream(bus.address(), {kRule}, heard.handler());
    ASSERT_NO_FATAL_FAILURE(waitUntilListening(heard));
    const int n = 20000;
    for (int i = 0; i < n; ++i) owner.heard(std::to_string(i));
    ASSERT_TRUE(heard.waitFor(std::to_string(n - 1)));
    const auto all = heard.all();
    std::vector<std::string> expected;
    for (int i = 0; i < n; ++i) expected.push_back(std::to_string(i));
    EXPECT_EQ(all, expected);
}

// Stopping never waits on the bus: not while connected, not after it went away, not with
// none at all.
TEST_F(DBusSignalStreamTest, StopsWhateverTheBusDoes) {
    Heard heard;
    { DBusSignalStream none("", {kRule}, heard.handler()); }
    { DBusSignalStream nowhere("unix:path=/nonexistent/bus", {kRule}, heard.handler()); }
    DBusSignalStream stream(bus.address(), {kRule}, heard.handler());
    ASSERT_NO_FATAL_FAILURE(waitUntilListening(heard));
    { DBusSignalStream connected(bus.address(), {kRule}, heard.handler()); }
    bus.stop();
    // `stream` now waits to connect again; it ends at once when destroyed.
}

}  // namespace
}  // namespace tonavirk
