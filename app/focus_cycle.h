// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <array>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tonavirk {

// Keyboard focus goes round the window: Tab past the page's last control (or Shift+Tab
// before its first) lands on `headerButton` (the page asks with a "leave" message and keeps
// the key: left to WebKit, the key would come back to the window after focus moved and move
// it a second time), and Tab or Shift+Tab there enters the page at its first or last
// control. Focus that GTK gives to WebKit's own widget inside the view (its key binding
// translator), where it would sit unseen, goes to the header bar too. For the life of `window`.
void cycleFocusThroughPage(GtkWindow* window, GtkWidget* headerButton, WebKitWebView* view);

// The members of the page's focus and echo messages.
inline constexpr std::array<std::string_view, 2> focusMessageKeys{"type", "text"};

// Whether a page message asks to move focus out to the header bar ({"type": "leave"}):
// the page sends it when Tab leaves its last control, or Shift+Tab its first.
bool isLeaveMessage(const nlohmann::json& body);

// Whether a page message hands over words for screen readers ({"type": "echo", "text"}):
// what the page focused ("Volume, slider, 60 %") or announced.
bool isEchoMessage(const nlohmann::json& body);

// Where the toolkit leaves the page's own accessibility tree unattached (GTK before 4.14:
// no socket for WebKit's tree, which then sends no events a reader hears), the web view
// takes `text` as its accessible name: a reader speaks the new name of the focused widget.
// Elsewhere nothing is done. At most 1000 characters are kept; bad UTF-8 is repaired.
void echoForReaders(WebKitWebView* view, const std::string& text);

// The script that moves focus into the page at its first control (forward) or its last.
const char* pageFocusScript(bool forward);

}  // namespace tonavirk
