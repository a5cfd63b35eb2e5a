// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/script_message.h"

#include <string>

#include "app/page_origin.h"

namespace tonavirk {

namespace {

nlohmann::json scalar(JSCValue* value) {
    if (jsc_value_is_string(value)) {
        char* text = jsc_value_to_string(value);
        nlohmann::json result = text ? std::string(text) : std::string();
        g_free(text);
        return result;
    }
    if (jsc_value_is_boolean(value)) return static_cast<bool>(jsc_value_to_boolean(value));
    if (jsc_value_is_number(value)) return jsc_value_to_double(value);
    return nullptr;
}

}  // namespace

nlohmann::json messageBody(JSCValue* value, std::span<const std::string_view> keys) {
    if (!value || !jsc_value_is_object(value) || jsc_value_is_array(value)) return nullptr;
    nlohmann::json body = nlohmann::json::object();
    for (std::string_view key : keys) {
        std::string name(key);
        if (!jsc_value_object_has_property(value, name.c_str())) continue;
        JSCValue* member = jsc_value_object_get_property(value, name.c_str());
        if (!member) continue;
        // An undefined member is one the message does not have, as in its JSON form.
        if (!jsc_value_is_undefined(member)) body[name] = scalar(member);
        g_object_unref(member);
    }
    return body;
}

bool postedByPage(WebKitWebView* view, std::optional<std::uint16_t> servedPort) {
    const char* uri = view ? webkit_web_view_get_uri(view) : nullptr;
    return uri && isPageOrigin(uri, servedPort);
}

}  // namespace tonavirk
