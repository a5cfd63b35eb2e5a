// SPDX-License-Identifier: GPL-3.0-or-later
#include "linux/dbus_service.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <utility>
#include <vector>

#include "linux/dbus_connection_loop.h"

namespace tonavirk {

namespace {

using Clock = std::chrono::steady_clock;

// An unset variable and an empty one both give "".
std::string envOr(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

}  // namespace

// DBUS_SESSION_BUS_ADDRESS wins, then $XDG_RUNTIME_DIR/bus if that exists. Otherwise the result is
// empty, and DBusConnectionLoop never tries to connect.
std::string DBusService::sessionBusAddress() {
    auto address = envOr("DBUS_SESSION_BUS_ADDRESS");
    if (!address.empty()) return address;
    // The per-user bus that systemd starts; never autolaunch a new one.
    auto runtime = envOr("XDG_RUNTIME_DIR");
    std::error_code ec;
    // With ec, exists() reports errors instead of throwing, and an error counts as absent.
    if (!runtime.empty() && std::filesystem::exists(runtime + "/bus", ec)) return "unix:path=" + runtime + "/bus";
    return {};
}

namespace {

std::string systemBusAddress() {
    // An error is dropped. An empty result means no system bus attempt is ever made.
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
    std::string result = address ? address : "";
    g_free(address);
    return result;
}

// GDBus takes NULL for no destination or interface, and for a match field that matches anything.
const char* orNull(const std::string& text) {
    return text.empty() ? nullptr : text.c_str();
}

// GDBus asserts on malformed names and paths and then never calls back: check first.
bool validCall(const DBusMethodCall& call) {
    // Empty destination and interface are allowed and passed as NULL. Parameters, when given, must
    // be a tuple. An empty replyType means the reply's type is not checked.
    return (call.destination.empty() || g_dbus_is_name(call.destination.c_str())) &&
           g_variant_is_object_path(call.path.c_str()) &&
           (call.interface.empty() || g_dbus_is_interface_name(call.interface.c_str())) &&
           g_dbus_is_member_name(call.method.c_str()) &&
           (!call.parameters || g_variant_is_of_type(call.parameters.get(), G_VARIANT_TYPE_TUPLE)) &&
           (call.replyType.empty() || g_variant_type_string_is_valid(call.replyType.c_str()));
}

// Every field may be empty, meaning match anything. arg0 only has to be valid UTF-8.
bool validMatch(const DBusSignalMatch& match) {
    return (match.sender.empty() || g_dbus_is_name(match.sender.c_str())) &&
           (match.path.empty() || g_variant_is_object_path(match.path.c_str())) &&
           (match.interface.empty() || g_dbus_is_interface_name(match.interface.c_str())) &&
           (match.member.empty() || g_dbus_is_member_name(match.member.c_str())) &&
           g_utf8_validate(match.arg0.data(), static_cast<gssize>(match.arg0.size()), nullptr);
}

// The copy crosses to the service thread and outlives the caller's object. The parameters get a
// reference of their own.
std::shared_ptr<const DBusMethodCall> copyOf(const DBusMethodCall& call) {
    return std::make_shared<const DBusMethodCall>(DBusMethodCall{
        call.destination, call.path, call.interface, call.method,
        call.parameters ? Variant(g_variant_ref(call.parameters.get())) : nullptr, call.replyType, call.noAutoStart});
}

}  // namespace

// Shared by the subscription handle, the service's list and each GDBus callback's user data, so it
// lives until the last of them lets go.
struct DBusSubscription::State {
    enum class Kind { signal, name };

    Kind kind = Kind::signal;
    DBusSignalMatch match;
    std::string name;
    // Handlers run only while owner can be locked, and the lock keeps the owner alive during the
    // handler.
    std::weak_ptr<void> owner;
    std::function<void(const DBusSignal&)> onSignal;
    std::function<void(bool)> onName;
    // Weak so the state never keeps the service alive. Callbacks that come after the core is gone
    // do nothing.
    std::weak_ptr<DBusService::Core> core;
    std::thread::id serviceThread;

    // Whether handlers may still start, and whether one is running.
    std::mutex mutex;
    std::condition_variable idle;
    bool active = true;
    bool running = false;

    // Service thread only.
    guint id = 0;          // the signal subscription or name watch on the current connection
    // After a report it holds 0 or 1, so report() passes on only changes, and the first report
    // always goes through.
    int lastPresent = -1;  // -1 before the first report

