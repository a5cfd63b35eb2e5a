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

// Whether a message arriving now is the page's: `view` (may be null) shows a document of
// the page's own origin. A message reaches us without its sender, so the view's document
// stands for it; the navigation rules keep every frame inside it on that origin or on a
// document the page made itself (blob:, data:, about:blank).
bool postedByPage(WebKitWebView* view, std::optional<std::uint16_t> servedPort);

}  // namespace tonavirk
