// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <jsc/jsc.h>
#include <webkit/webkit.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tonavirk {

// A message the page posted, as the bridge's value tree: a plain object becomes a map of
// just its members named in `keys`, each as text, boolean, number or null (anything else);
// every other value (array, text, number, null) becomes null, which the bridge ignores as
// it ignores any body that is not a map. Nothing else of the message is read, so a page
// posting huge or deeply nested bodies costs the main thread no more than a small one.
nlohmann::json messageBody(JSCValue* value, std::span<const std::string_view> keys);

// The script world the page's message handler lives in, apart from the page's own.
inline constexpr const char* kMessageWorld = "tonavirk-messages";

// Takes the messages the top frame posts to window.webkit.messageHandlers.<name>, and only
// those: `onMessage` gets them as "script-message-received::<name>" on `manager`. WebKit
// does not say which frame posted a message, and a handler of the page's world would be
// offered to every frame in it, a data: document among them. So the handler lives in
// kMessageWorld, and the top frame alone gets a stand-in for it in the page's world that
// hands each message (its `keys`, as JSON) to that world through the top frame's document,
// which a frame of another origin cannot reach.
void takePageMessages(WebKitUserContentManager* manager, const char* name, std::span<const std::string_view> keys,
                      GCallback onMessage, gpointer data);

// Whether a message arriving now is the page's: `view` (may be null) shows a document of
// the page's own origin. Only the top frame's messages come (takePageMessages), so the
// view's document stands for their sender.
bool postedByPage(WebKitWebView* view, std::optional<std::uint16_t> servedPort);

}  // namespace tonavirk
