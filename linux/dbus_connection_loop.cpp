// SPDX-License-Identifier: GPL-3.0-or-later
#include "linux/dbus_connection_loop.h"

#include <utility>

namespace tonavirk {

namespace {

// Shortest time between a failed or lost connection and the next attempt. It is also the period of
// the retry timer.
constexpr auto kRetryAfter = std::chrono::seconds(10);

}  // namespace

DBusConnectionLoop::DBusConnectionLoop(std::string address, Events events)
    : address_(std::move(address)),
      events_(std::move(events)),
      context_(g_main_context_new()),
      loop_(g_main_loop_new(context_, FALSE)),
      cancellable_(g_cancellable_new()) {}

DBusConnectionLoop::~DBusConnectionLoop() {
    g_object_unref(cancellable_);
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
}

// The task is boxed on the heap and the destroy notify frees it once the source is gone.
// G_SOURCE_REMOVE makes the task run once, on whichever thread turns the context.
void DBusConnectionLoop::post(std::function<void()> task) {
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(task)),
        [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    g_source_attach(source, context_);
    g_source_unref(source);
}

void DBusConnectionLoop::run() {
    // As thread default, this context receives the async callbacks and signal deliveries of GDBus
    // objects made here, not the global default context.
    g_main_context_push_thread_default(context_);
    g_main_loop_run(loop_);
    // Cancelled operations still call back, and GDBus frees handler data from idle
    // callbacks: let them all finish so nothing is left behind.
    while (inFlight_ > 0) g_main_context_iteration(context_, TRUE);
    // Then drain sources that are already ready without blocking, such as idle frees, before the
    // context is popped.
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_context_pop_thread_default(context_);
}

void DBusConnectionLoop::withConnection(std::function<void(GDBusConnection*)> then) {
    // With a live connection, `then` runs at once. Otherwise an attempt may start, and `then` is
    // queued until onConnected. When no attempt is allowed (stopping, retry too soon, or no
    // address), it gets null right away.
    if (connection_) return then(connection_);
    if (!stopping_ && !connecting_ && Clock::now() >= retryAfter_) connect();
    if (connecting_) {
        waiting_.push_back(std::move(then));
        return;
    }
    then(nullptr);
}

bool DBusConnectionLoop::want() {
    if (stopping_) return false;
    // When an attempt is under way or retryAfter_ still lies ahead, only a timer is set (if wanted
    // and none pending), and false is returned.
    if (!connecting_ && Clock::now() >= retryAfter_) {
        connect();
        return true;
    }
    scheduleRetry();
    return false;
}

void DBusConnectionLoop::connect() {
    // Without an address there is nothing to connect to. retryAfter_ at its maximum keeps want()
    // and withConnection() from trying again, and since connecting_ stays false, callers get null.
    if (address_.empty()) {
        retryAfter_ = Clock::time_point::max();
        return;
    }
    connecting_ = true;
    // Counts the pending connect so run() waits for onConnected, even after cancellation.
    ++inFlight_;
    // The client authenticates and says Hello to the bus daemon, as a bus connection must before
    // it can talk on the bus.
    auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                   G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
    g_dbus_connection_new_for_address(address_.c_str(), flags, nullptr, cancellable_, &onConnected, this);
}

void DBusConnectionLoop::onConnected(GObject* /*source*/, GAsyncResult* result, gpointer data) {
    auto* self = static_cast<DBusConnectionLoop*>(data);
    --self->inFlight_;
    self->connecting_ = false;
    // The error is dropped. A cancelled attempt returns null like any failure, but with stopping_
    // set no retry is scheduled.
    GDBusConnection* c = g_dbus_connection_new_for_address_finish(result, nullptr);
    // A connection that finishes after stop() is released and never reported up.
    if (c && self->stopping_) {
        g_object_unref(c);
        c = nullptr;
    }
    if (c) {
        self->connection_ = c;
        self->up_ = true;
        self->unreachable_ = false;
        // Losing the bus then only ends up in onClosed, never in ending the process.
        g_dbus_connection_set_exit_on_close(c, FALSE);
        self->closedHandler_ = g_signal_connect(c, "closed", G_CALLBACK(&onClosed), self);
        self->events_.up(c);
    } else if (!self->stopping_) {
        self->unreachable_ = true;
        self->retryAfter_ = Clock::now() + kRetryAfter;
        self->scheduleRetry();
        self->events_.unreachable();
    }
    // The waiters are taken out before they run, so one that calls withConnection again queues on
    // a fresh list. They get the new connection, or null.
    auto waiters = std::exchange(self->waiting_, {});
    for (auto& w : waiters) w(self->connection_);
}

void DBusConnectionLoop::onClosed(GDBusConnection* /*connection*/, gboolean /*remotePeerVanished*/, GError* /*error*/,
                                  gpointer data) {
    auto* self = static_cast<DBusConnectionLoop*>(data);
    // lost=true tells Events.down the bus went away. Unlike stop(), the loop keeps running and
    // tries again ten seconds later.
    self->dropConnection(true);
    self->unreachable_ = true;
    self->retryAfter_ = Clock::now() + kRetryAfter;
    self->scheduleRetry();
}

void DBusConnectionLoop::dropConnection(bool lost) {
    if (!connection_) return;
    events_.down(lost);
    // The closed handler is disconnected before the connection is released, so no later closed
    // signal reaches this loop.
    g_signal_handler_disconnect(connection_, closedHandler_);
    closedHandler_ = 0;
    up_ = false;
    g_object_unref(std::exchange(connection_, nullptr));
}

// Those who want the connection wait for a bus that comes back.
void DBusConnectionLoop::scheduleRetry() {
    // There is at most one timer. None is set while one is pending, after stop(), or when no one
    // wants the connection.
    if (retrySource_ || stopping_ || !events_.wanted()) return;
    retrySource_ = g_timeout_source_new_seconds(static_cast<guint>(kRetryAfter.count()));
    g_source_set_callback(
        retrySource_,
        [](gpointer data) -> gboolean {
            auto* self = static_cast<DBusConnectionLoop*>(data);
            // Returning G_SOURCE_REMOVE destroys the source, so only this reference is left to
            // drop. Clearing retrySource_ lets scheduleRetry set a new timer.
            g_source_unref(std::exchange(self->retrySource_, nullptr));
            // The attempt is skipped if a connection was made or started in the meantime.
            if (!self->connection_ && !self->connecting_ && !self->stopping_) self->connect();
            return G_SOURCE_REMOVE;
        },
        this, nullptr);
    g_source_attach(retrySource_, context_);
}

void DBusConnectionLoop::stop() {
    stopping_ = true;
    // Cancelling makes a pending connect or call end with an error. Its callback still runs during
    // run()'s drain.
    g_cancellable_cancel(cancellable_);
    if (retrySource_) {
        g_source_destroy(retrySource_);
        g_source_unref(std::exchange(retrySource_, nullptr));
    }
    dropConnection(false);
    // Every waiter gets null, since no connection will come.
    auto waiters = std::exchange(waiting_, {});
    for (auto& w : waiters) w(nullptr);
    g_main_loop_quit(loop_);
}

}  // namespace tonavirk