    // active is checked and running set under one lock. A destructor that clears active and then
    // waits for running to be false knows no handler starts or runs after it.
    template <class Handler>
    void run(Handler&& handler) {
        {
            std::lock_guard lock(mutex);
            if (!active) return;
            running = true;
        }
        if (auto held = owner.lock()) handler();
        {
            std::lock_guard lock(mutex);
            running = false;
        }
        idle.notify_all();
    }
};

struct DBusService::Core {
    // The events tie the connection to the subscriptions. Each one is attached when the connection
    // comes up, name watchers hear "absent" when an attempt fails, and retries happen only while
    // any subscription exists.
    explicit Core(std::string busAddress)
        : link(std::move(busAddress), {.up = [this](GDBusConnection*) { attachAll(); },
                                       .unreachable = [this] { reportAll(false); },
                                       .down = [this](bool lost) { detachAll(lost); },
                                       .wanted = [this] { return !subscriptions.empty(); }}) {}

    using State = DBusSubscription::State;

    DBusConnectionLoop link;
    // The loop's thread only.
    std::vector<std::shared_ptr<State>> subscriptions;

    void post(std::function<void()> task) { link.post(std::move(task)); }

    void attachAll() {
        for (auto& s : subscriptions) attach(s);
    }
    void reportAll(bool present) {
        for (auto& s : subscriptions) report(*s, present);
    }
    void detachAll(bool lost) {
        for (auto& s : subscriptions) {
            detach(*s);
            // Names are reported gone only when the bus is lost. stop() reports nothing.
            if (lost) report(*s, false);
        }
    }

    // Runs on the service thread after begin() posted it. A handle destroyed before this has
    // cleared active, so its state is never added.
    void add(const std::shared_ptr<State>& state) {
        if (link.stopping()) return;
        {
            std::lock_guard lock(state->mutex);
            if (!state->active) return;  // ended before it was made
        }
        subscriptions.push_back(state);
        // With no connection, want() may start an attempt. If none starts and the latest one
        // failed, a name watcher hears at once that the name is absent. Otherwise it waits for the
        // up or unreachable event.
        if (link.connection()) {
            attach(state);
        } else if (!link.want() && link.unreachable()) {
            report(*state, false);
        }
    }

    // A state that was never added, or was cleared by shutdown, is ignored.
    void remove(const std::shared_ptr<State>& state) {
        auto it = std::find(subscriptions.begin(), subscriptions.end(), state);
        if (it == subscriptions.end()) return;
        detach(*state);
        subscriptions.erase(it);
    }

    // GDBus holds a heap shared_ptr as user data and frees it when the subscription or watch ends,
    // possibly later from an idle callback.
    static void freeState(gpointer data) { delete static_cast<std::shared_ptr<State>*>(data); }
    static State& stateOf(gpointer data) { return **static_cast<std::shared_ptr<State>*>(data); }

    void attach(const std::shared_ptr<State>& state) {
        auto& s = *state;
        GDBusConnection* connection = link.connection();
        if (s.kind == State::Kind::name) {
            // The watch reports the name's current state first, then each change of owner.
            s.id = g_bus_watch_name_on_connection(connection, s.name.c_str(), G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                  &Core::onNameAppeared, &Core::onNameVanished,
                                                  new std::shared_ptr<State>(state), &Core::freeState);
            return;
        }
        const auto& m = s.match;
        // GDBus delivers a signal for a well-known sender only when it comes from the
        // name's current owner (it tracks the owner itself), so no other client can fake one.
        s.id = g_dbus_connection_signal_subscribe(connection, orNull(m.sender), orNull(m.interface), orNull(m.member),
                                                  orNull(m.path), orNull(m.arg0), G_DBUS_SIGNAL_FLAGS_NONE,
                                                  &Core::onSignal, new std::shared_ptr<State>(state), &Core::freeState);
    }

    void detach(State& s) {
        if (s.kind == State::Kind::name) {
            if (s.id) g_bus_unwatch_name(s.id);
        } else {
            // An id of 0 means the state was never attached to this connection, so there is
            // nothing to unsubscribe.
            if (s.id && link.connection()) g_dbus_connection_signal_unsubscribe(link.connection(), s.id);
        }
        s.id = 0;
    }

    void report(State& s, bool present) {
        // Signal states never report. For names, a repeat of the last value is dropped, such as
        // false after false when a retry fails again.
        if (s.kind != State::Kind::name || s.lastPresent == static_cast<int>(present)) return;
        s.lastPresent = present;
        s.run([&] { s.onName(present); });
    }

    static void onNameAppeared(GDBusConnection* /*unused*/, const gchar* /*unused*/, const gchar* /*unused*/,
                               gpointer data) {
        auto& s = stateOf(data);
        // GDBus may still hold the state after the core is gone; then nothing is reported.
        if (auto core = s.core.lock()) core->report(s, true);
    }
    static void onNameVanished(GDBusConnection* /*unused*/, const gchar* /*unused*/, gpointer data) {
        auto& s = stateOf(data);
        if (auto core = s.core.lock()) core->report(s, false);
    }

