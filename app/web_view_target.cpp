// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/web_view_target.h"

namespace tonavirk {

// Only a weak reference is taken, so the view is not kept alive by this object.
WebViewTarget::WebViewTarget(WebKitWebView* view) {
    g_weak_ref_init(&view_, view);
}

WebViewTarget::~WebViewTarget() {
    g_weak_ref_clear(&view_);
}

void WebViewTarget::evaluateScript(const std::string& script) {
    // g_weak_ref_get gives a strong reference, or null once the view is finalized; that reference
    // keeps the view alive during the call and is released just after.
    auto* view = static_cast<WebKitWebView*>(g_weak_ref_get(&view_));
    if (!view) return;
    webkit_web_view_evaluate_javascript(view, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
    g_object_unref(view);
}

}  // namespace tonavirk
