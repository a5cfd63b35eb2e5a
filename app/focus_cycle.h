// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <nlohmann/json.hpp>

namespace tonavirk {

// Keyboard focus goes round the window: Tab past the page's last control (or Shift+Tab
// before its first) lands on `headerButton`, and Tab or Shift+Tab there enters the page at
// its first or last control. WebKit hands focus back to the window when it leaves the
// page, but GTK then gives it to a widget WebKit keeps inside the view for its key
// bindings, where focus sits unseen; these go to the header bar instead. For the life of
// `window`.
void cycleFocusThroughPage(GtkWindow* window, GtkWidget* headerButton, WebKitWebView* view);

// Whether a page message asks to move focus out to the header bar ({"type": "leave"}):
// the page sends it when Tab leaves its last control, or Shift+Tab its first.
bool isLeaveMessage(const nlohmann::json& body);

// The script that moves focus into the page at its first control (forward) or its last.
const char* pageFocusScript(bool forward);

}  // namespace tonavirk