    static void onSignal(GDBusConnection* /*unused*/, const gchar* sender, const gchar* path, const gchar* interface,
                         const gchar* member, GVariant* parameters, gpointer data) {
        auto& s = stateOf(data);
        // Null fields from GDBus become empty strings.
        DBusSignal signal{sender ? sender : "", path ? path : "", interface ? interface : "", member ? member : "",
                          parameters};
        s.run([&] { s.onSignal(signal); });
    }

    using Done = std::function<void(Variant, const std::string& error)>;

    // Heap user data for the async call; onReply takes ownership of it with unique_ptr.
    struct ReplyTo {
        Core* core;
        Done done;
    };

    static void onReply(GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<ReplyTo> to(static_cast<ReplyTo*>(data));
        // Pairs with operationStarted in start(), so run() waits for this reply before it returns.
        to->core->link.operationEnded();
        GError* error = nullptr;
        Variant reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error));
        std::string name;
        if (error) {
            // Only a remote D-Bus error name is passed on. Local errors such as timeout or
            // cancellation give an empty name, and on any error the reply is null.
            if (gchar* remote = g_dbus_error_get_remote_error(error)) {
                name = remote;
                g_free(remote);
            }
            g_error_free(error);
        }
        to->done(std::move(reply), name);
    }

    // Starts `call` on the service thread; `done` runs there with the reply or null.
    void start(std::shared_ptr<const DBusMethodCall> call, Clock::time_point deadline, Done done) {
        post([this, call = std::move(call), deadline, done = std::move(done)]() mutable {
            link.withConnection([this, call, deadline, done = std::move(done)](GDBusConnection* c) mutable {
                // The time left is measured once the connection is there, so waiting for it counts
                // against the timeout. For example, 2000 ms asked and 500 ms spent connecting
                // leaves 1500 ms for GDBus.
                const auto left =
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
                // With no connection or no time left, done gets null and no error name, and
                // nothing is counted in flight.
                if (!c || left <= 0) return done(nullptr, {});
                link.operationStarted();
                auto flags = call->noAutoStart ? G_DBUS_CALL_FLAGS_NO_AUTO_START : G_DBUS_CALL_FLAGS_NONE;
                // GDBus takes the timeout as a gint of milliseconds, hence the clamp to G_MAXINT.
                g_dbus_connection_call(c, orNull(call->destination), call->path.c_str(), orNull(call->interface),
                                       call->method.c_str(), call->parameters.get(),
                                       call->replyType.empty() ? nullptr : G_VARIANT_TYPE(call->replyType.c_str()),
                                       flags, static_cast<gint>(std::min<long long>(left, G_MAXINT)),
                                       link.cancellable(), &Core::onReply, new ReplyTo{this, std::move(done)});
            });
        });
    }

    // stop() drops the connection first, so down(false) detaches each subscription while it is
    // still held. Clearing the list then releases the service's references to the states.
    void shutdown() {
        link.stop();
        subscriptions.clear();
    }
};

DBusSubscription::~DBusSubscription() {
    auto& s = *state_;
    {
        // Clearing active under the mutex stops new handlers from starting. Waiting for running to
        // be false means none is mid-run once the destructor moves on.
        std::unique_lock lock(s.mutex);
        s.active = false;
        // From inside its own handler the running one is this very call.
        if (std::this_thread::get_id() != s.serviceThread) s.idle.wait(lock, [&] { return !s.running; });
    }
    // Removal is posted because subscriptions belongs to the service thread. With the core gone,
    // there is nothing to remove.
    if (auto core = s.core.lock()) core->post([raw = core.get(), state = state_] { raw->remove(state); });
}

std::shared_ptr<DBusService> DBusService::create(Bus bus) {
    return createForAddress(bus == Bus::system ? systemBusAddress() : sessionBusAddress());
}

std::shared_ptr<DBusService> DBusService::createForAddress(std::string address) {
    return std::shared_ptr<DBusService>(new DBusService(std::move(address)));
}

// The thread holds its own core reference, so the core outlives this object while run() drains.
// The first attempt starts even with no subscriptions. Later retries need one.
DBusService::DBusService(std::string address) : core_(std::make_shared<Core>(std::move(address))) {
    thread_ = std::thread([core = core_] { core->link.run(); });
    core_->post([raw = core_.get()] {
        if (!raw->link.connection()) raw->link.want();
    });
}

