// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/script_message.h"

#include <string>

#include "app/page_origin.h"

namespace tonavirk {

namespace {

// Converts one member to a JSON leaf. Text is copied into a std::string, and a null result from
// JSC becomes empty text. Booleans stay booleans and numbers become doubles. Anything else
// (object, array, null, undefined, function) becomes null, so nested structure is never walked.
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
    // A missing value, an array or any non-object yields null rather than an empty map, so the
    // caller can tell "no usable body" from "no listed members".
    if (!value || !jsc_value_is_object(value) || jsc_value_is_array(value)) return nullptr;
    nlohmann::json body = nlohmann::json::object();
    for (std::string_view key : keys) {
        std::string name(key);
        // Only the names in `keys` are looked up, so the work grows with the key list, not with
        // the size of what the page posted.
        if (!jsc_value_object_has_property(value, name.c_str())) continue;
        JSCValue* member = jsc_value_object_get_property(value, name.c_str());
        if (!member) continue;
        // An undefined member is one the message does not have, as in its JSON form.
        if (!jsc_value_is_undefined(member)) body[name] = scalar(member);
        // The property getter hands back a new reference, released once the leaf is copied out.
        g_object_unref(member);
    }
    return body;
}

void takePageMessages(WebKitUserContentManager* manager, const char* name, std::span<const std::string_view> keys,
                      GCallback onMessage, gpointer data) {
    // JSON-encoding makes the handler name and event name quoted JavaScript string literals, with
    // any quote or backslash escaped. For example, name "sensors" gives "\"sensors\"" and
    // "\"sensors-message\"" in the scripts below.
    const std::string handler = nlohmann::json(name).dump();
    const std::string event = nlohmann::json(std::string(name) + "-message").dump();
    nlohmann::json names = nlohmann::json::array();
    // The key list becomes a JavaScript array literal in the relay, which copies only those
    // members out of the parsed detail. A detail that is not text or fails to parse is dropped; a
    // non-object is forwarded as null.
    for (std::string_view key : keys) names.push_back(std::string(key));
    // The page's world, top frame: window.webkit as the page knows it, fixed in place.
    const std::string standIn =
        "Object.defineProperty(window, 'webkit', {value: Object.freeze({messageHandlers: "
        "Object.freeze({[" +
        handler +
        "]: Object.freeze({postMessage(message) {document.dispatchEvent("
        "new CustomEvent(" +
        event + ", {detail: JSON.stringify(message)}));}})})})});";
    // The handler's world, top frame: only text posted on its own document goes on, as an
    // object of just the members the app reads.
    const std::string relay = "document.addEventListener(" + event +
                              ", e => { if (typeof e.detail !== 'string') return; let m = null;"
                              " try { m = JSON.parse(e.detail); } catch (_) { return; }"
                              " const body = {}; if (m && typeof m === 'object' && !Array.isArray(m))"
                              " for (const k of " +
                              names.dump() + ") if (k in m) body[k] = m[k];" + " window.webkit.messageHandlers[" +
                              handler +
                              "].postMessage(m && typeof m === 'object' && !Array.isArray(m) ? body : null); });";
    // Connected before registering, so no message can arrive unheard.
    g_signal_connect(manager, (std::string("script-message-received::") + name).c_str(), onMessage, data);
    webkit_user_content_manager_register_script_message_handler(manager, name, kMessageWorld);
    WebKitUserScript* scripts[] = {
        webkit_user_script_new(standIn.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr),
        webkit_user_script_new_for_world(relay.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kMessageWorld, nullptr, nullptr),
    };
    // Each script's local reference is dropped once it is added to the manager.
    for (WebKitUserScript* script : scripts) {
        webkit_user_content_manager_add_script(manager, script);
        webkit_user_script_unref(script);
    }
}

bool postedByPage(WebKitWebView* view, std::optional<std::uint16_t> servedPort) {
    // A null view, or a view with no URI yet, means the message is not taken as the page's.
    const char* uri = view ? webkit_web_view_get_uri(view) : nullptr;
    return uri && isPageOrigin(uri, servedPort);
}

}  // namespace tonavirk
