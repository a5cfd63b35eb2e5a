// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <gio/gio.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace tonavirk {

// One GDBus connection to a bus, on a GLib main context of its own that run() turns on the
// caller's thread until stop(): the connection is made in the background and made again, at
// most every ten seconds, after it fails or the bus goes away, while someone still wants it.
// Everything but post(), connected() and the constructor and destructor runs on that thread.
class DBusConnectionLoop {
public:
    // What the connection's user hears, on the loop's thread.
    struct Events {
        std::function<void(GDBusConnection*)> up;  // a connection was made
        std::function<void()> unreachable;         // an attempt failed
        std::function<void(bool lost)> down;       // the connection goes: the bus went (lost), or stop()
        std::function<bool()> wanted;              // whether to try again later
    };

    DBusConnectionLoop(std::string address, Events events);
    ~DBusConnectionLoop();

    DBusConnectionLoop(const DBusConnectionLoop&) = delete;
    DBusConnectionLoop& operator=(const DBusConnectionLoop&) = delete;

    // Turns the context until stop(), then lets every operation still under way end.
    void run();
    // Runs `task` on the loop's thread, later.
    void post(std::function<void()> task);
    // Ends the connection and every attempt, fails what waits for one and ends run().
    void stop();

    // `then` gets the live connection, or null when there is none and none is coming.
    void withConnection(std::function<void(GDBusConnection*)> then);
    // Someone wants the connection, which is not up: an attempt now (true), unless one is
    // under way or the latest failed too recently (then one later, false).
    bool want();
    GDBusConnection* connection() const { return connection_; }
    // The latest attempt failed, or the bus went away; until a connection is made again.
    bool unreachable() const { return unreachable_; }
    bool stopping() const { return stopping_; }
    GCancellable* cancellable() const { return cancellable_; }
    // An asynchronous operation on the connection started or ended: run() lets them end.
    void operationStarted() { ++inFlight_; }
    void operationEnded() { --inFlight_; }

    // From any thread.
    bool connected() const { return up_; }
    const std::string& address() const { return address_; }

private:
    using Clock = std::chrono::steady_clock;

    void connect();
    static void onConnected(GObject* source, GAsyncResult* result, gpointer data);
    static void onClosed(GDBusConnection* connection, gboolean remotePeerVanished, GError* error, gpointer data);
    void dropConnection(bool lost);
    void scheduleRetry();

    const std::string address_;
    const Events events_;
    GMainContext* const context_;
    GMainLoop* const loop_;
    GCancellable* const cancellable_;
    std::atomic<bool> up_{false};

    // The loop's thread only.
    GDBusConnection* connection_ = nullptr;
    gulong closedHandler_ = 0;
    bool connecting_ = false;
    bool unreachable_ = false;
    bool stopping_ = false;
    Clock::time_point retryAfter_{};
    GSource* retrySource_ = nullptr;
    int inFlight_ = 0;
    std::vector<std::function<void(GDBusConnection*)>> waiting_;  // for the connection being made
};

}  // namespace tonavirk
