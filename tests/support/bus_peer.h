// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <gio/gio.h>

#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tonavirk::testing {

// Another client on a test bus, served by a thread of its own: it can own names,
// serve one object and emit signals. Methods of its interface "org.tonavirk.Test":
//   Answer() -> (t) 42, Echo(s) -> (s), Never() -> never answered (until the peer goes).
class BusPeer {
public:
    static constexpr const char* kInterface = "org.tonavirk.Test";
    static constexpr const char* kPath = "/org/tonavirk/Test";

    // Starts run() on its own thread and blocks until run() sets started_. Because connection_ and
    // loop_ are assigned before that, both are settled once the constructor returns, even when
    // connecting failed.
    explicit BusPeer(const std::string& address) {
        thread_ = std::thread([this, address] { run(address); });
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return started_; });
    }
    ~BusPeer() {
        // Quit from inside the loop: a quit that comes before the thread enters
        // g_main_loop_run is forgotten, and the join would wait for ever.
        if (loop_) {
            GSource* quit = g_idle_source_new();
            g_source_set_callback(
                quit,
                [](gpointer loop) -> gboolean {
                    g_main_loop_quit(static_cast<GMainLoop*>(loop));
                    return G_SOURCE_REMOVE;
                },
                loop_, nullptr);
            // The idle source goes into the loop's own context, so the quit runs on the peer's
            // thread once run() has entered g_main_loop_run. The context keeps its own reference
            // after attach, so dropping ours is fine.
            g_source_attach(quit, g_main_loop_get_context(loop_));
            g_source_unref(quit);
        }
        // The join returns only after run() has answered the held calls, closed the connection and
        // freed the context.
        thread_.join();
    }
    BusPeer(const BusPeer&) = delete;
    BusPeer& operator=(const BusPeer&) = delete;

    bool connected() const { return connection_ != nullptr; }
    std::string uniqueName() const { return connection_ ? g_dbus_connection_get_unique_name(connection_) : ""; }

    bool requestName(const std::string& name) {
        // Flags 0 and a true result whenever the bus replies: the reply code saying whether the
        // name was granted is not inspected.
        return busCall("RequestName", g_variant_new("(su)", name.c_str(), 0u));
    }
    bool releaseName(const std::string& name) { return busCall("ReleaseName", g_variant_new("(s)", name.c_str())); }

    // Emits `member` of kInterface from kPath with one string argument, and waits until the
    // bus has it queued (a round trip after it), so later signals arrive after it.
    void emit(const std::string& member, const std::string& text) {
        g_dbus_connection_emit_signal(connection_, nullptr, kPath, kInterface, member.c_str(),
                                      g_variant_new("(s)", text.c_str()), nullptr);
        // GetId is only a round trip. Its reply comes after the bus has taken the signal sent
        // before it.
        busCall("GetId", nullptr);
    }

    // How many Never() calls wait unanswered.
    std::size_t unanswered() {
        std::lock_guard lock(mutex_);
        return held_.size();
    }

private:
    // A synchronous call to the bus daemon on the caller's thread, with GDBus's default timeout.
    // The floating parameters are consumed by the call, and any error is dropped, leaving only
    // false.
    bool busCall(const char* method, GVariant* parameters) {
        GVariant* reply = g_dbus_connection_call_sync(connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                      "org.freedesktop.DBus", method, parameters, nullptr,
                                                      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
        if (!reply) return false;
        g_variant_unref(reply);
        return true;
    }

    // GDBus dispatches this in the context that was thread-default at registration, so it runs on
    // the peer's thread. Methods outside the introspected interface are rejected before reaching
    // it, so the last branch receives Never.
    static void onCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                       GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
        auto* self = static_cast<BusPeer*>(data);
        if (std::strcmp(method, "Answer") == 0) {
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(t)", guint64{42}));
        } else if (std::strcmp(method, "Echo") == 0) {
            // return_value takes ownership of the variant it is given, and parameters still belong
            // to the invocation, hence the extra reference. Echo's input and output are both
            // "(s)", so the tuple can be returned as it is.
            g_dbus_method_invocation_return_value(invocation, g_variant_ref(parameters));
        } else {
            std::lock_guard lock(self->mutex_);
            self->held_.push_back(invocation);  // answered when the peer goes
        }
    }

    void run(const std::string& address) {
        // A private context made thread-default before connecting keeps the connection's and the
        // object's callbacks on this thread, off the test's default context.
        GMainContext* context = g_main_context_new();
        g_main_context_push_thread_default(context);
        auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                       G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
        // On failure connection_ stays null and the error is dropped. The thread still creates the
        // loop and signals started_, so the constructor never waits for ever.
        connection_ = g_dbus_connection_new_for_address_sync(address.c_str(), flags, nullptr, nullptr, nullptr);
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(
            "<node><interface name='org.tonavirk.Test'>"
            "<method name='Answer'><arg type='t' direction='out'/></method>"
            "<method name='Echo'><arg type='s' direction='in'/><arg type='s' direction='out'/></method>"
            "<method name='Never'/>"
            "<signal name='Changed'><arg type='s'/></signal>"
            "</interface></node>",
            nullptr);
        // Static because the registration keeps this vtable's address.
        static const GDBusInterfaceVTable vtable = {&BusPeer::onCall, nullptr, nullptr, {}};
        guint object = 0;
        if (connection_) {
            // Keeps the closing of the bus from ending the whole test process.
            g_dbus_connection_set_exit_on_close(connection_, FALSE);
            object = g_dbus_connection_register_object(connection_, kPath, node->interfaces[0], &vtable, this, nullptr,
                                                       nullptr);
        }
        loop_ = g_main_loop_new(context, FALSE);
        {
            std::lock_guard lock(mutex_);
            started_ = true;
        }
        ready_.notify_all();
        g_main_loop_run(loop_);
        {
            // Each held invocation is answered with an error, so callers blocked on Never() return
            // when the peer goes.
            std::lock_guard lock(mutex_);
            for (auto* invocation : held_)
                g_dbus_method_invocation_return_dbus_error(invocation, "org.tonavirk.Test.Gone", "The peer went");
            held_.clear();
        }
        if (connection_) {
            g_dbus_connection_unregister_object(connection_, object);
            g_dbus_connection_close_sync(connection_, nullptr, nullptr);
            g_object_unref(connection_);
        }
        // Dispatches whatever the unregistration and close left pending before the context is
        // popped and freed.
        while (g_main_context_iteration(context, FALSE)) {
        }
        g_dbus_node_info_unref(node);
        g_main_loop_unref(loop_);
        g_main_context_pop_thread_default(context);
        g_main_context_unref(context);
    }

    GDBusConnection* connection_ = nullptr;
    GMainLoop* loop_ = nullptr;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable ready_;
    bool started_ = false;
    // Guarded by mutex_: onCall fills it on the peer's thread while unanswered() reads it from the
    // test's thread.
    std::vector<GDBusMethodInvocation*> held_;
};

}  // namespace tonavirk::testing