DBusService::~DBusService() {
    // shutdown ends run() on the loop thread, and join waits for the drain to finish.
    core_->post([raw = core_.get()] { raw->shutdown(); });
    if (thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach();  // the last reference went inside a handler; the thread ends by itself
    } else {
        thread_.join();
    }
}

bool DBusService::connected() const {
    return core_->link.connected();
}

const std::string& DBusService::address() const {
    return core_->link.address();
}

Variant DBusService::call(const DBusMethodCall& call, std::chrono::milliseconds timeout) {
    // The reply is delivered on the service thread, so blocking there would never see it. That
    // case, a timeout of zero or less, or an invalid call returns null at once.
    if (std::this_thread::get_id() == thread_.get_id() || timeout.count() <= 0 || !validCall(call)) return nullptr;
    struct Pending {
        std::mutex mutex;
        std::condition_variable changed;
        bool done = false;
        Variant reply;
    };
    // Pending is shared, so a reply that arrives after the caller gave up at the deadline still
    // has somewhere to go.
    auto pending = std::make_shared<Pending>();
    auto copy = copyOf(call);
    const auto deadline = Clock::now() + timeout;
    core_->start(std::move(copy), deadline, [pending](Variant reply, const std::string&) {
        {
            std::lock_guard lock(pending->mutex);
            pending->done = true;
            pending->reply = std::move(reply);
        }
        pending->changed.notify_all();
    });
    std::unique_lock lock(pending->mutex);
    // Wakes when done or at the deadline. If not yet done, the reply is still null and that is
    // returned.
    pending->changed.wait_until(lock, deadline, [&] { return pending->done; });
    return std::move(pending->reply);
}

void DBusService::callAsync(const DBusMethodCall& call, std::chrono::milliseconds timeout, std::weak_ptr<void> owner,
                            std::function<void(Variant reply)> done) {
    callAsyncWithError(call, timeout, std::move(owner),
                       [done = std::move(done)](Variant reply, const std::string&) { done(std::move(reply)); });
}

void DBusService::callAsyncWithError(const DBusMethodCall& call, std::chrono::milliseconds timeout,
                                     std::weak_ptr<void> owner,
                                     std::function<void(Variant reply, const std::string& error)> done) {
    // The owner is checked when the reply arrives. If it is gone, done never runs.
    auto guarded = [owner = std::move(owner), done = std::move(done)](Variant reply, const std::string& error) {
        if (auto held = owner.lock()) done(std::move(reply), error);
    };
    if (!validCall(call) || timeout.count() <= 0) {
        // Invalid calls still answer, with null and later on the service thread, the same path a
        // failed call takes.
        core_->post([guarded = std::move(guarded)]() mutable { guarded(nullptr, {}); });
        return;
    }
    auto copy = copyOf(call);
    core_->start(std::move(copy), Clock::now() + timeout, std::move(guarded));
}

// task runs on the service thread, and only while owner is alive.
void DBusService::invoke(std::weak_ptr<void> owner, std::function<void()> task) {
    core_->post([owner = std::move(owner), task = std::move(task)] {
        if (auto held = owner.lock()) task();
    });
}

// The core and thread id are set before posting, so the destructor can tell when it runs on the
// service thread. The handle is returned before add() runs.
std::unique_ptr<DBusSubscription> DBusService::begin(std::shared_ptr<DBusSubscription::State> state) {
    state->core = core_;
    state->serviceThread = thread_.get_id();
    core_->post([raw = core_.get(), state] { raw->add(state); });
    return std::unique_ptr<DBusSubscription>(new DBusSubscription(std::move(state)));
}

std::unique_ptr<DBusSubscription> DBusService::subscribe(DBusSignalMatch match, std::weak_ptr<void> owner,
                                                         std::function<void(const DBusSignal&)> handler) {
    // An invalid match or an empty handler gives null instead of a handle.
    if (!validMatch(match) || !handler) return nullptr;
    auto state = std::make_shared<DBusSubscription::State>();
    state->kind = DBusSubscription::State::Kind::signal;
    state->match = std::move(match);
    state->owner = std::move(owner);
    state->onSignal = std::move(handler);
    return begin(std::move(state));
}

std::unique_ptr<DBusSubscription> DBusService::watchName(std::string name, std::weak_ptr<void> owner,
                                                         std::function<void(bool present)> handler) {
    if (!g_dbus_is_name(name.c_str()) || !handler) return nullptr;
    auto state = std::make_shared<DBusSubscription::State>();
    state->kind = DBusSubscription::State::Kind::name;
    state->name = std::move(name);
    state->owner = std::move(owner);
    state->onName = std::move(handler);
    return begin(std::move(state));
}

}  // namespace tonavirk
