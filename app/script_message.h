#pragma once

#include <jsc/jsc.h>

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

}  // namespace tonavirk
