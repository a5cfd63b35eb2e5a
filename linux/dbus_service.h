// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace tonavirk {

// An owned GVariant reference (null when there is none).
struct VariantUnref {
    void operator()(GVariant* value) const { g_variant_unref(value); }
};
using Variant = std::unique_ptr<GVariant, VariantUnref>;

// Takes a new value (floating or not) into a Variant: Variant(g_variant_new("(s)", "x")).
inline Variant takeVariant(GVariant* value) {
    return Variant(value ? g_variant_ref_sink(value) : nullptr);
}

// One method call. `replyType` is a GVariant type string such as "(t)"; empty takes any reply.
struct DBusMethodCall {
    std::string destination{};
    std::string path{};
    std::string interface {};
    std::string method{};
    Variant parameters{};  // null: no arguments
    std::string replyType{};
    // Never start the service that owns `destination` just to answer.
    bool noAutoStart = true;
};

// Which signals a subscription takes; an empty field matches anything. A well-known
// sender name matches whoever owns it.
struct DBusSignalMatch {
    std::string sender{};
    std::string path{};
    std::string interface {};
    std::string member{};
    std::string arg0{};
};

struct DBusSignal {
    std::string sender{};
    std::string path{};
    std::string interface {};
    std::string member{};
    GVariant* parameters = nullptr;  // borrowed for the handler's call; a tuple, never null
};

// A signal subscription or a name watch. Destroying it ends it: once the destructor
// returns no handler of it runs any more (unless it is destroyed from inside its own
// handler, which is allowed). Safe to destroy from any thread.
class DBusSubscription {
public:
    ~DBusSubscription();
    DBusSubscription(const DBusSubscription&) = delete;
    DBusSubscription& operator=(const DBusSubscription&) = delete;

    struct State;

private:
    friend class DBusService;
    explicit DBusSubscription(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

// One D-Bus connection with its own GMainContext on its own thread: every GDBus
// callback (replies, signals, name owners, the connection closing) runs on that
// thread, whatever thread the caller is on, and whether or not a GTK main loop runs.
//
// - The connection is made in the background at create() and made again, at most
//   every ten seconds, after it fails or the bus goes away. While there is none,
//   calls fail at once and subscriptions wait; they are made again on the new one.
// - call() blocks its caller for at most `timeout` and never longer, whatever the
//   bus or the peer does (a peer that never answers, a bus that is still connecting).
//   Meant for reader ticks; keep the time-out short (a few hundred ms).
// - callAsync(), subscribe() and watchName() take the owner of the handler weakly:
//   the handler runs only while the owner lives, and holds it for that call. They run
//   on the service thread, one at a time; they must not block, and must not call
//   call() (use callAsync() there). Hand work on to your own queue as needed.
//
// Typical use (a reader's source):
//   auto bus = DBusService::create(DBusService::Bus::system);
//   sub_ = bus->watchName("org.bluez", weak_from_this(), [](bool present) { ... });
//   sig_ = bus->subscribe({.sender = "org.bluez", .interface = "org.freedesktop.DBus.Properties",
//                          .member = "PropertiesChanged"}, weak_from_this(),
//                         [](const DBusSignal& s) { ... });
//   Variant reply = bus->call({.destination = "org.bluez", .path = "/", ...}, 200ms);
class DBusService : public std::enable_shared_from_this<DBusService> {
public:
    enum class Bus { system, session };

    // The system or session bus. The session bus address comes from
    // DBUS_SESSION_BUS_ADDRESS or $XDG_RUNTIME_DIR/bus; one is never launched.
    static std::shared_ptr<DBusService> create(Bus bus);
    // A bus at `address` (tests use a private daemon). An empty address never connects.
    static std::shared_ptr<DBusService> createForAddress(std::string address);
    // Ends the subscriptions, fails calls still in flight, closes the connection
    // and joins the thread (not when the last reference goes on that thread itself).
    ~DBusService();

    DBusService(const DBusService&) = delete;
    DBusService& operator=(const DBusService&) = delete;

    // The reply, or null on any failure: no connection, an error reply, a reply of
    // another type, the time-out. Called from the service thread it fails at once.
    Variant call(const DBusMethodCall& call, std::chrono::milliseconds timeout);

    // `done` gets the reply or null (as call()), on the service thread, if `owner` lives.
    void callAsync(const DBusMethodCall& call, std::chrono::milliseconds timeout, std::weak_ptr<void> owner,
                   std::function<void(Variant reply)> done);
    // As callAsync(), and `error` names the error a peer answered with
    // ("org.bluez.Error.InProgress"); empty for a reply and for failures no peer named
    // (no connection, the time-out).
    void callAsyncWithError(const DBusMethodCall& call, std::chrono::milliseconds timeout, std::weak_ptr<void> owner,
                            std::function<void(Variant reply, const std::string& error)> done);

    // `task` runs on the service thread, later, if `owner` lives then: for work that another
    // thread hands to the handlers' thread.
    void invoke(std::weak_ptr<void> owner, std::function<void()> task);

    std::unique_ptr<DBusSubscription> subscribe(DBusSignalMatch match, std::weak_ptr<void> owner,
                                                std::function<void(const DBusSignal&)> handler);

    // `handler(true)` when `name` gets an owner, `handler(false)` when it has none or
    // loses it, including when the bus goes away. Only changes are reported; the first
    // report comes once the bus has answered.
    std::unique_ptr<DBusSubscription> watchName(std::string name, std::weak_ptr<void> owner,
                                                std::function<void(bool present)> handler);

    // The session bus address: DBUS_SESSION_BUS_ADDRESS, else $XDG_RUNTIME_DIR/bus when
    // it exists; empty when neither (a bus is never launched).
    static std::string sessionBusAddress();

    // Whether the connection is up now (for tests and diagnostics).
    bool connected() const;
    // The bus address it connects to (empty: none).
    const std::string& address() const;

    struct Core;

private:
    explicit DBusService(std::string address);
    std::unique_ptr<DBusSubscription> begin(std::shared_ptr<DBusSubscription::State> state);

    std::shared_ptr<Core> core_;
    std::thread thread_;
};

}  // namespace tonavirk
