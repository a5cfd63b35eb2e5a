// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <glib.h>
#include <gtest/gtest.h>

#include <functional>

namespace tonavirk::testing {

// Runs the default GLib main context until `done`, blocking between events.
inline void runUntil(const std::function<bool()>& done) {
    while (!done()) g_main_context_iteration(nullptr, TRUE);
}

// Runs the default context for `ms` milliseconds (a sentinel timeout ends it).
inline void runFor(unsigned ms) {
    bool over = false;
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, ms,
        [](gpointer flag) {
            *static_cast<bool*>(flag) = true;
            return G_SOURCE_REMOVE;
        },
        &over, nullptr);
    runUntil([&] { return over; });
}

// The poll timeout one iteration of the default context would sleep with, -1
// meaning until a descriptor is ready. The iteration itself does not block.
inline int pollTimeout() {
    GMainContext* context = g_main_context_default();
    EXPECT_TRUE(g_main_context_acquire(context));
    gint priority = 0;
    g_main_context_prepare(context, &priority);
    GPollFD fds[64];
    gint timeout = 0;
    gint count = g_main_context_query(context, priority, &timeout, fds, 64);
    EXPECT_LE(count, 64);
    g_poll(fds, count, 0);
    if (g_main_context_check(context, priority, fds, count)) g_main_context_dispatch(context);
    g_main_context_release(context);
    return timeout;
}

}  // namespace tonavirk::testing
