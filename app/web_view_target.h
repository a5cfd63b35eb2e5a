// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <webkit/webkit.h>

#include "bridge/script_target.h"

namespace tonavirk {

// Runs the bridge's scripts in the web view, for as long as the view exists:
// it holds the view only weakly, so a script after the view is gone does nothing.
class WebViewTarget final : public ScriptTarget {
public:
    explicit WebViewTarget(WebKitWebView* view);
    ~WebViewTarget() override;
    WebViewTarget(const WebViewTarget&) = delete;
    WebViewTarget& operator=(const WebViewTarget&) = delete;

    void evaluateScript(const std::string& script) override;

private:
    GWeakRef view_;
};

}  // namespace tonavirk
